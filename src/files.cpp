// The portable part of the files: paths, reading in pieces, and the policy of
// a save (taking turns, the look at the file, the copy, the temporary file,
// which stale temporaries may go, when the file is rewritten in place).
#include "files.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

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

bool removeFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::remove(toPath(path), error);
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
    long got = readNext(file, buffer, sizeof buffer);
    if (got < 0) {
      return FileRead::Unreadable;
    }
    if (got == 0 || !sink(context, std::string_view(buffer, static_cast<std::size_t>(got)))) {
      return FileRead::Read;
    }
  }
}

}  // namespace

FileRead readFileInPieces(const std::string& path, PieceSink sink, void* context) {
  const std::string target = targetOf(path);
  if (target.empty()) {
    return FileRead::Unreadable;
  }
  FileRead found = FileRead::Read;
  FileHandle file = openForReading(target, found);
  if (!isOpen(file)) {
    return found;
  }
  found = readOpenFile(file, sink, context);
  closeFile(file);
  return found;
}

std::optional<std::uint64_t> fileSizeHint(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(toPath(path), error);
  if (error) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size);
}

std::string lockFileName(std::string_view name) { return "." + std::string(name) + ".lock"; }

// ---- Taking turns -------------------------------------------------------------------

namespace {

// Takes the lock that every copy of the program takes before it saves the
// target: on the lock file beside it, or, where that can be neither opened
// nor made (a directory that takes no new file), on the target itself.
// Waits at most SaveTurnWaitMs for another copy's save. Not open when the
// turn could not be had.
FileHandle takeTurn(const std::string& target) {
  FileHandle lock = openLockFile(pathBeside(target, lockFileName(fileNameOf(target))));
  if (!isOpen(lock)) {
    FileRead found = FileRead::Read;
    lock = openForReading(target, found);
    if (!isOpen(lock)) {
      return lock;
    }
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(SaveTurnWaitMs);
  for (;;) {
    switch (tryLock(lock)) {
      case LockTry::Taken:
        return lock;
      case LockTry::Failed:
        closeFile(lock);
        return FileHandle{};
      case LockTry::Busy:
        break;
    }
    if (Clock::now() >= deadline) {
      closeFile(lock);
      return FileHandle{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- The look at the file -----------------------------------------------------------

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
  FileRead found = FileRead::Read;
  FileHandle file = openForReading(target, found);
  if (!isOpen(file)) {
    look.State = found == FileRead::Missing ? Found::Missing : Found::LeftAlone;
    return look;
  }
  look.Facts = factsOf(file, target);
  look.State = look.Facts.Writable ? Found::Usable : Found::LeftAlone;
  if (look.State == Found::Usable && look.Facts.Size > 0) {
    if (!known || known->size() != look.Facts.Size) {
      look.MustKeep = true;
    } else {
      Comparison comparison{*known};
      if (readOpenFile(file, comparePiece, &comparison) != FileRead::Read) {
        look.State = Found::LeftAlone;  // what it holds is unknown
      }
      look.MustKeep = !comparison.Same || comparison.At != known->size();
    }
  }
  closeFile(file);
  return look;
}

// ---- Keeping a copy -----------------------------------------------------------------

// The local time as YYYYMMDD-HHMMSS.
std::string localTimeStamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  char text[32] = "";
  if (local == nullptr || std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", local) == 0) {
    return "00000000-000000";
  }
  return text;
}

enum class Copied { Done, NameTaken, Failed };

// Makes the bytes of the file at path reach the disk.
bool syncFileAt(const std::string& path) {
  FileHandle file = openForRewrite(path);
  if (!isOpen(file)) {
    return false;
  }
  const bool synced = syncFile(file);
  return closeFile(file) && synced;
}

// Keeps the regular file target under copyPath: a hard link, or where the
// file system has none (FAT, exFAT) a copy of its bytes flushed to disk. An
// existing file at copyPath is never replaced.
Copied copyFile(const std::string& target, const std::string& copyPath) {
  std::error_code error;
  std::filesystem::create_hard_link(toPath(target), toPath(copyPath), error);
  if (error == std::errc::file_exists) {
    return Copied::NameTaken;
  }
  if (error) {
    error.clear();
    std::filesystem::copy_file(toPath(target), toPath(copyPath), std::filesystem::copy_options::none, error);
    if (error == std::errc::file_exists) {
      return Copied::NameTaken;
    }
    if (error || !syncFileAt(copyPath)) {
      removeFile(copyPath);
      return Copied::Failed;
    }
  }
  if (!syncDirectoryOf(copyPath)) {
    removeFile(copyPath);
    return Copied::Failed;
  }
  return Copied::Done;
}

// Keeps the target beside path under a new name: its name, or empty when no
// copy could be kept.
std::string keepCopy(const std::string& path, const std::string& target, std::string_view copyPrefix) {
  const std::string stamp = localTimeStamp();
  const std::string extension = fromPath(toPath(path).extension());
  for (int number = 1; number <= 1000; ++number) {
    std::string name = std::string(copyPrefix) + stamp;
    if (number > 1) {
      name += "-" + std::to_string(number);
    }
    name += extension;
    switch (copyFile(target, pathBeside(path, name))) {
      case Copied::Done:
        return name;
      case Copied::NameTaken:
        continue;
      case Copied::Failed:
        return {};
    }
  }
  return {};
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
  std::filesystem::path directory = toPath(target).parent_path();
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory.empty() ? "." : directory, error), end;
       !error && entry != end; entry.increment(error)) {
    std::optional<std::uint64_t> owner = temporaryOwner(fromPath(entry->path().filename()), name);
    std::error_code notFile;
    if (owner && (*owner == currentProcessId() || processHasEnded(*owner)) && !entry->is_directory(notFile) &&
        !notFile) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
    }
  }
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

// Rewrites the file where it lies: the fallback where the directory takes no
// new file or lets none be replaced. Only old or new bytes are ever written,
// and on a failure the old content is put back as far as possible.
bool rewriteInPlace(const std::string& target, std::string_view content) {
  FileHandle file = openForRewrite(target);
  if (!isOpen(file)) {
    return false;
  }
  std::uint64_t oldSize = 0;
  if (!fileSizeOf(file, oldSize)) {
    closeFile(file);
    return false;
  }
  std::string old(static_cast<std::size_t>(oldSize), '\0');
  std::size_t have = 0;
  while (have < old.size()) {
    long got = readAt(file, have, old.data() + have, old.size() - have);
    if (got <= 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  const bool restorable = have == old.size();
  const std::uint64_t newSize = content.size();
  bool ok = true;
  // The room for a longer content is taken first, with line feeds that read
  // as blank lines: a full disk fails here, before a byte of the old content
  // changes.
  if (newSize > oldSize && !(padWithLineFeeds(file, oldSize, newSize) && syncFile(file))) {
    setFileSize(file, oldSize);
    ok = false;
  }
  // Padded with line feeds to the old length, the new content is whole
  // lines at every moment: stopped before the cut, the file reads as the new
  // presets and blank lines.
  if (ok && !(writeAt(file, 0, content) && padWithLineFeeds(file, newSize, oldSize) && syncFile(file) &&
              (newSize >= oldSize || (setFileSize(file, newSize) && syncFile(file))))) {
    ok = false;
    if (restorable && writeAt(file, 0, old) && setFileSize(file, oldSize)) {
      syncFile(file);
    }
  }
  return closeFile(file) && ok;
}

// The save itself, in the turn of this copy of the program.
SaveOutcome saveInTurn(const std::string& path, const std::string& target, std::string_view content,
                       const std::optional<std::string>& known, std::string_view copyPrefix) {
  SaveOutcome outcome;
  const Look look = lookAt(target, known);
  if (look.State == Found::LeftAlone || (look.MustKeep && !look.Facts.Replaceable)) {
    return outcome;  // nothing is done, and no copy kept
  }
  // Only a file that holds what the run knows, and shares its bytes with no
  // other name, may be written where it lies.
  const bool inPlace = look.State == Found::Usable && !look.MustKeep && !look.Facts.Linked;
  const std::string name = fileNameOf(target);
  removeStaleTemporaries(target, name);
  const std::string temporary = pathBeside(
      target, temporaryPrefix(name) + std::to_string(currentProcessId()) + std::string(TemporarySuffix));
  SaveStep step = writeTemporary(temporary, target, look.State == Found::Usable, content);
  if (step == SaveStep::Done && look.MustKeep) {
    outcome.CopyName = keepCopy(path, target, copyPrefix);
    if (outcome.CopyName.empty()) {
      removeFile(temporary);
      return outcome;
    }
  }
  if (step == SaveStep::Done) {
    step = moveOver(temporary, target);
    if (step == SaveStep::Done || step == SaveStep::Unsure) {
      outcome.Result = step == SaveStep::Done ? Saved::Lasting : Saved::Unsure;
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
  // itself may still be written. Any other failure keeps the old file.
  if (step == SaveStep::Refused && inPlace && rewriteInPlace(target, content)) {
    outcome.Result = Saved::Lasting;
  }
  return outcome;
}

}  // namespace

SaveOutcome saveFile(const std::string& path, std::string_view content,
                     const std::optional<std::string>& known, std::string_view copyPrefix) {
  const std::string target = targetOf(path);
  if (target.empty()) {
    return {};
  }
  FileHandle turn = takeTurn(target);
  if (!isOpen(turn)) {
    return {};
  }
  SaveOutcome outcome = saveInTurn(path, target, content, known, copyPrefix);
  releaseLock(turn);
  return outcome;
}
