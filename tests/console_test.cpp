#include "console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

long readChunk(void* context, char* buffer, std::size_t size) {
  auto* input = static_cast<ChunkedInput*>(context);
  ++input->Reads;
  std::size_t n = std::min({size, input->ChunkSize, input->Data.size() - input->Offset});
  std::memcpy(buffer, input->Data.data() + input->Offset, n);
  input->Offset += n;
  return static_cast<long>(n);
}

long failingRead(void*, char*, std::size_t) { return -1; }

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
    bool ok = readLine(reader, line);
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
  EXPECT_FALSE(readLine(reader, line));
  EXPECT_EQ(line, "");
  EXPECT_TRUE(reader.Spent);

  ChunkedInput input{"a\n", 100};
  LineReader spent = makeLineReader(readChunk, &input);
  readLine(spent, line);
  EXPECT_FALSE(readLine(spent, line));
  int reads = input.Reads;
  EXPECT_FALSE(readLine(spent, line));
  EXPECT_EQ(input.Reads, reads);
}

// ---- Key decoding --------------------------------------------------------------------

// Bytes that arrive in bursts: a -1 in the script stands for a pause longer
// than the escape wait.
struct ScriptedKeys {
  std::vector<int> Bytes;
  std::size_t Next = 0;
  std::vector<int> Waits;  // the timeout of every request
};

int scriptedByte(void* context, int timeoutMs) {
  auto* keys = static_cast<ScriptedKeys*>(context);
  keys->Waits.push_back(timeoutMs);
  while (keys->Next < keys->Bytes.size() && keys->Bytes[keys->Next] == -1) {
    ++keys->Next;
    if (timeoutMs >= 0) {
      return ByteTimeout;
    }
  }
  if (keys->Next >= keys->Bytes.size()) {
    return timeoutMs >= 0 ? ByteTimeout : ByteEnd;
  }
  return keys->Bytes[keys->Next++];
}

std::vector<int> decodeAll(const std::string& bytes) {
  ScriptedKeys keys;
  for (char c : bytes) {
    keys.Bytes.push_back(c == '|' ? -1 : static_cast<unsigned char>(c));
  }
  KeyDecoder decoder{scriptedByte, &keys, -1};
  std::vector<int> codes;
  while (keys.Next < keys.Bytes.size() || decoder.Pending >= 0) {
    codes.push_back(decodeKey(decoder));
  }
  return codes;
}

TEST(KeyDecoder, TurnsTerminalSequencesIntoConsoleCodes) {
  struct Case {
    std::string bytes;  // '|' is a pause
    std::vector<int> codes;
  };
  const std::vector<Case> cases = {
      {"\r", {13}},
      {"\n", {13}},
      {"aQ9", {'a', 'Q', '9'}},
      {"\x1b[A\x1b[B", {224, 72, 224, 80}},
      {"\x1bOA\x1bOB", {224, 72, 224, 80}},
      // Ctrl-Up and similar modified arrows still move.
      {"\x1b[1;5A", {224, 72}},
      // Other keys are used up whole and give other second codes.
      {"\x1b[C\x1b[D\x1b[H\x1b[F\x1bOH\x1bOF", {224, 77, 224, 75, 224, 71, 224, 79, 224, 71, 224, 79}},
      {"\x1b[1~\x1b[4~\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {224, 71, 224, 79, 224, 73, 224, 81, 224, 83, 224, 82}},
      {"\x1bOP\x1b[15~\x1b[24~\x1b[[A\x1b[[E", {224, 256, 224, 256, 224, 256, 224, 256, 224, 256}},
      {"\x1b[1;2P", {224, 256}},
      // A lone Esc is told from a sequence by the pause after it.
      {"\x1b|", {27}},
      {"\x1b|[A", {27, '[', 'A'}},
      // Alt with a key is Esc, and the key goes with it.
      {"\x1b"
       "1",
       {27}},
      {"\x1b"
       "a"
       "b",
       {27, 'b'}},
      {"\x1b\xe3\x81\x82x", {27, 'x'}},
      {"\x1b\x1b[A", {27}},
      {"\x1bO|", {27}},
      // A character beyond ASCII is one code, never 0 or 224.
      {"\xe3\x81\x82", {0x3042}},
      {"\xc3\xa0", {256}},  // U+00E0 would read as 224
      {"\xf0\x9f\x98\x80", {0x1F600}},
      {"\x80\xff", {256, 256}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeAll(c.bytes), c.codes) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, EndOfInputGivesEsc) {
  ScriptedKeys keys;
  KeyDecoder decoder{scriptedByte, &keys, -1};
  EXPECT_EQ(decodeKey(decoder), KeyEscape);
  EXPECT_EQ(keys.Waits, std::vector<int>{-1});
}

TEST(KeyDecoder, WaitsBrieflyOnlyInsideASequence) {
  ScriptedKeys keys;
  keys.Bytes = {0x1b, '[', 'A', 'x'};
  KeyDecoder decoder{scriptedByte, &keys, -1};
  EXPECT_EQ(decodeKey(decoder), 224);
  EXPECT_EQ(decodeKey(decoder), 72);
  EXPECT_EQ(decodeKey(decoder), 'x');
  EXPECT_EQ(keys.Waits, (std::vector<int>{-1, EscapeWaitMs, EscapeWaitMs, -1}));
}

}  // namespace
