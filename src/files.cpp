// The portable part of the files: paths, reading in pieces, and the policy of
// a save (taking turns, the looks at the file, the copy, the temporary file,
// which stale temporaries may go, when the file is rewritten in place), over
// the platform's primitives alone.
#include "files.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "console.h"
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

// Reads an open file in pieces to its end, or until sink (given each piece)
// wants no more.
template <typename Sink>
FileRead readOpenFile(FileHandle file, Sink sink) {
  char buffer[65536];
  for (;;) {
    std::optional<std::size_t> got = readNext(file, buffer, sizeof buffer);
    if (!got) {
      return FileRead::Unreadable;
    }
    if (*got == 0 || !sink(std::string_view(buffer, *got))) {
      return FileRead::Read;
    }
  }
}

}  // namespace

FileContent readWholeFile(const std::string& path, std::size_t longest) {
  const std::optional<std::string> target = targetOf(path);
  if (!target) {
    return {FileRead::Unreadable, {}};
  }
  OpenedFile opened = openForReading(*target);
  if (opened.Result != Opening::Open) {
    return {opened.Result == Opening::Missing ? FileRead::Missing : FileRead::Unreadable, {}};
  }
  std::optional<FileFacts> facts = factsOf(opened.File, *target);
  FileContent content;
  if (!facts) {
    content.Found = FileRead::Unreadable;
  } else if (facts->Size > longest) {
    content.Found = FileRead::TooLong;
  } else {
    content.Bytes.reserve(static_cast<std::size_t>(facts->Size));
    // The file may grow while it is read: no more than one byte beyond the
    // longest is taken.
    content.Found = readOpenFile(opened.File, [&content, longest](std::string_view piece) {
      content.Bytes.append(piece.substr(0, longest + 1 - content.Bytes.size()));
      return content.Bytes.size() <= longest;
    });
    if (content.Found == FileRead::Read && content.Bytes.size() > longest) {
      content.Found = FileRead::TooLong;
    }
  }
  closeFile(opened.File);
  if (content.Found != FileRead::Read) {
    content.Bytes = std::string();
  }
  return content;
}

std::string lockFileName(std::string_view name) { return "." + std::string(name) + ".lock"; }

// ---- The name of a kept copy --------------------------------------------------------

namespace {

// What the name of a kept copy of the file named name holds before its time
// and after its number.
struct KeptCopyParts {
  std::string Before;
  std::string After;
};

KeptCopyParts keptCopyParts(std::string_view name) {
  const std::filesystem::path file = toPath(name);
  return {fromPath(file.stem()) + "_バックアップ_", fromPath(file.extension())};
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string keptCopyName(std::string_view name, const std::tm& time, int number) {
  char stamp[32] = "";
  if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &time) == 0) {
    stamp[0] = '\0';
  }
  const KeptCopyParts parts = keptCopyParts(name);
  return parts.Before + stamp + (number > 1 ? "-" + std::to_string(number) : "") + parts.After;
}

bool isKeptCopyName(std::string_view entry, std::string_view name) {
  const KeptCopyParts parts = keptCopyParts(name);
  if (entry.size() < parts.Before.size() + parts.After.size() || !entry.starts_with(parts.Before) ||
      !entry.ends_with(parts.After)) {
    return false;
  }
  // YYYYMMDD-HHMMSS, and maybe -N.
  std::string_view middle =
      entry.substr(parts.Before.size(), entry.size() - parts.Before.size() - parts.After.size());
  if (middle.size() < 15 || !isDigits(middle.substr(0, 8)) || middle[8] != '-' ||
      !isDigits(middle.substr(9, 6))) {
    return false;
  }
  middle.remove_prefix(15);
  return middle.empty() || (middle[0] == '-' && isDigits(middle.substr(1)));
}

// ---- Taking turns -------------------------------------------------------------------

namespace {

// The locks of a turn: the folder's, the lock file's, or both.
struct Turn {
  std::optional<FileHandle> Folder;
  std::optional<FileHandle> LockFile;
};

// Tries the lock until it is taken or the deadline passes. A lock that
// cannot be taken at all (the file system has no locks there) is let go and
// done without: false only when the deadline passed.
bool holdLock(std::optional<FileHandle>& lock, LockTry (*tryTaking)(FileHandle), void (*letGo)(FileHandle),
              std::uint64_t deadline) {
  if (!lock) {
    return true;
  }
  for (;;) {
    const LockTry tried = tryTaking(*lock);
    if (tried == LockTry::Taken) {
      return true;
    }
    const bool timedOut = tried == LockTry::Busy && steadyMilliseconds() >= deadline;
    if (tried == LockTry::Failed || timedOut) {
      letGo(*lock);
      lock.reset();
      return !timedOut;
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
  if (!holdLock(turn.Folder, tryLockFolder, releaseFolderLock, deadline)) {
    return std::nullopt;
  }
  turn.LockFile = openLockFile(pathBeside(target, lockFileName(fileNameOf(target))));
  if (!holdLock(turn.LockFile, tryLock, releaseLock, deadline) || (!turn.Folder && !turn.LockFile)) {
    giveTurnBack(turn);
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

Look lookAt(const std::string& target, const std::optional<std::string>& known) {
  Look look;
  OpenedFile opened = openForReading(target);
  if (opened.Result != Opening::Open) {
    look.State = opened.Result == Opening::Missing ? Found::Missing : Found::LeftAlone;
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
      // Compared piece by piece, up to the first difference.
      std::string_view left = *known;
      bool same = true;
      if (readOpenFile(opened.File, [&left, &same](std::string_view piece) {
            same = left.starts_with(piece);
            left.remove_prefix(same ? piece.size() : 0);
            return same;
          }) != FileRead::Read) {
        look.State = Found::LeftAlone;  // what it holds is unknown
      }
      look.MustKeep = !same || !left.empty();
    }
  }
  closeFile(opened.File);
  return look;
}

// ---- Keeping a copy -----------------------------------------------------------------

// Writes all of the open file in to the new file out.
bool copyBytes(FileHandle in, FileHandle out) {
  std::uint64_t at = 0;
  bool written = true;
  const FileRead read = readOpenFile(in, [out, &at, &written](std::string_view piece) {
    written = writeAt(out, at, piece);
    at += piece.size();
    return written;
  });
  return read == FileRead::Read && written;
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
      original.Result == Opening::Open && copyBytes(original.File, copy.File) && syncFile(copy.File);
  if (original.Result == Opening::Open) {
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
std::optional<std::string> keepCopy(const std::string& path, const std::string& target) {
  std::tm time{};
  time.tm_mday = 1;  // 1900-01-01, should the local time not be told
  if (std::optional<std::tm> local = localTimeNow()) {
    time = *local;
  }
  const std::string fileName = fileNameOf(path);
  for (int number = 1; number <= 1000; ++number) {
    const std::string name = keptCopyName(fileName, time, number);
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

// Reads the rest of the open file: nothing when it cannot be read.
std::optional<std::string> readRest(FileHandle file) {
  std::string bytes;
  if (readOpenFile(file, [&bytes](std::string_view piece) {
        bytes.append(piece);
        return true;
      }) != FileRead::Read) {
    return std::nullopt;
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
  if (newSize > oldSize &&
      !(writeAt(file, oldSize, std::string(newSize - oldSize, '\n')) && syncFile(file))) {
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

// Whether target names the file of that identity now: Other when another
// file or none is there, Unknown when that cannot be told.
enum class Named { Same, Other, Unknown };
Named whatTargetNames(const std::string& target, const FileIdentity& identity) {
  OpenedFile opened = openForReading(target);
  if (opened.Result != Opening::Open) {
    return opened.Result == Opening::Missing ? Named::Other : Named::Unknown;
  }
  std::optional<FileFacts> facts = factsOf(opened.File, target);
  closeFile(opened.File);
  if (!facts) {
    return Named::Unknown;
  }
  return facts->Identity == identity ? Named::Same : Named::Other;
}

// Rewrites the file where it lies: the fallback where the directory takes no
// new file or lets none be replaced. Only a file that holds what the run
// knows (or nothing), looked at right before it is written, that the name
// still names and that shares its bytes with no other name, is written; and
// where another program put a new file in its place meanwhile, the rewrite
// reached no file and fails.
bool rewriteInPlace(const std::string& target, std::string_view content,
                    const std::optional<std::string>& known) {
  std::optional<FileHandle> file = openForRewrite(target);
  if (!file) {
    return false;
  }
  std::optional<FileFacts> facts = factsOf(*file, target);
  std::optional<std::string> old;
  if (facts && !facts->Linked && whatTargetNames(target, facts->Identity) == Named::Same) {
    old = readRest(*file);
  }
  const bool ok = old && (old->empty() || old == known) && rewriteOpenFile(*file, *old, content) &&
                  whatTargetNames(target, facts->Identity) != Named::Other;
  // The rewrite was flushed before the close: an error the close reports
  // takes nothing back, and the file holds the content.
  closeFile(*file);
  return ok;
}

// The save itself, in the turn of this copy of the program.
SaveOutcome saveInTurn(const std::string& path, const std::string& target, std::string_view content,
                       const std::optional<std::string>& known) {
  SaveOutcome outcome;
  const Look look = lookAt(target, known);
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
      std::optional<std::string> copy = keepCopy(path, target);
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

bool reachedFile(Saved saved) {
  switch (saved) {
    case Saved::Lasting:
    case Saved::Unsure:
      return true;
    case Saved::Failed:
      return false;
  }
  return false;
}

SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known) {
  const std::optional<std::string> target = targetOf(path);
  if (!target) {
    return {};
  }
  std::optional<Turn> turn = takeTurn(*target);
  if (!turn) {
    return {};
  }
  SaveOutcome outcome = saveInTurn(path, *target, content, known);
  giveTurnBack(*turn);
  return outcome;
}
