// What the reliability tests share: the states of the settings file and their
// text, the sessions that add presets, the looks at a directory after a run,
// and the program run under strace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e_harness.h"
#include "sheet.h"

struct State {
  std::string Active;
  std::vector<Preset> List;
};

// The file that a save of this state writes.
std::string textOf(const State& state);

inline const State Base = {"標準", {{"標準", 450, 11300}, {"延長", 500, 12000}, {"休日", 600, 15000}}};

// The presets a settings text loads, as the program reads them.
std::vector<Preset> presetsIn(const std::string& text);

// The names a save left beside the program and its settings file, but for
// the lock file that every save takes its turn on, which stays.
std::vector<std::string> temporaries(const std::vector<std::string>& files);

mode_t modeOf(const std::string& path);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

// A session that opens the menu and adds one preset.
Session addingSession(const std::string& settings);
State withNew(State state);
// A session that opens the menu and adds two presets, New and Other: two
// saves.
Session twoAddsSession(const std::string& settings);
State withBothNew(State state);

// A folder that takes no new file, where the second preset of the settings
// is deleted in the menu: its save rewrites the file in place, the program
// run under the wrapper.
Session deletingTheSecondInPlace(const State& settings, std::vector<std::string> wrapper);

// The session in dir made like /tmp, sticky and open to all, root's as the
// settings file that anybody may write, and the program run as nobody: it
// may make new files there but not rename over that one.
Session inASharedStickyFolder(Session session, const std::string& dir);

// A string literal with its NUL bytes.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}
// Bytes of any value, the same for the same seed.
std::string pseudoRandomBytes(std::size_t size, unsigned seed);

// The program run under strace, which makes the system call fail as the
// injection says (a signal, an error, a delay, at its Nth call); only the
// calls on onlyPath where it is given.
std::vector<std::string> underStrace(const std::string& call, const std::string& injection,
                                     const std::string& onlyPath = {});
// Whether strace, which underStrace runs, is there.
bool haveStrace();

// The screens shown after each save of an add: the menu's, which follows it.
std::vector<std::string> menuScreensOf(const std::string& output);
// The menu's screens after the two saves of twoAddsSession: the first save
// is told as failed, the second not.
void expectOnlyTheFirstSaveFailed(const std::string& output);
