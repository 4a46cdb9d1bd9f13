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

std::string getConfigFilePath() {
  std::string executable = executablePath();
  if (executable.empty()) {
    return SettingsFileName;
  }
  return pathBeside(executable, SettingsFileName);
}

namespace {

// The run's settings file: what it knows of the file (its presets handed
// to presets at the load), and what the screens tell of it.
struct SettingsRun {
  SettingsFile File;
  SettingsNews News;
};

SettingsRun settingsRun;

// Whether a save's content is the file and will outlast a crash; any other
// end is told on screen as a failure.
bool lasted(Saved saved) {
  switch (saved) {
    case Saved::Lasting:
      return true;
    case Saved::Unsure:
    case Saved::Failed:
      return false;
  }
  return false;
}

}  // namespace

void loadConfig() {
  // What an earlier load of this process knew is gone (the fuzz targets load
  // again and again).
  settingsRun = SettingsRun{};
  settingsRun.File = readSettingsFile(getConfigFilePath());
  SettingsContent& content = settingsRun.File.Content;
  settingsRun.News.TooLong = settingsRun.File.TooLong;
  settingsRun.News.UnreadCount = content.UnreadCount;
  settingsRun.News.FirstUnread = content.FirstUnread;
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
  settingsRun.News.FailedSave = lasted(saved.Result) ? std::nullopt : std::optional<Saved>(saved.Result);
}

void saveConfigAgainIfFailed() {
  if (settingsRun.News.FailedSave) {
    saveConfig();
  }
}

void printSaveFailure() { out(saveFailureLines(settingsRun.News)); }

void printSettingsNotice() { out(settingsNoticeLines(settingsRun.News)); }
