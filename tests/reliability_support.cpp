/*
 * Builds settings text, sessions and file checks for the reliability tests, and wraps the program
 * in strace. Expected text goes through the program's own savedFile and readSettingsText.
 * twoAddsSession and inASharedStickyFolder take a session built elsewhere and return it changed.
 * The returned session is then run.
 */
#include "reliability_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "files.h"
#include "screens.h"
#include "settings-file.h"

// savedFile is what a save writes, so the expected text tracks the program's format.
std::string textOf(const State& state) { return savedFile(state.List, state.Active); }

std::vector<Preset> presetsIn(const std::string& text) { return readSettingsText(text).Presets; }

std::vector<std::string> temporaries(const std::vector<std::string>& files) {
  std::vector<std::string> found;
  for (const std::string& name : files) {
    // Any other name counts as left behind, including stale .tmp files and backup copies.
    if (name != "hoiku-claim" && name != SettingsName && name != lockFileName(SettingsName)) {
      found.push_back(name);
    }
  }
  return found;
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  // lstat reports a symbolic link's own mode, so tests can check it stayed a link. A missing path
  // gives 0, which matches no file type.
  if (lstat(path.c_str(), &status) != 0) {
    return 0;
  }
  return status.st_mode;
}

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // Keeps every byte, NULs included. A file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

Session inASharedStickyFolder(Session session, const std::string& dir) {
  // 01777 means open to all and sticky. It is an EXPECT, so the session is still returned if chmod
  // fails.
  EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
  session.SettingsMode = 0666;
  session.Directory = dir;
  session.Unprivileged = true;
  session.KeepOwners = true;
  return session;
}

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    // The same seed and size always give the same bytes, since mt19937's sequence is fixed by the
    // standard.
    byte = static_cast<char>(random() % 256);
  }
  return bytes;
}

Session addingSession(const std::string& settings) {
  Session session;
  session.Settings = settings;
  session.WithTerminal = true;
  session.Keys = {"a", Esc};
  // The lines after p give the add its name, daily 100 and monthly 1000, which withNew repeats as
  // {"New", 100, 1000}. Keep the two in step.
  session.Input = "p\nNew\n100\n1000\nq\n";
  return session;
}

Session deletingTheSecondInPlace(const State& settings, std::vector<std::string> wrapper) {
  Session session;
  session.Settings = textOf(settings);
  session.SettingsMode = 0666;
  session.ReadOnlyDirectory = true;
  session.WithTerminal = true;
  session.Keys = {Down, "d", Esc};
  session.Input = "p\ny\nq\n";
  session.Wrapper = std::move(wrapper);
  return session;
}

State withNew(State state) {
  state.List.push_back({"New", 100, 1000});
  return state;
}

Session twoAddsSession(const std::string& settings) {
  Session session = addingSession(settings);
  session.Keys = {"a", "a", Esc};
  session.Input = "p\nNew\n100\n1000\nOther\n200\n2000\nq\n";
  return session;
}

State withBothNew(State state) {
  state = withNew(state);
  state.List.push_back({"Other", 200, 2000});
  return state;
}

constexpr const char* StracePath = "/usr/bin/strace";

bool haveStrace() { return access(StracePath, X_OK) == 0; }

std::vector<std::string> underStrace(const std::string& call, const std::string& injection,
                                     const std::string& onlyPath) {
  std::vector<std::string> wrapper = {StracePath, "-f", "-qq", "-o", "/dev/null"};
  if (!onlyPath.empty()) {
    // -P traces, and so injects, only calls that touch this path.
    wrapper.insert(wrapper.end(), {"-P", onlyPath});
  }
  // For example ("fsync", "error=EIO:when=2") adds "-e trace=fsync -e
  // inject=fsync:error=EIO:when=2", which fails only the second fsync.
  wrapper.insert(wrapper.end(), {"-e", "trace=" + call, "-e", "inject=" + call + ":" + injection});
  return wrapper;
}

std::vector<std::string> menuScreensOf(const std::string& output) {
  std::vector<std::string> menus;
  for (const std::string& screen : screensOf(output)) {
    if (screen.find(MenuFooter) != std::string::npos) {
      menus.push_back(screen);
    }
  }
  return menus;
}

void expectOnlyTheFirstSaveFailed(const std::string& output) {
  const std::vector<std::string> menus = menuScreensOf(output);
  // There are three menu screens: the first one and one after each of the two saves, so indexes 1
  // and 2 follow the saves.
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_NE(menus[1].find(SaveFailed), std::string::npos);
  EXPECT_EQ(menus[2].find(SaveFailed), std::string::npos);
}
