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

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// One line of the settings file, trimmed at its start.
void readSettingsLine(std::string_view line, SettingsLoad& load) {
  line = trim(line);
  if (line.empty()) {
    return;
  }
  if (line.starts_with(ActiveNameTag)) {
    load.ActiveName = trim(line.substr(ActiveNameTag.size()));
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
  if (load.Counting) {
    ++load.Count;
    return;
  }
  // The name is made at its size (assigning it to an empty string would give
  // it room for twice as much).
  load.Presets.push_back(Preset{std::string(trim(line.substr(0, first))),
                                parseIntegerLoosely(trim(line.substr(first + 1, second - first - 1))),
                                parseIntegerLoosely(trim(line.substr(second + 1)))});
}

// True when the line read so far (trimmed at its start) can be no preset and
// no active-name line, however it goes on: a comment, or four fields.
bool isSkipped(const SettingsLoad& load) {
  if (load.Line.starts_with('#')) {
    return !load.Line.starts_with(ActiveNameTag) && !ActiveNameTag.starts_with(load.Line);
  }
  return load.Commas >= 3;
}

void addToLine(SettingsLoad& load, std::string_view bytes) {
  if (load.Skipping || bytes.empty()) {
    return;
  }
  load.Line.append(bytes);
  load.Commas += std::count(bytes.begin(), bytes.end(), ',');
  if (load.AtFileStart) {
    // A byte-order mark, as Windows editors write it, at the very start of
    // the file is no part of the text.
    if (load.Line.size() < ByteOrderMark.size() && ByteOrderMark.starts_with(load.Line)) {
      return;  // it may still be the mark
    }
    if (load.Line.starts_with(ByteOrderMark)) {
      load.Line.erase(0, ByteOrderMark.size());
    }
    load.AtFileStart = false;
  }
  // White space at the start is dropped as it comes, so a line of it holds
  // nothing. A character not whole yet is no white space and stays.
  load.Line.erase(0, load.Line.size() - trimStart(load.Line).size());
  if (isSkipped(load)) {
    load.Skipping = true;
    load.Line.clear();
  }
}

void endLine(SettingsLoad& load) {
  if (!load.Skipping) {
    readSettingsLine(load.Line, load);
  }
  load.Line.clear();
  load.Commas = 0;
  load.Skipping = false;
  load.AtFileStart = false;
}

}  // namespace

void feedSettings(SettingsLoad& load, std::string_view piece) {
  for (;;) {
    std::size_t lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      addToLine(load, piece);
      return;
    }
    const std::string_view line = piece.substr(0, lf);
    if (load.Line.empty() && !load.Skipping && !load.AtFileStart) {
      // The whole line (but white space already dropped from its start) is
      // in this piece: read where it lies.
      readSettingsLine(line, load);
    } else {
      addToLine(load, line);
      endLine(load);
    }
    piece.remove_prefix(lf + 1);
  }
}

bool finishSettings(SettingsLoad& load) {
  endLine(load);  // a last line without its LF
  presets = std::move(load.Presets);
  load.Presets.clear();
  if (presets.empty()) {
    return false;
  }
  currentPreset = presets.front();
  for (const Preset& preset : presets) {
    if (preset.Name == load.ActiveName) {
      currentPreset = preset;
      break;
    }
  }
  return true;
}

bool loadSettingsText(std::string_view text) {
  SettingsLoad load;
  feedSettings(load, text);
  return finishSettings(load);
}

namespace {

// Set when the settings file is there but could not be read: what it holds
// is unknown, so this run never writes over it.
bool settingsFileUnreadable = false;
// Set while the last save did not reach the file.
bool lastSaveFailed = false;

void feedPiece(void* load, std::string_view piece) { feedSettings(*static_cast<SettingsLoad*>(load), piece); }

// Reads the file twice: first its presets are counted, so that the list is
// made once at its size (growing it step by step would take fresh memory for
// it again and again), then they are read.
FileRead readSettingsFile(const std::string& path, SettingsLoad& load) {
  SettingsLoad counting;
  counting.Counting = true;
  FileRead found = readFileInPieces(path, feedPiece, &counting);
  if (found != FileRead::Read) {
    return found;
  }
  endLine(counting);
  load.Presets.reserve(counting.Count);
  return readFileInPieces(path, feedPiece, &load);
}

}  // namespace

void loadConfig() {
  SettingsLoad load;
  FileRead beside = readSettingsFile(getConfigFilePath(), load);
  if (beside == FileRead::Unreadable) {
    settingsFileUnreadable = true;
  }
  if (beside != FileRead::Read) {
    // Without a file beside the executable that could be read, the working
    // directory's.
    load = SettingsLoad{};
    if (readSettingsFile(SettingsFileName, load) != FileRead::Read) {
      return;
    }
  }
  finishSettings(load);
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
  lastSaveFailed = settingsFileUnreadable || !replaceFile(getConfigFilePath(), settingsText());
}

void printSaveFailure() {
  if (lastSaveFailed) {
    out(" ※ 設定を保存できませんでした。変更は終了すると失われます。\n");
  }
}

bool isStorableName(std::string_view name) {
  return name.find(',') == std::string_view::npos && !name.starts_with('#');
}
