// The portable part of the files: paths, reading in pieces, and the policy of
// a save (the temporary file's name, which stale temporaries may go, when the
// file is rewritten in place).
#include "files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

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

}  // namespace

std::string pathBeside(const std::string& path, std::string_view name) {
  return fromPath(toPath(path).parent_path() / toPath(name));
}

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
  char buffer[65536];
  for (;;) {
    long got = readNext(file, buffer, sizeof buffer);
    if (got < 0) {
      found = FileRead::Unreadable;
      break;
    }
    if (got == 0) {
      break;
    }
    sink(context, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  closeFile(file);
  return found;
}

// ---- Replacing a file ---------------------------------------------------------------

namespace {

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
  std::string directory = fromPath(toPath(target).parent_path());
  for (const std::string& entry : fileNamesIn(directory.empty() ? "." : directory)) {
    std::optional<std::uint64_t> owner = temporaryOwner(entry, name);
    if (owner && (*owner == currentProcessId() || processHasEnded(*owner))) {
      removeFile(pathBeside(target, entry));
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
// new file. Room for the new content is claimed before a byte changes, and
// on a failure the old content is put back as far as possible.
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
  bool ok = true;
  if (content.size() > oldSize && !claimRoom(file, content.size())) {
    setFileSize(file, oldSize);
    ok = false;
  }
  // Padded with line feeds to the old length, the new content is whole
  // lines at every moment: stopped before the cut, the file reads as the new
  // presets and blank lines.
  if (ok && !(writeAt(file, 0, content) && padWithLineFeeds(file, content.size(), oldSize) &&
              syncFile(file) && setFileSize(file, content.size()) && syncFile(file))) {
    ok = false;
    if (restorable && writeAt(file, 0, old) && setFileSize(file, oldSize)) {
      syncFile(file);
    }
  }
  return closeFile(file) && ok;
}

}  // namespace

bool replaceFile(const std::string& path, std::string_view content, bool inPlace) {
  const std::string target = targetOf(path);
  if (target.empty()) {
    return false;
  }
  const Existing existing = probeExisting(target);
  if (existing == Existing::Kept) {
    return false;
  }
  const std::string name = fromPath(toPath(target).filename());
  removeStaleTemporaries(target, name);
  const std::string temporary = pathBeside(
      target, temporaryPrefix(name) + std::to_string(currentProcessId()) + std::string(TemporarySuffix));
  SaveStep step = writeTemporary(temporary, target, existing, content);
  if (step == SaveStep::Done) {
    step = moveOver(temporary, target);
    if (step == SaveStep::Done) {
      return true;
    }
  }
  removeFile(temporary);
  // A directory that takes no new file, or lets no file be replaced: the file
  // itself may still be written. Any other failure keeps the old file.
  return inPlace && step == SaveStep::Refused && existing == Existing::Writable &&
         rewriteInPlace(target, content);
}

// ---- Keeping a copy -----------------------------------------------------------------

namespace {

// Copies the bytes of the file at from into a new file at to, flushed to disk.
CopyKept copyBytes(const std::string& from, const std::string& to) {
  FileRead found = FileRead::Read;
  FileHandle source = openForReading(from, found);
  if (!isOpen(source)) {
    return CopyKept::Failed;
  }
  bool taken = false;
  FileHandle copy = createNewFile(to, taken);
  if (!isOpen(copy)) {
    closeFile(source);
    return taken ? CopyKept::NameTaken : CopyKept::Failed;
  }
  char buffer[65536];
  std::uint64_t offset = 0;
  bool ok = true;
  for (;;) {
    long got = readNext(source, buffer, sizeof buffer);
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!writeAt(copy, offset, std::string_view(buffer, static_cast<std::size_t>(got)))) {
      ok = false;
      break;
    }
    offset += static_cast<std::uint64_t>(got);
  }
  closeFile(source);
  ok = syncFile(copy) && ok;
  ok = closeFile(copy) && ok;
  if (!ok) {
    removeFile(to);
    return CopyKept::Failed;
  }
  return CopyKept::Kept;
}

}  // namespace

CopyKept keepCopy(const std::string& path, const std::string& copyPath) {
  const std::string target = targetOf(path);
  if (target.empty()) {
    return CopyKept::Failed;
  }
  CopyKept kept = CopyKept::Kept;
  switch (linkFile(target, copyPath)) {
    case LinkMade::Made:
      break;
    case LinkMade::NameTaken:
      return CopyKept::NameTaken;
    case LinkMade::Failed:
      // A file system without hard links (FAT, exFAT), or another one.
      kept = copyBytes(target, copyPath);
      break;
  }
  if (kept == CopyKept::Kept && !syncDirectoryOf(copyPath)) {
    removeFile(copyPath);
    return CopyKept::Failed;
  }
  return kept;
}
