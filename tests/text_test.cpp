#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Trim, RemovesEveryUnicodeWhiteSpaceButNotTheByteOrderMark) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"  q  ", "q"},
      {"\t\n\v\f\rq\r\n", "q"},
      {"\u3000q\u3000", "q"},  // ideographic space
      {"\u0085q\u00A0", "q"},  // next line, no-break space
      {"\u1680\u2000\u200A\u2028\u2029\u202F\u205Fq", "q"},
      {"\uFEFFq", "\uFEFFq"},  // the byte-order mark stays
      {"q\u200B", "q\u200B"},  // zero width space is no white space
      {"a b", "a b"},          // inner white space stays
      {"\u3000\u3000", ""},
      {"\xE3\x80", "\xE3\x80"},  // a cut-off ideographic space
      {" \xFF ", "\xFF"},        // invalid bytes are kept
      {"\xC2\x85", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
  }
}

TEST(ToLower, LowerCasesAsciiLettersAndLeavesTheRest) {
  EXPECT_EQ(toLower("Q"), "q");
  EXPECT_EQ(toLower("ABCxyz019@[`{"), "abcxyz019@[`{");
  EXPECT_EQ(toLower("ÀÉ×"), "ÀÉ×");
  EXPECT_EQ(toLower("ＹＥＳ"), "ＹＥＳ");  // a full-width Y is no y
  EXPECT_EQ(toLower("保育"), "保育");
  EXPECT_EQ(toLower("\xFFQ"), "\xFFq");
}

TEST(ParseInteger, AcceptsOnlyASignAndAsciiDigitsWithinRange) {
  struct Case {
    std::string input;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
      {"1 000", std::nullopt},
      {" 1", std::nullopt},
      {"１２", std::nullopt},  // full-width digits
      {"12a", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseInteger(c.input), c.expected) << c.input;
  }
}

TEST(ParseIntegerLoosely, ClampsWellFormedNumbersAndGivesZeroForTheRest) {
  struct Case {
    std::string input;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"+450", 450},
      {"-5", -5},
      {"1 000", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"1" + std::string(100, '0'), std::numeric_limits<std::int64_t>::max()},
      {"1_" + std::string(30, '9'), 0},  // malformed with too many digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseIntegerLoosely(c.input), c.expected) << c.input;
  }
}

TEST(Widths, CountCodePointsNotBytesOrColumns) {
  EXPECT_EQ(codePointCount("標準"), 2u);
  EXPECT_EQ(codePointCount("a\xFF"
                           "b"),
            3u);
  // An ill-formed part counts one for each of its bytes, so a name cut short
  // in the middle of a character is padded as before.
  EXPECT_EQ(codePointCount("\xE3\x81x\xF0\x9F\x98"), 6u);
  EXPECT_EQ(padRight("\xE3\x81", 4), "\xE3\x81  ");
  EXPECT_EQ(padRight("標準", 20), "標準" + std::string(18, ' '));
  EXPECT_EQ(padLeft("1,000", 12), "       1,000");
  const std::string longName(25, 'x');
  EXPECT_EQ(padRight(longName, 20), longName);
  EXPECT_EQ(padLeft("1234567890123", 12), "1234567890123");
}

TEST(DrawnName, ShowsEachControlCharacterAndIllFormedPartAsOneReplacementAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string drawn;
  };
  const std::string R = "\uFFFD";
  const Case cases[] = {
      {"標準 A-1", "標準 A-1"},
      {std::string("a\0b", 3), "a" + R + "b"},
      {"X\x1b]52;c;ZWNobyBwd25lZA==\x07", "X" + R + "]52;c;ZWNobyBwd25lZA==" + R},
      {"B\rFAKE,1,2", "B" + R + "FAKE,1,2"},
      {"\x1f\x20\x7e\x7f", R + " ~" + R},
      {"\u0080\u009B\u009F\u00A0", R + R + R + "\u00A0"},  // C1 as characters; U+00A0 is none
      {"\xC2\x9B"
       "6n",
       R + "6n"},
      // Each maximal ill-formed part is one replacement, as Python's
      // bytes.decode("utf-8", "replace") gives: a lone C1 byte (an 8-bit
      // terminal's CSI) never reaches the screen.
      {"\x9b"
       "6n",
       R + "6n"},
      {"\x9b\xff\xE3\x81", R + R + R},
      {"\xE0\x80", R + R},  // no overlong form
      {"\xF0\x90\x80"
       "A",
       R + "A"},                            // a character cut short
      {"\xED\xA0\x80", R + R + R},          // no surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // nothing above U+10FFFF
      {"a\xC0\xAF"
       "b",
       "a" + R + R + "b"},
      {"\xE3\x81\xE3\x81\x82", R + "\u3042"},
      // The bidirectional controls and the separators would reorder or
      // break the row: one replacement each. What only hides text stays.
      {"料金\u202E0003\u202C", "料金" + R + "0003" + R},
      {"x\u2066y\u2069z\u2028w\u200F", "x" + R + "y" + R + "z" + R + "w" + R},
      {"\u061C\u200E\u202A\u202B\u202D\u2067\u2068\u2029", R + R + R + R + R + R + R + R},
      {"a\u200Bb\u200Dc\u00ADd\U000E0041\u2065\u206A\u2027\u202F",
       "a\u200Bb\u200Dc\u00ADd\U000E0041\u2065\u206A\u2027\u202F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drawnName(c.name), c.drawn) << c.name;
  }
}

// ---- UTF-16 -----------------------------------------------------------------------

TEST(Utf16, Utf8ToUtf16ReplacesEachIllFormedPartOnce) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"", u""},
      {"a\r\n\x1b[H", u"a\r\n\x1b[H"},
      {"設定・プリセット管理 ▶", u"設定・プリセット管理 ▶"},
      {"\xc3\xa0\xf0\x9f\x98\x80", u"\u00e0\U0001F600"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // Stray continuation bytes, bytes that never start a character.
      {"\x80\xbfx\xc0\xc1\xf5\xff", u"\uFFFD\uFFFDx\uFFFD\uFFFD\uFFFD\uFFFD"},
      // A sequence cut short is one replacement, and the byte that cut it is
      // read again.
      {"\xe3\x81x\xe3", u"\uFFFDx\uFFFD"},
      {"\xf0\x9f\x98", u"\uFFFD"},
      // Overlong forms, surrogates and code points above U+10FFFF.
      {"\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80",
       u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", u"\uD7FF\U0010FFFF"},
  };
  for (const Case& c : cases) {
    std::u16string wide = u"<";
    appendUtf16(wide, c.utf8);
    EXPECT_EQ(wide, u"<" + c.utf16) << testing::PrintToString(c.utf8);
  }
}

TEST(Utf16, Utf16ToUtf8JoinsPairsSplitBetweenCalls) {
  const std::u16string text = u"あ\U0001F600b\U00020BB7";
  // Every way of cutting the text in two gives the same bytes.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string utf8;
    char16_t pending = 0;
    appendUtf8(utf8, std::u16string_view(text).substr(0, cut), pending);
    appendUtf8(utf8, std::u16string_view(text).substr(cut), pending);
    EXPECT_EQ(utf8,
              "あ\xf0\x9f\x98\x80"
              "b\xf0\xa0\xae\xb7")
        << "cut at " << cut;
    EXPECT_EQ(pending, 0) << "cut at " << cut;
  }
  std::string utf8;
  char16_t pending = 0;
  appendUtf8(utf8, u"x\xD83D", pending);
  EXPECT_EQ(utf8, "x");
  EXPECT_EQ(pending, u'\xD83D');
}

TEST(Utf16, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  const std::u16string lone[] = {std::u16string(u"\xDE00"
                                                u"a"),
                                 std::u16string(u"\xD83D"
                                                u"a"),
                                 std::u16string(u"\xD83D\xD83D\xDE00")};
  const std::string expected[] = {
      "\xef\xbf\xbd"
      "a",
      "\xef\xbf\xbd"
      "a",
      "\xef\xbf\xbd\xf0\x9f\x98\x80"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string utf8;
    char16_t pending = 0;
    appendUtf8(utf8, lone[i], pending);
    EXPECT_EQ(utf8, expected[i]) << i;
    EXPECT_EQ(pending, 0) << i;
  }
}

}  // namespace

namespace {

TEST(ColumnWidth, WideCharactersTakeTwoColumnsAndCombiningMarksNone) {
  struct Case {
    char32_t codePoint;
    int expected;
  };
  const Case cases[] = {
      // ASCII, Latin, the yen sign; kana, an ideograph, the ideographic space,
      // a full-width A, a half-width katakana, Hangul.
      {U'a', 1},
      {U'é', 1},
      {U'\u00A5', 1},
      {U'あ', 2},
      {U'一', 2},
      {U'\u3000', 2},
      {U'Ａ', 2},
      {U'ｱ', 1},
      {U'가', 2},
      // An emoji, a CJK extension B ideograph, the edges of the wide blocks.
      {U'\U0001F600', 2},
      {U'\U00020B9F', 2},
      {U'\u303F', 1},
      {U'\uFF61', 1},
      // A combining acute, the voicing mark, zero width space, a variation
      // selector, controls.
      {U'\u0301', 0},
      {U'\u3099', 0},
      {U'\u200B', 0},
      {U'\uFE0F', 0},
      {U'\t', 0},
      {U'\u0085', 0},
      // Wide spacing marks and ideographs far from the common blocks.
      {U'\U00016FF0', 2},
      {U'\U00016FF1', 2},
      {U'\U00018D00', 2},
      {U'\U00018D08', 2},
      // Marks of other scripts: Thai (its SARA AM is a letter), Devanagari
      // (its spacing vowel signs are one column), Syriac; an enclosing mark.
      {U'\u0E35', 0},
      {U'\u0E48', 0},
      {U'\u0E33', 1},
      {U'\u094D', 0},
      {U'\u093F', 1},
      {U'\u0730', 0},
      {U'\u20DD', 0},
      // A mark that is East Asian Wide too takes no column.
      {U'\u302A', 0},
      // East Asian Ambiguous is one column; the wide block goes on after it.
      {U'\u3248', 1},
      {U'\u324F', 1},
      {U'\u3250', 2},
      // The soft hyphen is shown; the other format characters are not.
      {U'\u00AD', 1},
      {U'\u2060', 0},
      {U'\U000E0001', 0},
      // The Hangul vowels and finals join the leading consonant.
      {U'\u1100', 2},
      {U'\u1160', 0},
      {U'\u11FF', 0},
      {U'\uD7B0', 0},
      {U'\uD7FB', 0},
      // Unassigned ideographs of plane 3 are wide already.
      {U'\U0003FFFD', 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columnWidth(c.codePoint), c.expected) << std::hex << static_cast<unsigned>(c.codePoint);
  }
}

TEST(ColumnWidth, NamesInScriptsWithMarksTakeTheColumnsOfTheirBaseCharacters) {
  struct Case {
    std::string_view name;
    int columns;
  };
  const Case cases[] = {
      {"ที่ทำงานที่ดี", 8},  // 13 code points, 5 of them marks above
      {"हिन्दी", 5},     // the virama takes no column
  };
  for (const Case& c : cases) {
    int columns = 0;
    for (std::size_t pos = 0; pos < c.name.size();) {
      Utf8Unit unit = decodeUtf8(c.name, pos);
      columns += columnWidth(unit.CodePoint);
      pos += unit.Length;
    }
    EXPECT_EQ(columns, c.columns) << c.name;
  }
}

}  // namespace
