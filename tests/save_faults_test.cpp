// Saves under faults: writes failing partway, read-only files and folders,
// files that cannot be read, symbolic links, files planted by another user,
// kills in the middle of a save. Whatever happens, no preset is lost, the
// file is the old or the new content whole, and the run ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "e2e_harness.h"
#include "files.h"
#include "read_whole_file.h"
#include "record_printers.h"
#include "reliability_support.h"
#include "screens.h"
#include "settings.h"
#include "sheet.h"

namespace {

// ---- Saving under faults -------------------------------------------------------------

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

TEST(SaveFaults, APrivateFileStaysPrivateOrItsSaveIsToldAsFailed) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs strace, to make the looks at the file's bits and their setting fail";
  }
  // A settings file of mode 0600, and one of the run's stats of it, or the
  // fchmod that gives the new file its bits, fails: the file keeps its bits,
  // or the screen says the save failed. A file readable by all after a save
  // told as done would give the presets away.
  auto run = [](const std::function<std::vector<std::string>(const std::string& path)>& wrapper) {
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string path = std::filesystem::canonical(temp.path()).string() + "/" + SettingsName;
    Session session = addingSession(textOf(Base));
    session.Directory = temp.path();
    session.SettingsMode = 0600;
    session.Umask = 022;
    session.Wrapper = wrapper(path);
    const Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_TRUE((modeOf(path) & 0777) == 0600 || outcome.Output.find(SaveFailed) != std::string::npos)
        << "mode " << std::oct << (modeOf(path) & 0777) << ", and the save told as done";
  };
  // A run without a fault tells how many stats of the file a run makes.
  const ScopedTempDir logs;
  const std::string log = logs.path() + "/stats";
  run([&](const std::string& path) {
    return std::vector<std::string>{"/usr/bin/strace", "-f", "-qq", "-o", log, "-P", path, "-e",
                                    "trace=%%stat"};
  });
  std::string stats = readText(log);
  const long count = std::count(stats.begin(), stats.end(), '\n');
  ASSERT_GT(count, 0);
  for (long when = 1; when <= count; ++when) {
    SCOPED_TRACE("stat " + std::to_string(when) + " of " + std::to_string(count) + " fails");
    run([&](const std::string& path) {
      return std::vector<std::string>{"/usr/bin/strace",
                                      "-f",
                                      "-qq",
                                      "-o",
                                      "/dev/null",
                                      "-P",
                                      path,
                                      "-e",
                                      "trace=%%stat",
                                      "-e",
                                      "inject=%%stat:error=EIO:when=" + std::to_string(when)};
    });
  }
  SCOPED_TRACE("fchmod fails");
  run([](const std::string&) { return underStrace("fchmod", "error=EPERM:when=1"); });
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

TEST(SaveFaults, AShorterRewriteInPlaceStoppedByASignalLoadsAsTheOldOrTheNewPresets) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs strace, to send a signal at each step of the rewrite";
  }
  // A folder that takes no new file: deleting the long second preset
  // rewrites the file in place and makes it shorter. A signal that ends the
  // program, sent at each write and flush of the rewrite and at its cut,
  // waits until the rewrite is whole: the file loads as the old or the new
  // presets, never with the end of the long line read as a preset nobody
  // wrote and a second third.
  const State before = {"base", {{"base", 1, 2}, {"second-preset-with-a-long-name", 3, 4}, {"third", 5, 6}}};
  const State after = {"base", {{"base", 1, 2}, {"third", 5, 6}}};
  struct Case {
    std::string call;
    int when;
  };
  const std::vector<Case> cases = {{"pwrite64", 1}, {"pwrite64", 2}, {"pwrite64", 3},
                                   {"fsync", 1},    {"fsync", 2},    {"ftruncate", 1}};
  int stopped = 0;
  for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{
           {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " at " + c.call + " " + std::to_string(c.when));
      Session session;
      session.Settings = textOf(before);
      session.SettingsMode = 0666;
      session.ReadOnlyDirectory = true;
      session.WithTerminal = true;
      session.Keys = {Down, "d", Esc};
      session.Input = "p\ny\nq\n";
      session.Wrapper = underStrace(c.call, "signal=" + name + ":when=" + std::to_string(c.when));
      Outcome outcome = runSession(session);
      EXPECT_FALSE(outcome.TimedOut);
      ASSERT_TRUE(outcome.Settings);
      const std::string& file = *outcome.Settings;
      EXPECT_EQ(readSettingsText(file).UnreadCount, 0u) << file;
      const std::vector<Preset> loaded = presetsIn(file);
      EXPECT_TRUE(loaded == before.List || loaded == after.List) << file;
      if (outcome.ExitStatus == 0) {
        EXPECT_EQ(file, textOf(after));  // not stopped: no such step
      } else {
        EXPECT_EQ(outcome.Signal, signal);
        ++stopped;
      }
    }
  }
  EXPECT_GT(stopped, 0);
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

}  // namespace
