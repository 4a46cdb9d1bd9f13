// Runs the built program the way a user does: a copy of the executable in a
// fresh directory (the settings file lives beside it), lines on a pipe to
// standard input, the screens read from a pipe on standard output and, where
// asked, a pseudo-terminal as its controlling terminal for the menu's keys.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scoped_temp_dir.h"

// The settings file beside the program.
inline const std::string SettingsName = "設定.txt";

struct Session {
  std::optional<std::string> Settings;  // 設定.txt before the start; none when empty
  std::string Input;                    // standard input, closed after it
  bool WithTerminal = false;            // a pseudo-terminal as controlling terminal
  // With WithTerminal: standard output, and standard input, on that terminal
  // in place of the pipes. Its output then passes as written (no CR before
  // LF) and it echoes nothing, so Output is what the program wrote; it
  // answers a request for the cursor position (ESC [ 6 n) as terminals do.
  // Input is typed at it once the first output is there.
  bool OutputOnTerminal = false;
  bool InputOnTerminal = false;
  // Keys typed at the terminal, one for each menu screen in turn: key i is
  // typed once the i+1-th menu screen is on standard output.
  std::vector<std::string> Keys;
  // Once the menu waits for the key after the last one: hang the terminal up
  // (close its master side), or send the program a signal.
  bool HangUpAfterKeys = false;
  int SignalAfterKeys = 0;
  // Close the reading end of standard output just before the last key is
  // typed, as `| head` does when it has read enough.
  bool CloseOutputBeforeLastKey = false;
  // The program starts with SIGPIPE ignored (else with its default action).
  bool IgnoreSigpipe = false;
  // Settings file made read-only / directory made read-only before the start.
  // Either makes the program run as the user nobody when the tests run as
  // root, for whom permission bits do not count.
  bool ReadOnlySettings = false;
  bool ReadOnlyDirectory = false;
  int TimeoutMs = 10000;

  // Permission bits of the settings file written from Settings (0444 with
  // ReadOnlySettings).
  unsigned SettingsMode = 0644;
  // Run as the user nobody when the tests run as root (the directory and what
  // it holds are given to that user first).
  bool Unprivileged = false;
  // With Unprivileged: the directory and its files keep their owners.
  bool KeepOwners = false;
  // An existing directory (from makeSessionDirectory) to run in; it is left
  // in place afterwards. Empty: a fresh one, removed at the end.
  std::string Directory;
  // The working directory to start the program in; empty: the program's own.
  std::string WorkingDirectory;
  // The program's limit on the size of files it writes (RLIMIT_FSIZE, with
  // SIGXFSZ ignored so that a write past it fails); negative: none.
  long long FileSizeLimit = -1;
  // The program's limit on its address space (RLIMIT_AS); negative: none.
  long long AddressSpaceLimit = -1;
  // The program's umask; negative: the tests' own.
  int Umask = -1;
  // Kill the program (SIGKILL) this many microseconds after it was started;
  // negative: never.
  long long KillAfterUs = -1;
  // Called with the key's index right before each key is typed (for changes
  // made to the directory while the program runs).
  std::function<void(std::size_t)> BeforeKey;
  // A program, with its arguments, that runs the program (the program's
  // path follows them); empty: none.
  std::vector<std::string> Wrapper;
};

struct Outcome {
  std::string Output;                   // all of standard output
  std::optional<std::string> Settings;  // 設定.txt after the end
  int ExitStatus = -1;                  // -1 when ended by a signal
  bool TimedOut = false;
  int Signal = 0;                  // the signal that ended the program
  bool TerminalRestored = true;    // the terminal's modes as before the start
  std::string Errors;              // all of standard error (the program writes none)
  std::vector<std::string> Files;  // the names in the directory after the end
  long long ElapsedUs = 0;         // from the start to the end of the program
  // The copies of the settings file kept in the directory (isKeptCopyName's
  // names), sorted by name, with their bytes ("(N bytes)"
  // for one of more than 16 MiB).
  std::vector<std::pair<std::string, std::string>> Backups;
};

// Runs the program. Anything on its standard error counts as a test failure
// (a sanitizer's report among others).
Outcome runSession(const Session& session);

// A directory holding a copy of the program, for sessions that share one;
// removed with all it holds when it goes out of scope.
ScopedTempDir makeSessionDirectory();
// The user and group "nobody", whom a session runs the program as where it
// must not own its files.
inline constexpr uid_t NobodyId = 65534;
// Whether a session can run the program as another user than the tests'
// (only root can switch users). Without it, a fault that rests on the program
// not owning its files cannot be reached.
bool canRunAsAnotherUser();

// Whether the process (a child of the test) has ended, seen without reaping
// it, so that its number stays its group's.
bool hasEnded(pid_t pid);
// Ends the group that leader (a child of the test) leads, however it and what
// it started take signals: SIGKILL to the whole group until nothing of it
// runs (a test failure names what still does after ten seconds), the leader
// reaped last. Gives the leader's wait status, and its usage where asked.
int endProcessGroup(pid_t leader, struct rusage* usage = nullptr);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDirectory(const std::string& dir);

// The text of a file of /proc (a process's stat), read with the system's
// own calls: empty when the process is gone, even in the middle of the
// read, where a stream would throw.
std::string readProcessFile(const std::string& path);
// The fields of a process's stat after its name, which may hold any byte:
// [0] the state, then the parent, the process group and on, as proc(5)
// numbers them from 3 (utime [11], stime [12]); empty when it is gone.
std::vector<std::string> processStatFields(pid_t pid);
// Whether those fields are of a process that runs: there, and not a zombie.
bool isRunning(const std::vector<std::string>& statFields);
