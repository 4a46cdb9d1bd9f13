// The program end to end: whole screens and settings files, byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "files.h"
#include "screens.h"

namespace {

// The preset that the runs below start with, unless they say otherwise: caps
// under which rows of a few days can each be decided by the fee, the daily
// cap or the monthly cap.
const Preset Own = {"試算", 400, 10000};
const Shown OwnShown = shown(Own);
const std::string OwnFile = savedFile({Own});

Outcome run(const std::string& input, std::optional<std::string> settings = OwnFile) {
  Session session;
  session.Settings = settings;
  session.Input = input;
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  return outcome;
}

// ---- Start-up -------------------------------------------------------------------

TEST(StartUp, FirstStartWritesTheDefaultPresetAndTheEmptySheet) {
  Outcome outcome = run("q\n", std::nullopt);
  EXPECT_SCREENS(outcome.Output, DefaultMessage + mainScreen(DefaultShown));
  EXPECT_EQ(outcome.ExitStatus, 0);
  ASSERT_TRUE(outcome.Settings);
  EXPECT_EQ(*outcome.Settings, DefaultFile);
  EXPECT_EQ(outcome.Settings->size(), 82u);
}

TEST(StartUp, ALaterStartMakesTheRecordedPresetActiveAndLeavesTheFileAlone) {
  const std::string settings = "A,1,2\n# LAST_ACTIVE:標準\n 標準 , +500 , 12000 \r\n";
  Outcome outcome = run("q\n", settings);
  EXPECT_SCREENS(outcome.Output, mainScreen({"標準", "500", "12,000"}));
  EXPECT_EQ(outcome.Settings, settings);
  // Windows line ends and the byte-order mark of a file that Notepad saved.
  const std::string notepad = "\xEF\xBB\xBF# LAST_ACTIVE:標準\r\nA,1,2\r\n 標準 , +500 , 12000 \r\n";
  outcome = run("q\n", notepad);
  EXPECT_SCREENS(outcome.Output, mainScreen({"標準", "500", "12,000"}));
  EXPECT_EQ(outcome.Settings, notepad);
}

TEST(StartUp, TheWorkingDirectorysFileServesOnlyWhenNoneIsBesideTheProgram) {
  const ScopedTempDir elsewhereDir("hoiku-e2e");
  const std::string& elsewhere = elsewhereDir.path();
  const std::string file = "# LAST_ACTIVE:W\nW,7,70\n";
  { std::ofstream(elsewhere + "/設定.txt", std::ios::binary) << file; }
  // Nothing beside the program: the working directory's file is read, and
  // nothing is written, there or beside the program.
  Session session;
  session.Input = "q\n";
  session.WorkingDirectory = elsewhere;
  Outcome outcome = runSession(session);
  EXPECT_SCREENS(outcome.Output, mainScreen({"W", "7", "70"}));
  EXPECT_EQ(outcome.Settings, std::nullopt);
  // An empty file beside the program is the file: it holds no preset, so the
  // default one is made and saved beside the program.
  session.Settings = "";
  outcome = runSession(session);
  EXPECT_SCREENS(outcome.Output, DefaultMessage + mainScreen(DefaultShown));
  EXPECT_EQ(outcome.Settings, DefaultFile);
  std::ifstream kept(elsewhere + "/設定.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), file);
}

TEST(StartUp, ADefaultPresetThatCannotBeSavedIsTold) {
  // A folder that takes no file, as Program Files for a user.
  // The row under the default preset's caps: a fee of 20 days of its daily
  // cap.
  const Entry entry = {20, 20 * DefaultPreset.Daily, DecidedBy::DailyCap};
  Session session;
  session.ReadOnlyDirectory = true;
  session.Input = "20\n" + std::to_string(entry.Fee) + "\nq\n";
  Outcome outcome = runSession(session);
  EXPECT_SCREENS(outcome.Output,
                 DefaultMessage + withSaveFailed(mainScreen(DefaultShown)) + FeePrompt +
                     withSaveFailed(mainScreen(DefaultShown, table({entry}, DefaultPreset), 2)));
  EXPECT_EQ(outcome.Settings, std::nullopt);
  EXPECT_EQ(outcome.ExitStatus, 0);
}

TEST(StartUp, NegativeAndHugeCapsAreShownAsRead) {
  Outcome outcome = run("q\n", "x,-1234,9223372036854775807\n");
  EXPECT_SCREENS(outcome.Output, mainScreen({"x", "-1,234", "9,223,372,036,854,775,807"}));
  // Beyond the range: the nearest limit, and the line is told.
  outcome = run("q\n", "x,-1234,99999999999999999999\n");
  EXPECT_SCREENS(outcome.Output, withNotice(mainScreen({"x", "-1,234", "9,223,372,036,854,775,807"}),
                                            unreadNotice("1 行目")));
}

// ---- Files the run does not know are kept -------------------------------------------

// A session run in the local time of Japan (a name in UTC would show),
// with the time just before and after it.
struct TimedOutcome {
  Outcome outcome;
  std::time_t before = 0;
  std::time_t after = 0;
};
TimedOutcome runTimed(const Session& session) {
  setenv("TZ", "JST-9", 1);
  tzset();
  TimedOutcome timed;
  timed.before = std::time(nullptr);
  timed.outcome = runSession(session);
  timed.after = std::time(nullptr);
  EXPECT_FALSE(timed.outcome.TimedOut);
  EXPECT_EQ(timed.outcome.ExitStatus, 0);
  return timed;
}

// The one copy the session kept, with these bytes: its name, which is the
// name of the copy of that number kept in a second of the session's local
// time.
std::string keptCopy(const TimedOutcome& timed, const std::string& bytes, int number = 1) {
  const std::vector<std::pair<std::string, std::string>>& backups = timed.outcome.Backups;
  EXPECT_EQ(backups.size(), 1u);
  if (backups.size() != 1) {
    return "";
  }
  const auto& [name, content] = backups.front();
  bool named = false;
  for (std::time_t second = timed.before; second <= timed.after && !named; ++second) {
    struct tm local {};
    localtime_r(&second, &local);
    named = name == keptCopyName(SettingsName, local, number);
  }
  EXPECT_TRUE(named) << name;
  EXPECT_EQ(content, bytes) << name;
  return name;
}

Session menuSession(const std::string& settings, const std::string& input,
                    const std::vector<std::string>& keys) {
  Session session;
  session.Settings = settings;
  session.Input = input;
  session.WithTerminal = true;
  session.Keys = keys;
  return session;
}

TEST(UnknownContent, UnreadLinesAreToldFromTheFirstScreenAndKeptAtTheFirstSave) {
  struct Case {
    std::string text;
    std::string lines;  // as the notice names them
  };
  const std::vector<Case> cases = {
      // A number field that is no integer text: the preset loads all the same.
      {"# LAST_ACTIVE:A\nA,1,2\r\nB,450円,11300\n", "3 行目"},
      // No comma, four fields, full-width digits; a comment and blank
      // lines are no unread lines.
      {"x\n# note, with, commas\nA,1,2\nB,１,2\n\n \nC,1,2,3\n", "1, 4, 7 行目"},
      {"# LAST_ACTIVE:A\nx\ny\nA,1,2\nz,1\n,,\nB,1,2,3,4\n", "2, 3, 5 行目ほか 2 行"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Told, and nothing written without a change.
    TimedOutcome timed = runTimed(menuSession(c.text, "p\nq\n", {Esc}));
    const std::string notice = unreadNotice(c.lines);
    const std::vector<std::string> screens = screensOf(timed.outcome.Output);
    ASSERT_EQ(screens.size(), 4u);
    EXPECT_TRUE(screens[1].starts_with(withNotice(Clear + banner({"A", "1", "2"}), notice)));
    EXPECT_TRUE(screens[2].starts_with(withNotice(Clear + MenuTitle, notice)));
    EXPECT_EQ(timed.outcome.Settings, c.text);
    EXPECT_TRUE(timed.outcome.Backups.empty());
  }
  // The first save keeps the file as it was, and the screens name the copy
  // from then on, beside the lines that were not read.
  const std::string text = cases[2].text;
  TimedOutcome timed = runTimed(menuSession(text, "p\np\nq\n", {Enter, Esc}));
  const std::string name = keptCopy(timed, text);
  const std::vector<Shown> items = {{"A", "1", "2"}, {"", "0", "0"}};
  const std::string unread = unreadNotice(cases[2].lines);
  const std::string both = unread + backupNotice(name);
  EXPECT_SCREENS(timed.outcome.Output,
                 withNotice(mainScreen({"A", "1", "2"}), unread) + withNotice(menu(items, 0, "A"), unread) +
                     withNotice(mainScreen({"A", "1", "2"}), both) + withNotice(menu(items, 0, "A"), both) +
                     withNotice(mainScreen({"A", "1", "2"}), both));
  EXPECT_EQ(timed.outcome.Settings, "# LAST_ACTIVE:A\nA,1,2\n,0,0\n");
}

TEST(UnknownContent, AFileWithoutAUsablePresetIsKeptWhenTheDefaultIsCreated) {
  // The first screen names the copy, and the lines that gave no preset.
  struct Case {
    std::string text;
    std::string unread;  // the lines the notice names; empty: none
  };
  const std::vector<Case> cases = {
      {"保育園,450,11,300\n", "1 行目"},             // amounts written as the screens show them
      {"保育園、450、11300\n", "1 行目"},            // Japanese commas
      {"# LAST_ACTIVE:標準\r標準,450,11300\r", ""},  // CR-only line ends: one active-name line
      {"# LAST_ACTIVE:x\n# nothing here\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Session session;
    session.Settings = c.text;
    session.Input = "q\n";
    TimedOutcome timed = runTimed(session);
    const std::string name = keptCopy(timed, c.text);
    const std::string unread = c.unread.empty() ? "" : unreadNotice(c.unread);
    EXPECT_SCREENS(timed.outcome.Output,
                   DefaultMessage + withNotice(mainScreen(DefaultShown), unread + backupNotice(name)));
    EXPECT_EQ(timed.outcome.Settings, DefaultFile);
  }
}

TEST(UnknownContent, AWholeFileIsRewrittenWithoutACopy) {
  // Comments, blank lines, CRLF and a byte-order mark are read and dropped.
  const std::string text = "\xEF\xBB\xBF# note\r\n# LAST_ACTIVE:B\r\n\r\nA,1,2\r\n B , 3 , +4 \r\n";
  TimedOutcome timed = runTimed(menuSession(text, "p\nq\n", {Enter}));
  EXPECT_SCREENS(timed.outcome.Output, mainScreen({"B", "3", "4"}) +
                                           menu({{"A", "1", "2"}, {"B", "3", "4"}}, 1, "B") +
                                           mainScreen({"B", "3", "4"}));
  EXPECT_EQ(timed.outcome.Settings, "# LAST_ACTIVE:B\nA,1,2\nB,3,4\n");
  EXPECT_TRUE(timed.outcome.Backups.empty());
}

TEST(UnknownContent, AFileChangedWhileTheProgramRunsIsKeptBeforeTheNextSave) {
  const std::string start = "# LAST_ACTIVE:A\nA,1,2\n";
  const std::string changed = "# LAST_ACTIVE:A\nA,1,2\nOther,3,4\n";
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  const std::string file = dir + "/設定.txt";
  // The file replaced as an editor saves it, or by a second copy of the
  // program that adds a preset.
  const std::vector<std::function<void()>> changes = {
      [&] {
        { std::ofstream(dir + "/new.txt", std::ios::binary) << changed; }
        std::rename((dir + "/new.txt").c_str(), file.c_str());
      },
      [&] {
        Session second = menuSession("", "p\nOther\n3\n4\nq\n", {"a", Esc});
        second.Settings.reset();
        second.Directory = dir;
        Outcome other = runSession(second);
        EXPECT_EQ(other.Settings, changed);
        EXPECT_TRUE(other.Backups.empty());
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "replaced" : "a second copy");
    for (const std::string& name : listDirectory(dir)) {
      if (name != "hoiku-claim") {
        std::remove((dir + "/" + name).c_str());
      }
    }
    // Two adds: the change made before the first is kept, and the second
    // save finds the file as the first left it.
    Session session = menuSession(start, "p\nB\n5\n6\nC\n7\n8\nq\n", {"a", "a", Esc});
    session.Directory = dir;
    session.BeforeKey = [&](std::size_t key) {
      if (key == 0) {
        changes[i]();
      }
    };
    TimedOutcome timed = runTimed(session);
    keptCopy(timed, changed);
    EXPECT_EQ(timed.outcome.Settings, "# LAST_ACTIVE:A\nA,1,2\nB,5,6\nC,7,8\n");
  }
}

TEST(UnknownContent, ACopyMovedBackIntoPlaceIsKeptAgainBeforeTheNextSave) {
  // A hand edit is kept by the first save; the user moves that copy back to
  // get the edit back. The next save keeps it again, although the same bytes
  // were kept before, and the screens name the copy that is there.
  const std::string edit = "# LAST_ACTIVE:A\nA,1,2\nHand,5,6\nbad line\n";
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  Session session = menuSession(edit, "p\nB\n3\n4\nC\n7\n8\nq\n", {"a", "a", Esc});
  session.Directory = dir;
  std::string first;
  session.BeforeKey = [&](std::size_t key) {
    if (key == 1) {
      for (const std::string& name : listDirectory(dir)) {
        if (isKeptCopyName(name, SettingsName)) {
          first = name;
        }
      }
      ASSERT_FALSE(first.empty());
      ASSERT_EQ(std::rename((dir + "/" + first).c_str(), (dir + "/設定.txt").c_str()), 0);
    }
  };
  TimedOutcome timed = runTimed(session);
  // The one copy there is the second: the first went back into place.
  const std::string name = keptCopy(timed, edit);
  EXPECT_EQ(timed.outcome.Settings, "# LAST_ACTIVE:A\nA,1,2\nHand,5,6\nB,3,4\nC,7,8\n");
  EXPECT_TRUE(timed.outcome.Output.ends_with(
      withNotice(mainScreen({"A", "1", "2"}), unreadNotice("4 行目") + backupNotice(name))));
}

TEST(UnknownContent, ASameSizeEditIsKeptAlthoughA64BitDigestWouldMatch) {
  // The edit gives daily cap 901 in place of 450 and, in the free word of a
  // comment, the bytes that a digest of eight-byte words mixed by invertible
  // steps (hash = (hash ^ word) * K, then hash ^= hash >> 29) needs to come
  // out the same: a check by digest would take it for the file the run read
  // and write over it. Compared byte for byte, it is kept.
  const std::string start = "# LAST_ACTIVE:A\nA,450,11300\nB,500,12000\n# xxxxxxmemo1234\n";
  const std::string edit =
      "# LAST_ACTIVE:A\nA,901,11300\nB,500,12000\n# xxxxxx\xd1\xbb\xbb"
      "@=\x88"
      "??\n";
  ASSERT_EQ(edit.size(), start.size());
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  Session session = menuSession(start, "p\nC\n7\n8\nq\n", {"a", Esc});
  session.Directory = dir;
  session.BeforeKey = [&](std::size_t key) {
    if (key == 0) {
      std::ofstream(dir + "/設定.txt", std::ios::binary | std::ios::trunc) << edit;
    }
  };
  TimedOutcome timed = runTimed(session);
  const std::string name = keptCopy(timed, edit);
  EXPECT_EQ(timed.outcome.Settings, "# LAST_ACTIVE:A\nA,450,11300\nB,500,12000\nC,7,8\n");
  EXPECT_TRUE(
      timed.outcome.Output.ends_with(withNotice(mainScreen({"A", "450", "11,300"}), backupNotice(name))));
}

TEST(UnknownContent, ATakenBackupNameGetsTheNextNumber) {
  const ScopedTempDir temp = makeSessionDirectory();
  const std::string& dir = temp.path();
  setenv("TZ", "JST-9", 1);
  tzset();
  // The names of the next seconds are taken, with -2.
  std::vector<std::string> taken;
  const std::time_t now = std::time(nullptr);
  for (std::time_t second = now; second < now + 20; ++second) {
    struct tm local {};
    localtime_r(&second, &local);
    for (int number : {1, 2}) {
      taken.push_back(keptCopyName(SettingsName, local, number));
      std::ofstream(dir + "/" + taken.back(), std::ios::binary) << "taken";
    }
  }
  const std::string text = "A,1,2\nbad\n";
  Session session;
  session.Settings = text;
  session.Input = "q\n";
  session.Directory = dir;
  TimedOutcome timed = runTimed(session);
  ASSERT_EQ(timed.outcome.Backups.size(), taken.size());  // nothing kept yet: no save
  session.WithTerminal = true;
  session.Keys = {Enter};
  session.Input = "p\nq\n";
  timed = runTimed(session);
  std::erase_if(timed.outcome.Backups, [](const auto& backup) { return backup.second == "taken"; });
  const std::string name = keptCopy(timed, text, 3);
  // Beside them only the program, its settings file and the lock file of
  // the saves.
  EXPECT_EQ(timed.outcome.Backups.size() + taken.size(), listDirectory(dir).size() - 3);
  EXPECT_TRUE(timed.outcome.Output.ends_with(
      withNotice(mainScreen({"A", "1", "2"}), unreadNotice("2 行目") + backupNotice(name))));
}

TEST(UnknownContent, ACopyThatCannotBeKeptFailsTheSaveAndLeavesTheFile) {
  // A folder that takes no new file, and a file that may be written: only
  // the in-place rewrite could save, and it never rewrites a file the run
  // does not know.
  const std::string text = "A,1,2\nbad\n";
  Session session = menuSession(text, "p\np\nq\n", {Enter, Esc});
  session.ReadOnlyDirectory = true;
  session.SettingsMode = 0666;
  TimedOutcome timed = runTimed(session);
  EXPECT_EQ(timed.outcome.Settings, text);
  EXPECT_TRUE(timed.outcome.Backups.empty());
  const std::string unread = unreadNotice("2 行目");
  const std::vector<Shown> items = {{"A", "1", "2"}};
  EXPECT_SCREENS(timed.outcome.Output, withNotice(mainScreen({"A", "1", "2"}), unread) +
                                           withNotice(menu(items, 0, "A"), unread) +
                                           withNotice(withSaveFailed(mainScreen({"A", "1", "2"})), unread) +
                                           withNotice(withSaveFailed(menu(items, 0, "A")), unread) +
                                           withNotice(withSaveFailed(mainScreen({"A", "1", "2"})), unread));
}

// ---- The sheet --------------------------------------------------------------------

TEST(Sheet, RowsEditDeleteAndReset) {
  // Row 1: the fee equals 20 days of the daily cap, which decides. Row 2:
  // 26 days of the daily cap are more than the monthly cap, which decides.
  // Row 3: a fee of 0. Row 2 edited: the fee equals the monthly cap and
  // stands.
  const Entry r1 = {20, 20 * Own.Daily, DecidedBy::DailyCap};
  const Entry r2 = {26, 12000, DecidedBy::MonthlyCap};
  const Entry r3 = {3, 0, DecidedBy::Fee};
  const Entry r2edited = {30, Own.Monthly, DecidedBy::Fee};
  auto typed = [](const Entry& entry) {
    return std::to_string(entry.Days) + "\n" + std::to_string(entry.Fee) + "\n";
  };
  Outcome outcome = run(typed(r1) + typed(r2) + typed(r3) + "r\n2\n" + typed(r2edited) +
                        "d\n1\n"  // row 1 deleted, the others move up
                        "\n"      // reset
                        "q\n");
  std::string expected = mainScreen(OwnShown) + FeePrompt;
  expected += mainScreen(OwnShown, table({r1}, Own), 2) + FeePrompt;
  expected += mainScreen(OwnShown, table({r1, r2}, Own), 3) + FeePrompt;
  expected += mainScreen(OwnShown, table({r1, r2, r3}, Own), 4);
  expected += EditNumber + newDays(2) + newFee(2);
  expected += mainScreen(OwnShown, table({r1, r2edited, r3}, Own), 4);
  expected += DeleteNumber;
  expected += mainScreen(OwnShown, table({r2edited, r3}, Own), 3);
  expected += mainScreen(OwnShown);
  EXPECT_SCREENS(outcome.Output, expected);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, OwnFile);  // rows are never saved
}

TEST(Sheet, IgnoredEntriesRedrawTheSameScreen) {
  // Days of 0, -3, a word, full-width digits, qq and "q 1" get no fee
  // prompt; a bad fee drops the entry; r and d on an empty sheet ask nothing.
  Outcome outcome = run("0\n-3\nabc\n１２\nqq\nq 1\nr\nd\n5\n\n5\n-1\n5\nabc\nq\n");
  const std::string first = mainScreen(OwnShown);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    expected += first;
  }
  expected += first + FeePrompt + first + FeePrompt + first + FeePrompt + first;
  EXPECT_SCREENS(outcome.Output, expected);
}

TEST(Sheet, SignsLeadingZerosAndWhiteSpaceInNumbers) {
  Outcome outcome = run(" +7 \n\u3000007\u3000\nq\n");
  EXPECT_SCREENS(outcome.Output, mainScreen(OwnShown) + FeePrompt +
                                     mainScreen(OwnShown, table({{7, 7, DecidedBy::Fee}}, Own), 2));
}

TEST(Sheet, RowDialogsRejectBadAnswersAndKeepTheRow) {
  const std::string one = mainScreen(OwnShown, table({{20, 9000, DecidedBy::DailyCap}}, Own), 2);
  Outcome outcome = run("20\n9000\nr\n0\nr\n2\nr\n\nr\n1\n0\nr\n1\n5\n-1\nd\n2\nd\nx\nq\n");
  std::string expected = mainScreen(OwnShown) + FeePrompt + one;
  expected += EditNumber + one + EditNumber + one + EditNumber + one;
  expected += EditNumber + newDays(1) + one;
  expected += EditNumber + newDays(1) + newFee(1) + one;
  expected += DeleteNumber + one + DeleteNumber + one;
  EXPECT_SCREENS(outcome.Output, expected);
}

TEST(Sheet, WideValuesPushTheirLineToTheRight) {
  std::string input;
  for (int i = 0; i < 100; ++i) {
    input += "1\n1\n";
  }
  input += "9223372036854775807\n9223372036854775807\nq\n";
  Outcome outcome = run(input, "big,9223372036854775807,9223372036854775807\n");
  const std::vector<std::string> screens = screensOf(outcome.Output);
  ASSERT_GT(screens.size(), 1u);
  const std::string& lastScreen = screens.back();
  EXPECT_NE(lastScreen.find(row(100, 1, "1", "9,223,372,036,854,775,807", "1", "")), std::string::npos);
  // The cap column and the total are exact beyond the 64-bit range.
  EXPECT_NE(lastScreen.find(row(101, 9223372036854775807, "9,223,372,036,854,775,807",
                                "85,070,591,730,234,615,847,396,907,784,232,501,249",
                                "9,223,372,036,854,775,807", "")),
            std::string::npos);
  EXPECT_NE(lastScreen.find(totalLine("9,223,372,036,854,775,907")), std::string::npos);
  EXPECT_TRUE(lastScreen.ends_with(prompt(102)));
}

TEST(Sheet, RowsAreDrawnAnewWhenOnlyTheDailyCapChanged) {
  // Under both presets the fee decides, so the rows keep their amounts and
  // notes; only the cap column shows the new daily cap.
  const Preset a = {"a", 400, 10000};
  const Preset b = {"b", 500, 10000};
  const std::vector<Entry> rows = {{3, 100, DecidedBy::Fee}, {4, 0, DecidedBy::Fee}};
  Session session;
  session.Settings = savedFile({a, b});
  session.Input = "3\n100\n4\n0\np\nq\n";
  session.WithTerminal = true;
  session.Keys = {"2"};
  Outcome outcome = runSession(session);
  ASSERT_FALSE(outcome.TimedOut);
  EXPECT_TRUE(outcome.Output.find(mainScreen(shown(a), table(rows, a), 3)) != std::string::npos);
  EXPECT_TRUE(outcome.Output.ends_with(mainScreen(shown(b), table(rows, b), 3)));
}

// ---- Ending the run ----------------------------------------------------------------

TEST(Ending, QuitVariantsEndWithStatusZero) {
  for (const char* input : {"q\n", "Q\n", "  q \n", "\u3000Q\u3000\n", "q", "q\r\n"}) {
    Outcome outcome = run(input);
    EXPECT_SCREENS(outcome.Output, mainScreen(OwnShown)) << input;
    EXPECT_EQ(outcome.ExitStatus, 0) << input;
  }
}

TEST(Ending, EndOfInputEndsTheRunLikeQuit) {
  Outcome outcome = run("");
  EXPECT_SCREENS(outcome.Output, mainScreen(OwnShown));
  EXPECT_EQ(outcome.ExitStatus, 0);
  // At the fee prompt the answer is empty: the entry is dropped, the next
  // screen is drawn and its read ends the run.
  outcome = run("20\n");
  EXPECT_SCREENS(outcome.Output, mainScreen(OwnShown) + FeePrompt + mainScreen(OwnShown));
  EXPECT_EQ(outcome.ExitStatus, 0);
}

// Lines typed at a pseudo-terminal that is also standard output, as in a
// shell.
Outcome runAtTerminal(const std::string& settings, const std::string& typed) {
  Session session;
  session.Settings = settings;
  session.Input = typed;
  session.WithTerminal = true;
  session.InputOnTerminal = true;
  session.OutputOnTerminal = true;
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_TRUE(outcome.TerminalRestored);
  return outcome;
}

// What the program draws at a terminal for a line typed at once, with its
// Enter, after a prompt that ends in the given column: the line in its place
// and the cursor after it, then the line end.
std::string typedAtTerminal(int column, const std::string& line) {
  const std::string place = "\r\x1b[" + std::to_string(column) + "C";
  return place + line + "\x1b[K\r\x1b[" + std::to_string(column + static_cast<int>(line.size())) + "C\r\n";
}
constexpr int MainPromptEnd = 58;
constexpr int FeePromptEnd = 12;

TEST(Ending, EndOfInputAtATerminalEndsThePromptsLine) {
  // Ctrl-D at the prompt: the line end puts the shell's prompt on a line of
  // its own (output on a pipe gets none, as above).
  Outcome outcome = runAtTerminal(OwnFile, "\x04");
  EXPECT_SCREENS(outcome.Output, mainScreen(OwnShown) + "\n");
  outcome = runAtTerminal(OwnFile, "20\n\x04");
  EXPECT_SCREENS(outcome.Output, mainScreen(OwnShown) + typedAtTerminal(MainPromptEnd, "20") + FeePrompt +
                                     mainScreen(OwnShown) + "\n");
}

TEST(Ending, LinesTypedAfterANameAskingForTheCursorPositionAreRead) {
  // The terminal answers ESC [ 6 n on standard input; drawn harmless, the
  // name asks nothing, and the lines typed are the entries.
  const Preset asking = {"\x1b[6n", Own.Daily, Own.Monthly};
  const std::string file = savedFile({asking});
  const Shown drawn = {"\uFFFD[6n", yen(asking.Daily), yen(asking.Monthly)};
  Outcome outcome = runAtTerminal(file, "3\n5000\nq\n");
  EXPECT_SCREENS(outcome.Output, mainScreen(drawn) + typedAtTerminal(MainPromptEnd, "3") + FeePrompt +
                                     typedAtTerminal(FeePromptEnd, "5000") +
                                     mainScreen(drawn, table({{3, 5000, DecidedBy::DailyCap}}, asking), 2) +
                                     typedAtTerminal(MainPromptEnd, "q"));
  EXPECT_EQ(outcome.Settings, file);
}

TEST(Ending, AnOverLongLineEndsTheRun) {
  Outcome outcome = run(std::string(65536, '1') + "\nq\n");
  EXPECT_SCREENS(outcome.Output, mainScreen(OwnShown));
  EXPECT_EQ(outcome.ExitStatus, 0);
  // 65,535 bytes are a line: a days text that is no number, ignored.
  outcome = run(std::string(65535, 'x') + "\n20\n7000\n");
  const std::string first = mainScreen(OwnShown);
  EXPECT_SCREENS(outcome.Output, first + first + FeePrompt +
                                     mainScreen(OwnShown, table({{20, 7000, DecidedBy::Fee}}, Own), 2));
}

TEST(Ending, BinaryInputNeitherCrashesNorHangs) {
  std::string input;
  for (int i = 0; i < 4096; ++i) {
    input += static_cast<char>((i * 131 + 7) % 256);
  }
  Outcome outcome = run(input);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, OwnFile);
}

}  // namespace
