// The console: the screen and the keyboard as the program uses them. The
// output buffer, the line reader and ask are portable (console.cpp); raw
// mode or the console input, and the standard handles, are each platform's
// (console-posix.cpp, console-win32.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keys.h"

// =============================================================================
// What the program calls (console.cpp)
// =============================================================================

// ---- Output -----------------------------------------------------------------
// All output is collected in one buffer and written out in one piece before
// every read (line or key) and at exit, so that a whole screen with its prompt
// reaches the terminal at once.

// Appends text to the output buffer.
void out(std::string_view text);
// Writes the whole output buffer to standard output and empties it.
void flushOutput();
// Appends "\x1b[H\x1b[2J": cursor home, erase the display.
void clearScreen();
// The rule of 64 "=" above and below the banner and the menu's title.
inline constexpr std::string_view ScreenRule =
    "================================================================\n";

// ---- Lines from standard input ----------------------------------------------

// Reads up to size bytes into buffer: the number read, 0 at end of input,
// -1 on an error.
using ByteSource = long (*)(void* context, char* buffer, std::size_t size);

// The line reader: at most LineReaderCapacity bytes are held, and a line must
// fit together with its LF, so the longest line is 65,535 bytes.
constexpr std::size_t LineReaderCapacity = 0x10000;

struct LineReader {
  ByteSource Source = nullptr;
  void* Context = nullptr;
  std::string Buffer;     // bytes read from the source, not yet handed out
  std::size_t Start = 0;  // where the unread part of Buffer begins
  bool Spent = false;     // end of input, an error or an over-long line seen
};

// A reader on standard input.
LineReader makeStandardInputReader();
// A reader on any byte source (used by the tests).
LineReader makeLineReader(ByteSource source, void* context);
// Flushes the output, then reads the next line into line (without its LF and
// without one CR right before the LF). On failure (end of input, a read
// error, a line too long) line is empty, false is returned and the reader is
// spent: every later call fails at once.
bool readLine(LineReader& reader, std::string& line);
// Writes the prompt (no line end), reads a line and gives it trimmed of white
// space; a failed read gives the empty text.
std::string ask(LineReader& reader, std::string_view prompt);

// =============================================================================
// What each platform supplies (console-posix.cpp, console-win32.cpp)
// =============================================================================

// ---- Called by the program --------------------------------------------------

// Asks the console to act on escape sequences where it has to be asked.
void enableVirtualTerminalProcessing();

// Whether standard output is a terminal (a console), rather than a pipe or a
// file.
bool standardOutputIsTerminal();

// Makes title the console window's title for the rest of the run; the title
// it had comes back when the program ends (after q, at the end of input, on
// Ctrl-C, Ctrl-Break or the closing of the window). Only where the program
// has a console window of its own to name (Windows): a terminal's title is
// left alone.
void setConsoleTitle(std::string_view title);

// Flushes the output, waits for one keystroke on the console (no echo, no
// Enter) and returns its code (keys.h). Where no keystroke can be had (no
// console, end of input, an error) it returns KeyEscape.
int getch();

// ---- Called by the portable layer only ----------------------------------------

// Writes bytes to standard output (all of them, or gives up on an error).
// Called only by flushOutput.
void writeStandardOutput(std::string_view bytes);
// The ByteSource of standard input (context unused).
long readStandardInput(void* context, char* buffer, std::size_t size);
