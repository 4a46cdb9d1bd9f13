// The console on Windows: standard input and output through the standard
// handles (wide text when they are a console, bytes otherwise), keystrokes as
// key events of the console input.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "console.h"
#include "text-win32.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004  // missing from old headers
#endif

namespace {

bool isUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return isUsable(handle) && GetConsoleMode(handle, &mode) != 0;
}

// Writes all bytes to a file handle; false on an error.
bool writeAll(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

// ---- Standard input and output ------------------------------------------------

void writeStandardOutput(std::string_view bytes) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isUsable(output)) {
    return;
  }
  if (!isConsole(output)) {
    if (!writeAll(output, bytes.data(), bytes.size())) {
      DWORD error = GetLastError();
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
        // Nobody reads the pipe any more: the run ends, as on a system
        // whose SIGPIPE would end it. The console's modes were never
        // changed; its title comes back as at every exit.
        std::exit(EXIT_FAILURE);
      }
    }
    return;
  }
  // The console shows UTF-16 right whatever its code page; it is written in
  // pieces small enough for every console, never splitting a surrogate pair.
  std::wstring wide = toWide(bytes);
  const std::size_t Piece = 8192;
  std::size_t at = 0;
  while (at < wide.size()) {
    std::size_t length = std::min(Piece, wide.size() - at);
    if (at + length < wide.size() && wide[at + length - 1] >= 0xD800 && wide[at + length - 1] <= 0xDBFF) {
      --length;
    }
    DWORD written = 0;
    if (!WriteConsoleW(output, wide.data() + at, static_cast<DWORD>(length), &written, nullptr) ||
        written == 0) {
      return;
    }
    at += written;
  }
}

namespace {

// UTF-8 from the console not yet handed to the line reader: one console read
// can give more bytes than the reader has room for.
std::string consoleBytes;
std::size_t consoleBytesStart = 0;
char16_t consolePending = 0;  // a high surrogate waiting for its pair

long readConsoleText(HANDLE input, char* buffer, std::size_t size) {
  while (consoleBytesStart == consoleBytes.size()) {
    consoleBytes.clear();
    consoleBytesStart = 0;
    wchar_t wide[4096];
    DWORD got = 0;
    if (!ReadConsoleW(input, wide, 4096, &got, nullptr)) {
      return -1;
    }
    if (got == 0) {
      return 0;
    }
    if (wide[0] == 0x1A) {
      return 0;  // Ctrl-Z typed at the start of a line: the end of input
    }
    std::u16string units(wide, wide + got);
    appendUtf8(consoleBytes, units, consolePending);
  }
  std::size_t length = std::min(size, consoleBytes.size() - consoleBytesStart);
  consoleBytes.copy(buffer, length, consoleBytesStart);
  consoleBytesStart += length;
  return static_cast<long>(length);
}

}  // namespace

long readStandardInput(void*, char* buffer, std::size_t size) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!isUsable(input)) {
    return 0;  // no standard input at all: nothing to read
  }
  if (isConsole(input)) {
    return readConsoleText(input, buffer, size);
  }
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  if (!ReadFile(input, buffer, want, &got, nullptr)) {
    // The writing end of a pipe closed: the end of input.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<long>(got);
}

// The console edits typed lines itself.
void prepareStandardInput() {}

bool standardOutputIsTerminal() { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

void enableVirtualTerminalProcessing() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!isUsable(output) || !GetConsoleMode(output, &mode)) {
    return;  // no console: nothing to ask
  }
  SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// ---- Keystrokes -------------------------------------------------------------------
//
// Keys are read as key events from the console input, never as bytes of the
// console's code page: under a double-byte code page (932) a Japanese
// character would come as two bytes, the second of which can be a letter of
// the menu (ア is 0x83 0x41) and the first its extended-key prefix (潯 is
// 0xE0 0x48). keyCodesOf turns each event into the menu's codes. The console
// mode is left as it is, so Ctrl-C still ends the program.

namespace {

bool keyInputLookedUp = false;
HANDLE keyInput = INVALID_HANDLE_VALUE;  // the console input, when there is one

// Keys come from the console, also when standard input is redirected; there
// is none to read when the process has no console at all.
HANDLE consoleInput() {
  if (!keyInputLookedUp) {
    keyInputLookedUp = true;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (isConsole(input)) {
      keyInput = input;
    } else {
      HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (isConsole(console)) {
        keyInput = console;  // kept open for the rest of the run
      } else if (isUsable(console)) {
        CloseHandle(console);
      }
    }
  }
  return keyInput;
}

// The codes of the last key event not yet handed out, and how many more
// times the key repeats (an event can stand for a key held down).
KeyCodes pendingKey;
int pendingAt = 0;
unsigned pendingRepeats = 0;

}  // namespace

int getch() {
  flushOutput();
  for (;;) {
    if (pendingAt < pendingKey.Count) {
      return pendingKey.Codes[pendingAt++];
    }
    if (pendingRepeats > 0) {
      --pendingRepeats;
      pendingAt = 0;
      continue;
    }
    HANDLE input = consoleInput();
    if (!isUsable(input)) {
      return KeyEscape;
    }
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(input, &record, 1, &got) || got == 0) {
      return KeyEscape;  // the console failed or has gone
    }
    if (record.EventType != KEY_EVENT) {
      continue;  // mouse, focus, menu and size events
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    ConsoleKeyEvent event;
    event.KeyDown = key.bKeyDown != 0;
    event.VirtualKey = key.wVirtualKeyCode;
    event.Character = static_cast<char16_t>(key.uChar.UnicodeChar);
    event.ControlKeys = key.dwControlKeyState;
    pendingKey = keyCodesOf(event);
    pendingAt = 0;
    pendingRepeats = key.wRepeatCount > 1 ? key.wRepeatCount - 1u : 0u;
  }
}

// ---- The console's title -----------------------------------------------------------
//
// The title the console had before is kept and put back when the program
// ends: at exit (after q or the end of input) through atexit, and on
// Ctrl-C, Ctrl-Break and the closing of the window through a console control
// handler, which then leaves the event to the next handler (the default one
// ends the program).

namespace {

std::wstring previousTitle;

void restorePreviousTitle() { SetConsoleTitleW(previousTitle.c_str()); }

BOOL WINAPI restoreTitleOnControl(DWORD) {
  restorePreviousTitle();
  return FALSE;
}

}  // namespace

void setConsoleTitle(std::string_view title) {
  // A title is at most 64 KiB long, its terminating null included.
  std::wstring previous(0x8000, L'\0');
  SetLastError(ERROR_SUCCESS);
  DWORD length = GetConsoleTitleW(previous.data(), static_cast<DWORD>(previous.size()));
  if (length == 0 && GetLastError() != ERROR_SUCCESS) {
    return;  // no console (an empty title reads as 0 characters without an error)
  }
  previous.resize(std::min<std::size_t>(length, previous.size() - 1));
  previousTitle = std::move(previous);
  if (!SetConsoleTitleW(toWide(title).c_str())) {
    return;
  }
  std::atexit(restorePreviousTitle);
  SetConsoleCtrlHandler(restoreTitleOnControl, TRUE);
}
