// The portable part of the console: the output buffer, the line reader and
// ask.
#include "console.h"

#include <algorithm>

#include "text.h"

namespace {

std::string outputBuffer;

}  // namespace

void out(std::string_view text) { outputBuffer.append(text); }

void flushOutput() {
  if (outputBuffer.empty()) {
    return;
  }
  writeStandardOutput(outputBuffer);
  outputBuffer.clear();
}

void clearScreen() { out("\x1b[H\x1b[2J"); }

// ---- Line reader ----------------------------------------------------------------

LineReader makeLineReader(ByteSource source, void* context) {
  LineReader reader;
  reader.Source = source;
  reader.Context = context;
  return reader;
}

LineReader makeStandardInputReader() { return makeLineReader(readStandardInput, nullptr); }

namespace {

bool failRead(LineReader& reader, std::string& line) {
  reader.Spent = true;
  reader.Buffer.clear();
  reader.Start = 0;
  line.clear();
  return false;
}

void takeLine(LineReader& reader, std::size_t end, std::string& line) {
  std::size_t length = end - reader.Start;
  if (length > 0 && reader.Buffer[reader.Start + length - 1] == '\r') {
    --length;
  }
  line.assign(reader.Buffer, reader.Start, length);
}

}  // namespace

bool readLine(LineReader& reader, std::string& line) {
  flushOutput();
  if (reader.Spent) {
    return failRead(reader, line);
  }
  std::size_t searched = reader.Start;
  for (;;) {
    std::size_t lf = reader.Buffer.find('\n', searched);
    if (lf != std::string::npos) {
      if (lf - reader.Start >= LineReaderCapacity) {
        return failRead(reader, line);
      }
      takeLine(reader, lf, line);
      reader.Start = lf + 1;
      return true;
    }
    std::size_t pending = reader.Buffer.size() - reader.Start;
    if (pending >= LineReaderCapacity) {
      return failRead(reader, line);
    }
    // Move the pending bytes to the front and read more behind them, never
    // holding more than the capacity.
    reader.Buffer.erase(0, reader.Start);
    reader.Start = 0;
    searched = pending;
    std::size_t room = LineReaderCapacity - pending;
    reader.Buffer.resize(pending + room);
    long got = reader.Source(reader.Context, reader.Buffer.data() + pending, room);
    if (got <= 0) {
      reader.Buffer.resize(pending);
      if (pending == 0) {
        return failRead(reader, line);
      }
      // The bytes after the last LF form one last line.
      takeLine(reader, pending, line);
      reader.Spent = true;
      reader.Buffer.clear();
      return true;
    }
    reader.Buffer.resize(pending + static_cast<std::size_t>(got));
  }
}

std::string ask(LineReader& reader, std::string_view prompt) {
  out(prompt);
  std::string line;
  readLine(reader, line);
  return std::string(trim(line));
}
