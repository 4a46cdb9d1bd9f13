// The settings file (settings.cpp), and the preset menu with its dialogs
// (preset-menu.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "sheet.h"

inline constexpr const char* SettingsFileName = "設定.txt";
inline constexpr std::string_view ActiveNameTag = "# LAST_ACTIVE:";

// Where the settings file lies: beside the executable.
std::string getConfigFilePath();
// Reads the settings file and makes one of its presets active.
void loadConfig();
// Rewrites the settings file from presets and the name of currentPreset.
void saveConfig();
// Prints, while the last save did not reach the file, the line that says so.
void printSaveFailure();
// Prints the line that names the settings file's unread lines (or says it
// was too long to read), and, once a save kept the file it replaced, the
// line that names that copy.
void printSettingsNotice();
// The notice of a settings file too long to load.
std::string tooLongNotice();
// The notice of unread lines: their count and the numbers of the first three.
std::string unreadLinesNotice(std::uint64_t count, const std::vector<std::uint64_t>& first);

// The longest settings file that is loaded: a longer one (no settings file
// comes near it) is not read, and never written over.
inline constexpr std::size_t LongestSettingsFile = 16 << 20;
// The longest line that loading reads, not counting its line end: a longer
// one is an unread line.
inline constexpr std::size_t LongestSettingsLine = 1 << 20;

// What a settings text gives: its presets, the active name it names, and the
// lines that were none of empty, comment, active-name line or preset line,
// too long, or a preset line with a number field that is no integer (how
// many, and the numbers of the first three, counted from 1).
struct SettingsContent {
  std::vector<Preset> Presets;
  std::string ActiveName;
  std::uint64_t UnreadCount = 0;
  std::vector<std::uint64_t> FirstUnread;
};
SettingsContent readSettingsText(std::string_view text);
// Loads a settings text: presets becomes its presets, and currentPreset the
// first that bears the active name, or the first one. False, with presets
// empty and currentPreset unchanged, when the text holds no preset.
bool loadSettingsText(std::string_view text);
// The settings text of presets and the name of currentPreset.
std::string settingsText();

// True when the settings file can carry a preset of this name.
bool isStorableName(std::string_view name);

// The menu entered by the command p, with its dialogs that add, edit and
// delete presets.
void handlePresetMenu(LineReader& reader);
