// Fuzz target: the settings loader. Any text loads without a crash; what a
// save writes loads back to the same presets and active preset, and saving
// that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings-file.h"
#include "sheet.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SettingsContent read = readSettingsText(text);
  const std::optional<Preset> active = activePreset(read);
  if (read.Presets.empty()) {
    check(!active);  // no preset: none made active
    return 0;
  }
  // The active preset is one of the list: the first that bears its name.
  check(active.has_value());
  bool found = false;
  for (const Preset& preset : read.Presets) {
    if (preset.Name == active->Name) {
      check(preset == *active);
      found = true;
      break;
    }
  }
  check(found);

  const std::string saved = settingsText(read.Presets, active->Name);
  const SettingsContent again = readSettingsText(saved);
  check(again.UnreadCount == 0);
  check(again.Presets == read.Presets);
  check(activePreset(again) == active);
  check(settingsText(again.Presets, again.ActiveName) == saved);
  return 0;
}
