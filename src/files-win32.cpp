// Files on Windows: small primitives over the wide-character file functions,
// so that 設定.txt works whatever the system code page is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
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

// Windows claims the room by making the file that long.
bool claimRoom(FileHandle file, std::uint64_t size) { return setFileSize(file, size); }

bool syncFile(FileHandle file) { return FlushFileBuffers(handleOf(file)) != 0; }

bool closeFile(FileHandle file) { return CloseHandle(handleOf(file)) != 0; }

// ---- Replacing a file -------------------------------------------------------------------
//
// The temporary file is moved over the file with MoveFileExW, which replaces
// it in one step. "Access denied" is what a directory that takes no new file
// gives, and also what a file that another program holds open gives.

std::string targetOf(const std::string& path) { return path; }

Existing probeExisting(const std::string& target) {
  std::wstring wide = widePath(target);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Existing::Missing;
  }
  if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Existing::Kept;  // a read-only file is kept as it is
  }
  HANDLE writable =
      CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writable == INVALID_HANDLE_VALUE) {
    return Existing::Kept;  // so is one that may not be written
  }
  CloseHandle(writable);
  return Existing::Writable;
}

SaveStep writeTemporary(const std::string& temporary, const std::string&, Existing,
                        std::string_view content) {
  HANDLE file = CreateFileW(widePath(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_ACCESS_DENIED ? SaveStep::Refused : SaveStep::Failed;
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
  return GetLastError() == ERROR_ACCESS_DENIED ? SaveStep::Refused : SaveStep::Failed;
}

bool removeFile(const std::string& path) { return DeleteFileW(widePath(path).c_str()) != 0; }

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

std::vector<std::string> fileNamesIn(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(widePath(directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names.push_back(fromWide(found.cFileName));
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// ---- Keeping a copy -------------------------------------------------------------------

LinkMade linkFile(const std::string& target, const std::string& linkPath) {
  if (CreateHardLinkW(widePath(linkPath).c_str(), widePath(target).c_str(), nullptr)) {
    return LinkMade::Made;
  }
  DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? LinkMade::NameTaken : LinkMade::Failed;
}

FileHandle createNewFile(const std::string& path, bool& taken) {
  HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
  return handleFor(file);
}

// The names of a directory reach the disk with the file system's own
// journal; Windows has no call for it.
bool syncDirectoryOf(const std::string&) { return true; }

std::string localTimeStamp() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond);
  return text;
}
