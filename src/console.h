// The console: the screen and the keyboard as the program uses them. The
// output buffer and the last screen, the line reader with the editing of
// typed lines, and getch are portable (console.cpp); the standard handles,
// the terminal's modes or the console input, and the endings of the run are
// each platform's (console-posix.cpp, console-win32.cpp).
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
// -1 on an error.
using ByteSource = long (*)(void* context, char* buffer, std::size_t size);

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

// =============================================================================
// What each platform supplies (console-posix.cpp, console-win32.cpp)
// =============================================================================

// ---- Called by the program --------------------------------------------------

// Makes every ending of the run leave the console as it was: on POSIX the
// signals whose default ends the program, the faults of a crash among them,
// restore the terminal first and then end it as they would, and SIGXFSZ is
// ignored, so that an over-long write fails like any other; on Windows Ctrl-C
// and Ctrl-Break end the prompt's line and the program as console programs
// end (STATUS_CONTROL_C_EXIT), and a crash puts the console's mode and title
// back before it goes on. Where memory runs out, the console is restored,
// OutOfMemoryLine goes to standard error and the program ends with a failure
// status.
void prepareConsole();

// What standard error says when memory ran out.
inline constexpr std::string_view OutOfMemoryLine = "メモリが足りないため、プログラムを終了します。\n";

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

// ---- Called by the portable layer only ----------------------------------------

// Writes bytes to standard output (all of them, or gives up on an error).
void writeStandardOutput(std::string_view bytes);
// The ByteSource of standard input read as it comes (context unused).
long readStandardInput(void* context, char* buffer, std::size_t size);
// Makes standard input ready for the line reader before the first screen
// goes out. True where typed lines are edited here, with readKey: standard
// input and output are a terminal that hands over keys (POSIX), which from
// then on takes nothing typed for its own line editing.
bool prepareStandardInput();
// Flushes the output once the console is ready for a key, waits for the next
// key and returns it; Closed where none can be had.
KeyEvent readKey();
// Whether a key is already waiting (the rest of a paste).
bool keyWaiting();
// The terminal's width in columns.
int terminalWidth();
