// The settings file of the run (settings.cpp), and the preset menu with its
// dialogs (preset-menu.cpp). The file's format is settings-file.h's.
#pragma once

#include "console.h"

// Reads the settings file and makes one of its presets active: presets
// becomes its presets, and currentPreset the first that bears the active
// name, or the first one. Without a preset in the file, presets is empty and
// currentPreset unchanged.
void loadConfig();
// Rewrites the settings file from presets and the name of currentPreset.
// Prints nothing: the screens tell how it ended.
void saveConfig();
// Saves once more when the last save failed, as at the end of a run, when a
// file that another program held may take the change now. Prints nothing.
void saveConfigAgainIfFailed();
// Prints the lines that the main screen and the menu show of the settings
// file, under their title (settingsNewsLines).
void printSettingsNews();

// The menu entered by the command p, with its dialogs that add, edit and
// delete presets.
void handlePresetMenu(LineReader& reader);
