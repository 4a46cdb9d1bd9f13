#include "sheet.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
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
    currentPreset = Preset{"試算", 400, 10000};
    history.clear();
  }
};

struct ClaimCase {
  std::int64_t daily, monthly, days, fee, amount;
  std::string note;
};

TEST_F(ClaimRule, WorkedExampleAndTies) {
  const ClaimCase cases[] = {
      // A service capped at 450 a day and 11,300 a month.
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
      // A product just beyond the range is above the largest fee; the fee
      // equal to a product at the top of the range is held by the daily cap.
      {3037000500, Max, 3037000500, Max, Max, ""},
      {Max, Max, 1, Max, Max, NoteDaily},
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

// The exact type against products and sums worked out by hand (or by any
// calculator of arbitrary precision).
TEST(Exact, ProductsAcrossTheWholeRange) {
  struct Case {
    std::int64_t a, b;
    std::string text;
  };
  const Case cases[] = {
      {0, Min, "0"},
      {Max, 1, "9,223,372,036,854,775,807"},
      {Min, 1, "-9,223,372,036,854,775,808"},
      // Just beyond the 64-bit range, and across 2^64.
      {-1, Min, "9,223,372,036,854,775,808"},
      {3037000500, 3037000500, "9,223,372,037,000,250,000"},
      {4294967295, 4294967295, "18,446,744,065,119,617,025"},
      {4294967297, 4294967295, "18,446,744,073,709,551,615"},
      {4294967296, 4294967296, "18,446,744,073,709,551,616"},
      {-4294967296, 4294967296, "-18,446,744,073,709,551,616"},
      {-2, Max, "-18,446,744,073,709,551,614"},
      // Both 64-bit limits.
      {Max, Max, "85,070,591,730,234,615,847,396,907,784,232,501,249"},
      {Min, Max, "-85,070,591,730,234,615,856,620,279,821,087,277,056"},
      {Max, Min, "-85,070,591,730,234,615,856,620,279,821,087,277,056"},
      {Min, Min, "85,070,591,730,234,615,865,843,651,857,942,052,864"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatExact(dailyTotal(c.a, c.b)), c.text) << c.a << " x " << c.b;
  }
}

TEST(Exact, SumsOfManyRows) {
  struct Case {
    std::int64_t amount;
    int rows;
    std::int64_t last;  // one more row after them
    std::string text;
  };
  const Case cases[] = {
      {450, 3, -1350, "0"},
      {Max, 2, 2, "18,446,744,073,709,551,616"},
      {Max, 1, Min, "-1"},
      {Min, 2, 0, "-18,446,744,073,709,551,616"},
      // A carry out of the lower half that takes the sum from below zero
      // to zero and above.
      {-1, 1, 1, "0"},
      {Min, 2, Max, "-9,223,372,036,854,775,809"},
      {Max, 3, 2, "27,670,116,110,564,327,423"},
      {Max, 1000, 0, "9,223,372,036,854,775,807,000"},
      {Min, 1000, 0, "-9,223,372,036,854,775,808,000"},
  };
  for (const Case& c : cases) {
    Exact total;
    for (int i = 0; i < c.rows; ++i) {
      total = total + exact(c.amount);
    }
    total = total + exact(c.last);
    EXPECT_EQ(formatExact(total), c.text) << c.rows << " x " << c.amount << " + " << c.last;
  }
  // Sums meet products: 2 x Max + 2 is 2^64, as 2^32 x 2^32.
  EXPECT_EQ(exact(Max) + exact(Max) + exact(2), dailyTotal(4294967296, 4294967296));
}

TEST(Exact, ComparesAsNumbers) {
  // Increasing values, negative and positive, within and beyond 64 bits.
  const Exact increasing[] = {
      dailyTotal(Min, Max),
      dailyTotal(-4294967296, 4294967296) + exact(-1),
      dailyTotal(-4294967296, 4294967296),
      exact(Min) + exact(-1),
      exact(Min),
      exact(-1),
      exact(0),
      exact(1),
      exact(Max),
      dailyTotal(-1, Min),
      dailyTotal(4294967297, 4294967295),
      dailyTotal(4294967296, 4294967296),
      dailyTotal(Max, Max),
      dailyTotal(Min, Min),
  };
  const std::size_t count = std::size(increasing);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      EXPECT_EQ(increasing[i] < increasing[j], i < j) << i << " < " << j;
      EXPECT_EQ(increasing[i] == increasing[j], i == j) << i << " == " << j;
    }
  }
}

}  // namespace
