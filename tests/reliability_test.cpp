// The settings file under faults (writes failing partway, read-only files and
// directories, unreadable files, symbolic links, kills in the middle of
// saves) and the program under bad input: whatever happens, no preset is
// lost, the file is the old or the new content whole, and the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "e2e_harness.h"
#include "files.h"
#include "read_whole_file.h"
#include "record_printers.h"
#include "screens.h"
#include "settings.h"
#include "sheet.h"

namespace {

const std::string SettingsName = "設定.txt";

struct State {
  std::string Active;
  std::vector<Preset> List;
};

// The file that a save of this state writes.
std::string textOf(const State& state) {
  std::string text = "# LAST_ACTIVE:" + state.Active + "\n";
  for (const Preset& preset : state.List) {
    text += preset.Name + "," + std::to_string(preset.Daily) + "," + std::to_string(preset.Monthly) + "\n";
  }
  return text;
}

const State Base = {"標準", {{"標準", 450, 11300}, {"延長", 500, 12000}, {"休日", 600, 15000}}};

// The presets a settings text loads, as the program reads them.
std::vector<Preset> presetsIn(const std::string& text) {
  presets.clear();
  if (!loadSettingsText(text)) {
    return {};
  }
  return presets;
}

// The names a save left beside the program and its settings file, but for
// the lock file that every save takes its turn on, which stays.
std::vector<std::string> temporaries(const std::vector<std::string>& files) {
  std::vector<std::string> found;
  for (const std::string& name : files) {
    if (name != "hoiku-claim" && name != SettingsName && name != lockFileName(SettingsName)) {
      found.push_back(name);
    }
  }
  return found;
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return 0;
  }
  return status.st_mode;
}

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// A session that opens the menu and adds one preset.
Session addingSession(const std::string& settings) {
  Session session;
  session.Settings = settings;
  session.WithTerminal = true;
  session.Keys = {"a", Esc};
  session.Input = "p\nNew\n100\n1000\nq\n";
  return session;
}

State withNew(State state) {
  state.List.push_back({"New", 100, 1000});
  return state;
}

// A session that opens the menu and adds two presets, New and Other: two
// saves.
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

// ---- Saving under faults -------------------------------------------------------------

// The program run under strace, which makes the system call fail as the
// injection says (a signal, an error, at its Nth call).
std::vector<std::string> underStrace(const std::string& call, const std::string& injection) {
  return {"/usr/bin/strace",
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + call,
          "-e",
          "inject=" + call + ":" + injection};
}

TEST(SaveFaults, WritesFailingPartwayLeaveTheOldFileWhole) {
  const std::string before = textOf(Base);
  const std::string after = textOf(withNew(Base));
  const long long newSize = static_cast<long long>(after.size());
  struct Case {
    long long limit;
    bool readOnlyDirectory;  // the in-place fallback
    bool saved;
  };
  const std::vector<Case> cases = {
      {0, false, false},      {1, false, false}, {40, false, false}, {newSize - 1, false, false},
      {newSize, false, true}, {-1, false, true}, {0, true, false},   {newSize - 1, true, false},
      {newSize, true, true},  {-1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + (c.readOnlyDirectory ? ", read-only directory" : ""));
    Session session = addingSession(before);
    session.FileSizeLimit = c.limit;
    session.ReadOnlyDirectory = c.readOnlyDirectory;
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_EQ(outcome.Settings, c.saved ? after : before);
    EXPECT_EQ(temporaries(outcome.Files), std::vector<std::string>{});
    // Saved or not, the run goes on with the new preset.
    EXPECT_NE(outcome.Output.find(" New                  (日額:100 / 月額:1,000)"), std::string::npos);
  }
}

TEST(SaveFaults, ReadOnlyFileIsLeftAlone) {
  for (bool readOnlyDirectory : {false, true}) {
    SCOPED_TRACE(readOnlyDirectory ? "read-only directory" : "writable directory");
    Session session = addingSession(textOf(Base));
    session.ReadOnlySettings = true;
    session.ReadOnlyDirectory = readOnlyDirectory;
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string& dir = temp.path();
    session.Directory = dir;
    Outcome outcome = runSession(session);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_EQ(outcome.Settings, textOf(Base));
    EXPECT_EQ(modeOf(dir + "/" + SettingsName) & 0777, 0444u);
    EXPECT_EQ(temporaries(outcome.Files), std::vector<std::string>{});
  }
}

TEST(SaveFaults, AFileThatCannotBeReadIsNeverWrittenOver) {
  // Write-only: it cannot be read, so its presets are unknown; the run goes
  // on with the default preset and saves nothing, even after an add.
  Session session = addingSession(textOf(Base));
  session.SettingsMode = 0200;
  session.Unprivileged = true;
  Outcome outcome = runSession(session);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, textOf(Base));
  EXPECT_NE(outcome.Output.find(DefaultName), std::string::npos);

  // A directory where the file should be: opened, but not readable.
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  ASSERT_EQ(mkdir((dir + "/" + SettingsName).c_str(), 0755), 0);
  writeText(dir + "/" + SettingsName + "/inside", "x");
  session = addingSession("");
  session.Settings.reset();
  session.Directory = dir;
  outcome = runSession(session);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_TRUE(S_ISDIR(modeOf(dir + "/" + SettingsName)));
  EXPECT_EQ(readText(dir + "/" + SettingsName + "/inside"), "x");
  EXPECT_EQ(temporaries(outcome.Files), std::vector<std::string>{});
}

// The session in dir made like /tmp, sticky and open to all, root's as the
// settings file that anybody may write, and the program run as nobody: it
// may make new files there but not rename over that one.
Session inASharedStickyFolder(Session session, const std::string& dir) {
  EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
  session.SettingsMode = 0666;
  session.Directory = dir;
  session.Unprivileged = true;
  session.KeepOwners = true;
  return session;
}

TEST(SaveFaults, ADirectoryThatLetsNoFileBeReplacedGetsTheFileRewrittenInPlace) {
  // A sticky directory open to all, like /tmp, and a file of another user
  // that everybody may write: a new file can be made but not renamed over it.
  if (!canRunAsAnotherUser()) {
    GTEST_SKIP() << "needs root, to run the program as another user than the owner of the file";
  }
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  Outcome outcome = runSession(inASharedStickyFolder(addingSession(textOf(Base)), dir));
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, textOf(withNew(Base)));
  EXPECT_EQ(temporaries(outcome.Files), std::vector<std::string>{});
  struct stat status {};
  ASSERT_EQ(stat((dir + "/" + SettingsName).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, geteuid());  // the same file, rewritten
  EXPECT_EQ(status.st_mode & 0777, 0666u);
}

TEST(SaveFaults, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "link to no file" : "link to a file");
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string& dir = temp.path();
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
    const std::string target = dir + "/real/presets.txt";
    if (!dangling) {
      writeText(target, textOf(Base));
      chmod(target.c_str(), 0640);
    }
    ASSERT_EQ(symlink("real/presets.txt", (dir + "/" + SettingsName).c_str()), 0);
    Session session = addingSession("");
    session.Settings.reset();
    session.Directory = dir;
    Outcome outcome = runSession(session);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_TRUE(S_ISLNK(modeOf(dir + "/" + SettingsName)));
    const State start = dangling ? State{DefaultName, {{DefaultName, 450, 11300}}} : Base;
    EXPECT_EQ(readText(target), textOf(withNew(start)));
    EXPECT_EQ(modeOf(target) & 0777, dangling ? 0644u : 0640u);
    // The saves take their turns beside the file they replace.
    EXPECT_EQ(listDirectory(dir + "/real"),
              (std::vector<std::string>{lockFileName("presets.txt"), "presets.txt"}));
  }
}

TEST(SaveFaults, TheNewFileKeepsThePermissionBits) {
  struct Case {
    bool existing;
    unsigned mode;  // of the existing file
    int umask;
    unsigned expected;
  };
  for (const Case& c : std::vector<Case>{{true, 0640, 022, 0640},
                                         {true, 0606, 077, 0606},
                                         {true, 0600, 0, 0600},
                                         {false, 0, 022, 0644},
                                         {false, 0, 077, 0600},
                                         {false, 0, 0, 0666}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.umask));
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string& dir = temp.path();
    Session session = addingSession(textOf(Base));
    if (!c.existing) {
      session.Settings.reset();
    }
    session.SettingsMode = c.mode;
    session.Umask = c.umask;
    session.Directory = dir;
    Outcome outcome = runSession(session);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_NE(outcome.Settings->find("New,100,1000\n"), std::string::npos);
    EXPECT_EQ(modeOf(dir + "/" + SettingsName) & 0777, c.expected);
  }
}

TEST(SaveFaults, StaleTemporaryFilesAreNeverReadAndAreCleanedUp) {
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  // One from a process that is gone, one of a process that still runs (this
  // one), and a look-alike that is no temporary file of a save.
  const std::string gone = "." + SettingsName + ".999999999.tmp";
  const std::string running = "." + SettingsName + "." + std::to_string(getpid()) + ".tmp";
  const std::string other = "." + SettingsName + ".backup.tmp";
  for (const std::string& name : {gone, running, other}) {
    writeText(dir + "/" + name, "# LAST_ACTIVE:x\nx,1,2\n");
  }
  Session session;
  session.Settings = textOf(Base);
  session.Directory = dir;
  session.Input = "q\n";
  Outcome outcome = runSession(session);
  EXPECT_NE(outcome.Output.find(bannerLine({"標準", "450", "11,300"})), std::string::npos);
  EXPECT_EQ(outcome.Files.size(), 5u);  // nothing saved yet, nothing cleaned
  session = addingSession(textOf(Base));
  session.Directory = dir;
  outcome = runSession(session);
  EXPECT_EQ(outcome.Settings, textOf(withNew(Base)));
  EXPECT_EQ(temporaries(outcome.Files), (std::vector<std::string>{running, other}));
}

TEST(SaveFaults, ReadingTellsAMissingFileFromOneThatCannotBeRead) {
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  std::string content = "left over";
  EXPECT_EQ(readWholeFile(dir + "/missing.txt", content), FileRead::Missing);
  EXPECT_EQ(content, "");
  content = "left over";
  EXPECT_EQ(readWholeFile(dir, content), FileRead::Unreadable);  // a directory: opened, not read
  EXPECT_EQ(content, "");
  writeText(dir + "/file.txt", std::string("a\0b\n", 4));
  EXPECT_EQ(readWholeFile(dir + "/file.txt", content), FileRead::Read);
  EXPECT_EQ(content, std::string("a\0b\n", 4));
  // And a save into a directory that is not there fails without a trace.
  EXPECT_EQ(saveFile(dir + "/missing/file.txt", "x", std::string(), "copy").Result, Saved::Failed);
  EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"file.txt", "hoiku-claim"}));
}

TEST(SaveFaults, OnlyARegularFileIsReadOrWrittenOver) {
  // A FIFO (reading it would wait for a writer) and a link to a device that
  // never ends: files that cannot be read, so the default preset serves and
  // no save touches them.
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;
    mode_t type;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; }, S_IFIFO},
      {"link to /dev/zero", [](const std::string& path) { return symlink("/dev/zero", path.c_str()) == 0; },
       S_IFLNK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string path = temp.path() + "/" + SettingsName;
    ASSERT_TRUE(c.make(path));
    Session session;
    session.Directory = temp.path();
    session.Input = "q\n";
#if !defined(__SANITIZE_ADDRESS__)
    session.AddressSpaceLimit = 256 << 20;
#endif
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_SCREENS(outcome.Output, DefaultMessage + withSaveFailed(mainScreen(DefaultShown)));
    EXPECT_EQ(modeOf(path) & S_IFMT, c.type);
    EXPECT_TRUE(outcome.Backups.empty());
  }
}

TEST(SaveFaults, HugeFilesAndLinesLoadInBoundedMemory) {
  // A sparse file of 4 GiB, far longer than a settings file is loaded: not
  // read, told, and never written over, while the default preset serves.
  // And a line of 2 MiB, which is one unread line.
  const std::string preset = "A,1,2\n";
  const std::string longLine = std::string(2 << 20, 'B') + ",1,2\n";
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "4 GiB sparse file" : "a line of 2 MiB");
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string path = temp.path() + "/" + SettingsName;
    if (sparse) {
      writeText(path, "");
      ASSERT_EQ(truncate(path.c_str(), 4LL << 30), 0);
    } else {
      writeText(path, preset + longLine + preset);
    }
    Session session;
    session.Directory = temp.path();
    session.Input = "q\n";
    session.TimeoutMs = 300000;
#if !defined(__SANITIZE_ADDRESS__)
    session.AddressSpaceLimit = 256 << 20;
#endif
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    if (sparse) {
      EXPECT_TRUE(outcome.Backups.empty());
      EXPECT_EQ(outcome.Settings, "(" + std::to_string(4LL << 30) + " bytes)");
      EXPECT_SCREENS(outcome.Output,
                     DefaultMessage + withNotice(withSaveFailed(mainScreen(DefaultShown)), TooLongNotice));
    } else {
      EXPECT_SCREENS(outcome.Output, withNotice(mainScreen({"A", "1", "2"}), unreadNotice("2 行目")));
      EXPECT_EQ(outcome.Settings, preset + longLine + preset);
    }
  }
}

TEST(SaveFaults, APlantedLinkInASharedStickyDirectoryIsNotFollowed) {
  if (!canRunAsAnotherUser()) {
    GTEST_SKIP() << "needs root, to plant a link of another user and run the program as nobody";
  }
  // /tmp-like: sticky, open to all, root's. The link points to a file of
  // root's that nobody may write, in a folder open to all.
  for (uid_t linkOwner : {uid_t{12345}, uid_t{65534}}) {
    const bool planted = linkOwner != 65534;
    SCOPED_TRACE(planted ? "another user's link" : "the user's own link");
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string& dir = temp.path();
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    ASSERT_EQ(mkdir((dir + "/victim").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir + "/victim").c_str(), 0777), 0);
    const std::string victim = dir + "/victim/notes.txt";
    writeText(victim, "V,1,2\n");
    ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + SettingsName).c_str()), 0);
    ASSERT_EQ(lchown((dir + "/" + SettingsName).c_str(), linkOwner, linkOwner), 0);
    Session session = addingSession("");
    session.Settings.reset();
    session.Directory = dir;
    session.Unprivileged = true;
    session.KeepOwners = true;
    Outcome outcome = runSession(session);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_TRUE(S_ISLNK(modeOf(dir + "/" + SettingsName)));
    if (planted) {
      EXPECT_EQ(readText(victim), "V,1,2\n");
      EXPECT_TRUE(outcome.Output.starts_with(DefaultMessage + withSaveFailed(mainScreen(DefaultShown))));
    } else {
      EXPECT_EQ(readText(victim), "# LAST_ACTIVE:V\nV,1,2\nNew,100,1000\n");
    }
  }
}

TEST(SaveFaults, KilledBetweenTheRewriteInPlaceAndTheCutLeavesTheNewPresets) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs strace, to kill the program as it is about to cut the file";
  }
  // A folder that takes no new file: a deletion rewrites the file in place,
  // and the program is killed as it calls ftruncate.
  const State after = {"標準", {{"標準", 450, 11300}, {"休日", 600, 15000}}};
  Session session;
  session.Settings = textOf(Base);
  session.SettingsMode = 0666;
  session.ReadOnlyDirectory = true;
  session.WithTerminal = true;
  session.Keys = {Down, "d", Esc};
  session.Input = "p\ny\nq\n";
  session.Wrapper = underStrace("ftruncate", "signal=SIGKILL");
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  ASSERT_TRUE(outcome.Settings);
  const std::string padded = textOf(after) + std::string(textOf(Base).size() - textOf(after).size(), '\n');
  EXPECT_EQ(*outcome.Settings, padded);
  EXPECT_EQ(presetsIn(*outcome.Settings), after.List);
  EXPECT_TRUE(outcome.Backups.empty());
}

// ---- What is never written, copied or read ------------------------------------------------

// The screens shown after each save of an add: the menu's, which follows it.
std::vector<std::string> menuScreensOf(const std::string& output) {
  std::vector<std::string> menus;
  for (const std::string& screen : screensOf(output)) {
    if (screen.find(MenuFooter) != std::string::npos) {
      menus.push_back(screen);
    }
  }
  return menus;
}

// The menu's screens after the two saves of twoAddsSession: the first save
// is told as failed, the second not.
void expectOnlyTheFirstSaveFailed(const std::string& output) {
  const std::vector<std::string> menus = menuScreensOf(output);
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_NE(menus[1].find(SaveFailed), std::string::npos);
  EXPECT_EQ(menus[2].find(SaveFailed), std::string::npos);
}

TEST(SaveFaults, AFileThatCannotBeReplacedIsNeverWrittenThroughAKeptCopy) {
  if (!canRunAsAnotherUser()) {
    GTEST_SKIP() << "needs root, to run the program as another user than the owner of the file";
  }
  // A sticky folder open to all, a file of its owner's that anybody may
  // write, holding a line the program cannot read. The file cannot be
  // replaced and may not be rewritten before it is kept, so nothing is done,
  // save after save: no copy is made, and none is written through.
  const std::string text = textOf(Base) + "bad line\n";
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  Outcome outcome = runSession(inASharedStickyFolder(twoAddsSession(text), dir));
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, text);
  EXPECT_TRUE(outcome.Backups.empty());
  EXPECT_EQ(temporaries(outcome.Files), std::vector<std::string>{});
  struct stat status {};
  ASSERT_EQ(stat((dir + "/" + SettingsName).c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 1u);
  const std::vector<std::string> menus = menuScreensOf(outcome.Output);
  ASSERT_EQ(menus.size(), 3u);
  for (std::size_t i = 1; i < menus.size(); ++i) {
    EXPECT_NE(menus[i].find(SaveFailed), std::string::npos) << i;
  }
  EXPECT_EQ(outcome.Output.find("書き換える前の"), std::string::npos);
}

TEST(SaveFaults, ASaveThatIsRefusedKeepsNoCopy) {
  // A read-only file without a usable preset: the default preset's save is
  // refused, run after run, and no copy is made for it.
  const ScopedTempDir temp = makeSessionDirectory();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    Session session;
    session.Settings = "# only a comment\n";
    session.ReadOnlySettings = true;
    session.Directory = temp.path();
    session.Input = "q\n";
    Outcome outcome = runSession(session);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_SCREENS(outcome.Output, DefaultMessage + withSaveFailed(mainScreen(DefaultShown)));
    EXPECT_EQ(outcome.Settings, "# only a comment\n");
    EXPECT_TRUE(outcome.Backups.empty());
  }
}

TEST(SaveFaults, AFolderThatCannotBeFlushedAfterTheRenameIsToldButTheRunKnowsItsFile) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs strace, to make the flush of the folder fail";
  }
  // The second fsync of the run, the folder's after the first rename, fails:
  // the file holds the new presets, the screen says the save failed (its
  // lasting is not sure), and the next save knows the file it wrote and
  // keeps no copy of it.
  Session session = twoAddsSession(textOf(Base));
  const ScopedTempDir temp = makeSessionDirectory();
  session.Directory = temp.path();
  const State first = withNew(Base);
  std::optional<std::string> betweenTheSaves;
  session.BeforeKey = [&](std::size_t key) {
    if (key == 1) {
      betweenTheSaves = readText(temp.path() + "/" + SettingsName);
    }
  };
  session.Wrapper = underStrace("fsync", "error=EIO:when=2");
  Outcome outcome = runSession(session);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(betweenTheSaves, textOf(first));
  EXPECT_EQ(outcome.Settings, textOf(withBothNew(Base)));
  EXPECT_TRUE(outcome.Backups.empty());
  expectOnlyTheFirstSaveFailed(outcome.Output);
}

TEST(SaveFaults, ALongerRewriteInPlaceStoppedAnywhereHoldsOnlyOldOrNewBytes) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs strace, to kill the program in the middle of the rewrite";
  }
  // A folder that takes no new file: an add rewrites the file in place and
  // makes it longer. Killed at each step of the rewrite, the file holds the
  // old or the new presets, and no byte that was never written (a NUL of
  // room claimed ahead).
  const std::string before = textOf(Base);
  const std::string after = textOf(withNew(Base));
  struct Case {
    std::string call;
    int when;
  };
  const std::vector<Case> cases = {{"fallocate", 1}, {"pwrite64", 1}, {"pwrite64", 2}, {"pwrite64", 3},
                                   {"fsync", 1},     {"fsync", 2},    {"ftruncate", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " " + std::to_string(c.when));
    Session session = addingSession(before);
    session.SettingsMode = 0666;
    session.ReadOnlyDirectory = true;
    session.Wrapper = underStrace(c.call, "signal=SIGKILL:when=" + std::to_string(c.when));
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    ASSERT_TRUE(outcome.Settings);
    const std::string& file = *outcome.Settings;
    EXPECT_EQ(file.find('\0'), std::string::npos);
    EXPECT_EQ(readSettingsText(file).UnreadCount, 0u) << file;
    const std::vector<Preset> loaded = presetsIn(file);
    EXPECT_TRUE(loaded == Base.List || loaded == withNew(Base).List) << file;
    if (outcome.ExitStatus == 0) {
      EXPECT_EQ(file, after);  // not stopped: no such step
    }
  }
}

TEST(SaveFaults, APlantedSettingsFileInASharedStickyDirectoryIsNotRead) {
  if (!canRunAsAnotherUser()) {
    GTEST_SKIP() << "needs root, to plant a file of another user and run the program as nobody";
  }
  // In a folder like /tmp, a file of the default preset's name with caps of
  // its own, planted by another user, where the program looks: in the
  // working directory (with none beside the executable) and beside the
  // executable. The user's own file and the folder owner's are read.
  const std::string planted = "# LAST_ACTIVE:" + DefaultName + "\n" + DefaultName + ",99999,999999\n";
  const Shown plantedShown = {DefaultName, "99,999", "999,999"};
  struct Case {
    bool besideTheExecutable;
    uid_t owner;
  };
  for (const Case& c :
       std::vector<Case>{{false, 12345}, {false, 0}, {true, 12345}, {true, 65534}, {true, 0}}) {
    const bool trusted = c.owner != 12345;
    SCOPED_TRACE(std::string(c.besideTheExecutable ? "beside the executable" : "in the working directory") +
                 ", owner " + std::to_string(c.owner));
    const ScopedTempDir shared("hoiku-shared");
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    const ScopedTempDir temp = makeSessionDirectory();
    Session session;
    session.Input = "20\n30000\nq\n";
    session.Unprivileged = true;
    std::string where = shared.path();
    if (c.besideTheExecutable) {
      ASSERT_EQ(chmod(temp.path().c_str(), 01777), 0);
      session.KeepOwners = true;
      where = temp.path();
    } else {
      session.WorkingDirectory = shared.path();
    }
    session.Directory = temp.path();
    const std::string path = where + "/" + SettingsName;
    writeText(path, planted);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    Outcome outcome = runSession(session);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_EQ(readText(path), planted);
    // The first screen, and the second after the row 20 days, 30,000 yen.
    const std::vector<std::string> screens = screensOf(outcome.Output);
    ASSERT_GE(screens.size(), 2u);
    const std::string& last = screens.back();
    if (trusted) {
      EXPECT_TRUE(outcome.Output.starts_with(Clear + banner(plantedShown))) << screens[0];
      EXPECT_NE(last.find(row(1, 20, "30,000", "1,999,980", "30,000", "")), std::string::npos) << last;
      continue;
    }
    // Not read: the default preset, and its save never writes the planted
    // file (beside the executable it counts as one that cannot be read).
    const std::string start =
        c.besideTheExecutable ? withSaveFailed(Clear + banner(DefaultShown)) : Clear + banner(DefaultShown);
    EXPECT_TRUE(outcome.Output.starts_with(DefaultMessage + start)) << outcome.Output.substr(0, 400);
    EXPECT_NE(last.find(row(1, 20, "30,000", "9,000", "9,000", "日額上限")), std::string::npos) << last;
    if (!c.besideTheExecutable) {
      EXPECT_EQ(readText(temp.path() + "/" + SettingsName),
                textOf({DefaultName, {{DefaultName, 450, 11300}}}));
    }
  }
}

// ---- Two copies of the program ------------------------------------------------------------

// The presets of the settings file and of every copy kept beside it.
std::vector<Preset> presetsKeptIn(const std::string& dir) {
  std::vector<Preset> found;
  for (const std::string& name : listDirectory(dir)) {
    if (name == SettingsName || name.starts_with("設定_バックアップ_")) {
      const std::vector<Preset> inFile = presetsIn(readText(dir + "/" + name));
      found.insert(found.end(), inFile.begin(), inFile.end());
    }
  }
  return found;
}

bool holdsPresetNamed(const std::vector<Preset>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const Preset& preset) { return preset.Name == name; });
}

// Holds the lock that a copy of the program holds while it saves in dir.
struct HeldTurn {
  int File = -1;
  explicit HeldTurn(const std::string& dir) {
    File = open((dir + "/" + lockFileName(SettingsName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(File, 0);
    EXPECT_EQ(flock(File, LOCK_EX), 0);
  }
  void release() {
    if (File >= 0) {
      close(File);
      File = -1;
    }
  }
  ~HeldTurn() { release(); }
};

TEST(TakingTurns, TwoCopiesSavingAtTheSameMomentLoseNoPreset) {
  // Two copies in one folder each add a preset, the key that saves typed to
  // both at the same moment, again and again: every preset of each is in the
  // file or in a copy kept before a save.
  const int trials = 40;
  int keptByTheSecond = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const ScopedTempDir temp = makeSessionDirectory();
    writeText(temp.path() + "/" + SettingsName, textOf(Base));
    std::atomic<int> ready = 0;
    auto sessionFor = [&](const std::string& name) {
      Session session;
      session.Directory = temp.path();
      session.WithTerminal = true;
      session.Keys = {"a", Esc};
      session.Input = "p\n" + name + "\n100\n1000\nq\n";
      session.BeforeKey = [&ready](std::size_t key) {
        if (key != 0) {
          return;
        }
        // Both copies wait for the add's key, which is typed to both at once.
        ++ready;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ready < 2 && std::chrono::steady_clock::now() < deadline) {
        }
      };
      return session;
    };
    Outcome second;
    std::thread other([&] { second = runSession(sessionFor("Second")); });
    Outcome first = runSession(sessionFor("First"));
    other.join();
    EXPECT_EQ(first.ExitStatus, 0);
    EXPECT_EQ(second.ExitStatus, 0);
    const std::vector<Preset> kept = presetsKeptIn(temp.path());
    EXPECT_TRUE(holdsPresetNamed(kept, "First"));
    EXPECT_TRUE(holdsPresetNamed(kept, "Second"));
    const std::vector<std::string> names = listDirectory(temp.path());
    keptByTheSecond += std::any_of(names.begin(), names.end(), [](const std::string& name) {
      return name.starts_with("設定_バックアップ_");
    });
  }
  std::cout << trials << " trials; in " << keptByTheSecond
            << " the later save found the other's preset and kept the file first\n";
}

TEST(TakingTurns, ASaveWaitsForTheOtherCopysTurnBrieflyAndThenFails) {
  // Another copy in the middle of its save holds the turn for longer than a
  // save waits: the add's save fails and says so. Once it lets go, the next
  // save goes through with both presets.
  const ScopedTempDir temp = makeSessionDirectory();
  HeldTurn other(temp.path());
  Session session = twoAddsSession(textOf(Base));
  session.Directory = temp.path();
  session.TimeoutMs = 30000;
  session.BeforeKey = [&](std::size_t key) {
    if (key == 1) {
      other.release();
    }
  };
  Outcome outcome = runSession(session);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_GE(outcome.ElapsedUs, SaveTurnWaitMs * 1000LL);
  EXPECT_EQ(outcome.Settings, textOf(withBothNew(Base)));
  EXPECT_TRUE(outcome.Backups.empty());
  expectOnlyTheFirstSaveFailed(outcome.Output);
}

TEST(TakingTurns, TheTurnOfACopyThatWasKilledBlocksNoSave) {
  // A copy killed in the middle of its save: its lock goes with it.
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string lock = temp.path() + "/" + lockFileName(SettingsName);
  pid_t killed = fork();
  if (killed == 0) {
    int file = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0 || flock(file, LOCK_EX) != 0) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  ASSERT_GT(killed, 0);
  // Until the lock is taken: a try of this process's own is refused.
  for (int tries = 0;; ++tries) {
    int file = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    bool held = file >= 0 && flock(file, LOCK_EX | LOCK_NB) != 0;
    if (file >= 0) {
      close(file);
    }
    if (held) {
      break;
    }
    ASSERT_LT(tries, 1000);
    usleep(1000);
  }
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  Session session = addingSession(textOf(Base));
  session.Directory = temp.path();
  Outcome outcome = runSession(session);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_LT(outcome.ElapsedUs, SaveTurnWaitMs * 1000LL);
  EXPECT_EQ(outcome.Settings, textOf(withNew(Base)));
}

// ---- Killed while saving -------------------------------------------------------------

// A session of menu edits that saves after each step: for each round an add,
// an edit of the new preset and, every other round, its deletion. It gives
// the keys and lines and the state after each save.
struct SaveLoop {
  std::vector<std::string> Keys;
  std::string Input = "p\n";
  std::vector<State> States;  // after each save, in order
};

SaveLoop saveLoop(State state, int run, int rounds) {
  SaveLoop loop;
  for (int i = 0; i < rounds; ++i) {
    const std::string name = "r" + std::to_string(run) + "-" + std::to_string(i);
    loop.Keys.push_back("a");
    loop.Input += name + "\n" + std::to_string(100 + i) + "\n" + std::to_string(1000 + i) + "\n";
    state.List.push_back({name, 100 + i, 1000 + i});
    loop.States.push_back(state);
    loop.Keys.push_back("e");
    loop.Input += name + "e\n" + std::to_string(200 + i) + "\n" + std::to_string(2000 + i) + "\n";
    state.List.back() = {name + "e", 200 + i, 2000 + i};
    loop.States.push_back(state);
    if (i % 2 == 1) {
      loop.Keys.push_back("d");
      loop.Input += "y\n";
      state.List.pop_back();
      loop.States.push_back(state);
    }
  }
  loop.Keys.push_back(Esc);
  loop.Input += "q\n";
  return loop;
}

// The seed of the kill loop's delays: HOIKU_KILL_SEED when it is set, so that
// a failed loop can be run again.
unsigned killSeed() {
  const char* given = std::getenv("HOIKU_KILL_SEED");
  if (given == nullptr || *given == '\0') {
    return 20261216;
  }
  unsigned seed = 0;
  const char* end = given + std::strlen(given);
  const auto [stop, error] = std::from_chars(given, end, seed);
  if (error != std::errc() || stop != end) {
    ADD_FAILURE() << "HOIKU_KILL_SEED is no seed: " << given;
  }
  return seed;
}

TEST(SaveFaults, KilledAtAnyPointOfALoopOfSavesLeavesOldOrNewContent) {
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  State state = Base;
  const int rounds = 12;
  auto sessionFor = [&](const SaveLoop& loop, long long killAfterUs) {
    Session session;
    session.Directory = dir;
    session.WithTerminal = true;
    session.Keys = loop.Keys;
    session.Input = loop.Input;
    session.KillAfterUs = killAfterUs;
    return session;
  };
  writeText(dir + "/" + SettingsName, textOf(state));

  // A run to its end tells how long a whole loop takes.
  SaveLoop loop = saveLoop(state, 0, rounds);
  Outcome outcome = runSession(sessionFor(loop, -1));
  ASSERT_EQ(outcome.ExitStatus, 0);
  ASSERT_EQ(outcome.Settings, textOf(loop.States.back()));
  state = loop.States.back();
  long long whole = outcome.ElapsedUs;

  const unsigned seed = killSeed();
  std::mt19937 random(seed);
  int untouched = 0;
  int partway = 0;
  int completed = 0;
  int leftTemporary = 0;
  const int runs = 66;  // 60 of them killed
  for (int run = 1; run <= runs; ++run) {
    loop = saveLoop(state, run, rounds);
    // The list grows from run to run, and so does a loop's time: every tenth
    // run goes to its end and measures it again.
    const bool measure = run % 10 == 0;
    long long killAfter = std::uniform_int_distribution<long long>(0, whole)(random);
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed) +
                 (measure ? ", not killed" : ", killed after " + std::to_string(killAfter) + " us") +
                 " (of " + std::to_string(whole) + " us for a whole loop)");
    outcome = runSession(sessionFor(loop, measure ? -1 : killAfter));
    if (measure) {
      EXPECT_EQ(outcome.ExitStatus, 0);
      whole = outcome.ElapsedUs;
    }
    ASSERT_FALSE(outcome.TimedOut);
    ASSERT_TRUE(outcome.Settings);
    // The file is one whole state: the one before the run or one of its saves.
    int found = *outcome.Settings == textOf(state) ? 0 : -1;
    // (A deletion can bring back an earlier content: the latest one counts.)
    for (std::size_t i = loop.States.size(); i > 0 && found < 0; --i) {
      if (*outcome.Settings == textOf(loop.States[i - 1])) {
        found = static_cast<int>(i);
      }
    }
    ASSERT_GE(found, 0) << "not a saved content:\n" << *outcome.Settings;
    if (found > 0) {
      state = loop.States[static_cast<std::size_t>(found) - 1];
    }
    EXPECT_EQ(presetsIn(*outcome.Settings), state.List);
    (found == 0 ? untouched : found == static_cast<int>(loop.States.size()) ? completed : partway)++;
    // At most the temporary file of this kill is left; older ones are gone.
    std::vector<std::string> left = temporaries(outcome.Files);
    EXPECT_LE(left.size(), 1u);
    leftTemporary += left.empty() ? 0 : 1;
  }
  // A last run that saves once takes the stale file away.
  Session last = addingSession(textOf(state));
  last.Settings.reset();
  last.Directory = dir;
  outcome = runSession(last);
  EXPECT_EQ(outcome.Settings, textOf(withNew(state)));
  EXPECT_EQ(temporaries(outcome.Files), std::vector<std::string>{});
  std::cout << "seed " << seed << " (HOIKU_KILL_SEED=" << seed << " draws these delays again); runs: " << runs
            << ", every tenth not killed (last whole loop " << whole << " us, " << loop.States.size()
            << " saves); file untouched " << untouched << ", partway " << partway << ", completed "
            << completed << "; a temporary file left by " << leftTemporary << "\n";
  EXPECT_GT(partway, 0);
}

// ---- Bad input ----------------------------------------------------------------------

// A string literal with its NUL bytes.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() % 256);
  }
  return bytes;
}

TEST(BadInput, SettingsFilesOfAnyBytesLoadAndLoseNoPreset) {
  std::string binary = pseudoRandomBytes(1 << 16, 1);
  for (std::size_t i = 0; i < binary.size(); i += 97) {
    binary.replace(i, 6, "\n" + std::to_string(i % 10) + "," + std::to_string(i % 7) + ",");
  }
  std::string many = "# LAST_ACTIVE:p77777\n";
  for (int i = 0; i < 100000; ++i) {
    many += "p" + std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(2 * i) + "\n";
  }
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"binary bytes", binary},
      {"invalid UTF-8",
       "\xFF\xFE,1,2\n\xC3(,3,4\n\xE3\x80,5,6\n\xF8\x88\x80\x80\x80,7,8\n# LAST_ACTIVE:\xC3(\n"},
      {"NUL bytes", bytes("a\0b,1,2\n\0,3,4\n\0\0\0\n# LAST_ACTIVE:a\0b\n")},
      {"a line of 5 MB", std::string(5 << 20, 'n') + ",1,2\nB,3,4\n" + std::string(5 << 20, 'x') + "\n"},
      {"100,000 presets", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Preset> stored = presetsIn(c.text);
    ASSERT_FALSE(stored.empty());
    // Loaded and shown; nothing is written without a change.
    Session session;
    session.Settings = c.text;
    session.Input = "q\n";
    session.TimeoutMs = 60000;
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_TRUE(outcome.Settings == c.text);
    // Applying the active preset saves: every preset comes back.
    session.WithTerminal = true;
    session.Keys = {Enter};
    session.Input = "p\nq\n";
    outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    ASSERT_TRUE(outcome.Settings);
    EXPECT_EQ(presetsIn(*outcome.Settings), stored);
  }
}

TEST(BadInput, BlankLinesTakeNoMemoryWhenLoading) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // 16,000,000 blank lines (nearly the longest file that is loaded) and one
  // preset, in an address space of 1 GB.
  Session session;
  session.Settings = std::string(16'000'000, '\n') + "A,1,2\n";
  session.AddressSpaceLimit = 1'000'000'000;
  session.Input = "q\n";
  session.TimeoutMs = 60000;
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}));
#endif
}

TEST(BadInput, StandardInputOfAnyBytesEndsTheRunAndLeavesTheFile) {
  std::string cycles;
  for (int i = 0; i < 10000; ++i) {
    // A row, junk, an edit, a deletion and a reset: 11 lines, the sheet
    // empty again at the end.
    cycles += bytes("7\n700\n\xFF\xFE\na\0b\nr\n1\n8\n800\nd\n1\n\n");
  }
  struct Case {
    std::string name;
    std::string input;
  };
  std::string binary = pseudoRandomBytes(1 << 20, 2);
  for (std::size_t i = 0; i < binary.size(); i += 16) {
    binary[i] = '\n';  // short lines: many turns of the loop
  }
  const std::vector<Case> cases = {
      {"binary bytes", binary},
      {"invalid UTF-8", "\xFF\n\xC3(\n5\n\xE3\x80\n\xF8\x88\x80\x80\x80\nr\n1\n\xC0\xAF\nq\xFF\n"},
      {"NUL bytes", bytes("\0\n5\n\0\n5\n1\0\nd\n\0\n\0")},
      {"a line of 5 MB", "5\n100\n" + std::string(5 << 20, '7') + "\nq\n"},
      {"110,000 lines", cycles},
  };
  const std::string settings = textOf(Base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.Settings = settings;
    session.Input = c.input;
    session.TimeoutMs = 60000;
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_EQ(outcome.Settings, settings);
  }
}

TEST(BadInput, EndOfInputAtEveryPromptEndsTheRunAndLosesNoPreset) {
  const State two = {"A", {{"A", 1, 2}, {"B", 3, 4}}};
  const State one = {"A", {{"A", 1, 2}}};
  struct Case {
    std::string prompt;  // the prompt (or message) at which input ends
    State start;
    std::string key;  // typed in the menu; none: no terminal
    std::string input;
    State end;
  };
  const std::vector<Case> cases = {
      {"Enter:リセット): ", two, "", "", two},
      {FeePrompt, two, "", "5\n", two},
      {EditNumber, two, "", "5\n100\nr\n", two},
      {newDays(1), two, "", "5\n100\nr\n1\n", two},
      {newFee(1), two, "", "5\n100\nr\n1\n3\n", two},
      {DeleteNumber, two, "", "5\n100\nd\n", two},
      {MenuFooter, two, "", "p\n", two},  // no terminal: no key
      {AddName, two, "a", "p\n", two},
      {AddDaily, two, "a", "p\nX\n", two},
      {AddMonthly, two, "a", "p\nX\n1\n", two},
      {BadCaps + Pause, two, "a", "p\nX\nbad\n1\n", two},
      {"できません。\n" + Pause, two, "a", "p\n#X\n", two},
      {editName("A"), two, "e", "p\n", two},
      {editDaily("1"), two, "e", "p\nY\n", {"Y", {{"Y", 1, 2}, {"B", 3, 4}}}},
      {editMonthly("2"), two, "e", "p\nY\n5\n", {"Y", {{"Y", 5, 2}, {"B", 3, 4}}}},
      {deleteQuestion("A"), two, "d", "p\n", two},
      {OnlyPreset + Pause, one, "d", "p\n", one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    Session session;
    session.Settings = textOf(c.start);
    session.Input = c.input;
    // The dialog's key, and Esc to leave the menu when the dialog is over.
    session.WithTerminal = !c.key.empty();
    if (!c.key.empty()) {
      session.Keys = {c.key, Esc};
    }
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_TRUE(outcome.TerminalRestored);
    EXPECT_EQ(outcome.Settings, textOf(c.end));
    // The dialog got as far as the prompt where input ends.
    EXPECT_NE(outcome.Output.find(c.prompt), std::string::npos);
  }
}

}  // namespace
