#include "line-editor.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace {

// How many lines handed over are kept to be recalled, shared by every prompt.
constexpr std::size_t EarlierLinesKept = 100;

// ---- Units -------------------------------------------------------------------------

LineUnit unitOf(std::string_view bytes, char32_t codePoint) {
  LineUnit unit;
  unit.CodePoint = codePoint;
  unit.Length = static_cast<std::uint8_t>(bytes.size());
  bytes.copy(unit.Bytes, bytes.size());
  // What cannot be shown is drawn as one U+FFFD.
  bool replaced = codePoint == InvalidCodePoint || isUndrawable(codePoint);
  unit.Width = static_cast<std::uint8_t>(replaced ? 1 : columnWidth(codePoint));
  return unit;
}

bool isIllFormed(const LineUnit& unit) { return unit.CodePoint == InvalidCodePoint; }

void appendBytes(std::string& text, const LineUnit& unit) { text.append(unit.Bytes, unit.Length); }

// Where an index goes when units [from, to), ending at oldEnds, are replaced
// by units of the same bytes starting at newStarts: an index inside them goes
// to the new unit its byte is in.
std::size_t indexAfterReplacing(std::size_t index, std::size_t from, std::size_t to,
                                const std::vector<std::size_t>& oldEnds,
                                const std::vector<std::size_t>& newStarts) {
  if (index <= from) {
    return index;
  }
  if (index >= to) {
    return index - (to - from) + newStarts.size();
  }
  std::size_t byte = oldEnds[index - from - 1];
  auto after = std::upper_bound(newStarts.begin(), newStarts.end(), byte);
  return from + static_cast<std::size_t>(after - newStarts.begin()) - 1;
}

// Ill-formed parts next to each other can make other parts when what was
// between them goes or a byte comes in between (E3, 81 and 82 typed apart
// are あ). The units around at, where the line changed, are decoded again
// from the ill-formed unit right before it, if any, until a part ends where
// a unit ended before: a part is at most four bytes, so that is soon. One
// unit back is all it takes: the start of a character, however many of its
// bytes are there, is one ill-formed part, and no part before it can join.
void decodeAgainAround(LineEdit& edit, std::size_t at) {
  std::vector<LineUnit>& units = edit.Units;
  const std::size_t from = at > 0 && isIllFormed(units[at - 1]) ? at - 1 : at;
  if (from == at && (at == units.size() || !isIllFormed(units[at]))) {
    return;
  }
  std::string bytes;
  std::vector<std::size_t> oldEnds;  // of the units taken, in bytes
  std::vector<std::size_t> newStarts;
  std::vector<LineUnit> parts;
  std::size_t next = from;
  std::size_t pos = 0;
  for (;;) {
    // Enough bytes to decide the next part: four, or all that are left.
    while (next < units.size() && (next <= at || bytes.size() - pos < 4)) {
      appendBytes(bytes, units[next++]);
      oldEnds.push_back(bytes.size());
    }
    if (pos == bytes.size()) {
      break;
    }
    Utf8Unit part = decodeUtf8(bytes, pos);
    newStarts.push_back(pos);
    parts.push_back(unitOf(std::string_view(bytes).substr(pos, part.Length), part.CodePoint));
    pos += part.Length;
    // Done once a part ends where a unit after the change ended.
    auto ended = std::find(oldEnds.begin(), oldEnds.end(), pos);
    if (ended != oldEnds.end() && from + static_cast<std::size_t>(ended - oldEnds.begin()) >= at) {
      next = from + static_cast<std::size_t>(ended - oldEnds.begin()) + 1;
      break;
    }
  }
  edit.Cursor = indexAfterReplacing(edit.Cursor, from, next, oldEnds, newStarts);
  edit.Scroll = indexAfterReplacing(edit.Scroll, from, next, oldEnds, newStarts);
  units.erase(units.begin() + static_cast<std::ptrdiff_t>(from),
              units.begin() + static_cast<std::ptrdiff_t>(next));
  units.insert(units.begin() + static_cast<std::ptrdiff_t>(from), parts.begin(), parts.end());
}

// ---- Changes ---------------------------------------------------------------------------

void insertUnit(LineEdit& edit, const LineUnit& unit) {
  if (edit.Size + unit.Length > LineEditLimit) {
    return;
  }
  std::size_t at = edit.Cursor;
  edit.Units.insert(edit.Units.begin() + static_cast<std::ptrdiff_t>(at), unit);
  edit.Size += unit.Length;
  edit.Cursor = at + 1;
  if (isIllFormed(unit)) {
    decodeAgainAround(edit, at);
  }
}

void eraseUnits(LineEdit& edit, std::size_t from, std::size_t to) {
  if (from >= to) {
    return;
  }
  for (std::size_t i = from; i < to; ++i) {
    edit.Size -= edit.Units[i].Length;
  }
  edit.Units.erase(edit.Units.begin() + static_cast<std::ptrdiff_t>(from),
                   edit.Units.begin() + static_cast<std::ptrdiff_t>(to));
  edit.Cursor = from;
  if (edit.Scroll > from) {
    edit.Scroll = edit.Scroll >= to ? edit.Scroll - (to - from) : from;
  }
  decodeAgainAround(edit, from);
}

// The word before the cursor and the white space between it and the cursor.
void eraseWordBefore(LineEdit& edit) {
  auto whiteSpaceBefore = [&edit](std::size_t index) {
    return isWhiteSpace(edit.Units[index - 1].CodePoint);
  };
  std::size_t from = edit.Cursor;
  while (from > 0 && whiteSpaceBefore(from)) {
    --from;
  }
  while (from > 0 && !whiteSpaceBefore(from)) {
    --from;
  }
  eraseUnits(edit, from, edit.Cursor);
}

// Shows the text as the line, the cursor at its end.
void setLineText(LineEdit& edit, std::string_view text) {
  std::vector<LineUnit> units;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit unit = decodeUtf8(text, pos);
    units.push_back(unitOf(text.substr(pos, unit.Length), unit.CodePoint));
    pos += unit.Length;
  }
  edit.Units = std::move(units);
  edit.Size = text.size();
  edit.Cursor = edit.Units.size();
  edit.Scroll = 0;
}

void recall(LineEdit& edit, std::size_t index) {
  if (edit.Recalled == 0) {
    edit.Draft = lineText(edit);
  }
  edit.Recalled = index;
  setLineText(edit, index == 0 ? edit.Draft : edit.Earlier[index - 1]);
}

void remember(LineEdit& edit) {
  if (edit.Units.empty()) {
    return;
  }
  edit.Earlier.insert(edit.Earlier.begin(), lineText(edit));
  if (edit.Earlier.size() > EarlierLinesKept) {
    edit.Earlier.pop_back();
  }
}

// Ctrl with a letter: the named keys it stands for, and keys of its own.
LineEditStep applyControlKey(LineEdit& edit, char32_t letter) {
  switch (letter) {
    case 'a':
      return applyLineKey(edit, KeyEvent{KeyName::Home, 0, 0});
    case 'e':
      return applyLineKey(edit, KeyEvent{KeyName::End, 0, 0});
    case 'h':
      return applyLineKey(edit, KeyEvent{KeyName::Backspace, 0, 0});
    case 'd':
      return edit.Units.empty() ? LineEditStep::EndOfInput
                                : applyLineKey(edit, KeyEvent{KeyName::Delete, 0, 0});
    case 'l':
      return LineEditStep::Redraw;
    case 'u':
      eraseUnits(edit, 0, edit.Cursor);
      break;
    case 'k':
      eraseUnits(edit, edit.Cursor, edit.Units.size());
      break;
    case 'w':
      eraseWordBefore(edit);
      break;
    default:
      break;
  }
  return LineEditStep::Editing;
}

// ---- Drawing ---------------------------------------------------------------------------

// Scrolls the line sideways (edit.Scroll) so that the cursor and the
// character under it are in the area's width, and no further than needed.
void scrollLine(LineEdit& edit, const LineArea& area) {
  const std::vector<LineUnit>& units = edit.Units;
  const int width = area.Width;
  edit.Scroll = std::min(edit.Scroll, edit.Cursor);
  int needed = edit.Cursor < units.size() ? units[edit.Cursor].Width : 0;
  for (std::size_t i = edit.Scroll; i < edit.Cursor; ++i) {
    needed += units[i].Width;
  }
  while (needed > width && edit.Scroll < edit.Cursor) {
    needed -= units[edit.Scroll++].Width;
  }
  if (edit.Scroll == 0) {
    return;
  }
  // Then back while the rest of the line fits, so that all that fits is shown.
  int shown = 0;
  for (std::size_t i = edit.Scroll; i < units.size() && shown <= width; ++i) {
    shown += units[i].Width;
  }
  while (edit.Scroll > 0 && shown + units[edit.Scroll - 1].Width <= width) {
    shown += units[--edit.Scroll].Width;
  }
}

void moveToColumn(std::string& bytes, int column) {
  bytes += '\r';
  if (column > 0) {
    bytes += "\x1b[" + std::to_string(column) + "C";
  }
}

}  // namespace

void startLineEdit(LineEdit& edit) {
  edit.Units.clear();
  edit.Size = 0;
  edit.Cursor = 0;
  edit.Scroll = 0;
  edit.Recalled = 0;
  edit.Draft.clear();
}

std::string lineText(const LineEdit& edit) {
  std::string text;
  text.reserve(edit.Size);
  for (const LineUnit& unit : edit.Units) {
    appendBytes(text, unit);
  }
  return text;
}

LineEditStep applyLineKey(LineEdit& edit, const KeyEvent& key) {
  switch (key.Name) {
    case KeyName::Character:
      if (key.Character == InvalidCodePoint) {
        insertUnit(edit, unitOf(std::string(1, static_cast<char>(key.Byte)), InvalidCodePoint));
      } else if (!isControlCharacter(key.Character)) {
        std::string bytes;
        appendCodePoint(bytes, key.Character);
        insertUnit(edit, unitOf(bytes, key.Character));
      }
      break;
    case KeyName::Enter:
      remember(edit);
      return LineEditStep::Done;
    case KeyName::Escape:
      startLineEdit(edit);
      break;
    case KeyName::Backspace:
      if (edit.Cursor > 0) {
        eraseUnits(edit, edit.Cursor - 1, edit.Cursor);
      }
      break;
    case KeyName::Delete:
      eraseUnits(edit, edit.Cursor, std::min(edit.Cursor + 1, edit.Units.size()));
      break;
    case KeyName::Left:
      edit.Cursor -= edit.Cursor > 0 ? 1 : 0;
      break;
    case KeyName::Right:
      edit.Cursor += edit.Cursor < edit.Units.size() ? 1 : 0;
      break;
    case KeyName::Home:
      edit.Cursor = 0;
      break;
    case KeyName::End:
      edit.Cursor = edit.Units.size();
      break;
    case KeyName::Up:
      if (edit.Recalled < edit.Earlier.size()) {
        recall(edit, edit.Recalled + 1);
      }
      break;
    case KeyName::Down:
      if (edit.Recalled > 0) {
        recall(edit, edit.Recalled - 1);
      }
      break;
    case KeyName::Control:
      return applyControlKey(edit, key.Character);
    case KeyName::Redraw:
      return LineEditStep::Redraw;
    case KeyName::Closed:
      return LineEditStep::EndOfInput;
    case KeyName::EscapeWithKey:
    case KeyName::PageUp:
    case KeyName::PageDown:
    case KeyName::Insert:
    case KeyName::Other:
      break;
  }
  return LineEditStep::Editing;
}

int columnAfter(std::string_view text, int width) {
  std::size_t lineEnd = text.rfind('\n');
  std::size_t pos = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
  int column = 0;
  while (pos < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte == 0x1B) {
      // ESC [, parameters and intermediates and the final byte; or ESC and one byte.
      ++pos;
      if (pos < text.size() && text[pos] == '[') {
        ++pos;
        while (pos < text.size() && (text[pos] < 0x40 || text[pos] > 0x7E)) {
          ++pos;
        }
      }
      ++pos;
      continue;
    }
    if (byte < 0x80 && isControlCharacter(byte)) {
      if (byte == '\r') {
        column = 0;
      } else if (byte == '\t') {
        column = std::min((column / 8 + 1) * 8, width - 1);
      }
      ++pos;
      continue;
    }
    Utf8Unit unit = decodeUtf8(text, pos);
    int columns = unit.CodePoint == InvalidCodePoint ? 1 : columnWidth(unit.CodePoint);
    pos += unit.Length;
    // A character that does not fit goes to the next row.
    column = column + columns > width ? columns : column + columns;
  }
  return column;
}

LineArea lineArea(int promptEnd, int terminalWidth) {
  bool newRow = terminalWidth - promptEnd - 1 < 2;  // not even a wide character fits after the prompt
  int start = newRow ? 0 : promptEnd;
  return LineArea{start, std::max(terminalWidth - start - 1, 1), newRow};
}

std::string visibleLine(const LineEdit& edit, const LineArea& area) {
  std::string bytes;
  int columns = 0;
  for (std::size_t i = edit.Scroll; i < edit.Units.size(); ++i) {
    const LineUnit& unit = edit.Units[i];
    if (columns + unit.Width > area.Width) {
      break;
    }
    appendBytes(bytes, unit);
    columns += unit.Width;
  }
  return drawnName(bytes);
}

std::string drawLine(LineEdit& edit, const LineArea& area) {
  scrollLine(edit, area);
  std::string bytes;
  moveToColumn(bytes, area.Start);
  bytes += visibleLine(edit, area);
  bytes += "\x1b[K";
  int column = area.Start;
  for (std::size_t i = edit.Scroll; i < edit.Cursor; ++i) {
    column += edit.Units[i].Width;
  }
  moveToColumn(bytes, column);
  return bytes;
}
