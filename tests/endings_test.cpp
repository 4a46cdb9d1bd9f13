// Endings: the program killed or stopped by a signal in the middle of a
// save, and the run ended by standard input of any bytes, by its end at
// every prompt, or by standard descriptors closed at the start. Whatever the
// ending, the file loads as the old or the new presets and no preset is lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

TEST(Endings, KilledBetweenTheRewriteInPlaceAndTheCutLeavesTheNewPresets) {
  if (!haveStrace()) {
    GTEST_SKIP() << "needs strace, to kill the program as it is about to cut the file";
  }
  // A folder that takes no new file: a deletion rewrites the file in place,
  // and the program is killed as it calls ftruncate.
  State after = Base;  // the second deleted
  after.List.erase(after.List.begin() + 1);
  Outcome outcome = runSession(deletingTheSecondInPlace(Base, underStrace("ftruncate", "signal=SIGKILL")));
  EXPECT_FALSE(outcome.TimedOut);
  ASSERT_TRUE(outcome.Settings);
  const std::string padded = textOf(after) + std::string(textOf(Base).size() - textOf(after).size(), '\n');
  EXPECT_EQ(*outcome.Settings, padded);
  EXPECT_EQ(presetsIn(*outcome.Settings), after.List);
  EXPECT_TRUE(outcome.Backups.empty());
}

TEST(Endings, ALongerRewriteInPlaceStoppedAnywhereHoldsOnlyOldOrNewBytes) {
  if (!haveStrace()) {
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

TEST(Endings, AShorterRewriteInPlaceStoppedByASignalLoadsAsTheOldOrTheNewPresets) {
  if (!haveStrace()) {
    GTEST_SKIP() << "needs strace, to send a signal at each step of the rewrite";
  }
  // A folder that takes no new file: deleting the long second preset
  // rewrites the file in place and makes it shorter. A signal that ends the
  // program, sent at each write and flush of the rewrite and at its cut,
  // waits until the rewrite is whole: the file is the new text, never
  // padded or with the end of the long line read as a preset nobody wrote
  // and a second third.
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
      Outcome outcome = runSession(deletingTheSecondInPlace(
          before, underStrace(c.call, "signal=" + name + ":when=" + std::to_string(c.when))));
      EXPECT_FALSE(outcome.TimedOut);
      ASSERT_TRUE(outcome.Settings);
      const std::string& file = *outcome.Settings;
      EXPECT_EQ(readSettingsText(file).UnreadCount, 0u) << file;
      const std::vector<Preset> loaded = presetsIn(file);
      EXPECT_TRUE(loaded == before.List || loaded == after.List) << file;
      // Stopped or not, the rewrite went to its end: the signal waited for it
      // (not held off, it would have left the file padded with blank lines).
      EXPECT_EQ(file, textOf(after));
      if (outcome.ExitStatus != 0) {
        EXPECT_EQ(outcome.Signal, signal);
        ++stopped;
      }
    }
  }
  EXPECT_GT(stopped, 0);
}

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

TEST(Endings, KilledAtAnyPointOfALoopOfSavesLeavesOldOrNewContent) {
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

TEST(Endings, StandardInputOfAnyBytesEndsTheRunAndLeavesTheFile) {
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

TEST(Endings, EndOfInputAtEveryPromptEndsTheRunAndLosesNoPreset) {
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

// The program started with some of its standard descriptors closed and the
// others on a pseudo-terminal, its controlling terminal, in a process group
// of its own, which is killed whole when the run is over, however it went.
struct ClosedDescriptorsRun {
  pid_t Pid = -1;
  int Master = -1;
  bool Reaped = false;
  int Status = 0;
  struct rusage Usage {};

  ClosedDescriptorsRun(const std::string& dir, const bool (&closed)[3]) {
    const std::string exe = dir + "/hoiku-claim";
    Pid = forkpty(&Master, nullptr, nullptr, nullptr);
    if (Pid == 0) {
      for (int fd = 0; fd < 3; ++fd) {
        if (closed[fd]) {
          close(fd);
        }
      }
      if (chdir(dir.c_str()) == 0) {
        execl(exe.c_str(), "hoiku-claim", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
  }
  ClosedDescriptorsRun(const ClosedDescriptorsRun&) = delete;
  ClosedDescriptorsRun& operator=(const ClosedDescriptorsRun&) = delete;
  ~ClosedDescriptorsRun() {
    if (Pid > 0 && !Reaped) {
      reap();
    }
    if (Master >= 0) {
      close(Master);
    }
  }

  // forkpty's child leads a session and a group of its own.
  void reap() {
    Status = endProcessGroup(Pid, &Usage);
    Reaped = true;
  }

  // Waits up to timeout for the program to end, reading what it writes to
  // the terminal meanwhile (so that it never waits for room there).
  bool endsWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reaped) {
      if (hasEnded(Pid)) {
        reap();
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      struct pollfd ready = {Master, POLLIN, 0};
      char buffer[4096];
      if (poll(&ready, 1, 10) > 0 && read(Master, buffer, sizeof buffer) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the terminal hung up
      }
    }
    return true;
  }

  // The CPU time of the program in seconds: from its end, or while it runs.
  double cpuSeconds() const {
    if (Reaped) {
      return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
             static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
    }
    const std::vector<std::string> stat = processStatFields(Pid);
    const double ticks = stat.size() > 12 ? std::stod(stat[11]) + std::stod(stat[12]) : 0;
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

TEST(Endings, ClosedStandardDescriptorsEndTheRunOrWaitWithoutSpinning) {
  // A closed input reads as at its end; a closed output ends the run as a
  // closed pipe does (status 1); with only standard error closed the program
  // waits at its prompt, typed lines edited, and q ends it. Nothing of the
  // program's own takes a closed descriptor: the wake-up pipe of a redraw
  // once took 0 and 1, and the program wrote its screens into it for ever.
  struct Case {
    std::string name;
    bool closed[3];
    int status;  // -1: waits for input
  };
  const std::vector<Case> cases = {
      {"<&-", {true, false, false}, 0},        {">&-", {false, true, false}, 1},
      {"2>&-", {false, false, true}, -1},      {"<&- >&-", {true, true, false}, 1},
      {"<&- 2>&-", {true, false, true}, 0},    {">&- 2>&-", {false, true, true}, 1},
      {"<&- >&- 2>&-", {true, true, true}, 1},
  };
  const std::string settings = textOf(Base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir temp = makeSessionDirectory();
    writeText(temp.path() + "/" + SettingsName, settings);
    const auto started = std::chrono::steady_clock::now();
    ClosedDescriptorsRun run(temp.path(), c.closed);
    ASSERT_GT(run.Pid, 0);
    if (c.status < 0) {
      EXPECT_FALSE(run.endsWithin(std::chrono::milliseconds(1000))) << "it did not wait for input";
      EXPECT_LT(run.cpuSeconds(), 0.3) << "it spun while it waited";
      std::string fd2(64, '\0');
      const ssize_t length = readlink(("/proc/" + std::to_string(run.Pid) + "/fd/2").c_str(), fd2.data(), 64);
      fd2.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
      EXPECT_EQ(fd2, "/dev/null");
      ASSERT_EQ(write(run.Master, "q\r", 2), 2);
    }
    const bool ended = run.endsWithin(std::chrono::milliseconds(2000));
    EXPECT_TRUE(ended) << "still running";
    if (!ended) {
      continue;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(WIFEXITED(run.Status));
    EXPECT_EQ(WEXITSTATUS(run.Status), c.status < 0 ? 0 : c.status);
    EXPECT_LT(run.cpuSeconds(), 0.5);
    EXPECT_EQ(readText(temp.path() + "/" + SettingsName), settings);
    EXPECT_EQ(listDirectory(temp.path()), (std::vector<std::string>{"hoiku-claim", SettingsName}));
    std::cout << c.name << ": ended after " << elapsed << " s, " << run.cpuSeconds() << " s of CPU\n";
  }
}

TEST(Endings, AStackOverflowWhileTheTerminalIsRawRestoresIt) {
  // A helper loaded into the program overflows its stack at the read that
  // brings Ctrl-G, while a line is typed in raw mode: the fault's handler,
  // on a stack of its own, still puts the terminal back, and the program
  // ends by the fault. Cores are off.
  Session session;
  session.WithTerminal = true;
  session.InputOnTerminal = true;
  session.OutputOnTerminal = true;
  session.Input = "12\a";
  session.Wrapper = {
      "/bin/sh", "-c",
      "ulimit -c 0 && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
      "LD_PRELOAD=\"$0\" exec \"$1\"",
      HOIKU_OVERFLOW_ON_BELL};
  const Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.ExitStatus, -1) << "97: the terminal was not raw";
  EXPECT_EQ(outcome.Signal, SIGSEGV);
  EXPECT_TRUE(outcome.TerminalRestored);
}

}  // namespace
