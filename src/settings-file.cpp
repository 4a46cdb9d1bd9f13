#include "settings-file.h"

#include <algorithm>
#include <utility>

#include "text.h"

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

std::optional<Preset> activePreset(const SettingsContent& content) {
  if (content.Presets.empty()) {
    return std::nullopt;
  }
  auto named = std::ranges::find(content.Presets, content.ActiveName, &Preset::Name);
  return named == content.Presets.end() ? content.Presets.front() : *named;
}

SettingsFile readSettingsFile(const std::string& path) {
  SettingsFile settings;
  FileContent file = readWholeFile(path, LongestSettingsFile);
  const Found beside = file.Result;
  settings.TooLong = beside == Found::TooLong;
  if (beside != Found::File) {
    // Without a file at path that could be read, the working directory's.
    file = readWholeFile(SettingsFileName, LongestSettingsFile);
  }
  if (file.Result == Found::Missing && beside == Found::Missing) {
    settings.Known.emplace();
  }
  if (file.Result != Found::File) {
    return settings;  // nothing read; what the file holds is unknown unless it is missing
  }
  settings.Content = readSettingsText(file.Bytes);
  // Known when no file at path was left unread, and every line of this one
  // was read and it gave a preset or holds nothing at all.
  if (beside != Found::Unreadable && !settings.TooLong && settings.Content.UnreadCount == 0 &&
      (!settings.Content.Presets.empty() || file.Bytes.empty())) {
    settings.Known = std::move(file.Bytes);
  }
  return settings;
}

SaveOutcome saveSettingsFile(const std::string& path, const std::string& text, SettingsFile& file) {
  if (file.TooLong) {
    return SaveOutcome{Saved::Failed, {}};  // never written over
  }
  SaveOutcome saved = saveFile(path, text, file.Known);
  if (reachedFile(saved.Result)) {
    file.Known = text;  // the file holds it, lasting or not
  }
  return saved;
}

std::string settingsText(const std::vector<Preset>& presets, std::string_view activeName) {
  std::string text;
  text.append(ActiveNameTag).append(activeName).append("\n");
  for (const Preset& preset : presets) {
    text += preset.Name + "," + std::to_string(preset.Daily) + "," + std::to_string(preset.Monthly) + "\n";
  }
  return text;
}

bool isStorableName(std::string_view name) {
  return name.find(',') == std::string_view::npos && !name.starts_with('#');
}
