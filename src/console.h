// The console layer: everything hoiku-claim needs from the terminal and the
// operating system. The first part is portable (console.cpp); the second is
// what each platform supplies (console-posix.cpp, console-win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// ---- Keystrokes ---------------------------------------------------------------

// Key codes as the menu sees them: Enter 13, Esc 27, ASCII for letters and
// digits; an arrow or other key without a character comes as KeyExtended and
// then a second code (KeyUp, KeyDown or another).
constexpr int KeyEnter = 13;
constexpr int KeyEscape = 27;
constexpr int KeyExtended = 224;
constexpr int KeyUp = 72;
constexpr int KeyDown = 80;
constexpr int KeyLeft = 75;
constexpr int KeyRight = 77;
constexpr int KeyHome = 71;
constexpr int KeyEnd = 79;
constexpr int KeyPageUp = 73;
constexpr int KeyPageDown = 81;
constexpr int KeyInsert = 82;
constexpr int KeyDelete = 83;
constexpr int KeyOtherExtended = 0x100;  // any other extended key
// A character beyond ASCII gives its code point, or KeyOtherCharacter when
// that would be below 0x100 (so it is never 0 or KeyExtended).
constexpr int KeyOtherCharacter = 0x100;

// Decoding of terminal byte sequences into key codes (for the platforms whose
// keys arrive as bytes), kept apart from the terminal so that it can be fed
// from any byte source.
constexpr int ByteTimeout = -1;  // no byte came within the wait
constexpr int ByteEnd = -2;      // end of input or an error
// Returns the next byte (0-255), or ByteTimeout when none arrives within
// timeoutMs milliseconds (a negative timeout waits for ever), or ByteEnd.
using KeyByteSource = int (*)(void* context, int timeoutMs);

struct KeyDecoder {
  KeyByteSource Source = nullptr;
  void* Context = nullptr;
  int Pending = -1;  // the second code of an extended key, still to be given
};

// How long an ESC waits for the rest of an escape sequence.
constexpr int EscapeWaitMs = 50;

// Returns the next key code decoded from the source, as getch describes.
int decodeKey(KeyDecoder& decoder);

// =============================================================================
// What each platform supplies (console-posix.cpp, console-win32.cpp)
// =============================================================================

// ---- Called by the program --------------------------------------------------

// Asks the console to act on escape sequences where it has to be asked.
void enableVirtualTerminalProcessing();

// Flushes the output, waits for one keystroke on the console (no echo, no
// Enter) and returns its code. Where no keystroke can be had (no console, end
// of input, an error) it returns KeyEscape.
int getch();

// The path of the running executable, or empty when it cannot be had.
std::string executablePath();
// The directory part of a path joined with a file name; the bare name when
// the path has no directory part.
std::string siblingPath(const std::string& path, std::string_view name);

// What reading a file found.
enum class FileRead {
  Read,        // the whole file was handed over
  Missing,     // no such file; nothing handed over
  Unreadable,  // the file is there but cannot be opened or read whole (no
               // permission, a directory, a read error): what was handed
               // over is not the file, which must not be taken for a
               // missing one
};
// Takes each piece of a file as it is read.
using PieceSink = void (*)(void* context, std::string_view piece);
// Reads a file from its start to its end in pieces of at most 64 KiB, handing
// each to sink, so that no copy of the whole file is held.
FileRead readFileInPieces(const std::string& path, PieceSink sink, void* context);

// Asks the system to give the memory from data to data + size its pages at
// once, because the program is about to fill it: where the first touch of
// each page is slow (virtual machines), one request is much faster. A hint,
// that changes no byte; it does nothing where the system has no such
// request.
void populateMemory(void* data, std::size_t size);

// Replaces the content of a file atomically: the whole content goes to a new
// temporary file in the same directory, which is flushed to disk and then
// renamed over the file (a symbolic link stays one: the file it points to is
// replaced). The new file keeps the old one's permission bits (0666 less the
// umask when there was none). On any failure the old file is left whole and
// the temporary file removed; a file that cannot be opened for writing (read
// only) is left alone. Where the directory takes no new file but the file
// itself is writable, the file is rewritten in place. A temporary file left
// by a killed process is never read as the file and is removed by a later
// save. Prints nothing. False when the content did not reach the file.
bool replaceFile(const std::string& path, std::string_view content);

// ---- Called by the portable layer only ----------------------------------------

// Writes bytes to standard output (all of them, or gives up on an error).
// Called only by flushOutput.
void writeStandardOutput(std::string_view bytes);
// The ByteSource of standard input (context unused).
long readStandardInput(void* context, char* buffer, std::size_t size);
