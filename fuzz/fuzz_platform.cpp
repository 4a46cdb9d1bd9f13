// The in-memory console layer of the fuzz targets (see fuzz_platform.h).
#include "fuzz_platform.h"

#include "console.h"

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

KeyDecoder keyDecoder{nextKeyByte, nullptr, -1};

}  // namespace

void setFuzzKeys(std::string_view keys) {
  keyBytes = keys;
  keyDecoder.Pending = -1;
}

std::string fuzzSettingsPath() { return siblingPath(executablePath(), "設定.txt"); }

void writeStandardOutput(std::string_view) {}

long readStandardInput(void*, char*, std::size_t) { return 0; }

void enableVirtualTerminalProcessing() {}

int getch() {
  flushOutput();
  return decodeKey(keyDecoder);
}

std::string executablePath() { return "/fuzz/hoiku-claim"; }

// The program's only file is beside the executable.
std::string siblingPath(const std::string&, std::string_view name) { return "/fuzz/" + std::string(name); }

FileRead readWholeFile(const std::string& path, std::string& content) {
  auto found = fuzzFiles.find(path);
  if (found == fuzzFiles.end()) {
    content.clear();
    return FileRead::Missing;
  }
  content = found->second;
  return FileRead::Read;
}

bool replaceFile(const std::string& path, std::string_view content) {
  ++fuzzSaves;
  fuzzFiles[path] = std::string(content);
  return true;
}
