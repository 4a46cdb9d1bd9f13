// The yardstick of the loading benchmark: a program that takes as much fresh
// memory as a file's size and touches each of its pages once, the least that
// holding the file's presets costs. Usage: hoiku-touch FILE
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  struct stat status {};
  if (argc != 2 || stat(argv[1], &status) != 0) {
    std::fputs("usage: hoiku-touch FILE\n", stderr);
    return 2;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* memory = static_cast<volatile char*>(std::malloc(size + 1));
  if (memory == nullptr) {
    return 1;
  }
  for (std::size_t at = 0; at < size; at += page) {
    memory[at] = 1;
  }
  int result = memory[0] == 1 || size == 0 ? 0 : 1;
  std::free(const_cast<char*>(memory));
  return result;
}
