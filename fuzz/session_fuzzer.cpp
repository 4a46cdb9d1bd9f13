// Fuzz target: whole sessions. The input is up to three parts split at the
// byte 0x1E: the settings file, the keystrokes of the preset menu and
// standard input (one part: standard input alone, with no settings file and
// no keys; two parts: keys and standard input). The run must come to its
// end at the end of input, and the settings file must hold every preset the
// session ends with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "fuzz_platform.h"
#include "main.h"
#include "settings.h"
#include "sheet.h"

namespace {

struct ByteString {
  std::string_view Left;
};

long readBytes(void* context, char* buffer, std::size_t size) {
  auto* bytes = static_cast<ByteString*>(context);
  std::size_t count = bytes->Left.size() < size ? bytes->Left.size() : size;
  bytes->Left.copy(buffer, count);
  bytes->Left.remove_prefix(count);
  return static_cast<long>(count);
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    std::size_t separator = input.find('\x1e');
    if (separator == std::string_view::npos) {
      break;
    }
    parts.push_back(input.substr(0, separator));
    input.remove_prefix(separator + 1);
  }
  parts.push_back(input);

  presets.clear();
  history.clear();
  currentPreset = Preset{};
  fuzzFiles.clear();
  fuzzSaves = 0;
  const std::string path = fuzzSettingsPath();
  if (parts.size() == 3) {
    fuzzFiles[path] = std::string(parts[0]);
  }
  setFuzzKeys(parts.size() >= 2 ? parts[parts.size() - 2] : std::string_view());
  ByteString standardInput{parts.back()};

  startUp();
  check(!presets.empty());
  LineReader reader = makeLineReader(readBytes, &standardInput);
  runMainLoop(reader);
  check(!presets.empty());

  // Every change was saved at once: the file is what a save of the state
  // now writes, or the file the run began with when nothing was saved.
  auto file = fuzzFiles.find(path);
  check(file != fuzzFiles.end());
  if (fuzzSaves > 0) {
    check(file->second == settingsText());
  } else {
    check(parts.size() == 3 && file->second == parts[0]);
  }
  // And it loads back to the same presets: none is lost.
  const std::vector<Preset> ended = presets;
  check(loadSettingsText(file->second));
  check(presets == ended);
  return 0;
}
