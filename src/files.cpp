// The portable part of the files, the save's policy above all, over the
// platform's primitives alone.
#include "files.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "console.h"
#include "files-platform.h"

namespace {

// Paths are UTF-8; std::filesystem takes and gives them as such only through
// char8_t (a plain string would be read in the code page on Windows).
std::filesystem::path toPath(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string fromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string fileNameOf(const std::string& path) { return fromPath(toPath(path).filename()); }

// "." for a bare name.
std::string directoryOf(const std::string& path) {
  const std::filesystem::path directory = toPath(path).parent_path();
  return directory.empty() ? "." : fromPath(directory);
}

// What opening a file for reading found, where it could not be opened.
Found foundOf(const OpenedFile& opened) {
  return opened.Result == Step::Missing ? Found::Missing : Found::Unreadable;
}

// Reads an open file in pieces to its end, or until sink (given each piece)
// wants no more.
template <typename Sink>
Found readOpenFile(FileHandle file, Sink sink) {
  char buffer[65536];
  for (;;) {
    const std::optional<std::size_t> got = readNext(file, buffer, sizeof buffer);
    if (!got) {
      return Found::Unreadable;
    }
    if (*got == 0 || !sink(std::string_view(buffer, *got))) {
      return Found::File;
    }
  }
}

// A kept copy's name around its time and number.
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

std::string pathBeside(const std::string& path, std::string_view name) {
  return fromPath(toPath(path).parent_path() / toPath(name));
}

FileContent readWholeFile(const std::string& path, std::size_t longest) {
  const std::optional<std::string> target = targetOf(path);
  if (!target) {
    return {Found::Unreadable, {}};
  }
  OpenedFile opened = openForReading(*target);
  if (opened.Result != Step::Done) {
    return {foundOf(opened), {}};
  }
  const std::optional<FileFacts> facts = factsOf(opened.File, *target);
  FileContent content{facts ? Found::TooLong : Found::Unreadable, {}};
  if (facts && facts->Size <= longest) {
    content.Bytes.reserve(static_cast<std::size_t>(facts->Size));
    // The file may grow while it is read: longest + 1 bytes at most are taken.
    const Found read = readOpenFile(opened.File, [&content, longest](std::string_view piece) {
      content.Bytes.append(piece.substr(0, longest + 1 - content.Bytes.size()));
      return content.Bytes.size() <= longest;
    });
    content.Result = read == Found::File && content.Bytes.size() > longest ? Found::TooLong : read;
  }
  closeFile(opened.File);
  if (content.Result != Found::File) {
    content.Bytes = std::string();
  }
  return content;
}

std::string lockFileName(std::string_view name) { return "." + std::string(name) + ".lock"; }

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

namespace {

// ---- Taking turns -------------------------------------------------------------------

// The locks of a turn: the folder's, the lock file's, or both.
struct Turn {
  std::optional<FileHandle> Folder;
  std::optional<FileHandle> LockFile;
};

// Tries the lock until it is taken or the deadline passes. One that cannot be
// taken at all (no locks there) is let go and done without: false only when
// the deadline passed.
bool holdLock(std::optional<FileHandle>& lock, Step (*tryTaking)(FileHandle), void (*letGo)(FileHandle),
              std::uint64_t deadline) {
  if (!lock) {
    return true;
  }
  Step tried = tryTaking(*lock);
  while (tried == Step::Busy && steadyMilliseconds() < deadline) {
    sleepMilliseconds(5);
    tried = tryTaking(*lock);
  }
  if (tried != Step::Done) {
    letGo(*lock);
    lock.reset();
  }
  return tried != Step::Busy;
}

void giveTurnBack(Turn& turn) {
  if (turn.LockFile) {
    releaseLock(*turn.LockFile);
  }
  if (turn.Folder) {
    releaseFolderLock(*turn.Folder);
  }
}

// The turn of saveFile's contract; nothing when it could not be had.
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

// ---- Trying again -------------------------------------------------------------------

// Does the step until it goes any way but Busy, or until a try begun
// HeldRetryMs or later after its first refusal is Busy too.
template <typename Attempt>
Step retried(Attempt attempt) {
  Step step = attempt();
  if (step != Step::Busy) {
    return step;
  }
  const std::uint64_t first = steadyMilliseconds();
  for (;;) {
    sleepMilliseconds(HeldRetryPauseMs);
    const bool last = steadyMilliseconds() - first >= static_cast<std::uint64_t>(HeldRetryMs);
    step = attempt();
    if (step != Step::Busy || last) {
      return step;
    }
  }
}

Step removedName(const std::string& path) {
  return retried([&] { return removeFile(path); });
}

// ---- The looks at the file ----------------------------------------------------------

// What the save found at a name: Missing, a regular File, or Unreadable (any
// other, or bytes that could not be compared: never written, never Missing).
struct Look {
  Found State = Found::Missing;
  FileFacts Facts;        // of a File
  bool MustKeep = false;  // a File that holds bytes the run does not know
};

Look lookAt(const std::string& path, const std::optional<std::string>& known) {
  Look look;
  OpenedFile opened = openForReading(path);
  if (opened.Result != Step::Done) {
    look.State = foundOf(opened);
    return look;
  }
  const std::optional<FileFacts> facts = factsOf(opened.File, path);
  look.State = facts ? Found::File : Found::Unreadable;
  look.Facts = facts.value_or(FileFacts{});
  if (facts && facts->Size > 0) {
    if (!known || known->size() != facts->Size) {
      look.MustKeep = true;
    } else {
      // Compared piece by piece, up to the first difference.
      std::string_view left = *known;
      bool same = true;
      if (readOpenFile(opened.File, [&left, &same](std::string_view piece) {
            same = left.starts_with(piece);
            left.remove_prefix(same ? piece.size() : 0);
            return same;
          }) != Found::File) {
        look.State = Found::Unreadable;
      }
      look.MustKeep = !same || !left.empty();
    }
  }
  closeFile(opened.File);
  return look;
}

// Looks at the file until no other program holds it from being replaced,
// where it holds what the run does not know: a copy is kept only for a
// replacement that can happen. Busy when it is held still.
Step lookWhenLetGo(Look& look, const std::string& path, const std::optional<std::string>& known) {
  return retried([&] {
    look = lookAt(path, known);
    return look.State == Found::File && look.MustKeep && look.Facts.Held ? Step::Busy : Step::Done;
  });
}

// A regular file that may be written: the save may replace or write it.
bool isUsable(const Look& look) { return look.State == Found::File && look.Facts.Writable; }

// Anything else that is there is never written.
bool isLeftAlone(const Look& look) { return look.State != Found::Missing && !isUsable(look); }

// Whether path names that file now (a look that knows nothing reads no
// byte); what cannot be told counts as no.
bool stillNames(const std::string& path, const FileIdentity& identity) {
  const Look look = lookAt(path, std::nullopt);
  return look.State == Found::File && look.Facts.Identity == identity;
}

// ---- The temporary file -------------------------------------------------------------

constexpr std::string_view TemporarySuffix = ".tmp";

std::string temporaryPrefix(std::string_view name) { return "." + std::string(name) + "."; }

// The process whose temporary file of the file name entry is
// (".<name>.<process>.<save>.tmp", or ".<name>.<process>.tmp" as earlier
// versions named it), or nothing when it is none.
std::optional<std::uint64_t> temporaryOwner(std::string_view entry, std::string_view name) {
  const std::string prefix = temporaryPrefix(name);
  if (entry.size() <= prefix.size() + TemporarySuffix.size() || !entry.starts_with(prefix) ||
      !entry.ends_with(TemporarySuffix)) {
    return std::nullopt;
  }
  const std::string_view numbers =
      entry.substr(prefix.size(), entry.size() - prefix.size() - TemporarySuffix.size());
  const char* end = numbers.data() + numbers.size();
  std::uint64_t owner = 0;
  auto [stop, error] = std::from_chars(numbers.data(), end, owner);
  if (error == std::errc{} && stop != end && *stop == '.') {
    std::uint64_t save = 0;
    const auto [saveStop, saveError] = std::from_chars(stop + 1, end, save);
    stop = saveError == std::errc{} ? saveStop : numbers.data();
  }
  if (error != std::errc{} || stop != end || owner == 0) {
    return std::nullopt;
  }
  return owner;
}

// Removes the target's temporary files of processes that ended, and this
// process's earlier ones.
void removeStaleTemporaries(const std::string& target, std::string_view name) {
  const std::optional<std::vector<std::string>> entries = namesIn(directoryOf(target));
  if (!entries) {
    return;
  }
  for (const std::string& entry : *entries) {
    const std::optional<std::uint64_t> owner = temporaryOwner(entry, name);
    if (owner && (*owner == currentProcessId() || processHasEnded(*owner))) {
      removedName(pathBeside(target, entry));
    }
  }
}

// The saves of this run, counted for the names of their temporary files.
struct SaveCount {
  std::uint64_t Made = 0;
};
SaveCount saveCount;

struct Temporary {
  Step Result = Step::Failed;
  FileHandle File;  // open when Result is Done
  std::string Path;
};

// Makes a new temporary file beside the target, open for writing.
Temporary makeTemporary(const std::string& target, std::string_view name) {
  Temporary made;
  for (int tries = 0; tries < 100; ++tries) {
    made.Path = pathBeside(target, temporaryPrefix(name) + std::to_string(currentProcessId()) + "." +
                                       std::to_string(++saveCount.Made) + std::string(TemporarySuffix));
    OpenedFile file;
    made.Result = retried([&] { return (file = createNewFile(made.Path)).Result; });
    made.File = file.File;
    if (made.Result != Step::Exists) {
      break;
    }
  }
  return made;
}

void discardTemporary(const Temporary& temporary) {
  retried([&] { return discardNewFile(temporary.File, temporary.Path); });
  closeFile(temporary.File);
}

// ---- Keeping a copy -----------------------------------------------------------------

bool copyBytes(FileHandle in, FileHandle out) {
  std::uint64_t at = 0;
  bool written = true;
  const Found read = readOpenFile(in, [out, &at, &written](std::string_view piece) {
    written = writeAt(out, at, piece);
    at += piece.size();
    return written;
  });
  return read == Found::File && written;
}

// Copies the regular file at from to a new file at copyPath, flushed: where
// the file system has no hard links (FAT, exFAT). The bytes go under a
// temporary name first, so that no copy is ever seen half written.
Step copyByBytes(const std::string& from, const std::string& copyPath, std::string_view name) {
  const Temporary copy = makeTemporary(copyPath, name);
  if (copy.Result != Step::Done) {
    return Step::Failed;
  }
  OpenedFile original = openForReading(from);
  const bool copied =
      original.Result == Step::Done && copyBytes(original.File, copy.File) && syncFile(copy.File);
  if (original.Result == Step::Done) {
    closeFile(original.File);
  }
  const Step moved =
      copied ? retried([&] { return moveNewFile(copy.File, copy.Path, copyPath, false); }) : Step::Failed;
  if (moved != Step::Done) {
    discardTemporary(copy);
    return moved == Step::Exists ? Step::Exists : Step::Failed;
  }
  return closeFile(copy.File) ? Step::Done : Step::Failed;
}

// Keeps the regular file at from under copyPath, never replacing a file
// there: a hard link (linked), else a copy of its bytes.
Step keepUnder(const std::string& from, const std::string& copyPath, std::string_view name, bool& linked) {
  Step kept = retried([&] { return linkFile(from, copyPath); });
  linked = kept == Step::Done;
  if (kept == Step::Unsupported) {
    kept = copyByBytes(from, copyPath, name);
  }
  if (kept == Step::Done && !syncDirectoryOf(copyPath)) {
    removedName(copyPath);
    return Step::Failed;
  }
  return kept;
}

struct KeptCopy {
  std::string Name;
  bool Linked = false;  // a hard link, which shares the bytes written later
};

// Keeps the file at from beside path under a new name, or nothing.
std::optional<KeptCopy> keepCopy(const std::string& path, const std::string& from) {
  std::tm unknown{};
  unknown.tm_mday = 1;  // 1900-01-01, should the local time not be told
  const std::tm time = localTimeNow().value_or(unknown);
  const std::string fileName = fileNameOf(path);
  for (int number = 1; number <= 1000; ++number) {
    const std::string name = keptCopyName(fileName, time, number);
    bool linked = false;
    switch (keepUnder(from, pathBeside(path, name), fileName, linked)) {
      case Step::Done:
        return KeptCopy{name, linked};
      case Step::Exists:
        continue;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- Replacing the file -------------------------------------------------------------

// What a replacement found and kept on its way.
struct Replacing {
  const std::string& Path;  // as the run names it, for the copies
  const std::string& Target;
  const std::optional<std::string>& Known;
  bool MustKeep = false;               // the first look found bytes the run does not know
  std::optional<FileIdentity> Linked;  // the file a hard link was kept of
  std::string CopyName;                // the last copy kept
  bool KeepTemporary = false;          // it holds another's writes, not copied
};

// Keeps a copy of the file that the look found at from, unless a hard link
// to that very file was kept already (a copy of bytes may be older than what
// it holds now). An earlier copy stays: it holds what another program wrote
// before it put this file in its place.
bool keepOnce(Replacing& replacing, const std::string& from, const Look& look) {
  if (replacing.Linked == look.Facts.Identity) {
    return true;
  }
  const std::optional<KeptCopy> copy = keepCopy(replacing.Path, from);
  if (!copy) {
    return false;
  }
  replacing.CopyName = copy->Name;
  if (copy->Linked) {
    replacing.Linked = look.Facts.Identity;
  }
  return true;
}

// After the exchange, the file taken away has the temporary name: what the
// run did not know of it (or could not read) is kept as a copy before that
// name goes. Where no copy can be kept, the names are swapped back and the
// save fails; this save's file, back under the temporary name, is kept too
// where another program wrote to it in between.
Step keepDisplaced(Replacing& replacing, const Temporary& temporary, std::string_view content) {
  const Look displaced = lookAt(temporary.Path, replacing.Known);
  if (displaced.State == Found::Missing) {
    return Step::Done;
  }
  bool kept = true;
  if (displaced.State == Found::File) {
    kept = !displaced.MustKeep || keepOnce(replacing, temporary.Path, displaced);
  } else if (const std::optional<KeptCopy> copy = keepCopy(replacing.Path, temporary.Path)) {
    replacing.CopyName = copy->Name;
  } else {
    kept = false;
  }
  if (kept) {
    removedName(temporary.Path);
    return Step::Done;
  }
  if (retried([&] { return exchangeFiles(temporary.Path, replacing.Target); }) != Step::Done) {
    // Not swapped back: the file is this save's, and what was taken away
    // stays under the temporary name, beside the last look's copy, if any.
    return Step::Done;
  }
  const Look ours = lookAt(temporary.Path, std::string(content));
  if (ours.State != Found::Missing && (ours.State != Found::File || ours.MustKeep)) {
    replacing.KeepTemporary = !keepCopy(replacing.Path, temporary.Path).has_value();
  }
  return Step::Failed;
}

// Gives the written temporary file the target's name in one step, after the
// last look; after an exchange, the file taken away is looked at once more.
Step replaceOnce(Replacing& replacing, const Temporary& temporary, std::string_view content) {
  for (int tries = 0; tries < 100; ++tries) {
    Look again;
    if (lookWhenLetGo(again, replacing.Target, replacing.Known) == Step::Busy) {
      return Step::Busy;
    }
    const bool mustKeep = again.State == Found::File && (replacing.MustKeep || again.MustKeep);
    if (isLeftAlone(again) ||
        (mustKeep && (!again.Facts.Replaceable || !keepOnce(replacing, replacing.Target, again)))) {
      return Step::Failed;
    }
    Step step = Step::Exists;
    if (again.State == Found::Missing) {
      step = retried([&] { return moveNewFile(temporary.File, temporary.Path, replacing.Target, false); });
    } else {
      step = retried([&] { return exchangeFiles(temporary.Path, replacing.Target); });
      if (step == Step::Done) {
        step = keepDisplaced(replacing, temporary, content);
      } else if (step == Step::Unsupported) {
        step = retried([&] { return moveNewFile(temporary.File, temporary.Path, replacing.Target, true); });
      }
    }
    // A file that came or went meanwhile is looked at again.
    if (step != Step::Exists && step != Step::Missing) {
      return step;
    }
  }
  return Step::Failed;
}

// The writes of a rewrite in place, the endings held off; on a failure the
// old content is put back as far as it can be. Padded with line feeds, the
// new content is whole lines at every moment. The room for a longer one is
// taken first, so that a full disk fails before a byte of the old content
// changes. The cut comes last, for a longer content too: what another program
// added since the read would otherwise stay behind it.
bool rewriteOpenFile(FileHandle file, const std::string& old, std::string_view content) {
  const std::uint64_t oldSize = old.size();
  const std::uint64_t newSize = content.size();
  std::string padded(content);
  padded.append(newSize < oldSize ? oldSize - newSize : 0, '\n');
  holdEndings();
  bool ok =
      newSize <= oldSize || (writeAt(file, oldSize, std::string(newSize - oldSize, '\n')) && syncFile(file));
  if (!ok) {
    setFileSize(file, oldSize);
  } else if (!(writeAt(file, 0, padded) && syncFile(file) && setFileSize(file, newSize) && syncFile(file))) {
    ok = false;
    if (writeAt(file, 0, old) && setFileSize(file, oldSize)) {
      syncFile(file);
    }
  }
  releaseEndings();
  return ok;
}

// Rewrites the file where it lies, as saveFile's contract says: only a file
// that shares its bytes with no other name, that the name still names, and
// that holds what the run knows (or nothing) as read right before the
// writes. Where the name names another afterwards, or that cannot be told,
// the old content is put back.
Step rewriteInPlace(const std::string& target, std::string_view content,
                    const std::optional<std::string>& known) {
  OpenedFile file;
  const Step opened = retried([&] { return (file = openForRewrite(target)).Result; });
  if (opened != Step::Done) {
    return opened;
  }
  const std::optional<FileFacts> facts = factsOf(file.File, target);
  std::string old;
  const auto append = [&old](std::string_view piece) {
    old.append(piece);
    return true;
  };
  bool ok = facts && !facts->Linked && stillNames(target, facts->Identity) &&
            readOpenFile(file.File, append) == Found::File && (old.empty() || old == known) &&
            rewriteOpenFile(file.File, old, content);
  if (ok && !stillNames(target, facts->Identity)) {
    ok = false;
    rewriteOpenFile(file.File, std::string(content), old);
  }
  // All was flushed: an error the close reports takes nothing back.
  closeFile(file.File);
  return ok ? Step::Done : Step::Failed;
}

// The save itself, in this copy's turn.
SaveOutcome saveInTurn(const std::string& path, const std::string& target, std::string_view content,
                       const std::optional<std::string>& known) {
  Look look;
  if (lookWhenLetGo(look, target, known) == Step::Busy) {
    return {Saved::InUse, {}};
  }
  if (isLeftAlone(look) || (look.MustKeep && !look.Facts.Replaceable)) {
    return {};  // nothing is done, and no copy kept
  }
  const std::string name = fileNameOf(target);
  removeStaleTemporaries(target, name);
  const Temporary temporary = makeTemporary(target, name);
  Step step = temporary.Result;
  Replacing replacing{path, target, known, look.MustKeep, std::nullopt, {}};
  if (step == Step::Done) {
    const bool written = (look.State != Found::File || takeOverFacts(temporary.File, target)) &&
                         writeAt(temporary.File, 0, content) && syncFile(temporary.File);
    step = written ? replaceOnce(replacing, temporary, content) : Step::Failed;
    if (step == Step::Done) {
      closeFile(temporary.File);
      // The file is the new one; only its lasting rests on the directory.
      return {syncDirectoryOf(target) ? Saved::Lasting : Saved::Unsure, replacing.CopyName};
    }
    if (replacing.KeepTemporary) {
      closeFile(temporary.File);
    } else {
      discardTemporary(temporary);
    }
    if (!replacing.CopyName.empty()) {
      // Kept for a replacement that did not happen: the file is still whole.
      removedName(pathBeside(path, replacing.CopyName));
    }
  }
  // Where the directory refuses by its permissions, the file itself may
  // still be written; never one that another program holds (that is told).
  if (step == Step::Refused && isUsable(look) && !look.MustKeep) {
    step = rewriteInPlace(target, content, known);
    if (step == Step::Done) {
      // The content is on disk; its name too, unless an earlier save gave it
      // and the directory was not flushed then.
      return {syncDirectoryOf(target) ? Saved::Lasting : Saved::Unsure, {}};
    }
  }
  return {step == Step::Busy ? Saved::InUse : Saved::Failed, {}};
}

}  // namespace

bool reachedFile(Saved saved) {
  switch (saved) {
    case Saved::Lasting:
    case Saved::Unsure:
      return true;
    case Saved::Failed:
    case Saved::InUse:
      break;
  }
  return false;
}

SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known) {
  const std::optional<std::string> target = targetOf(path);
  std::optional<Turn> turn = target ? takeTurn(*target) : std::nullopt;
  if (!turn) {
    return {};
  }
  SaveOutcome outcome = saveInTurn(path, *target, content, known);
  giveTurnBack(*turn);
  return outcome;
}
