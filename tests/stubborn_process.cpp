// Test helper: a program that takes no signal but SIGKILL (SIGSTOP stops
// it, as it stops any), with a child of its own that takes none either, for
// the tests that check that a test ends all that it started.
//   stubborn_process PID_FILE MODE [ANY...]: writes "PID CHILD\n" to PID_FILE
//   and both wait for ever, with their standard output and error open (MODE
//   "keep") or closed (MODE "close": whoever reads them sees their end).
// The arguments after MODE are left alone (a harness that starts programs
// through a wrapper gives the program's path there).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

[[noreturn]] void waitForEver() {
  for (;;) {
    pause();  // no signal it takes ever ends the wait
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  const std::string mode = argv[2];
  if (mode != "keep" && mode != "close") {
    return 2;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    sigaction(signal, &ignore, nullptr);  // refused for SIGKILL and SIGSTOP only
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const bool closing = mode == "close";
  const pid_t child = fork();
  if (child < 0) {
    return 1;
  }
  if (child == 0) {
    if (closing) {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    }
    waitForEver();  // the dispositions are the parent's
  }
  const std::string pids = std::to_string(getpid()) + " " + std::to_string(child) + "\n";
  const std::string partial = std::string(argv[1]) + ".partial";
  const int file = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0 || write(file, pids.data(), pids.size()) != static_cast<ssize_t>(pids.size()) ||
      close(file) != 0 || rename(partial.c_str(), argv[1]) != 0) {
    return 1;  // the child is left for the test to end
  }
  if (closing) {
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
  }
  waitForEver();
}
