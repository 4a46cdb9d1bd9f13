// hoiku-claim: the entry point.
#include "main.h"

#include "console.h"

int main() {
  startUp();
  LineReader reader = makeStandardInputReader();
  runMainLoop(reader);
  return 0;
}
