#include "console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- Line reader ----------------------------------------------------------------

// Hands out the input in chunks of at most ChunkSize bytes per read.
struct ChunkedInput {
  std::string Data;
  std::size_t ChunkSize;
  std::size_t Offset = 0;
  int Reads = 0;
};

std::optional<std::size_t> readChunk(void* context, char* buffer, std::size_t size) {
  auto* input = static_cast<ChunkedInput*>(context);
  ++input->Reads;
  std::size_t n = std::min({size, input->ChunkSize, input->Data.size() - input->Offset});
  std::memcpy(buffer, input->Data.data() + input->Offset, n);
  input->Offset += n;
  return n;
}

std::optional<std::size_t> failingRead(void*, char*, std::size_t) { return std::nullopt; }

struct Read {
  bool ok;
  std::string line;
};

std::vector<Read> readAll(const std::string& data, std::size_t chunk, int reads) {
  ChunkedInput input{data, chunk};
  LineReader reader = makeLineReader(readChunk, &input);
  std::vector<Read> result;
  for (int i = 0; i < reads; ++i) {
    std::string line = "junk";
    bool ok = readLine(reader, "", line);
    result.push_back({ok, line});
  }
  return result;
}

void expectReads(const std::string& data, const std::vector<Read>& expected) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    std::vector<Read> got = readAll(data, chunk, static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i].ok, expected[i].ok) << "read " << i << ", chunk " << chunk;
      EXPECT_EQ(got[i].line, expected[i].line) << "read " << i << ", chunk " << chunk;
    }
  }
}

TEST(LineReader, SplitsAtLfAndDropsOneCrBeforeIt) {
  expectReads("a\nb\r\nc\r\r\nd\re\n",
              {{true, "a"}, {true, "b"}, {true, "c\r"}, {true, "d\re"}, {false, ""}});
  expectReads("x\n\nlast\r", {{true, "x"}, {true, ""}, {true, "last"}, {false, ""}, {false, ""}});
  expectReads("", {{false, ""}, {false, ""}});
  expectReads(std::string("n\0ul\n", 5), {{true, std::string("n\0ul", 4)}, {false, ""}});
}

TEST(LineReader, HoldsLinesUpTo65535Bytes) {
  const std::string longest(65535, 'x');
  expectReads(longest + "\nnext\n", {{true, longest}, {true, "next"}, {false, ""}});
  // A CR before the LF counts among the 65,535 bytes.
  expectReads(std::string(65534, 'y') + "\r\n", {{true, std::string(65534, 'y')}, {false, ""}});
  expectReads(longest, {{true, longest}, {false, ""}});
}

TEST(LineReader, ALongerLineFailsAndSpendsTheReader) {
  const std::string tooLong(65536, 'x');
  expectReads("first\n" + tooLong + "\nafter\n", {{true, "first"}, {false, ""}, {false, ""}});
  expectReads(std::string(65535, 'z') + "\r\r\nafter\n", {{false, ""}, {false, ""}});
  expectReads(std::string(1 << 20, 'x'), {{false, ""}, {false, ""}});
}

TEST(LineReader, AReadErrorSpendsTheReaderWithoutReadingAgain) {
  LineReader reader = makeLineReader(failingRead, nullptr);
  std::string line = "junk";
  EXPECT_FALSE(readLine(reader, "", line));
  EXPECT_EQ(line, "");
  EXPECT_TRUE(reader.Spent);

  ChunkedInput input{"a\n", 100};
  LineReader spent = makeLineReader(readChunk, &input);
  readLine(spent, "", line);
  EXPECT_FALSE(readLine(spent, "", line));
  int reads = input.Reads;
  EXPECT_FALSE(readLine(spent, "", line));
  EXPECT_EQ(input.Reads, reads);
}

}  // namespace
