#include "sheet.h"

#include <limits>

std::vector<Preset> presets;
Preset currentPreset;
std::vector<Record> history;

Exact dailyTotal(std::int64_t days, std::int64_t daily) { return static_cast<Exact>(days) * daily; }

Record calculate(std::int64_t days, std::int64_t fee) {
  Exact total = dailyTotal(days, currentPreset.Daily);
  Exact amount = fee;
  const char* note = "";
  if (!(fee < total)) {
    amount = total;
    note = NoteDaily;
  }
  if (currentPreset.Monthly < amount) {
    amount = currentPreset.Monthly;
    note = NoteMonthly;
  }
  // The amount never exceeds the fee; only a negative daily cap can take it
  // below the range.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t stored = amount < lowest ? lowest : static_cast<std::int64_t>(amount);
  return Record{days, fee, stored, note};
}

void recalculateHistory() {
  for (Record& row : history) {
    row = calculate(row.Days, row.Fee);
  }
}

void activatePreset(const Preset& preset) {
  currentPreset = preset;
  recalculateHistory();
}

std::string formatExact(Exact value) {
  bool negative = value < 0;
  // The magnitude as unsigned, so that the smallest value has one too.
  unsigned __int128 magnitude = static_cast<unsigned __int128>(value);
  if (negative) {
    magnitude = -magnitude;
  }
  // Digits from the right, with a comma after every third.
  char digits[64];
  int end = sizeof digits;
  int count = 0;
  auto put = [&](unsigned digit) {
    if (count > 0 && count % 3 == 0) {
      digits[--end] = ',';
    }
    digits[--end] = static_cast<char>('0' + digit);
    ++count;
  };
  // Dividing 128-bit numbers is slow: only the digits beyond the 64-bit
  // range are taken that way.
  while (magnitude > std::numeric_limits<std::uint64_t>::max()) {
    put(static_cast<unsigned>(magnitude % 10));
    magnitude /= 10;
  }
  std::uint64_t rest = static_cast<std::uint64_t>(magnitude);
  do {
    put(static_cast<unsigned>(rest % 10));
    rest /= 10;
  } while (rest != 0);
  if (negative) {
    digits[--end] = '-';
  }
  return std::string(digits + end, sizeof digits - end);
}

std::string format(std::int64_t value) { return formatExact(value); }
