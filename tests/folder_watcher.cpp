// Test helper for Windows: another program in the program's folder, as an
// antivirus, a search indexer or a sync client is, or a spreadsheet that
// keeps 設定.txt open.
//
//   folder_watcher.exe watch FOLDER MODE LOG STOP
//     Watches FOLDER (ReadDirectoryChangesW) and opens each file that MODE
//     names within about a millisecond of the news, with GENERIC_READ and
//     FILE_SHARE_READ | FILE_SHARE_WRITE (no FILE_SHARE_DELETE), as a
//     scanner does; holds it a random 20 to 300 ms, then closes it. A file
//     that another handle refuses for the moment is tried again every
//     millisecond for up to 100 ms, so that it is taken as soon as its
//     writer lets go. MODE:
//       every     each file added, changed or renamed into the folder
//       new       each file added
//       settings  設定.txt alone, added, changed or renamed into the folder
//   folder_watcher.exe spreadsheet FILE SECONDS LOG STOP
//     Keeps FILE open for reading and writing, sharing reading only, for
//     SECONDS, or for ever when SECONDS is "forever"; then closes it and ends.
//   folder_watcher.exe id FILE
//     Prints FILE's volume serial number and file index, in decimal.
//
// The first two end when the file STOP exists, and in any case after three
// minutes (should the test that started them be gone). LOG gets one line per event, written as it happens:
// "ready" once the folder is watched or the file held, then "open", "refused", "gone", "close", "closed",
// "overflow", each with the milliseconds since the start.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: the shell's functions need its types.
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point startTime = Clock::now();
constexpr auto Lifetime = std::chrono::minutes(3);
constexpr auto RetryFor = std::chrono::milliseconds(100);
constexpr auto RetryEvery = std::chrono::milliseconds(1);
constexpr auto StopLookEvery = std::chrono::milliseconds(20);
const std::wstring SettingsName = L"\u8a2d\u5b9a.txt";

enum class Mode { Every, New, Settings };

struct Held {
  HANDLE File;
  std::wstring Name;
  Clock::time_point Until;
};

struct Pending {
  std::wstring Name;
  std::string Action;
  Clock::time_point Since;
  Clock::time_point Next;
};

struct Watcher {
  std::wstring Folder;
  Mode Watched = Mode::Every;
  HANDLE Log = INVALID_HANDLE_VALUE;
  std::wstring Stop;
  std::mt19937 Random;
  std::vector<Held> Holds;
  std::vector<Pending> Retries;
};

std::string utf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  return bytes;
}

long long sinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count();
}

void logLine(HANDLE log, const std::string& line) {
  const std::string text = std::to_string(sinceStart()) + " " + line + "\n";
  DWORD written = 0;
  WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

HANDLE openLog(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool stopAsked(const std::wstring& stop) {
  return GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES || Clock::now() - startTime > Lifetime;
}

std::uint64_t fileIndex(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) {
    return 0;
  }
  return (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
}

bool wanted(Mode mode, DWORD action, const std::wstring& name) {
  switch (mode) {
    case Mode::Every:
      return action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
             action == FILE_ACTION_RENAMED_NEW_NAME;
    case Mode::New:
      return action == FILE_ACTION_ADDED;
    case Mode::Settings:
      return name == SettingsName && (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
                                      action == FILE_ACTION_RENAMED_NEW_NAME);
  }
  return false;
}

const char* actionName(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return "added";
    case FILE_ACTION_MODIFIED:
      return "changed";
    case FILE_ACTION_RENAMED_NEW_NAME:
      return "renamed";
    default:
      return "other";
  }
}

// Opens the file now; false when it should be tried again.
bool tryOpen(Watcher& watcher, const Pending& pending) {
  HANDLE file =
      CreateFileW((watcher.Folder + L"\\" + pending.Name).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const bool refused = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (refused && Clock::now() - pending.Since < RetryFor) {
      return false;
    }
    logLine(watcher.Log, std::string(refused ? "refused " : "gone ") + pending.Action + " " +
                             utf8(pending.Name) + " error " + std::to_string(error));
    return true;
  }
  const int hold = std::uniform_int_distribution<int>(20, 300)(watcher.Random);
  watcher.Holds.push_back({file, pending.Name, Clock::now() + std::chrono::milliseconds(hold)});
  logLine(watcher.Log, "open " + pending.Action + " " + utf8(pending.Name) + " index " +
                           std::to_string(fileIndex(file)) + " hold " + std::to_string(hold));
  return true;
}

void takeNews(Watcher& watcher, const std::vector<std::uint8_t>& buffer, DWORD size) {
  if (size == 0) {
    logLine(watcher.Log, "overflow");
    return;
  }
  std::size_t offset = 0;
  for (;;) {
    const auto* news = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer.data() + offset);
    const std::wstring name(news->FileName, news->FileNameLength / sizeof(WCHAR));
    const bool waiting = std::any_of(watcher.Retries.begin(), watcher.Retries.end(),
                                     [&](const Pending& pending) { return pending.Name == name; });
    if (wanted(watcher.Watched, news->Action, name) && !waiting) {
      const Clock::time_point now = Clock::now();
      Pending pending{name, actionName(news->Action), now, now};
      if (!tryOpen(watcher, pending)) {
        pending.Next = now + RetryEvery;
        watcher.Retries.push_back(pending);
      }
    }
    if (news->NextEntryOffset == 0) {
      return;
    }
    offset += news->NextEntryOffset;
  }
}

void tryAgain(Watcher& watcher) {
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < watcher.Retries.size();) {
    Pending& pending = watcher.Retries[i];
    if (pending.Next <= now && tryOpen(watcher, pending)) {
      watcher.Retries.erase(watcher.Retries.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (pending.Next <= now) {
      pending.Next = now + RetryEvery;
    }
    ++i;
  }
}

void letGo(Watcher& watcher, bool all) {
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < watcher.Holds.size();) {
    if (all || watcher.Holds[i].Until <= now) {
      CloseHandle(watcher.Holds[i].File);
      logLine(watcher.Log, "close " + utf8(watcher.Holds[i].Name));
      watcher.Holds.erase(watcher.Holds.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// How long to wait for news: until the next hold ends or retry is due, and
// at most until the next look for the stop file.
DWORD waitTime(const Watcher& watcher) {
  Clock::time_point next = Clock::now() + StopLookEvery;
  for (const Held& held : watcher.Holds) {
    next = std::min(next, held.Until);
  }
  for (const Pending& pending : watcher.Retries) {
    next = std::min(next, pending.Next);
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  return wait > 0 ? static_cast<DWORD>(wait) : 0;
}

int watch(Watcher& watcher) {
  HANDLE folder = CreateFileW(watcher.Folder.c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    logLine(watcher.Log, "failed to open the folder, error " + std::to_string(GetLastError()));
    return 1;
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::uint8_t> buffer(64 * 1024);
  OVERLAPPED overlapped{};
  const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                       FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_CREATION;
  auto ask = [&]() {
    ResetEvent(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    return ReadDirectoryChangesW(folder, buffer.data(), static_cast<DWORD>(buffer.size()), FALSE, filter,
                                 nullptr, &overlapped, nullptr) != 0;
  };
  if (!ask()) {
    logLine(watcher.Log, "failed to watch the folder, error " + std::to_string(GetLastError()));
    return 1;
  }
  logLine(watcher.Log, "ready");
  while (!stopAsked(watcher.Stop)) {
    if (WaitForSingleObject(event, waitTime(watcher)) == WAIT_OBJECT_0) {
      DWORD size = 0;
      if (!GetOverlappedResult(folder, &overlapped, &size, FALSE)) {
        logLine(watcher.Log, "failed to read the news, error " + std::to_string(GetLastError()));
        return 1;
      }
      takeNews(watcher, buffer, size);
      if (!ask()) {
        logLine(watcher.Log, "failed to watch the folder, error " + std::to_string(GetLastError()));
        return 1;
      }
    }
    tryAgain(watcher);
    letGo(watcher, false);
  }
  letGo(watcher, true);
  CancelIo(folder);
  CloseHandle(folder);
  logLine(watcher.Log, "stopped");
  return 0;
}

int spreadsheet(const std::wstring& path, const std::wstring& seconds, HANDLE log, const std::wstring& stop) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    logLine(log, "failed to open the file, error " + std::to_string(GetLastError()));
    return 1;
  }
  const bool forever = seconds == L"forever";
  const auto until =
      Clock::now() + std::chrono::seconds(forever ? 0 : std::wcstol(seconds.c_str(), nullptr, 10));
  logLine(log, "ready index " + std::to_string(fileIndex(file)));
  while (!stopAsked(stop) && (forever || Clock::now() < until)) {
    Sleep(10);
  }
  CloseHandle(file);
  logLine(log, "closed");
  return 0;
}

int printIdentity(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &information)) {
    std::fprintf(stderr, "cannot read the identity, error %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(file);
  std::printf(
      "%lu %llu\n", information.dwVolumeSerialNumber,
      (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: folder_watcher watch FOLDER every|new|settings LOG STOP\n"
               "       folder_watcher spreadsheet FILE SECONDS|forever LOG STOP\n"
               "       folder_watcher id FILE\n");
  return 2;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) {
    return usage();
  }
  const std::vector<std::wstring> args(arguments + 1, arguments + count);
  LocalFree(arguments);
  if (args.size() == 2 && args[0] == L"id") {
    return printIdentity(args[1]);
  }
  if (args.size() != 5) {
    return usage();
  }
  HANDLE log = openLog(args[3]);
  if (log == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the log, error %lu\n", GetLastError());
    return 1;
  }
  if (args[0] == L"spreadsheet") {
    return spreadsheet(args[1], args[2], log, args[4]);
  }
  if (args[0] != L"watch") {
    return usage();
  }
  Watcher watcher;
  watcher.Folder = args[1];
  if (args[2] == L"every") {
    watcher.Watched = Mode::Every;
  } else if (args[2] == L"new") {
    watcher.Watched = Mode::New;
  } else if (args[2] == L"settings") {
    watcher.Watched = Mode::Settings;
  } else {
    return usage();
  }
  watcher.Log = log;
  watcher.Stop = args[4];
  const auto seed = static_cast<std::uint32_t>(GetCurrentProcessId() ^ GetTickCount());
  watcher.Random.seed(seed);
  logLine(log, "seed " + std::to_string(seed));
  return watch(watcher);
}
