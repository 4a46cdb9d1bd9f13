// Loading the settings file: a missing file told from one that cannot be
// read, only regular files read, huge files and lines in bounded memory,
// links and files planted by another user not followed or read, and files of
// any bytes loaded without losing a preset.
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

TEST(Loading, ReadingTellsAMissingFileFromOneThatCannotBeRead) {
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  std::string content = "left over";
  EXPECT_EQ(readWholeFile(dir + "/missing.txt", content), Found::Missing);
  EXPECT_EQ(content, "");
  content = "left over";
  EXPECT_EQ(readWholeFile(dir, content), Found::Unreadable);  // a directory: opened, not read
  EXPECT_EQ(content, "");
  writeText(dir + "/file.txt", std::string("a\0b\n", 4));
  EXPECT_EQ(readWholeFile(dir + "/file.txt", content), Found::File);
  EXPECT_EQ(content, std::string("a\0b\n", 4));
  // And a save into a directory that is not there fails without a trace.
  EXPECT_FALSE(reachedFile(saveFile(dir + "/missing/file.txt", "x", std::string()).Result));
  EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"file.txt", "hoiku-claim"}));
}

// The program started in dir and ended at once, in an address space of
// 256 MB (but under AddressSanitizer, which needs more).
Outcome quitInBoundedMemory(const std::string& dir) {
  Session session;
  session.Directory = dir;
  session.Input = "q\n";
  session.TimeoutMs = 300000;
#if !defined(__SANITIZE_ADDRESS__)
  session.AddressSpaceLimit = 256 << 20;
#endif
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.ExitStatus, 0);
  return outcome;
}

TEST(Loading, OnlyARegularFileIsReadOrWrittenOver) {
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
    Outcome outcome = quitInBoundedMemory(temp.path());
    EXPECT_SCREENS(outcome.Output, DefaultMessage + withSaveFailed(mainScreen(DefaultShown)));
    EXPECT_EQ(modeOf(path) & S_IFMT, c.type);
    EXPECT_TRUE(outcome.Backups.empty());
  }
}

TEST(Loading, HugeFilesAndLinesLoadInBoundedMemory) {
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
    Outcome outcome = quitInBoundedMemory(temp.path());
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

TEST(Loading, APlantedLinkInASharedStickyDirectoryIsNotFollowed) {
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

TEST(Loading, APlantedSettingsFileInASharedStickyDirectoryIsNotRead) {
  if (!canRunAsAnotherUser()) {
    GTEST_SKIP() << "needs root, to plant a file of another user and run the program as nobody";
  }
  // In a folder like /tmp, a file of the default preset's name with caps of
  // its own, planted by another user, where the program looks: in the
  // working directory (with none beside the executable) and beside the
  // executable. The user's own file and the folder owner's are read.
  const Preset plantedPreset = {DefaultName, 99999, 999999};
  const std::string planted = savedFile({plantedPreset});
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
    // The first screen, and the second after the row 20 days, 30,000 yen:
    // under the planted caps the fee decides, under the default preset's
    // the daily cap.
    const std::vector<std::string> screens = screensOf(outcome.Output);
    ASSERT_GE(screens.size(), 2u);
    const std::string& last = screens.back();
    if (trusted) {
      EXPECT_TRUE(outcome.Output.starts_with(Clear + banner(shown(plantedPreset)))) << screens[0];
      EXPECT_NE(last.find(row(1, {20, 30000, DecidedBy::Fee}, plantedPreset)), std::string::npos) << last;
      continue;
    }
    // Not read: the default preset, and its save never writes the planted
    // file (beside the executable it counts as one that cannot be read).
    const std::string start =
        c.besideTheExecutable ? withSaveFailed(Clear + banner(DefaultShown)) : Clear + banner(DefaultShown);
    EXPECT_TRUE(outcome.Output.starts_with(DefaultMessage + start)) << outcome.Output.substr(0, 400);
    EXPECT_NE(last.find(row(1, {20, 30000, DecidedBy::DailyCap}, DefaultPreset)), std::string::npos) << last;
    if (!c.besideTheExecutable) {
      EXPECT_EQ(readText(temp.path() + "/" + SettingsName), DefaultFile);
    }
  }
}

TEST(Loading, SettingsFilesOfAnyBytesLoadAndLoseNoPreset) {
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

TEST(Loading, BlankLinesTakeNoMemoryWhenLoading) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // The longest file that is loaded, all blank lines but one preset, in an
  // address space of 256 MB: a few bytes held for each of its 16 million
  // lines would not fit.
  Session session;
  session.Settings = std::string(LongestSettingsFile - 6, '\n') + "A,1,2\n";
  session.AddressSpaceLimit = 256 << 20;
  session.Input = "q\n";
  session.TimeoutMs = 60000;
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}));
#endif
}

}  // namespace
