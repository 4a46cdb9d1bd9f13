// Test helper, loaded into the program with LD_PRELOAD: the read that brings
// a BEL (Ctrl-G) from a terminal overflows the stack, by a recursion without
// end, while the terminal is raw; a terminal that is not raw then ends the
// program with status 97 instead, so that a test cannot take a crash outside
// raw mode for the one it wants. Nothing of this is in the program itself.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

using ReadFunction = ssize_t (*)(int, void*, std::size_t);

int deeper(int depth);
// Called through a pointer that the compiler cannot see through, so that the
// recursion stays one (no loop, no tail call).
int (*volatile next)(int) = deeper;

int deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return next(depth + 1) + frame[0];
}

void overflowOnBell(int fd, const void* buffer, ssize_t got) {
  if (got <= 0 || std::memchr(buffer, '\a', static_cast<std::size_t>(got)) == nullptr || isatty(fd) != 1) {
    return;
  }
  struct termios modes {};
  if (tcgetattr(fd, &modes) != 0 || (modes.c_lflag & (ICANON | ECHO)) != 0) {
    _exit(97);
  }
  next(0);
}

ssize_t realRead(int fd, void* buffer, std::size_t count) {
  static const auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  return real(fd, buffer, count);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  const ssize_t got = realRead(fd, buffer, count);
  overflowOnBell(fd, buffer, got);
  return got;
}

// The name that a build with _FORTIFY_SOURCE calls.
extern "C" ssize_t __read_chk(int fd, void* buffer, std::size_t count, std::size_t) {
  return read(fd, buffer, count);
}
