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

// Returns the next key code decoded from the source, as getch describes. A
// key with modifiers (ESC [ 1 ; m A) gives the codes of the key alone when
// the modifier is Shift (m = 2); with any other modifier it is an extended
// key other than Up and Down, so that Ctrl-Up and Alt-Up move nothing.
int decodeKey(KeyDecoder& decoder);

// Key events of the Windows console (ReadConsoleInputW) and the codes they
// give. Portable, so that the mapping is tested everywhere; the constants
// have the values of the Windows headers.
constexpr unsigned VirtualKeyReturn = 0x0D;
constexpr unsigned VirtualKeyShift = 0x10;
constexpr unsigned VirtualKeyControl = 0x11;
constexpr unsigned VirtualKeyMenu = 0x12;  // Alt
constexpr unsigned VirtualKeyCapital = 0x14;
constexpr unsigned VirtualKeyKana = 0x15;  // the IME's keys: 0x15-0x1A, 0x1C-0x1F
constexpr unsigned VirtualKeyImeOff = 0x1A;
constexpr unsigned VirtualKeyEscape = 0x1B;
constexpr unsigned VirtualKeyConvert = 0x1C;
constexpr unsigned VirtualKeyModeChange = 0x1F;
constexpr unsigned VirtualKeyPageUp = 0x21;
constexpr unsigned VirtualKeyPageDown = 0x22;
constexpr unsigned VirtualKeyEnd = 0x23;
constexpr unsigned VirtualKeyHome = 0x24;
constexpr unsigned VirtualKeyLeft = 0x25;
constexpr unsigned VirtualKeyUp = 0x26;
constexpr unsigned VirtualKeyRight = 0x27;
constexpr unsigned VirtualKeyDown = 0x28;
constexpr unsigned VirtualKeyInsert = 0x2D;
constexpr unsigned VirtualKeyDelete = 0x2E;
constexpr unsigned VirtualKeyLeftWindows = 0x5B;
constexpr unsigned VirtualKeyRightWindows = 0x5C;
constexpr unsigned VirtualKeyNumLock = 0x90;
constexpr unsigned VirtualKeyScrollLock = 0x91;
constexpr unsigned VirtualKeyLeftShift = 0xA0;  // 0xA0-0xA5: Shift, Ctrl, Alt of either side
constexpr unsigned VirtualKeyRightMenu = 0xA5;
constexpr unsigned VirtualKeyProcessKey = 0xE5;    // a key the IME took
constexpr unsigned VirtualKeyOemAttention = 0xF0;  // 0xF0-0xF6: the IME mode keys of a
constexpr unsigned VirtualKeyAttention = 0xF6;     // Japanese keyboard (英数, カタカナ, ...)
constexpr unsigned RightAltPressed = 0x0001;
constexpr unsigned LeftAltPressed = 0x0002;
constexpr unsigned RightCtrlPressed = 0x0004;
constexpr unsigned LeftCtrlPressed = 0x0008;
constexpr unsigned ShiftPressed = 0x0010;

// One key event, as the console reports it.
struct ConsoleKeyEvent {
  bool KeyDown = false;
  unsigned VirtualKey = 0;
  char16_t Character = 0;    // a UTF-16 code unit; 0 when the key gives none
  unsigned ControlKeys = 0;  // the *Pressed flags above, among others
};

// The codes one key event gives, in order: none (an event that is no
// keystroke), one, or KeyExtended and a second code.
struct KeyCodes {
  int Count = 0;
  int Codes[2] = {0, 0};
};

// The codes of a key event, as getch gives them on Windows:
// - a key released, and a modifier, lock or IME key pressed alone, give
//   none; only the release of Alt that ends Alt with digits on the number
//   pad gives its character;
// - Esc gives KeyEscape and Enter (with any modifier) KeyEnter;
// - a character gives its code: ASCII as it is (Ctrl with a letter 1-26),
//   beyond ASCII as decodeKey gives it (each half of a surrogate pair is one
//   such code); Alt (without Ctrl, which would make it AltGr) with a key
//   makes it an extended key other than Up and Down, as the C runtime's
//   _getch has it;
// - a key without a character is an extended key: Up and Down (also with
//   Shift) give KeyUp and KeyDown, with Ctrl or Alt another second code;
//   Left, Right, Home, End, Page Up, Page Down, Insert and Delete without
//   Ctrl or Alt give their codes; every other key KeyOtherExtended.
KeyCodes keyCodesOf(const ConsoleKeyEvent& event);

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

// Replaces the content of a file, the same way on every platform:
// - atomically: the whole content goes to a temporary file in the same
//   directory, which is flushed to disk and then takes the file's place in
//   one step, so the file is always the old one or the new one, whole;
// - a file that may not be written (read only) is left alone;
// - only where the directory refuses the temporary file or the replacement
//   (no permission) but the file itself may be written is the file rewritten
//   in place; every other failure leaves the old file whole, and the
//   temporary file is removed;
// - a temporary file left by a process that ended during its save is never
//   read as the file and is removed by a later save in that directory.
// Prints nothing. True when the content reached the file. The platform files
// name their temporary files and tell what else they keep.
// Without inPlace, the file is never rewritten in place: the save fails
// where only that would serve.
bool replaceFile(const std::string& path, std::string_view content, bool inPlace = true);

// What keeping a copy of a file found.
enum class CopyKept {
  Kept,       // the copy is complete on disk
  NameTaken,  // a file of the copy's name is there, and was left alone
  Failed,     // no copy; nothing left behind
};
// Keeps the file at path under copyPath (in the same directory): a hard link
// where the file system has them, else a copy of its bytes. An existing file
// at copyPath is never replaced.
CopyKept keepCopy(const std::string& path, const std::string& copyPath);
// The local time as YYYYMMDD-HHMMSS.
std::string localTimeStamp();

// ---- Called by the portable layer only ----------------------------------------

// Writes bytes to standard output (all of them, or gives up on an error).
// Called only by flushOutput.
void writeStandardOutput(std::string_view bytes);
// The ByteSource of standard input (context unused).
long readStandardInput(void* context, char* buffer, std::size_t size);
