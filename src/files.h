// Files: where the settings file lies, reading a file in pieces and saving
// it whole. The contract and the policy of a save are portable (files.cpp);
// each platform supplies small primitives over its system calls, where a
// guarantee needs them (files-platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// ---- Locating ---------------------------------------------------------------

// The path of the running executable, or empty when it cannot be had.
std::string executablePath();
// The path of the file of this name in the directory part of path; the bare
// name when path has no directory part. Paths are UTF-8 on every platform.
std::string pathBeside(const std::string& path, std::string_view name);

// ---- Reading ----------------------------------------------------------------

// What reading a file found.
enum class Found {
  File,        // the whole file was read
  Missing,     // no such file
  Unreadable,  // the file is there but cannot be opened or read whole (no
               // permission, a directory, a read error): not to be taken
               // for a missing one
  TooLong,     // a regular file longer than the reader takes: not read
};
struct FileContent {
  Found Result = Found::Missing;
  std::string Bytes;  // the file, when Result is File
};
// Reads a whole regular file of at most longest bytes (a longer one is not
// read, however it grows). Only a regular file is read: a directory, FIFO or
// device (or a link to one) is Unreadable, and is never opened in a way that
// could wait. On POSIX systems, in a directory that is sticky and writable
// by others (/tmp), a symbolic link is followed and a file is read only when
// it belongs to the user running the program or to the directory's owner (as
// Linux's protected_symlinks and protected_regular have it); any other is
// Unreadable.
FileContent readWholeFile(const std::string& path, std::size_t longest);

// ---- Saving -----------------------------------------------------------------

// How a save ended.
enum class Saved {
  Lasting,  // the content is the file, flushed to disk
  Unsure,   // the content is the file, but the directory could not be
            // flushed after the replacement: it may not outlast a crash
  Failed,   // the content is not the file, which is as it was (after a
            // failed rewrite in place, as far as it could be put back)
  InUse,    // as Failed, because another program kept the file open, so
            // that it could be neither replaced nor written, for longer
            // than the save waits (HeldRetryMs)
};
// Whether the content reached the file: it is the file now, lasting or not.
// Every caller that must know asks this, so that an outcome added to Saved is
// decided here, where the compiler asks for it.
bool reachedFile(Saved saved);
struct SaveOutcome {
  Saved Result = Saved::Failed;
  // The copy of what the file held before, kept beside it for this save;
  // empty when none was needed.
  std::string CopyName;
};

// Saves content as the whole file at path. The run tells what it knows the
// file to hold (known; nothing when it knows nothing of it). Every copy of
// the program that saves a file of that name in that directory takes its
// turn: the looks at the file, the copy and the replacement are one step,
// while the others wait (at most SaveTurnWaitMs in all, after which the save
// fails). A turn is two locks, taken in this order: the one that every copy
// finds whatever lies beside the file (the directory itself on POSIX
// systems, a mutex named after the file's full path on Windows), and the
// lock file ".<name>.lock" beside the file, which stays there and is what
// earlier versions of the program took. Either may be missing (a lock file
// that is not a regular file, a directory that cannot be locked), never
// both: the file that a save replaces is never what is locked. A lock of a
// copy that ended goes with it.
//
// What the save promises:
// - a file that cannot be written (read only, unreadable, not a regular
//   file, a refused link) is left alone, and nothing else is done;
// - a file that holds bytes other than known (none known, or a byte
//   different, compared byte for byte) and is not empty is first kept under
//   a new name beside path, keptCopyName's for the local time (the next
//   number when that name is taken). The copy
//   is a hard link where the file system has them (no byte is copied, a huge
//   file is kept at once), else a copy of the bytes, flushed to disk. When
//   no copy can be kept, or the file is one the save could not replace
//   (known before the copy is made), nothing is done: a copy is kept only
//   for a save that replaces the file, and one made for a replacement that
//   did not happen is removed again;
// - atomically: the whole content goes to a temporary file of this save in
//   the same directory, ".<name>.<pid>.<n>.tmp" (<pid> the number of the
//   saving process, <n> the save's own number in the run, so that no save
//   takes a name that another program may still hold; never the name of the
//   file, which is the only name ever read; hidden on Windows), which is
//   flushed to disk and, still open, then takes the file's place in one
//   step (on Windows moved through its own handle, so that no other program
//   gets in between), so the file is always the old one or the new one,
//   whole. It has the permission bits of the file it replaces, or the save
//   fails. No temporary file of a save is left when it ends, unless the
//   process is killed or the power lost;
// - the file is looked at at the start, and again right before it is
//   replaced, after the temporary file was written and flushed. Where the
//   platform swaps two names in one step (Linux's renameat2 with
//   RENAME_EXCHANGE), the temporary file and the file swap names, and the
//   file taken away, then under the temporary name, is looked at once more
//   and kept as a copy when it holds what the run did not know, before that
//   name is removed: a change made meanwhile by another program is never
//   lost. Elsewhere only one made in the moment between the last look and
//   the replacement can be;
// - another program that holds a file open for the moment (an antivirus, an
//   indexer, a sync client) is no refusal: each step it keeps from being
//   done is tried again every HeldRetryPauseMs until it is done or a try
//   that began HeldRetryMs after the step's first refusal is refused too.
//   Then the save fails, as InUse where the file itself could be neither
//   replaced nor written;
// - only where the directory refuses the temporary file or the replacement
//   by its permissions (no permission, a sticky directory), never because
//   another program holds a file, is the file rewritten in place, and only
//   when it holds what the run knows and shares its bytes with no other
//   name (no hard link): nothing is ever written through a name other than
//   the file's and the temporary file's. The rewrite writes only old or new
//   bytes, with the signals that end the program held off until it is done:
//   a longer content first lengthens the file with line feeds, which are
//   flushed before a byte of the old content changes; then the new content,
//   padded with line feeds to the old length, is written in one write and
//   flushed, and only then is the file cut to its new length and flushed
//   again. Stopped at any point (killed, or the power lost), the file holds
//   the old content (and blank lines), the new content (and blank lines),
//   or, stopped in the middle of that one write, the new lines cut short
//   followed by the end of the old ones. The file must be the one that the
//   name names, right before the writes and right after them; where that is
//   not so, or cannot be told, the old content is put back and the save
//   fails: a check that cannot tell is never taken for success;
// - a temporary file left by a process that ended during its save is never
//   read as the file and is removed by a later save in that directory.
// On POSIX systems a symbolic link stays a link (the file it points to is
// replaced, and locked beside), the new file keeps the old one's permission
// bits and, where allowed, its owner (a new file gets 0666 less the umask),
// and links are followed as readWholeFile follows them. On Windows the
// new file gets what a new file in that directory gets.
// Prints nothing.
SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known);

// How long a save waits for the turn of another copy of the program.
inline constexpr int SaveTurnWaitMs = 5000;
// How long each step of a save is tried again while another program holds a
// file for the moment (an antivirus, an indexer, a sync client reading it),
// from the step's first refusal on: every HeldRetryPauseMs, until a try that
// began HeldRetryMs or later after it is refused too.
inline constexpr int HeldRetryMs = 1000;
inline constexpr int HeldRetryPauseMs = 20;
// The name of the lock file beside a file of this name.
std::string lockFileName(std::string_view name);
// The name of the copy of a file of this name that a save keeps: its stem,
// "_バックアップ_", the time as YYYYMMDD-HHMMSS, "-N" for the Nth copy kept
// in that second (N from 2) and its extension, as 設定_バックアップ_20261217-093000.txt
// and 設定_バックアップ_20261217-093000-2.txt.
std::string keptCopyName(std::string_view name, const std::tm& time, int number);
// Whether entry is the name of such a copy of a file of this name.
bool isKeptCopyName(std::string_view entry, std::string_view name);
