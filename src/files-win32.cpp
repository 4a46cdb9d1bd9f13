// Files on Windows, over the wide-character file functions (so that 設定.txt
// works whatever the code page), every path through widePath (so that a
// folder deeper than MAX_PATH works; std::filesystem, as MinGW builds it,
// fails there).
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

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// With the \\?\ prefix, which lifts the limit of MAX_PATH characters.
std::wstring verbatim(const std::wstring& absolute) {
  return absolute.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + absolute.substr(2) : L"\\\\?\\" + absolute;
}

// A path for the wide-character file functions: a long absolute one in its
// verbatim form, any other as it is.
std::wstring widePath(const std::string& path) {
  std::wstring wide = toWide(path);
  if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
    return wide;
  }
  bool drive = wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/');
  if (!drive && wide.rfind(L"\\\\", 0) != 0) {
    return wide;
  }
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return verbatim(wide);
}

std::optional<std::wstring> fullPath(const std::wstring& wide) {
  std::wstring full(0x8000, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) {
    return std::nullopt;
  }
  full.resize(length);
  return full;
}

// The path in the form that names a file whatever its length and however
// the working directory changes.
std::wstring verbatimPath(const std::string& path) {
  const std::wstring wide = widePath(path);
  if (wide.rfind(L"\\\\?\\", 0) == 0) {
    return wide;
  }
  const std::optional<std::wstring> full = fullPath(wide);
  return full ? verbatim(*full) : wide;
}

// The full path of the file as Windows finally names it: its directory's
// normalized path (links and short names resolved, where it can be opened)
// and its name, in upper case, so that every spelling of one path is one.
std::wstring fullPathOf(const std::string& target) {
  const std::wstring wide = widePath(target);
  std::wstring full = fullPath(wide).value_or(wide);
  const std::size_t slash = full.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    HANDLE folder = CreateFileW(full.substr(0, slash + 1).c_str(), 0, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder != INVALID_HANDLE_VALUE) {
      std::wstring normalized(0x8000, L'\0');
      DWORD got = GetFinalPathNameByHandleW(folder, normalized.data(), static_cast<DWORD>(normalized.size()),
                                            FILE_NAME_NORMALIZED);
      CloseHandle(folder);
      if (got > 0 && got < normalized.size()) {
        full = normalized.substr(0, got) + L"\\" + full.substr(slash + 1);
      }
    }
  }
  CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

// An existing file, opened so that other programs may do anything with it.
HANDLE openShared(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file on a disk: no pipe, no device such as NUL or CON, no directory.
bool isDiskFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool seekTo(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

bool setAttributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes;  // the times, left 0, stay as they are
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Other programs hold new and changed files for a moment (an antivirus, the
// search indexer, a sync client) or for long (a spreadsheet). Busy is a
// sharing violation, or an access denied for a file held open without letting
// others delete or rename over it; any other access denied is a refusal.
bool isHeld(const std::string& path) {
  HANDLE file = openShared(widePath(path), DELETE);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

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

OpenedFile openWritable(const std::string& path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
  HANDLE file = CreateFileW(widePath(path).c_str(), access, share, nullptr, creation, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {failureOf(GetLastError(), path), {}};
  }
  if (!isDiskFile(file)) {
    CloseHandle(file);
    return {Step::Failed, {}};
  }
  return {Step::Done, fileHandleOf(file)};
}

// LockFileEx on a byte far beyond any content: the lock belongs to the
// handle, goes with its process and keeps no other handle from the bytes.
OVERLAPPED lockedByte() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000;
  return at;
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

OpenedFile openForReading(const std::string& path) {
  HANDLE file = openShared(widePath(path), GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {missing ? Step::Missing : Step::Failed, {}};
  }
  if (!isDiskFile(file)) {
    CloseHandle(file);
    return {Step::Failed, {}};
  }
  return {Step::Done, fileHandleOf(file)};
}

OpenedFile openForRewrite(const std::string& path) {
  return openWritable(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL);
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
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handleOf(file), bytes.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool setFileSize(FileHandle file, std::uint64_t size) {
  return seekTo(handleOf(file), size) && SetEndOfFile(handleOf(file)) != 0;
}

bool syncFile(FileHandle file) { return FlushFileBuffers(handleOf(file)) != 0; }
bool closeFile(FileHandle file) { return CloseHandle(handleOf(file)) != 0; }

// ---- Names -------------------------------------------------------------------------------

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
    HANDLE writable = openShared(widePath(path), GENERIC_WRITE);
    facts.Writable = writable != INVALID_HANDLE_VALUE || GetLastError() == ERROR_SHARING_VIOLATION;
    if (writable != INVALID_HANDLE_VALUE) {
      CloseHandle(writable);
    }
  }
  facts.Replaceable = true;
  facts.Held = isHeld(path);
  return facts;
}

OpenedFile createNewFile(const std::string& path) {
  // Opened with no sharing: no other program opens it until it is closed,
  // and none holds it when it is moved over the file through this handle.
  return openWritable(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
}

// A new file inherits its directory's access rights: no bits to carry over.
bool takeOverFacts(FileHandle, const std::string&) { return true; }

Step moveNewFile(FileHandle file, const std::string&, const std::string& to, bool replacing) {
  const std::wstring name = verbatimPath(to);
  const DWORD nameBytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replacing ? TRUE : FALSE;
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
  // Over a file, access denied is what a program that holds it gives; a look
  // afterwards cannot tell, as it may have let go meanwhile. The folder's own
  // refusal shows already when the new file is made.
  if (replacing && error == ERROR_ACCESS_DENIED) {
    return Step::Busy;
  }
  return failureOf(error, to);
}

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

// The names reach the disk with the file system's journal: Windows has no
// call for it (MOVEFILE_WRITE_THROUGH waits for the move).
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

std::optional<FileHandle> openLockFile(const std::string& path) {
  const std::wstring wide = widePath(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    file = openShared(wide, GENERIC_READ);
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
  return localtime_s(&local, &now) == 0 ? std::optional<std::tm>(local) : std::nullopt;
}
