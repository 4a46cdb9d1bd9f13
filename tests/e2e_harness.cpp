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
#include <sstream>

#include "screens.h"

namespace {

const char* const SettingsName = "設定.txt";

std::optional<std::string> readFile(const std::string& path) {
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

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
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

const uid_t NobodyId = 65534;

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

Outcome runSession(const Session& session) {
  Outcome outcome;
  std::optional<ScopedTempDir> ownDirectory;
  const std::string dir =
      session.Directory.empty() ? ownDirectory.emplace(makeSessionDirectory()).path() : session.Directory;
  std::string exe = dir + "/hoiku-claim";
  std::string settingsPath = dir + "/" + SettingsName;
  if (session.Settings) {
    writeFile(settingsPath, *session.Settings, session.ReadOnlySettings ? 0444 : session.SettingsMode);
  }
  const bool dropPrivileges =
      geteuid() == 0 && (session.Unprivileged || session.ReadOnlySettings || session.ReadOnlyDirectory);
  if (dropPrivileges && !session.KeepOwners) {
    if (chown(dir.c_str(), NobodyId, NobodyId) != 0) {
      ADD_FAILURE() << "cannot give " << dir << " to nobody";
    }
    for (const std::string& name : listDirectory(dir)) {
      if (lchown((dir + "/" + name).c_str(), NobodyId, NobodyId) != 0) {
        ADD_FAILURE() << "cannot give " << name << " to nobody";
      }
    }
  }
  if (session.ReadOnlyDirectory) {
    chmod(dir.c_str(), 0555);
  }
  char errorsTemplate[] = "/tmp/hoiku-e2e-stderr-XXXXXX";
  int errors = mkstemp(errorsTemplate);
  unlink(errorsTemplate);

  int toChild[2];
  int fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
    return outcome;
  }
  int master = -1;
  int slave = -1;  // held open here so the terminal outlives the program
  std::string slaveName;
  struct termios before {};
  if (session.WithTerminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    slaveName = ptsname(master);
    slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    tcgetattr(slave, &before);
  }

  pid_t child = fork();
  if (child == 0) {
    setsid();
    if (session.WithTerminal) {
      int terminal = open(slaveName.c_str(), O_RDWR);
      ioctl(terminal, TIOCSCTTY, 0);
      close(terminal);
      close(slave);
      close(master);
    }
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    close(errors);
    close(toChild[0]);
    close(toChild[1]);
    close(fromChild[0]);
    close(fromChild[1]);
    if (chdir((session.WorkingDirectory.empty() ? dir : session.WorkingDirectory).c_str()) != 0) {
      _exit(126);
    }
    if (session.FileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
      struct rlimit limit {};
      limit.rlim_cur = static_cast<rlim_t>(session.FileSizeLimit);
      limit.rlim_max = static_cast<rlim_t>(session.FileSizeLimit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(125);
      }
    }
    if (session.Umask >= 0) {
      umask(static_cast<mode_t>(session.Umask));
    }
    if (dropPrivileges && (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0)) {
      _exit(124);
    }
    if (session.KillAfterUs >= 0) {
      // Under LeakSanitizer the check at exit stops the program's threads
      // from a helper, which complains on standard error when the kill comes
      // in the middle of it. A run that is killed is not checked for leaks.
      std::string options = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
      setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("detect_leaks=0").c_str(), 1);
    }
    execl(exe.c_str(), "hoiku-claim", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  signal(SIGPIPE, SIG_IGN);

  int input = toChild[1];
  fcntl(input, F_SETFL, O_NONBLOCK);
  std::size_t inputSent = 0;
  if (session.Input.empty()) {
    close(input);
    input = -1;
  }
  std::size_t keysSent = 0;
  bool outputOpen = true;
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + std::chrono::milliseconds(session.TimeoutMs);
  bool killed = false;

  while (outputOpen) {
    // Type the next key once its menu screen is out.
    if (master >= 0 && countOf(outcome.Output, MenuFooter) > keysSent) {
      if (keysSent < session.Keys.size()) {
        const std::string& key = session.Keys[keysSent++];
        if (write(master, key.data(), key.size()) < 0) {
          break;
        }
      } else if (session.HangUpAfterKeys) {
        close(master);
        master = -1;
      } else if (session.SignalAfterKeys != 0) {
        kill(child, session.SignalAfterKeys);
        keysSent++;
      }
    }
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {fromChild[0], POLLIN, 0};
    int inputIndex = -1;
    int masterIndex = -1;
    if (input >= 0) {
      inputIndex = count;
      fds[count++] = {input, POLLOUT, 0};
    }
    if (master >= 0) {
      masterIndex = count;
      fds[count++] = {master, POLLIN, 0};
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      outcome.TimedOut = true;
      kill(child, SIGKILL);
      break;
    }
    Clock::duration wait = deadline - now;
    if (session.KillAfterUs >= 0 && !killed) {
      const Clock::time_point killAt = started + std::chrono::microseconds(session.KillAfterUs);
      if (now >= killAt) {
        kill(child, SIGKILL);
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
      ssize_t got = read(fromChild[0], buffer, sizeof buffer);
      if (got <= 0) {
        outputOpen = false;
      } else {
        outcome.Output.append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (inputIndex >= 0 && fds[inputIndex].revents) {
      ssize_t wrote = write(input, session.Input.data() + inputSent, session.Input.size() - inputSent);
      if (wrote > 0) {
        inputSent += static_cast<std::size_t>(wrote);
      }
      if (wrote < 0 && errno != EAGAIN) {
        inputSent = session.Input.size();
      }
      if (inputSent == session.Input.size()) {
        close(input);
        input = -1;
      }
    }
    if (masterIndex >= 0 && fds[masterIndex].revents) {
      char buffer[4096];
      if (read(master, buffer, sizeof buffer) <= 0) {
        fds[masterIndex].revents = 0;  // the slave side is closed; nothing to drain
      }
    }
  }
  if (input >= 0) {
    close(input);
  }
  close(fromChild[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.ElapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  if (slave >= 0) {
    struct termios after {};
    tcgetattr(slave, &after);
    outcome.TerminalRestored = after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
                               after.c_lflag == before.c_lflag &&
                               std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0;
    close(slave);
  }
  if (master >= 0) {
    close(master);
  }
  outcome.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.Settings = readFile(settingsPath);
  outcome.Files = listDirectory(dir);
  if (!ownDirectory && session.ReadOnlyDirectory) {
    chmod(dir.c_str(), 0755);
  }
  char buffer[4096];
  ssize_t got;
  while ((got = pread(errors, buffer, sizeof buffer, static_cast<off_t>(outcome.Errors.size()))) > 0) {
    outcome.Errors.append(buffer, static_cast<std::size_t>(got));
  }
  close(errors);
  EXPECT_EQ(outcome.Errors, "") << "the program wrote to standard error";
  return outcome;
}
