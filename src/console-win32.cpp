// The console layer on Windows: standard input and output through the
// standard handles (wide text when they are a console, bytes otherwise),
// keystrokes from the C runtime's _getch, files through the wide-character
// file functions so that 設定.txt works whatever the system code page is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>

#include "console.h"
#include "text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004  // missing from old headers
#endif

namespace {

// Procedures looked up with GetProcAddress come back as FARPROC; going
// through a pointer to a function without parameters keeps the cast clean.
template <typename Procedure>
Procedure procedureFrom(HMODULE module, const char* name) {
  FARPROC found = GetProcAddress(module, name);
  return reinterpret_cast<Procedure>(reinterpret_cast<void (*)()>(found));
}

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

namespace {

using GetchProcedure = int(__cdecl*)();

bool getchLookedUp = false;
GetchProcedure getchProcedure = nullptr;  // null when there is no keystroke source

// Keys come from the console, also when standard input is redirected; there
// is none to read when the process has no console at all.
bool hasConsoleInput() {
  if (isConsole(GetStdHandle(STD_INPUT_HANDLE))) {
    return true;
  }
  HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  bool found = isConsole(console);
  if (isUsable(console)) {
    CloseHandle(console);
  }
  return found;
}

}  // namespace

int getch() {
  flushOutput();
  if (!getchLookedUp) {
    getchLookedUp = true;
    HMODULE runtime = LoadLibraryW(L"msvcrt.dll");
    if (runtime != nullptr && hasConsoleInput()) {
      getchProcedure = procedureFrom<GetchProcedure>(runtime, "_getch");
    }
  }
  if (getchProcedure == nullptr) {
    return KeyEscape;
  }
  int key = getchProcedure();
  if (key < 0 || key == 0xFFFF) {
    return KeyEscape;  // the console failed (EOF)
  }
  return key;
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

namespace {

// Writes the content to an open file and makes it reach the disk.
bool writeAndFlush(HANDLE file, std::string_view content) {
  return writeAll(file, content.data(), content.size()) && SetEndOfFile(file) && FlushFileBuffers(file);
}

// The old way, for a directory that takes no new file: the file itself is
// rewritten. A failure partway can leave it damaged.
bool rewriteInPlace(const std::wstring& target, std::string_view content) {
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!isUsable(file)) {
    return false;
  }
  bool ok = writeAndFlush(file, content);
  return CloseHandle(file) != 0 && ok;
}

}  // namespace

// The content goes to a new file beside the old one, which then takes the
// old one's place in one step: an interrupted save leaves either the old file
// or the new one, whole.
bool replaceFile(const std::string& path, std::string_view content) {
  std::wstring target = widePath(path);
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;  // a read-only file is kept as it is
  }
  // The temporary file's name is never the settings file's, so a left-over
  // one is never read as settings.
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD lastError = ERROR_SUCCESS;
  for (unsigned attempt = 0; attempt < 100 && !isUsable(file); ++attempt) {
    std::string name =
        "~hoiku-claim-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".tmp";
    temporary = widePath(siblingPath(path, name));
    file =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    lastError = GetLastError();
    if (!isUsable(file) && lastError != ERROR_FILE_EXISTS && lastError != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (!isUsable(file)) {
    return rewriteInPlace(target, content);
  }
  bool ok = writeAndFlush(file, content);
  ok = CloseHandle(file) != 0 && ok;
  if (ok) {
    ok = MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         0;
  }
  if (!ok) {
    DeleteFileW(temporary.c_str());
  }
  return ok;
}
