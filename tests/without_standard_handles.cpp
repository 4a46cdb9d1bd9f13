// Test for Windows: the program started with no console and without some of
// its standard handles, as a detached process or a service may start it. A
// missing input reads as at its end, a missing output ends the run as a
// closed pipe does (status 1): either way the run ends by itself and the
// settings file stays as it was.
//   without_standard_handles.exe PROGRAM: status 0 when every case holds.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

const std::string Settings = "# LAST_ACTIVE:A\nA,450,11300\n";

struct Case {
  const char* Name;
  bool Input;   // a pipe that stays open and empty; else none
  bool Output;  // a pipe read by nobody (room for a screen); else none
  DWORD Status;
};

std::wstring widened(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), static_cast<int>(wide.size()))));
  return wide;
}

std::string readAll(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
  return bytes;
}

// Runs one case in a folder of its own; true when it holds.
bool runCase(const std::wstring& program, const Case& c, int index) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring dir = std::wstring(temp) + L"hoiku-handles-" + std::to_wstring(GetCurrentProcessId()) +
                           L"-" + std::to_wstring(index);
  const std::wstring exe = dir + L"\\hoiku-claim.exe";
  const std::wstring settings = dir + L"\\\u8A2D\u5B9A.txt";
  CreateDirectoryW(dir.c_str(), nullptr);
  CopyFileW(program.c_str(), exe.c_str(), FALSE);
  HANDLE file = CreateFileW(settings.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, Settings.data(), static_cast<DWORD>(Settings.size()), &written, nullptr);
  CloseHandle(file);

  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inputRead = nullptr, inputWrite = nullptr, outputRead = nullptr, outputWrite = nullptr;
  if (c.Input) {
    CreatePipe(&inputRead, &inputWrite, &inherited, 0);
    SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
  }
  if (c.Output) {
    CreatePipe(&outputRead, &outputWrite, &inherited, 1 << 20);
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inputRead;
  startup.hStdOutput = outputWrite;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + exe + L"\"";
  bool ok = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                           dir.c_str(), &startup, &process) != 0;
  for (HANDLE childs : {inputRead, outputWrite}) {
    if (childs != nullptr) {
      CloseHandle(childs);
    }
  }
  if (!ok) {
    std::printf("%s: cannot start the program\n", c.Name);
  } else {
    const DWORD started = GetTickCount();
    const bool ended = WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    if (!ended) {
      TerminateProcess(process.hProcess, 255);
      WaitForSingleObject(process.hProcess, INFINITE);
      std::printf("%s: still running after 20 s\n", c.Name);
      ok = false;
    } else {
      std::printf("%s: ended after %lu ms with status %lu\n", c.Name, GetTickCount() - started, status);
      ok = status == c.Status;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (HANDLE ours : {inputWrite, outputRead}) {
    if (ours != nullptr) {
      CloseHandle(ours);
    }
  }
  if (readAll(settings) != Settings) {
    std::printf("%s: the settings file changed\n", c.Name);
    ok = false;
  }
  DeleteFileW(settings.c_str());
  DeleteFileW(exe.c_str());
  RemoveDirectoryW(dir.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: without_standard_handles PROGRAM\n");
    return 2;
  }
  const Case cases[] = {
      {"no output, an input that never ends", true, false, 1},
      {"no input", false, true, 0},
      {"no standard handle at all", false, false, 1},
  };
  bool ok = true;
  int index = 0;
  for (const Case& c : cases) {
    ok = runCase(widened(argv[1]), c, index++) && ok;
  }
  return ok ? 0 : 1;
}
