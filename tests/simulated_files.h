// A file system in memory behind the primitives of files-platform.h (and
// executablePath), for the check of the save policy and for the fuzz targets.
// It keeps what the POSIX primitives rely on: names in directories, files
// with their bytes and link counts, owners and permission bits, sticky
// directories, FIFOs and symbolic links, flock locks held per open file
// (a directory opened for its lock too), what has reached the disk and what a
// power loss drops, processes that end, are killed or lose the power, and a
// clock that only sleeps move on.
//
// In its Windows mode it keeps what files-win32.cpp relies on instead: open
// handles with their access and share modes (an open that conflicts is a
// sharing violation), a removal that waits for the last handle while others
// hold the file with FILE_SHARE_DELETE, the new file moved through its own
// handle, the read-only attribute in place of the permission bits (the
// directory's bits stand for its access rights), no owners, no sticky
// directories, no symbolic links and no exchange of two names; the errors
// are told as files-win32.cpp tells them. Other programs act there too, at
// every call of a copy: a watcher that opens each new or changed file and
// holds it for a while of the clock, a sync client, a spreadsheet.
//
// Before every primitive call a hook is asked what happens: go on, fail the
// call in one of the ways its system calls can fail, or stop the process
// there. The hook may also hand the turn to another process (the scheduler of
// the checker does). A stopped process's later calls change nothing and fail
// at once, so that whatever called them runs to its end.
//
// One state, simulation, serves all primitive calls; only one process may
// call at a time (the scheduler passes a baton between threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files-platform.h"
#include "files.h"

enum class NodeKind { File, Directory, Fifo, Link };

// An inode.
struct SimulatedNode {
  NodeKind Kind = NodeKind::File;
  std::string Bytes;  // a file's content, a link's target
  std::string FlushedBytes;
  std::uint32_t Mode = 0644;  // the permission bits, and 01000 for sticky
  std::uint32_t FlushedMode = 0644;
  std::uint32_t Owner = 0;
  std::size_t Parent = 0;                                          // of a directory
  std::map<std::string, std::size_t, std::less<>> Entries;         // of a directory
  std::map<std::string, std::size_t, std::less<>> FlushedEntries;  // what of them is on the disk
  // The changes of names since the directory's last flush, each one step
  // (a rename is one): a name and what it names afterwards, if anything.
  std::vector<std::vector<std::pair<std::string, std::optional<std::size_t>>>> Pending;
  std::uint64_t SyncedAt = 0;  // the step of the file's last flush
  // Windows: the read-only attribute, the hidden attribute, and a removal
  // that waits for the last handle to close (the name stays till then).
  bool ReadOnly = false;
  bool Hidden = false;
  bool DeletePending = false;
  std::uint64_t ChangedAt = 0;  // the step of its last write or new name
  std::uint64_t NamedAt = 0;    // the step of its last new name
};

// What a Windows handle may do and lets others do (FILE_SHARE_*).
constexpr std::uint32_t AccessRead = 1;
constexpr std::uint32_t AccessWrite = 2;
constexpr std::uint32_t AccessDelete = 4;
constexpr std::uint32_t ShareAll = AccessRead | AccessWrite | AccessDelete;

// An open file description, with its flock.
struct SimulatedHandle {
  std::size_t Node = 0;
  std::size_t Process = 0;
  std::size_t Directory = 0;  // the name it was opened by
  std::string Name;
  std::string Path;
  bool Reads = false;
  bool Writes = false;
  bool Rewrites = false;  // opened by openForRewrite
  bool Made = false;      // made by createNewFile
  bool Open = false;
  bool Locked = false;
  std::uint64_t Offset = 0;
  std::uint64_t OpenedAt = 0;      // the step
  std::uint32_t Access = 0;        // Windows
  std::uint32_t Share = ShareAll;  // Windows
};

struct SimulatedProcess {
  std::uint64_t Id = 0;
  std::uint32_t User = 1000;
  std::uint32_t Umask = 022;
  bool Ended = false;
  bool Stopped = false;  // killed, or its machine lost the power
  // The lock that its last try found taken, until its next call but the
  // clock's.
  std::optional<std::size_t> WaitingFor;
  std::map<std::string, std::uint64_t, std::less<>> LastOpen;  // the step, by path
};

enum class Primitive {
  OpenForReading,
  OpenForRewrite,
  ReadNext,
  WriteAt,
  SetFileSize,
  SyncFile,
  CloseFile,
  FactsOf,
  TargetOf,
  CreateNewFile,
  TakeOverFacts,
  MoveNewFile,
  ExchangeFiles,
  DiscardNewFile,
  LinkFile,
  RemoveFile,
  SyncDirectoryOf,
  NamesIn,
  OpenLockFile,
  TryLock,
  ReleaseLock,
  OpenFolderLock,
  TryLockFolder,
  ReleaseFolderLock,
  CurrentProcessId,
  ProcessHasEnded,
  SteadyMilliseconds,
  SleepMilliseconds,
  LocalTimeNow,
};
std::string_view primitiveName(Primitive kind);

// The ways a call can fail, as its system calls can make it.
enum class Fault {
  None,
  Error,           // the call fails (EIO, ENOSPC, EMFILE, ...)
  ErrorAfterPart,  // a write fails after half of its bytes went out
  Refused,         // a step refused by permissions (EACCES, EPERM)
  Unsupported,     // a hard link or an exchange the file system will not make
  Busy,            // another program holds the file for the moment (Windows: error 32)
  NotWritable,     // factsOf: the test open for writing fails
  NotReplaceable,  // factsOf: the directory cannot be looked at
  LinkUnread,      // targetOf: lstat of a link fails, and the path is taken as it is
  Stall,           // sleepMilliseconds: the machine stalls past every deadline
};
std::string_view faultName(Fault fault);

// What a power loss keeps of what had not reached the disk: of the names
// changed in directories since their last flush none, only the last change
// of each directory (written out of order), or all; the bytes written to
// files since theirs, or not. A real disk may do any of these.
enum class KeptNames { None, Last, All };
struct CrashKeeps {
  KeptNames Names = KeptNames::None;
  bool Bytes = false;
};

enum class Stop { None, Kill, Crash };

struct SimulatedCall {
  Primitive Kind = Primitive::OpenForReading;
  std::size_t Process = 0;
  std::string_view Path;          // the path named, or the one the handle was opened by
  std::span<const Fault> Faults;  // the ways this call can fail here
  // The call neither changes what another process can see nor reads what
  // another can change (the clock, the process number, the signals, a close
  // that lets no lock go, the writes to a file only this process has made
  // and named): another process running right before it or right after it
  // comes to the same.
  bool Private = false;
  bool LetsGo = false;  // a release of a lock the process holds
};

struct HookAnswer {
  Fault Failure = Fault::None;  // one of the call's Faults
  Stop Stopped = Stop::None;
  CrashKeeps Keeps;  // for a crash
};
using SimulationHook = HookAnswer (*)(void* context, const SimulatedCall& call);

// A replacement of the file at Path by a process: the rename or the exchange
// over it, or a write of a rewrite in place; LookStep is the step of that
// process's last open of Path before it.
struct Replacement {
  std::size_t Process = 0;
  std::string Path;
  std::uint64_t LookStep = 0;
  std::uint64_t Step = 0;
  bool InPlace = false;   // a write of a rewrite in place
  bool Exchange = false;  // the names of two files swapped
  // For a rewrite in place: whether the folder took new files and let the
  // file be replaced then.
  bool Replaceable = false;
};

// Another program that opens files in a folder, as an antivirus, an indexer,
// a sync client or a spreadsheet does: at every call of a copy it lets go of
// what it held for HoldMs of the clock, and opens each file of the folder
// (only the one named Only, where one is) that is new or changed since it
// last opened it, with Access and Share; a file it cannot open it tries again
// at the next call. One that opens Once holds its file from the start (see
// startOtherProgram) until Until and opens nothing more.
struct OtherProgram {
  std::string Name;
  std::string Folder;
  std::string Only;      // a file name, or every file
  bool NewOnly = false;  // only files that got a new name, not those written
  std::uint32_t Access = AccessRead;
  std::uint32_t Share = AccessRead | AccessWrite;
  std::uint64_t HoldMs = 100;
  bool Once = false;
  std::uint64_t Until = 0;
  // What it did.
  std::size_t Process = 0;
  std::map<std::size_t, std::uint64_t> Seen;                   // node, its ChangedAt when opened
  std::vector<std::pair<std::size_t, std::uint64_t>> Holding;  // handle, the clock it lets go at
  std::size_t Opens = 0;
};

struct SimulatedFiles {
  std::vector<SimulatedNode> Nodes;  // [0] is the root directory
  std::vector<SimulatedHandle> Handles;
  std::vector<SimulatedProcess> Processes;
  std::size_t Current = 0;  // the process whose calls these are
  std::uint64_t Clock = 0;  // milliseconds
  std::uint64_t Step = 0;   // counts the calls and the writes by hand
  std::string ExecutablePath;
  bool HardLinks = true;  // false: a file system such as FAT
  bool Exchanges = true;  // false: one that cannot swap two names
  bool Windows = false;   // the semantics of Windows (see above)
  std::vector<OtherProgram> Others;
  std::size_t ReadPiece = 1 << 16;  // the most that one read gives
  SimulationHook Hook = nullptr;
  void* HookContext = nullptr;

  // What was seen.
  std::vector<std::string> Violations;  // writes through a second name, handles left open
  std::vector<Replacement> Replacements;
  std::set<std::string> WrittenLines;  // the lines of every whole write, where NoteLines
  bool NoteLines = false;
  bool Crashed = false;
};

extern SimulatedFiles simulation;

// ---- Making a state ---------------------------------------------------------------

// A fresh file system with only the root directory (root's, 0755).
void resetSimulation(std::string executablePath);
// A process of that user (0 is root); its index in Processes.
std::size_t startProcess(std::uint32_t user, std::uint32_t umask = 022);
// Puts a node at path, whose directory must exist, as on the disk already.
// False when the directory is not there or the name is taken.
bool makeNode(const std::string& path, NodeKind kind, std::string bytes, std::uint32_t owner,
              std::uint32_t mode);
// The directory at path and those above it that are missing.
void makeDirectories(const std::string& path, std::uint32_t owner, std::uint32_t mode);
// An open handle of the process on the file at path (no hook), locked.
void holdLock(std::size_t process, const std::string& path);
// Windows mode: another program that acts from now on (see OtherProgram);
// one that opens Once opens its file now.
void startOtherProgram(OtherProgram program);

// ---- Ending -----------------------------------------------------------------------

// The process ends: its files are closed and its locks go.
void endProcess(std::size_t process);
// The process is killed: the same, but it is stopped.
void killProcess(std::size_t process);
// The power is lost: every process stops and the disk keeps only what was
// flushed, and what keeps says of the rest.
void crash(CrashKeeps keeps);

// ---- Looking ----------------------------------------------------------------------

// The node that path names (links followed at its end or not).
std::optional<std::size_t> nodeAt(const std::string& path, bool followLast);
// The names in the directory at path.
std::vector<std::string> namesAt(const std::string& path);
// Whether the process waits for a lock that another holds.
bool waitsInVain(std::size_t process);

// ---- Writing by hand --------------------------------------------------------------

// Another program appends text to the file at path (links followed), which
// it makes when missing, and flushes it. False when no file is there to
// write (a directory, a FIFO).
bool appendByHand(const std::string& path, std::string_view text);
// Another program writes the file at path anew under a name of its own and
// renames it over the old one, flushed. False as above, or where Windows
// refuses it (the file held open without FILE_SHARE_DELETE).
bool replaceByHand(const std::string& path, std::string_view bytes);
// Another program writes the file at path over where it lies (truncated,
// then written), flushed. False as appendByHand.
bool rewriteByHand(const std::string& path, std::string_view bytes);
// Another program renames the file at path to to (as an editor keeps its
// backup), or removes its name. False where there is none, or Windows
// refuses it.
bool renameByHand(const std::string& path, const std::string& to);
bool removeByHand(const std::string& path);
