/*
 * Formats the sheet's rows as text, reusing what was drawn before: drawRows keeps the leading rows
 * that match the drawn ones under the same daily cap, cuts Lines back to where they end, and
 * appends only the rest.
 */
#include "drawn-rows.h"

#include "text.h"

namespace {

// One row of the sheet: " %2d | %10d   | %12s   | %12s   | %12s | %s\n".
void appendRow(std::string& lines, std::size_t index, const Record& row, std::int64_t daily) {
  lines.append(" ").append(padLeft(std::to_string(index + 1), 2));
  lines.append(" | ").append(padLeft(std::to_string(row.Days), 10));
  lines.append("   | ").append(padLeft(format(row.Fee), 12));
  lines.append("   | ").append(padLeft(formatExact(dailyTotal(row.Days, daily)), 12));
  lines.append("   | ").append(padLeft(format(row.Amount), 12));
  lines.append(" | ").append(row.Note).append("\n");
}

}  // namespace

const std::string& drawRows(DrawnRows& drawn, const std::vector<Record>& rows, std::int64_t daily) {
  std::size_t same = 0;
  // Under another daily cap every cap column differs, so same stays 0 and all lines are redrawn.
  if (drawn.Daily == daily) {
    while (same < drawn.Rows.size() && same < rows.size() && drawn.Rows[same] == rows[same]) {
      ++same;
    }
  }
  drawn.Daily = daily;
  drawn.Rows.resize(same);
  drawn.Ends.resize(same);
  // With rows 1 and 2 unchanged and row 3 edited, same is 2 and Lines keeps its text up to
  // Ends[1].
  drawn.Lines.resize(same == 0 ? 0 : drawn.Ends.back());
  for (std::size_t i = same; i < rows.size(); ++i) {
    appendRow(drawn.Lines, i, rows[i], daily);
    drawn.Rows.push_back(rows[i]);
    drawn.Ends.push_back(drawn.Lines.size());
  }
  return drawn.Lines;
}
