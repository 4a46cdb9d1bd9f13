// "hello world" through the C library only: the linker drops the C++ runtime,
// so this shows what loading that runtime costs (reported, not a budget).
#include <cstdio>

int main() {
  std::fputs("hello world\n", stdout);
  return 0;
}
