// The settings file: where it lies, reading it into the presets and writing
// them back.
#include "settings.h"

#include <algorithm>
#include <cstddef>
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

// Set while the last save did not reach the file, or its lasting is not sure.
bool lastSaveFailed = false;
// What the run knows the settings file to hold: after a whole load (no file,
// an empty one, or one whose every line was read and that gave a preset) the
// file's bytes, after a save that reached the file the bytes it wrote. None
// after a load that was not whole.
std::optional<std::string> knownContent;
// The name of the latest copy a save kept.
std::string backupName;
// The unread lines of the load.
std::uint64_t unreadCount = 0;
std::vector<std::uint64_t> firstUnread;

// The longest file whose bytes the run keeps, to tell at a save whether the
// file still holds them: a longer one (no settings file comes near it)
// counts as unknown, and is kept as a copy before the first save.
constexpr std::size_t LongestKnownFile = 16 << 20;

// The file's bytes, as far as the run keeps them.
struct FileBytes {
  std::string Bytes;
  bool Whole = true;  // Bytes is the whole file
};

bool takePiece(void* context, std::string_view piece) {
  FileBytes& file = *static_cast<FileBytes*>(context);
  if (file.Whole && file.Bytes.size() + piece.size() > LongestKnownFile) {
    file.Whole = false;
    file.Bytes = std::string();
  }
  if (file.Whole) {
    file.Bytes.append(piece);
  }
  return true;
}

// The most presets a text can hold: each preset line has two commas and a
// line end (but the last). Room for them is made at once, since growing the
// list step by step would take fresh memory for it again and again (each
// first touch of a page costs); no more than a text of that size could fill.
std::size_t mostPresetsIn(std::string_view text) {
  std::size_t commas = 0;
  std::size_t lineEnds = 0;
  while (!text.empty()) {
    // Counted in parts whose counts fit 32 bits, which compilers count many
    // bytes at a time.
    const std::string_view part = text.substr(0, 1 << 16);
    std::uint32_t partCommas = 0;
    std::uint32_t partLineEnds = 0;
    for (char c : part) {
      partCommas += c == ',' ? 1 : 0;
      partLineEnds += c == '\n' ? 1 : 0;
    }
    commas += partCommas;
    lineEnds += partLineEnds;
    text.remove_prefix(part.size());
  }
  return std::min(commas / 2, lineEnds + 1);
}

bool loadPiece(void* load, std::string_view piece) {
  feedSettings(*static_cast<SettingsLoad*>(load), piece);
  return true;
}

// Reads the file once, keeping its bytes, and loads them; a file too long to
// keep is read a second time to load it. Bytes holds the file afterwards, or
// nothing when it was not kept.
FileRead readSettingsFile(const std::string& path, SettingsLoad& load, std::optional<std::string>& bytes) {
  FileBytes file;
  if (std::optional<std::uint64_t> size = fileSizeHint(path); size && *size <= LongestKnownFile) {
    file.Bytes.reserve(static_cast<std::size_t>(*size));
  }
  FileRead found = readFileInPieces(path, takePiece, &file);
  if (found != FileRead::Read) {
    return found;
  }
  if (file.Whole) {
    load.Presets.reserve(mostPresetsIn(file.Bytes));
    feedSettings(load, file.Bytes);
    bytes = std::move(file.Bytes);
    return found;
  }
  bytes.reset();
  return readFileInPieces(path, loadPiece, &load);
}

}  // namespace

void loadConfig() {
  // What an earlier load of this process knew is gone (the fuzz targets load
  // again and again).
  lastSaveFailed = false;
  knownContent.reset();
  backupName.clear();
  unreadCount = 0;
  firstUnread.clear();
  SettingsLoad load;
  std::optional<std::string> bytes;
  FileRead beside = readSettingsFile(getConfigFilePath(), load, bytes);
  FileRead found = beside;
  if (beside != FileRead::Read) {
    // Without a file beside the executable that could be read, the working
    // directory's.
    load = SettingsLoad{};
    found = readSettingsFile(SettingsFileName, load, bytes);
  }
  if (found == FileRead::Missing) {
    if (beside == FileRead::Missing) {
      knownContent.emplace();
    }
    return;
  }
  if (found != FileRead::Read) {
    return;  // what the file holds is unknown
  }
  bool loaded = finishSettings(load);
  unreadCount = load.UnreadCount;
  firstUnread = load.FirstUnread;
  // Known when its bytes were kept, every line of it was read, and it gave a
  // preset or holds nothing at all.
  if (beside != FileRead::Unreadable && bytes && load.UnreadCount == 0 && (loaded || bytes->empty())) {
    knownContent = std::move(bytes);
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

void saveConfig() {
  std::string text = settingsText();
  const SaveOutcome saved = saveFile(getConfigFilePath(), text, knownContent, BackupNamePrefix);
  if (saved.Result != Saved::Failed) {
    knownContent = std::move(text);  // the file holds it, lasting or not
  }
  if (!saved.CopyName.empty()) {
    backupName = saved.CopyName;
  }
  lastSaveFailed = saved.Result != Saved::Lasting;
}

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
  // Why presets may be missing, then where the file they were in was kept.
  if (unreadCount > 0) {
    out(unreadLinesNotice(unreadCount, firstUnread));
  }
  if (!backupName.empty()) {
    out(" ※ 書き換える前の設定.txt を " + backupName + " として残しました。\n");
  }
}

bool isStorableName(std::string_view name) {
  return name.find(',') == std::string_view::npos && !name.starts_with('#');
}
