#include "e2e_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "files.h"
#include "screens.h"

extern char** environ;

namespace {

std::optional<std::string> readFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return std::nullopt;  // a FIFO or a device is never read (it may never end)
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  chmod(path.c_str(), mode);
}

using Clock = std::chrono::steady_clock;

struct timespec timespecOf(Clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(seconds.count());
  time.tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds).count());
  return time;
}

void closeOnce(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// ---- Before the start -------------------------------------------------------------------

// Whether the program runs as the user nobody: only root can switch users,
// and only sessions whose fault rests on permission bits ask for it.
bool runsAsNobody(const Session& session) {
  return canRunAsAnotherUser() &&
         (session.Unprivileged || session.ReadOnlySettings || session.ReadOnlyDirectory);
}

// The settings file as the session has it, and the directory made read-only
// where asked.
void prepareDirectory(const Session& session, const std::string& dir) {
  if (session.Settings) {
    writeFile(dir + "/" + SettingsName, *session.Settings,
              session.ReadOnlySettings ? 0444 : session.SettingsMode);
  }
  if (session.ReadOnlyDirectory) {
    chmod(dir.c_str(), 0555);
  }
}

// For a run as nobody, the directory and what it holds become that user's
// (unless the session keeps the owners).
void giveToNobody(const Session& session, const std::string& dir) {
  if (session.KeepOwners) {
    return;
  }
  if (chown(dir.c_str(), NobodyId, NobodyId) != 0) {
    ADD_FAILURE() << "cannot give " << dir << " to nobody";
  }
  for (const std::string& name : listDirectory(dir)) {
    if (lchown((dir + "/" + name).c_str(), NobodyId, NobodyId) != 0) {
      ADD_FAILURE() << "cannot give " << name << " to nobody";
    }
  }
}

// All that the child needs, made before fork: between fork and exec the
// child only makes system calls.
struct ChildPlan {
  std::string Exe;
  std::string WorkingDirectory;
  std::vector<std::string> Arguments;
  std::vector<std::string> Environment;
  std::vector<char*> Argv;  // pointers into Arguments and Environment, for exec
  std::vector<char*> Envp;
  std::string TerminalName;    // the pseudo-terminal's slave side; empty: none
  bool TerminalInput = false;  // standard input and output on that terminal
  bool TerminalOutput = false;
  bool IgnoreSigpipe = false;
  bool AsNobody = false;
  bool LimitFileSize = false;
  struct rlimit FileSizeLimit {};
  bool LimitAddressSpace = false;
  struct rlimit AddressSpaceLimit {};
  int Umask = -1;
};

ChildPlan planChild(const Session& session, const std::string& dir, bool asNobody) {
  ChildPlan plan;
  plan.Exe = dir + "/hoiku-claim";
  plan.WorkingDirectory = session.WorkingDirectory.empty() ? dir : session.WorkingDirectory;
  plan.Arguments = {"hoiku-claim"};
  if (!session.Wrapper.empty()) {
    plan.Arguments = session.Wrapper;
    plan.Arguments.push_back(plan.Exe);
    plan.Exe = session.Wrapper.front();
  }
  std::string asanOptions;
  // Under LeakSanitizer the check at exit stops the program's threads from a
  // helper, which complains on standard error when a kill comes in the middle
  // of it, and cannot work at all under ptrace (strace). A run that may be
  // killed, or that runs under a wrapper, is not checked for leaks.
  const bool unchecked = session.KillAfterUs >= 0 || !session.Wrapper.empty();
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (unchecked && entry.starts_with("ASAN_OPTIONS=")) {
      asanOptions = entry.substr(std::strlen("ASAN_OPTIONS="));
    } else {
      plan.Environment.push_back(entry);
    }
  }
  if (unchecked) {
    plan.Environment.push_back("ASAN_OPTIONS=" + (asanOptions.empty() ? "" : asanOptions + ":") +
                               "detect_leaks=0");
  }
  plan.AsNobody = asNobody;
  if (session.FileSizeLimit >= 0) {
    plan.LimitFileSize = true;
    plan.FileSizeLimit.rlim_cur = static_cast<rlim_t>(session.FileSizeLimit);
    plan.FileSizeLimit.rlim_max = static_cast<rlim_t>(session.FileSizeLimit);
  }
  if (session.AddressSpaceLimit >= 0) {
    plan.LimitAddressSpace = true;
    plan.AddressSpaceLimit.rlim_cur = static_cast<rlim_t>(session.AddressSpaceLimit);
    plan.AddressSpaceLimit.rlim_max = static_cast<rlim_t>(session.AddressSpaceLimit);
  }
  plan.Umask = session.Umask;
  plan.TerminalInput = session.InputOnTerminal;
  plan.TerminalOutput = session.OutputOnTerminal;
  plan.IgnoreSigpipe = session.IgnoreSigpipe;
  return plan;
}

// A null-terminated array of pointers into strings, for exec.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// ---- The running program ---------------------------------------------------------------

// The program while it runs, as the tests see it. It leads a process group
// of its own (and a session), whose number is its own: everything that it
// starts is in that group unless it moves out.
struct Child {
  pid_t Pid = -1;
  int Input = -1;          // the write end of its standard input
  int Output = -1;         // the read end of its standard output
  int ProgramInput = -1;   // the other ends of the two pipes, the program's own
  int ProgramOutput = -1;  // (closed here once it runs)
  int Errors = -1;         // a file with no name that takes its standard error
  int Master = -1;         // the pseudo-terminal's master side
  int Slave = -1;          // held open here so that the terminal outlives the program
  struct termios TerminalBefore {};
  Clock::time_point Started;
  bool Reaped = false;  // waited for already (then Status is how it ended)
  int Status = 0;
};

// Whether the program has ended, seen without reaping it: until it is
// reaped its number stays its group's, so that the group can be ended
// without the number having gone to another process meanwhile.
bool hasEnded(const Child& child) { return ::hasEnded(child.Pid); }

// Waits for the program to end by itself, until the deadline: false when it
// has not.
bool waitForEnd(const Child& child, Clock::time_point deadline) {
  while (!hasEnded(child)) {
    if (Clock::now() >= deadline) {
      return false;
    }
    usleep(2000);
  }
  return true;
}

// The processes of a group that are still running (not zombies), from
// /proc: a process whose parent is gone is no longer the tests' child, and
// only its group tells that it came from the program.
std::vector<pid_t> runningInGroup(pid_t group) {
  std::vector<pid_t> running;
  // A directory iterator of its own, as every list of a directory here:
  // sessions run from threads at once.
  std::error_code error;
  std::filesystem::directory_iterator entry("/proc", error);
  if (error) {
    ADD_FAILURE() << "cannot list /proc: " << error.message();
    return running;
  }
  for (const std::filesystem::directory_iterator end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::vector<std::string> fields = processStatFields(pid);
    if (isRunning(fields) && fields.size() > 2 && fields[2] == std::to_string(group)) {
      running.push_back(pid);
    }
  }
  if (error) {
    ADD_FAILURE() << "cannot list /proc: " << error.message();
  }
  return running;
}

}  // namespace

int endProcessGroup(pid_t leader, struct rusage* usage) {
  // The leader is reaped last: until then its number, the group's, is taken
  // by no other process, whose group the kills would reach.
  kill(-leader, SIGKILL);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  for (std::vector<pid_t> left = runningInGroup(leader); !left.empty(); left = runningInGroup(leader)) {
    if (Clock::now() >= deadline) {
      std::string pids;
      for (pid_t pid : left) {
        pids += " " + std::to_string(pid);
      }
      ADD_FAILURE() << "still running after SIGKILL to the program's group:" << pids;
      break;
    }
    kill(-leader, SIGKILL);
    usleep(2000);
  }
  int status = 0;
  while (wait4(leader, &status, 0, usage) < 0 && errno == EINTR) {
  }
  return status;
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

namespace {

// Ends the program's process group (endProcessGroup): Status then tells how
// the program ended, by itself or by the kill.
void endGroup(Child& child) {
  if (child.Pid <= 0 || child.Reaped) {
    return;
  }
  child.Status = endProcessGroup(child.Pid);
  child.Reaped = true;
}

void closeAll(Child& child) {
  for (int* fd : {&child.Input, &child.Output, &child.ProgramInput, &child.ProgramOutput, &child.Errors,
                  &child.Master, &child.Slave}) {
    closeOnce(*fd);
  }
}

// The child's side of the fork: its descriptors, limits and user, then the
// program.
[[noreturn]] void execChild(const ChildPlan& plan, const Child& child) {
  setsid();
  int terminal = -1;
  if (!plan.TerminalName.empty()) {
    terminal = open(plan.TerminalName.c_str(), O_RDWR | O_CLOEXEC);
    ioctl(terminal, TIOCSCTTY, 0);
    close(child.Slave);
    close(child.Master);
  }
  dup2(plan.TerminalInput ? terminal : child.ProgramInput, STDIN_FILENO);
  dup2(plan.TerminalOutput ? terminal : child.ProgramOutput, STDOUT_FILENO);
  dup2(child.Errors, STDERR_FILENO);
  for (int fd :
       {child.Errors, child.ProgramInput, child.Input, child.ProgramOutput, child.Output, terminal}) {
    close(fd);
  }
  struct sigaction pipeAction {};
  pipeAction.sa_handler = plan.IgnoreSigpipe ? SIG_IGN : SIG_DFL;
  sigemptyset(&pipeAction.sa_mask);
  sigaction(SIGPIPE, &pipeAction, nullptr);
  if (chdir(plan.WorkingDirectory.c_str()) != 0) {
    _exit(126);
  }
  if (plan.LimitFileSize) {
    signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
    if (setrlimit(RLIMIT_FSIZE, &plan.FileSizeLimit) != 0) {
      _exit(125);
    }
  }
  if (plan.LimitAddressSpace && setrlimit(RLIMIT_AS, &plan.AddressSpaceLimit) != 0) {
    _exit(123);
  }
  if (plan.Umask >= 0) {
    umask(static_cast<mode_t>(plan.Umask));
  }
  if (plan.AsNobody && (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0)) {
    _exit(124);
  }
  execve(plan.Exe.c_str(), plan.Argv.data(), plan.Envp.data());
  _exit(127);
}

// Opens the pseudo-terminal that the program gets as its controlling
// terminal: its master side, its slave's name and the slave side, held open
// here. Sessions start from several threads at once, so the slave's name is
// had in a buffer of this session's own (ptsname's is shared by all).
bool openTerminal(const Session& session, ChildPlan& plan, Child& child) {
  child.Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (child.Master < 0 || grantpt(child.Master) != 0 || unlockpt(child.Master) != 0 ||
      ptsname_r(child.Master, name, sizeof name) != 0) {
    return false;
  }
  plan.TerminalName = name;
  child.Slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (child.Slave < 0) {
    return false;
  }
  if (session.OutputOnTerminal) {
    // The output as written, without the echo of what is typed.
    struct termios modes {};
    tcgetattr(child.Slave, &modes);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(child.Slave, TCSANOW, &modes);
  }
  tcgetattr(child.Slave, &child.TerminalBefore);
  return true;
}

// Starts the program with pipes on standard input and output, standard error
// in a file and, where asked, a pseudo-terminal as its controlling terminal.
// Every descriptor opened here is closed on exec: a program that another
// thread starts meanwhile gets none of them (holding the write end of this
// one's output, it would keep the pipe from ever ending).
bool startChild(const Session& session, ChildPlan& plan, Child& child) {
  std::string errorsPattern = (std::filesystem::temp_directory_path() / "hoiku-e2e-stderr-XXXXXX").string();
  child.Errors = mkostemp(errorsPattern.data(), O_CLOEXEC);
  if (child.Errors < 0) {
    return false;
  }
  unlink(errorsPattern.c_str());
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) {
    return false;
  }
  child.ProgramInput = toChild[0];
  child.Input = toChild[1];
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    return false;
  }
  child.Output = fromChild[0];
  child.ProgramOutput = fromChild[1];
  if (session.WithTerminal && !openTerminal(session, plan, child)) {
    return false;
  }
  plan.Argv = pointersTo(plan.Arguments);
  plan.Envp = pointersTo(plan.Environment);

  child.Pid = fork();
  if (child.Pid == 0) {
    execChild(plan, child);
  }
  child.Started = Clock::now();
  closeOnce(child.ProgramInput);
  closeOnce(child.ProgramOutput);
  return child.Pid > 0;
}

// Reads what the pseudo-terminal has for the tests: true when something came
// within timeoutMs.
bool readTerminal(Child& child, Outcome& outcome, bool keep, int timeoutMs) {
  struct pollfd ready = {child.Master, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) {
    return false;
  }
  char buffer[4096];
  ssize_t got = read(child.Master, buffer, sizeof buffer);
  if (got <= 0) {
    return false;  // the slave side is closed; nothing to drain
  }
  if (keep) {
    outcome.Output.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Feeds standard input and the keys, collects standard output until the
// program closes it (or, where the tests no longer read a pipe from it,
// until it ends), and kills the program at its deadline or at the kill the
// session asks for.
void exchange(const Session& session, Child& child, Outcome& outcome) {
  signal(SIGPIPE, SIG_IGN);
  fcntl(child.Input, F_SETFL, O_NONBLOCK);
  std::size_t inputSent = 0;
  if (session.Input.empty() || session.InputOnTerminal) {
    closeOnce(child.Input);
  }
  if (session.OutputOnTerminal) {
    closeOnce(child.Output);
  }
  bool inputTyped = !session.InputOnTerminal || session.Input.empty();
  std::size_t keysSent = 0;
  std::size_t menuScreens = 0;   // menu footers seen on standard output
  std::size_t searchedUpTo = 0;  // where the search for the next footer goes on
  std::size_t reportsUpTo = 0;   // where the search for the next ESC [ 6 n goes on
  const std::string CursorRequest = "\x1b[6n";
  bool outputOpen = true;
  const Clock::time_point deadline = child.Started + std::chrono::milliseconds(session.TimeoutMs);
  bool killed = false;

  while (outputOpen) {
    for (std::size_t at = outcome.Output.find(MenuFooter, searchedUpTo); at != std::string::npos;
         at = outcome.Output.find(MenuFooter, searchedUpTo)) {
      ++menuScreens;
      searchedUpTo = at + MenuFooter.size();
    }
    if (outcome.Output.size() >= MenuFooter.size()) {
      searchedUpTo = std::max(searchedUpTo, outcome.Output.size() - MenuFooter.size() + 1);
    }
    if (session.OutputOnTerminal) {
      for (std::size_t at = outcome.Output.find(CursorRequest, reportsUpTo); at != std::string::npos;
           at = outcome.Output.find(CursorRequest, reportsUpTo)) {
        reportsUpTo = at + CursorRequest.size();
        if (write(child.Master, "\x1b[24;1R", 7) < 0) {
          break;
        }
      }
    }
    if (!inputTyped && !outcome.Output.empty()) {
      inputTyped = true;
      if (write(child.Master, session.Input.data(), session.Input.size()) < 0) {
        break;
      }
    }
    // Type the next key once its menu screen is out.
    if (child.Master >= 0 && menuScreens > keysSent) {
      if (keysSent < session.Keys.size()) {
        if (session.BeforeKey) {
          session.BeforeKey(keysSent);
        }
        const std::string& key = session.Keys[keysSent++];
        if (session.CloseOutputBeforeLastKey && keysSent == session.Keys.size()) {
          closeOnce(child.Output);
        }
        if (write(child.Master, key.data(), key.size()) < 0) {
          break;
        }
      } else if (session.HangUpAfterKeys) {
        closeOnce(child.Master);
      } else if (session.SignalAfterKeys != 0) {
        kill(child.Pid, session.SignalAfterKeys);
        keysSent++;
      }
    }
    // Without a pipe of output to see closed, the end of the program ends
    // the exchange; what it wrote to the terminal last is read after it.
    if (child.Output < 0 && hasEnded(child)) {
      while (child.Master >= 0 && readTerminal(child, outcome, session.OutputOnTerminal, 100)) {
      }
      break;
    }
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {child.Output, POLLIN, 0};
    int inputIndex = -1;
    int masterIndex = -1;
    if (child.Input >= 0) {
      inputIndex = count;
      fds[count++] = {child.Input, POLLOUT, 0};
    }
    if (child.Master >= 0) {
      masterIndex = count;
      fds[count++] = {child.Master, POLLIN, 0};
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      outcome.TimedOut = true;
      break;  // the group is ended with the session
    }
    Clock::duration wait = deadline - now;
    if (child.Output < 0) {
      wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(10));
    }
    if (session.KillAfterUs >= 0 && !killed) {
      const Clock::time_point killAt = child.Started + std::chrono::microseconds(session.KillAfterUs);
      if (now >= killAt) {
        kill(child.Pid, SIGKILL);
        killed = true;
      } else {
        wait = std::min(wait, killAt - now);
      }
    }
    const struct timespec timeout = timespecOf(wait);
    int ready = ppoll(fds, static_cast<nfds_t>(count), &timeout, nullptr);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (fds[0].revents) {
      char buffer[65536];
      ssize_t got = read(child.Output, buffer, sizeof buffer);
      if (got <= 0) {
        outputOpen = false;
      } else {
        outcome.Output.append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (inputIndex >= 0 && fds[inputIndex].revents) {
      ssize_t wrote = write(child.Input, session.Input.data() + inputSent, session.Input.size() - inputSent);
      if (wrote > 0) {
        inputSent += static_cast<std::size_t>(wrote);
      }
      if (wrote < 0 && errno != EAGAIN) {
        inputSent = session.Input.size();
      }
      if (inputSent == session.Input.size()) {
        closeOnce(child.Input);
      }
    }
    if (masterIndex >= 0 && fds[masterIndex].revents) {
      readTerminal(child, outcome, session.OutputOnTerminal, 0);
    }
  }
  closeOnce(child.Input);
  closeOnce(child.Output);
}

// ---- After the end ----------------------------------------------------------------------

// The settings file as the program left it. One that its own mode keeps
// from being read (write-only) is opened up for the read and then given its
// mode back: without root the tests could not see it otherwise.
std::optional<std::string> readSettings(const std::string& path) {
  // A huge one (a settings file too long to load) is told by its size.
  std::error_code error;
  if (const std::uintmax_t size = std::filesystem::file_size(path, error); !error && size > (1u << 24)) {
    return "(" + std::to_string(size) + " bytes)";
  }
  std::optional<std::string> content = readFile(path);
  struct stat status {};
  if (!content && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
      (status.st_mode & S_IRUSR) == 0 && status.st_uid == geteuid() &&
      chmod(path.c_str(), (status.st_mode & 07777) | S_IRUSR) == 0) {
    content = readFile(path);
    chmod(path.c_str(), status.st_mode & 07777);
  }
  return content;
}

// Gathers how the program ended (its group ended and reaped), the
// terminal's modes, the settings file, the directory's names and standard
// error.
void collectOutcome(const Session& session, const std::string& dir, Child& child, Outcome& outcome) {
  const int status = child.Status;
  if (child.Slave >= 0) {
    struct termios after {};
    tcgetattr(child.Slave, &after);
    const struct termios& before = child.TerminalBefore;
    outcome.TerminalRestored = after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
                               after.c_lflag == before.c_lflag &&
                               std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0;
  }
  closeOnce(child.Slave);
  closeOnce(child.Master);
  outcome.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.Settings = readSettings(dir + "/" + SettingsName);
  outcome.Files = listDirectory(dir);
  for (const std::string& name : outcome.Files) {
    if (isKeptCopyName(name, SettingsName)) {
      // A huge one (a copy of a huge settings file) is told by its size.
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(dir + "/" + name, error);
      outcome.Backups.emplace_back(name, error || size > (1u << 24)
                                             ? "(" + std::to_string(size) + " bytes)"
                                             : readFile(dir + "/" + name).value_or("(unreadable)"));
    }
  }
  if (session.ReadOnlyDirectory) {
    chmod(dir.c_str(), 0755);
  }
  char buffer[4096];
  ssize_t got;
  while ((got = pread(child.Errors, buffer, sizeof buffer, static_cast<off_t>(outcome.Errors.size()))) > 0) {
    outcome.Errors.append(buffer, static_cast<std::size_t>(got));
  }
  closeOnce(child.Errors);
  EXPECT_EQ(outcome.Errors, "") << "the program wrote to standard error";
}

}  // namespace

ScopedTempDir makeSessionDirectory() {
  ScopedTempDir dir("hoiku-e2e");
  writeFile(dir.path() + "/hoiku-claim", readFile(HOIKU_EXE).value_or(""), 0755);
  return dir;
}

std::vector<std::string> listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool canRunAsAnotherUser() { return geteuid() == 0; }

Outcome runSession(const Session& session) {
  std::optional<ScopedTempDir> ownDirectory;
  const std::string dir =
      session.Directory.empty() ? ownDirectory.emplace(makeSessionDirectory()).path() : session.Directory;
  prepareDirectory(session, dir);
  const bool asNobody = runsAsNobody(session);
  if (asNobody) {
    giveToNobody(session, dir);
  }
  ChildPlan plan = planChild(session, dir, asNobody);
  Outcome outcome;
  Child child;
  if (!startChild(session, plan, child)) {
    ADD_FAILURE() << "cannot start the program";
    closeAll(child);
    return outcome;
  }
  exchange(session, child, outcome);
  // The end of its output is not the end of the program: it is waited for
  // until the session's deadline. Whether it ended or not, its group is
  // ended then, so that nothing it started outlives the session.
  if (!outcome.TimedOut && !waitForEnd(child, child.Started + std::chrono::milliseconds(session.TimeoutMs))) {
    outcome.TimedOut = true;
  }
  outcome.ElapsedUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - child.Started).count();
  endGroup(child);
  collectOutcome(session, dir, child, outcome);
  return outcome;
}

std::string readProcessFile(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return {};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got < 0) {
        text.clear();
      }
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(file);
  return text;
}

std::vector<std::string> processStatFields(pid_t pid) {
  const std::string stat = readProcessFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd != std::string::npos) {
    std::istringstream words(stat.substr(nameEnd + 1));
    for (std::string word; words >> word;) {
      fields.push_back(word);
    }
  }
  return fields;
}

bool isRunning(const std::vector<std::string>& statFields) {
  return !statFields.empty() && statFields[0] != "Z" && statFields[0] != "X";
}
