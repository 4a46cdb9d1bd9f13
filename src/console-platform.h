// What each platform supplies to console.cpp, besides holdEndings and
// releaseEndings (console.h). Included only by console.cpp and the consoles
// (console-posix.cpp, console-win32.cpp, the fuzz targets' in-memory one):
// adding a console is one file against this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "keys.h"

// ---- The start and the endings ----------------------------------------------

// setUpConsole's first step, before anything opens a descriptor: a closed
// standard descriptor is opened on the null device, so that no file opened
// later takes its number, and every write to a closed output is Closed. Then
// every ending restores the console first: on POSIX the signals whose default
// ends the program (faults among them) end it as they would, and SIGXFSZ is
// ignored so that an over-long write fails like any other; on Windows Ctrl-C
// and Ctrl-Break end the prompt's line and the program (STATUS_CONTROL_C_EXIT),
// and a crash goes on as it would.
void prepareConsole();
// Asks the console to act on escape sequences where it has to be asked.
void enableVirtualTerminalProcessing();
// The console window's title until the program ends, where the program has
// a window of its own (Windows); a terminal's title is left alone.
void setConsoleTitle(std::string_view title);
// Puts the console's modes and title back. Allocates nothing, so is safe
// anywhere, where memory ran out among others.
void restoreConsole();

// ---- Standard input, output and error ------------------------------------------

bool standardOutputIsTerminal();
enum class Written {
  All,
  Closed,  // nobody reads standard output any more (a closed pipe), or it was closed at the start
  Failed,  // any other error
};
Written writeStandardOutput(std::string_view bytes);
// Allocates nothing.
void writeStandardError(std::string_view bytes);
// The ByteSource of standard input read as it comes (context unused).
std::optional<std::size_t> readStandardInput(void* context, char* buffer, std::size_t size);
// Whether typed lines are edited here, with readKey: where standard input and
// output are a terminal that hands over keys (POSIX), it is raw from now on, so
// that its own line editing takes nothing typed ahead (it would echo it, and
// turn Ctrl-D into a NUL). False leaves them to the terminal or the console,
// or reads them as they come.
bool startLineEditing();

// ---- Keys ---------------------------------------------------------------------

// Makes the console ready for the next key before the screen goes out (raw
// mode, where the terminal is raw only for a key), so that a key typed as soon
// as the screen shows is taken as a key.
void prepareForKey();
// The next key; Closed where none can be had. Modes that prepareForKey
// changed are given back afterwards.
KeyEvent readKey();
// Whether a key is already waiting (the rest of a paste).
bool keyWaiting();
int terminalWidth();
