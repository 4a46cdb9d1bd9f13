#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drawn-rows.h"

namespace {

// The lines as a first drawing makes them.
std::string fresh(const std::vector<Record>& rows, std::int64_t daily) {
  DrawnRows drawn;
  return drawRows(drawn, rows, daily);
}

TEST(DrawnRows, DrawsEachRowByTheSheetsFormat) {
  EXPECT_EQ(fresh({{20, 9000, 9000, NoteDaily}, {3, 0, 0, ""}}, 450),
            "  1 |         20   |        9,000   |        9,000   |        9,000 | 日額上限\n"
            "  2 |          3   |            0   |        1,350   |            0 | \n");
  EXPECT_EQ(fresh({}, 450), "");
}

TEST(DrawnRows, KeptLinesAlwaysMatchAFreshDrawing) {
  // One kept drawing through the changes a session makes: rows added,
  // edited, deleted and cleared, and another daily cap.
  const Record a{20, 9000, 9000, NoteDaily};
  const Record b{26, 12000, 11300, NoteMonthly};
  const Record c{3, 0, 0, ""};
  const Record bEdited{26, 12000, 11700, NoteDaily};
  struct Step {
    std::vector<Record> rows;
    std::int64_t daily;
  };
  const std::vector<Step> steps = {
      {{a}, 450},    {{a, b}, 450}, {{a, b, c}, 450}, {{a, bEdited, c}, 450},  // a row in the middle changed
      {{a, c}, 450},  // one deleted: the rows behind it renumbered
      {{a, c}, 500},  // only the cap column differs
      {{a}, 500},    {{}, 500},     {{c, a}, 500},
  };
  DrawnRows drawn;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(drawRows(drawn, steps[i].rows, steps[i].daily), fresh(steps[i].rows, steps[i].daily))
        << "step " << i;
  }
}

}  // namespace
