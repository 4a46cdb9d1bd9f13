// What each platform supplies to the portable part of the console
// (console.cpp): standard input and output, the keys, and the console's modes
// and endings. Included only by console.cpp and the platforms' consoles
// (console-posix.cpp, console-win32.cpp, and the fuzz targets' in-memory
// one), so that adding a console is one file against this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "keys.h"

// ---- The start and the endings ----------------------------------------------
//
// holdEndings and releaseEndings (console.h, for the rooms above) are each
// platform's too, beside the handlers whose endings they hold off.

// The first step of the start, before anything opens a descriptor: each
// standard descriptor that is closed is opened on the null device, so that
// nothing the program opens later takes its number. A closed input then reads
// as at its end; a closed output is remembered, and every write to it is
// Closed.
void holdStandardDescriptors();
// Makes every ending of the run leave the console as it was: on POSIX the
// signals whose default ends the program, the faults of a crash among them,
// restore the terminal first and then end it as they would, and SIGXFSZ is
// ignored, so that an over-long write fails like any other; on Windows Ctrl-C
// and Ctrl-Break end the prompt's line and the program as console programs
// end (STATUS_CONTROL_C_EXIT), and a crash puts the console's mode and title
// back before it goes on.
void prepareEndings();
// Asks the console to act on escape sequences where it has to be asked.
void enableVirtualTerminalProcessing();
// Makes title the console window's title for the rest of the run; the title
// it had comes back when the program ends (after q, at the end of input, on
// Ctrl-C, Ctrl-Break or the closing of the window). Only where the program
// has a console window of its own to name (Windows): a terminal's title is
// left alone.
void setConsoleTitle(std::string_view title);
// Puts the console's modes and title back as they were. Allocates nothing,
// and is safe anywhere, where memory ran out among others.
void restoreConsole();

// ---- Standard input, output and error ------------------------------------------

// Whether standard output is a terminal (a console), rather than a pipe or a
// file.
bool standardOutputIsTerminal();
enum class Written {
  All,     // every byte went out
  Closed,  // nobody reads standard output any more (a closed pipe), or it was closed at the start
  Failed,  // any other error
};
Written writeStandardOutput(std::string_view bytes);
// Writes the bytes to standard error, allocating nothing.
void writeStandardError(std::string_view bytes);
// The ByteSource of standard input read as it comes (context unused).
std::optional<std::size_t> readStandardInput(void* context, char* buffer, std::size_t size);
// Starts the editing of typed lines here, with readKey, before the first
// screen goes out, where standard input and output are a terminal that hands
// over keys (POSIX), which from then on takes nothing typed for its own line
// editing. Whether typed lines are edited here; false leaves them to the
// terminal or the console, or reads them as they come.
bool startLineEditing();

// ---- Keys ---------------------------------------------------------------------

// Makes the console ready for the next key (raw mode, where the terminal is
// raw only for a key), before the screen goes out: a key typed as soon as
// the screen shows is taken as a key.
void prepareForKey();
// Waits for the next key and returns it; Closed where none can be had. The
// terminal is given back its modes afterwards where prepareForKey changed
// them.
KeyEvent readKey();
// Whether a key is already waiting (the rest of a paste).
bool keyWaiting();
// The terminal's width in columns.
int terminalWidth();
