// Files: where the settings file lies, reading a file in pieces and saving
// it whole. The contract and the policy of a save are portable (files.cpp);
// each platform supplies small primitives over its system calls, where a
// guarantee needs them (files-posix.cpp, files-win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  Read,        // the file was handed over from its start, to its end or as
               // far as the sink asked for
  Missing,     // no such file; nothing handed over
  Unreadable,  // the file is there but cannot be opened or read whole (no
               // permission, a directory, a read error): what was handed
               // over is not the file, which must not be taken for a
               // missing one
};
// Takes each piece of a file as it is read: false when it wants no more.
using PieceSink = bool (*)(void* context, std::string_view piece);
// Reads a file from its start in pieces of at most 64 KiB, handing each to
// sink, so that no copy of the whole file is held. Only a regular file is
// read: a directory, FIFO or device (or a link to one) is Unreadable, and is
// never opened in a way that could wait. On POSIX systems, in a directory
// that is sticky and writable by others (/tmp), a symbolic link is followed
// and a file is read only when it belongs to the user running the program or
// to the directory's owner (as Linux's protected_symlinks and
// protected_regular have it); any other is Unreadable.
FileRead readFileInPieces(const std::string& path, PieceSink sink, void* context);
// The size of the file that path names as the file system tells it now, or
// nothing: a hint for the room to read it into, no more (the file may change
// before it is read).
std::optional<std::uint64_t> fileSizeHint(const std::string& path);

// ---- Saving -----------------------------------------------------------------

// How a save ended.
enum class Saved {
  Lasting,  // the content is the file, flushed to disk
  Unsure,   // the content is the file, but the directory could not be
            // flushed after the replacement: it may not outlast a crash
  Failed,   // the content is not the file, which is as it was (after a
            // failed rewrite in place, as far as it could be put back)
};
struct SaveOutcome {
  Saved Result = Saved::Failed;
  // The copy of what the file held before, kept beside it for this save;
  // empty when none was needed.
  std::string CopyName;
};

// Saves content as the whole file at path. The run tells what it knows the
// file to hold (known; nothing when it knows nothing of it). Every copy of
// the program that saves a file of that name in that directory takes its
// turn: the look at the file, the copy and the replacement are one step,
// while the others wait (at most SaveTurnWaitMs, after which the save
// fails) on the lock file ".<name>.lock" beside the file, which stays there;
// a lock of a copy that ended goes with it. Where that file can be neither
// opened nor made, the file itself is locked: only a rewrite in place can
// save there.
//
// What the save promises:
// - a file that cannot be written (read only, unreadable, not a regular
//   file, a refused link) is left alone, and nothing else is done;
// - a file that holds bytes other than known (none known, or a byte
//   different, compared byte for byte) and is not empty is first kept under
//   a new name beside path: copyPrefix, the local time as YYYYMMDD-HHMMSS,
//   "-2", "-3", ... when that name is taken, and path's extension. The copy
//   is a hard link where the file system has them (no byte is copied, a huge
//   file is kept at once), else a copy of the bytes, flushed to disk. When
//   no copy can be kept, or the file is one the save could not replace
//   (known before the copy is made), nothing is done: a copy is kept only
//   for a save that replaces the file, and one made for a replacement that
//   was then refused is removed again;
// - atomically: the whole content goes to a temporary file in the same
//   directory, ".<name>.<pid>.tmp" (<pid> the number of the saving process;
//   never the name of the file, which is the only name ever read), which is
//   flushed to disk and then takes the file's place in one step, so the file
//   is always the old one or the new one, whole;
// - only where the directory refuses the temporary file or the replacement
//   (no permission, a sticky directory; on Windows also a file that another
//   program holds open) is the file rewritten in place, and only when it
//   holds what the run knows and shares its bytes with no other name (no
//   hard link): nothing is ever written through a name other than the
//   file's and the temporary file's. The rewrite writes only old or new
//   bytes: a longer content first lengthens the file with line feeds, which
//   are flushed before a byte of the old content changes; then the new
//   content, padded with line feeds to the old length, is written and
//   flushed, and only then is the file cut to its new length and flushed
//   again. Stopped at any point, the file holds the old content (and blank
//   lines), the new content (and blank lines), or, stopped in the middle of
//   the write, the new lines cut short followed by the end of the old ones;
// - a temporary file left by a process that ended during its save is never
//   read as the file and is removed by a later save in that directory.
// On POSIX systems a symbolic link stays a link (the file it points to is
// replaced, and locked beside), the new file keeps the old one's permission
// bits and, where allowed, its owner (a new file gets 0666 less the umask),
// and links are followed as readFileInPieces follows them. On Windows the
// new file gets what a new file in that directory gets.
// Prints nothing.
SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known, std::string_view copyPrefix);

// How long a save waits for the turn of another copy of the program.
inline constexpr int SaveTurnWaitMs = 5000;
// The name of the lock file beside a file of this name.
std::string lockFileName(std::string_view name);

// =============================================================================
// What each platform supplies, for files.cpp only
// =============================================================================

// An open file: a descriptor or a handle, -1 when none.
struct FileHandle {
  std::intptr_t Handle = -1;
};
inline bool isOpen(FileHandle file) { return file.Handle != -1; }

// Opens a regular file for reading (see readFileInPieces for which); found
// tells Missing or Unreadable when it cannot be opened.
FileHandle openForReading(const std::string& path, FileRead& found);
// Reads the next bytes: the number read, 0 at the end, -1 on an error.
long readNext(FileHandle file, char* buffer, std::size_t size);

// What a save needs to know of the file it is about to replace, open for
// reading at path.
struct FileFacts {
  bool Writable = false;     // it may be written (not read only)
  bool Linked = false;       // another name shares its bytes (a hard link)
  bool Replaceable = false;  // as far as can be told, the directory lets it be replaced
  std::uint64_t Size = 0;
};
FileFacts factsOf(FileHandle file, const std::string& path);

// The file that path finally names (on POSIX systems, symbolic links
// followed, also one that points to no file yet); empty when that cannot be
// told or a link is refused.
std::string targetOf(const std::string& path);

// How a step of a save went: done, refused by the file system's permissions
// (where rewriting in place may still serve), or failed otherwise; Unsure
// for a replacement that was made but whose directory could not be flushed.
enum class SaveStep { Done, Unsure, Refused, Failed };
// Creates the temporary file, which must not exist yet (one left by an
// earlier process of the same number is removed first), with the content,
// flushed to disk and closed. Where the target exists, the new file takes
// over what the platform keeps of it (permission bits, owner).
SaveStep writeTemporary(const std::string& temporary, const std::string& target, bool targetExists,
                        std::string_view content);
// Moves the temporary file over the target in one step, flushed to disk.
SaveStep moveOver(const std::string& temporary, const std::string& target);

// Opens an existing file for reading and writing where it lies.
FileHandle openForRewrite(const std::string& path);
bool fileSizeOf(FileHandle file, std::uint64_t& size);
// Reads up to size bytes at offset: the number read, 0 at the end, -1 on an
// error.
long readAt(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size);
bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes);
bool setFileSize(FileHandle file, std::uint64_t size);
// Makes what was written reach the disk.
bool syncFile(FileHandle file);
bool closeFile(FileHandle file);
// Makes the names in the directory that holds path reach the disk, where the
// platform can.
bool syncDirectoryOf(const std::string& path);

// Opens the lock file at path, made when missing (and then hidden where
// files are hidden by an attribute); not open when it can be neither.
FileHandle openLockFile(const std::string& path);
// Tries to take the lock of an open file without waiting.
enum class LockTry { Taken, Busy, Failed };
LockTry tryLock(FileHandle file);
// Gives the lock back and closes the file.
void releaseLock(FileHandle file);

std::uint64_t currentProcessId();
// Whether the process of that number has ended (or never was). A process
// that cannot be looked at counts as running.
bool processHasEnded(std::uint64_t id);
