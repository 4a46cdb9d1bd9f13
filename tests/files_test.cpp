// The files on every platform: the names of the copies a save keeps.
#include "files.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

TEST(KeptCopies, AreNamedAfterTheFileTheTimeAndTheirNumberAndKnownByThat) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 11 is December, and the expected names read 20261217.
  time.tm_mon = 11;
  time.tm_mday = 17;
  time.tm_hour = 9;
  time.tm_min = 30;
  time.tm_sec = 5;
  // The first copy gets no number suffix, while later copies get -2 or -12, with no zero padding.
  const std::vector<std::string> made = {keptCopyName("設定.txt", time, 1), keptCopyName("設定.txt", time, 2),
                                         keptCopyName("設定.txt", time, 12)};
  EXPECT_EQ(made, (std::vector<std::string>{"設定_バックアップ_20261217-093005.txt",
                                            "設定_バックアップ_20261217-093005-2.txt",
                                            "設定_バックアップ_20261217-093005-12.txt"}));
  for (const std::string& name : made) {
    EXPECT_TRUE(isKeptCopyName(name, "設定.txt")) << name;
    EXPECT_FALSE(isKeptCopyName(name, "other.txt")) << name;
  }
  // Each name misses the pattern in one way, such as a seven-digit date, an underscore for the
  // dash, an empty or non-digit number, an extra or different extension, or the file itself or its
  // lock.
  for (const std::string name :
       {"設定.txt", "設定_バックアップ_.txt", "設定_バックアップ_2026121-093005.txt",
        "設定_バックアップ_20261217_093005.txt", "設定_バックアップ_20261217-093005-.txt",
        "設定_バックアップ_20261217-093005-x.txt", "設定_バックアップ_20261217-093005.txt.tmp",
        ".設定.txt.lock", "設定_バックアップ_20261217-093005.log"}) {
    EXPECT_FALSE(isKeptCopyName(name, "設定.txt")) << name;
  }
}

}  // namespace
