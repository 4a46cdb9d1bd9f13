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

TEST_F(SettingsText, PiecesCutAnywhereReadLikeTheWholeText) {
  // The file is read in pieces: lines, characters, the tag and the
  // byte-order mark may be cut between two of them.
  const std::string texts[] = {
      "\uFEFF# LAST_ACTIVE:\u3000B\u3000\r\nA,1,2\r\n\u3000 B , 300 , +5000 \r\n",
      "# comment, with, many, commas\nx,1,2,3\n# LAST_ACTIVE:y\ny,5,6\nno comma\n\u3000\u3000\n,7,8",
      "#LAST_ACTIVE:x\n# LAST_ACTIVE\n# LAST_ACTIVE:x\nx,1,2\n\xEF\xBB,3,4\n\xE3\x80,5,6\n",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(loadSettingsText(text));
    const std::vector<Preset> whole = presets;
    const Preset active = currentPreset;
    for (std::size_t size : {1, 2, 3, 5, 13}) {
      SettingsLoad load;
      for (std::size_t at = 0; at < text.size(); at += size) {
        feedSettings(load, std::string_view(text).substr(at, size));
      }
      ASSERT_TRUE(finishSettings(load));
      EXPECT_EQ(presets, whole) << size << ": " << text;
      EXPECT_EQ(currentPreset, active) << size << ": " << text;
    }
  }
}

TEST_F(SettingsText, KeepsNoLineThatCanBeNothingKept) {
  // While a comment or a line of four fields is read, nothing of it is held.
  SettingsLoad load;
  feedSettings(load, "# a long comment, ");
  EXPECT_TRUE(load.Skipping);
  feedSettings(load, std::string(1 << 20, 'x'));
  EXPECT_LT(load.Line.capacity(), 1000u);
  feedSettings(load, "\na,b,c,");
  EXPECT_TRUE(load.Skipping);
  feedSettings(load, std::string(1 << 20, 'y'));
  EXPECT_LT(load.Line.capacity(), 1000u);
  feedSettings(load, "\n\u3000 \u3000");
  EXPECT_EQ(load.Line, "");
  feedSettings(load, "# LAST_ACT");
  EXPECT_FALSE(load.Skipping);
  feedSettings(load, "IVE:z\nz,1,2\n");
  ASSERT_TRUE(finishSettings(load));
  EXPECT_EQ(presets, (std::vector<Preset>{{"z", 1, 2}}));
}

// Loads the text in pieces of the given size; the load as it ends.
SettingsLoad loadInPieces(std::string_view text, std::size_t size) {
  SettingsLoad load;
  for (std::size_t at = 0; at < text.size(); at += size) {
    feedSettings(load, text.substr(at, size));
  }
  finishSettings(load);
  return load;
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
    for (std::size_t size : {std::size_t{7}, std::size_t{65536}, c.text.size()}) {
      SettingsLoad load = loadInPieces(c.text, size);
      EXPECT_EQ(load.FirstUnread, c.first) << size;
      EXPECT_EQ(load.UnreadCount, c.count) << size;
    }
  }
  // What is too long never reaches the list.
  SettingsLoad load = loadInPieces(cases[3].text, 65536);
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].Name, longest);
  EXPECT_EQ(presets[1].Name, "B");
}

TEST_F(SettingsText, HoldsNoMoreOfALineThanTheLongestLine) {
  for (const std::string& start : {std::string(""), std::string("a,b"), std::string("# LAST_ACTIVE:")}) {
    SCOPED_TRACE(start);
    SettingsLoad load;
    feedSettings(load, "A,1,2\n" + start);
    for (int i = 0; i < 64; ++i) {
      feedSettings(load, std::string(1 << 16, 'x'));
      EXPECT_LE(load.Line.capacity(), LongestSettingsLine + (1 << 17));
    }
    feedSettings(load, "\nB,3,4\n");
    EXPECT_EQ(load.UnreadCount, 1u);
    EXPECT_LT(load.Line.capacity(), 5000u);
  }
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
