// Files on Windows: small primitives over the wide-character file functions,
// so that 設定.txt works whatever the system code page is, where a guarantee
// needs them (no device or pipe read, the flushes, the replacement, the
// lock).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>

#include "files.h"
#include "text-win32.h"

namespace {

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file.Handle); }
FileHandle handleFor(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE || handle == nullptr
             ? FileHandle{}
             : FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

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

bool seekTo(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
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
      return fromWide(std::wstring_view(path.data(), length));
    }
    if (path.size() > 0x10000) {
      return {};  // longer than any Windows path
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

FileHandle openForReading(const std::string& path, FileRead& found) {
  HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    found = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileRead::Missing
                                                                           : FileRead::Unreadable;
    return FileHandle{};
  }
  // Only a file on a disk (no pipe, no device such as NUL or CON), and no
  // directory.
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    found = FileRead::Unreadable;
    return FileHandle{};
  }
  return handleFor(file);
}

long readNext(FileHandle file, char* buffer, std::size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  if (!ReadFile(handleOf(file), buffer, want, &got, nullptr)) {
    return -1;
  }
  return static_cast<long>(got);
}

FileHandle openForRewrite(const std::string& path) {
  return handleFor(CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool fileSizeOf(FileHandle file, std::uint64_t& size) {
  LARGE_INTEGER found{};
  if (!GetFileSizeEx(handleOf(file), &found)) {
    return false;
  }
  size = static_cast<std::uint64_t>(found.QuadPart);
  return true;
}

long readAt(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
  return seekTo(handleOf(file), offset) ? readNext(file, buffer, size) : -1;
}

bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes) {
  if (!seekTo(handleOf(file), offset)) {
    return false;
  }
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handleOf(file), data, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool setFileSize(FileHandle file, std::uint64_t size) {
  return seekTo(handleOf(file), size) && SetEndOfFile(handleOf(file)) != 0;
}

bool syncFile(FileHandle file) { return FlushFileBuffers(handleOf(file)) != 0; }

bool closeFile(FileHandle file) { return CloseHandle(handleOf(file)) != 0; }

// ---- Replacing a file -------------------------------------------------------------------
//
// The temporary file is moved over the file with MoveFileExW, which replaces
// it in one step. "Access denied" is what a directory that takes no new file
// gives, and also what a file that another program holds open gives; a
// sharing violation is what Windows gives for the latter.

namespace {

bool isRefusal(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

}  // namespace

std::string targetOf(const std::string& path) { return path; }

FileFacts factsOf(FileHandle file, const std::string& path) {
  FileFacts facts;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handleOf(file), &information)) {
    return facts;
  }
  facts.Size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  facts.Linked = information.nNumberOfLinks > 1;
  const std::wstring wide = widePath(path);
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    HANDLE writable =
        CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    facts.Writable = writable != INVALID_HANDLE_VALUE;
    if (facts.Writable) {
      CloseHandle(writable);
    }
  }
  // A file that another program holds open without letting others delete it
  // cannot be replaced.
  HANDLE deletable = CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  facts.Replaceable = deletable != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION;
  if (deletable != INVALID_HANDLE_VALUE) {
    CloseHandle(deletable);
  }
  return facts;
}

SaveStep writeTemporary(const std::string& temporary, const std::string&, bool, std::string_view content) {
  HANDLE file = CreateFileW(widePath(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return isRefusal(GetLastError()) ? SaveStep::Refused : SaveStep::Failed;
  }
  FileHandle handle = handleFor(file);
  bool ok = writeAt(handle, 0, content) && SetEndOfFile(file) && syncFile(handle);
  return closeFile(handle) && ok ? SaveStep::Done : SaveStep::Failed;
}

SaveStep moveOver(const std::string& temporary, const std::string& target) {
  if (MoveFileExW(widePath(temporary).c_str(), widePath(target).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return SaveStep::Done;
  }
  return isRefusal(GetLastError()) ? SaveStep::Refused : SaveStep::Failed;
}

// The names of a directory reach the disk with the file system's own
// journal; Windows has no call for it (MOVEFILE_WRITE_THROUGH waits for the
// move).
bool syncDirectoryOf(const std::string&) { return true; }

// ---- Taking turns -----------------------------------------------------------------------
//
// LockFileEx on a byte far beyond any content: the lock belongs to the
// handle, goes with the process that holds it, and keeps no other handle
// from reading or writing the bytes of the file (the settings file itself,
// where it is what is locked).

namespace {

OVERLAPPED lockedByte() {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x40000000;
  return at;
}

}  // namespace

FileHandle openLockFile(const std::string& path) {
  const std::wstring wide = widePath(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  return handleFor(file);
}

LockTry tryLock(FileHandle file) {
  OVERLAPPED at = lockedByte();
  if (LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return LockTry::Taken;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? LockTry::Busy : LockTry::Failed;
}

void releaseLock(FileHandle file) {
  OVERLAPPED at = lockedByte();
  UnlockFileEx(handleOf(file), 0, 1, 0, &at);
  CloseHandle(handleOf(file));
}

// ---- Processes ----------------------------------------------------------------------------

std::uint64_t currentProcessId() { return GetCurrentProcessId(); }

bool processHasEnded(std::uint64_t id) {
  if (id > 0xFFFFFFFFu) {
    return false;  // no process has such a number here
  }
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) {
    return GetLastError() == ERROR_INVALID_PARAMETER;
  }
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}
