#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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

TEST(ToLower, LowerCasesLettersAndLeavesTheRest) {
  EXPECT_EQ(toLower("Q"), "q");
  EXPECT_EQ(toLower("ABCxyz019"), "abcxyz019");
  EXPECT_EQ(toLower("ÀÉ×"), "àé×");
  EXPECT_EQ(toLower("ＹＥＳ"), "ｙｅｓ");  // full-width stays full-width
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
  EXPECT_EQ(padRight("標準", 20), "標準" + std::string(18, ' '));
  EXPECT_EQ(padLeft("1,000", 12), "       1,000");
  const std::string longName(25, 'x');
  EXPECT_EQ(padRight(longName, 20), longName);
  EXPECT_EQ(padLeft("1234567890123", 12), "1234567890123");
}

}  // namespace
