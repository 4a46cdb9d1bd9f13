// The records and the state of the run, the claim rule and the amount text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A named pair of caps.
struct Preset {
  std::string Name;
  std::int64_t Daily = 0;    // yen per day of use
  std::int64_t Monthly = 0;  // yen per month

  bool operator==(const Preset&) const = default;
};

// One row of the sheet.
struct Record {
  std::int64_t Days = 0;
  std::int64_t Fee = 0;
  std::int64_t Amount = 0;  // what may be claimed
  std::string Note;         // NoteDaily, NoteMonthly or empty

  bool operator==(const Record&) const = default;
};

inline constexpr const char* NoteDaily = "日額上限";
inline constexpr const char* NoteMonthly = "月額上限";

// Exact arithmetic for products and sums that may leave the 64-bit range.
using Exact = __int128;

// The state of the run.
extern std::vector<Preset> presets;  // in the order of the settings file
extern Preset currentPreset;         // a copy of the active preset
extern std::vector<Record> history;  // the rows of the sheet

// Days times a daily cap, exactly.
Exact dailyTotal(std::int64_t days, std::int64_t daily);
// The row for these days and this fee under the caps of currentPreset.
Record calculate(std::int64_t days, std::int64_t fee);
// Every row of history recomputed under currentPreset.
void recalculateHistory();
// Makes the preset the active one: currentPreset becomes a copy of it, and
// every row is recomputed under its caps.
void activatePreset(const Preset& preset);

// An amount with "," between groups of three digits.
std::string format(std::int64_t value);
std::string formatExact(Exact value);
