// The preset menu of the command p and its dialogs: choosing the active
// preset, adding, editing and deleting presets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "settings-file.h"
#include "settings.h"
#include "sheet.h"
#include "text.h"

namespace {

// A signed count, so that it compares with the index -1 of isNameTaken and with the cursor, and
// presetCount() - 1 stays an ordinary number.
std::int64_t presetCount() { return static_cast<std::int64_t>(presets.size()); }

// ---- The preset dialogs -----------------------------------------------------

const char* const UnstorableNameMessage = "名称に「,」を含めることや、「#」で始めることはできません。\n";
const char* const TakenNameMessage = "同じ名称のプリセットがすでにあります。\n";

// True when a preset other than the one at index (none: -1) bears the name.
bool isNameTaken(std::string_view name, std::int64_t index) {
  // With index -1 no preset is skipped, so every existing name counts as taken; presetAdd relies
  // on this.
  for (std::int64_t i = 0; i < presetCount(); ++i) {
    if (i != index && presets[static_cast<std::size_t>(i)].Name == name) {
      return true;
    }
  }
  return false;
}

// The message that refuses the name, or none when the name can be given.
const char* nameRefusal(std::string_view name, std::int64_t index) {
  // The name is checked for storability first, so a name that has a comma and is also taken is
  // refused with the comma message.
  if (!isStorableName(name)) {
    return UnstorableNameMessage;
  }
  return isNameTaken(name, index) ? TakenNameMessage : nullptr;
}

// Waits for Enter after an error message of the dialogs.
void pauseShort(LineReader& reader) { ask(reader, "Enterキーを押してください...\n"); }

void presetAdd(LineReader& reader) {
  out("\n--- 新規プリセット追加 ---\n");
  std::string name = ask(reader, "プリセット名称 (Enterのみで中止): ");
  if (name.empty()) {
    return;
  }
  if (const char* refusal = nameRefusal(name, -1)) {
    out(refusal);
    pauseShort(reader);
    return;
  }
  // Both limits are asked before either is checked, so a wrong daily limit is only told after the
  // monthly one is typed. The daily limit may be 0; the monthly limit must be at least 1.
  std::optional<std::int64_t> daily = parseIntegerAtLeast(ask(reader, "日額上限(円): "), 0);
  std::optional<std::int64_t> monthly = parseIntegerAtLeast(ask(reader, "月額上限(円): "), 1);
  if (!daily || !monthly) {
    out("上限額の値が正しくありません。\n");
    pauseShort(reader);
    return;
  }
  // Nothing reaches presets or the file unless the name and both limits pass.
  presets.push_back(Preset{name, *daily, *monthly});
  saveConfig();
}

void presetEdit(LineReader& reader, std::int64_t index) {
  Preset& preset = presets[static_cast<std::size_t>(index)];
  // Copied before the name can change, so the check below can still see whether this was the
  // preset in use.
  const std::string oldName = preset.Name;
  out("\n--- [" + drawnName(preset.Name) + "] の修正 (変更しない項目は空Enter) ---\n");
  std::string name = ask(reader, "新しい名称 [" + drawnName(preset.Name) + "]: ");
  if (!name.empty()) {
    if (const char* refusal = nameRefusal(name, index)) {
      out(refusal);
    } else {
      preset.Name = name;
    }
  }
  std::string daily = ask(reader, "新しい日額上限 [" + std::to_string(preset.Daily) + "]: ");
  // An empty or non-integer answer leaves the old value, so each field can be kept on its own.
  if (std::optional<std::int64_t> value = parseIntegerAtLeast(daily, 0)) {
    preset.Daily = *value;
  }
  std::string monthly = ask(reader, "新しい月額上限 [" + std::to_string(preset.Monthly) + "]: ");
  if (std::optional<std::int64_t> value = parseIntegerAtLeast(monthly, 1)) {
    preset.Monthly = *value;
  }
  // The preset in use stays in use when it is renamed, and a preset renamed
  // to the name in use becomes the one in use.
  if (oldName == currentPreset.Name || preset.Name == currentPreset.Name) {
    // Copies the edited limits into currentPreset, so the sheet's later rows use them.
    activatePreset(preset);
  }
  saveConfig();
}

void presetDelete(LineReader& reader, std::int64_t index) {
  // Refusing to remove the last preset keeps presets non-empty, and that is what makes
  // presets.front() below valid.
  if (presets.size() < 2) {
    out("\nプリセットを全て削除することはできません。\n");
    pauseShort(reader);
    return;
  }
  // A copy, because erase moves or destroys the element a reference would point to.
  std::string name = presets[static_cast<std::size_t>(index)].Name;
  // Only an answer that lowercases to "y" deletes; an empty answer or any other answer keeps the
  // preset.
  std::string answer = toLower(ask(reader, "\n「" + drawnName(name) + "」を削除しますか？ (y/n): "));
  if (answer != "y") {
    return;
  }
  presets.erase(presets.begin() + index);
  if (name == currentPreset.Name) {
    activatePreset(presets.front());
  }
  saveConfig();
}

// ---- The menu -------------------------------------------------------------------

bool isActive(const Preset& preset) { return preset.Name == currentPreset.Name; }

void drawPresetMenu(std::int64_t cursor) {
  clearScreen();
  out(ScreenRule);
  out("                      設定・プリセット管理                      \n");
  printSettingsNews();
  out(ScreenRule);
  // The rows are numbered from 1 to match the digit keys. ▶ marks the cursor and * marks the
  // preset whose name is in use.
  for (std::int64_t i = 0; i < presetCount(); ++i) {
    const Preset& preset = presets[static_cast<std::size_t>(i)];
    out(std::string(i == cursor ? "▶ [" : "  [") + std::to_string(i + 1) +
        (isActive(preset) ? "]* " : "]  ") + padRight(drawnName(preset.Name), 20) +
        " (日額:" + format(preset.Daily) + " / 月額:" + format(preset.Monthly) + ")\n");
  }
  out("----------------------------------------------------------------\n");
  out(" [↑/↓] 移動    [Enter] 適用して戻る    [1~9] 番号で即選択\n");
  out(" [a] 新規追加   [e] 選択中を修正        [d] 選択中を削除    [Esc/q] 戻る\n");
}

void applyPreset(std::int64_t index) {
  activatePreset(presets[static_cast<std::size_t>(index)]);
  saveConfig();
}

}  // namespace

// Reads raw keys with getch rather than lines. The cursor starts on the preset in use, or on 0 if
// no name matches, and the menu is drawn again after every key.
void handlePresetMenu(LineReader& reader) {
  auto active = std::ranges::find_if(presets, isActive);
  std::int64_t cursor = active == presets.end() ? 0 : active - presets.begin();
  for (;;) {
    drawPresetMenu(cursor);
    int key = getch();
    if (key == KeyExtended) {
      int second = getch();
      // The up and down moves are clamped, so the cursor stays within 0 to presetCount() - 1.
      if (second == KeyUp && cursor > 0) {
        --cursor;
      } else if (second == KeyDown && cursor < presetCount() - 1) {
        ++cursor;
      }
    } else if (key == KeyEnter) {
      applyPreset(cursor);
      return;
    } else if (key == KeyEscape || isLetterKey(key, 'q')) {
      return;
    } else if (key >= '1' && key <= '9' && key - '1' < presetCount()) {
      applyPreset(key - '1');
      return;
    } else if (isLetterKey(key, 'a')) {
      presetAdd(reader);
      // This puts the cursor on the last row, which is the new preset when one was added and the
      // previous last preset when the dialog stopped.
      cursor = presetCount() - 1;
    } else if (isLetterKey(key, 'e')) {
      presetEdit(reader, cursor);
    } else if (isLetterKey(key, 'd')) {
      presetDelete(reader, cursor);
      // This keeps the cursor on a row after the deletion. For example, with three presets and the
      // cursor on 2, a deletion leaves two presets and the cursor moves to 1.
      if (cursor >= presetCount()) {
        cursor = presetCount() - 1;
      }
    }
  }
}
