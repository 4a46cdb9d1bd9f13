/*
 * Checks how settings text is read and written, how the notice lines are built from SettingsNews,
 * and how the settings file is loaded and saved on disk. Most cases are tables that pair input
 * text with the presets and active name it must give, and each one is traced on failure. The disk
 * cases run in a fresh temporary folder whose "working" subfolder is the current directory, so the
 * fallback to the working directory's file can be exercised. A save takes the SettingsFile that
 * readSettingsFile filled in and consults its Known and TooLong fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "files.h"
#include "read_whole_file.h"
#include "record_printers.h"
#include "settings-file.h"
#include "settings-notices.h"
#include "sheet.h"

namespace {

// What one load must give: the presets in file order, and the name of the preset that activePreset
// picks.
struct Expected {
  std::vector<Preset> presets;
  std::string active;
};

// Fails fatally when no preset is active, so text without any preset belongs in
// NoPresetMakesNoneActive instead.
void expectLoaded(const std::string& text, const Expected& expected) {
  SCOPED_TRACE(text);
  const SettingsContent read = readSettingsText(text);
  EXPECT_EQ(read.Presets, expected.presets);
  const std::optional<Preset> active = activePreset(read);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Name, expected.active);
}

TEST(SettingsText, ReadsHandEditedFiles) {
  // A number field beyond the 64-bit range reads as Max (case "k"); text that is no integer, such
  // as "1 000", "abc" or an empty field, reads as 0.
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
  // With no tag, or a tag naming no preset, the first preset is active; with duplicate names, the
  // first of them wins.
  for (const Case& c : cases) {
    expectLoaded(c.text, c.expected);
  }
}

TEST(SettingsText, CountsTheLinesItCannotRead) {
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
  // FirstUnread holds the 1-based numbers of at most three unread lines; UnreadCount counts all of
  // them. In the second case eight lines give {1, 2, 3} and 8, including "e,1 000,2", whose preset
  // still loads.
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

TEST(SettingsText, ActivePresetIsACopyWithItsCaps) {
  // The result carries both caps of the named preset, not only its name.
  EXPECT_EQ(activePreset(readSettingsText("# LAST_ACTIVE:B\nA,1,2\nB,3,4\n")), (Preset{"B", 3, 4}));
}

TEST(SettingsText, LinesOfAnyLengthAreReadWhole) {
  const std::string name(200000, 'n');
  // With no tag, the first preset, which is the one with the 200,000-byte name, is the active one.
  expectLoaded(name + ",1,2\nB,3,4\n", {{{name, 1, 2}, {"B", 3, 4}}, name});
}

TEST(SettingsText, NoPresetMakesNoneActive) {
  // With no preset, a tag naming one is ignored; empty text and a lone byte-order mark load
  // nothing either.
  for (const char* text : {"# LAST_ACTIVE:A\n# only comments\n", "", "\uFEFF"}) {
    SCOPED_TRACE(text);
    const SettingsContent read = readSettingsText(text);
    EXPECT_TRUE(read.Presets.empty());
    EXPECT_EQ(activePreset(read), std::nullopt);
  }
}

TEST(SettingsText, WritesTheActiveNameAndOnePlainLinePerPreset) {
  const std::string defaultFile =
      "# LAST_ACTIVE:預かり保育（新2号）\n"
      "預かり保育（新2号）,450,11300\n";
  // The tag line comes first, then one "name,daily,monthly" line per preset, with no spaces or
  // digit grouping, each ending in LF.
  EXPECT_EQ(settingsText({{"預かり保育（新2号）", 450, 11300}}, "預かり保育（新2号）"), defaultFile);
  // Pins the exact byte count of the default file as written.
  EXPECT_EQ(defaultFile.size(), 82u);
  EXPECT_EQ(
      settingsText({{"A", -5, std::numeric_limits<std::int64_t>::min()}, {"", 0, 1}, {"B", 3, 4}}, "gone"),
      "# LAST_ACTIVE:gone\nA,-5,-9223372036854775808\n,0,1\nB,3,4\n");
}

TEST(SettingsText, WhatIsWrittenLoadsBackUnchanged) {
  // An empty name and a space inside a name must survive the round trip too.
  const std::vector<Preset> saved = {{"標準", 450, 11300}, {"", 0, 1}, {"x y", -7, 9}};
  const std::string text = settingsText(saved, "x y");
  const SettingsContent read = readSettingsText(text);
  EXPECT_EQ(read.Presets, saved);
  EXPECT_EQ(activePreset(read), saved[2]);
  EXPECT_EQ(read.UnreadCount, 0u);
  // Writing the loaded content again gives back the identical bytes.
  EXPECT_EQ(settingsText(read.Presets, read.ActiveName), text);
}

TEST(StorableName, RefusesCommasAndALeadingNumberSign) {
  // A comma anywhere would split the fields, and a leading '#' would make the line a comment or a
  // tag; '#' elsewhere is allowed.
  EXPECT_TRUE(isStorableName("標準"));
  EXPECT_TRUE(isStorableName("a#b"));
  EXPECT_FALSE(isStorableName("a,b"));
  EXPECT_FALSE(isStorableName(","));
  EXPECT_FALSE(isStorableName("#a"));
  EXPECT_FALSE(isStorableName("# LAST_ACTIVE:x"));
}

TEST(SettingsNotices, TellAFailedSaveByHowItEnded) {
  const std::string failed = " ※ 設定を保存できませんでした。変更は終了すると失われます。\n";
  struct Case {
    std::optional<Saved> save;
    std::string lines;
  };
  const std::string inUse = " ※ 設定.txt を他のプログラムが開いているため書き込めませんでした。\n";
  // No save yet, or a Lasting one, gives no line; Unsure and Failed give the general failure line;
  // InUse adds its own line after that one.
  const std::vector<Case> cases = {{std::nullopt, ""},
                                   {Saved::Lasting, ""},
                                   {Saved::Unsure, failed},
                                   {Saved::Failed, failed},
                                   {Saved::InUse, failed + inUse}};
  for (const Case& c : cases) {
    SettingsNews news;
    news.LastSave = c.save;
    EXPECT_EQ(saveFailureLines(news), c.lines);
  }
}

TEST(SettingsNotices, NameUpToThreeUnreadLinesAndCountTheRest) {
  struct Case {
    std::uint64_t count;
    std::vector<std::uint64_t> first;
    std::string lines;
  };
  // Beyond three unread lines, the rest are counted: 5 unread with three named gives "ほか 2 行", as
  // 5 - 3.
  const std::vector<Case> cases = {
      {0, {}, ""},
      {1, {3}, " ※ 設定.txt の 3 行目を読めませんでした。\n"},
      {2, {3, 5}, " ※ 設定.txt の 3, 5 行目を読めませんでした。\n"},
      {3, {3, 5, 9}, " ※ 設定.txt の 3, 5, 9 行目を読めませんでした。\n"},
      {5, {3, 5, 9}, " ※ 設定.txt の 3, 5, 9 行目ほか 2 行を読めませんでした。\n"},
  };
  for (const Case& c : cases) {
    SettingsNews news;
    news.UnreadCount = c.count;
    news.FirstUnread = c.first;
    EXPECT_EQ(settingsNewsLines(news), c.lines);
  }
}

TEST(SettingsNotices, TellTheFailedSaveThenWhyPresetsMayBeMissingThenWhereTheFileWasKept) {
  const SettingsNews news{.LastSave = Saved::Failed,
                          .TooLong = true,
                          .UnreadCount = 1,
                          .FirstUnread = {2},
                          .CopyName = "設定_バックアップ_20261217-093000.txt"};
  // Order of the lines: save failure, file too long, unread lines, then the name of the kept copy.
  EXPECT_EQ(settingsNewsLines(news),
            " ※ 設定を保存できませんでした。変更は終了すると失われます。\n"
            " ※ 設定.txt は 16 MiB を超えているため読めませんでした。\n"
            " ※ 設定.txt の 2 行目を読めませんでした。\n"
            " ※ 書き換える前の設定.txt を 設定_バックアップ_20261217-093000.txt として残しました。\n");
}

// A fresh folder for a settings file, and another made the working
// directory (where a load looks when the file cannot be read) until the end.
class SettingsFileRead : public ::testing::Test {
 protected:
  // The random number and the test name keep Roots apart. Leftovers are removed before the folders
  // are made, and error_code overloads keep failures from throwing. Previous is saved for
  // TearDown.
  void SetUp() override {
    std::error_code error;
    Previous = std::filesystem::current_path(error);
    Root = std::filesystem::temp_directory_path(error) /
           ("hoiku-settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(Root, error);
    ASSERT_TRUE(std::filesystem::create_directories(Root / "beside", error)) << Root;
    ASSERT_TRUE(std::filesystem::create_directories(Root / "working", error));
    std::filesystem::current_path(Root / "working", error);
    ASSERT_FALSE(error);
  }
  void TearDown() override {
    std::error_code error;
    // The old directory is restored before Root is removed, so that Root is not the current
    // directory at removal.
    std::filesystem::current_path(Previous, error);
    std::filesystem::remove_all(Root, error);
  }
  static std::filesystem::path named(const std::filesystem::path& folder) {
    // A u8 literal, so that the non-ASCII name is taken as UTF-8 on every platform.
    return folder / std::filesystem::path(u8"設定.txt");
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode keeps each "\n" as one byte, with no CRLF translation on Windows.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // As the program names it: UTF-8.
  std::string path() const {
    const std::u8string folder = (Root / "beside").u8string();
    // "/x" stands for a file inside "beside", so pathBeside puts SettingsFileName in that folder.
    // The u8string is copied byte by byte into a plain string.
    return pathBeside(std::string(folder.begin(), folder.end()) + "/x", SettingsFileName);
  }

  std::filesystem::path Previous;
  std::filesystem::path Root;
};

TEST_F(SettingsFileRead, KnowsTheFileOnlyAfterAWholeLoad) {
  enum class At { Missing, Bytes, Directory, TooLong };
  struct Case {
    const char* what;
    At beside;
    std::string bytes;
    std::optional<std::string> working;  // the working directory's file
    std::vector<Preset> presets;
    std::optional<std::string> known;
  };
  const std::vector<Preset> a = {{"A", 1, 2}};
  const std::vector<Preset> b = {{"B", 3, 4}};
  // Known is "" when no file is found or it is empty, and the exact bytes when every line loads.
  // It is nullopt when the file held comments only, had an unread line, or the beside path was a
  // directory or too long; in those last cases the working directory's presets are still used.
  const std::vector<Case> cases = {
      {"no file anywhere", At::Missing, "", std::nullopt, {}, ""},
      {"a whole file", At::Bytes, "A,1,2\n", "B,3,4\n", a, "A,1,2\n"},
      {"an empty file", At::Bytes, "", std::nullopt, {}, ""},
      {"comments only", At::Bytes, "# c\n", std::nullopt, {}, std::nullopt},
      {"an unread line", At::Bytes, "A,1,2\nx\n", std::nullopt, a, std::nullopt},
      {"none beside, the working directory's", At::Missing, "", "B,3,4\n", b, "B,3,4\n"},
      {"a directory beside", At::Directory, "", "B,3,4\n", b, std::nullopt},
      {"a directory beside, none working", At::Directory, "", std::nullopt, {}, std::nullopt},
      {"too long beside", At::TooLong, "", "B,3,4\n", b, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code error;
    // remove_all, since the previous case may have left a directory here; the working folder only
    // ever holds a file.
    std::filesystem::remove_all(named(Root / "beside"), error);
    std::filesystem::remove(named(Root / "working"), error);
    switch (c.beside) {
      case At::Missing:
        break;
      case At::Bytes:
        write(named(Root / "beside"), c.bytes);
        break;
      case At::Directory:
        std::filesystem::create_directory(named(Root / "beside"), error);
        break;
      case At::TooLong:
        // LongestSettingsFile - 6 newlines plus the 7 bytes "A,1,2\n\n" make the file one byte
        // over the limit.
        write(named(Root / "beside"), std::string(LongestSettingsFile - 6, '\n') + "A,1,2\n\n");
        break;
    }
    if (c.working) {
      write(named(Root / "working"), *c.working);
    }
    const SettingsFile file = readSettingsFile(path());
    EXPECT_EQ(file.Content.Presets, c.presets);
    EXPECT_EQ(file.Known, c.known);
    EXPECT_EQ(file.TooLong, c.beside == At::TooLong);
  }
}

TEST_F(SettingsFileRead, ASaveThatReachedTheFileIsKnownAndATooLongFileIsNeverWritten) {
  // No file exists yet, so Known starts as "".
  SettingsFile file = readSettingsFile(path());
  ASSERT_EQ(file.Known, "");
  const std::string text = settingsText({{"A", 1, 2}}, "A");
  EXPECT_TRUE(reachedFile(saveSettingsFile(path(), text, file).Result));
  // A save that reached the file records the written text as Known.
  EXPECT_EQ(file.Known, text);
  std::string content;
  ASSERT_EQ(readWholeFile(path(), content), Found::File);
  EXPECT_EQ(content, text);

  // With TooLong set, a save must leave both the file on disk and Known as they were.
  file.TooLong = true;
  EXPECT_FALSE(reachedFile(saveSettingsFile(path(), "B,3,4\n", file).Result));
  EXPECT_EQ(file.Known, text);
  ASSERT_EQ(readWholeFile(path(), content), Found::File);
  EXPECT_EQ(content, text);
}

}  // namespace
