#include "sheet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "record_printers.h"

namespace {

constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();

class ClaimRule : public ::testing::Test {
 protected:
  void SetUp() override {
    currentPreset = Preset{"預かり保育（新2号）", 450, 11300};
    history.clear();
  }
};

struct ClaimCase {
  std::int64_t daily, monthly, days, fee, amount;
  std::string note;
};

TEST_F(ClaimRule, WorkedExampleAndTies) {
  const ClaimCase cases[] = {
      // The default caps.
      {450, 11300, 20, 8000, 8000, ""},
      {450, 11300, 20, 9000, 9000, NoteDaily},
      {450, 11300, 20, 10000, 9000, NoteDaily},
      {450, 11300, 30, 11300, 11300, ""},
      {450, 11300, 26, 12000, 11300, NoteMonthly},
      {450, 11300, 30, 15000, 11300, NoteMonthly},
      {450, 11300, 3, 0, 0, ""},
      // A monthly cap equal to the amount keeps the daily note.
      {450, 9000, 20, 10000, 9000, NoteDaily},
      // A daily cap of 0 decides every row, unless the monthly cap is below 0.
      {0, 11300, 5, 0, 0, NoteDaily},
      {0, 11300, 5, 3000, 0, NoteDaily},
      {0, -1, 5, 3000, -1, NoteMonthly},
      // Negative caps from a hand-edited file.
      {-100, 11300, 3, 0, -300, NoteDaily},
  };
  for (const ClaimCase& c : cases) {
    currentPreset.Daily = c.daily;
    currentPreset.Monthly = c.monthly;
    Record row = calculate(c.days, c.fee);
    EXPECT_EQ(row.Days, c.days);
    EXPECT_EQ(row.Fee, c.fee);
    EXPECT_EQ(row.Amount, c.amount) << c.days << " x " << c.daily << ", fee " << c.fee;
    EXPECT_EQ(row.Note, c.note) << c.days << " x " << c.daily << ", fee " << c.fee;
  }
}

TEST_F(ClaimRule, ProductsBeyondSixtyFourBitsAreExact) {
  const ClaimCase cases[] = {
      // The product is far above the fee: the fee stands.
      {Max, Max, Max, 5, 5, ""},
      // The fee is the largest value, the product larger still: the monthly
      // cap decides.
      {Max, 11300, 2, Max, 11300, NoteMonthly},
      {Max, Max, 2, Max, Max, ""},
      // A negative product below the range clamps to the smallest value.
      {Min, Max, 2, 0, Min, NoteDaily},
      {-2, Max, Max, 0, Min, NoteDaily},
  };
  for (const ClaimCase& c : cases) {
    currentPreset.Daily = c.daily;
    currentPreset.Monthly = c.monthly;
    Record row = calculate(c.days, c.fee);
    EXPECT_EQ(row.Amount, c.amount) << c.days << " x " << c.daily;
    EXPECT_EQ(row.Note, c.note) << c.days << " x " << c.daily;
  }
  EXPECT_EQ(formatExact(dailyTotal(Max, Max)), "85,070,591,730,234,615,847,396,907,784,232,501,249");
}

TEST_F(ClaimRule, RecalculationFollowsNewCapsAndKeepsTheRows) {
  history = {calculate(20, 10000), calculate(30, 15000), calculate(3, 0)};
  activatePreset(Preset{"other", 100, 2500});
  EXPECT_EQ(currentPreset, (Preset{"other", 100, 2500}));
  EXPECT_EQ(history, (std::vector<Record>{
                         {20, 10000, 2000, NoteDaily}, {30, 15000, 2500, NoteMonthly}, {3, 0, 0, ""}}));
}

TEST(Format, GroupsDigitsInThrees) {
  struct Case {
    std::int64_t value;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},
      {450, "450"},
      {999, "999"},
      {-999, "-999"},
      {1000, "1,000"},
      {11300, "11,300"},
      {1234567, "1,234,567"},
      {-100, "-100"},
      {-1234, "-1,234"},
      {-123456, "-123,456"},
      {Max, "9,223,372,036,854,775,807"},
      {Min, "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(c.value), c.text);
  }
}

TEST(Format, ExactValuesBeyondSixtyFourBits) {
  struct Case {
    Exact value;
    std::string text;
  };
  const Exact unsignedMax = static_cast<Exact>(Max) * 2 + 1;
  const Case cases[] = {
      {unsignedMax, "18,446,744,073,709,551,615"},
      {unsignedMax + 1, "18,446,744,073,709,551,616"},
      {-unsignedMax - 1, "-18,446,744,073,709,551,616"},
      {static_cast<Exact>(Max) * Max, "85,070,591,730,234,615,847,396,907,784,232,501,249"},
      {static_cast<Exact>(Min) * Max, "-85,070,591,730,234,615,856,620,279,821,087,277,056"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatExact(c.value), c.text);
  }
}

}  // namespace
