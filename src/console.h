// The console: the screen and the keyboard as the program uses them. The
// output buffer, the line reader and getch are portable (console.cpp); the
// standard handles, the terminal's modes and the endings of the run are each
// platform's (console-platform.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "keys.h"

// ---- The start and the end ----------------------------------------------------

// Sets the console up, first of all: a closed standard descriptor is held on
// the null device (an input at its end, an output closed); every ending (q,
// the end of input, a signal, a crash, Ctrl-C on Windows, a closed output,
// memory running out) leaves the console as it was; it acts on escape
// sequences; and title names the console window where the program has one of
// its own (Windows).
void setUpConsole(std::string_view title);
// Holds off the endings that would cut a step short until releaseEndings,
// which lets them act as they would have. On POSIX every signal that can wait
// waits (a fault cannot); on Windows Ctrl-C, Ctrl-Break and the closing of
// the window wait. Not nested.
void holdEndings();
void releaseEndings();
// Ends the prompt's line where the output is a terminal, so that the shell
// goes on on a line of its own after the end of input.
void endPromptLine();

// ---- Output -----------------------------------------------------------------
// All output is collected in one buffer, written out in one piece before every
// read (line or key) and at exit, so that a screen reaches the terminal whole
// with its prompt. The last screen, from its clear on, is kept as it went out,
// with the lines typed at it, to be drawn again.

void out(std::string_view text);
void flushOutput();
// Appends "\x1b[H\x1b[2J" (cursor home, erase the display): a new screen.
void clearScreen();
// The rule of 64 "=" above and below the banner and the menu's title.
inline constexpr std::string_view ScreenRule =
    "================================================================\n";

// ---- Lines from standard input ----------------------------------------------

// Reads up to size bytes into buffer: the number read, 0 at end of input,
// nothing on an error.
using ByteSource = std::optional<std::size_t> (*)(void* context, char* buffer, std::size_t size);

struct LineReader {
  ByteSource Source = nullptr;
  void* Context = nullptr;
  bool EditsLines = false;  // the lines are typed at a terminal and edited here, after their prompts
  std::string Buffer;       // bytes read from the source, not yet handed out
  std::size_t Start = 0;    // where the unread part of Buffer begins
  bool Spent = false;       // end of input, an error or an over-long line seen
};

// A reader on standard input, editing lines typed at a terminal (EditsLines).
LineReader makeStandardInputReader();
LineReader makeLineReader(ByteSource source, void* context);
// Writes the prompt (no line end; what went out before it ends with one),
// flushes the output, then reads the next line into line, without its LF and
// one CR right before it. A line may be 65,535 bytes long. On failure (end of
// input, a read error, a longer line) line is empty, false is returned and the
// reader is spent: every later call fails at once.
bool readLine(LineReader& reader, std::string_view prompt, std::string& line);
// The line read after the prompt, trimmed of white space; empty on failure.
std::string ask(LineReader& reader, std::string_view prompt);

// ---- Keys -------------------------------------------------------------------------

// Flushes the output, waits for one keystroke (no echo, no Enter) and returns
// its code (menuCodes in keys.h): a key without a character as KeyExtended,
// then its second code at the next call. KeyEscape where no keystroke can be
// had (no console, end of input, an error). When the terminal asks for it, the
// last screen is drawn again meanwhile.
int getch();
