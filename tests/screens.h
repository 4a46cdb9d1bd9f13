// The program's screens and dialog texts as the end-to-end tests expect
// them, byte for byte: the main screen (banner, sheet, prompt), the preset
// menu with its items, the prompts and messages of the dialogs, and the keys
// typed at the menu.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sheet.h"

// ---- Pieces of every screen ---------------------------------------------------------

// What begins every screen of the main loop and of the menu.
inline const std::string Clear = "\x1b[H\x1b[2J";
inline const std::string Rule = std::string(64, '=') + "\n";

// A line between two rules, as the banner and the menu's title are drawn.
inline std::string framed(const std::string& line) { return Rule + line + "\n" + Rule; }

// A preset as the banner and the menu show it: the caps as they are drawn
// (with their "," between groups of three digits).
struct Shown {
  std::string Name;
  std::string Daily;
  std::string Monthly;
};

inline std::string capsText(const Shown& preset) {
  return "(日額:" + preset.Daily + " / 月額:" + preset.Monthly + ")";
}

// An amount as the screens draw it: "," between groups of three digits.
inline std::string yen(std::int64_t amount) {
  std::string text = std::to_string(amount);
  const std::size_t sign = text[0] == '-' ? 1 : 0;
  for (std::size_t at = text.size(); at > sign + 3; at -= 3) {
    text.insert(at - 3, ",");
  }
  return text;
}

inline Shown shown(const Preset& preset) { return {preset.Name, yen(preset.Daily), yen(preset.Monthly)}; }

// ---- Settings files -------------------------------------------------------------------

// A preset's line in 設定.txt.
inline std::string presetLine(const Preset& preset) {
  return preset.Name + "," + std::to_string(preset.Daily) + "," + std::to_string(preset.Monthly) + "\n";
}

// The file a save of these presets writes, the one named active being the
// active preset (by default the first).
inline std::string savedFile(const std::vector<Preset>& list, const std::string& active) {
  std::string text = "# LAST_ACTIVE:" + active + "\n";
  for (const Preset& preset : list) {
    text += presetLine(preset);
  }
  return text;
}
inline std::string savedFile(const std::vector<Preset>& list) { return savedFile(list, list.front().Name); }

// The default preset, which the program makes and saves when it loads none.
// This is the one place the tests give its caps: only the runs without a
// usable settings file show it; every other test starts with presets of its
// own.
inline const Preset DefaultPreset = {"預かり保育（新2号）", 450, 11300};
inline const std::string DefaultName = DefaultPreset.Name;
inline const Shown DefaultShown = shown(DefaultPreset);
inline const std::string DefaultFile = savedFile({DefaultPreset});
inline const std::string DefaultMessage = "有効なプリセットが存在しません。デフォルト設定を生成します。\n";

// ---- The main screen --------------------------------------------------------------------

// The banner of the active preset: its line between two rules.
inline std::string bannerLine(const Shown& active) {
  return " 設定: " + active.Name + " " + capsText(active);
}
inline std::string banner(const Shown& active) { return framed(bannerLine(active)); }

// The sheet without rows.
inline const std::string Empty = "\n  [データなし] 日数を入力してください。\n";

inline const std::string TableRule =
    "----|--------------|----------------|----------------|--------------|----------\n";
inline const std::string TableHead =
    " No |   利用日数   |     利用料     |   上限額(日)   |    申請額    | 備考\n" + TableRule;

// One row of the sheet, by the printf format the sheet is drawn with.
inline std::string row(int number, long long days, const char* fee, const char* cap, const char* amount,
                       const char* note) {
  char line[512];
  std::snprintf(line, sizeof line, " %2d | %10lld   | %12s   | %12s   | %12s | %s\n", number, days, fee, cap,
                amount, note);
  return line;
}

// The last line of the sheet.
inline std::string totalLine(const char* total) {
  char line[256];
  std::snprintf(line, sizeof line, " 計 |              |                |                | %12s |\n", total);
  return line;
}

// The sheet with its rows and their total.
inline std::string table(const std::vector<std::string>& rows, const char* total) {
  std::string text = TableHead;
  for (const std::string& r : rows) {
    text += r;
  }
  return text + TableRule + totalLine(total);
}

// ---- Rows worked out under a preset's caps ---------------------------------------------------

// What a test expects to decide a row's amount: the fee itself (no note),
// days × the daily cap (日額上限) or the monthly cap (月額上限).
enum class DecidedBy { Fee, DailyCap, MonthlyCap };

// A row as a test enters it: days, fee, and what decides its amount.
struct Entry {
  std::int64_t Days = 0;
  std::int64_t Fee = 0;
  DecidedBy By = DecidedBy::Fee;
};

inline std::int64_t amountOf(const Entry& entry, const Preset& caps) {
  switch (entry.By) {
    case DecidedBy::DailyCap:
      return entry.Days * caps.Daily;
    case DecidedBy::MonthlyCap:
      return caps.Monthly;
    case DecidedBy::Fee:
      break;
  }
  return entry.Fee;
}

// The entry's line of the sheet under the caps: its cap column days × the
// daily cap, its amount and note as the entry says.
inline std::string row(int number, const Entry& entry, const Preset& caps) {
  const char* note = entry.By == DecidedBy::DailyCap     ? "日額上限"
                     : entry.By == DecidedBy::MonthlyCap ? "月額上限"
                                                         : "";
  return row(number, entry.Days, yen(entry.Fee).c_str(), yen(entry.Days * caps.Daily).c_str(),
             yen(amountOf(entry, caps)).c_str(), note);
}

// The sheet of these entries under the caps, numbered from 1, with the total
// of their amounts.
inline std::string table(const std::vector<Entry>& entries, const Preset& caps) {
  std::vector<std::string> rows;
  std::int64_t total = 0;
  for (const Entry& entry : entries) {
    rows.push_back(row(static_cast<int>(rows.size()) + 1, entry, caps));
    total += amountOf(entry, caps);
  }
  return table(rows, yen(total).c_str());
}

// The main loop's question; next is the number the next row will get.
inline std::string prompt(int next) {
  return "\n[" + std::to_string(next) + "] 日数(r:修正, d:削除, p:設定, q:終了, Enter:リセット): ";
}

inline std::string mainScreen(const Shown& active, const std::string& sheet = Empty, int next = 1) {
  return Clear + banner(active) + sheet + prompt(next);
}

// The line that the main screen and the menu show, right after the banner's
// line or the title, while the last save did not reach the file.
inline const std::string SaveFailed = " ※ 設定を保存できませんでした。変更は終了すると失われます。\n";

// A screen of the main loop or the menu as drawn while the last save failed.
inline std::string withSaveFailed(const std::string& screen) {
  std::size_t secondLine = screen.find('\n', screen.find('\n') + 1) + 1;
  return screen.substr(0, secondLine) + SaveFailed + screen.substr(secondLine);
}

// The line that names the settings file's unread lines ("3, 5 行目"), the
// one for a file too long to load, and the one that names the copy of the
// file a save kept.
inline std::string unreadNotice(const std::string& lines) {
  return " ※ 設定.txt の " + lines + "を読めませんでした。\n";
}
inline const std::string TooLongNotice = " ※ 設定.txt は 16 MiB を超えているため読めませんでした。\n";
inline std::string backupNotice(const std::string& name) {
  return " ※ 書き換える前の設定.txt を " + name + " として残しました。\n";
}

// A screen of the main loop or the menu with such a line, right after the
// banner's line or the title, after the failed-save line when that shows.
inline std::string withNotice(const std::string& screen, const std::string& notice) {
  std::size_t at = screen.find('\n', screen.find('\n') + 1) + 1;
  if (screen.compare(at, SaveFailed.size(), SaveFailed) == 0) {
    at += SaveFailed.size();
  }
  return screen.substr(0, at) + notice + screen.substr(at);
}

// ---- The row dialogs ----------------------------------------------------------------------

inline const std::string FeePrompt = "    利用料: ";
inline const std::string EditNumber = "修正する番号を入力 (Enterで戻る): ";
inline const std::string DeleteNumber = "削除する番号を入力 (Enterで戻る): ";

inline std::string newDays(int number) { return "[" + std::to_string(number) + "] 新しい日数: "; }
inline std::string newFee(int number) { return "[" + std::to_string(number) + "] 新しい利用料: "; }

// ---- The preset menu ------------------------------------------------------------------------

inline const std::string Up = "\x1b[A";
inline const std::string Down = "\x1b[B";
inline const std::string Enter = "\r";
inline const std::string Esc = "\x1b";

inline const std::string MenuTitle =
    framed("                      設定・プリセット管理                      ");
inline const std::string MenuKeys = " [↑/↓] 移動    [Enter] 適用して戻る    [1~9] 番号で即選択\n";
// The line that ends every menu screen.
inline const std::string MenuFooter =
    " [a] 新規追加   [e] 選択中を修正        [d] 選択中を削除    [Esc/q] 戻る\n";

// The name padded to 20 code points, as the menu lists it.
inline std::string padded(const std::string& name) {
  std::size_t count = 0;
  for (unsigned char c : name) {
    count += (c & 0xC0) != 0x80;
  }
  return name + std::string(count < 20 ? 20 - count : 0, ' ');
}

// The menu's line of the preset numbered number (from 1).
inline std::string menuItem(std::size_t number, const Shown& preset, bool atCursor, bool active) {
  return (atCursor ? "▶ " : "  ") + ("[" + std::to_string(number) + "]") + (active ? "*" : " ") + " " +
         padded(preset.Name) + " " + capsText(preset) + "\n";
}

// The menu screen: the cursor on items[cursor], every item named active
// marked.
inline std::string menu(const std::vector<Shown>& items, std::size_t cursor, const std::string& active) {
  std::string text = Clear + MenuTitle;
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += menuItem(i + 1, items[i], i == cursor, items[i].Name == active);
  }
  return text + std::string(64, '-') + "\n" + MenuKeys + MenuFooter;
}

// ---- The preset dialogs ----------------------------------------------------------------------

inline const std::string Pause = "Enterキーを押してください...\n";
inline const std::string BadCaps = "上限額の値が正しくありません。\n";
inline const std::string BadName = "名称に「,」を含めることや、「#」で始めることはできません。\n";
inline const std::string TakenName = "同じ名称のプリセットがすでにあります。\n";
inline const std::string OnlyPreset = "\nプリセットを全て削除することはできません。\n";

inline const std::string AddTitle = "\n--- 新規プリセット追加 ---\n";
inline const std::string AddName = "プリセット名称 (Enterのみで中止): ";
inline const std::string AddDaily = "日額上限(円): ";
inline const std::string AddMonthly = "月額上限(円): ";
inline const std::string AddHead = AddTitle + AddName;
inline const std::string AddCaps = AddDaily + AddMonthly;

inline std::string editTitle(const std::string& name) {
  return "\n--- [" + name + "] の修正 (変更しない項目は空Enter) ---\n";
}
inline std::string editName(const std::string& name) { return "新しい名称 [" + name + "]: "; }
inline std::string editDaily(const std::string& daily) { return "新しい日額上限 [" + daily + "]: "; }
inline std::string editMonthly(const std::string& monthly) { return "新しい月額上限 [" + monthly + "]: "; }
inline std::string editHead(const std::string& name) { return editTitle(name) + editName(name); }
inline std::string editCaps(const std::string& daily, const std::string& monthly) {
  return editDaily(daily) + editMonthly(monthly);
}
// The questions of the caps when editing this preset.
inline std::string editCaps(const Preset& preset) {
  return editCaps(std::to_string(preset.Daily), std::to_string(preset.Monthly));
}

inline std::string deleteQuestion(const std::string& name) {
  return "\n「" + name + "」を削除しますか？ (y/n): ";
}

// ---- Comparing output screen by screen ----------------------------------------------------

// The output cut at each screen clear: piece 0 is what comes before the
// first screen (often nothing), piece i the i-th screen from its clear on.
inline std::vector<std::string> screensOf(const std::string& output) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = output.find(Clear); at != std::string::npos; at = output.find(Clear, at + 1)) {
    pieces.push_back(output.substr(start, at - start));
    start = at;
  }
  pieces.push_back(output.substr(start));
  return pieces;
}

// A screen as quoted lines, control bytes escaped, so that trailing spaces and
// escape sequences show.
inline std::string quotedLines(const std::string& text) {
  std::ostringstream quoted;
  bool lineOpen = false;
  for (unsigned char c : text) {
    if (!lineOpen) {
      quoted << "    \"";
      lineOpen = true;
    }
    if (c == '\n') {
      quoted << "\\n\"\n";
      lineOpen = false;
    } else if (c == '"' || c == '\\') {
      quoted << '\\' << c;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      quoted << escaped;
    } else {
      quoted << c;
    }
  }
  if (lineOpen) {
    quoted << "\"\n";
  }
  return quoted.str();
}

inline std::string screenName(std::size_t index) {
  return index == 0 ? "the text before the first screen" : "screen " + std::to_string(index);
}

// Compares two outputs screen by screen; a failure names the first screen
// that differs and shows only that one, and says when the counts differ.
// Used through EXPECT_SCREENS.
inline ::testing::AssertionResult sameScreens(const char* actualExpression, const char* expectedExpression,
                                              const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  const std::vector<std::string> got = screensOf(actual);
  const std::vector<std::string> want = screensOf(expected);
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << actualExpression << " and " << expectedExpression << " differ";
  if (got.size() != want.size()) {
    failure << "; " << got.size() - 1 << " screens against " << want.size() - 1 << " expected";
  }
  std::size_t first = 0;
  while (first < got.size() && first < want.size() && got[first] == want[first]) {
    ++first;
  }
  const std::size_t common = std::min(got.size(), want.size());
  std::size_t differing = 0;
  for (std::size_t i = first; i < common; ++i) {
    differing += got[i] != want[i];
  }
  failure << "\n" << screenName(first) << " is the first that differs";
  if (differing > 1) {
    failure << "; " << differing << " of the " << common - 1 << " screens that both have differ";
  }
  failure << "\nactual:\n" << (first < got.size() ? quotedLines(got[first]) : "    (none)\n");
  failure << "expected:\n" << (first < want.size() ? quotedLines(want[first]) : "    (none)\n");
  return failure;
}

#define EXPECT_SCREENS(actual, expected) EXPECT_PRED_FORMAT2(sameScreens, actual, expected)
