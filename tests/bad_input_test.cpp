// The program under bad input: settings files and standard input of any
// bytes load, end the run and lose no preset.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "record_printers.h"
#include "reliability_support.h"
#include "screens.h"
#include "settings.h"
#include "sheet.h"

namespace {

// ---- Bad input ----------------------------------------------------------------------

// A string literal with its NUL bytes.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random() % 256);
  }
  return bytes;
}

TEST(BadInput, SettingsFilesOfAnyBytesLoadAndLoseNoPreset) {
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

TEST(BadInput, BlankLinesTakeNoMemoryWhenLoading) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // 16,000,000 blank lines (nearly the longest file that is loaded) and one
  // preset, in an address space of 1 GB.
  Session session;
  session.Settings = std::string(16'000'000, '\n') + "A,1,2\n";
  session.AddressSpaceLimit = 1'000'000'000;
  session.Input = "q\n";
  session.TimeoutMs = 60000;
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}));
#endif
}

TEST(BadInput, StandardInputOfAnyBytesEndsTheRunAndLeavesTheFile) {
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

TEST(BadInput, EndOfInputAtEveryPromptEndsTheRunAndLosesNoPreset) {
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

}  // namespace
