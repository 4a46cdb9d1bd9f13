// Fuzz target: the settings loader. Any text loads without a crash; what a
// save writes loads back to the same presets and active preset, and saving
// that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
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
  presets.clear();
  const Preset untouched{"untouched", 1, 2};
  currentPreset = untouched;
  if (!loadSettingsText(text)) {
    // No preset: nothing loaded, the active preset left alone.
    check(presets.empty() && currentPreset == untouched);
    return 0;
  }
  // The active preset is one of the list: the first that bears its name.
  bool found = false;
  for (const Preset& preset : presets) {
    if (preset.Name == currentPreset.Name) {
      check(preset == currentPreset);
      found = true;
      break;
    }
  }
  check(found);

  const std::vector<Preset> loaded = presets;
  const Preset active = currentPreset;
  const std::string saved = settingsText();
  currentPreset = untouched;
  check(loadSettingsText(saved));
  check(presets == loaded);
  check(currentPreset == active);
  check(settingsText() == saved);
  return 0;
}
