// The settings file of the run (settings.cpp), and the preset menu with its
// dialogs (preset-menu.cpp). The file's format is settings-file.h's.
#pragma once

#include "console.h"

// Reads the settings file: presets becomes its presets, and currentPreset the
// one activePreset gives; without a preset presets is empty and currentPreset
// unchanged.
void loadConfig();
// Rewrites the settings file from presets and the name of currentPreset.
// Prints nothing: the screens tell how it ended.
void saveConfig();
// Saves once more when the last save failed (at the end of a run: a file that
// another program held may take the change now). Prints nothing.
void saveConfigAgainIfFailed();
// Prints settingsNewsLines, as the main screen and the menu show them.
void printSettingsNews();

// The menu entered by the command p, with its dialogs that add, edit and
// delete presets.
void handlePresetMenu(LineReader& reader);
