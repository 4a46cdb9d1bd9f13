// The simulated file system (see simulated_files.h): the primitives of
// files-platform.h over it, each doing what files-posix.cpp's system calls
// do, with the same outcomes for the same errors.
#include "simulated_files.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "files-platform.h"

SimulatedFiles simulation;

namespace {

// Why a walk along a path or a call stopped, as errno would tell it.
enum class Error { None, NoEntry, Access, NotDirectory, Loop, Exists, IsDirectory, Permission };

constexpr std::uint32_t MayRead = 4;
constexpr std::uint32_t MayWrite = 2;
constexpr std::uint32_t MaySearch = 1;
constexpr std::uint32_t Sticky = 01000;

SimulatedNode& node(std::size_t index) { return simulation.Nodes[index]; }
SimulatedProcess& process() { return simulation.Processes[simulation.Current]; }
std::uint32_t user() { return process().User; }

// What the user may do with the node, as the owner's bits or everybody
// else's say (groups are not kept); root may read and write anything.
bool allowsUser(const SimulatedNode& at, std::uint32_t who, std::uint32_t want) {
  if (who == 0) {
    return want != MaySearch || at.Kind == NodeKind::Directory || (at.Mode & 0111) != 0;
  }
  const std::uint32_t bits = at.Owner == who ? (at.Mode >> 6) & 7 : at.Mode & 7;
  return (bits & want) == want;
}

bool allows(const SimulatedNode& at, std::uint32_t want) { return allowsUser(at, user(), want); }

// The next name of a path from at on, past the separators before it; empty
// at the end.
std::string_view nextPart(std::string_view path, std::size_t& at) {
  while (at < path.size() && (path[at] == '/' || path[at] == '\\')) {
    ++at;
  }
  const std::size_t start = at;
  while (at < path.size() && path[at] != '/' && path[at] != '\\') {
    ++at;
  }
  return path.substr(start, at - start);
}

// The path of the directory that holds the last name of path.
std::string_view parentOf(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string_view()
         : slash == 0                    ? path.substr(0, 1)
                                         : path.substr(0, slash);
}

// Where a path leads: the directory that holds its last name, the name, and
// the node it names (nothing when the name is free).
struct Walk {
  Error Failure = Error::None;
  std::size_t Directory = 0;
  std::string Name = ".";
  std::optional<std::size_t> Node = 0;
};

Walk walkFrom(std::size_t start, std::string_view path, bool followLast, std::uint32_t who, int depth) {
  if (depth > 40) {
    return {Error::Loop, 0, {}, std::nullopt};
  }
  std::size_t at = path.starts_with('/') || path.starts_with('\\') ? 0 : start;
  Walk walk{Error::None, node(at).Parent, ".", at};
  std::size_t position = 0;
  for (std::string_view name = nextPart(path, position); !name.empty();) {
    const std::string_view following = nextPart(path, position);
    const bool last = following.empty();
    if (!allowsUser(node(at), who, MaySearch)) {
      return {Error::Access, at, std::string(name), std::nullopt};
    }
    std::optional<std::size_t> found;
    if (name == ".") {
      found = at;
    } else if (name == "..") {
      found = node(at).Parent;
    } else if (auto entry = node(at).Entries.find(name); entry != node(at).Entries.end()) {
      found = entry->second;
    }
    if (!found) {
      return {last ? Error::None : Error::NoEntry, at, std::string(name), std::nullopt};
    }
    if (node(*found).Kind == NodeKind::Link && (!last || followLast)) {
      Walk through = walkFrom(at, node(*found).Bytes, true, who, depth + 1);
      if (last) {
        return through;
      }
      if (through.Failure != Error::None || !through.Node) {
        return {through.Failure == Error::None ? Error::NoEntry : through.Failure, at, std::string(name),
                std::nullopt};
      }
      found = through.Node;
    }
    if (!last) {
      if (node(*found).Kind != NodeKind::Directory) {
        return {Error::NotDirectory, at, std::string(name), std::nullopt};
      }
      at = *found;
      name = following;
      continue;
    }
    return {Error::None, at, std::string(name), found};
  }
  return walk;
}

Walk walkTo(std::string_view path, bool followLast) { return walkFrom(0, path, followLast, user(), 0); }

std::size_t linkCount(std::size_t index) {
  std::size_t count = 0;
  for (const SimulatedNode& at : simulation.Nodes) {
    if (at.Kind == NodeKind::Directory) {
      count += static_cast<std::size_t>(std::count_if(
          at.Entries.begin(), at.Entries.end(), [&](const auto& entry) { return entry.second == index; }));
    }
  }
  return count;
}

std::size_t addNode(NodeKind kind, std::string bytes, std::uint32_t owner, std::uint32_t mode) {
  SimulatedNode made;
  made.Kind = kind;
  made.Bytes = std::move(bytes);
  made.Owner = owner;
  made.Mode = mode;
  made.FlushedMode = mode;
  simulation.Nodes.push_back(std::move(made));
  return simulation.Nodes.size() - 1;
}

// A change of names in a directory by a process: done now, on the disk
// at the directory's next flush.
void changeNames(std::size_t directory,
                 std::vector<std::pair<std::string, std::optional<std::size_t>>> changes) {
  for (const auto& [name, named] : changes) {
    if (named) {
      node(directory).Entries[name] = *named;
    } else {
      node(directory).Entries.erase(name);
    }
  }
  node(directory).Pending.push_back(std::move(changes));
}

void flushNames(SimulatedNode& directory) {
  directory.FlushedEntries = directory.Entries;
  directory.Pending.clear();
}

void closeHandle(SimulatedHandle& handle) {
  handle.Open = false;
  handle.Locked = false;
}

void closeHandlesOf(std::size_t index) {
  for (SimulatedHandle& handle : simulation.Handles) {
    if (handle.Open && handle.Process == index) {
      closeHandle(handle);
    }
  }
}

bool stopped() { return process().Stopped; }

// Every primitive call starts here: the hook is asked, and what it says
// done. Fault::None to go on; anything else is the fault to fail with.
Fault begin(Primitive kind, std::string_view path, std::initializer_list<Fault> faults,
            bool privately = false, bool letsGo = false) {
  if (stopped()) {
    return Fault::Error;
  }
  HookAnswer answer;
  if (simulation.Hook != nullptr) {
    const SimulatedCall call{kind,      simulation.Current,
                             path,      std::span<const Fault>(faults.begin(), faults.size()),
                             privately, letsGo};
    answer = simulation.Hook(simulation.HookContext, call);
  }
  if (stopped()) {
    return Fault::Error;  // stopped while another process went on
  }
  ++simulation.Step;
  if (kind != Primitive::SteadyMilliseconds && kind != Primitive::SleepMilliseconds) {
    process().WaitingFor.reset();
  }
  switch (answer.Stopped) {
    case Stop::Kill:
      killProcess(simulation.Current);
      return Fault::Error;
    case Stop::Crash:
      crash(answer.Keeps);
      return Fault::Error;
    case Stop::None:
      break;
  }
  return answer.Failure;
}

FileHandle handleFor(std::size_t index) { return FileHandle{static_cast<std::intptr_t>(index + 1)}; }

// The open handle of this process, or nothing (EBADF).
SimulatedHandle* handleOf(FileHandle file) {
  if (file.Handle <= 0 || static_cast<std::size_t>(file.Handle) > simulation.Handles.size()) {
    return nullptr;
  }
  SimulatedHandle& handle = simulation.Handles[static_cast<std::size_t>(file.Handle) - 1];
  return handle.Open && handle.Process == simulation.Current ? &handle : nullptr;
}

// The path the handle was opened by (a copy: the handles may move while
// another process runs).
std::string pathOf(FileHandle file) {
  const SimulatedHandle* handle = handleOf(file);
  return handle != nullptr ? handle->Path : std::string();
}

// Whether the call on the handle is one no other process can see: on a file
// that this process made, or a close that lets no lock go.
bool onlyMine(FileHandle file, bool closing) {
  const SimulatedHandle* handle = handleOf(file);
  return handle != nullptr && (handle->Made || (closing && !handle->Locked));
}

FileHandle openHandle(const Walk& walk, const std::string& path, bool reads, bool writes) {
  SimulatedHandle handle;
  handle.Node = *walk.Node;
  handle.Process = simulation.Current;
  handle.Directory = walk.Directory;
  handle.Name = walk.Name;
  handle.Path = path;
  handle.Reads = reads;
  handle.Writes = writes;
  handle.Open = true;
  simulation.Handles.push_back(std::move(handle));
  return handleFor(simulation.Handles.size() - 1);
}

void noteOpen(const std::string& path) { process().LastOpen[path] = simulation.Step; }

std::uint64_t lastOpen(const std::string& path) {
  auto found = process().LastOpen.find(path);
  return found == process().LastOpen.end() ? 0 : found->second;
}

// A process writes only through a file's one name, the one it opened it by:
// never through a kept copy, a hard link of the user's, or another file.
// A file that has no name left (another program put a new file in its
// place) can be written without harm: nothing reads it any more.
void checkOnlyName(const SimulatedHandle& handle) {
  auto entry = node(handle.Directory).Entries.find(handle.Name);
  const std::size_t links = linkCount(handle.Node);
  if (links > 1 ||
      (links == 1 && (entry == node(handle.Directory).Entries.end() || entry->second != handle.Node))) {
    simulation.Violations.push_back("process " + std::to_string(process().Id) + " wrote through " +
                                    handle.Path + ", which is not that file's only name");
  }
}

// A write of a rewrite in place replaces the file as far as a change made
// since the last look at it goes.
void noteRewrite(const SimulatedHandle& handle) {
  if (handle.Rewrites) {
    simulation.Replacements.push_back(
        {simulation.Current, handle.Path, lastOpen(handle.Path), simulation.Step});
  }
}

void noteLines(std::string_view bytes) {
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      end = bytes.size();
    }
    simulation.WrittenLines.insert(std::string(bytes.substr(start, end - start)));
    start = end + 1;
  }
}

void writeInto(std::string& bytes, std::uint64_t offset, std::string_view data) {
  if (bytes.size() < offset + data.size()) {
    bytes.resize(static_cast<std::size_t>(offset + data.size()), '\0');
  }
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The directory at path, links followed.
std::optional<std::size_t> directoryAt(std::string_view path) {
  const Walk walk = walkTo(path, true);
  if (walk.Failure != Error::None || !walk.Node || node(*walk.Node).Kind != NodeKind::Directory) {
    return std::nullopt;
  }
  return walk.Node;
}

// The directory at path, where the user may read it (open with O_RDONLY |
// O_DIRECTORY).
std::optional<Walk> readableDirectory(std::string_view path) {
  const Walk walk = walkTo(path, true);
  if (walk.Failure != Error::None || !walk.Node || node(*walk.Node).Kind != NodeKind::Directory ||
      !allows(node(*walk.Node), MayRead)) {
    return std::nullopt;
  }
  return walk;
}

// The directory that holds path, as stat finds it.
std::optional<std::size_t> directoryOfPath(std::string_view path) { return directoryAt(parentOf(path)); }

bool isShared(const SimulatedNode& directory) {
  return (directory.Mode & Sticky) != 0 && (directory.Mode & 02) != 0;
}

// As files-posix.cpp's mayTrust: in a shared directory only what is the
// user's or the directory owner's.
bool mayTrust(const std::string& path, std::uint32_t owner) {
  const std::optional<std::size_t> directory = directoryOfPath(path);
  return directory && (!isShared(node(*directory)) || owner == user() || owner == node(*directory).Owner);
}

// open(2) of an existing node without following a link at its end: Error
// when it cannot be opened so.
Error openable(const Walk& walk, bool reads, bool writes) {
  if (walk.Failure != Error::None) {
    return walk.Failure;
  }
  if (!walk.Node) {
    return Error::NoEntry;
  }
  const SimulatedNode& at = node(*walk.Node);
  if (at.Kind == NodeKind::Link) {
    return Error::Loop;  // O_NOFOLLOW
  }
  if (at.Kind == NodeKind::Directory && writes) {
    return Error::IsDirectory;
  }
  if ((reads && !allows(at, MayRead)) || (writes && !allows(at, MayWrite))) {
    return Error::Access;
  }
  return Error::None;
}

// Whether the user may change names in the directory, and, where it is
// sticky, the name of a node of that owner.
Error mayChangeName(std::size_t directory, std::optional<std::size_t> named) {
  if (!allows(node(directory), MayWrite | MaySearch)) {
    return Error::Access;
  }
  if (named && (node(directory).Mode & Sticky) != 0 && user() != 0 && node(*named).Owner != user() &&
      node(directory).Owner != user()) {
    return Error::Permission;
  }
  return Error::None;
}

NameChange nameChangeFailure(Fault fault) {
  switch (fault) {
    case Fault::Refused:
      return NameChange::Refused;
    case Fault::Unsupported:
      return NameChange::Unsupported;
    default:
      return NameChange::Failed;
  }
}

// How files-posix.cpp tells a refused name change from another failure.
NameChange nameChangeFor(Error error) {
  return error == Error::Access || error == Error::Permission ? NameChange::Refused : NameChange::Failed;
}

LockTry tryTaking(Primitive kind, FileHandle lock) {
  SimulatedHandle* handle = handleOf(lock);
  const std::string path = handle != nullptr ? handle->Path : std::string();
  if (begin(kind, path, {Fault::Error}) != Fault::None || (handle = handleOf(lock)) == nullptr) {
    return LockTry::Failed;
  }
  for (const SimulatedHandle& other : simulation.Handles) {
    if (&other != handle && other.Open && other.Locked && other.Node == handle->Node) {
      process().WaitingFor = handle->Node;
      return LockTry::Busy;
    }
  }
  handle->Locked = true;
  return LockTry::Taken;
}

void release(Primitive kind, FileHandle lock) {
  const std::string path = pathOf(lock);
  const SimulatedHandle* held = handleOf(lock);
  if (begin(kind, path, {}, false, held != nullptr && held->Locked) != Fault::None) {
    return;
  }
  if (SimulatedHandle* handle = handleOf(lock)) {
    closeHandle(*handle);
  }
}

}  // namespace

// ---- Making a state ---------------------------------------------------------------

std::string_view primitiveName(Primitive kind) {
  static constexpr std::string_view Names[] = {
      "openForReading",    "openForRewrite",    "readNext",         "writeAt",         "setFileSize",
      "syncFile",          "closeFile",         "factsOf",          "targetOf",        "createNewFile",
      "takeOverFacts",     "replaceFile",       "linkFile",         "removeFile",      "syncDirectoryOf",
      "namesIn",           "openLockFile",      "tryLock",          "releaseLock",     "openFolderLock",
      "tryLockFolder",     "releaseFolderLock", "currentProcessId", "processHasEnded", "steadyMilliseconds",
      "sleepMilliseconds", "localTimeNow"};
  return Names[static_cast<std::size_t>(kind)];
}

std::string_view faultName(Fault fault) {
  static constexpr std::string_view Names[] = {
      "none",         "error",           "error after half", "refused", "unsupported",
      "not writable", "not replaceable", "link unread",      "stall"};
  return Names[static_cast<std::size_t>(fault)];
}

void resetSimulation(std::string executablePath) {
  simulation = SimulatedFiles{};
  simulation.ExecutablePath = std::move(executablePath);
  addNode(NodeKind::Directory, {}, 0, 0755);
}

std::size_t startProcess(std::uint32_t owner, std::uint32_t umask) {
  SimulatedProcess made;
  made.Id = 4000 + simulation.Processes.size() * 17;
  made.User = owner;
  made.Umask = umask;
  simulation.Processes.push_back(made);
  return simulation.Processes.size() - 1;
}

bool makeNode(const std::string& path, NodeKind kind, std::string bytes, std::uint32_t owner,
              std::uint32_t mode) {
  // As root, so that any state can be made.
  const Walk walk = walkFrom(0, path, false, 0, 0);
  if (walk.Failure != Error::None || walk.Node) {
    return false;
  }
  const std::size_t made = addNode(kind, std::move(bytes), owner, mode);
  node(made).FlushedBytes = node(made).Bytes;
  node(made).Parent = walk.Directory;
  node(walk.Directory).Entries[walk.Name] = made;
  node(walk.Directory).FlushedEntries[walk.Name] = made;
  return true;
}

void makeDirectories(const std::string& path, std::uint32_t owner, std::uint32_t mode) {
  std::string at;
  std::size_t position = 0;
  for (std::string_view part = nextPart(path, position); !part.empty(); part = nextPart(path, position)) {
    at.append("/").append(part);
    makeNode(at, NodeKind::Directory, {}, owner, mode);
  }
}

void holdLock(std::size_t index, const std::string& path) {
  const std::optional<std::size_t> held = nodeAt(path, false);
  if (!held) {
    return;
  }
  SimulatedHandle handle;
  handle.Node = *held;
  handle.Process = index;
  handle.Path = path;
  handle.Open = true;
  handle.Locked = true;
  simulation.Handles.push_back(std::move(handle));
}

// ---- Ending -----------------------------------------------------------------------

void endProcess(std::size_t index) {
  SimulatedProcess& ended = simulation.Processes[index];
  if (!ended.Stopped) {
    const auto open = std::count_if(simulation.Handles.begin(), simulation.Handles.end(),
                                    [&](const SimulatedHandle& h) { return h.Open && h.Process == index; });
    if (open > 0) {
      simulation.Violations.push_back("process " + std::to_string(ended.Id) + " ended with " +
                                      std::to_string(open) + " files open");
    }
  }
  ended.Ended = true;
  closeHandlesOf(index);
}

void killProcess(std::size_t index) {
  simulation.Processes[index].Stopped = true;
  simulation.Processes[index].Ended = true;
  closeHandlesOf(index);
}

void crash(CrashKeeps keeps) {
  for (SimulatedNode& at : simulation.Nodes) {
    if (at.Kind == NodeKind::Directory) {
      if (keeps.Names != KeptNames::All) {
        std::vector<std::pair<std::string, std::optional<std::size_t>>> last;
        if (keeps.Names == KeptNames::Last && !at.Pending.empty()) {
          last = at.Pending.back();
        }
        at.Entries = at.FlushedEntries;
        for (const auto& [name, named] : last) {
          if (named) {
            at.Entries[name] = *named;
          } else {
            at.Entries.erase(name);
          }
        }
      }
      flushNames(at);
    } else if (keeps.Bytes) {
      at.FlushedBytes = at.Bytes;
      at.FlushedMode = at.Mode;
    } else {
      at.Bytes = at.FlushedBytes;
      at.Mode = at.FlushedMode;
    }
  }
  for (std::size_t index = 0; index < simulation.Processes.size(); ++index) {
    killProcess(index);
  }
  simulation.Crashed = true;
}

// ---- Looking ----------------------------------------------------------------------

std::optional<std::size_t> nodeAt(const std::string& path, bool followLast) {
  const Walk walk = walkFrom(0, path, followLast, 0, 0);
  return walk.Failure == Error::None ? walk.Node : std::nullopt;
}

std::vector<std::string> namesAt(const std::string& path) {
  std::vector<std::string> names;
  if (std::optional<std::size_t> directory = nodeAt(path, true)) {
    for (const auto& entry : node(*directory).Entries) {
      names.push_back(entry.first);
    }
  }
  return names;
}

bool waitsInVain(std::size_t index) {
  const std::optional<std::size_t> waited = simulation.Processes[index].WaitingFor;
  return waited && std::any_of(simulation.Handles.begin(), simulation.Handles.end(), [&](const auto& h) {
           return h.Open && h.Locked && h.Node == *waited && h.Process != index;
         });
}

// ---- Writing by hand --------------------------------------------------------------

bool appendByHand(const std::string& path, std::string_view text) {
  ++simulation.Step;
  const Walk walk = walkFrom(0, path, true, 0, 0);
  if (walk.Failure != Error::None) {
    return false;
  }
  std::size_t file = walk.Node.value_or(0);
  if (!walk.Node) {
    file = addNode(NodeKind::File, {}, 1000, 0644);
    node(walk.Directory).Entries[walk.Name] = file;
    node(walk.Directory).FlushedEntries[walk.Name] = file;
  }
  if (node(file).Kind != NodeKind::File) {
    return false;
  }
  node(file).Bytes += text;
  node(file).FlushedBytes = node(file).Bytes;
  return true;
}

bool replaceByHand(const std::string& path, std::string_view bytes) {
  ++simulation.Step;
  const Walk walk = walkFrom(0, path, true, 0, 0);
  if (walk.Failure != Error::None || (walk.Node && node(*walk.Node).Kind != NodeKind::File)) {
    return false;
  }
  const std::uint32_t owner = walk.Node ? node(*walk.Node).Owner : 1000;
  const std::uint32_t mode = walk.Node ? node(*walk.Node).Mode : 0644;
  const std::size_t made = addNode(NodeKind::File, std::string(bytes), owner, mode);
  node(made).FlushedBytes = node(made).Bytes;
  node(walk.Directory).Entries[walk.Name] = made;
  node(walk.Directory).FlushedEntries[walk.Name] = made;
  return true;
}

// ---- The primitives ---------------------------------------------------------------

std::string executablePath() { return simulation.ExecutablePath; }

OpenedFile openForReading(const std::string& path) {
  if (begin(Primitive::OpenForReading, path, {Fault::Error}) != Fault::None) {
    return {Opening::Unreadable, {}};
  }
  noteOpen(path);
  const Walk walk = walkTo(path, false);
  const Error error = openable(walk, true, false);
  if (error != Error::None) {
    return {error == Error::NoEntry ? Opening::Missing : Opening::Unreadable, {}};
  }
  // A FIFO or a directory opens (without waiting) and is then refused.
  const SimulatedNode& file = node(*walk.Node);
  if (file.Kind != NodeKind::File || !mayTrust(path, file.Owner)) {
    return {Opening::Unreadable, {}};
  }
  return {Opening::Open, openHandle(walk, path, true, false)};
}

std::optional<FileHandle> openForRewrite(const std::string& path) {
  if (begin(Primitive::OpenForRewrite, path, {Fault::Error}) != Fault::None) {
    return std::nullopt;
  }
  noteOpen(path);
  const Walk walk = walkTo(path, false);
  if (openable(walk, true, true) != Error::None || node(*walk.Node).Kind != NodeKind::File) {
    return std::nullopt;
  }
  FileHandle opened = openHandle(walk, path, true, true);
  handleOf(opened)->Rewrites = true;
  return opened;
}

namespace {

std::optional<std::size_t> readFrom(SimulatedHandle& handle, std::uint64_t offset, char* buffer,
                                    std::size_t size) {
  const std::string& bytes = node(handle.Node).Bytes;
  if (!handle.Reads || node(handle.Node).Kind != NodeKind::File) {
    return std::nullopt;
  }
  if (offset >= bytes.size()) {
    return 0;
  }
  const std::size_t count =
      std::min({size, simulation.ReadPiece, bytes.size() - static_cast<std::size_t>(offset)});
  std::memcpy(buffer, bytes.data() + offset, count);
  return count;
}

}  // namespace

std::optional<std::size_t> readNext(FileHandle file, char* buffer, std::size_t size) {
  if (begin(Primitive::ReadNext, pathOf(file), {Fault::Error}) != Fault::None) {
    return std::nullopt;
  }
  SimulatedHandle* handle = handleOf(file);
  if (handle == nullptr) {
    return std::nullopt;
  }
  std::optional<std::size_t> got = readFrom(*handle, handle->Offset, buffer, size);
  handle->Offset += got.value_or(0);
  return got;
}

bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes) {
  const Fault fault =
      begin(Primitive::WriteAt, pathOf(file), {Fault::Error, Fault::ErrorAfterPart}, onlyMine(file, false));
  SimulatedHandle* handle = handleOf(file);
  if ((fault != Fault::None && fault != Fault::ErrorAfterPart) || handle == nullptr || !handle->Writes) {
    return false;
  }
  checkOnlyName(*handle);
  noteRewrite(*handle);
  if (fault == Fault::ErrorAfterPart) {
    writeInto(node(handle->Node).Bytes, offset, bytes.substr(0, bytes.size() / 2));
    return false;
  }
  if (simulation.NoteLines) {
    noteLines(bytes);
  }
  writeInto(node(handle->Node).Bytes, offset, bytes);
  return true;
}

bool setFileSize(FileHandle file, std::uint64_t size) {
  if (begin(Primitive::SetFileSize, pathOf(file), {Fault::Error}, onlyMine(file, false)) != Fault::None) {
    return false;
  }
  SimulatedHandle* handle = handleOf(file);
  if (handle == nullptr || !handle->Writes) {
    return false;
  }
  checkOnlyName(*handle);
  noteRewrite(*handle);
  node(handle->Node).Bytes.resize(static_cast<std::size_t>(size), '\0');
  return true;
}

bool syncFile(FileHandle file) {
  if (begin(Primitive::SyncFile, pathOf(file), {Fault::Error}, onlyMine(file, false)) != Fault::None) {
    return false;
  }
  SimulatedHandle* handle = handleOf(file);
  if (handle == nullptr) {
    return false;
  }
  SimulatedNode& synced = node(handle->Node);
  synced.FlushedBytes = synced.Bytes;
  synced.FlushedMode = synced.Mode;
  synced.SyncedAt = simulation.Step;
  flushNames(synced);
  return true;
}

bool closeFile(FileHandle file) {
  const Fault fault = begin(Primitive::CloseFile, pathOf(file), {Fault::Error}, onlyMine(file, true));
  SimulatedHandle* handle = handleOf(file);
  if (handle == nullptr) {
    return false;
  }
  closeHandle(*handle);  // closed whatever close says
  return fault == Fault::None;
}

std::optional<FileFacts> factsOf(FileHandle file, const std::string& path) {
  const Fault fault =
      begin(Primitive::FactsOf, path, {Fault::Error, Fault::NotWritable, Fault::NotReplaceable});
  SimulatedHandle* handle = handleOf(file);
  if (fault == Fault::Error || handle == nullptr) {
    return std::nullopt;
  }
  const SimulatedNode& opened = node(handle->Node);
  FileFacts facts;
  facts.Size = opened.Bytes.size();
  facts.Linked = linkCount(handle->Node) > 1;
  facts.Identity = {1, static_cast<std::uint64_t>(handle->Node)};
  // open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW): a FIFO without a reader
  // does not open so.
  const Walk walk = walkTo(path, false);
  facts.Writable = fault != Fault::NotWritable && openable(walk, false, true) == Error::None &&
                   node(*walk.Node).Kind == NodeKind::File;
  const std::optional<std::size_t> directory = directoryOfPath(path);
  facts.Replaceable = fault != Fault::NotReplaceable && directory &&
                      ((node(*directory).Mode & Sticky) == 0 || opened.Owner == user() ||
                       node(*directory).Owner == user() || user() == 0);
  return facts;
}

std::optional<std::string> targetOf(const std::string& start) {
  const std::optional<std::size_t> first = nodeAt(start, false);
  const bool link = first && node(*first).Kind == NodeKind::Link;
  const Fault fault = link ? begin(Primitive::TargetOf, start, {Fault::Error, Fault::LinkUnread})
                           : begin(Primitive::TargetOf, start, {});
  if (fault == Fault::LinkUnread) {
    return start;
  }
  if (fault != Fault::None) {
    return std::nullopt;
  }
  std::string path = start;
  for (int depth = 0; depth < 40; ++depth) {
    const Walk walk = walkTo(path, false);
    if (walk.Failure != Error::None || !walk.Node || node(*walk.Node).Kind != NodeKind::Link) {
      return path;
    }
    const SimulatedNode& at = node(*walk.Node);
    if (!mayTrust(path, at.Owner) || at.Bytes.empty()) {
      return std::nullopt;
    }
    path = at.Bytes[0] == '/' ? at.Bytes : pathBeside(path, at.Bytes);
  }
  return std::nullopt;
}

NewFile createNewFile(const std::string& path) {
  const Fault fault = begin(Primitive::CreateNewFile, path, {Fault::Error, Fault::Refused});
  if (fault != Fault::None) {
    return {nameChangeFailure(fault), {}};
  }
  const Walk walk = walkTo(path, false);
  if (walk.Failure != Error::None) {
    return {nameChangeFor(walk.Failure), {}};
  }
  if (walk.Node) {
    return {NameChange::Exists, {}};
  }
  if (const Error error = mayChangeName(walk.Directory, std::nullopt); error != Error::None) {
    return {nameChangeFor(error), {}};
  }
  Walk made = walk;
  made.Node = addNode(NodeKind::File, {}, user(), 0666 & ~process().Umask);
  changeNames(walk.Directory, {{walk.Name, made.Node}});
  FileHandle opened = openHandle(made, path, false, true);
  handleOf(opened)->Made = true;
  return {NameChange::Done, opened};
}

bool takeOverFacts(FileHandle file, const std::string& target) {
  if (begin(Primitive::TakeOverFacts, target, {Fault::Error}) != Fault::None) {
    return false;
  }
  SimulatedHandle* handle = handleOf(file);
  const Walk walk = walkTo(target, true);
  if (handle == nullptr || walk.Failure != Error::None || !walk.Node) {
    return false;
  }
  const SimulatedNode& old = node(*walk.Node);
  SimulatedNode& made = node(handle->Node);
  // Only root gives a file away (fchown); the owner changes the bits (fchmod).
  if (user() == 0) {
    made.Owner = old.Owner;
  }
  if (user() == 0 || made.Owner == user()) {
    made.Mode = (made.Mode & ~0777u) | (old.Mode & 0777);
  }
  return (made.Mode & 0777) == (old.Mode & 0777);
}

NameChange replaceFile(const std::string& from, const std::string& to) {
  const Fault fault = begin(Primitive::ReplaceFile, to, {Fault::Error, Fault::Refused});
  if (fault != Fault::None) {
    return nameChangeFailure(fault);
  }
  const Walk source = walkTo(from, false);
  const Walk destination = walkTo(to, false);
  if (source.Failure != Error::None || !source.Node || destination.Failure != Error::None) {
    return NameChange::Failed;
  }
  if (mayChangeName(source.Directory, source.Node) != Error::None ||
      mayChangeName(destination.Directory, destination.Node) != Error::None) {
    return NameChange::Refused;
  }
  if (destination.Node && node(*destination.Node).Kind == NodeKind::Directory &&
      node(*source.Node).Kind != NodeKind::Directory) {
    return NameChange::Failed;  // EISDIR
  }
  if (destination.Node != source.Node) {
    if (source.Directory == destination.Directory) {
      changeNames(source.Directory, {{destination.Name, source.Node}, {source.Name, std::nullopt}});
    } else {
      changeNames(destination.Directory, {{destination.Name, source.Node}});
      changeNames(source.Directory, {{source.Name, std::nullopt}});
    }
  }
  // What changed at the file since the last look, or since the new file was
  // flushed (where a save looked only before), goes.
  simulation.Replacements.push_back(
      {simulation.Current, to, std::max(lastOpen(to), node(*source.Node).SyncedAt), simulation.Step});
  return NameChange::Done;
}

NameChange linkFile(const std::string& existing, const std::string& name) {
  const Fault fault = begin(Primitive::LinkFile, name, {Fault::Error, Fault::Refused, Fault::Unsupported});
  if (fault != Fault::None) {
    return nameChangeFailure(fault);
  }
  if (!simulation.HardLinks) {
    return NameChange::Unsupported;  // EPERM, as Linux tells it for FAT
  }
  const Walk source = walkTo(existing, false);
  const Walk destination = walkTo(name, false);
  if (source.Failure != Error::None || !source.Node || destination.Failure != Error::None) {
    return NameChange::Failed;
  }
  const SimulatedNode& file = node(*source.Node);
  if (destination.Node) {
    return NameChange::Exists;
  }
  if (const Error error = mayChangeName(destination.Directory, std::nullopt); error != Error::None) {
    return nameChangeFor(error);
  }
  // A directory, or (protected_hardlinks) another user's file that the user
  // may not both read and write.
  if (file.Kind == NodeKind::Directory ||
      (user() != 0 && file.Owner != user() && !allows(file, MayRead | MayWrite))) {
    return NameChange::Unsupported;
  }
  changeNames(destination.Directory, {{destination.Name, source.Node}});
  return NameChange::Done;
}

bool removeFile(const std::string& path) {
  if (begin(Primitive::RemoveFile, path, {Fault::Error}) != Fault::None) {
    return false;
  }
  const Walk walk = walkTo(path, false);
  if (walk.Failure != Error::None || !walk.Node || node(*walk.Node).Kind == NodeKind::Directory ||
      mayChangeName(walk.Directory, walk.Node) != Error::None) {
    return false;
  }
  changeNames(walk.Directory, {{walk.Name, std::nullopt}});
  return true;
}

bool syncDirectoryOf(const std::string& path) {
  if (begin(Primitive::SyncDirectoryOf, path, {Fault::Error}) != Fault::None) {
    return false;
  }
  const std::optional<Walk> directory = readableDirectory(parentOf(path));
  if (!directory) {
    return false;
  }
  flushNames(node(*directory->Node));
  return true;
}

std::optional<std::vector<std::string>> namesIn(const std::string& directory) {
  if (begin(Primitive::NamesIn, directory, {Fault::Error}) != Fault::None) {
    return std::nullopt;
  }
  const std::optional<Walk> walk = readableDirectory(directory);
  if (!walk) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& entry : node(*walk->Node).Entries) {
    names.push_back(entry.first);
  }
  return names;
}

std::optional<FileHandle> openLockFile(const std::string& path) {
  if (begin(Primitive::OpenLockFile, path, {Fault::Error}) != Fault::None) {
    return std::nullopt;
  }
  Walk walk = walkTo(path, false);
  if (walk.Failure != Error::None) {
    return std::nullopt;
  }
  if (!walk.Node) {
    // O_CREAT: made where the directory takes a new file.
    if (mayChangeName(walk.Directory, std::nullopt) != Error::None) {
      return std::nullopt;
    }
    walk.Node = addNode(NodeKind::File, {}, user(), 0666 & ~process().Umask);
    changeNames(walk.Directory, {{walk.Name, walk.Node}});
  }
  // For reading and writing, else (another user's) for reading alone; a
  // directory or a FIFO opens so too, and is then refused.
  const bool writes = openable(walk, true, true) == Error::None;
  if (!writes && openable(walk, true, false) != Error::None) {
    return std::nullopt;
  }
  if (node(*walk.Node).Kind != NodeKind::File) {
    return std::nullopt;
  }
  return openHandle(walk, path, true, writes);
}

LockTry tryLock(FileHandle lock) { return tryTaking(Primitive::TryLock, lock); }

void releaseLock(FileHandle lock) { release(Primitive::ReleaseLock, lock); }

std::optional<FileHandle> openFolderLock(const std::string& target) {
  const std::string folder(parentOf(target));
  if (begin(Primitive::OpenFolderLock, folder, {Fault::Error}) != Fault::None) {
    return std::nullopt;
  }
  const std::optional<Walk> walk = readableDirectory(folder);
  return walk ? std::optional<FileHandle>(openHandle(*walk, folder, true, false)) : std::nullopt;
}

LockTry tryLockFolder(FileHandle lock) { return tryTaking(Primitive::TryLockFolder, lock); }

void releaseFolderLock(FileHandle lock) { release(Primitive::ReleaseFolderLock, lock); }

std::uint64_t currentProcessId() {
  begin(Primitive::CurrentProcessId, {}, {}, true);
  return process().Id;
}

bool processHasEnded(std::uint64_t id) {
  if (begin(Primitive::ProcessHasEnded, std::to_string(id), {Fault::Error}) != Fault::None) {
    return false;  // one that cannot be looked at counts as running
  }
  if (id == 0) {
    return false;
  }
  return std::none_of(simulation.Processes.begin(), simulation.Processes.end(),
                      [&](const SimulatedProcess& p) { return p.Id == id && !p.Ended; });
}

std::uint64_t steadyMilliseconds() {
  begin(Primitive::SteadyMilliseconds, {}, {}, true);
  return simulation.Clock;
}

void sleepMilliseconds(int milliseconds) {
  const Fault fault = begin(Primitive::SleepMilliseconds, {}, {Fault::Stall});
  if (stopped()) {
    return;
  }
  simulation.Clock += static_cast<std::uint64_t>(milliseconds);
  if (fault == Fault::Stall) {
    simulation.Clock += SaveTurnWaitMs + 1000;
  }
}

std::optional<std::tm> localTimeNow() {
  if (begin(Primitive::LocalTimeNow, {}, {Fault::Error}, true) != Fault::None) {
    return std::nullopt;
  }
  // 17 December 2026, 12:34:56, and the time slept since.
  const std::uint64_t seconds = 12 * 3600 + 34 * 60 + 56 + simulation.Clock / 1000;
  std::tm local{};
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 17;
  local.tm_hour = static_cast<int>(seconds / 3600 % 24);
  local.tm_min = static_cast<int>(seconds / 60 % 60);
  local.tm_sec = static_cast<int>(seconds % 60);
  return local;
}
