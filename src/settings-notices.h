// The lines that the main screen and the preset menu show of the settings
// file, from what the run has to tell of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

// What the run has to tell of the settings file.
struct SettingsNews {
  // How the last save ended when it did not last; none when it lasted or
  // when no save was made.
  std::optional<Saved> FailedSave;
  bool TooLong = false;  // the file beside the program: not loaded, never written
  std::uint64_t UnreadCount = 0;
  std::vector<std::uint64_t> FirstUnread;  // the numbers of the first three
  std::string CopyName;                    // of the latest copy a save kept
};

// The lines that say the last save did not reach the file, and why where
// that is known; empty when there is nothing to tell.
std::string saveFailureLines(const SettingsNews& news);
// The lines that tell why presets may be missing (a file too long to read,
// its unread lines), then where the file they were in was kept.
std::string settingsNoticeLines(const SettingsNews& news);
