// The settings file: where it lies, reading it into the presets and writing
// them back.
#include "settings.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "sheet.h"
#include "text.h"

// ---- The settings file ------------------------------------------------------

std::string getConfigFilePath() {
  std::string executable = executablePath();
  if (executable.empty()) {
    return SettingsFileName;
  }
  return pathBeside(executable, SettingsFileName);
}

// ---- Reading settings text --------------------------------------------------------

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// A number field: an integer text gives its value; any other text gives
// the value of the number rule and makes the line unread.
std::int64_t readNumberField(std::string_view field, bool& unread) {
  field = trim(field);
  if (std::optional<std::int64_t> value = parseInteger(field)) {
    return *value;
  }
  unread = true;
  return parseIntegerLoosely(field);
}

// One line of the settings file, without its line end: unread when it is
// none of the kinds (or longer than the loader reads).
void readSettingsLine(std::string_view line, bool& unread, SettingsContent& read) {
  const bool tooLong = line.size() > LongestSettingsLine;
  line = trim(line);
  if (line.empty()) {
    return;
  }
  if (line[0] == '#' && !line.starts_with(ActiveNameTag)) {
    return;  // a comment, however long
  }
  if (tooLong) {
    unread = true;
    return;
  }
  if (line[0] == '#') {
    read.ActiveName = trim(line.substr(ActiveNameTag.size()));
    return;
  }
  std::size_t first = line.find(',');
  std::size_t second = first == std::string_view::npos ? first : line.find(',', first + 1);
  if (second == std::string_view::npos || line.find(',', second + 1) != std::string_view::npos) {
    unread = true;
    return;
  }
  std::int64_t daily = readNumberField(line.substr(first + 1, second - first - 1), unread);
  std::int64_t monthly = readNumberField(line.substr(second + 1), unread);
  read.Presets.push_back(Preset{std::string(trim(line.substr(0, first))), daily, monthly});
}

}  // namespace

SettingsContent readSettingsText(std::string_view text) {
  SettingsContent read;
  // Room for the most presets the text can hold, each line with two commas,
  // at once: grown step by step, the list would take twice its size of fresh
  // memory while it moves.
  const auto commas = std::count(text.begin(), text.end(), ',');
  const auto lineFeeds = std::count(text.begin(), text.end(), '\n');
  read.Presets.reserve(static_cast<std::size_t>(std::min(commas / 2, lineFeeds + 1)));
  // A byte-order mark, as Windows editors write it, at the very start of the
  // file is no part of the text.
  if (text.starts_with(ByteOrderMark)) {
    text.remove_prefix(ByteOrderMark.size());
  }
  for (std::uint64_t number = 1; !text.empty(); ++number) {
    const std::size_t lineFeed = text.find('\n');
    std::string_view line = text.substr(0, lineFeed);
    text.remove_prefix(lineFeed == std::string_view::npos ? text.size() : lineFeed + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    bool unread = false;
    readSettingsLine(line, unread, read);
    if (unread) {
      if (read.FirstUnread.size() < 3) {
        read.FirstUnread.push_back(number);
      }
      ++read.UnreadCount;
    }
  }
  return read;
}

namespace {

// Makes the presets read the run's presets, and the first that bears the
// active name (or the first one) the active preset. False, with presets
// empty and currentPreset unchanged, when there is none.
bool takePresets(SettingsContent& read) {
  presets = std::move(read.Presets);
  if (presets.empty()) {
    return false;
  }
  currentPreset = presets.front();
  for (const Preset& preset : presets) {
    if (preset.Name == read.ActiveName) {
      currentPreset = preset;
      break;
    }
  }
  return true;
}

}  // namespace

bool loadSettingsText(std::string_view text) {
  SettingsContent read = readSettingsText(text);
  return takePresets(read);
}

namespace {

// What the run knows of the settings file, and what the screens tell of it.
struct SettingsFile {
  // What the file holds: after a whole load (no file, an empty one, or one
  // whose every line was read and that gave a preset) the file's bytes,
  // after a save that reached the file the bytes it wrote. None after a load
  // that was not whole.
  std::optional<std::string> Known;
  bool TooLong = false;         // the file beside the program: not loaded, never written
  bool LastSaveFailed = false;  // or its lasting is not sure
  std::string CopyName;         // of the latest copy a save kept
  std::uint64_t UnreadCount = 0;
  std::vector<std::uint64_t> FirstUnread;
};

SettingsFile settingsFile;

}  // namespace

void loadConfig() {
  // What an earlier load of this process knew is gone (the fuzz targets load
  // again and again).
  settingsFile = SettingsFile{};
  FileContent file = readWholeFile(getConfigFilePath(), LongestSettingsFile);
  const Found beside = file.Result;
  settingsFile.TooLong = beside == Found::TooLong;
  if (beside != Found::File) {
    // Without a file beside the executable that could be read, the working
    // directory's.
    file = readWholeFile(SettingsFileName, LongestSettingsFile);
  }
  if (file.Result == Found::Missing && beside == Found::Missing) {
    settingsFile.Known.emplace();
  }
  if (file.Result != Found::File) {
    return;  // nothing loaded; what the file beside holds is unknown unless it is missing
  }
  SettingsContent read = readSettingsText(file.Bytes);
  settingsFile.UnreadCount = read.UnreadCount;
  settingsFile.FirstUnread = read.FirstUnread;
  const bool loaded = takePresets(read);
  // Known when no file beside the program was left unread, and every line of
  // this one was read and it gave a preset or holds nothing at all.
  if (beside != Found::Unreadable && !settingsFile.TooLong && read.UnreadCount == 0 &&
      (loaded || file.Bytes.empty())) {
    settingsFile.Known = std::move(file.Bytes);
  }
}

std::string settingsText() {
  std::string text;
  text.append(ActiveNameTag).append(currentPreset.Name).append("\n");
  for (const Preset& preset : presets) {
    text.append(preset.Name)
        .append(",")
        .append(std::to_string(preset.Daily))
        .append(",")
        .append(std::to_string(preset.Monthly))
        .append("\n");
  }
  return text;
}

void saveConfig() {
  if (settingsFile.TooLong) {
    settingsFile.LastSaveFailed = true;  // never written over
    return;
  }
  std::string text = settingsText();
  const SaveOutcome saved = saveFile(getConfigFilePath(), text, settingsFile.Known);
  if (reachedFile(saved.Result)) {
    settingsFile.Known = std::move(text);  // the file holds it, lasting or not
  }
  if (!saved.CopyName.empty()) {
    settingsFile.CopyName = saved.CopyName;
  }
  settingsFile.LastSaveFailed = saved.Result != Saved::Lasting;
}

void printSaveFailure() {
  if (settingsFile.LastSaveFailed) {
    out(" ※ 設定を保存できませんでした。変更は終了すると失われます。\n");
  }
}

std::string tooLongNotice() {
  static_assert(LongestSettingsFile % (1 << 20) == 0, "told in MiB");
  return " ※ 設定.txt は " + std::to_string(LongestSettingsFile >> 20) +
         " MiB を超えているため読めませんでした。\n";
}

std::string unreadLinesNotice(std::uint64_t count, const std::vector<std::uint64_t>& first) {
  std::string text = " ※ 設定.txt の ";
  for (std::size_t i = 0; i < first.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(first[i]);
  }
  text += " 行目";
  if (count > first.size()) {
    text += "ほか " + std::to_string(count - first.size()) + " 行";
  }
  return text + "を読めませんでした。\n";
}

void printSettingsNotice() {
  // Why presets may be missing, then where the file they were in was kept.
  if (settingsFile.TooLong) {
    out(tooLongNotice());
  }
  if (settingsFile.UnreadCount > 0) {
    out(unreadLinesNotice(settingsFile.UnreadCount, settingsFile.FirstUnread));
  }
  if (!settingsFile.CopyName.empty()) {
    out(" ※ 書き換える前の設定.txt を " + settingsFile.CopyName + " として残しました。\n");
  }
}

bool isStorableName(std::string_view name) {
  return name.find(',') == std::string_view::npos && !name.starts_with('#');
}
