#include "settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "record_printers.h"
#include "sheet.h"

namespace {

class SettingsText : public ::testing::Test {
 protected:
  void SetUp() override {
    presets.clear();
    currentPreset = Preset{"before", 1, 2};
  }
};

struct Expected {
  std::vector<Preset> presets;
  std::string active;
};

void expectLoaded(const std::string& text, const Expected& expected) {
  SCOPED_TRACE(text);
  ASSERT_TRUE(loadSettingsText(text));
  EXPECT_EQ(presets, expected.presets);
  EXPECT_EQ(currentPreset.Name, expected.active);
}

TEST_F(SettingsText, ReadsHandEditedFiles) {
  constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    Expected expected;
  };
  const std::vector<Case> cases = {
      // Windows line ends read like LF alone; a last line without LF counts.
      {"# LAST_ACTIVE:B\r\nA,1,2\r\nB,3,4", {{{"A", 1, 2}, {"B", 3, 4}}, "B"}},
      // White space, ideographic spaces included, around lines and fields.
      {"\u3000 A \u3000,\t450 , 11300\u3000\n", {{{"A", 450, 11300}}, "A"}},
      // Empty name; two and four fields and a trailing comma are skipped.
      {",5,6\nx,1\ny,1,2,3\nz,1,2,\n", {{{"", 5, 6}}, ""}},
      // The number rule.
      {"n,+450,-5\nm,1 000,abc\nk,99999999999999999999,\n",
       {{{"n", 450, -5}, {"m", 0, 0}, {"k", Max, 0}}, "n"}},
      // Without the space the tag is a comment; "# LAST_ACTIVE:" alone sets
      // the empty name.
      {"#LAST_ACTIVE:B\nA,1,2\nB,3,4\n", {{{"A", 1, 2}, {"B", 3, 4}}, "A"}},
      {"# LAST_ACTIVE:\nA,1,2\n,3,4\n", {{{"A", 1, 2}, {"", 3, 4}}, ""}},
      // The tag anywhere, the last one counts, its name trimmed again.
      {"A,1,2\n# LAST_ACTIVE:A\nB,3,4\n# LAST_ACTIVE:  B \u3000\n", {{{"A", 1, 2}, {"B", 3, 4}}, "B"}},
      // No match: the first preset; two matches: the first of them.
      {"# LAST_ACTIVE:Z\nA,1,2\nB,3,4\n", {{{"A", 1, 2}, {"B", 3, 4}}, "A"}},
      {"# LAST_ACTIVE:B\nA,1,2\nB,3,4\nB,5,6\n", {{{"A", 1, 2}, {"B", 3, 4}, {"B", 5, 6}}, "B"}},
      // One byte-order mark at the very start of the file is skipped, as a
      // Windows editor writes it; anywhere else it is no white space and
      // stays in the name.
      {"\uFEFF# LAST_ACTIVE:B\r\nA,1,2\r\nB,3,4\r\n", {{{"A", 1, 2}, {"B", 3, 4}}, "B"}},
      {"\uFEFFA,1,2\n", {{{"A", 1, 2}}, "A"}},
      {"\uFEFF\uFEFFA,1,2\n", {{{"\uFEFFA", 1, 2}}, "\uFEFFA"}},
      {"\uFEFF \uFEFFA,1,2\n", {{{"\uFEFFA", 1, 2}}, "\uFEFFA"}},
      {"\n\uFEFFA,1,2\n", {{{"\uFEFFA", 1, 2}}, "\uFEFFA"}},
      {"B,3,4\n\uFEFF# LAST_ACTIVE:B\n", {{{"B", 3, 4}}, "B"}},
      // Comments, blank lines, NUL bytes and invalid UTF-8 in names.
      {"# comment\n\n   \nA,1,2\n", {{{"A", 1, 2}}, "A"}},
      {std::string("a\0b,1,2\n\xFF\xFE,3,4\n", 16),
       {{{std::string("a\0b", 3), 1, 2}, {"\xFF\xFE", 3, 4}}, std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    expectLoaded(c.text, c.expected);
  }
}

TEST_F(SettingsText, CountsTheLinesItCannotRead) {
  const std::string longest(LongestSettingsLine - 4, 'n');  // with ",1,2": the longest line
  struct Case {
    std::string text;
    std::vector<std::uint64_t> first;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"# c, c, c\n\n \u3000\n# LAST_ACTIVE:x\nA,1,2\n", {}, 0},
      // Wrong field counts, and number fields that are no integer text
      // (the preset still loads: see ReadsHandEditedFiles).
      {"a\nb,1\nc,1,2,3\nd,1,2,\ne,1 000,2\nf,1,\ng,+,2\nh,1,99999999999999999999\n", {1, 2, 3}, 8},
      // Lines end at LF only: CR-only ends make one line.
      {"A,1,2\rB,3,4\r", {1}, 1},
      // The longest line, with CR before its LF, and one byte more.
      {longest + ",1,2\r\n" + longest + "x,1,2\nB,3,4", {2}, 1},
      // Comments and blank lines of any length are no unread lines.
      {"#" + std::string(3 << 20, 'c') + "\n" + std::string(3 << 20, ' ') + "\nA,1,2", {}, 0},
      {std::string(3 << 20, ' ') + "A,1,2\n" + "# LAST_ACTIVE:" + std::string(3 << 20, 'x') + "\nA,1,2\n",
       {1, 2},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const SettingsContent read = readSettingsText(c.text);
    EXPECT_EQ(read.FirstUnread, c.first);
    EXPECT_EQ(read.UnreadCount, c.count);
  }
  // What is too long never reaches the list.
  const SettingsContent read = readSettingsText(cases[3].text);
  ASSERT_EQ(read.Presets.size(), 2u);
  EXPECT_EQ(read.Presets[0].Name, longest);
  EXPECT_EQ(read.Presets[1].Name, "B");
}

TEST(UnreadNotice, NamesUpToThreeLinesAndCountsTheRest) {
  EXPECT_EQ(unreadLinesNotice(1, {3}), " ※ 設定.txt の 3 行目を読めませんでした。\n");
  EXPECT_EQ(unreadLinesNotice(2, {3, 5}), " ※ 設定.txt の 3, 5 行目を読めませんでした。\n");
  EXPECT_EQ(unreadLinesNotice(3, {3, 5, 9}), " ※ 設定.txt の 3, 5, 9 行目を読めませんでした。\n");
  EXPECT_EQ(unreadLinesNotice(5, {3, 5, 9}), " ※ 設定.txt の 3, 5, 9 行目ほか 2 行を読めませんでした。\n");
}

TEST_F(SettingsText, ActivePresetIsACopyWithItsCaps) {
  ASSERT_TRUE(loadSettingsText("# LAST_ACTIVE:B\nA,1,2\nB,3,4\n"));
  EXPECT_EQ(currentPreset, (Preset{"B", 3, 4}));
}

TEST_F(SettingsText, LinesOfAnyLengthAreReadWhole) {
  const std::string name(200000, 'n');
  expectLoaded(name + ",1,2\nB,3,4\n", {{{name, 1, 2}, {"B", 3, 4}}, name});
}

TEST_F(SettingsText, NoPresetLeavesTheActivePresetAlone) {
  EXPECT_FALSE(loadSettingsText("# LAST_ACTIVE:A\n# only comments\n"));
  EXPECT_FALSE(loadSettingsText(""));
  EXPECT_FALSE(loadSettingsText("\uFEFF"));
  EXPECT_TRUE(presets.empty());
  EXPECT_EQ(currentPreset.Name, "before");
}

TEST_F(SettingsText, WritesTheActiveNameAndOnePlainLinePerPreset) {
  presets = {{"預かり保育（新2号）", 450, 11300}};
  currentPreset = presets[0];
  const std::string defaultFile =
      "# LAST_ACTIVE:預かり保育（新2号）\n"
      "預かり保育（新2号）,450,11300\n";
  EXPECT_EQ(settingsText(), defaultFile);
  EXPECT_EQ(settingsText().size(), 82u);

  presets = {{"A", -5, std::numeric_limits<std::int64_t>::min()}, {"", 0, 1}, {"B", 3, 4}};
  currentPreset = Preset{"gone", 1, 1};
  EXPECT_EQ(settingsText(), "# LAST_ACTIVE:gone\nA,-5,-9223372036854775808\n,0,1\nB,3,4\n");
}

TEST_F(SettingsText, WhatIsWrittenLoadsBackUnchanged) {
  presets = {{"標準", 450, 11300}, {"", 0, 1}, {"x y", -7, 9}};
  currentPreset = presets[2];
  const std::vector<Preset> saved = presets;
  const std::string text = settingsText();
  currentPreset = Preset{};
  ASSERT_TRUE(loadSettingsText(text));
  EXPECT_EQ(presets, saved);
  EXPECT_EQ(currentPreset.Name, "x y");
  EXPECT_EQ(settingsText(), text);
}

TEST(StorableName, RefusesCommasAndALeadingNumberSign) {
  EXPECT_TRUE(isStorableName("標準"));
  EXPECT_TRUE(isStorableName("a#b"));
  EXPECT_FALSE(isStorableName("a,b"));
  EXPECT_FALSE(isStorableName(","));
  EXPECT_FALSE(isStorableName("#a"));
  EXPECT_FALSE(isStorableName("# LAST_ACTIVE:x"));
}

}  // namespace
