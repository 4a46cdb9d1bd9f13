// The settings file: where it lies, reading it into the presets and writing
// them back.
#include "settings.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "sheet.h"
#include "text.h"

// ---- The settings file ------------------------------------------------------

std::string getConfigFilePath() {
  std::string executable = executablePath();
  if (executable.empty()) {
    return SettingsFileName;
  }
  return pathBeside(executable, SettingsFileName);
}

// ---- Digests -------------------------------------------------------------------

namespace {

// One step of the digest: a word of eight bytes mixed in.
std::uint64_t mixWord(std::uint64_t hash, std::uint64_t word) {
  hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
  return hash ^ (hash >> 29);
}

}  // namespace

void addToDigest(ContentDigest& digest, std::string_view bytes) {
  auto addByte = [&digest](char byte) {
    digest.Word |= static_cast<std::uint64_t>(static_cast<unsigned char>(byte)) << (8 * (digest.Size % 8));
    if (++digest.Size % 8 == 0) {
      digest.Hash = mixWord(digest.Hash, digest.Word);
      digest.Word = 0;
    }
  };
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words where they lie, once the word before is complete.
    for (; digest.Size % 8 != 0 && !bytes.empty(); bytes.remove_prefix(1)) {
      addByte(bytes.front());
    }
    for (; bytes.size() >= 8; bytes.remove_prefix(8)) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data(), 8);
      digest.Hash = mixWord(digest.Hash, word);
      digest.Size += 8;
    }
  }
  for (char byte : bytes) {
    addByte(byte);
  }
}

std::uint64_t finishDigest(const ContentDigest& digest) {
  std::uint64_t hash = mixWord(mixWord(digest.Hash, digest.Word), digest.Size);
  hash = (hash ^ (hash >> 33)) * 0xFF51AFD7ED558CCDu;
  hash = (hash ^ (hash >> 33)) * 0xC4CEB9FE1A85EC53u;
  return hash ^ (hash >> 33);
}

// ---- Reading settings text --------------------------------------------------------

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

void markUnread(SettingsLoad& load) {
  if (load.FirstUnread.size() < 3) {
    load.FirstUnread.push_back(load.LineNumber);
  }
  ++load.UnreadCount;
}

// A number field: an integer text gives its value; any other text gives
// the value of the number rule and makes the line unread.
std::int64_t readNumberField(std::string_view field, bool& unread) {
  field = trim(field);
  if (std::optional<std::int64_t> value = parseInteger(field)) {
    return *value;
  }
  unread = true;
  return parseIntegerLoosely(field);
}

// One line of the settings file (trimmed at its start or not), and whether
// it is longer than the loader reads.
void readSettingsLine(std::string_view line, bool tooLong, SettingsLoad& load) {
  line = trim(line);
  if (line.empty()) {
    return;
  }
  if (line[0] == '#' && !line.starts_with(ActiveNameTag)) {
    return;  // a comment, however long
  }
  if (tooLong) {
    markUnread(load);
    return;
  }
  if (line[0] == '#') {
    load.ActiveName = trim(line.substr(ActiveNameTag.size()));
    return;
  }
  std::size_t first = line.find(',');
  std::size_t second = first == std::string_view::npos ? first : line.find(',', first + 1);
  if (second == std::string_view::npos || line.find(',', second + 1) != std::string_view::npos) {
    markUnread(load);
    return;
  }
  if (load.Counting) {
    ++load.Count;
    return;
  }
  bool unread = false;
  std::int64_t daily = readNumberField(line.substr(first + 1, second - first - 1), unread);
  std::int64_t monthly = readNumberField(line.substr(second + 1), unread);
  if (unread) {
    markUnread(load);
  }
  // The name is made at its size (assigning it to an empty string would give
  // it room for twice as much).
  load.Presets.push_back(Preset{std::string(trim(line.substr(0, first))), daily, monthly});
}

// The length of a whole line without the carriage return before its LF.
std::size_t contentLength(std::size_t bytes, bool endsInCarriageReturn) {
  return bytes - (endsInCarriageReturn ? 1 : 0);
}

// True when the line read so far (trimmed at its start) can be no preset and
// no active-name line, however it goes on: a comment, or four fields.
bool isSkipped(const SettingsLoad& load) {
  if (load.Line.starts_with('#')) {
    return !load.Line.starts_with(ActiveNameTag) && !ActiveNameTag.starts_with(load.Line);
  }
  return load.Commas >= 3;
}

void skipLine(SettingsLoad& load, bool unread) {
  load.Skipping = true;
  load.SkippingUnread = unread;
  load.Line.clear();
  load.Line.shrink_to_fit();
}

// The most that one step of addToLine takes in.
constexpr std::size_t LineStep = 1 << 16;

void addToLine(SettingsLoad& load, std::string_view bytes) {
  while (bytes.size() > LineStep) {
    addToLine(load, bytes.substr(0, LineStep));
    bytes.remove_prefix(LineStep);
  }
  if (bytes.empty()) {
    return;
  }
  load.LineBytes += bytes.size();
  load.LastWasCarriageReturn = bytes.back() == '\r';
  if (load.Skipping) {
    return;
  }
  if (load.Line.empty() && !load.AtFileStart) {
    // White space at the start is dropped as it comes, so a line of it holds
    // nothing. A character not whole yet is no white space and stays.
    bytes = trimStart(bytes);
  }
  // Beyond the longest line (with a CR after it) nothing more is held.
  bytes = bytes.substr(0, LongestSettingsLine + 2 - load.Line.size());
  load.Line.append(bytes);
  load.Commas += std::count(bytes.begin(), bytes.end(), ',');
  if (load.AtFileStart) {
    // A byte-order mark, as Windows editors write it, at the very start of
    // the file is no part of the text.
    if (load.Line.size() < ByteOrderMark.size() && ByteOrderMark.starts_with(load.Line)) {
      return;  // it may still be the mark
    }
    if (load.Line.starts_with(ByteOrderMark)) {
      load.Line.erase(0, ByteOrderMark.size());
      load.LineBytes -= ByteOrderMark.size();
    }
    load.AtFileStart = false;
  }
  load.Line.erase(0, load.Line.size() - trimStart(load.Line).size());
  if (isSkipped(load)) {
    skipLine(load, !load.Line.starts_with('#'));
  } else if (load.Line.size() > LongestSettingsLine + 1) {
    // Longer than the longest line even without a CR at its end, and no
    // comment.
    skipLine(load, true);
  }
}

void endLine(SettingsLoad& load) {
  if (load.Skipping) {
    if (load.SkippingUnread) {
      markUnread(load);
    }
  } else {
    std::string_view line = load.Line;
    bool tooLong = contentLength(load.LineBytes, load.LastWasCarriageReturn) > LongestSettingsLine;
    readSettingsLine(line, tooLong, load);
  }
  load.Line.clear();
  if (load.Line.capacity() > 4096) {
    load.Line.shrink_to_fit();
  }
  load.LineBytes = 0;
  load.LastWasCarriageReturn = false;
  load.Commas = 0;
  load.Skipping = false;
  load.SkippingUnread = false;
  load.AtFileStart = false;
}

}  // namespace

void feedSettings(SettingsLoad& load, std::string_view piece) {
  if (!load.Counting && load.UnreadCount == 0 && !load.SkippingUnread) {
    addToDigest(load.Digest, piece);  // not needed to count, nor once a line was not read
  }
  for (;;) {
    std::size_t lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      addToLine(load, piece);
      return;
    }
    const std::string_view line = piece.substr(0, lf);
    if (load.LineBytes == 0 && !load.AtFileStart) {
      // The whole line is in this piece: read where it lies.
      bool tooLong = contentLength(line.size(), line.ends_with('\r')) > LongestSettingsLine;
      readSettingsLine(line, tooLong, load);
    } else {
      addToLine(load, line);
      endLine(load);
    }
    ++load.LineNumber;
    piece.remove_prefix(lf + 1);
  }
}

bool finishSettings(SettingsLoad& load) {
  if (load.LineBytes > 0) {
    endLine(load);  // a last line without its LF
  }
  presets = std::move(load.Presets);
  load.Presets.clear();
  if (presets.empty()) {
    return false;
  }
  currentPreset = presets.front();
  for (const Preset& preset : presets) {
    if (preset.Name == load.ActiveName) {
      currentPreset = preset;
      break;
    }
  }
  return true;
}

bool loadSettingsText(std::string_view text) {
  SettingsLoad load;
  feedSettings(load, text);
  return finishSettings(load);
}

namespace {

// Set while the last save did not reach the file.
bool lastSaveFailed = false;
// The digest of what the run knows the settings file to hold: after a whole
// load (no file, an empty one, or one whose every line was read and that
// gave a preset) the file's bytes, after a save that reached the file the
// bytes it wrote. None after a load that was not whole.
std::optional<std::uint64_t> knownContent;
// The digest of the content that the latest backup holds, and its name.
std::optional<std::uint64_t> backedUpContent;
std::string backupName;
// The unread lines of the load.
std::uint64_t unreadCount = 0;
std::vector<std::uint64_t> firstUnread;

void feedPiece(void* load, std::string_view piece) { feedSettings(*static_cast<SettingsLoad*>(load), piece); }

void digestPiece(void* digest, std::string_view piece) {
  addToDigest(*static_cast<ContentDigest*>(digest), piece);
}

// Reads the file twice: first its presets are counted, so that the list is
// made once at its size (growing it step by step would take fresh memory for
// it again and again, and each first touch of a page costs), then they are
// read.
FileRead readSettingsFile(const std::string& path, SettingsLoad& load) {
  SettingsLoad counting;
  counting.Counting = true;
  if (readFileInPieces(path, feedPiece, &counting) == FileRead::Read) {
    if (counting.LineBytes > 0) {
      endLine(counting);
    }
    load.Presets.reserve(counting.Count);
  }
  return readFileInPieces(path, feedPiece, &load);
}

std::uint64_t digestOf(std::string_view bytes) {
  ContentDigest digest;
  addToDigest(digest, bytes);
  return finishDigest(digest);
}

}  // namespace

void loadConfig() {
  // What an earlier load of this process knew is gone (the fuzz targets load
  // again and again).
  lastSaveFailed = false;
  knownContent.reset();
  backedUpContent.reset();
  backupName.clear();
  unreadCount = 0;
  firstUnread.clear();
  SettingsLoad load;
  FileRead beside = readSettingsFile(getConfigFilePath(), load);
  FileRead found = beside;
  if (beside != FileRead::Read) {
    // Without a file beside the executable that could be read, the working
    // directory's.
    load = SettingsLoad{};
    found = readSettingsFile(SettingsFileName, load);
  }
  if (found == FileRead::Missing) {
    knownContent = beside == FileRead::Missing ? std::optional(digestOf("")) : std::nullopt;
    return;
  }
  if (found != FileRead::Read) {
    return;  // what the file holds is unknown
  }
  bool loaded = finishSettings(load);
  unreadCount = load.UnreadCount;
  firstUnread = load.FirstUnread;
  if (beside != FileRead::Unreadable && load.UnreadCount == 0 && (loaded || load.Digest.Size == 0)) {
    knownContent = finishDigest(load.Digest);
  }
}

std::string settingsText() {
  std::string text;
  text.append(ActiveNameTag).append(currentPreset.Name).append("\n");
  for (const Preset& preset : presets) {
    text.append(preset.Name)
        .append(",")
        .append(std::to_string(preset.Daily))
        .append(",")
        .append(std::to_string(preset.Monthly))
        .append("\n");
  }
  return text;
}

namespace {

// Keeps the file as it is under a new name beside it, with the local time in
// the name: the name, or empty when no copy could be kept.
std::string keepBackup(const std::string& path) {
  const std::string stamp = localTimeStamp();
  for (int number = 1; number <= 1000; ++number) {
    std::string name = std::string(BackupNamePrefix) + stamp;
    if (number > 1) {
      name += "-" + std::to_string(number);
    }
    name += ".txt";
    switch (keepCopy(path, pathBeside(path, name))) {
      case CopyKept::Kept:
        return name;
      case CopyKept::NameTaken:
        continue;
      case CopyKept::Failed:
        return {};
    }
  }
  return {};
}

// Writes the text to the file: when the file holds what the run does not
// know, a copy of it is kept first, and without that copy nothing is
// written. True when the text reached the file.
bool writeSettings(const std::string& path, const std::string& text) {
  ContentDigest found;
  FileRead read = readFileInPieces(path, digestPiece, &found);
  if (read == FileRead::Unreadable) {
    return false;  // what it holds is unknown: never written over
  }
  bool keep = false;
  if (read == FileRead::Read && found.Size > 0) {
    const std::uint64_t content = finishDigest(found);
    keep = content != knownContent && content != backedUpContent;
    if (keep) {
      std::string name = keepBackup(path);
      if (name.empty()) {
        return false;
      }
      backupName = name;
      backedUpContent = content;
    }
  }
  // A file that was kept is replaced, never rewritten in place: the copy may
  // share its bytes.
  if (!replaceFile(path, text, !keep)) {
    return false;
  }
  knownContent = digestOf(text);
  return true;
}

}  // namespace

void saveConfig() { lastSaveFailed = !writeSettings(getConfigFilePath(), settingsText()); }

void printSaveFailure() {
  if (lastSaveFailed) {
    out(" ※ 設定を保存できませんでした。変更は終了すると失われます。\n");
  }
}

std::string unreadLinesNotice(std::uint64_t count, const std::vector<std::uint64_t>& first) {
  std::string text = " ※ 設定.txt の ";
  for (std::size_t i = 0; i < first.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(first[i]);
  }
  text += " 行目";
  if (count > first.size()) {
    text += "ほか " + std::to_string(count - first.size()) + " 行";
  }
  return text + "を読めませんでした。\n";
}

void printSettingsNotice() {
  if (!backupName.empty()) {
    out(" ※ 書き換える前の設定.txt を " + backupName + " として残しました。\n");
  } else if (unreadCount > 0) {
    out(unreadLinesNotice(unreadCount, firstUnread));
  }
}

bool isStorableName(std::string_view name) {
  return name.find(',') == std::string_view::npos && !name.starts_with('#');
}
