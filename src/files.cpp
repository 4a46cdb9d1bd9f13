// The portable part of the files: paths, reading in pieces, and the policy of
// a save (taking turns, the looks at the file, the copy, the temporary file,
// which stale temporaries may go, when the file is rewritten in place), over
// the platform's primitives alone.
#include "files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "files-platform.h"

namespace {

// Paths are UTF-8 text; std::filesystem takes and gives them as such only
// through char8_t (a plain string would be read in the system's code page on
// Windows).
std::filesystem::path toPath(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string fromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string fileNameOf(const std::string& path) { return fromPath(toPath(path).filename()); }

// The directory that holds path ("." for a bare name).
std::string directoryOf(const std::string& path) {
  std::filesystem::path directory = toPath(path).parent_path();
  return directory.empty() ? "." : fromPath(directory);
}

}  // namespace

std::string pathBeside(const std::string& path, std::string_view name) {
  return fromPath(toPath(path).parent_path() / toPath(name));
}

namespace {

// Reads an open file in pieces to its end, or until sink wants no more.
FileRead readOpenFile(FileHandle file, PieceSink sink, void* context) {
  char buffer[65536];
  for (;;) {
    std::optional<std::size_t> got = readNext(file, buffer, sizeof buffer);
    if (!got) {
      return FileRead::Unreadable;
    }
    if (*got == 0 || !sink(context, std::string_view(buffer, *got))) {
      return FileRead::Read;
    }
  }
}

}  // namespace

FileRead readFileInPieces(const std::string& path, PieceSink sink, void* context) {
  const std::optional<std::string> target = targetOf(path);
  if (!target) {
    return FileRead::Unreadable;
  }
  OpenedFile opened = openForReading(*target);
  if (opened.Found != FileRead::Read) {
    return opened.Found;
  }
  const FileRead found = readOpenFile(opened.File, sink, context);
  closeFile(opened.File);
  return found;
}

std::optional<std::uint64_t> fileSizeHint(const std::string& path) {
  const std::optional<std::string> target = targetOf(path);
  if (!target) {
    return std::nullopt;
  }
  OpenedFile opened = openForReading(*target);
  if (opened.Found != FileRead::Read) {
    return std::nullopt;
  }
  std::optional<FileFacts> facts = factsOf(opened.File, *target);
  closeFile(opened.File);
  return facts ? std::optional<std::uint64_t>(facts->Size) : std::nullopt;
}

std::string lockFileName(std::string_view name) { return "." + std::string(name) + ".lock"; }

// ---- Taking turns -------------------------------------------------------------------

namespace {

// The locks of a turn: the folder's, the lock file's, or both.
struct Turn {
  std::optional<FileHandle> Folder;
  std::optional<FileHandle> LockFile;
};

enum class Waited { Taken, TimedOut, Failed };

// Tries the lock until it is taken, fails, or the deadline passes.
Waited waitForLock(FileHandle lock, LockTry (*tryTaking)(FileHandle), std::uint64_t deadline) {
  for (;;) {
    switch (tryTaking(lock)) {
      case LockTry::Taken:
        return Waited::Taken;
      case LockTry::Failed:
        return Waited::Failed;
      case LockTry::Busy:
        break;
    }
    if (steadyMilliseconds() >= deadline) {
      return Waited::TimedOut;
    }
    sleepMilliseconds(5);
  }
}

void giveTurnBack(Turn& turn) {
  if (turn.LockFile) {
    releaseLock(*turn.LockFile);
  }
  if (turn.Folder) {
    releaseFolderLock(*turn.Folder);
  }
}

// Takes the turn that every copy of the program takes before it saves the
// target: the folder's lock, then the lock file's beside it, waiting at most
// SaveTurnWaitMs for another copy's save. A lock that cannot be had or taken
// (not a regular file, a directory that takes no lock) is done without, but
// never both: nothing when the turn could not be had.
std::optional<Turn> takeTurn(const std::string& target) {
  const std::uint64_t deadline = steadyMilliseconds() + SaveTurnWaitMs;
  Turn turn;
  turn.Folder = openFolderLock(target);
  if (turn.Folder) {
    const Waited waited = waitForLock(*turn.Folder, tryLockFolder, deadline);
    if (waited != Waited::Taken) {
      releaseFolderLock(*turn.Folder);
      turn.Folder.reset();
      if (waited == Waited::TimedOut) {
        return std::nullopt;
      }
    }
  }
  turn.LockFile = openLockFile(pathBeside(target, lockFileName(fileNameOf(target))));
  if (turn.LockFile) {
    const Waited waited = waitForLock(*turn.LockFile, tryLock, deadline);
    if (waited != Waited::Taken) {
      releaseLock(*turn.LockFile);
      turn.LockFile.reset();
      if (waited == Waited::TimedOut) {
        giveTurnBack(turn);
        return std::nullopt;
      }
    }
  }
  if (!turn.Folder && !turn.LockFile) {
    return std::nullopt;
  }
  return turn;
}

// ---- The looks at the file ----------------------------------------------------------

// What the save found at the target.
enum class Found {
  Missing,    // nothing yet
  Usable,     // a regular file that may be written
  LeftAlone,  // anything else: never written
};
struct Look {
  Found State = Found::Missing;
  FileFacts Facts;
  bool MustKeep = false;  // it holds bytes the run does not know
};

// Compares the pieces of a file with the bytes the run knows.
struct Comparison {
  std::string_view Known;
  std::size_t At = 0;
  bool Same = true;
};

bool comparePiece(void* context, std::string_view piece) {
  Comparison& comparison = *static_cast<Comparison*>(context);
  comparison.Same = comparison.Known.substr(comparison.At, piece.size()) == piece;
  comparison.At += piece.size();
  return comparison.Same;
}

Look lookAt(const std::string& target, const std::optional<std::string>& known) {
  Look look;
  OpenedFile opened = openForReading(target);
  if (opened.Found != FileRead::Read) {
    look.State = opened.Found == FileRead::Missing ? Found::Missing : Found::LeftAlone;
    return look;
  }
  std::optional<FileFacts> facts = factsOf(opened.File, target);
  look.State = facts && facts->Writable ? Found::Usable : Found::LeftAlone;
  if (facts) {
    look.Facts = *facts;
  }
  if (look.State == Found::Usable && look.Facts.Size > 0) {
    if (!known || known->size() != look.Facts.Size) {
      look.MustKeep = true;
    } else {
      Comparison comparison{*known};
      if (readOpenFile(opened.File, comparePiece, &comparison) != FileRead::Read) {
        look.State = Found::LeftAlone;  // what it holds is unknown
      }
      look.MustKeep = !comparison.Same || comparison.At != known->size();
    }
  }
  closeFile(opened.File);
  return look;
}

// ---- Keeping a copy -----------------------------------------------------------------

// The local time as YYYYMMDD-HHMMSS.
std::string localTimeStamp() {
  const std::optional<std::tm> local = localTimeNow();
  char text[32] = "";
  if (!local || std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &*local) == 0) {
    return "00000000-000000";
  }
  return text;
}

// Writes all of the open file in to the new file out.
bool copyBytes(FileHandle in, FileHandle out) {
  char buffer[65536];
  for (std::uint64_t at = 0;;) {
    std::optional<std::size_t> got = readNext(in, buffer, sizeof buffer);
    if (!got) {
      return false;
    }
    if (*got == 0) {
      return true;
    }
    if (!writeAt(out, at, std::string_view(buffer, *got))) {
      return false;
    }
    at += *got;
  }
}

// Keeps the bytes of the regular file target in a new file at copyPath,
// flushed to disk: where the file system has no hard links (FAT, exFAT).
NameChange copyByBytes(const std::string& target, const std::string& copyPath) {
  NewFile copy = createNewFile(copyPath);
  if (copy.Result != NameChange::Done) {
    return copy.Result == NameChange::Exists ? NameChange::Exists : NameChange::Failed;
  }
  OpenedFile original = openForReading(target);
  bool copied =
      original.Found == FileRead::Read && copyBytes(original.File, copy.File) && syncFile(copy.File);
  if (original.Found == FileRead::Read) {
    closeFile(original.File);
  }
  copied = closeFile(copy.File) && copied;
  if (!copied) {
    removeFile(copyPath);
    return NameChange::Failed;
  }
  return NameChange::Done;
}

// Keeps the regular file target under copyPath: a hard link, or where the
// file system has none a copy of its bytes, flushed to disk. An existing file
// at copyPath is never replaced.
NameChange keepUnder(const std::string& target, const std::string& copyPath) {
  NameChange kept = linkFile(target, copyPath);
  if (kept != NameChange::Done && kept != NameChange::Exists) {
    kept = copyByBytes(target, copyPath);
  }
  if (kept == NameChange::Done && !syncDirectoryOf(copyPath)) {
    removeFile(copyPath);
    return NameChange::Failed;
  }
  return kept;
}

// Keeps the target beside path under a new name: its name, or nothing when
// no copy could be kept.
std::optional<std::string> keepCopy(const std::string& path, const std::string& target,
                                    std::string_view copyPrefix) {
  const std::string stamp = localTimeStamp();
  const std::string extension = fromPath(toPath(path).extension());
  for (int number = 1; number <= 1000; ++number) {
    std::string name = std::string(copyPrefix) + stamp;
    if (number > 1) {
      name += "-" + std::to_string(number);
    }
    name += extension;
    switch (keepUnder(target, pathBeside(path, name))) {
      case NameChange::Done:
        return name;
      case NameChange::Exists:
        continue;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- Replacing the file -------------------------------------------------------------

constexpr std::string_view TemporarySuffix = ".tmp";

std::string temporaryPrefix(std::string_view name) {
  std::string prefix = ".";
  prefix.append(name).append(".");
  return prefix;
}

// The number of the process whose temporary file of the file name this is,
// or nothing when it is none.
std::optional<std::uint64_t> temporaryOwner(std::string_view entry, std::string_view name) {
  const std::string prefix = temporaryPrefix(name);
  if (entry.size() <= prefix.size() + TemporarySuffix.size() || !entry.starts_with(prefix) ||
      !entry.ends_with(TemporarySuffix)) {
    return std::nullopt;
  }
  std::string_view digits =
      entry.substr(prefix.size(), entry.size() - prefix.size() - TemporarySuffix.size());
  std::uint64_t owner = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, owner);
  if (error != std::errc{} || stop != end || owner == 0) {
    return std::nullopt;  // not the number of a process
  }
  return owner;
}

// Removes the temporary files of saves of the target whose process has
// ended, and an earlier one of this process.
void removeStaleTemporaries(const std::string& target, std::string_view name) {
  const std::optional<std::vector<std::string>> entries = namesIn(directoryOf(target));
  if (!entries) {
    return;
  }
  for (const std::string& entry : *entries) {
    std::optional<std::uint64_t> owner = temporaryOwner(entry, name);
    if (owner && (*owner == currentProcessId() || processHasEnded(*owner))) {
      removeFile(pathBeside(target, entry));
    }
  }
}

enum class Step { Done, Unsure, Refused, Failed };

Step stepOf(NameChange change) {
  switch (change) {
    case NameChange::Done:
      return Step::Done;
    case NameChange::Refused:
      return Step::Refused;
    default:
      return Step::Failed;
  }
}

// Writes the content to the temporary file, which must not exist yet (one
// left by an earlier process of the same number is removed first), flushed
// to disk and closed. Where the target exists, the new file takes over its
// permission bits (and owner), or the step fails.
Step writeTemporary(const std::string& temporary, const std::string& target, bool targetExists,
                    std::string_view content) {
  NewFile made = createNewFile(temporary);
  if (made.Result == NameChange::Exists && removeFile(temporary)) {
    made = createNewFile(temporary);
  }
  if (made.Result != NameChange::Done) {
    return stepOf(made.Result);
  }
  const bool ok = (!targetExists || takeOverFacts(made.File, target)) && writeAt(made.File, 0, content) &&
                  syncFile(made.File);
  return closeFile(made.File) && ok ? Step::Done : Step::Failed;
}

// Moves the temporary file over the target in one step, flushed to disk.
Step moveOver(const std::string& temporary, const std::string& target) {
  const Step moved = stepOf(replaceFile(temporary, target));
  if (moved != Step::Done) {
    return moved;
  }
  // The file is the new one now; only its lasting rests on the directory.
  return syncDirectoryOf(target) ? Step::Done : Step::Unsure;
}

// Writes line feeds from offset up to end.
bool padWithLineFeeds(FileHandle file, std::uint64_t offset, std::uint64_t end) {
  const std::string lineFeeds(1 << 16, '\n');
  while (offset < end) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, lineFeeds.size()));
    if (!writeAt(file, offset, std::string_view(lineFeeds).substr(0, size))) {
      return false;
    }
    offset += size;
  }
  return true;
}

// Reads the whole open file: nothing when it cannot be read whole.
std::optional<std::string> readWhole(FileHandle file, std::uint64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    std::optional<std::size_t> got = readAt(file, have, bytes.data() + have, bytes.size() - have);
    if (!got || *got == 0) {
      return std::nullopt;
    }
    have += *got;
  }
  return bytes;
}

// The writes of a rewrite in place, with the signals that would end the
// program held off: only old or new bytes are ever written, and on a failure
// the old content is put back as far as possible.
bool rewriteOpenFile(FileHandle file, const std::string& old, std::string_view content) {
  const std::uint64_t oldSize = old.size();
  const std::uint64_t newSize = content.size();
  // Padded with line feeds to the old length, the new content is whole lines
  // at every moment: stopped before the cut, the file reads as the new
  // presets and blank lines.
  std::string padded(content);
  padded.append(newSize < oldSize ? oldSize - newSize : 0, '\n');
  holdEndings();
  bool ok = true;
  // The room for a longer content is taken first, with line feeds that read
  // as blank lines: a full disk fails here, before a byte of the old content
  // changes.
  if (newSize > oldSize && !(padWithLineFeeds(file, oldSize, newSize) && syncFile(file))) {
    setFileSize(file, oldSize);
    ok = false;
  }
  // Only then is the file cut to the new length: a longer one too, since
  // another program may have added to the file since it was read, and what
  // it added would stay behind the new content, cut short.
  if (ok && !(writeAt(file, 0, padded) && syncFile(file) && setFileSize(file, newSize) && syncFile(file))) {
    ok = false;
    if (writeAt(file, 0, old) && setFileSize(file, oldSize)) {
      syncFile(file);
    }
  }
  releaseEndings();
  return ok;
}

// Rewrites the file where it lies: the fallback where the directory takes no
// new file or lets none be replaced. Only a file that holds what the run
// knows (or nothing), looked at right before it is written, and that shares
// its bytes with no other name, is written.
bool rewriteInPlace(const std::string& target, std::string_view content,
                    const std::optional<std::string>& known) {
  std::optional<FileHandle> file = openForRewrite(target);
  if (!file) {
    return false;
  }
  std::optional<FileFacts> facts = factsOf(*file, target);
  std::optional<std::string> old;
  if (facts && !facts->Linked) {
    old = readWhole(*file, facts->Size);
  }
  const bool ok = old && (old->empty() || old == known) && rewriteOpenFile(*file, *old, content);
  // The rewrite was flushed before the close: an error the close reports
  // takes nothing back, and the file holds the content.
  closeFile(*file);
  return ok;
}

// The save itself, in the turn of this copy of the program.
SaveOutcome saveInTurn(const std::string& path, const std::string& target, std::string_view content,
                       const std::optional<std::string>& known, std::string_view copyPrefix) {
  SaveOutcome outcome;
  Look look = lookAt(target, known);
  if (look.State == Found::LeftAlone || (look.MustKeep && !look.Facts.Replaceable)) {
    return outcome;  // nothing is done, and no copy kept
  }
  const std::string name = fileNameOf(target);
  removeStaleTemporaries(target, name);
  const std::string temporary = pathBeside(
      target, temporaryPrefix(name) + std::to_string(currentProcessId()) + std::string(TemporarySuffix));
  Step step = writeTemporary(temporary, target, look.State == Found::Usable, content);
  if (step == Step::Done) {
    // The last look: what changed while the temporary file was written and
    // flushed is kept too.
    const Look again = lookAt(target, known);
    const bool mustKeep = again.State == Found::Usable && (look.MustKeep || again.MustKeep);
    if (again.State == Found::LeftAlone || (mustKeep && !again.Facts.Replaceable)) {
      step = Step::Failed;
    } else if (mustKeep) {
      std::optional<std::string> copy = keepCopy(path, target, copyPrefix);
      if (copy) {
        outcome.CopyName = *copy;
      } else {
        step = Step::Failed;
      }
    }
  }
  if (step == Step::Done) {
    step = moveOver(temporary, target);
    if (step == Step::Done || step == Step::Unsure) {
      outcome.Result = step == Step::Done ? Saved::Lasting : Saved::Unsure;
      return outcome;
    }
    if (!outcome.CopyName.empty()) {
      // Kept for a replacement that did not happen: the file is still whole.
      removeFile(pathBeside(path, outcome.CopyName));
      outcome.CopyName.clear();
    }
  }
  removeFile(temporary);
  // A directory that takes no new file, or lets no file be replaced: the file
  // itself may still be written, when it holds what the run knows.
  if (step == Step::Refused && look.State == Found::Usable && !look.MustKeep &&
      rewriteInPlace(target, content, known)) {
    // The content has reached the disk; the file's name too, unless an
    // earlier save gave it that name and the directory was not flushed then.
    outcome.Result = syncDirectoryOf(target) ? Saved::Lasting : Saved::Unsure;
  }
  return outcome;
}

}  // namespace

SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known, std::string_view copyPrefix) {
  const std::optional<std::string> target = targetOf(path);
  if (!target) {
    return {};
  }
  std::optional<Turn> turn = takeTurn(*target);
  if (!turn) {
    return {};
  }
  SaveOutcome outcome = saveInTurn(path, *target, content, known, copyPrefix);
  giveTurnBack(*turn);
  return outcome;
}
