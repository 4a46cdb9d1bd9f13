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
      // A byte-order mark is no white space: the tag behind it is not seen,
      // and a preset line behind it keeps it in the name.
      {"\uFEFF# LAST_ACTIVE:B\nA,1,2\nB,3,4\n", {{{"A", 1, 2}, {"B", 3, 4}}, "A"}},
      {"\uFEFFA,1,2\n", {{{"\uFEFFA", 1, 2}}, "\uFEFFA"}},
      // Comments, blank lines, NUL bytes and invalid UTF-8 in names.
      {"# comment\n\n   \nA,1,2\n", {{{"A", 1, 2}}, "A"}},
      {std::string("a\0b,1,2\n\xFF\xFE,3,4\n", 16),
       {{{std::string("a\0b", 3), 1, 2}, {"\xFF\xFE", 3, 4}}, std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    expectLoaded(c.text, c.expected);
  }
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
