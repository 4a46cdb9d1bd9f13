// What each platform supplies to files.cpp (and the tests' simulated file
// system): small primitives over its system calls, each doing what it says or
// reporting the one way it failed, so that a save's policy is written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Open files ---------------------------------------------------------------

// An open file (a descriptor or a handle), or a lock.
struct FileHandle {
  std::intptr_t Handle = 0;
};

// How a step on the file system went.
enum class Step {
  Done,
  Missing,      // no file of that name
  Exists,       // the name is taken
  Busy,         // another program holds the file for now, or another copy of
                // this one the lock: worth trying again
  Refused,      // the permissions refuse it, for good
  Unsupported,  // not on this file system (a hard link on FAT, a swap of names)
  Failed,       // any other error
};

// A file opened, or how opening it failed.
struct OpenedFile {
  Step Result = Step::Failed;
  FileHandle File;  // open when Result is Done
};
// Opens a regular file for reading (see readWholeFile for which), never
// keeping another program from opening, writing or replacing it (Done,
// Missing, or Failed for any other reason).
OpenedFile openForReading(const std::string& path);

// Opens an existing regular file for reading and writing where it lies; never
// follows a link and never waits (Done, Missing, Busy, Refused, Failed).
OpenedFile openForRewrite(const std::string& path);

// From the start of the file on: how many bytes came (0 at the end), or nothing on an error.
std::optional<std::size_t> readNext(FileHandle file, char* buffer, std::size_t size);
// On a failure some of the bytes may have been written.
bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes);
bool setFileSize(FileHandle file, std::uint64_t size);
// Makes what was written to the file reach the disk.
bool syncFile(FileHandle file);
bool closeFile(FileHandle file);

// The same two numbers for one file, whatever its names.
struct FileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Number = 0;
  bool operator==(const FileIdentity&) const = default;
};
// What a save needs to know of an open regular file at path.
struct FileFacts {
  bool Writable = false;     // not read only; a file held for the moment counts
  bool Linked = false;       // another name shares its bytes (a hard link)
  bool Replaceable = false;  // as far as can be told, the directory lets it be replaced
  bool Held = false;         // held open by another program for now: neither removable nor replaceable
  std::uint64_t Size = 0;
  FileIdentity Identity;
};
std::optional<FileFacts> factsOf(FileHandle file, const std::string& path);

// ---- Names --------------------------------------------------------------------

// The file that path finally names, symbolic links followed on POSIX systems
// (also to no file yet); nothing when that cannot be told or a link is refused.
std::optional<std::string> targetOf(const std::string& path);

// Makes a new file, open for writing, where no file has that name (Done,
// Exists, Busy, Refused, Failed): on POSIX systems 0666 less the umask; on
// Windows hidden, and no other program can open it until it is closed or moved.
OpenedFile createNewFile(const std::string& path);
// Gives the new file the permission bits of the file at target and, where
// allowed, its owner (POSIX only); false when the bits could not be given.
bool takeOverFacts(FileHandle file, const std::string& target);
// Gives the file that createNewFile made at from, still open as file, the
// name to in one step, and shows it (Windows: no more hidden, moved through
// its handle). Without replacing, only while no file has that name (Exists
// otherwise); else over what has it (Done, Exists, Busy, Refused, Failed).
Step moveNewFile(FileHandle file, const std::string& from, const std::string& to, bool replacing);
// Swaps the names of two files in one step (Done, Missing, Busy, Refused,
// Unsupported where the file system or the platform cannot, Failed).
Step exchangeFiles(const std::string& from, const std::string& to);
// Removes the file that createNewFile made at path, still open as file (the
// caller then closes it), where path still names that file; a name that now
// names another is left alone (Done, Busy, Failed).
Step discardNewFile(FileHandle file, const std::string& path);
// Gives the file at existing a second name (Done, Exists, Busy, Refused,
// Unsupported, Failed).
Step linkFile(const std::string& existing, const std::string& name);
// Never a directory (Done, Missing, Busy, Refused, Failed).
Step removeFile(const std::string& path);
// Makes the names in the directory of path reach the disk, where the platform can.
bool syncDirectoryOf(const std::string& path);
// Without "." and ".."; nothing when the directory cannot be read.
std::optional<std::vector<std::string>> namesIn(const std::string& directory);

// ---- Taking turns -------------------------------------------------------------

// The lock file at path, made when missing (then hidden where files are
// hidden by an attribute); nothing when no regular file can be had there.
std::optional<FileHandle> openLockFile(const std::string& path);
// Without waiting: Done, Busy (another holds it) or Failed.
Step tryLock(FileHandle lock);
// Gives the lock back and closes the file.
void releaseLock(FileHandle lock);

// The lock that every copy of the program finds for the file at target,
// whatever lies beside it: the directory that holds it (POSIX), or a mutex
// named after its full path (Windows); nothing when it cannot be had.
std::optional<FileHandle> openFolderLock(const std::string& target);
Step tryLockFolder(FileHandle lock);
void releaseFolderLock(FileHandle lock);

// ---- The process and the clock ------------------------------------------------

std::uint64_t currentProcessId();
// Whether the process of that number has ended (or never was). A process
// that cannot be looked at counts as running.
bool processHasEnded(std::uint64_t id);

// Milliseconds of a clock that only goes forward.
std::uint64_t steadyMilliseconds();
void sleepMilliseconds(int milliseconds);
// Nothing when the local time cannot be told.
std::optional<std::tm> localTimeNow();
