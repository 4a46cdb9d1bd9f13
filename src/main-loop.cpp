// What main.h declares; the entry point is main.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "drawn-rows.h"
#include "main.h"
#include "settings.h"
#include "sheet.h"
#include "text.h"

namespace {

const char* const TableRule =
    "----|--------------|----------------|----------------|--------------|----------\n";

// Kept from one screen to the next, so that each screen formats only the
// rows that changed, however long the sheet grows.
DrawnRows drawnSheet;

// Asks for the number of an existing row: nothing on an empty sheet (no
// question asked) or for an answer that names no row.
std::optional<std::int64_t> askRowNumber(LineReader& reader, std::string_view prompt) {
  if (history.empty()) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> number = parseIntegerAtLeast(ask(reader, prompt), 1);
  return number && *number <= static_cast<std::int64_t>(history.size()) ? number : std::nullopt;
}

}  // namespace

void printHeader() {
  out(ScreenRule);
  out(" 設定: " + drawnName(currentPreset.Name) + " (日額:" + format(currentPreset.Daily) +
      " / 月額:" + format(currentPreset.Monthly) + ")\n");
  printSettingsNews();
  out(ScreenRule);
}

void printTable() {
  if (history.empty()) {
    out("\n  [データなし] 日数を入力してください。\n");
    return;
  }
  out(" No |   利用日数   |     利用料     |   上限額(日)   |    申請額    | 備考\n");
  out(TableRule);
  out(drawRows(drawnSheet, history, currentPreset.Daily));
  Exact total;
  for (const Record& row : history) {
    total = total + exact(row.Amount);
  }
  out(TableRule);
  out(" 計 |              |                |                | " + padLeft(formatExact(total), 12) + " |\n");
}

namespace {

// The row dialogs of the commands r and d.
void handleEdit(LineReader& reader) {
  std::optional<std::int64_t> number = askRowNumber(reader, "修正する番号を入力 (Enterで戻る): ");
  if (!number) {
    return;
  }
  const std::string tag = "[" + std::to_string(*number) + "] ";
  std::optional<std::int64_t> days = parseIntegerAtLeast(ask(reader, tag + "新しい日数: "), 1);
  if (!days) {
    return;
  }
  std::optional<std::int64_t> fee = parseIntegerAtLeast(ask(reader, tag + "新しい利用料: "), 0);
  if (!fee) {
    return;
  }
  history[static_cast<std::size_t>(*number - 1)] = calculate(*days, *fee);
}

void handleDelete(LineReader& reader) {
  std::optional<std::int64_t> number = askRowNumber(reader, "削除する番号を入力 (Enterで戻る): ");
  if (!number) {
    return;
  }
  history.erase(history.begin() + (*number - 1));
}

// A days entry: the days already typed, the fee asked for.
void handleDaysEntry(LineReader& reader, std::string_view text) {
  std::optional<std::int64_t> days = parseIntegerAtLeast(text, 1);
  if (!days) {
    return;
  }
  std::optional<std::int64_t> fee = parseIntegerAtLeast(ask(reader, "    利用料: "), 0);
  if (!fee) {
    return;
  }
  history.push_back(calculate(*days, *fee));
}

}  // namespace

void startUp() {
  setUpConsole("預かり保育料 申請額計算");
  loadConfig();
  if (presets.empty()) {
    out("有効なプリセットが存在しません。デフォルト設定を生成します。\n");
    presets.push_back(Preset{"預かり保育（新2号）", 450, 11300});
    activatePreset(presets.back());
    saveConfig();
  }
}

void runMainLoop(LineReader& reader) {
  for (;;) {
    clearScreen();
    printHeader();
    printTable();
    const std::string prompt = "\n[" + std::to_string(history.size() + 1) +
                               "] 日数(r:修正, d:削除, p:設定, q:終了, Enter:リセット): ";
    std::string line;
    if (!readLine(reader, prompt, line)) {
      // End of input, a read error or an over-long line: the run ends as
      // after q, with the prompt's line ended.
      endPromptLine();
      break;
    }
    std::string text = toLower(trim(line));
    if (text == "q") {
      break;
    }
    if (text.empty()) {
      history.clear();
    } else if (text == "p") {
      handlePresetMenu(reader);
    } else if (text == "r") {
      handleEdit(reader);
    } else if (text == "d") {
      handleDelete(reader);
    } else {
      handleDaysEntry(reader, text);
    }
  }
  // A change told as unsaved may be saved now: a program that kept the file
  // from being written may have let it go.
  saveConfigAgainIfFailed();
  flushOutput();
}
