// The yardstick of the start-up benchmark: the C++ "hello world", built with
// the same compiler, flags and linking as hoiku-claim (so it loads the same
// C++ runtime).
#include <iostream>

int main() {
  std::cout << "hello world\n";
  return 0;
}
