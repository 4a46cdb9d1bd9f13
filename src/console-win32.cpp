// The console on Windows: the standard handles (wide text when they are a
// console, bytes otherwise), keys as key events of the console input, and
// the console's mode and title put back at every ending.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>

#include "console-platform.h"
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

struct WindowsConsole {
  bool KeyInputLookedUp = false;
  HANDLE KeyInput = INVALID_HANDLE_VALUE;  // the console input, when there is one
  bool OutputModeSaved = false;            // the mode and title before the program's
  DWORD SavedOutputMode = 0;
  bool TitleSaved = false;
  std::wstring PreviousTitle;
  // UTF-8 from the console not yet handed out: one console read can give
  // more than the line reader has room for.
  std::string TextRead;
  std::size_t TextStart = 0;
  char16_t PendingSurrogate = 0;  // a high surrogate waiting for its pair
  // An event can stand for a key held down: how many more times it repeats.
  KeyEvent RepeatedKey;
  unsigned Repeats = 0;
  // The C runtime's filter of unhandled exceptions, which a crash goes on to.
  LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = nullptr;
  // Set while no ending is held off; made before the console control
  // handler, which waits for it.
  HANDLE EndingsReleased = nullptr;
};

WindowsConsole windowsConsole;

// Ctrl-C and Ctrl-Break end the prompt's line, so that the shell's prompt
// starts a line of its own, and the program; the closing of the window and the
// end of the session go on to the next handler, which ends it. It runs on a
// thread of its own, so it can wait there while the endings are held off.
BOOL WINAPI handleConsoleControl(DWORD event) {
  if (windowsConsole.EndingsReleased != nullptr) {
    WaitForSingleObject(windowsConsole.EndingsReleased, INFINITE);
  }
  restoreConsole();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (isConsole(output)) {
      DWORD written = 0;
      WriteConsoleW(output, L"\r\n", 2, &written, nullptr);
    }
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  return FALSE;
}

// An exception nothing handled goes on as it would (the C runtime's filter,
// then Windows' own reporting).
LONG WINAPI restoreAtCrash(EXCEPTION_POINTERS* exception) {
  restoreConsole();
  return windowsConsole.PreviousFilter != nullptr ? windowsConsole.PreviousFilter(exception)
                                                  : EXCEPTION_CONTINUE_SEARCH;
}

// abort (std::terminate among its callers) skips the functions of atexit.
void restoreAtAbort(int) { restoreConsole(); }

// The console input the keys come from, also when standard input is
// redirected. Keys are its key events, never bytes of the code page: under a
// double-byte one (932) a Japanese character comes as two bytes, the second of
// which can be a letter of the menu (ア is 0x83 0x41) and the first the
// extended-key prefix (潯 is 0xE0 0x48).
HANDLE consoleInput() {
  if (!windowsConsole.KeyInputLookedUp) {
    windowsConsole.KeyInputLookedUp = true;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (isConsole(input)) {
      windowsConsole.KeyInput = input;
    } else {
      HANDLE opened = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
      if (isConsole(opened)) {
        windowsConsole.KeyInput = opened;  // kept open for the rest of the run
      } else if (isUsable(opened)) {
        CloseHandle(opened);
      }
    }
  }
  return windowsConsole.KeyInput;
}

std::optional<std::size_t> readConsoleText(HANDLE input, char* buffer, std::size_t size) {
  while (windowsConsole.TextStart == windowsConsole.TextRead.size()) {
    windowsConsole.TextRead.clear();
    windowsConsole.TextStart = 0;
    wchar_t wide[4096];
    DWORD got = 0;
    if (!ReadConsoleW(input, wide, 4096, &got, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        Sleep(50);  // Ctrl-C broke the read off: its handler ends the program
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      Sleep(50);  // the same, as some consoles report it
      continue;
    }
    if (wide[0] == 0x1A) {
      return 0;  // Ctrl-Z typed at the start of a line: the end of input
    }
    appendUtf8(windowsConsole.TextRead, std::u16string(wide, wide + got), windowsConsole.PendingSurrogate);
  }
  std::size_t length = std::min(size, windowsConsole.TextRead.size() - windowsConsole.TextStart);
  windowsConsole.TextRead.copy(buffer, length, windowsConsole.TextStart);
  windowsConsole.TextStart += length;
  return length;
}

}  // namespace

void restoreConsole() {
  if (windowsConsole.OutputModeSaved) {
    SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), windowsConsole.SavedOutputMode);
  }
  if (windowsConsole.TitleSaved) {
    SetConsoleTitleW(windowsConsole.PreviousTitle.c_str());
  }
}

// ---- Standard input and output ------------------------------------------------

Written writeStandardOutput(std::string_view bytes) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isUsable(output)) {
    return Written::Closed;  // started without standard output: nobody reads it
  }
  if (!isConsole(output)) {
    if (writeAll(output, bytes.data(), bytes.size())) {
      return Written::All;
    }
    DWORD error = GetLastError();
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
               ? Written::Closed
               : Written::Failed;
  }
  // UTF-16 shows right whatever the code page; pieces small enough for every
  // console, never splitting a surrogate pair.
  std::wstring wide = toWide(bytes);
  std::size_t at = 0;
  while (at < wide.size()) {
    std::size_t length = std::min<std::size_t>(8192, wide.size() - at);
    if (at + length < wide.size() && wide[at + length - 1] >= 0xD800 && wide[at + length - 1] <= 0xDBFF) {
      --length;
    }
    DWORD written = 0;
    if (!WriteConsoleW(output, wide.data() + at, static_cast<DWORD>(length), &written, nullptr) ||
        written == 0) {
      return Written::Failed;
    }
    at += written;
  }
  return Written::All;
}

void writeStandardError(std::string_view bytes) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (isConsole(error)) {
    // Converted on the stack, for short texts (memory may have run out).
    wchar_t wide[256];
    int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide, 256);
    DWORD written = 0;
    WriteConsoleW(error, wide, static_cast<DWORD>(length), &written, nullptr);
  } else if (isUsable(error)) {
    writeAll(error, bytes.data(), bytes.size());
  }
}

std::optional<std::size_t> readStandardInput(void*, char* buffer, std::size_t size) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!isUsable(input)) {
    return 0;  // no standard input at all: nothing to read
  }
  if (isConsole(input)) {
    return readConsoleText(input, buffer, size);
  }
  DWORD got = 0;
  if (!ReadFile(input, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &got, nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? std::optional<std::size_t>(0) : std::nullopt;
  }
  return got;
}

// The console edits typed lines itself.
bool startLineEditing() { return false; }

bool standardOutputIsTerminal() { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

// The standard handles are no descriptors that a file opened later could
// take: a missing one is met where it is used (no input reads as its end, no
// output ends the run).
void prepareConsole() {
  std::atexit(restoreConsole);
  windowsConsole.EndingsReleased = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(handleConsoleControl, TRUE);
  windowsConsole.PreviousFilter = SetUnhandledExceptionFilter(restoreAtCrash);
  std::signal(SIGABRT, restoreAtAbort);
}

// A program that never set its console up (the checks of the saves) has no
// handler to hold.
void holdEndings() {
  if (windowsConsole.EndingsReleased != nullptr) {
    ResetEvent(windowsConsole.EndingsReleased);
  }
}

void releaseEndings() {
  if (windowsConsole.EndingsReleased != nullptr) {
    SetEvent(windowsConsole.EndingsReleased);
  }
}

void enableVirtualTerminalProcessing() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isUsable(output) || !GetConsoleMode(output, &windowsConsole.SavedOutputMode)) {
    return;  // no console: nothing to ask
  }
  windowsConsole.OutputModeSaved = true;
  SetConsoleMode(output, windowsConsole.SavedOutputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void setConsoleTitle(std::string_view title) {
  // A title is at most 64 KiB long, its terminating null included.
  std::wstring previous(0x8000, L'\0');
  SetLastError(ERROR_SUCCESS);
  DWORD length = GetConsoleTitleW(previous.data(), static_cast<DWORD>(previous.size()));
  if (length == 0 && GetLastError() != ERROR_SUCCESS) {
    return;  // no console (an empty title reads as 0 characters without an error)
  }
  previous.resize(std::min<std::size_t>(length, previous.size() - 1));
  windowsConsole.PreviousTitle = std::move(previous);
  windowsConsole.TitleSaved = SetConsoleTitleW(toWide(title).c_str()) != 0;
}

// ---- Keys ---------------------------------------------------------------------------

// The console hands over keys in any mode. Its mode is left as it is, so that
// Ctrl-C still ends the program.
void prepareForKey() {}

KeyEvent readKey() {
  for (;;) {
    if (windowsConsole.Repeats > 0) {
      --windowsConsole.Repeats;
      return windowsConsole.RepeatedKey;
    }
    HANDLE input = consoleInput();
    if (!isUsable(input)) {
      return KeyEvent{KeyName::Closed};
    }
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(input, &record, 1, &got) || got == 0) {
      return KeyEvent{KeyName::Closed};  // the console failed or has gone
    }
    if (record.EventType != KEY_EVENT) {
      continue;  // mouse, focus, menu and size events
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    std::optional<KeyEvent> pressed =
        consoleKey({key.bKeyDown != 0, key.wVirtualKeyCode, static_cast<char16_t>(key.uChar.UnicodeChar),
                    key.dwControlKeyState});
    if (!pressed) {
      continue;
    }
    windowsConsole.RepeatedKey = *pressed;
    windowsConsole.Repeats = key.wRepeatCount > 1 ? key.wRepeatCount - 1u : 0u;
    return *pressed;
  }
}

// Typed lines are the console's own: these serve no editing.
bool keyWaiting() { return false; }

int terminalWidth() { return 80; }
