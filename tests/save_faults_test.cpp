// Saves under faults: writes failing partway, read-only files and folders,
// files that cannot be read, symbolic links, folders that let no file be
// replaced, files planted by another user, permission bits, a folder that
// cannot be flushed. Whatever happens, no preset is lost unseen and the file
// is the old or the new content whole.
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
#include "settings-file.h"
#include "sheet.h"

namespace {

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

TEST(SaveFaults, AChangeLeftUnsavedIsSavedAtTheEndOnceTheFileTakesIt) {
  // The file is read-only while the preset is added, so its save fails and
  // says so; it is writable again before the run ends, by q or by the end of
  // input: the end saves the change, and shows nothing more.
  for (const char* end : {"q\n", ""}) {
    SCOPED_TRACE(*end ? "q" : "end of input");
    Session session = addingSession(textOf(Base));
    session.Input = std::string("p\nNew\n100\n1000\n") + end;
    session.ReadOnlySettings = true;
    const ScopedTempDir temp = makeSessionDirectory();
    session.Directory = temp.path();
    const std::string path = temp.path() + "/" + SettingsName;
    std::optional<std::string> whileReadOnly;
    session.BeforeKey = [&](std::size_t key) {
      if (key == 1) {  // the menu after the add: its save has failed
        whileReadOnly = readText(path);
        chmod(path.c_str(), 0644);
      }
    };
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_EQ(whileReadOnly, textOf(Base));
    const std::vector<std::string> menus = menuScreensOf(outcome.Output);
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_NE(menus[1].find(SaveFailed), std::string::npos) << "the refused save was not told";
    EXPECT_EQ(outcome.Settings, textOf(withNew(Base)));
    EXPECT_TRUE(outcome.Backups.empty());
    EXPECT_TRUE(outcome.Output.ends_with(withSaveFailed(mainScreen(shown(Base.List[0])))));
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
    const State start = dangling ? State{DefaultName, {DefaultPreset}} : Base;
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
  if (!haveStrace()) {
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
      return underStrace("%%stat", "error=EIO:when=" + std::to_string(when), path);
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
  EXPECT_NE(outcome.Output.find(bannerLine(shown(Base.List.front()))), std::string::npos);
  EXPECT_EQ(outcome.Files.size(), 5u);  // nothing saved yet, nothing cleaned
  session = addingSession(textOf(Base));
  session.Directory = dir;
  outcome = runSession(session);
  EXPECT_EQ(outcome.Settings, textOf(withNew(Base)));
  EXPECT_EQ(temporaries(outcome.Files), (std::vector<std::string>{running, other}));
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
  if (!haveStrace()) {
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

}  // namespace
