// Files on Windows: small primitives over the wide-character file functions,
// so that 設定.txt works whatever the system code page is, where a guarantee
// needs them (no device or pipe read, the flushes, the replacement, the
// locks). They take every path through widePath, so that a
// folder deeper than MAX_PATH works (std::filesystem, as MinGW builds it,
// does not).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files-platform.h"
#include "files.h"
#include "text-win32.h"

namespace {

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file.Handle); }
FileHandle fileHandleOf(HANDLE handle) { return FileHandle{reinterpret_cast<std::intptr_t>(handle)}; }
std::optional<FileHandle> openedFor(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE || handle == nullptr
             ? std::nullopt
             : std::optional<FileHandle>(fileHandleOf(handle));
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

// Only a file on a disk (no pipe, no device such as NUL or CON), and no
// directory.
bool isDiskFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

OpenedFile openForReading(const std::string& path) {
  HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return {
        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Found::Missing : Found::Unreadable,
        {}};
  }
  if (!isDiskFile(file)) {
    CloseHandle(file);
    return {Found::Unreadable, {}};
  }
  return {Found::File, fileHandleOf(file)};
}

std::optional<std::size_t> readNext(FileHandle file, char* buffer, std::size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  if (!ReadFile(handleOf(file), buffer, want, &got, nullptr)) {
    return std::nullopt;
  }
  return got;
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

// ---- Names -------------------------------------------------------------------------------
//
// Other programs open new and changed files all the time: an antivirus, the
// search indexer, a sync client, each for a moment, or a spreadsheet that
// keeps the file open. A step that such a handle keeps from being done is
// Busy: a sharing violation, or "access denied" for a file that is held open
// without letting others delete it. Any other "access denied" is the
// directory's or the file's refusal.

namespace {

// Whether another program holds the file at path open without letting it be
// deleted (or renamed over).
bool isHeld(const std::string& path) {
  HANDLE file =
      CreateFileW(widePath(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// The outcome of a failed step on the file at path, by its error.
Step failureOf(DWORD error, const std::string& path) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Step::Missing;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Step::Exists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Step::Busy;
    case ERROR_ACCESS_DENIED:
      return isHeld(path) ? Step::Busy : Step::Refused;
    default:
      return Step::Failed;
  }
}

WritableFile writableFile(HANDLE file, const std::string& path) {
  if (file == INVALID_HANDLE_VALUE) {
    return {failureOf(GetLastError(), path), {}};
  }
  if (!isDiskFile(file)) {
    CloseHandle(file);
    return {Step::Failed, {}};
  }
  return {Step::Done, fileHandleOf(file)};
}

bool setAttributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes;  // the times, left 0, stay as they are
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The path in the form that names a file whatever its length and however
// the working directory changes: absolute, with the \\?\ prefix.
std::wstring verbatimPath(const std::string& path) {
  const std::wstring wide = widePath(path);
  if (wide.rfind(L"\\\\?\\", 0) == 0) {
    return wide;
  }
  std::wstring full(0x8000, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) {
    return wide;
  }
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

}  // namespace

WritableFile openForRewrite(const std::string& path) {
  return writableFile(CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                      path);
}

std::optional<std::string> targetOf(const std::string& path) { return path; }

std::optional<FileFacts> factsOf(FileHandle file, const std::string& path) {
  FileFacts facts;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handleOf(file), &information)) {
    return std::nullopt;
  }
  facts.Size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  facts.Linked = information.nNumberOfLinks > 1;
  facts.Identity = {
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    HANDLE writable = CreateFileW(widePath(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that another program holds for the moment may be written once
    // it lets go.
    facts.Writable = writable != INVALID_HANDLE_VALUE || GetLastError() == ERROR_SHARING_VIOLATION;
    if (writable != INVALID_HANDLE_VALUE) {
      CloseHandle(writable);
    }
  }
  facts.Replaceable = true;
  facts.Held = isHeld(path);
  return facts;
}

WritableFile createNewFile(const std::string& path) {
  // Opened with no sharing: no other program opens it until it is closed,
  // and none holds it when it is moved over the file through this handle.
  return writableFile(CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr),
                      path);
}

// A new file gets what a new file in its directory gets (its inherited
// access rights); there are no permission bits to carry over.
bool takeOverFacts(FileHandle, const std::string&) { return true; }

Step moveNewFile(FileHandle file, const std::string&, const std::string& to, bool replacing) {
  const std::wstring name = verbatimPath(to);
  const DWORD nameBytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replacing ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = nameBytes;
  std::copy(name.begin(), name.end(), rename->FileName);
  if (!setAttributes(handleOf(file), FILE_ATTRIBUTE_NORMAL)) {
    return Step::Failed;
  }
  if (SetFileInformationByHandle(handleOf(file), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
    return Step::Done;
  }
  const DWORD error = GetLastError();
  setAttributes(handleOf(file), FILE_ATTRIBUTE_HIDDEN);
  // "Access denied" for a move over a file is what a program that holds the
  // file gives. A look afterwards at whether it holds it cannot tell: it may
  // have let go in between (under load that happens). So it is Busy, tried
  // again and told when it stays; the folder's own refusal shows already
  // when the new file is made.
  if (replacing && error == ERROR_ACCESS_DENIED) {
    return Step::Busy;
  }
  return failureOf(error, to);
}

// Windows swaps no two names in one step.
Step exchangeFiles(const std::string&, const std::string&) { return Step::Unsupported; }

Step discardNewFile(FileHandle file, const std::string& path) {
  // Through the handle, so that only this very file goes, when it is closed.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handleOf(file), FileDispositionInfo, &disposition, sizeof disposition)) {
    return Step::Done;
  }
  return failureOf(GetLastError(), path);
}

Step linkFile(const std::string& existing, const std::string& name) {
  if (CreateHardLinkW(widePath(name).c_str(), widePath(existing).c_str(), nullptr)) {
    return Step::Done;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_TOO_MANY_LINKS) {
    return Step::Unsupported;  // FAT, exFAT, or no more links to the file
  }
  return failureOf(error, existing);
}

Step removeFile(const std::string& path) {
  return DeleteFileW(widePath(path).c_str()) ? Step::Done : failureOf(GetLastError(), path);
}

// The names of a directory reach the disk with the file system's own
// journal; Windows has no call for it (MOVEFILE_WRITE_THROUGH waits for the
// move).
bool syncDirectoryOf(const std::string&) { return true; }

std::optional<std::vector<std::string>> namesIn(const std::string& directory) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(widePath(directory + "\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    std::string name = fromWide(found.cFileName);
    if (name != "." && name != "..") {
      names.push_back(std::move(name));
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// ---- Taking turns -----------------------------------------------------------------------
//
// LockFileEx on a byte far beyond any content: the lock belongs to the
// handle, goes with the process that holds it, and keeps no other handle
// from reading or writing the bytes of the file. Beside it a mutex, which
// goes with its process too (abandoned, it is taken by the next one).

namespace {

OVERLAPPED lockedByte() {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x40000000;
  return at;
}

// The full path of the file as Windows finally names it: its directory's
// normalized path (links and short names resolved, where it can be opened)
// and its name, in upper case, so that every spelling of one path is one.
std::wstring fullPathOf(const std::string& target) {
  const std::wstring wide = widePath(target);
  std::wstring full(0x8000, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(length < full.size() ? length : 0);
  if (full.empty()) {
    full = wide;
  }
  const std::size_t slash = full.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    HANDLE folder = CreateFileW(full.substr(0, slash + 1).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder != INVALID_HANDLE_VALUE) {
      std::wstring normalized(0x8000, L'\0');
      DWORD got = GetFinalPathNameByHandleW(folder, normalized.data(), static_cast<DWORD>(normalized.size()),
                                            FILE_NAME_NORMALIZED);
      CloseHandle(folder);
      if (got > 0 && got < normalized.size()) {
        normalized.resize(got);
        full = normalized + L"\\" + full.substr(slash + 1);
      }
    }
  }
  CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

}  // namespace

std::optional<FileHandle> openLockFile(const std::string& path) {
  const std::wstring wide = widePath(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file != INVALID_HANDLE_VALUE && !isDiskFile(file)) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  return openedFor(file);
}

Step tryLock(FileHandle lock) {
  OVERLAPPED at = lockedByte();
  if (LockFileEx(handleOf(lock), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return Step::Done;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? Step::Busy : Step::Failed;
}

void releaseLock(FileHandle lock) {
  OVERLAPPED at = lockedByte();
  UnlockFileEx(handleOf(lock), 0, 1, 0, &at);
  CloseHandle(handleOf(lock));
}

std::optional<FileHandle> openFolderLock(const std::string& target) {
  // The name of a mutex may hold no backslash but its namespace's: the path
  // is given as a number made from it (64-bit FNV-1a).
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (wchar_t unit : fullPathOf(target)) {
    hash = (hash ^ static_cast<std::uint16_t>(unit)) * 0x100000001B3u;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Local\\hoiku-claim-save-%016llx", static_cast<unsigned long long>(hash));
  return openedFor(CreateMutexW(nullptr, FALSE, name));
}

Step tryLockFolder(FileHandle lock) {
  switch (WaitForSingleObject(handleOf(lock), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go
      return Step::Done;
    case WAIT_TIMEOUT:
      return Step::Busy;
    default:
      return Step::Failed;
  }
}

void releaseFolderLock(FileHandle lock) {
  ReleaseMutex(handleOf(lock));
  CloseHandle(handleOf(lock));
}

// ---- The process and the clock ----------------------------------------------------------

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

std::uint64_t steadyMilliseconds() { return GetTickCount64(); }

void sleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

std::optional<std::tm> localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_s(&local, &now) != 0) {
    return std::nullopt;
  }
  return local;
}
