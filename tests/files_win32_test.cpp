// The Windows side of the files: paths and the settings file
// through the wide-character file functions.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "read_whole_file.h"
#include "text.h"

namespace {

std::wstring wide(const std::string& text) {
  std::u16string units;
  appendUtf16(units, text);
  return std::wstring(units.begin(), units.end());
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide(dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      std::u16string units(name.begin(), name.end());
      std::string utf8;
      char16_t pending = 0;
      appendUtf8(utf8, units, pending);
      names.push_back(utf8);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory with a Japanese name under the temporary directory.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    ASSERT_GT(length, 0u);
    std::u16string units(base, base + length);
    char16_t pending = 0;
    appendUtf8(Dir, units, pending);
    Dir += "保育-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryW(wide(Dir).c_str(), nullptr));
    Path = Dir + "\\設定.txt";
  }
  void TearDown() override {
    for (const std::string& name : namesIn(Dir)) {
      std::wstring path = wide(Dir + "\\" + name);
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
      RemoveDirectoryW(path.c_str());
    }
    RemoveDirectoryW(wide(Dir).c_str());
  }
  // Saves as the program does, knowing what the last save here wrote: true
  // when the content reached the file.
  bool save(const std::string& content) {
    SaveOutcome saved = saveFile(Path, content, Known);
    Copy = saved.CopyName;
    Last = saved.Result;
    if (!reachedFile(saved.Result)) {
      return false;
    }
    Known = content;
    return true;
  }
  // What the file holds as far as a copy of the program would know.
  std::optional<std::string> Known = std::string();
  std::string Copy;            // the copy the last save kept
  Saved Last = Saved::Failed;  // how the last save ended
  std::string Dir;
  std::string Path;
  const std::string Lock = ".設定.txt.lock";
};

TEST(Win32Paths, PathBesideTakesEitherSlashAndDriveLetters) {
  struct Case {
    std::string path;
    std::string sibling;
  };
  const std::vector<Case> cases = {
      {"C:\\保育\\hoiku-claim.exe", "C:\\保育\\設定.txt"},
      {"C:/保育/hoiku-claim.exe", "C:/保育\\設定.txt"},
      {"C:\\a/b\\c.exe", "C:\\a/b\\設定.txt"},
      {"\\\\server\\share\\hoiku-claim.exe", "\\\\server\\share\\設定.txt"},
      {"\\\\?\\C:\\a\\hoiku-claim.exe", "\\\\?\\C:\\a\\設定.txt"},
      {"C:hoiku-claim.exe", "C:設定.txt"},
      {"hoiku-claim.exe", "設定.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathBeside(c.path, "設定.txt"), c.sibling) << c.path;
  }
}

TEST(Win32Paths, ExecutablePathIsTheFullPathOfTheRunningExe) {
  std::string path = executablePath();
  ASSERT_GT(path.size(), 3u);
  EXPECT_EQ(path.substr(1, 2), ":\\");
  EXPECT_EQ(path.substr(path.size() - 15), "\\unit_tests.exe");
}

TEST_F(SettingsFile, ReplacesWholeBytesUnchangedAndLeavesNoOtherFile) {
  std::string content = "junk";
  EXPECT_EQ(readWholeFile(Path, content), Found::Missing);
  EXPECT_EQ(content, "");
  // LF alone stays LF, and a Ctrl-Z or a NUL does not end the text.
  const std::string first = std::string("# LAST_ACTIVE:預かり\nA,1,2\r\n\x1a\0end\n", 34);
  ASSERT_TRUE(save(first));
  ASSERT_EQ(readWholeFile(Path, content), Found::File);
  EXPECT_EQ(content, first);
  ASSERT_TRUE(save("short\n"));
  ASSERT_EQ(readWholeFile(Path, content), Found::File);
  EXPECT_EQ(content, "short\n");
  ASSERT_TRUE(save(""));
  ASSERT_EQ(readWholeFile(Path, content), Found::File);
  EXPECT_EQ(content, "");
  EXPECT_EQ(namesIn(Dir), (std::vector<std::string>{Lock, "設定.txt"}));
}

TEST_F(SettingsFile, AReadOnlyFileIsNotReplaced) {
  ASSERT_TRUE(save("old\n"));
  ASSERT_TRUE(SetFileAttributesW(wide(Path).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(save("new\n"));
  std::string content;
  ASSERT_EQ(readWholeFile(Path, content), Found::File);
  EXPECT_EQ(content, "old\n");
  EXPECT_EQ(namesIn(Dir), (std::vector<std::string>{Lock, "設定.txt"}));
}

TEST_F(SettingsFile, AFailedReplacementKeepsTheOldFileAndRemovesTheNewOne) {
  ASSERT_TRUE(save("old\n"));
  // Another program holds the file open and lets nobody delete or rename it.
  HANDLE held = CreateFileW(wide(Path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(save("new\n"));
  CloseHandle(held);
  std::string content;
  ASSERT_EQ(readWholeFile(Path, content), Found::File);
  EXPECT_EQ(content, "old\n");
  EXPECT_EQ(namesIn(Dir), (std::vector<std::string>{Lock, "設定.txt"}));
}

TEST_F(SettingsFile, ADirectoryIsNeitherReadNorReplaced) {
  ASSERT_TRUE(CreateDirectoryW(wide(Path).c_str(), nullptr));
  std::string content;
  EXPECT_EQ(readWholeFile(Path, content), Found::Unreadable);
  EXPECT_FALSE(save("new\n"));
}

TEST_F(SettingsFile, WorksBeyondMaxPath) {
  std::string dir = Dir;
  while (dir.size() < 2 * MAX_PATH) {
    dir += "\\保育園保育園保育園保育園保育園保育園保育園保育園";
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + wide(dir)).c_str(), nullptr)) << dir.size();
  }
  std::string path = dir + "\\設定.txt";
  ASSERT_TRUE(reachedFile(saveFile(path, "long\n", std::string()).Result));
  ASSERT_TRUE(reachedFile(saveFile(path, "longer\n", std::string("long\n")).Result));
  std::string content;
  ASSERT_EQ(readWholeFile(path, content), Found::File);
  EXPECT_EQ(content, "longer\n");
  // Cleaned up here: TearDown only empties the top directory.
  DeleteFileW((L"\\\\?\\" + wide(path)).c_str());
  DeleteFileW((L"\\\\?\\" + wide(dir + "\\" + Lock)).c_str());
  while (dir.size() > Dir.size()) {
    RemoveDirectoryW((L"\\\\?\\" + wide(dir)).c_str());
    dir.erase(dir.rfind('\\'));
  }
}

// A process of the test program itself that does nothing: running while
// suspended, or already ended.
struct ChildProcess {
  PROCESS_INFORMATION Info{};
  explicit ChildProcess(bool keepRunning) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // no standard handles: it prints nowhere
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                               keepRunning ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &Info));
    if (!keepRunning) {
      WaitForSingleObject(Info.hProcess, INFINITE);
      close();
    }
  }
  ~ChildProcess() {
    if (Info.hProcess != nullptr) {
      TerminateProcess(Info.hProcess, 0);
      WaitForSingleObject(Info.hProcess, INFINITE);
      close();
    }
  }
  void close() {
    CloseHandle(Info.hThread);
    CloseHandle(Info.hProcess);
    Info.hProcess = nullptr;
  }
};

void writeFile(const std::string& path, const std::string& content) {
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

TEST_F(SettingsFile, ALaterSaveRemovesTheTemporaryFilesOfEndedProcessesOnly) {
  ASSERT_TRUE(save("old\n"));
  ChildProcess running(true);
  DWORD ended = ChildProcess(false).Info.dwProcessId;
  const std::string stale = ".設定.txt." + std::to_string(ended) + ".tmp";
  const std::string own = ".設定.txt." + std::to_string(GetCurrentProcessId()) + ".tmp";
  const std::string live = ".設定.txt." + std::to_string(running.Info.dwProcessId) + ".tmp";
  // Names that are no temporary file of this file are never touched.
  const std::vector<std::string> others = {".設定.txt.x1.tmp", ".設定.txt..tmp",
                                           ".other.txt." + std::to_string(ended) + ".tmp",
                                           "設定.txt." + std::to_string(ended) + ".tmp"};
  for (const std::string& name : {stale, own, live}) {
    writeFile(Dir + "\\" + name, "half");
  }
  for (const std::string& name : others) {
    writeFile(Dir + "\\" + name, "other");
  }
  ASSERT_TRUE(save("new\n"));
  std::vector<std::string> expected = others;
  expected.push_back(live);
  expected.push_back(Lock);
  expected.push_back("設定.txt");
  std::vector<std::string> names = namesIn(Dir);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  std::string content;
  ASSERT_EQ(readWholeFile(Path, content), Found::File);
  EXPECT_EQ(content, "new\n");
}

// Another program (a backup tool, some editors) holds the file open: it
// lets others read and write it, but not delete or replace it.
HANDLE holdOpen(const std::string& path) {
  return CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string contentOf(const std::string& path) {
  std::string content;
  EXPECT_EQ(readWholeFile(path, content), Found::File) << path;
  return content;
}

TEST_F(SettingsFile, AFileHeldOpenIsToldInUseAndNeverRewrittenInPlace) {
  ASSERT_TRUE(save("old content\n"));
  // Another program keeps the file open, as a spreadsheet does: it cannot
  // be replaced ("access denied") however long the save tries again, and it
  // is not written in place either, though it lets others write it.
  HANDLE held = CreateFileW(wide(Path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ULONGLONG started = GetTickCount64();
  EXPECT_FALSE(save("new\n"));
  const ULONGLONG took = GetTickCount64() - started;
  EXPECT_EQ(Last, Saved::InUse);
  EXPECT_GE(took, static_cast<ULONGLONG>(HeldRetryMs));
  EXPECT_LT(took, 2u * HeldRetryMs + 1000u);
  CloseHandle(held);
  EXPECT_EQ(contentOf(Path), "old content\n");
  EXPECT_EQ(namesIn(Dir), (std::vector<std::string>{Lock, "設定.txt"}));
  EXPECT_TRUE(save("new\n"));
  EXPECT_EQ(contentOf(Path), "new\n");
}

TEST_F(SettingsFile, AFileHeldForAMomentIsReplacedOnceItIsLetGo) {
  ASSERT_TRUE(save("old\n"));
  // An antivirus reads the file for 300 ms, without letting it be deleted.
  HANDLE held = CreateFileW(wide(Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  HANDLE letGo = CreateThread(
      nullptr, 0,
      [](LPVOID file) -> DWORD {
        Sleep(300);
        CloseHandle(static_cast<HANDLE>(file));
        return 0;
      },
      held, 0, nullptr);
  ASSERT_NE(letGo, nullptr);
  EXPECT_TRUE(save("new\n"));
  WaitForSingleObject(letGo, INFINITE);
  CloseHandle(letGo);
  EXPECT_EQ(Last, Saved::Lasting);
  EXPECT_EQ(contentOf(Path), "new\n");
  EXPECT_EQ(namesIn(Dir), (std::vector<std::string>{Lock, "設定.txt"}));
}

TEST_F(SettingsFile, AnyOtherFailureKeepsTheOldFileWhole) {
  // A name so long that the temporary file's name beside it is longer than
  // the folder takes: it cannot be made, and the file is not rewritten in
  // place either.
  Path = Dir + "\\" + std::string(250, 'a') + ".txt";
  writeFile(Path, "old\n");
  Known = "old\n";
  EXPECT_FALSE(save("new\n"));
  EXPECT_EQ(Last, Saved::Failed);
  EXPECT_EQ(contentOf(Path), "old\n");
}

TEST_F(SettingsFile, AFileHeldOpenThatHoldsWhatTheRunDoesNotKnowGetsNoCopyAndNoWrite) {
  writeFile(Path, "hand edit,1,2\n");
  Known.reset();
  HANDLE held = holdOpen(Path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Twice: a failed save leaves no copy behind for the next to write through.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(save("new\n"));
    EXPECT_EQ(Copy, "");
  }
  CloseHandle(held);
  EXPECT_EQ(contentOf(Path), "hand edit,1,2\n");
  EXPECT_EQ(namesIn(Dir), (std::vector<std::string>{Lock, "設定.txt"}));
  // Let go, it is kept first and then replaced.
  EXPECT_TRUE(save("new\n"));
  ASSERT_TRUE(isKeptCopyName(Copy, "設定.txt")) << Copy;
  EXPECT_EQ(contentOf(Dir + "\\" + Copy), "hand edit,1,2\n");
  EXPECT_EQ(contentOf(Path), "new\n");
}

TEST_F(SettingsFile, AFileThatSharesItsBytesWithAnotherNameIsNeverRewrittenInPlace) {
  ASSERT_TRUE(save("old\n"));
  ASSERT_TRUE(CreateHardLinkW(wide(Dir + "\\other.txt").c_str(), wide(Path).c_str(), nullptr));
  HANDLE held = holdOpen(Path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(save("new\n"));
  CloseHandle(held);
  EXPECT_EQ(contentOf(Path), "old\n");
  EXPECT_EQ(contentOf(Dir + "\\other.txt"), "old\n");
}

TEST_F(SettingsFile, WhatTheRunDoesNotKnowIsKeptEachTimeTheFileHoldsIt) {
  ASSERT_TRUE(save("A,1,2\n"));
  writeFile(Path, "hand,1,2\n");
  ASSERT_TRUE(save("A,1,2\nB,3,4\n"));
  const std::string first = Copy;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(contentOf(Dir + "\\" + first), "hand,1,2\n");
  // The copy moved back into place is kept again, although those bytes were
  // kept before.
  ASSERT_TRUE(MoveFileExW(wide(Dir + "\\" + first).c_str(), wide(Path).c_str(), MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(save("A,1,2\nC,5,6\n"));
  ASSERT_FALSE(Copy.empty());
  EXPECT_EQ(contentOf(Dir + "\\" + Copy), "hand,1,2\n");
  EXPECT_EQ(contentOf(Path), "A,1,2\nC,5,6\n");
}

TEST_F(SettingsFile, ASaveWaitsForTheTurnOfAnotherCopyAndFailsAfterTheWait) {
  ASSERT_TRUE(save("old\n"));
  // Another copy of the program in the middle of its save: the whole lock
  // file locked.
  HANDLE other = CreateFileW(wide(Dir + "\\" + Lock).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED from{};
  ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from));
  const ULONGLONG started = GetTickCount64();
  EXPECT_FALSE(save("new\n"));
  EXPECT_GE(GetTickCount64() - started, static_cast<ULONGLONG>(SaveTurnWaitMs) - 100);
  EXPECT_EQ(contentOf(Path), "old\n");
  // Its handle closed, as when that copy ends, the lock goes with it.
  CloseHandle(other);
  EXPECT_TRUE(save("new\n"));
  EXPECT_EQ(contentOf(Path), "new\n");
}

}  // namespace
