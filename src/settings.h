// The settings file (settings.cpp), and the preset menu with its dialogs
// (preset-menu.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"

inline constexpr const char* SettingsFileName = "設定.txt";
inline constexpr std::string_view ActiveNameTag = "# LAST_ACTIVE:";

// Where the settings file lies: beside the executable.
std::string getConfigFilePath();
// Reads the settings file and makes one of its presets active.
void loadConfig();
// Rewrites the settings file from presets and the name of currentPreset.
void saveConfig();

// The settings text read into presets and currentPreset. Returns false, and
// changes nothing, when the text holds no preset.
bool loadSettingsText(std::string_view text);
// The settings text of presets and the name of currentPreset.
std::string settingsText();

// True when the settings file can carry a preset of this name.
bool isStorableName(std::string_view name);

// The menu entered by the command p.
void handlePresetMenu(LineReader& reader);
void presetAdd(LineReader& reader);
void presetEdit(LineReader& reader, std::int64_t index);
void presetDelete(LineReader& reader, std::int64_t index);
// Waits for Enter after an error message of the dialogs.
void pauseShort(LineReader& reader);
