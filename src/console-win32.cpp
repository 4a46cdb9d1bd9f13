// The console layer on Windows: standard input and output through the
// standard handles (wide text when they are a console, bytes otherwise),
// keystrokes as key events of the console input, files through the wide-character
// file functions so that 設定.txt works whatever the system code page is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cwchar>
#include <string>

#include "console.h"
#include "text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004  // missing from old headers
#endif

namespace {

bool isUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return isUsable(handle) && GetConsoleMode(handle, &mode) != 0;
}

std::wstring toWide(std::string_view text) {
  std::u16string units;
  appendUtf16(units, text);
  return std::wstring(units.begin(), units.end());
}

std::string toUtf8(const wchar_t* text, std::size_t length) {
  std::u16string units(text, text + length);
  std::string bytes;
  char16_t pending = 0;
  appendUtf8(bytes, units, pending);
  if (pending != 0) {
    bytes += "\xEF\xBF\xBD";  // U+FFFD for a high surrogate at the very end
  }
  return bytes;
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
    writeAll(output, bytes.data(), bytes.size());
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

// ---- Files and paths ----------------------------------------------------------------

namespace {

// A path for the wide-character file functions. A long absolute path gets
// the \\?\ prefix, which lifts the limit of MAX_PATH characters.
std::wstring widePath(const std::string& path) {
  std::wstring wide = toWide(path);
  if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
    return wide;
  }
  bool drive = wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/');
  bool share = wide.rfind(L"\\\\", 0) == 0;
  if (!drive && !share) {
    return wide;  // relative: left as it is
  }
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return share ? L"\\\\?\\UNC\\" + wide.substr(2) : L"\\\\?\\" + wide;
}

}  // namespace

std::string executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      return toUtf8(path.data(), length);
    }
    if (path.size() > 0x10000) {
      return {};  // longer than any Windows path
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

std::string siblingPath(const std::string& path, std::string_view name) {
  std::size_t separator = path.find_last_of("\\/");
  if (separator != std::string::npos) {
    return path.substr(0, separator + 1).append(name);
  }
  // "C:name" is relative to the current directory of drive C.
  if (path.size() >= 2 && path[1] == ':') {
    return path.substr(0, 2).append(name);
  }
  return std::string(name);
}

FileRead readFileInPieces(const std::string& path, PieceSink sink, void* context) {
  HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isUsable(file)) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileRead::Missing
                                                                          : FileRead::Unreadable;
  }
  char buffer[65536];
  FileRead result = FileRead::Read;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      result = FileRead::Unreadable;
      break;
    }
    if (got == 0) {
      break;
    }
    sink(context, std::string_view(buffer, got));
  }
  CloseHandle(file);
  return result;
}

// Windows gives fresh pages without such a request.
void populateMemory(void*, std::size_t) {}

// ---- Replacing a file -------------------------------------------------------------------
//
// A save writes the new content to a temporary file in the same directory,
// named ".<name>.<pid>.tmp" as on POSIX (".設定.txt.1234.tmp"; never the name
// of the settings file, which is the only name ever read), flushes it to
// disk and moves it over the file with MoveFileExW, which replaces it in one
// step. The new file gets the attributes and permissions a new file in that
// directory gets. A file with the read-only attribute, or one that cannot be
// opened for writing, is left as it is. Only where the directory refuses the
// temporary file or the replacement with "access denied" (which is also what
// a file that another program holds open gives) is the file rewritten in
// place; every other failure leaves the old file whole. A
// temporary file whose process has ended (killed during a save) is removed
// by the next save in that directory.

namespace {

// Writes the content to an open file from its start, cuts the file to it and
// makes it reach the disk.
bool writeAndFlush(HANDLE file, std::string_view content) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
         writeAll(file, content.data(), content.size()) && SetEndOfFile(file) && FlushFileBuffers(file);
}

bool setFileSize(HANDLE file, std::size_t size) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// Rewrites the file itself, for a directory that takes no new file: room for
// the new content is claimed before a byte changes, and on a failure the old
// content is put back as far as possible.
bool rewriteInPlace(const std::wstring& target, std::string_view content) {
  HANDLE file = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isUsable(file)) {
    return false;
  }
  std::string old;
  bool restorable = true;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      restorable = false;
      break;
    }
    if (got == 0) {
      break;
    }
    old.append(buffer, got);
  }
  bool ok = true;
  if (content.size() > old.size() && !setFileSize(file, content.size())) {
    setFileSize(file, old.size());
    ok = false;
  }
  if (ok && !writeAndFlush(file, content)) {
    ok = false;
    if (restorable) {
      writeAndFlush(file, old);
    }
  }
  return CloseHandle(file) != 0 && ok;
}

std::string temporaryPrefix(std::string_view name) {
  std::string prefix = ".";
  prefix.append(name);
  prefix += '.';
  return prefix;
}

// Whether the process of that number has ended (or never was). A process
// that cannot be looked at (another user's) counts as running.
bool processHasEnded(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    return GetLastError() == ERROR_INVALID_PARAMETER;
  }
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Removes the temporary files of saves of this file whose process has ended,
// and an earlier one of this process.
void removeStaleTemporaries(const std::string& path, std::string_view name) {
  const std::string prefix = temporaryPrefix(name);
  const std::string suffix = ".tmp";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(widePath(siblingPath(path, prefix + "*" + suffix)).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    std::string entry = toUtf8(found.cFileName, std::wcslen(found.cFileName));
    if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) ||
        !entry.ends_with(suffix)) {
      continue;
    }
    std::string_view digits =
        std::string_view(entry).substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    DWORD owner = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, owner);
    if (error != std::errc{} || stop != end) {
      continue;  // not the number of a process
    }
    if (owner == GetCurrentProcessId() || processHasEnded(owner)) {
      DeleteFileW(widePath(siblingPath(path, entry)).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::string_view baseNameOf(const std::string& path) {
  std::size_t separator = path.find_last_of("\\/");
  std::string_view name = path;
  if (separator != std::string::npos) {
    return name.substr(separator + 1);
  }
  if (path.size() >= 2 && path[1] == ':') {
    return name.substr(2);
  }
  return name;
}

}  // namespace

bool replaceFile(const std::string& path, std::string_view content, bool inPlace) {
  std::wstring target = widePath(path);
  DWORD attributes = GetFileAttributesW(target.c_str());
  bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists) {
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return false;  // a read-only file is kept as it is
    }
    HANDLE writable =
        CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!isUsable(writable)) {
      return false;  // so is one that may not be written
    }
    CloseHandle(writable);
  }
  std::string_view name = baseNameOf(path);
  removeStaleTemporaries(path, name);
  std::wstring temporary =
      widePath(siblingPath(path, temporaryPrefix(name) + std::to_string(GetCurrentProcessId()) + ".tmp"));
  HANDLE file =
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isUsable(file)) {
    // A directory that takes no new file: the file itself may still be
    // written. Any other failure keeps the old file.
    return inPlace && exists && GetLastError() == ERROR_ACCESS_DENIED && rewriteInPlace(target, content);
  }
  bool ok = writeAndFlush(file, content);
  ok = CloseHandle(file) != 0 && ok;
  DWORD moveError = ERROR_SUCCESS;
  if (ok &&
      !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    moveError = GetLastError();
    ok = false;
  }
  if (!ok) {
    DeleteFileW(temporary.c_str());
    if (inPlace && exists && moveError == ERROR_ACCESS_DENIED) {
      ok = rewriteInPlace(target, content);
    }
  }
  return ok;
}

// ---- Keeping a copy -------------------------------------------------------------------

namespace {

// Copies the bytes of the file at from into a new file at to, flushed to disk.
CopyKept copyBytes(const std::wstring& from, const std::wstring& to) {
  HANDLE source =
      CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isUsable(source)) {
    return CopyKept::Failed;
  }
  HANDLE copy =
      CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isUsable(copy)) {
    DWORD error = GetLastError();
    CloseHandle(source);
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CopyKept::NameTaken
                                                                       : CopyKept::Failed;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer, sizeof buffer, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) {
      break;
    }
    if (!writeAll(copy, buffer, got)) {
      ok = false;
      break;
    }
  }
  CloseHandle(source);
  ok = FlushFileBuffers(copy) && ok;
  ok = CloseHandle(copy) != 0 && ok;
  if (!ok) {
    DeleteFileW(to.c_str());
    return CopyKept::Failed;
  }
  return CopyKept::Kept;
}

}  // namespace

CopyKept keepCopy(const std::string& path, const std::string& copyPath) {
  const std::wstring from = widePath(path);
  const std::wstring to = widePath(copyPath);
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
    return CopyKept::Kept;
  }
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return CopyKept::NameTaken;
  }
  // A file system without hard links (FAT, exFAT), or another failure: a
  // copy of the bytes.
  return copyBytes(from, to);
}

std::string localTimeStamp() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond);
  return text;
}
