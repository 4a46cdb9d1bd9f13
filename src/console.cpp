#include "console.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "console-platform.h"
#include "line-editor.h"
#include "text.h"

namespace {

// At most this many bytes are held, a line with its LF; a typed line fits.
constexpr std::size_t LineReaderCapacity = 0x10000;
static_assert(LineEditLimit + 1 == LineReaderCapacity);

struct Console {
  // The last screen from its clear on, as it went out (with the lines typed
  // at it), then what is still to go out.
  std::string Output;
  std::size_t ScreenStart = 0;  // where the last screen's clear is in Output
  std::size_t Written = 0;      // how much of Output has gone out
  int SecondCode = -1;          // the second code of an extended key, still to be given by getch
  LineEdit Edit;                // the line being typed, and the lines typed before
};

Console console;

// The last screen as it went out (the output flushed first).
std::string_view lastScreen() {
  return std::string_view(console.Output).substr(console.ScreenStart, console.Written - console.ScreenStart);
}

// Notes what a typed line left on the screen, which went out already.
void addToScreen(std::string_view shown) {
  flushOutput();
  console.Output.append(shown);
  console.Written = console.Output.size();
}

// Ends the run at once, with the console as it was and the line that says
// why, if any, on standard error. Allocates nothing.
[[noreturn]] void endRunNow(std::string_view why = {}) {
  restoreConsole();
  if (!why.empty()) {
    writeStandardError(why);
  }
  std::_Exit(EXIT_FAILURE);
}

// A save cut short here leaves the settings file as it was: the saves write
// a temporary file and rename it over.
void endOutOfMemory() { endRunNow("メモリが足りないため、プログラムを終了します。\n"); }

// Where nobody reads the output any more (SIGPIPE is ignored), the run ends
// here, on every platform alike.
void writeOut(std::string_view bytes) {
  if (writeStandardOutput(bytes) == Written::Closed) {
    endRunNow();
  }
}

// The next key, once the console is ready for it and the screen is out.
KeyEvent nextKey() {
  prepareForKey();
  flushOutput();
  return readKey();
}

}  // namespace

void setUpConsole(std::string_view title) {
  std::set_new_handler(endOutOfMemory);
  prepareConsole();
  enableVirtualTerminalProcessing();
  setConsoleTitle(title);
}

void endPromptLine() {
  if (standardOutputIsTerminal()) {
    out("\n");
  }
}

void out(std::string_view text) { console.Output.append(text); }

void flushOutput() {
  if (console.Written == console.Output.size()) {
    return;
  }
  writeOut(std::string_view(console.Output).substr(console.Written));
  console.Written = console.Output.size();
}

void clearScreen() {
  console.Output.erase(0, console.Written);
  console.Written = 0;
  console.ScreenStart = console.Output.size();
  console.Output.append("\x1b[H\x1b[2J");
}

// ---- Typed lines and the line reader ----------------------------------------------

namespace {

// The area of the line after the prompt, in the terminal's width now.
LineArea areaAfter(std::string_view prompt, bool ownRow) {
  int width = terminalWidth();
  return ownRow ? lineArea(0, width) : lineArea(columnAfter(prompt, width), width);
}

// Edits one line after the prompt and, once Enter is pressed, copies it with
// its LF to buffer: its length, 0 at the end of input.
std::size_t editTypedLine(std::string_view prompt, char* buffer, std::size_t size) {
  LineEdit& edit = console.Edit;
  startLineEdit(edit);
  LineArea area = areaAfter(prompt, false);
  bool ownRow = area.NewRow;
  if (ownRow) {
    writeOut("\r\n");
  }
  // Keys that arrive together (a paste) are drawn once, after the last.
  bool undrawn = false;
  for (;;) {
    LineEditStep step = applyLineKey(edit, nextKey());
    if (step == LineEditStep::Redraw) {
      // Ctrl-L, a resize, or going on after a stop: what the terminal shows
      // may be lost or wrapped anew, so the screen goes out again whole.
      area = areaAfter(prompt, false);
      ownRow = area.NewRow;
      writeOut(std::string(lastScreen()) + (ownRow ? "\r\n" : "") + drawLine(edit, area));
      undrawn = false;
      continue;
    }
    if (step == LineEditStep::Done) {
      writeOut(drawLine(edit, area) + "\r\n");
      addToScreen((ownRow ? "\n" : "") + visibleLine(edit, area) + "\n");
      return (lineText(edit) + "\n").copy(buffer, size);
    }
    if (step == LineEditStep::EndOfInput) {
      // The keys before Ctrl-D may not have been drawn yet.
      if (undrawn) {
        writeOut(drawLine(edit, area));
      }
      return 0;
    }
    undrawn = keyWaiting();
    if (!undrawn) {
      // The terminal may have been resized since the last key.
      area = areaAfter(prompt, ownRow);
      writeOut(drawLine(edit, area));
    }
  }
}

bool failRead(LineReader& reader, std::string& line) {
  reader.Spent = true;
  reader.Buffer.clear();
  reader.Start = 0;
  line.clear();
  return false;
}

void takeLine(LineReader& reader, std::size_t end, std::string& line) {
  if (end > reader.Start && reader.Buffer[end - 1] == '\r') {
    --end;
  }
  line.assign(reader.Buffer, reader.Start, end - reader.Start);
}

}  // namespace

LineReader makeLineReader(ByteSource source, void* context) {
  LineReader reader;
  reader.Source = source;
  reader.Context = context;
  return reader;
}

LineReader makeStandardInputReader() {
  LineReader reader = makeLineReader(readStandardInput, nullptr);
  reader.EditsLines = startLineEditing();
  return reader;
}

bool readLine(LineReader& reader, std::string_view prompt, std::string& line) {
  out(prompt);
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
    // The pending bytes move to the front, and more are read behind them.
    reader.Buffer.erase(0, reader.Start);
    reader.Start = 0;
    searched = pending;
    reader.Buffer.resize(LineReaderCapacity);
    char* more = reader.Buffer.data() + pending;
    const std::size_t room = LineReaderCapacity - pending;
    // A typed line fits: the buffer holds nothing else then (the static_assert).
    const std::optional<std::size_t> got =
        reader.EditsLines ? editTypedLine(prompt, more, room) : reader.Source(reader.Context, more, room);
    if (!got || *got == 0) {
      if (pending == 0) {
        return failRead(reader, line);
      }
      // The bytes after the last LF form one last line.
      takeLine(reader, pending, line);
      reader.Spent = true;
      return true;
    }
    reader.Buffer.resize(pending + *got);
  }
}

std::string ask(LineReader& reader, std::string_view prompt) {
  std::string line;
  readLine(reader, prompt, line);
  return std::string(trim(line));
}

// ---- Keys ---------------------------------------------------------------------------

int getch() {
  if (console.SecondCode >= 0) {
    flushOutput();
    return std::exchange(console.SecondCode, -1);
  }
  for (;;) {
    KeyEvent key = nextKey();
    if (key.Name == KeyName::Redraw) {
      // Where the output is no terminal there is nothing to mend.
      if (standardOutputIsTerminal()) {
        writeOut(lastScreen());
      }
      continue;
    }
    KeyCodes codes = menuCodes(key);
    if (codes.Count == 2) {
      console.SecondCode = codes.Codes[1];
    }
    return codes.Codes[0];
  }
}
