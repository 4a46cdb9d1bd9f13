// Inner loops of hoiku-claim under Google Benchmark: the claim rule, the
// amount text, reading a settings text and drawing a sheet of 1,000 rows.
// Built by the release preset when Google Benchmark is installed; run
// build-release/bench/hoiku-micro.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "console.h"
#include "main.h"
#include "settings-file.h"
#include "sheet.h"
#include "text.h"

namespace {

// Caps under which the rows below meet every note.
void useCaps() { currentPreset = Preset{"試算", 400, 10000}; }

// The rows of a session, days and fees from a fixed seed.
void fillHistory(int rows) {
  useCaps();
  history.clear();
  std::mt19937_64 random(6);
  for (int i = 0; i < rows; ++i) {
    history.push_back(
        calculate(1 + static_cast<std::int64_t>(random() % 31), static_cast<std::int64_t>(random() % 20001)));
  }
}

// Standard output to /dev/null while a benchmark writes screens.
struct DiscardedOutput {
  int Saved = dup(STDOUT_FILENO);
  DiscardedOutput() {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~DiscardedOutput() {
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
  }
};

void Calculate(benchmark::State& state) {
  useCaps();
  std::int64_t days = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(calculate(days, 12000));
    days = days % 31 + 1;
  }
}
BENCHMARK(Calculate);

void Format(benchmark::State& state) {
  std::int64_t value = 1234567;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format(value));
    value += 7;
  }
}
BENCHMARK(Format);

void PadLeft(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(padLeft("11,300", 12));
  }
}
BENCHMARK(PadLeft);

// Screens of a 1,000-row sheet: the first one, which formats every row, and
// the next ones, which find the rows as drawn before.
void DrawSheetFirst(benchmark::State& state) {
  DiscardedOutput discarded;
  fillHistory(1000);
  for (auto _ : state) {
    history.front().Fee ^= 1;  // the first row differs: all rows are drawn anew
    clearScreen();
    printHeader();
    printTable();
    flushOutput();
  }
}
BENCHMARK(DrawSheetFirst)->Unit(benchmark::kMicrosecond);

void DrawSheetAgain(benchmark::State& state) {
  DiscardedOutput discarded;
  fillHistory(1000);
  for (auto _ : state) {
    clearScreen();
    printHeader();
    printTable();
    flushOutput();
  }
}
BENCHMARK(DrawSheetAgain)->Unit(benchmark::kMicrosecond);

// Reading a settings text of 100,000 presets (the file already in memory).
void LoadSettings(benchmark::State& state) {
  std::string text = "# LAST_ACTIVE:プリセット099999\n";
  std::mt19937_64 random(6);
  for (int i = 1; i <= 100000; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "プリセット%06d,%d,%d\n", i, static_cast<int>(random() % 1001),
                  static_cast<int>(1 + random() % 30000));
    text += line;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(readSettingsText(text));
  }
}
BENCHMARK(LoadSettings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
