// Runs the built program the way a user does: a copy of the executable in a
// fresh directory (the settings file lives beside it), lines on a pipe to
// standard input, the screens read from a pipe on standard output and, where
// asked, a pseudo-terminal as its controlling terminal for the menu's keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Session {
  std::optional<std::string> Settings;  // 設定.txt before the start; none when empty
  std::string Input;                    // standard input, closed after it
  bool WithTerminal = false;            // a pseudo-terminal as controlling terminal
  // Keys typed at the terminal, one for each menu screen in turn: key i is
  // typed once the i+1-th menu screen is on standard output.
  std::vector<std::string> Keys;
  // Once the menu waits for the key after the last one: hang the terminal up
  // (close its master side), or send the program a signal.
  bool HangUpAfterKeys = false;
  int SignalAfterKeys = 0;
  // Settings file made read-only / directory made read-only before the start.
  bool ReadOnlySettings = false;
  bool ReadOnlyDirectory = false;
  int TimeoutMs = 10000;
};

struct Outcome {
  std::string Output;                   // all of standard output
  std::optional<std::string> Settings;  // 設定.txt after the end
  int ExitStatus = -1;                  // -1 when ended by a signal
  bool TimedOut = false;
  int Signal = 0;                // the signal that ended the program
  bool TerminalRestored = true;  // the terminal's modes as before the start
};

Outcome runSession(const Session& session);

// The line that ends every menu screen.
extern const char* const MenuFooter;
