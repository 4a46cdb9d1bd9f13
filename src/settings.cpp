// The settings file of the run: where it lies, loading it into the presets,
// saving them back, and what the screens tell of it.
#include "settings.h"

#include <optional>
#include <string>
#include <utility>

#include "files.h"
#include "settings-file.h"
#include "settings-notices.h"
#include "sheet.h"

namespace {

// Where the settings file lies: beside the executable.
std::string getConfigFilePath() {
  const std::string executable = executablePath();
  return executable.empty() ? SettingsFileName : pathBeside(executable, SettingsFileName);
}

// The run's settings file: what it knows of the file (its presets handed
// to presets at the load), and what the screens tell of it.
struct SettingsRun {
  SettingsFile File;
  SettingsNews News;
};

SettingsRun settingsRun;

}  // namespace

void loadConfig() {
  // What an earlier load of this process knew is gone (the fuzz targets load
  // again and again).
  settingsRun = SettingsRun{};
  settingsRun.File = readSettingsFile(getConfigFilePath());
  SettingsContent& content = settingsRun.File.Content;
  settingsRun.News = {std::nullopt, settingsRun.File.TooLong, content.UnreadCount, content.FirstUnread, {}};
  if (std::optional<Preset> active = activePreset(content)) {
    currentPreset = std::move(*active);
  }
  presets = std::move(content.Presets);
}

void saveConfig() {
  const SaveOutcome saved =
      saveSettingsFile(getConfigFilePath(), settingsText(presets, currentPreset.Name), settingsRun.File);
  if (!saved.CopyName.empty()) {
    settingsRun.News.CopyName = saved.CopyName;
  }
  settingsRun.News.LastSave = saved.Result;
}

void saveConfigAgainIfFailed() {
  // Failed as the screens told it: what decides their line decides this.
  if (!saveFailureLines(settingsRun.News).empty()) {
    saveConfig();
  }
}

void printSettingsNews() { out(settingsNewsLines(settingsRun.News)); }
