#include "sheet.h"

#include <limits>

std::vector<Preset> presets;
Preset currentPreset;
std::vector<Record> history;

namespace {

// The magnitude of a 64-bit value, the smallest one's included.
std::uint64_t magnitudeOf(std::int64_t value) {
  std::uint64_t bits = static_cast<std::uint64_t>(value);
  return value < 0 ? 0 - bits : bits;
}

// The value negated, in two's complement: every bit flipped, plus one.
Exact negated(Exact value) {
  std::uint64_t low = ~value.Low + 1;
  std::uint64_t high = ~static_cast<std::uint64_t>(value.High) + (low == 0 ? 1 : 0);
  return Exact{static_cast<std::int64_t>(high), low};
}

}  // namespace

Exact dailyTotal(std::int64_t days, std::int64_t daily) {
  const std::uint64_t half = 0xFFFFFFFF;
  std::uint64_t a = magnitudeOf(days);
  std::uint64_t b = magnitudeOf(daily);
  Exact product;
  if (((a | b) & ~half) == 0) {
    // Both within 32 bits, as days and caps are in use: one product within
    // 64 bits.
    product.Low = a * b;
  } else {
    // Four products of 32-bit halves, each within 64 bits.
    std::uint64_t lowLow = (a & half) * (b & half);
    std::uint64_t lowHigh = (a & half) * (b >> 32);
    std::uint64_t highLow = (a >> 32) * (b & half);
    std::uint64_t highHigh = (a >> 32) * (b >> 32);
    std::uint64_t middle = (lowLow >> 32) + (lowHigh & half) + (highLow & half);
    product.Low = (middle << 32) | (lowLow & half);
    product.High = static_cast<std::int64_t>(highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32));
  }
  return (days < 0) != (daily < 0) ? negated(product) : product;
}

Record calculate(std::int64_t days, std::int64_t fee) {
  Exact total = dailyTotal(days, currentPreset.Daily);
  Exact amount = exact(fee);
  const char* note = "";
  if (!(amount < total)) {
    amount = total;
    note = NoteDaily;
  }
  if (exact(currentPreset.Monthly) < amount) {
    amount = exact(currentPreset.Monthly);
    note = NoteMonthly;
  }
  // The amount never exceeds the fee; only a negative daily cap can take it
  // below the range.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t stored = amount < exact(lowest) ? lowest : static_cast<std::int64_t>(amount.Low);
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
  bool negative = value.High < 0;
  Exact magnitude = negative ? negated(value) : value;
  // The magnitude as four 32-bit digits of base 2^32, the most significant
  // first; the smallest value's magnitude, 2^127, fits them as unsigned.
  std::uint64_t high = static_cast<std::uint64_t>(magnitude.High);
  std::uint32_t parts[4] = {static_cast<std::uint32_t>(high >> 32), static_cast<std::uint32_t>(high),
                            static_cast<std::uint32_t>(magnitude.Low >> 32),
                            static_cast<std::uint32_t>(magnitude.Low)};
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
  // While the upper half holds bits, the digit is the remainder of a long
  // division by 10 of the four parts; the rest fits 64 bits.
  while (parts[0] != 0 || parts[1] != 0) {
    std::uint64_t remainder = 0;
    for (std::uint32_t& part : parts) {
      std::uint64_t current = (remainder << 32) | part;
      part = static_cast<std::uint32_t>(current / 10);
      remainder = current % 10;
    }
    put(static_cast<unsigned>(remainder));
  }
  std::uint64_t rest = (static_cast<std::uint64_t>(parts[2]) << 32) | parts[3];
  do {
    put(static_cast<unsigned>(rest % 10));
    rest /= 10;
  } while (rest != 0);
  if (negative) {
    digits[--end] = '-';
  }
  return std::string(digits + end, sizeof digits - end);
}

std::string format(std::int64_t value) { return formatExact(exact(value)); }
