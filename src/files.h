// Files: where the settings file lies, reading a file and saving it whole.
// The save's policy is portable (files.cpp), over small primitives that each
// platform supplies (files-platform.h).
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// ---- Locating ---------------------------------------------------------------

// The path of the running executable, or empty when it cannot be had.
std::string executablePath();
// The file of this name in path's directory (the bare name when path has
// none). Paths are UTF-8 on every platform.
std::string pathBeside(const std::string& path, std::string_view name);

// ---- Reading ----------------------------------------------------------------

// What reading a file found.
enum class Found {
  File,        // the whole file was read
  Missing,     // no such file
  Unreadable,  // there, but not to be opened or read whole (no permission, a
               // directory, a read error): never to be taken for Missing
  TooLong,     // a regular file longer than the reader takes: not read
};
struct FileContent {
  Found Result = Found::Missing;
  std::string Bytes;  // the file, when Result is File
};
// Reads a whole regular file of at most longest bytes (a longer one is not
// read, however it grows). Anything else (a directory, FIFO or device, or a
// link to one) is Unreadable, and never opened in a way that could wait. On
// POSIX systems, in a sticky directory writable by others (/tmp), a link is
// followed and a file read only when it belongs to the user or to the
// directory's owner (as Linux's protected_symlinks and protected_regular
// have it); any other is Unreadable.
FileContent readWholeFile(const std::string& path, std::size_t longest);

// ---- Saving -----------------------------------------------------------------

// How a save ended.
enum class Saved {
  Lasting,  // the content is the file, flushed to disk
  Unsure,   // the content is the file, but the directory could not be
            // flushed after the replacement: it may not outlast a crash
  Failed,   // the content is not the file, which is as it was (after a
            // failed rewrite in place, as far as it could be put back)
  InUse,    // as Failed: another program held the file beyond HeldRetryMs
};
// Whether the content is the file now, lasting or not. Every caller asks
// this, so that a new outcome is decided here, where the compiler asks.
bool reachedFile(Saved saved);
struct SaveOutcome {
  Saved Result = Saved::Failed;
  std::string CopyName;  // the copy of the old file this save kept, if any
};

// Saves content as the whole file at path; known is what the run knows the
// file to hold (nothing when it knows nothing of it). Prints nothing.
//
// Copies of the program saving a file of that name in that directory take
// turns: the looks, the copy and the replacement are one step while the
// others wait (at most SaveTurnWaitMs, then the save fails). A turn is two
// locks, in this order: one that every copy finds whatever lies beside the
// file (the directory on POSIX systems, a mutex named after the file's full
// path on Windows), then the lock file ".<name>.lock" beside it, which stays
// and is what earlier versions took. Either may be missing (a lock file that
// is no regular file, a directory that takes no lock), never both; the file
// a save replaces is never what is locked. A lock goes with its process.
//
// What the save promises:
// - a file that cannot be written (read only, unreadable, no regular file, a
//   refused link) is left alone, and nothing else is done;
// - a file that is not empty and holds bytes other than known (none known, or
//   a byte differs) is first kept beside path, named by keptCopyName for the
//   local time (the next number when taken): a hard link where the file
//   system has them (nothing copied, a huge file kept at once), else a copy
//   of the bytes, flushed. When no copy can be kept, or the save could not
//   replace the file (told before the copy is made), nothing is done: a copy
//   is kept only for a replacement, and removed when that does not happen;
// - atomically: the content goes to this save's temporary file beside it,
//   ".<name>.<pid>.<n>.tmp" (the saving process and the save's number in the
//   run, so that no save takes a name another program may still hold; hidden
//   on Windows; never read as the file), flushed; still open, it then takes
//   the file's place in one step (on Windows moved through its own handle, so
//   that no other program gets in between): the file is always the old one
//   or the new one, whole. It gets the permission bits of the file it
//   replaces, or the save fails. No temporary file is left when a save ends,
//   but where the process is killed, the power lost, or what another program
//   wrote in the instant of the swap below could not be kept otherwise;
// - the file is looked at at the start, and again right before it is
//   replaced, once the temporary file is flushed. Where the platform swaps
//   two names in one step (Linux's renameat2 with RENAME_EXCHANGE), they
//   swap, and the file taken away is looked at once more under the temporary
//   name and kept as a copy, before that name goes, when it holds what the
//   run did not know: a change by another program is never lost. Elsewhere
//   only one made between the last look and the replacement can be;
// - a file that another program holds for a moment (an antivirus, an
//   indexer, a sync client) is no refusal: each step it keeps from being
//   done is tried again every HeldRetryPauseMs until done, or until a try
//   begun HeldRetryMs after the step's first refusal is refused too; then the
//   save fails, as InUse where the file could be neither replaced nor written;
// - only where the directory refuses the temporary file or the replacement
//   by its permissions (never because a file is held) is the file rewritten
//   in place, and only when it holds what the run knows and no other name
//   shares its bytes (no hard link): nothing is written through a name other
//   than the file's and the temporary file's. The rewrite writes only old or
//   new bytes, with the signals that end the program held off: a longer
//   content first lengthens the file with line feeds, flushed before a byte
//   of the old content changes; then the new content, padded with line feeds
//   to the old length, goes in one write, flushed; only then is the file cut
//   to its new length and flushed. Stopped at any point, the file holds the
//   old or the new content (and blank lines) or, stopped within that one
//   write, new lines cut short followed by the end of the old ones. The name
//   must name the file right before the writes and right after; where it
//   does not, or that cannot be told, the old content is put back and the
//   save fails: a check that cannot tell is never taken for success;
// - a temporary file left by this process or by one that ended is removed by
//   a later save in that directory.
// On POSIX systems a symbolic link stays a link (the file it points to is
// replaced, and locked beside), links are followed as readWholeFile follows
// them, and the new file keeps the old one's permission bits and, where
// allowed, its owner (a new file gets 0666 less the umask). On Windows the
// new file gets what a new file in that directory gets.
SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known);

// The waits above, in milliseconds.
inline constexpr int SaveTurnWaitMs = 5000;
inline constexpr int HeldRetryMs = 1000;
inline constexpr int HeldRetryPauseMs = 20;
// The lock file beside a file of this name.
std::string lockFileName(std::string_view name);
// The name of a copy that a save keeps of a file of this name: its stem,
// "_バックアップ_", the time as YYYYMMDD-HHMMSS, "-N" for the Nth copy in that
// second (N from 2) and its extension: 設定_バックアップ_20261217-093000.txt,
// 設定_バックアップ_20261217-093000-2.txt.
std::string keptCopyName(std::string_view name, const std::tm& time, int number);
// Whether entry is the name of such a copy of a file of this name.
bool isKeptCopyName(std::string_view entry, std::string_view name);
