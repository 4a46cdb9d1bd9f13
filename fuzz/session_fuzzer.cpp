// Fuzz target: whole sessions. The input is up to four parts split at the
// byte 0x1E: the faults, the settings file, the keystrokes of the preset
// menu and standard input (one part: standard input alone, with no settings
// file and no keys; two parts: keys and standard input; three: the settings
// file, keys and standard input). The faults' first byte chooses the folder
// the session starts in, the rest the primitive calls that fail or stop the
// program (see startFuzzFiles). The run must come to its end at the end of
// input, and at every line it reads each row must be what the claim rule
// gives under the caps in force. The saves run the one save policy on the
// simulated file system: unless the screen tells a failed save, the settings
// file holds every preset the session ends with; whatever failed, the file
// holds only lines that a save or the first file wrote, and the first file's
// bytes, where the program could not read them all, are the file or a kept
// copy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "fuzz_platform.h"
#include "main.h"
#include "settings-file.h"
#include "sheet.h"

namespace {

// The claim rule worked out apart from the sheet's exact arithmetic, for the
// rows the main loop takes (at least 1 day, no negative fee): whether the fee
// is below days x daily is decided by a division, and the product is formed
// only where it lies within 64 bits.
Record claimed(std::int64_t days, std::int64_t fee, std::int64_t daily, std::int64_t monthly) {
  std::int64_t amount = fee;
  const char* note = "";
  bool belowRange = false;
  if (daily <= 0 || fee / daily >= days) {
    // The product is at most the fee (or 0, or negative).
    note = NoteDaily;
    if (daily >= 0) {
      amount = days * daily;
    } else {
      std::uint64_t perDay = 0 - static_cast<std::uint64_t>(daily);
      std::uint64_t magnitude = static_cast<std::uint64_t>(days);
      belowRange = magnitude > (std::uint64_t{1} << 63) / perDay;
      amount = belowRange ? std::numeric_limits<std::int64_t>::min()
                          : static_cast<std::int64_t>(0 - magnitude * perDay);
    }
  }
  if (!belowRange && monthly < amount) {
    amount = monthly;
    note = NoteMonthly;
  }
  return Record{days, fee, amount, note};
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct ByteString {
  std::string_view Left;
};

// Standard input one line at a time, as from a terminal. Before each line
// is handed over, every row must be what the claim rule gives under the caps
// in force.
std::optional<std::size_t> readBytes(void* context, char* buffer, std::size_t size) {
  for (const Record& row : history) {
    check(row.Days >= 1 && row.Fee >= 0);
    check(row == claimed(row.Days, row.Fee, currentPreset.Daily, currentPreset.Monthly));
  }
  auto* bytes = static_cast<ByteString*>(context);
  std::size_t line = bytes->Left.find('\n');
  std::size_t count = line == std::string_view::npos ? bytes->Left.size() : line + 1;
  count = count < size ? count : size;
  bytes->Left.copy(buffer, count);
  bytes->Left.remove_prefix(count);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 3; ++i) {
    std::size_t separator = input.find('\x1e');
    if (separator == std::string_view::npos) {
      break;
    }
    parts.push_back(input.substr(0, separator));
    input.remove_prefix(separator + 1);
  }
  parts.push_back(input);
  std::string_view faults;
  if (parts.size() == 4) {
    faults = parts.front();
    parts.erase(parts.begin());
  }

  presets.clear();
  history.clear();
  currentPreset = Preset{};
  std::optional<std::string> first;
  if (parts.size() == 3) {
    first = std::string(parts[0]);
  }
  startFuzzFiles(faults.empty() ? 0 : static_cast<std::uint8_t>(faults[0]), first,
                 faults.empty() ? faults : faults.substr(1));
  setFuzzKeys(parts.size() >= 2 ? parts[parts.size() - 2] : std::string_view());
  ByteString standardInput{parts.back()};

  startUp();
  check(!presets.empty());
  LineReader reader = makeLineReader(readBytes, &standardInput);
  runMainLoop(reader);
  check(!presets.empty());
  check(fuzzFilesKeptTheRules());
  const std::vector<Preset> ended = presets;
  const std::string endedText = settingsText(presets, currentPreset.Name);

  const std::optional<std::string> file = fuzzFileAt(fuzzTargetPath());
  // The file holds whole lines that a save or the first file wrote: no line
  // cut short, no NUL, no preset nobody wrote.
  if (file) {
    std::size_t at = 0;
    for (std::size_t end; (end = file->find('\n', at)) != std::string::npos; at = end + 1) {
      check(fuzzWroteLine(std::string_view(*file).substr(at, end - at)));
    }
    check(at == file->size() || fuzzWroteLine(std::string_view(*file).substr(at)));
  }
  // A first file that the program could not read whole is kept.
  if (first && !first->empty()) {
    const SettingsContent read = readSettingsText(*first);
    const std::vector<std::string> kept = fuzzKeptCopies();
    check((read.UnreadCount == 0 && !read.Presets.empty() && first->size() <= LongestSettingsFile) ||
          file == first || std::find(kept.begin(), kept.end(), *first) != kept.end());
  }
  if (fuzzScreen().find(" ※ 設定を保存できませんでした。") != std::string::npos) {
    return 0;  // told: the presets may be the run's alone
  }
  // Every change was saved at once: the file is what a save of the state
  // now writes, or the file the run began with when nothing was saved.
  if (fuzzSaves() > 0) {
    check(file == endedText);
  } else {
    check(first && file == first);
  }
  // And it loads back to the same presets: none is lost.
  check(file && readSettingsText(*file).Presets == ended);
  return 0;
}
