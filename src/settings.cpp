// The settings file: where it lies, reading it into the presets and writing
// them back.
#include "settings.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sheet.h"
#include "text.h"

// ---- The settings file ------------------------------------------------------

std::string getConfigFilePath() {
  std::string executable = executablePath();
  if (executable.empty()) {
    return SettingsFileName;
  }
  return siblingPath(executable, SettingsFileName);
}

namespace {

// One trimmed line of the settings file.
void readSettingsLine(std::string_view line, std::string& activeName) {
  line = trim(line);
  if (line.empty()) {
    return;
  }
  if (line.starts_with(ActiveNameTag)) {
    activeName = trim(line.substr(ActiveNameTag.size()));
    return;
  }
  if (line[0] == '#') {
    return;
  }
  std::size_t first = line.find(',');
  if (first == std::string_view::npos) {
    return;
  }
  std::size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos || line.find(',', second + 1) != std::string_view::npos) {
    return;
  }
  Preset preset;
  preset.Name = trim(line.substr(0, first));
  preset.Daily = parseIntegerLoosely(trim(line.substr(first + 1, second - first - 1)));
  preset.Monthly = parseIntegerLoosely(trim(line.substr(second + 1)));
  presets.push_back(std::move(preset));
}

}  // namespace

bool loadSettingsText(std::string_view text) {
  presets.clear();
  // At most one preset a line: room for all of them at once, rather than
  // growing (and copying) the list again and again for a long file.
  presets.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::string activeName;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    readSettingsLine(line, activeName);
    start = next;
  }
  if (presets.empty()) {
    return false;
  }
  currentPreset = presets.front();
  for (const Preset& preset : presets) {
    if (preset.Name == activeName) {
      currentPreset = preset;
      break;
    }
  }
  return true;
}

namespace {

// Set when the settings file is there but could not be read: what it holds
// is unknown, so this run never writes over it.
bool settingsFileUnreadable = false;

}  // namespace

void loadConfig() {
  std::string text;
  FileRead beside = readWholeFile(getConfigFilePath(), text);
  if (beside == FileRead::Unreadable) {
    settingsFileUnreadable = true;
  }
  // Without a file beside the executable that could be read, the working
  // directory's.
  if (beside != FileRead::Read && readWholeFile(SettingsFileName, text) != FileRead::Read) {
    return;
  }
  loadSettingsText(text);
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
  if (settingsFileUnreadable) {
    return;
  }
  replaceFile(getConfigFilePath(), settingsText());
}

bool isStorableName(std::string_view name) {
  return name.find(',') == std::string_view::npos && !name.starts_with('#');
}
