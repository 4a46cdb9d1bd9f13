#include "sheet.h"

#include <limits>

std::vector<Preset> presets;
Preset currentPreset;
std::vector<Record> history;

Exact dailyTotal(std::int64_t days) { return static_cast<Exact>(days) * currentPreset.Daily; }

Record calculate(std::int64_t days, std::int64_t fee) {
  Exact total = dailyTotal(days);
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

std::string formatExact(Exact value) {
  bool negative = value < 0;
  // Digits from the right, with a comma after every third.
  char digits[64];
  int end = sizeof digits;
  int count = 0;
  do {
    int digit = static_cast<int>(value % 10);
    value /= 10;
    if (count > 0 && count % 3 == 0) {
      digits[--end] = ',';
    }
    digits[--end] = static_cast<char>('0' + (negative ? -digit : digit));
    ++count;
  } while (value != 0);
  if (negative) {
    digits[--end] = '-';
  }
  return std::string(digits + end, sizeof digits - end);
}

std::string format(std::int64_t value) { return formatExact(value); }
