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
  std::optional<Saved> LastSave;  // how the last save ended; none before one
  bool TooLong = false;           // the file beside the program: not loaded, never written
  std::uint64_t UnreadCount = 0;
  std::vector<std::uint64_t> FirstUnread;  // the numbers of the first three
  std::string CopyName;                    // of the latest copy a save kept
};

// The lines that say the last save did not last, and why where that is
// known; empty when it lasted or none was made.
std::string saveFailureLines(const SettingsNews& news);
// Those lines, then the ones that tell why presets may be missing (a file
// too long to read, its unread lines), then where a save kept the file.
std::string settingsNewsLines(const SettingsNews& news);
