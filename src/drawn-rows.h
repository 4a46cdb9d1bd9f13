// The lines of the sheet's rows, kept from one screen to the next. Every
// screen shows all rows again, but most of them are as on the screen before:
// only the lines from the first row that differs from the drawn one (or all
// of them, under another daily cap) are formatted anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sheet.h"

struct DrawnRows {
  std::vector<Record> Rows;       // the rows the lines were drawn from
  std::vector<std::size_t> Ends;  // where the line of each row ends in Lines
  std::int64_t Daily = 0;         // the daily cap of their cap column
  std::string Lines;
};

// The lines of these rows, numbered from 1, with their cap column under this
// daily cap: drawn brought up to date, and its Lines given.
const std::string& drawRows(DrawnRows& drawn, const std::vector<Record>& rows, std::int64_t daily);
