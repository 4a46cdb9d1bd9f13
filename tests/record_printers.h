// How failed assertions show the program's records.
#pragma once

#include <ostream>

#include "sheet.h"

// Gives gtest a brace form with the name in quotes, so a mismatched preset shows its fields rather
// than raw bytes.
inline void PrintTo(const Preset& preset, std::ostream* os) {
  *os << "{\"" << preset.Name << "\", " << preset.Daily << ", " << preset.Monthly << "}";
}

inline void PrintTo(const Record& row, std::ostream* os) {
  *os << "{" << row.Days << ", " << row.Fee << ", " << row.Amount << ", \"" << row.Note << "\"}";
}

// Shows the value as formatExact writes it.
inline void PrintTo(const Exact& value, std::ostream* os) { *os << formatExact(value); }
