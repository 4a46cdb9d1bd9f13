// Two copies of the program saving in one folder, or a hand edit in the
// middle of a save: they take their turns, and no preset of either is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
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
    if (name == SettingsName || isKeptCopyName(name, SettingsName)) {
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

// Runs the sessions at once, each from a thread of its own, each held back
// before its first key until all have come that far (ten seconds at most),
// and then until its own BeforeKey lets it go on.
std::vector<Outcome> runAtOnce(std::vector<Session> sessions) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t waiting = 0;
  for (Session& session : sessions) {
    session.BeforeKey = [&, count = sessions.size(), own = session.BeforeKey](std::size_t key) {
      if (key == 0) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
      }
      if (own) {
        own(key);
      }
    };
  }
  std::vector<Outcome> outcomes(sessions.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = runSession(sessions[i]); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return outcomes;
}

// Waits until the condition holds, ten seconds at most.
void waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether a save's temporary file is in dir: a save is under way there.
bool holdsATemporaryFile(const std::string& dir) {
  const std::vector<std::string> names = listDirectory(dir);
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.starts_with("." + SettingsName + ".") && name.ends_with(".tmp");
  });
}

ino_t inodeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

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
      return isKeptCopyName(name, SettingsName);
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

TEST(TakingTurns, ALockFileThatIsNoRegularFileStillLetsNoSaveRunBesideAnother) {
  // Three copies add A1, B1 and C1, their saves overlapping: A1's first
  // fsync is held 1 s, B1's 0.5 s, C1's rename 1.5 s. A1 saves first; C1
  // starts its save while A1's is under way; B1 once A1's rename has replaced
  // the file, so that its save would fall within C1's held rename if it did
  // not wait for C1's turn. Whatever the lock file is, every preset is in the
  // settings file or a kept copy, or the copy whose save could not have its
  // turn says so on its screen.
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> plant;  // makes the lock file
    bool inASharedFolder = false;                   // sticky, open to all, run as nobody
  };
  const std::vector<Case> cases = {
      {"an ordinary lock file", [](const std::string&) { return true; }},
      {"a directory", [](const std::string& lock) { return mkdir(lock.c_str(), 0755) == 0; }},
      {"a FIFO", [](const std::string& lock) { return mkfifo(lock.c_str(), 0666) == 0; }},
      {"a dangling link", [](const std::string& lock) { return symlink("nowhere", lock.c_str()) == 0; }},
      {"another user's file of mode 000",
       [](const std::string& lock) {
         writeText(lock, "");
         return chown(lock.c_str(), 12345, 12345) == 0 && chmod(lock.c_str(), 0) == 0;
       },
       true},
  };
  struct Copy {
    std::string name;
    std::vector<std::string> wrapper;
    std::function<void(const std::string&, ino_t)> atItsMoment;  // (dir, the file's first inode)
  };
  const std::vector<Copy> copies = {
      {"A1", underStrace("fsync", "delay_enter=1000000:when=1"), [](const std::string&, ino_t) {}},
      {"B1", underStrace("fsync", "delay_enter=500000:when=1"),
       [](const std::string& dir, ino_t first) {
         waitUntil([&] { return inodeOf(dir + "/" + SettingsName) != first; });
       }},
      {"C1", underStrace("rename", "delay_enter=1500000:when=1"),
       [](const std::string& dir, ino_t) { waitUntil([&] { return holdsATemporaryFile(dir); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inASharedFolder && !canRunAsAnotherUser()) {
      continue;  // only root can plant another user's file and run as nobody
    }
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string settings = temp.path() + "/" + SettingsName;
    writeText(settings, textOf(Base));
    ASSERT_TRUE(c.plant(temp.path() + "/" + lockFileName(SettingsName)));
    if (c.inASharedFolder) {
      ASSERT_EQ(chmod(temp.path().c_str(), 01777), 0);
      ASSERT_EQ(chown(settings.c_str(), 65534, 65534), 0);
    }
    const ino_t first = inodeOf(settings);
    std::vector<Session> sessions;
    for (const Copy& copy : copies) {
      Session session;
      session.Directory = temp.path();
      session.WithTerminal = true;
      session.Keys = {"a", Esc};
      session.Input = "p\n" + copy.name + "\n100\n1000\nq\n";
      session.Wrapper = copy.wrapper;
      session.TimeoutMs = 30000;
      session.Unprivileged = c.inASharedFolder;
      session.KeepOwners = c.inASharedFolder;
      session.BeforeKey = [&, dir = temp.path()](std::size_t key) {
        if (key == 0) {
          copy.atItsMoment(dir, first);
        }
      };
      sessions.push_back(session);
    }
    const std::vector<Outcome> outcomes = runAtOnce(sessions);
    const std::vector<Preset> kept = presetsKeptIn(temp.path());
    for (const Preset& preset : Base.List) {
      EXPECT_TRUE(holdsPresetNamed(kept, preset.Name)) << preset.Name;
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const std::string& name = copies[i].name;
      EXPECT_FALSE(outcomes[i].TimedOut) << name;
      EXPECT_EQ(outcomes[i].ExitStatus, 0) << name;
      EXPECT_TRUE(holdsPresetNamed(kept, name) || outcomes[i].Output.find(SaveFailed) != std::string::npos)
          << name << " is in no file, and its copy said the save went well";
    }
  }
}

TEST(TakingTurns, AHandEditWhileTheSaveFlushesIsKeptAsACopy) {
  // The temporary file's fsync is held while a line is appended to the
  // settings file by hand: the save looks at the file again before the
  // rename, keeps it as a copy, and the screen names the copy. The edit
  // counts only when it was certainly made during the hold (before the hold
  // could have ended); else the run is made again with a longer one.
  const std::string edited = textOf(Base) + "Hand,7,8\n";
  bool placed = false;
  for (int holdMs : {800, 3000, 10000}) {
    SCOPED_TRACE("fsync held " + std::to_string(holdMs) + " ms");
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string& dir = temp.path();
    Session session = addingSession(textOf(Base));
    session.Directory = dir;
    session.TimeoutMs = 30000 + holdMs;
    session.Wrapper = underStrace("fsync", "delay_enter=" + std::to_string(holdMs * 1000) + ":when=1");
    // Appends the line as soon as the temporary file is there: its fsync,
    // held, comes after it was made.
    std::atomic<bool> done = false;
    std::chrono::steady_clock::duration editTook{};
    std::thread editor([&] {
      // The temporary file was made after the start of the last look that
      // did not find it.
      auto lastMiss = std::chrono::steady_clock::now();
      while (!done) {
        const auto look = std::chrono::steady_clock::now();
        if (holdsATemporaryFile(dir)) {
          std::ofstream(dir + "/" + SettingsName, std::ios::binary | std::ios::app) << "Hand,7,8\n";
          editTook = std::chrono::steady_clock::now() - lastMiss;
          return;
        }
        lastMiss = look;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Outcome outcome = runSession(session);
    done = true;
    editor.join();
    if (editTook == std::chrono::steady_clock::duration{} || editTook >= std::chrono::milliseconds(holdMs)) {
      continue;  // the edit may have come after the hold
    }
    placed = true;
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_EQ(outcome.Settings, textOf(withNew(Base)));
    ASSERT_EQ(outcome.Backups.size(), 1u) << "the edit is in no file";
    EXPECT_EQ(outcome.Backups[0].second, edited);
    EXPECT_NE(outcome.Output.find(backupNotice(outcome.Backups[0].first)), std::string::npos);
    break;
  }
  EXPECT_TRUE(placed) << "the edit never came while the fsync was held";
}

}  // namespace
