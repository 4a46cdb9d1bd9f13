// The settings file as a value: its format, what a file holds, the text of
// presets. No state of the run: the run, the tests and fuzz targets share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "sheet.h"

inline constexpr const char* SettingsFileName = "設定.txt";
inline constexpr std::string_view ActiveNameTag = "# LAST_ACTIVE:";

// The longest settings file that is loaded: a longer one (no settings file
// comes near it) is not read, and never written over.
inline constexpr std::size_t LongestSettingsFile = 16 << 20;
// The longest line that loading reads, not counting its line end: a longer
// one is an unread line.
inline constexpr std::size_t LongestSettingsLine = 1 << 20;

// What a settings text gives: its presets, the active name, and the unread
// lines (none of empty, comment, active-name or preset line; too long; or a
// number field that is no integer): how many, the first three's numbers.
struct SettingsContent {
  std::vector<Preset> Presets;
  std::string ActiveName;
  std::uint64_t UnreadCount = 0;
  std::vector<std::uint64_t> FirstUnread;
};
SettingsContent readSettingsText(std::string_view text);
// The preset that a load makes active: the first that bears the active
// name, or the first one; none when the content holds no preset.
std::optional<Preset> activePreset(const SettingsContent& content);

// What a settings file holds, as a run that loads it takes it.
struct SettingsFile {
  SettingsContent Content;  // empty when nothing could be read
  // What the file holds: after a whole load (no file, an empty one, or one
  // whose every line was read and that gave a preset) the file's bytes,
  // after a save that reached the file the bytes it wrote. None after a load
  // that was not whole, so that the first save keeps a copy of the file.
  std::optional<std::string> Known;
  // The file at path was longer than LongestSettingsFile: not loaded, and
  // never written over.
  bool TooLong = false;
};
// Reads the settings file at path, at most LongestSettingsFile of it. When
// that file cannot be read (missing, unreadable, too long), the one of the
// same name in the working directory is read in its place; nothing is known
// then when the file at path is there but was left unread.
SettingsFile readSettingsFile(const std::string& path);
// Saves text as the settings file at path as saveFile does, with what file
// knows; once the text reached the file, it is what file knows. A file too
// long to load is left alone: the save fails.
SaveOutcome saveSettingsFile(const std::string& path, const std::string& text, SettingsFile& file);

// The settings text of presets, the active one named activeName.
std::string settingsText(const std::vector<Preset>& presets, std::string_view activeName);

// True when the settings file can carry a preset of this name.
bool isStorableName(std::string_view name);
