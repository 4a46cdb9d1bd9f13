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
// On Windows there are no owners: the owner's bits stand for the access
// rights every user has, and a file's read-only attribute for its write bit.
bool allowsUser(const SimulatedNode& at, std::uint32_t who, std::uint32_t want) {
  if (simulation.Windows) {
    if (at.Kind == NodeKind::Directory) {
      want &= ~MaySearch;
    }
    if (at.Kind == NodeKind::File && at.ReadOnly && (want & MayWrite) != 0) {
      return false;
    }
    return (((at.Mode >> 6) & 7) & want) == want;
  }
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

bool isOpenOn(std::size_t index) {
  return std::any_of(simulation.Handles.begin(), simulation.Handles.end(),
                     [&](const SimulatedHandle& h) { return h.Open && h.Node == index; });
}

// Every name of the node goes (a removal of a file that was open until now).
void removeNames(std::size_t index) {
  for (std::size_t directory = 0; directory < simulation.Nodes.size(); ++directory) {
    if (node(directory).Kind != NodeKind::Directory) {
      continue;
    }
    std::vector<std::pair<std::string, std::optional<std::size_t>>> gone;
    for (const auto& [name, named] : node(directory).Entries) {
      if (named == index) {
        gone.emplace_back(name, std::nullopt);
      }
    }
    if (!gone.empty()) {
      changeNames(directory, std::move(gone));
    }
  }
}

void closeHandle(SimulatedHandle& handle) {
  handle.Open = false;
  handle.Locked = false;
  // Windows: a removal that waited for the last handle is done now.
  if (node(handle.Node).DeletePending && !isOpenOn(handle.Node)) {
    node(handle.Node).DeletePending = false;
    removeNames(handle.Node);
  }
}

void closeHandlesOf(std::size_t index) {
  for (SimulatedHandle& handle : simulation.Handles) {
    if (handle.Open && handle.Process == index) {
      closeHandle(handle);
    }
  }
}

bool stopped() { return process().Stopped; }

void otherProgramsAct();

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
  otherProgramsAct();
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

FileHandle openHandle(const Walk& walk, const std::string& path, bool reads, bool writes,
                      std::uint32_t share = ShareAll) {
  SimulatedHandle handle;
  handle.Access = (reads ? AccessRead : 0) | (writes ? AccessWrite : 0);
  handle.Share = share;
  handle.OpenedAt = simulation.Step;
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
// One that another program renamed after it was opened (an editor's backup)
// is written unknowingly, which no check before the write can rule out.
void checkOnlyName(const SimulatedHandle& handle) {
  auto entry = node(handle.Directory).Entries.find(handle.Name);
  const std::size_t links = linkCount(handle.Node);
  const bool renamedSince = node(handle.Node).NamedAt > handle.OpenedAt;
  if (links > 1 || (links == 1 && !renamedSince &&
                    (entry == node(handle.Directory).Entries.end() || entry->second != handle.Node))) {
    simulation.Violations.push_back("process " + std::to_string(process().Id) + " wrote through " +
                                    handle.Path + ", which is not that file's only name");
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
  return !simulation.Windows && (directory.Mode & Sticky) != 0 && (directory.Mode & 02) != 0;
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
  if (named && !simulation.Windows && (node(directory).Mode & Sticky) != 0 && user() != 0 &&
      node(*named).Owner != user() && node(directory).Owner != user()) {
    return Error::Permission;
  }
  return Error::None;
}

// ---- Windows --------------------------------------------------------------------------

// The errors of the Windows file functions that files-win32.cpp tells apart.
enum class WindowsError {
  None,
  NotFound,          // 2, 3
  AccessDenied,      // 5
  SharingViolation,  // 32
  Exists,            // 80, 183
};

// Whether a handle other than except holds the node open without letting it
// be deleted (or renamed over).
bool heldWithoutShareDelete(std::size_t index, const SimulatedHandle* except = nullptr) {
  return std::any_of(simulation.Handles.begin(), simulation.Handles.end(), [&](const SimulatedHandle& h) {
    return &h != except && h.Open && h.Node == index && (h.Share & AccessDelete) == 0;
  });
}

// As files-win32.cpp's failureOf: a sharing violation is Busy, an access
// refused is Busy where another handle holds the file without
// FILE_SHARE_DELETE (that is what Windows gives then), else Refused.
Step windowsStep(WindowsError error, std::optional<std::size_t> file) {
  switch (error) {
    case WindowsError::None:
      return Step::Done;
    case WindowsError::NotFound:
      return Step::Missing;
    case WindowsError::SharingViolation:
      return Step::Busy;
    case WindowsError::AccessDenied:
      return file && heldWithoutShareDelete(*file) ? Step::Busy : Step::Refused;
    case WindowsError::Exists:
      return Step::Exists;
  }
  return Step::Failed;
}

// CreateFileW of an existing node with that access and share mode.
WindowsError windowsOpen(std::size_t index, std::uint32_t access, std::uint32_t share) {
  const SimulatedNode& at = node(index);
  if (at.DeletePending || (at.Kind == NodeKind::File && (access & AccessWrite) != 0 && at.ReadOnly) ||
      (at.Kind == NodeKind::File && (access & AccessRead) != 0 && (at.Mode & 0400) == 0)) {
    return WindowsError::AccessDenied;
  }
  for (const SimulatedHandle& h : simulation.Handles) {
    if (h.Open && h.Node == index && ((access & ~h.Share) != 0 || (h.Access & ~share) != 0)) {
      return WindowsError::SharingViolation;
    }
  }
  return WindowsError::None;
}

// Whether the directory lets a name in it be made, changed or removed.
bool windowsTakesNames(std::size_t directory) { return (node(directory).Mode & 0200) != 0; }

// What replacing or removing the node at a name needs on Windows: no
// read-only attribute, no removal waiting, and every handle on it sharing
// delete. removing: DeleteFileW, which tells a held file as a sharing
// violation; else a rename over it, which tells it as access denied.
WindowsError windowsMayDisplace(std::size_t index, bool removing) {
  const SimulatedNode& at = node(index);
  if (at.Kind == NodeKind::Directory || at.ReadOnly || at.DeletePending) {
    return WindowsError::AccessDenied;
  }
  if (heldWithoutShareDelete(index)) {
    return removing ? WindowsError::SharingViolation : WindowsError::AccessDenied;
  }
  return WindowsError::None;
}

// The directory and the name that name the node now, if any.
std::optional<std::pair<std::size_t, std::string>> nameOf(std::size_t index) {
  for (std::size_t directory = 0; directory < simulation.Nodes.size(); ++directory) {
    if (node(directory).Kind != NodeKind::Directory) {
      continue;
    }
    for (const auto& [name, named] : node(directory).Entries) {
      if (named == index) {
        return std::pair{directory, name};
      }
    }
  }
  return std::nullopt;
}

void noteNamed(std::size_t index) {
  node(index).ChangedAt = simulation.Step;
  node(index).NamedAt = simulation.Step;
}

// ---- Other programs -------------------------------------------------------------------

SimulatedHandle otherHandle(const OtherProgram& other, std::size_t index, const std::string& path) {
  SimulatedHandle handle;
  handle.Node = index;
  handle.Process = other.Process;
  handle.Path = path;
  handle.Reads = (other.Access & AccessRead) != 0;
  handle.Writes = (other.Access & AccessWrite) != 0;
  handle.Access = other.Access;
  handle.Share = other.Share;
  handle.Open = true;
  return handle;
}

void otherProgramsAct() {
  for (OtherProgram& other : simulation.Others) {
    if (simulation.Processes[other.Process].Stopped) {
      continue;
    }
    std::erase_if(other.Holding, [](const std::pair<std::size_t, std::uint64_t>& held) {
      if (simulation.Clock < held.second) {
        return false;
      }
      closeHandle(simulation.Handles[held.first]);
      return true;
    });
    const std::optional<std::size_t> folder = other.Once ? std::nullopt : nodeAt(other.Folder, true);
    if (!folder || node(*folder).Kind != NodeKind::Directory) {
      continue;
    }
    const auto entries = node(*folder).Entries;
    for (const auto& entry : entries) {
      const std::string& name = entry.first;
      const std::size_t index = entry.second;
      if ((!other.Only.empty() && name != other.Only) || node(index).Kind != NodeKind::File) {
        continue;
      }
      const std::uint64_t stamp = other.NewOnly ? node(index).NamedAt : node(index).ChangedAt;
      const auto seen = other.Seen.find(index);
      const bool holds = std::any_of(other.Holding.begin(), other.Holding.end(), [&](const auto& held) {
        return simulation.Handles[held.first].Node == index;
      });
      if (stamp == 0 || holds || (seen != other.Seen.end() && seen->second >= stamp) ||
          windowsOpen(index, other.Access, other.Share) != WindowsError::None) {
        continue;  // nothing new, or tried again at the next call
      }
      simulation.Handles.push_back(otherHandle(other, index, other.Folder + "/" + name));
      other.Holding.emplace_back(simulation.Handles.size() - 1, simulation.Clock + other.HoldMs);
      other.Seen[index] = stamp;
      ++other.Opens;
    }
  }
}

Step stepOfFault(Fault fault) {
  switch (fault) {
    case Fault::None:
      return Step::Done;
    case Fault::Refused:
      return Step::Refused;
    case Fault::Unsupported:
      return Step::Unsupported;
    case Fault::Busy:
      return Step::Busy;
    default:
      return Step::Failed;
  }
}

// How files-posix.cpp tells a refused step from another failure.
Step stepFor(Error error) {
  switch (error) {
    case Error::None:
      return Step::Done;
    case Error::NoEntry:
      return Step::Missing;
    case Error::Exists:
      return Step::Exists;
    case Error::Access:
    case Error::Permission:
      return Step::Refused;
    default:
      return Step::Failed;
  }
}

Step tryTaking(Primitive kind, FileHandle lock) {
  SimulatedHandle* handle = handleOf(lock);
  const std::string path = handle != nullptr ? handle->Path : std::string();
  if (begin(kind, path, {Fault::Error}) != Fault::None || (handle = handleOf(lock)) == nullptr) {
    return Step::Failed;
  }
  for (const SimulatedHandle& other : simulation.Handles) {
    if (&other != handle && other.Open && other.Locked && other.Node == handle->Node) {
      process().WaitingFor = handle->Node;
      return Step::Busy;
    }
  }
  handle->Locked = true;
  return Step::Done;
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

// The node a hand edit writes at path (links followed), made when missing;
// nothing when no file is there to write, or Windows lets no other program
// write it now.
std::optional<std::size_t> fileForHand(const std::string& path, bool makes) {
  const Walk walk = walkFrom(0, path, true, 0, 0);
  if (walk.Failure != Error::None || (!walk.Node && !makes)) {
    return std::nullopt;
  }
  if (!walk.Node) {
    const std::size_t file = addNode(NodeKind::File, {}, 1000, 0644);
    node(walk.Directory).Entries[walk.Name] = file;
    node(walk.Directory).FlushedEntries[walk.Name] = file;
    noteNamed(file);
    return file;
  }
  if (node(*walk.Node).Kind != NodeKind::File ||
      (simulation.Windows && windowsOpen(*walk.Node, AccessWrite, AccessRead) != WindowsError::None)) {
    return std::nullopt;
  }
  return walk.Node;
}

}  // namespace

// ---- Making a state ---------------------------------------------------------------

std::string_view primitiveName(Primitive kind) {
  static constexpr std::string_view Names[] = {
      "openForReading",  "openForRewrite",     "readNext",          "writeAt",           "setFileSize",
      "syncFile",        "closeFile",          "factsOf",           "targetOf",          "createNewFile",
      "takeOverFacts",   "moveNewFile",        "exchangeFiles",     "discardNewFile",    "linkFile",
      "removeFile",      "syncDirectoryOf",    "namesIn",           "openLockFile",      "tryLock",
      "releaseLock",     "openFolderLock",     "tryLockFolder",     "releaseFolderLock", "currentProcessId",
      "processHasEnded", "steadyMilliseconds", "sleepMilliseconds", "localTimeNow"};
  return Names[static_cast<std::size_t>(kind)];
}

std::string_view faultName(Fault fault) {
  static constexpr std::string_view Names[] = {"none",        "error", "error after half", "refused",
                                               "unsupported", "busy",  "not writable",     "not replaceable",
                                               "link unread", "stall"};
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

void startOtherProgram(OtherProgram program) {
  program.Process = startProcess(1000);
  if (program.Once) {
    const std::string path = program.Folder + "/" + program.Only;
    const std::optional<std::size_t> file = nodeAt(path, true);
    if (file && node(*file).Kind == NodeKind::File &&
        windowsOpen(*file, program.Access, program.Share) == WindowsError::None) {
      simulation.Handles.push_back(otherHandle(program, *file, path));
      program.Holding.emplace_back(simulation.Handles.size() - 1, program.Until);
      ++program.Opens;
    }
  }
  simulation.Others.push_back(std::move(program));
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
    at.DeletePending = false;  // the machine starts again with the file there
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
  const std::optional<std::size_t> file = fileForHand(path, true);
  if (!file) {
    return false;
  }
  node(*file).Bytes += text;
  node(*file).FlushedBytes = node(*file).Bytes;
  node(*file).ChangedAt = simulation.Step;
  return true;
}

bool rewriteByHand(const std::string& path, std::string_view bytes) {
  ++simulation.Step;
  const std::optional<std::size_t> file = fileForHand(path, true);
  if (!file) {
    return false;
  }
  node(*file).Bytes = bytes;
  node(*file).FlushedBytes = node(*file).Bytes;
  node(*file).ChangedAt = simulation.Step;
  return true;
}

bool replaceByHand(const std::string& path, std::string_view bytes) {
  ++simulation.Step;
  const Walk walk = walkFrom(0, path, true, 0, 0);
  if (walk.Failure != Error::None || (walk.Node && node(*walk.Node).Kind != NodeKind::File) ||
      (simulation.Windows && walk.Node && windowsMayDisplace(*walk.Node, false) != WindowsError::None)) {
    return false;
  }
  const std::uint32_t owner = walk.Node ? node(*walk.Node).Owner : 1000;
  const std::uint32_t mode = walk.Node ? node(*walk.Node).Mode : 0644;
  const std::size_t made = addNode(NodeKind::File, std::string(bytes), owner, mode);
  node(made).FlushedBytes = node(made).Bytes;
  node(walk.Directory).Entries[walk.Name] = made;
  node(walk.Directory).FlushedEntries[walk.Name] = made;
  noteNamed(made);
  return true;
}

bool renameByHand(const std::string& path, const std::string& to) {
  ++simulation.Step;
  const Walk walk = walkFrom(0, path, false, 0, 0);
  const Walk destination = walkFrom(0, to, false, 0, 0);
  if (walk.Failure != Error::None || !walk.Node || destination.Failure != Error::None ||
      destination.Directory != walk.Directory || destination.Node ||
      (simulation.Windows && windowsMayDisplace(*walk.Node, false) != WindowsError::None)) {
    return false;
  }
  for (auto* entries : {&node(walk.Directory).Entries, &node(walk.Directory).FlushedEntries}) {
    (*entries)[destination.Name] = *walk.Node;
    entries->erase(walk.Name);
  }
  noteNamed(*walk.Node);
  return true;
}

bool removeByHand(const std::string& path) {
  ++simulation.Step;
  const Walk walk = walkFrom(0, path, false, 0, 0);
  if (walk.Failure != Error::None || !walk.Node || node(*walk.Node).Kind == NodeKind::Directory ||
      (simulation.Windows && windowsMayDisplace(*walk.Node, true) != WindowsError::None)) {
    return false;
  }
  if (simulation.Windows && isOpenOn(*walk.Node)) {
    node(*walk.Node).DeletePending = true;
    return true;
  }
  node(walk.Directory).Entries.erase(walk.Name);
  node(walk.Directory).FlushedEntries.erase(walk.Name);
  return true;
}

// ---- The primitives ---------------------------------------------------------------

std::string executablePath() { return simulation.ExecutablePath; }

OpenedFile openForReading(const std::string& path) {
  if (begin(Primitive::OpenForReading, path, {Fault::Error}) != Fault::None) {
    return {Step::Failed, {}};
  }
  noteOpen(path);
  const Walk walk = walkTo(path, false);
  const Error error = openable(walk, true, false);
  if (error != Error::None) {
    return {error == Error::NoEntry ? Step::Missing : Step::Failed, {}};
  }
  // A FIFO or a directory opens (without waiting) and is then refused.
  const SimulatedNode& file = node(*walk.Node);
  if (file.Kind != NodeKind::File || !mayTrust(path, file.Owner) ||
      (simulation.Windows && windowsOpen(*walk.Node, AccessRead, ShareAll) != WindowsError::None)) {
    return {Step::Failed, {}};
  }
  return {Step::Done, openHandle(walk, path, true, false)};
}

OpenedFile openForRewrite(const std::string& path) {
  const Fault fault = begin(Primitive::OpenForRewrite, path, {Fault::Error, Fault::Refused, Fault::Busy});
  if (fault != Fault::None) {
    return {stepOfFault(fault), {}};
  }
  noteOpen(path);
  const Walk walk = walkTo(path, false);
  const Error error = openable(walk, true, true);
  if (simulation.Windows && walk.Failure == Error::None && walk.Node &&
      node(*walk.Node).Kind == NodeKind::File) {
    // GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ.
    const WindowsError opened = windowsOpen(*walk.Node, AccessRead | AccessWrite, AccessRead);
    if (opened != WindowsError::None) {
      return {windowsStep(opened, walk.Node), {}};
    }
  } else if (error != Error::None || node(*walk.Node).Kind != NodeKind::File) {
    return {error == Error::None ? Step::Failed : stepFor(error), {}};
  }
  FileHandle opened = openHandle(walk, path, true, true, simulation.Windows ? AccessRead : ShareAll);
  handleOf(opened)->Rewrites = true;
  return {Step::Done, opened};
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

// Whether the folder that holds the handle's name takes new files and lets
// the file be replaced, as far as its permissions go.
bool folderLetsReplace(const SimulatedHandle& handle) {
  if (simulation.Windows) {
    return windowsTakesNames(handle.Directory) && !node(handle.Node).ReadOnly;
  }
  return mayChangeName(handle.Directory, std::nullopt) == Error::None &&
         mayChangeName(handle.Directory, handle.Node) == Error::None;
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

namespace {

// A write of a rewrite in place replaces the file as far as a change made
// since the last look at it goes.
void noteWrite(const SimulatedHandle& handle) {
  checkOnlyName(handle);
  node(handle.Node).ChangedAt = simulation.Step;
  if (handle.Rewrites) {
    simulation.Replacements.push_back({simulation.Current, handle.Path, lastOpen(handle.Path),
                                       simulation.Step, true, false, folderLetsReplace(handle)});
  }
}

}  // namespace

bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes) {
  const Fault fault =
      begin(Primitive::WriteAt, pathOf(file), {Fault::Error, Fault::ErrorAfterPart}, onlyMine(file, false));
  SimulatedHandle* handle = handleOf(file);
  if ((fault != Fault::None && fault != Fault::ErrorAfterPart) || handle == nullptr || !handle->Writes) {
    return false;
  }
  noteWrite(*handle);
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
  noteWrite(*handle);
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
  const Walk walk = walkTo(path, false);
  const std::optional<std::size_t> directory = directoryOfPath(path);
  if (simulation.Windows) {
    // The read-only attribute; a file that another program holds for the
    // moment counts as writable. Whether it can be replaced shows only when
    // it is tried.
    facts.Writable = fault != Fault::NotWritable && !opened.ReadOnly && opened.Kind == NodeKind::File;
    facts.Replaceable = fault != Fault::NotReplaceable;
    return facts;
  }
  // open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW): a FIFO without a reader
  // does not open so.
  facts.Writable = fault != Fault::NotWritable && openable(walk, false, true) == Error::None &&
                   node(*walk.Node).Kind == NodeKind::File;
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
  if (simulation.Windows) {
    return start;  // as files-win32.cpp has it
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

OpenedFile createNewFile(const std::string& path) {
  const Fault fault = begin(Primitive::CreateNewFile, path, {Fault::Error, Fault::Refused, Fault::Busy});
  if (fault != Fault::None) {
    return {stepOfFault(fault), {}};
  }
  const Walk walk = walkTo(path, false);
  if (walk.Failure != Error::None) {
    return {walk.Failure == Error::NoEntry ? Step::Failed : stepFor(walk.Failure), {}};
  }
  if (walk.Node) {
    // Windows: a name whose removal waits for the last handle is refused.
    return {simulation.Windows && node(*walk.Node).DeletePending
                ? windowsStep(WindowsError::AccessDenied, walk.Node)
                : Step::Exists,
            {}};
  }
  if (const Error error = mayChangeName(walk.Directory, std::nullopt); error != Error::None) {
    return {simulation.Windows ? windowsStep(WindowsError::AccessDenied, std::nullopt) : stepFor(error), {}};
  }
  Walk made = walk;
  made.Node = addNode(NodeKind::File, {}, user(), 0666 & ~process().Umask);
  changeNames(walk.Directory, {{walk.Name, made.Node}});
  noteNamed(*made.Node);
  // Windows: GENERIC_READ | GENERIC_WRITE | DELETE, no sharing, hidden.
  FileHandle opened =
      simulation.Windows ? openHandle(made, path, true, true, 0) : openHandle(made, path, false, true);
  handleOf(opened)->Made = true;
  if (simulation.Windows) {
    handleOf(opened)->Access |= AccessDelete;
    node(*made.Node).Hidden = true;
  }
  return {Step::Done, opened};
}

bool takeOverFacts(FileHandle file, const std::string& target) {
  if (begin(Primitive::TakeOverFacts, target, {Fault::Error}) != Fault::None) {
    return false;
  }
  SimulatedHandle* handle = handleOf(file);
  if (simulation.Windows) {
    return handle != nullptr;  // what a new file in the folder gets
  }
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

namespace {

// Gives the node the name of destination (and takes its name at source
// away), in one step of the directories' names.
void rename(const Walk& source, std::size_t moved, const Walk& destination) {
  if (source.Directory == destination.Directory) {
    changeNames(source.Directory, {{destination.Name, moved}, {source.Name, std::nullopt}});
  } else {
    changeNames(destination.Directory, {{destination.Name, moved}});
    changeNames(source.Directory, {{source.Name, std::nullopt}});
  }
  noteNamed(moved);
}

// What changed at the file since the last look, or since the new file was
// flushed (where a save looked only before), goes.
void noteReplacement(const std::string& to, std::size_t moved) {
  simulation.Replacements.push_back({simulation.Current, to, std::max(lastOpen(to), node(moved).SyncedAt),
                                     simulation.Step, false, false, false});
}

Step moveOnWindows(SimulatedHandle& handle, const std::string& to, bool replacing) {
  // SetFileInformationByHandle(FileRenameInfo): the handle's file moves,
  // whatever name it has now.
  const std::optional<std::pair<std::size_t, std::string>> named = nameOf(handle.Node);
  const Walk destination = walkTo(to, false);
  if (!named || destination.Failure != Error::None) {
    return Step::Failed;
  }
  if (destination.Node == handle.Node) {
    return Step::Done;
  }
  if (!windowsTakesNames(named->first) || !windowsTakesNames(destination.Directory)) {
    return windowsStep(WindowsError::AccessDenied, std::nullopt);
  }
  if (destination.Node) {
    if (!replacing) {
      return windowsStep(WindowsError::Exists, std::nullopt);  // 183
    }
    // files-win32.cpp takes an access denied over a file for a hold.
    if (windowsMayDisplace(*destination.Node, false) != WindowsError::None) {
      return Step::Busy;
    }
  }
  Walk source;
  source.Directory = named->first;
  source.Name = named->second;
  rename(source, handle.Node, destination);
  node(handle.Node).Hidden = false;
  noteReplacement(to, handle.Node);
  return Step::Done;
}

}  // namespace

Step moveNewFile(FileHandle file, const std::string& from, const std::string& to, bool replacing) {
  const Fault fault = begin(Primitive::MoveNewFile, to, {Fault::Error, Fault::Refused, Fault::Busy});
  if (fault != Fault::None) {
    return stepOfFault(fault);
  }
  SimulatedHandle* handle = handleOf(file);
  if (handle == nullptr) {
    return Step::Failed;
  }
  if (simulation.Windows) {
    return moveOnWindows(*handle, to, replacing);
  }
  // rename(2), or renameat2 with RENAME_NOREPLACE: by path, whatever from
  // names now.
  const Walk source = walkTo(from, false);
  const Walk destination = walkTo(to, false);
  if (source.Failure != Error::None || !source.Node || destination.Failure != Error::None) {
    return Step::Failed;
  }
  if (destination.Node && !replacing) {
    return Step::Exists;
  }
  if (mayChangeName(source.Directory, source.Node) != Error::None ||
      mayChangeName(destination.Directory, destination.Node) != Error::None) {
    return Step::Refused;
  }
  if (destination.Node && node(*destination.Node).Kind == NodeKind::Directory &&
      node(*source.Node).Kind != NodeKind::Directory) {
    return Step::Failed;  // EISDIR
  }
  if (destination.Node != source.Node) {
    rename(source, *source.Node, destination);
  }
  noteReplacement(to, *source.Node);
  return Step::Done;
}

Step exchangeFiles(const std::string& from, const std::string& to) {
  const Fault fault =
      begin(Primitive::ExchangeFiles, to, {Fault::Error, Fault::Refused, Fault::Unsupported, Fault::Busy});
  if (fault != Fault::None) {
    return stepOfFault(fault);
  }
  if (simulation.Windows || !simulation.Exchanges) {
    return Step::Unsupported;  // EINVAL: renameat2 with RENAME_EXCHANGE
  }
  const Walk source = walkTo(from, false);
  const Walk destination = walkTo(to, false);
  if (source.Failure != Error::None || destination.Failure != Error::None) {
    return stepFor(source.Failure != Error::None ? source.Failure : destination.Failure);
  }
  if (!source.Node || !destination.Node) {
    return Step::Missing;
  }
  if (mayChangeName(source.Directory, source.Node) != Error::None ||
      mayChangeName(destination.Directory, destination.Node) != Error::None) {
    return Step::Refused;
  }
  if (source.Directory == destination.Directory) {
    changeNames(source.Directory, {{destination.Name, source.Node}, {source.Name, destination.Node}});
  } else {
    changeNames(destination.Directory, {{destination.Name, source.Node}});
    changeNames(source.Directory, {{source.Name, destination.Node}});
  }
  noteNamed(*source.Node);
  noteNamed(*destination.Node);
  // Nothing is lost in an exchange: the file that was there is still there,
  // under the other name, for the save to look at.
  simulation.Replacements.push_back(
      {simulation.Current, to, simulation.Step, simulation.Step, false, true, false});
  return Step::Done;
}

Step discardNewFile(FileHandle file, const std::string& path) {
  if (const Fault fault = begin(Primitive::DiscardNewFile, path, {Fault::Error, Fault::Busy});
      fault != Fault::None) {
    return stepOfFault(fault);
  }
  SimulatedHandle* handle = handleOf(file);
  const Walk walk = walkTo(path, false);
  if (handle == nullptr || walk.Failure != Error::None) {
    return Step::Failed;
  }
  if (simulation.Windows) {
    // FileDispositionInfo through the handle: this very file goes when it
    // closes, whatever its name.
    node(handle->Node).DeletePending = true;
    return Step::Done;
  }
  if (walk.Node != handle->Node) {
    return Step::Done;  // another file has that name now: left alone
  }
  if (mayChangeName(walk.Directory, walk.Node) != Error::None) {
    return Step::Failed;
  }
  changeNames(walk.Directory, {{walk.Name, std::nullopt}});
  return Step::Done;
}

Step linkFile(const std::string& existing, const std::string& name) {
  const Fault fault =
      begin(Primitive::LinkFile, name, {Fault::Error, Fault::Refused, Fault::Unsupported, Fault::Busy});
  if (fault != Fault::None) {
    return stepOfFault(fault);
  }
  if (!simulation.HardLinks) {
    return Step::Unsupported;  // EPERM, as Linux tells it for FAT
  }
  const Walk source = walkTo(existing, false);
  const Walk destination = walkTo(name, false);
  if (source.Failure != Error::None || !source.Node || destination.Failure != Error::None) {
    return Step::Failed;
  }
  const SimulatedNode& file = node(*source.Node);
  if (destination.Node) {
    return Step::Exists;
  }
  if (const Error error = mayChangeName(destination.Directory, std::nullopt); error != Error::None) {
    return simulation.Windows ? windowsStep(WindowsError::AccessDenied, std::nullopt) : stepFor(error);
  }
  if (simulation.Windows && (file.Kind != NodeKind::File || file.DeletePending)) {
    return windowsStep(WindowsError::AccessDenied, source.Node);
  }
  // A directory, or (protected_hardlinks) another user's file that the user
  // may not both read and write.
  if (file.Kind == NodeKind::Directory ||
      (!simulation.Windows && user() != 0 && file.Owner != user() && !allows(file, MayRead | MayWrite))) {
    return Step::Unsupported;
  }
  changeNames(destination.Directory, {{destination.Name, source.Node}});
  noteNamed(*source.Node);
  return Step::Done;
}

Step removeFile(const std::string& path) {
  const Fault fault = begin(Primitive::RemoveFile, path, {Fault::Error, Fault::Busy});
  if (fault != Fault::None) {
    return stepOfFault(fault);
  }
  const Walk walk = walkTo(path, false);
  if (walk.Failure != Error::None || !walk.Node) {
    return walk.Failure == Error::None ? Step::Missing : stepFor(walk.Failure);
  }
  if (node(*walk.Node).Kind == NodeKind::Directory) {
    return Step::Failed;
  }
  if (const Error error = mayChangeName(walk.Directory, walk.Node); error != Error::None) {
    return simulation.Windows ? windowsStep(WindowsError::AccessDenied, walk.Node) : stepFor(error);
  }
  if (simulation.Windows) {
    // DeleteFileW: refused for a file held without FILE_SHARE_DELETE; for
    // one held with it, the name stays until the last handle closes.
    if (const WindowsError error = windowsMayDisplace(*walk.Node, true); error != WindowsError::None) {
      return windowsStep(error, walk.Node);
    }
    if (isOpenOn(*walk.Node)) {
      node(*walk.Node).DeletePending = true;
      return Step::Done;
    }
  }
  changeNames(walk.Directory, {{walk.Name, std::nullopt}});
  return Step::Done;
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
    node(*walk.Node).Hidden = simulation.Windows;
    changeNames(walk.Directory, {{walk.Name, walk.Node}});
    noteNamed(*walk.Node);
  }
  // For reading and writing, else (another user's) for reading alone; a
  // directory or a FIFO opens so too, and is then refused.
  bool writes = openable(walk, true, true) == Error::None;
  if (!writes && openable(walk, true, false) != Error::None) {
    return std::nullopt;
  }
  if (node(*walk.Node).Kind != NodeKind::File) {
    return std::nullopt;
  }
  if (simulation.Windows) {
    writes = writes && windowsOpen(*walk.Node, AccessRead | AccessWrite, ShareAll) == WindowsError::None;
    if (!writes && windowsOpen(*walk.Node, AccessRead, ShareAll) != WindowsError::None) {
      return std::nullopt;
    }
  }
  return openHandle(walk, path, true, writes);
}

Step tryLock(FileHandle lock) { return tryTaking(Primitive::TryLock, lock); }

void releaseLock(FileHandle lock) { release(Primitive::ReleaseLock, lock); }

std::optional<FileHandle> openFolderLock(const std::string& target) {
  const std::string folder(parentOf(target));
  if (begin(Primitive::OpenFolderLock, folder, {Fault::Error}) != Fault::None) {
    return std::nullopt;
  }
  const std::optional<Walk> walk = readableDirectory(folder);
  return walk ? std::optional<FileHandle>(openHandle(*walk, folder, true, false)) : std::nullopt;
}

Step tryLockFolder(FileHandle lock) { return tryTaking(Primitive::TryLockFolder, lock); }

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
