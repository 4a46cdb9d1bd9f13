// The program end to end: whole screens and settings files, byte for byte.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

const std::string Clear = "\x1b[H\x1b[2J";
const std::string Rule = std::string(64, '=') + "\n";
const std::string DefaultName = "預かり保育（新2号）";
const std::string DefaultFile = "# LAST_ACTIVE:" + DefaultName + "\n" + DefaultName + ",450,11300\n";
const std::string DefaultMessage = "有効なプリセットが存在しません。デフォルト設定を生成します。\n";
const std::string Empty = "\n  [データなし] 日数を入力してください。\n";
const std::string FeePrompt = "    利用料: ";

std::string header(const std::string& name, const std::string& daily, const std::string& monthly) {
  return Rule + " 設定: " + name + " (日額:" + daily + " / 月額:" + monthly + ")\n" + Rule;
}

const std::string DefaultHeader = header(DefaultName, "450", "11,300");

std::string prompt(int next) {
  return "\n[" + std::to_string(next) + "] 日数(r:修正, d:削除, p:設定, q:終了, Enter:リセット): ";
}

// One row of the sheet, by the printf format the sheet is drawn with.
std::string row(int number, long long days, const char* fee, const char* cap, const char* amount,
                const char* note) {
  char line[512];
  std::snprintf(line, sizeof line, " %2d | %10lld   | %12s   | %12s   | %12s | %s\n", number, days, fee, cap,
                amount, note);
  return line;
}

const std::string TableHead =
    " No |   利用日数   |     利用料     |   上限額(日)   |    申請額    | 備考\n"
    "----|--------------|----------------|----------------|--------------|----------\n";
const std::string TableRule =
    "----|--------------|----------------|----------------|--------------|----------\n";

std::string table(const std::vector<std::string>& rows, const char* total) {
  std::string text = TableHead;
  for (const std::string& r : rows) {
    text += r;
  }
  char line[256];
  std::snprintf(line, sizeof line, " 計 |              |                |                | %12s |\n", total);
  return text + TableRule + line;
}

std::string screen(const std::string& head, const std::string& sheet, int next) {
  return Clear + head + sheet + prompt(next);
}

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
  EXPECT_EQ(outcome.Output, DefaultMessage + screen(DefaultHeader, Empty, 1));
  EXPECT_EQ(outcome.ExitStatus, 0);
  ASSERT_TRUE(outcome.Settings);
  EXPECT_EQ(*outcome.Settings, DefaultFile);
  EXPECT_EQ(outcome.Settings->size(), 82u);
}

TEST(StartUp, AFileWithoutPresetsGetsTheDefaultOne) {
  Outcome outcome = run("q\n", "# LAST_ACTIVE:x\n# nothing here\n");
  EXPECT_EQ(outcome.Output, DefaultMessage + screen(DefaultHeader, Empty, 1));
  EXPECT_EQ(outcome.Settings, DefaultFile);
}

TEST(StartUp, ALaterStartMakesTheRecordedPresetActiveAndLeavesTheFileAlone) {
  const std::string settings = "A,1,2\n# LAST_ACTIVE:標準\n 標準 , +500 , 12000 \r\n";
  Outcome outcome = run("q\n", settings);
  EXPECT_EQ(outcome.Output, screen(header("標準", "500", "12,000"), Empty, 1));
  EXPECT_EQ(outcome.Settings, settings);
  // Windows line ends and the byte-order mark of a file that Notepad saved.
  const std::string notepad = "\xEF\xBB\xBF# LAST_ACTIVE:標準\r\nA,1,2\r\n 標準 , +500 , 12000 \r\n";
  outcome = run("q\n", notepad);
  EXPECT_EQ(outcome.Output, screen(header("標準", "500", "12,000"), Empty, 1));
  EXPECT_EQ(outcome.Settings, notepad);
}

TEST(StartUp, TheWorkingDirectorysFileServesOnlyWhenNoneIsBesideTheProgram) {
  const std::string elsewhere = makeSessionDirectory();
  const std::string file = "# LAST_ACTIVE:W\nW,7,70\n";
  { std::ofstream(elsewhere + "/設定.txt", std::ios::binary) << file; }
  // Nothing beside the program: the working directory's file is read, and
  // nothing is written, there or beside the program.
  Session session;
  session.Input = "q\n";
  session.WorkingDirectory = elsewhere;
  Outcome outcome = runSession(session);
  EXPECT_EQ(outcome.Output, screen(header("W", "7", "70"), Empty, 1));
  EXPECT_EQ(outcome.Settings, std::nullopt);
  // An empty file beside the program is the file: it holds no preset, so the
  // default one is made and saved beside the program.
  session.Settings = "";
  outcome = runSession(session);
  EXPECT_EQ(outcome.Output, DefaultMessage + screen(DefaultHeader, Empty, 1));
  EXPECT_EQ(outcome.Settings, DefaultFile);
  std::ifstream kept(elsewhere + "/設定.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), file);
  removeSessionDirectory(elsewhere);
}

TEST(StartUp, NegativeAndHugeCapsAreShownAsRead) {
  Outcome outcome = run("q\n", "x,-1234,99999999999999999999\n");
  EXPECT_EQ(outcome.Output, screen(header("x", "-1,234", "9,223,372,036,854,775,807"), Empty, 1));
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
  std::string expected = screen(DefaultHeader, Empty, 1) + FeePrompt;
  const std::string r1 = row(1, 20, "9,000", "9,000", "9,000", "日額上限");
  const std::string r2 = row(2, 26, "12,000", "11,700", "11,300", "月額上限");
  const std::string r3 = row(3, 3, "0", "1,350", "0", "");
  const std::string r2edited = row(2, 30, "11,300", "13,500", "11,300", "");
  expected += screen(DefaultHeader, table({r1}, "9,000"), 2) + FeePrompt;
  expected += screen(DefaultHeader, table({r1, r2}, "20,300"), 3) + FeePrompt;
  expected += screen(DefaultHeader, table({r1, r2, r3}, "20,300"), 4);
  expected += "修正する番号を入力 (Enterで戻る): [2] 新しい日数: [2] 新しい利用料: ";
  expected += screen(DefaultHeader, table({r1, r2edited, r3}, "20,300"), 4);
  expected += "削除する番号を入力 (Enterで戻る): ";
  expected += screen(
      DefaultHeader,
      table({row(1, 30, "11,300", "13,500", "11,300", ""), row(2, 3, "0", "1,350", "0", "")}, "11,300"), 3);
  expected += screen(DefaultHeader, Empty, 1);
  EXPECT_EQ(outcome.Output, expected);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, DefaultFile);  // rows are never saved
}

TEST(Sheet, IgnoredEntriesRedrawTheSameScreen) {
  // Days of 0, -3, a word, full-width digits, qq and "q 1" get no fee
  // prompt; a bad fee drops the entry; r and d on an empty sheet ask nothing.
  Outcome outcome = run("0\n-3\nabc\n１２\nqq\nq 1\nr\nd\n5\n\n5\n-1\n5\nabc\nq\n");
  const std::string first = screen(DefaultHeader, Empty, 1);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    expected += first;
  }
  expected += first + FeePrompt + first + FeePrompt + first + FeePrompt + first;
  EXPECT_EQ(outcome.Output, expected);
}

TEST(Sheet, SignsLeadingZerosAndWhiteSpaceInNumbers) {
  Outcome outcome = run(" +7 \n\u3000007\u3000\nq\n");
  EXPECT_EQ(outcome.Output, screen(DefaultHeader, Empty, 1) + FeePrompt +
                                screen(DefaultHeader, table({row(1, 7, "7", "3,150", "7", "")}, "7"), 2));
}

TEST(Sheet, RowDialogsRejectBadAnswersAndKeepTheRow) {
  const std::string r1 = row(1, 20, "9,000", "9,000", "9,000", "日額上限");
  const std::string one = screen(DefaultHeader, table({r1}, "9,000"), 2);
  const std::string editNumber = "修正する番号を入力 (Enterで戻る): ";
  const std::string deleteNumber = "削除する番号を入力 (Enterで戻る): ";
  Outcome outcome = run("20\n9000\nr\n0\nr\n2\nr\n\nr\n1\n0\nr\n1\n5\n-1\nd\n2\nd\nx\nq\n");
  std::string expected = screen(DefaultHeader, Empty, 1) + FeePrompt + one;
  expected += editNumber + one + editNumber + one + editNumber + one;
  expected += editNumber + "[1] 新しい日数: " + one;
  expected += editNumber + "[1] 新しい日数: [1] 新しい利用料: " + one;
  expected += deleteNumber + one + deleteNumber + one;
  EXPECT_EQ(outcome.Output, expected);
}

TEST(Sheet, WideValuesPushTheirLineToTheRight) {
  std::string input;
  for (int i = 0; i < 100; ++i) {
    input += "1\n1\n";
  }
  input += "9223372036854775807\n9223372036854775807\nq\n";
  Outcome outcome = run(input, "big,9223372036854775807,9223372036854775807\n");
  std::size_t last = outcome.Output.rfind(Clear);
  ASSERT_NE(last, std::string::npos);
  const std::string lastScreen = outcome.Output.substr(last);
  EXPECT_NE(lastScreen.find(
                " 100 |          1   |            1   | 9,223,372,036,854,775,807   |            1 | \n"),
            std::string::npos);
  // The cap column and the total are exact beyond the 64-bit range.
  EXPECT_NE(lastScreen.find(
                " 101 | 9223372036854775807   | 9,223,372,036,854,775,807   | "
                "85,070,591,730,234,615,847,396,907,784,232,501,249   | 9,223,372,036,854,775,807 | \n"),
            std::string::npos);
  EXPECT_NE(lastScreen.find(" 計 |              |                |                | "
                            "9,223,372,036,854,775,907 |\n"),
            std::string::npos);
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
  EXPECT_TRUE(outcome.Output.find(screen(header("a", "450", "11,300"), before, 3)) != std::string::npos);
  EXPECT_TRUE(outcome.Output.ends_with(screen(header("b", "500", "11,300"), after, 3)));
}

// ---- Ending the run ----------------------------------------------------------------

TEST(Ending, QuitVariantsEndWithStatusZero) {
  for (const char* input : {"q\n", "Q\n", "  q \n", "\u3000Q\u3000\n", "q", "q\r\n"}) {
    Outcome outcome = run(input);
    EXPECT_EQ(outcome.Output, screen(DefaultHeader, Empty, 1)) << input;
    EXPECT_EQ(outcome.ExitStatus, 0) << input;
  }
}

TEST(Ending, EndOfInputEndsTheRunLikeQuit) {
  Outcome outcome = run("");
  EXPECT_EQ(outcome.Output, screen(DefaultHeader, Empty, 1));
  EXPECT_EQ(outcome.ExitStatus, 0);
  // At the fee prompt the answer is empty: the entry is dropped, the next
  // screen is drawn and its read ends the run.
  outcome = run("20\n");
  EXPECT_EQ(outcome.Output, screen(DefaultHeader, Empty, 1) + FeePrompt + screen(DefaultHeader, Empty, 1));
  EXPECT_EQ(outcome.ExitStatus, 0);
}

TEST(Ending, AnOverLongLineEndsTheRun) {
  Outcome outcome = run(std::string(65536, '1') + "\nq\n");
  EXPECT_EQ(outcome.Output, screen(DefaultHeader, Empty, 1));
  EXPECT_EQ(outcome.ExitStatus, 0);
  // 65,535 bytes are a line: a days text that is no number, ignored.
  outcome = run(std::string(65535, 'x') + "\n20\n8000\n");
  const std::string first = screen(DefaultHeader, Empty, 1);
  EXPECT_EQ(outcome.Output,
            first + first + FeePrompt +
                screen(DefaultHeader, table({row(1, 20, "8,000", "9,000", "8,000", "")}, "8,000"), 2));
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
