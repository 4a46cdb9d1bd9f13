// Files: where the settings file lies, reading a file in pieces and
// replacing it whole. The contract and the policy that both platforms share
// are portable (files.cpp); each platform supplies small primitives over its
// system calls (files-posix.cpp, files-win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// =============================================================================
// What the program calls (files.cpp, executablePath from the platform)
// =============================================================================

// ---- Locating ---------------------------------------------------------------

// The path of the running executable, or empty when it cannot be had.
std::string executablePath();
// The path of the file of this name in the directory part of path; the bare
// name when path has no directory part. Paths are UTF-8 on every platform.
std::string pathBeside(const std::string& path, std::string_view name);

// ---- Reading ----------------------------------------------------------------

// What reading a file found.
enum class FileRead {
  Read,        // the whole file was handed over
  Missing,     // no such file; nothing handed over
  Unreadable,  // the file is there but cannot be opened or read whole (no
               // permission, a directory, a read error): what was handed
               // over is not the file, which must not be taken for a
               // missing one
};
// Takes each piece of a file as it is read.
using PieceSink = void (*)(void* context, std::string_view piece);
// Reads a file from its start to its end in pieces of at most 64 KiB, handing
// each to sink, so that no copy of the whole file is held. Only a regular
// file is read: a directory, FIFO or device (or a link to one) is
// Unreadable, and is never opened in a way that could wait. On POSIX
// systems, in a directory that is sticky and writable by others, a symbolic
// link is followed only when it belongs to the user running the program or to
// the directory's owner (as Linux's protected_symlinks has it); any other is
// Unreadable.
FileRead readFileInPieces(const std::string& path, PieceSink sink, void* context);

// ---- Replacing --------------------------------------------------------------

// Replaces the content of a file, the same way on every platform:
// - atomically: the whole content goes to a temporary file in the same
//   directory, ".<name>.<pid>.tmp" (<pid> the number of the saving process;
//   never the name of the file, which is the only name ever read), which is
//   flushed to disk and then takes the file's place in one step, so the file
//   is always the old one or the new one, whole;
// - a file that may not be written (read only, not a regular file, or one
//   that cannot be opened for writing) is left alone;
// - only where the directory refuses the temporary file or the replacement
//   (no permission; on Windows also a file that another program holds open)
//   but the file itself may be written is the file rewritten in place; every
//   other failure leaves the old file whole, and the temporary file is
//   removed;
// - a temporary file left by a process that ended during its save is never
//   read as the file and is removed by a later save in that directory.
// On POSIX systems a symbolic link stays a link (the file it points to is
// replaced), and the new file keeps the old one's permission bits and, where
// allowed, its owner (a new file gets 0666 less the umask). On Windows the new
// file gets what a new file in that directory gets.
// - the rewrite in place writes the new content padded with line feeds to
//   the old length and flushes it, and only then cuts the file to its new
//   length and flushes again: stopped between the two, the file holds the
//   new lines followed by blank lines;
// - without inPlace the file is never rewritten in place, and the save fails
//   where only that would serve;
// - links are followed as readFileInPieces follows them.
// Prints nothing. True when the content reached the file.
bool replaceFile(const std::string& path, std::string_view content, bool inPlace = true);

// ---- Keeping a copy -----------------------------------------------------------

// What keeping a copy of a file found.
enum class CopyKept {
  Kept,       // the copy is complete on disk
  NameTaken,  // a file of the copy's name is there, and was left alone
  Failed,     // no copy; nothing left behind
};
// Keeps the regular file at path under copyPath, which must be in the same
// directory or one on the same file system for a link: a hard link where the
// file system has them (no byte is copied, a huge file is kept at once),
// else a copy of its bytes. An existing file at copyPath is never replaced.
CopyKept keepCopy(const std::string& path, const std::string& copyPath);
// The local time as YYYYMMDD-HHMMSS.
std::string localTimeStamp();

// =============================================================================
// What each platform supplies, for files.cpp only
// =============================================================================

// An open file: a descriptor or a handle, -1 when none.
struct FileHandle {
  std::intptr_t Handle = -1;
};
inline bool isOpen(FileHandle file) { return file.Handle != -1; }

// How a step of a save went: done, refused by the file system's permissions
// (where rewriting in place may still serve), or failed otherwise.
enum class SaveStep { Done, Refused, Failed };

// Opens a file for reading; found tells Missing or Unreadable when it cannot
// be opened.
FileHandle openForReading(const std::string& path, FileRead& found);
// Reads the next bytes: the number read, 0 at the end, -1 on an error.
long readNext(FileHandle file, char* buffer, std::size_t size);
// Opens an existing file for reading and writing where it lies.
FileHandle openForRewrite(const std::string& path);
bool fileSizeOf(FileHandle file, std::uint64_t& size);
// Reads up to size bytes at offset: the number read, 0 at the end, -1 on an
// error.
long readAt(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size);
bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes);
// Claims room for a file of this size before a byte of it changes (where the
// file system can).
bool claimRoom(FileHandle file, std::uint64_t size);
bool setFileSize(FileHandle file, std::uint64_t size);
// Makes what was written reach the disk.
bool syncFile(FileHandle file);
bool closeFile(FileHandle file);

// The file that path finally names (on POSIX systems, symbolic links
// followed, also one that points to no file yet); empty when that cannot be
// told.
std::string targetOf(const std::string& path);
// What is at the path of a file about to be replaced.
enum class Existing {
  Missing,   // nothing yet
  Writable,  // a regular file that may be written
  Kept,      // anything else: left alone
};
Existing probeExisting(const std::string& target);
// Creates the temporary file, which must not exist yet (one left by an
// earlier process of the same number is removed first), with the content,
// flushed to disk and closed. Where the target exists, the new file takes
// over what the platform keeps of it (permission bits, owner).
SaveStep writeTemporary(const std::string& temporary, const std::string& target, Existing existing,
                        std::string_view content);
// Moves the temporary file over the target in one step, flushed to disk.
SaveStep moveOver(const std::string& temporary, const std::string& target);
// Removes a file; false when it cannot.
bool removeFile(const std::string& path);

// Makes a hard link at linkPath to the file target.
enum class LinkMade { Made, NameTaken, Failed };
LinkMade linkFile(const std::string& target, const std::string& linkPath);
// Creates a file that must not exist yet; taken tells, when it cannot, that
// a file of that name is there.
FileHandle createNewFile(const std::string& path, bool& taken);
// Makes the names in the directory that holds path reach the disk, where the
// platform can.
bool syncDirectoryOf(const std::string& path);

std::uint64_t currentProcessId();
// Whether the process of that number has ended (or never was). A process
// that cannot be looked at counts as running.
bool processHasEnded(std::uint64_t id);
// The names of the entries of a directory, without "." and ".."; directories
// are left out.
std::vector<std::string> fileNamesIn(const std::string& directory);
