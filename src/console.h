// The console: the screen and the keyboard as the program uses them. The
// output buffer and the last screen, the line reader with the editing of
// typed lines, and getch are portable (console.cpp); the standard handles,
// the terminal's modes or the console input, and the endings of the run are
// each platform's (console-posix.cpp, console-win32.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "keys.h"

// ---- The start and the end ----------------------------------------------------

// Sets the console up for the run, first of all: a standard descriptor that
// was closed is held on the null device (an input at its end, an output
// closed); every ending of the run (q, the end of input, a signal, a crash,
// Ctrl-C on Windows, a closed output, memory running out) leaves the console
// as it was; it acts on escape sequences; and where the program has a console
// window of its own (Windows) title names it.
void setUpConsole(std::string_view title);
// What standard error says when memory ran out, before the program ends
// with a failure status.
inline constexpr std::string_view OutOfMemoryLine = "メモリが足りないため、プログラムを終了します。\n";
// Holds off the endings that would cut a step short, from holdEndings to
// releaseEndings, which then lets them act as they would have: the steps
// between are done whole. On POSIX every signal that can wait waits (those
// of a fault in the program itself cannot); on Windows Ctrl-C, Ctrl-Break and
// the closing of the window wait. Not nested.
void holdEndings();
void releaseEndings();
// Ends the prompt's line where the output is a terminal, so that what the
// shell writes next starts on a line of its own (the run ends at the end of
// its input).
void endPromptLine();

// ---- Output -----------------------------------------------------------------
// All output is collected in one buffer and written out in one piece before
// every read (line or key) and at exit, so that a whole screen with its prompt
// reaches the terminal at once. The last screen, from its clear on, is kept
// as it went out, with the lines typed at it, so that it can be drawn again.

// Appends text to the output buffer.
void out(std::string_view text);
// Writes the whole output buffer to standard output and empties it.
void flushOutput();
// Appends "\x1b[H\x1b[2J": cursor home, erase the display. A new screen
// begins.
void clearScreen();
// The rule of 64 "=" above and below the banner and the menu's title.
inline constexpr std::string_view ScreenRule =
    "================================================================\n";

// ---- Lines from standard input ----------------------------------------------

// Reads up to size bytes into buffer: the number read, 0 at end of input,
// nothing on an error.
using ByteSource = std::optional<std::size_t> (*)(void* context, char* buffer, std::size_t size);

// The line reader: at most LineReaderCapacity bytes are held, and a line must
// fit together with its LF, so the longest line is 65,535 bytes.
constexpr std::size_t LineReaderCapacity = 0x10000;

struct LineReader {
  ByteSource Source = nullptr;
  void* Context = nullptr;
  bool EditsLines = false;  // the lines are typed at a terminal and edited here, after their prompts
  std::string Buffer;       // bytes read from the source, not yet handed out
  std::size_t Start = 0;    // where the unread part of Buffer begins
  bool Spent = false;       // end of input, an error or an over-long line seen
};

// A reader on standard input; where standard input and output are a
// terminal that hands over keys, its lines are edited here.
LineReader makeStandardInputReader();
// A reader on any byte source (used by the tests).
LineReader makeLineReader(ByteSource source, void* context);
// Writes the prompt (no line end), flushes the output, then reads the next
// line into line (without its LF and without one CR right before the LF). A
// prompt begins a row: what went out before it ends with a line end. On
// failure (end of input, a read error, a line too long) line is empty, false
// is returned and the reader is spent: every later call fails at once.
bool readLine(LineReader& reader, std::string_view prompt, std::string& line);
// Reads a line after the prompt and gives it trimmed of white space; a failed
// read gives the empty text.
std::string ask(LineReader& reader, std::string_view prompt);

// ---- Keys -------------------------------------------------------------------------

// Flushes the output, waits for one keystroke on the console (no echo, no
// Enter) and returns its code (menuCodes in keys.h): a key without a
// character as KeyExtended, then its second code at the next call. Where no
// keystroke can be had (no console, end of input, an error) it returns
// KeyEscape. When the terminal asks for it, the last screen is drawn again
// meanwhile.
int getch();
