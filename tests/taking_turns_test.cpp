// Two copies of the program saving in one folder: they take their turns,
// and neither loses a preset of the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "files.h"
#include "reliability_support.h"
#include "screens.h"
#include "sheet.h"

namespace {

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

}  // namespace
