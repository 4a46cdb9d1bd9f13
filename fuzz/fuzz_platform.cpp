// The in-memory console of the fuzz targets, and their files on the
// simulated file system (see fuzz_platform.h).
#include "fuzz_platform.h"

#include <algorithm>
#include <set>
#include <vector>

#include "console-platform.h"
#include "console.h"
#include "files.h"
#include "settings-file.h"
#include "simulated_files.h"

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

std::string lastScreen;

const std::string Folder = "/fuzz";
const std::string DataFolder = "/data";
constexpr std::uint32_t User = 1000;
constexpr std::uint32_t Other = 1001;

// The faults of the session, and what the hook has seen.
struct FuzzFiles {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> Faults;  // by the number of the call
  std::uint32_t Calls = 0;
  int Saves = 0;
  std::string Target;
  std::set<std::string> FirstLines;  // of the settings the session began with
};
FuzzFiles fuzzFiles;

HookAnswer onCall(void*, const SimulatedCall& call) {
  const std::uint32_t number = fuzzFiles.Calls++;
  if (call.Kind == Primitive::OpenFolderLock) {
    ++fuzzFiles.Saves;
  }
  HookAnswer answer;
  // Waiting for a lock that a process which hangs holds: only the time
  // running out ends it.
  if (call.Kind == Primitive::SleepMilliseconds && waitsInVain(call.Process)) {
    answer.Failure = Fault::Stall;
  }
  const auto planned = std::lower_bound(fuzzFiles.Faults.begin(), fuzzFiles.Faults.end(),
                                        std::pair<std::uint32_t, std::uint8_t>{number, 0});
  if (planned == fuzzFiles.Faults.end() || planned->first != number) {
    return answer;
  }
  const std::uint8_t what = planned->second;
  if (what == 0xF0) {
    answer.Stopped = Stop::Kill;
  } else if (what > 0xF0 && what <= 0xF6) {
    answer.Stopped = Stop::Crash;
    answer.Keeps = {static_cast<KeptNames>((what - 0xF1) / 2), (what - 0xF1) % 2 == 1};
  } else if (what < 0xF0 && !call.Faults.empty()) {
    answer.Failure = call.Faults[what % call.Faults.size()];
  }
  return answer;
}

void makeFolder(std::uint32_t owner, std::uint32_t mode) {
  makeNode(Folder, NodeKind::Directory, {}, owner, mode);
  makeNode(Folder + "/hoiku-claim", NodeKind::File, "program", User, 0755);
}

}  // namespace

void setFuzzKeys(std::string_view keys) {
  keyBytes = keys;
  keyDecoder.Unread.clear();
}

std::string fuzzSettingsPath() { return pathBeside(executablePath(), SettingsFileName); }

void startFuzzFiles(std::uint8_t start, const std::optional<std::string>& settings, std::string_view faults) {
  resetSimulation(Folder + "/hoiku-claim");
  fuzzFiles = FuzzFiles{};
  fuzzFiles.Target = fuzzSettingsPath();
  std::uint32_t owner = User;
  std::uint32_t mode = 0644;
  switch (start % FuzzStartingStates) {
    case 0:  // an ordinary folder
      makeFolder(User, 0755);
      break;
    case 1:  // the lock file a directory
      makeFolder(User, 0755);
      makeNode(Folder + "/" + lockFileName(SettingsFileName), NodeKind::Directory, {}, User, 0755);
      break;
    case 2:  // a folder that takes no new file: the file is rewritten in place
      makeFolder(User, 0555);
      break;
    case 3:  // a sticky folder, the file its owner's: rewritten in place
      makeFolder(Other, 01777);
      owner = Other;
      mode = 0666;
      break;
    case 4:  // a file system without hard links: copies by bytes
      makeFolder(User, 0755);
      simulation.HardLinks = false;
      break;
    case 5:  // the file a link into another folder
      makeFolder(User, 0755);
      makeNode(DataFolder, NodeKind::Directory, {}, User, 0755);
      fuzzFiles.Target = DataFolder + "/" + SettingsFileName;
      makeNode(fuzzSettingsPath(), NodeKind::Link, fuzzFiles.Target, User, 0777);
      break;
    default:  // the lock file held by a process that hangs: every save waits and fails
      makeFolder(User, 0755);
      makeNode(Folder + "/" + lockFileName(SettingsFileName), NodeKind::File, {}, User, 0644);
      holdLock(startProcess(User), Folder + "/" + lockFileName(SettingsFileName));
      break;
  }
  if (settings) {
    makeNode(fuzzFiles.Target, NodeKind::File, *settings, owner, mode);
    std::size_t at = 0;
    for (std::size_t end; (end = settings->find('\n', at)) != std::string::npos; at = end + 1) {
      fuzzFiles.FirstLines.insert(settings->substr(at, end - at));
    }
    fuzzFiles.FirstLines.insert(settings->substr(at));
  }
  for (std::size_t at = 0; at + 3 <= faults.size(); at += 3) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(faults[at + i]); };
    fuzzFiles.Faults.emplace_back(static_cast<std::uint32_t>(byte(0) << 8 | byte(1)), byte(2));
  }
  std::sort(fuzzFiles.Faults.begin(), fuzzFiles.Faults.end());
  simulation.Current = startProcess(User);
  simulation.ReadPiece = 7;  // lines and characters cut between reads
  simulation.NoteLines = true;
  simulation.Hook = onCall;
  lastScreen.clear();
}

std::string fuzzTargetPath() { return fuzzFiles.Target; }

std::optional<std::string> fuzzFileAt(const std::string& path) {
  const std::optional<std::size_t> file = nodeAt(path, true);
  if (!file || simulation.Nodes[*file].Kind != NodeKind::File) {
    return std::nullopt;
  }
  return simulation.Nodes[*file].Bytes;
}

std::vector<std::string> fuzzKeptCopies() {
  std::vector<std::string> kept;
  for (const std::string& name : namesAt(Folder)) {
    if (isKeptCopyName(name, SettingsFileName)) {
      if (std::optional<std::string> bytes = fuzzFileAt(Folder + "/" + name)) {
        kept.push_back(std::move(*bytes));
      }
    }
  }
  return kept;
}

int fuzzSaves() { return fuzzFiles.Saves; }

bool fuzzWroteLine(std::string_view line) {
  const std::string text(line);
  return simulation.WrittenLines.count(text) > 0 || fuzzFiles.FirstLines.count(text) > 0;
}

bool fuzzFilesKeptTheRules() {
  endProcess(simulation.Current);
  return simulation.Violations.empty();
}

const std::string& fuzzScreen() { return lastScreen; }

// ---- The console ------------------------------------------------------------------

Written writeStandardOutput(std::string_view bytes) {
  const std::size_t clear = bytes.rfind("\x1b[H\x1b[2J");
  if (clear != std::string_view::npos) {
    lastScreen.assign(bytes.substr(clear));
  } else {
    lastScreen.append(bytes);
  }
  return Written::All;
}

void writeStandardError(std::string_view) {}

std::optional<std::size_t> readStandardInput(void*, char*, std::size_t) { return 0; }

bool startLineEditing() { return false; }

void prepareConsole() {}

void holdEndings() {}

void releaseEndings() {}

void enableVirtualTerminalProcessing() {}

void setConsoleTitle(std::string_view) {}

void restoreConsole() {}

bool standardOutputIsTerminal() { return false; }

void prepareForKey() {}

KeyEvent readKey() { return decodeKey(keyDecoder); }

bool keyWaiting() { return !keyBytes.empty() || !keyDecoder.Unread.empty(); }

int terminalWidth() { return 80; }
