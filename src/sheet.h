// The records and the state of the run, the claim rule and the amount text.
#pragma once

#include <compare>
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

// A whole number of 128 bits, for the products and sums of amounts that may
// leave the 64-bit range: two's complement in two halves, High (with the
// sign) above Low. Compared as numbers, the upper half first.
struct Exact {
  std::int64_t High = 0;
  std::uint64_t Low = 0;

  auto operator<=>(const Exact&) const = default;
};

inline Exact exact(std::int64_t value) {
  return Exact{value < 0 ? -1 : 0, static_cast<std::uint64_t>(value)};
}

// The sum; exact while it stays within 128 bits, as any sum of amounts does.
inline Exact operator+(Exact a, Exact b) {
  std::uint64_t low = a.Low + b.Low;
  std::uint64_t carry = low < a.Low ? 1 : 0;
  std::uint64_t high = static_cast<std::uint64_t>(a.High) + static_cast<std::uint64_t>(b.High) + carry;
  return Exact{static_cast<std::int64_t>(high), low};
}

// The state of the run.
extern std::vector<Preset> presets;  // in the order of the settings file
extern Preset currentPreset;         // a copy of the active preset
extern std::vector<Record> history;  // the rows of the sheet

// Days times a daily cap, exactly.
Exact dailyTotal(std::int64_t days, std::int64_t daily);
// The row for these days and this fee under the caps of currentPreset.
Record calculate(std::int64_t days, std::int64_t fee);
void recalculateHistory();
// Makes the preset the active one: currentPreset becomes a copy of it, and
// every row is recomputed under its caps.
void activatePreset(const Preset& preset);

// An amount with "," between groups of three digits.
std::string format(std::int64_t value);
std::string formatExact(Exact value);
