// Saves while another program changes the folder at the worst moment: a file
// put in the settings file's place, or the file renamed away, while its
// rewrite in place runs; a TERM in the middle of a shortening rewrite; and
// an editor that replaces the file by rename while eight copies of the
// program save. Each
// moment is held open with strace, and the other program acts only once the
// program is certainly in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "files.h"
#include "reliability_support.h"
#include "screens.h"
#include "sheet.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string canonicalPath(const std::string& dir) { return std::filesystem::canonical(dir).string(); }

std::optional<std::string> linkTarget(const std::string& path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) {
    return std::nullopt;
  }
  return target.string();
}

// The running copy of the program whose executable is the one in dir, or 0.
pid_t programIn(const std::string& dir) {
  const std::string exe = canonicalPath(dir) + "/hoiku-claim";
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        linkTarget(entry->path().string() + "/exe") == exe) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// Whether the process holds the file at path open for reading and writing,
// as a rewrite in place does (and nothing else in a run).
bool holdsOpenForRewrite(pid_t pid, const std::string& path) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(process + "/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    if (linkTarget(entry->path().string()) != path) {
      continue;
    }
    const std::string info = readProcessFile(process + "/fdinfo/" + entry->path().filename().string());
    const std::size_t at = info.find("flags:");
    if (at != std::string::npos && (std::strtoul(info.c_str() + at + 6, nullptr, 8) & O_ACCMODE) == O_RDWR) {
      return true;
    }
  }
  return false;
}

struct Watched {
  Outcome Result;
  // Acted before holdMs had passed since the moment came: within the hold
  // that strace keeps the program in.
  bool InTime = false;
};

// Whether the process is stopped by its tracer in the system call of this
// number: held there by strace.
bool heldIn(pid_t pid, long call) {
  const std::vector<std::string> stat = processStatFields(pid);
  if (stat.empty() || stat[0] != "t") {
    return false;
  }
  const std::string current = readProcessFile("/proc/" + std::to_string(pid) + "/syscall");
  return !current.empty() && std::strtol(current.c_str(), nullptr, 10) == call;
}

// Whether the process is held in that call for a while: not only stopped for
// a moment, as strace stops it at every call it traces.
bool heldAWhileIn(pid_t pid, long call) {
  if (!heldIn(pid, call)) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return heldIn(pid, call);
}

// Runs the session while another program waits for the moment: the program
// (found in dir) is held a while in the system call of that number, and
// condition holds of it. Then it acts at once, on that program. It acted in
// time when it was done before holdMs had passed since the moment came, the
// program still held in that call.
Watched runWatching(const Session& session, int holdMs, const std::string& dir, long call,
                    const std::function<bool(pid_t)>& condition, const std::function<void(pid_t)>& act) {
  Watched watched;
  std::atomic<bool> done = false;
  std::thread other([&] {
    // The moment came after the start of the last look that did not find it.
    Clock::time_point lastMiss = Clock::now();
    pid_t program = 0;
    while (!done) {
      const Clock::time_point look = Clock::now();
      program = program != 0 ? program : programIn(dir);
      if (program != 0 && condition(program) && heldAWhileIn(program, call)) {
        act(program);
        watched.InTime = heldIn(program, call) && Clock::now() - lastMiss < std::chrono::milliseconds(holdMs);
        return;
      }
      lastMiss = look;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  watched.Result = runSession(session);
  done = true;
  other.join();
  return watched;
}

// Tries the attempt under each hold in turn, the longer for a slower machine,
// until one acted in time; that attempt checks what came of it. False when
// none did.
bool actedInTimeUnderSomeHold(std::initializer_list<int> holdsMs, std::string_view held,
                              const std::function<bool(int holdMs)>& attempt) {
  for (int holdMs : holdsMs) {
    SCOPED_TRACE(std::string(held) + " held " + std::to_string(holdMs) + " ms");
    if (attempt(holdMs)) {
      return true;
    }
  }
  return false;
}

// Whether a regular file in dir holds the text.
bool someFileHolds(const std::string& dir, const std::string& text) {
  for (const std::string& name : listDirectory(dir)) {
    const std::string path = dir + "/" + name;
    if (S_ISREG(modeOf(path)) && readText(path).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool toldFailed(const Outcome& outcome) { return outcome.Output.find(SaveFailed) != std::string::npos; }

// ---- A file put in the settings file's place during its rewrite in place ----------------

// A sticky folder open to all, a file of root's that anybody may write: the
// program, run as nobody, may not rename over it, and rewrites it in place.
// The rewrite makes the file longer, and each of its writes is held: once
// the file has grown (the rewrite has begun) and a write is held, root puts
// another file in the settings file's place. The content went to a file that no name leads to now: the
// save must be told as failed, unless the new presets are in a file that has
// a name. Whatever was put in the place is left as it was.
void expectAReplacementDuringTheRewriteIsTold(const std::function<void(const std::string& dir)>& putInPlace,
                                              const std::string& expectedAtTheName) {
  const bool placed = actedInTimeUnderSomeHold({1000, 4000}, "each write", [&](int holdMs) {
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string dir = canonicalPath(temp.path());
    const std::string path = dir + "/" + SettingsName;
    Session session = inASharedStickyFolder(addingSession(textOf(Base)), dir);
    session.TimeoutMs = 20000 + holdMs;
    session.Wrapper = underStrace("pwrite64", "delay_enter=" + std::to_string(holdMs * 1000), path);
    const Watched watched = runWatching(
        session, holdMs, dir, SYS_pwrite64,
        [&](pid_t) {
          std::error_code error;
          return std::filesystem::file_size(path, error) > textOf(Base).size() && !error;
        },
        [&](pid_t) { putInPlace(dir); });
    if (!watched.InTime) {
      return false;  // may have come after the hold
    }
    const Outcome& outcome = watched.Result;
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_TRUE(toldFailed(outcome) || someFileHolds(dir, "New,100,1000\n"))
        << "the screen says saved, and the new preset is in no file";
    EXPECT_EQ(readText(path), expectedAtTheName);
    return true;
  });
  EXPECT_TRUE(placed) << "the file was never put in place while a write was held";
}

// Puts a file of root's with this text and mode in the settings file's place,
// by rename.
std::function<void(const std::string&)> renamingInAFileOfMode(const std::string& text, mode_t mode) {
  return [text, mode](const std::string& dir) {
    const std::string made = dir + "/put-in-place";
    writeText(made, text);
    EXPECT_EQ(chmod(made.c_str(), mode), 0);
    EXPECT_EQ(rename(made.c_str(), (dir + "/" + SettingsName).c_str()), 0);
  };
}

TEST(AFilePutInPlaceDuringARewrite, AnUnreadableOneIsToldAsAFailedSave) {
  if (!canRunAsAnotherUser() || !haveStrace()) {
    GTEST_SKIP() << "needs root, to run the program as another user than the file's, and strace";
  }
  const std::string secret = "root's own\n";
  expectAReplacementDuringTheRewriteIsTold(renamingInAFileOfMode(secret, 0600), secret);
}

TEST(AFilePutInPlaceDuringARewrite, ALinkToAnUnreadableOneIsToldAsAFailedSave) {
  if (!canRunAsAnotherUser() || !haveStrace()) {
    GTEST_SKIP() << "needs root, to run the program as another user than the file's, and strace";
  }
  const std::string secret = "root's own\n";
  expectAReplacementDuringTheRewriteIsTold(
      [&](const std::string& dir) {
        const std::string folder = dir + "/private";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        writeText(folder + "/secret.txt", secret);
        ASSERT_EQ(chmod((folder + "/secret.txt").c_str(), 0600), 0);
        ASSERT_EQ(symlink("private/secret.txt", (dir + "/put-in-place").c_str()), 0);
        ASSERT_EQ(rename((dir + "/put-in-place").c_str(), (dir + "/" + SettingsName).c_str()), 0);
      },
      secret);
}

TEST(AFilePutInPlaceDuringARewrite, AReadableOneIsToldAsAFailedSave) {
  if (!canRunAsAnotherUser() || !haveStrace()) {
    GTEST_SKIP() << "needs root, to run the program as another user than the file's, and strace";
  }
  const std::string other = textOf(Base) + "Other,7,8\n";
  expectAReplacementDuringTheRewriteIsTold(renamingInAFileOfMode(other, 0644), other);
}

// ---- The file renamed away as its rewrite in place begins --------------------------------

TEST(RewriteInPlace, AFileRenamedAwayAsTheRewriteOpensItIsNeverWritten) {
  if (!canRunAsAnotherUser() || !haveStrace()) {
    GTEST_SKIP() << "needs root, to rename in a folder that the program may not change, and strace";
  }
  // A folder that takes no new file: an add rewrites the file in place. The
  // rewrite's open of the file is held, and as soon as it has the file open
  // an editor saves as many do: the file renamed away to a backup name, then
  // a new one written under the name. The backup is never written, the
  // editor's file is not lost, and the save is told as failed unless its
  // content is the file.
  const std::string edited = textOf(Base) + "Hand,7,8\n";
  const bool placed = actedInTimeUnderSomeHold({300, 1000, 3000}, "each open of the file", [&](int holdMs) {
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string dir = canonicalPath(temp.path());
    const std::string path = dir + "/" + SettingsName;
    const std::string backup = path + "~";
    Session session = addingSession(textOf(Base));
    session.Directory = dir;
    session.SettingsMode = 0666;
    session.ReadOnlyDirectory = true;
    session.TimeoutMs = 20000 + 20 * holdMs;
    session.Wrapper = underStrace("openat", "delay_exit=" + std::to_string(holdMs * 1000), path);
    const Watched watched = runWatching(
        session, holdMs, dir, SYS_openat, [&](pid_t program) { return holdsOpenForRewrite(program, path); },
        [&](pid_t) {
          EXPECT_EQ(rename(path.c_str(), backup.c_str()), 0);
          writeText(path, edited);
          EXPECT_EQ(chown(path.c_str(), NobodyId, NobodyId), 0);
          EXPECT_EQ(chmod(path.c_str(), 0666), 0);
        });
    if (!watched.InTime) {
      return false;
    }
    const Outcome& outcome = watched.Result;
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitStatus, 0);
    EXPECT_EQ(readText(backup), textOf(Base)) << "the file renamed away was written";
    EXPECT_TRUE(toldFailed(outcome) || outcome.Settings == textOf(withNew(Base)))
        << "the screen says saved, and the file is\n"
        << outcome.Settings.value_or("(none)");
    const bool editKept =
        outcome.Settings == edited || std::any_of(outcome.Backups.begin(), outcome.Backups.end(),
                                                  [&](const auto& kept) { return kept.second == edited; });
    EXPECT_TRUE(editKept) << "the editor's file is lost";
    return true;
  });
  EXPECT_TRUE(placed) << "the editor never came while the open was held";
}

// ---- TERM in the middle of a shortening rewrite in place ---------------------------------

TEST(RewriteInPlace, AShorterRewriteStoppedByTermIsTheOldOrTheNewFileByteForByte) {
  if (!haveStrace()) {
    GTEST_SKIP() << "needs strace, to hold the rewrite while TERM is sent";
  }
  // A folder that takes no new file: deleting the long second preset
  // rewrites the file in place and makes it shorter. Each flush of the file
  // is held, and TERM is sent in the first one after its bytes changed. The
  // rewrite ends first: the file is the old or the new one, not the new
  // presets followed by the padding that only the cut takes away.
  const State before = {"base", {{"base", 1, 2}, {"second-preset-with-a-long-name", 3, 4}, {"third", 5, 6}}};
  const State after = {"base", {{"base", 1, 2}, {"third", 5, 6}}};
  const bool placed = actedInTimeUnderSomeHold({1000, 4000}, "each flush", [&](int holdMs) {
    const ScopedTempDir temp = makeSessionDirectory();
    const std::string dir = canonicalPath(temp.path());
    const std::string path = dir + "/" + SettingsName;
    Session session = deletingTheSecondInPlace(
        before, underStrace("fsync", "delay_enter=" + std::to_string(holdMs * 1000), path));
    session.Directory = dir;
    session.TimeoutMs = 20000 + holdMs;
    const Watched watched = runWatching(
        session, holdMs, dir, SYS_fsync, [&](pid_t) { return readText(path) != textOf(before); },
        [](pid_t program) { EXPECT_EQ(kill(program, SIGTERM), 0); });
    if (!watched.InTime) {
      return false;
    }
    const Outcome& outcome = watched.Result;
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.Signal, SIGTERM) << "exit status " << outcome.ExitStatus;
    EXPECT_TRUE(outcome.Settings);
    if (!outcome.Settings) {
      return true;  // in time, and the file is gone
    }
    EXPECT_TRUE(*outcome.Settings == textOf(before) || *outcome.Settings == textOf(after))
        << "the file after TERM:\n"
        << *outcome.Settings;
    return true;
  });
  EXPECT_TRUE(placed) << "TERM never came while the flush was held";
}

// ---- Eight copies and an editor that saves by rename -------------------------------------

TEST(EightCopies, AnEditorThatReplacesTheFileByRenameLosesNoEdit) {
  // Eight copies of the program in one folder apply one preset and then the
  // other, saving back to back, while an editor replaces the settings file by
  // rename, as editors save, a fixed number of times, each at a moment of
  // its own among the saves. Every edit must be in the settings file or in a
  // copy kept beside it: a save that replaces the file keeps what it did not
  // write, and an edit that comes right after its last look at the file is
  // no exception.
  const int copies = 8;
  const int savesEach = 200;
  const int edits = 100;
  const int savesBetweenEdits = copies * savesEach / 2 / edits;  // all edits within the first half
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string dir = temp.path();
  const std::string path = dir + "/" + SettingsName;
  writeText(path, textOf(Base));
  std::atomic<int> typed = 0;
  std::atomic<int> running = copies;
  std::vector<Session> sessions(copies);
  for (Session& session : sessions) {
    session.Directory = dir;
    session.WithTerminal = true;
    session.TimeoutMs = 60000;
    for (int i = 0; i < savesEach; ++i) {
      session.Keys.push_back(i % 2 == 0 ? "2" : "1");
      session.Input += "p\n";
    }
    session.Input += "q\n";
    session.BeforeKey = [&typed](std::size_t) { ++typed; };
  }
  std::vector<Outcome> outcomes(copies);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < copies; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = runSession(sessions[i]);
      --running;
    });
  }
  auto editText = [](int edit) { return textOf(Base) + "Hand" + std::to_string(edit) + ",1,2\n"; };
  int madeWhileSaving = 0;
  std::thread editor([&] {
    std::mt19937 random(20261217);
    for (int edit = 0; edit < edits; ++edit) {
      while (typed < (edit + 1) * savesBetweenEdits && running > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
      const std::string made = dir + "/edit.tmp";
      writeText(made, editText(edit));
      struct stat status {};
      EXPECT_EQ(stat(made.c_str(), &status), 0);
      EXPECT_EQ(rename(made.c_str(), path.c_str()), 0);
      madeWhileSaving += typed < copies * savesEach && running == copies;
      // The next edit once a save has replaced this one (or lost it): an
      // edit that replaced the editor's own would be lost by the editor.
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
      struct stat now {};
      while (running > 0 && Clock::now() < deadline && stat(path.c_str(), &now) == 0 &&
             now.st_ino == status.st_ino) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  editor.join();
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < copies; ++i) {
    EXPECT_FALSE(outcomes[i].TimedOut) << "copy " << i;
    EXPECT_EQ(outcomes[i].ExitStatus, 0) << "copy " << i;
  }
  // What each copy kept is in the folder; the last Outcome lists them all.
  std::vector<std::string> kept = {readText(path)};
  for (const std::string& name : listDirectory(dir)) {
    if (isKeptCopyName(name, SettingsName)) {
      kept.push_back(readText(dir + "/" + name));
    }
  }
  int lost = 0;
  std::string which;
  for (int edit = 0; edit < edits; ++edit) {
    const std::string text = editText(edit);
    if (std::none_of(kept.begin(), kept.end(), [&](const std::string& file) { return file == text; })) {
      ++lost;
      which += " " + std::to_string(edit);
    }
  }
  std::cout << edits << " edits (" << madeWhileSaving << " while all " << copies << " copies saved), " << lost
            << " lost, " << kept.size() - 1 << " copies kept, " << seconds << " s\n";
  EXPECT_EQ(madeWhileSaving, edits)
      << "the copies stopped saving before the editor was done: the test cannot tell";
  EXPECT_EQ(lost, 0) << "lost edits:" << which;
}

}  // namespace
