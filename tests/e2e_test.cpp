// The program end to end: whole screens and settings files, byte for byte.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "screens.h"

namespace {

const std::string DefaultFile = "# LAST_ACTIVE:" + DefaultName + "\n" + DefaultName + ",450,11300\n";

Outcome run(const std::string& input, std::optional<std::string> settings = DefaultFile) {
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

TEST(StartUp, AFileWithoutPresetsGetsTheDefaultOne) {
  Outcome outcome = run("q\n", "# LAST_ACTIVE:x\n# nothing here\n");
  EXPECT_SCREENS(outcome.Output, DefaultMessage + mainScreen(DefaultShown));
  EXPECT_EQ(outcome.Settings, DefaultFile);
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
  Session session;
  session.ReadOnlyDirectory = true;
  session.Input = "20\n9000\nq\n";
  Outcome outcome = runSession(session);
  EXPECT_SCREENS(
      outcome.Output,
      DefaultMessage + withSaveFailed(mainScreen(DefaultShown)) + FeePrompt +
          withSaveFailed(mainScreen(DefaultShown,
                                    table({row(1, 20, "9,000", "9,000", "9,000", "日額上限")}, "9,000"), 2)));
  EXPECT_EQ(outcome.Settings, std::nullopt);
  EXPECT_EQ(outcome.ExitStatus, 0);
}

TEST(StartUp, NegativeAndHugeCapsAreShownAsRead) {
  Outcome outcome = run("q\n", "x,-1234,99999999999999999999\n");
  EXPECT_SCREENS(outcome.Output, mainScreen({"x", "-1,234", "9,223,372,036,854,775,807"}));
}

// ---- The sheet --------------------------------------------------------------------

TEST(Sheet, RowsEditDeleteAndReset) {
  Outcome outcome =
      run("20\n9000\n"         // row 1: the daily cap decides
          "26\n12000\n"        // row 2: the monthly cap decides
          "3\n0\n"             // row 3: a fee of 0
          "r\n2\n30\n11300\n"  // row 2 edited: the fee stands
          "d\n1\n"             // row 1 deleted, the others move up
          "\n"                 // reset
          "q\n");
  std::string expected = mainScreen(DefaultShown) + FeePrompt;
  const std::string r1 = row(1, 20, "9,000", "9,000", "9,000", "日額上限");
  const std::string r2 = row(2, 26, "12,000", "11,700", "11,300", "月額上限");
  const std::string r3 = row(3, 3, "0", "1,350", "0", "");
  const std::string r2edited = row(2, 30, "11,300", "13,500", "11,300", "");
  expected += mainScreen(DefaultShown, table({r1}, "9,000"), 2) + FeePrompt;
  expected += mainScreen(DefaultShown, table({r1, r2}, "20,300"), 3) + FeePrompt;
  expected += mainScreen(DefaultShown, table({r1, r2, r3}, "20,300"), 4);
  expected += EditNumber + newDays(2) + newFee(2);
  expected += mainScreen(DefaultShown, table({r1, r2edited, r3}, "20,300"), 4);
  expected += DeleteNumber;
  expected += mainScreen(
      DefaultShown,
      table({row(1, 30, "11,300", "13,500", "11,300", ""), row(2, 3, "0", "1,350", "0", "")}, "11,300"), 3);
  expected += mainScreen(DefaultShown);
  EXPECT_SCREENS(outcome.Output, expected);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, DefaultFile);  // rows are never saved
}

TEST(Sheet, IgnoredEntriesRedrawTheSameScreen) {
  // Days of 0, -3, a word, full-width digits, qq and "q 1" get no fee
  // prompt; a bad fee drops the entry; r and d on an empty sheet ask nothing.
  Outcome outcome = run("0\n-3\nabc\n１２\nqq\nq 1\nr\nd\n5\n\n5\n-1\n5\nabc\nq\n");
  const std::string first = mainScreen(DefaultShown);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    expected += first;
  }
  expected += first + FeePrompt + first + FeePrompt + first + FeePrompt + first;
  EXPECT_SCREENS(outcome.Output, expected);
}

TEST(Sheet, SignsLeadingZerosAndWhiteSpaceInNumbers) {
  Outcome outcome = run(" +7 \n\u3000007\u3000\nq\n");
  EXPECT_SCREENS(outcome.Output,
                 mainScreen(DefaultShown) + FeePrompt +
                     mainScreen(DefaultShown, table({row(1, 7, "7", "3,150", "7", "")}, "7"), 2));
}

TEST(Sheet, RowDialogsRejectBadAnswersAndKeepTheRow) {
  const std::string r1 = row(1, 20, "9,000", "9,000", "9,000", "日額上限");
  const std::string one = mainScreen(DefaultShown, table({r1}, "9,000"), 2);
  Outcome outcome = run("20\n9000\nr\n0\nr\n2\nr\n\nr\n1\n0\nr\n1\n5\n-1\nd\n2\nd\nx\nq\n");
  std::string expected = mainScreen(DefaultShown) + FeePrompt + one;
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
  Session session;
  session.Settings = "# LAST_ACTIVE:a\na,450,11300\nb,500,11300\n";
  session.Input = "3\n100\n4\n0\np\nq\n";
  session.WithTerminal = true;
  session.Keys = {"2"};
  Outcome outcome = runSession(session);
  ASSERT_FALSE(outcome.TimedOut);
  const std::string before =
      table({row(1, 3, "100", "1,350", "100", ""), row(2, 4, "0", "1,800", "0", "")}, "100");
  const std::string after =
      table({row(1, 3, "100", "1,500", "100", ""), row(2, 4, "0", "2,000", "0", "")}, "100");
  EXPECT_TRUE(outcome.Output.find(mainScreen({"a", "450", "11,300"}, before, 3)) != std::string::npos);
  EXPECT_TRUE(outcome.Output.ends_with(mainScreen({"b", "500", "11,300"}, after, 3)));
}

// ---- Ending the run ----------------------------------------------------------------

TEST(Ending, QuitVariantsEndWithStatusZero) {
  for (const char* input : {"q\n", "Q\n", "  q \n", "\u3000Q\u3000\n", "q", "q\r\n"}) {
    Outcome outcome = run(input);
    EXPECT_SCREENS(outcome.Output, mainScreen(DefaultShown)) << input;
    EXPECT_EQ(outcome.ExitStatus, 0) << input;
  }
}

TEST(Ending, EndOfInputEndsTheRunLikeQuit) {
  Outcome outcome = run("");
  EXPECT_SCREENS(outcome.Output, mainScreen(DefaultShown));
  EXPECT_EQ(outcome.ExitStatus, 0);
  // At the fee prompt the answer is empty: the entry is dropped, the next
  // screen is drawn and its read ends the run.
  outcome = run("20\n");
  EXPECT_SCREENS(outcome.Output, mainScreen(DefaultShown) + FeePrompt + mainScreen(DefaultShown));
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
  Outcome outcome = runAtTerminal(DefaultFile, "\x04");
  EXPECT_SCREENS(outcome.Output, mainScreen(DefaultShown) + "\n");
  outcome = runAtTerminal(DefaultFile, "20\n\x04");
  EXPECT_SCREENS(outcome.Output, mainScreen(DefaultShown) + typedAtTerminal(MainPromptEnd, "20") + FeePrompt +
                                     mainScreen(DefaultShown) + "\n");
}

TEST(Ending, LinesTypedAfterANameAskingForTheCursorPositionAreRead) {
  // The terminal answers ESC [ 6 n on standard input; drawn harmless, the
  // name asks nothing, and the lines typed are the entries.
  const std::string file = "# LAST_ACTIVE:\x1b[6n\n\x1b[6n,450,11300\n";
  const Shown shown = {"\uFFFD[6n", "450", "11,300"};
  Outcome outcome = runAtTerminal(file, "3\n5000\nq\n");
  EXPECT_SCREENS(
      outcome.Output,
      mainScreen(shown) + typedAtTerminal(MainPromptEnd, "3") + FeePrompt +
          typedAtTerminal(FeePromptEnd, "5000") +
          mainScreen(shown, table({row(1, 3, "5,000", "1,350", "1,350", "日額上限")}, "1,350"), 2) +
          typedAtTerminal(MainPromptEnd, "q"));
  EXPECT_EQ(outcome.Settings, file);
}

TEST(Ending, AnOverLongLineEndsTheRun) {
  Outcome outcome = run(std::string(65536, '1') + "\nq\n");
  EXPECT_SCREENS(outcome.Output, mainScreen(DefaultShown));
  EXPECT_EQ(outcome.ExitStatus, 0);
  // 65,535 bytes are a line: a days text that is no number, ignored.
  outcome = run(std::string(65535, 'x') + "\n20\n8000\n");
  const std::string first = mainScreen(DefaultShown);
  EXPECT_SCREENS(
      outcome.Output,
      first + first + FeePrompt +
          mainScreen(DefaultShown, table({row(1, 20, "8,000", "9,000", "8,000", "")}, "8,000"), 2));
}

TEST(Ending, BinaryInputNeitherCrashesNorHangs) {
  std::string input;
  for (int i = 0; i < 4096; ++i) {
    input += static_cast<char>((i * 131 + 7) % 256);
  }
  Outcome outcome = run(input);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, DefaultFile);
}

}  // namespace
