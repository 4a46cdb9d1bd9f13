// The in-memory console and files of the fuzz targets (see fuzz_platform.h).
#include "fuzz_platform.h"

#include "console-platform.h"
#include "console.h"
#include "files.h"

std::map<std::string, std::string> fuzzFiles;
int fuzzSaves = 0;

namespace {

std::string_view keyBytes;

int nextKeyByte(void*, int) {
  if (keyBytes.empty()) {
    return ByteEnd;
  }
  auto byte = static_cast<unsigned char>(keyBytes.front());
  keyBytes.remove_prefix(1);
  return byte;
}

KeyDecoder keyDecoder{nextKeyByte, nullptr, {}};

}  // namespace

void setFuzzKeys(std::string_view keys) {
  keyBytes = keys;
  keyDecoder.Unread.clear();
}

std::string fuzzSettingsPath() { return pathBeside(executablePath(), "設定.txt"); }

Written writeStandardOutput(std::string_view) { return Written::All; }

void writeStandardError(std::string_view) {}

std::optional<std::size_t> readStandardInput(void*, char*, std::size_t) { return 0; }

bool prepareStandardInput() { return false; }

void prepareEndings() {}

void enableVirtualTerminalProcessing() {}

void setConsoleTitle(std::string_view) {}

void restoreConsole() {}

bool standardOutputIsTerminal() { return false; }

void prepareForKey() {}

KeyEvent readKey() { return decodeKey(keyDecoder); }

bool keyWaiting() { return !keyBytes.empty() || !keyDecoder.Unread.empty(); }

int terminalWidth() { return 80; }

std::string executablePath() { return "/fuzz/hoiku-claim"; }

// The program's only file is beside the executable.
std::string pathBeside(const std::string&, std::string_view name) { return "/fuzz/" + std::string(name); }

FileContent readWholeFile(const std::string& path, std::size_t longest) {
  auto found = fuzzFiles.find(path);
  if (found == fuzzFiles.end()) {
    return {FileRead::Missing, {}};
  }
  if (found->second.size() > longest) {
    return {FileRead::TooLong, {}};
  }
  return {FileRead::Read, found->second};
}

// A save that always reaches the file, and keeps what it held first when
// that is not what the run knows.
SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known) {
  ++fuzzSaves;
  SaveOutcome outcome;
  auto found = fuzzFiles.find(path);
  if (found != fuzzFiles.end() && !found->second.empty() && found->second != known) {
    outcome.CopyName = "copy-" + std::to_string(fuzzSaves) + ".txt";
    fuzzFiles[pathBeside(path, outcome.CopyName)] = found->second;
  }
  fuzzFiles[path] = std::string(content);
  outcome.Result = Saved::Lasting;
  return outcome;
}
