// The line editor's state, keys and drawing.
#include "line-editor.h"

#include <algorithm>

#include "text.h"

namespace {

std::size_t nextUnit(std::string_view text, std::size_t pos) { return pos + decodeUtf8(text, pos).Length; }

// The start of the character before pos (pos > 0). Ill-formed parts make
// stepping back unreliable, so the text is walked from its start.
std::size_t previousUnit(std::string_view text, std::size_t pos) {
  std::size_t previous = 0;
  for (std::size_t at = 0; at < pos; at = nextUnit(text, at)) {
    previous = at;
  }
  return previous;
}

// The start of the character that pos is in. Ill-formed bytes next to each
// other can join into one part when what was between them goes, or when one
// is typed before another.
std::size_t characterStart(std::string_view text, std::size_t pos) {
  std::size_t at = 0;
  while (at < pos) {
    std::size_t next = nextUnit(text, at);
    if (next > pos) {
      return at;
    }
    at = next;
  }
  return at;
}

int unitWidth(std::string_view text, std::size_t pos) {
  Utf8Unit unit = decodeUtf8(text, pos);
  return unit.CodePoint == InvalidCodePoint ? 1 : columnWidth(unit.CodePoint);
}

int widthBetween(std::string_view text, std::size_t from, std::size_t to) {
  int width = 0;
  for (std::size_t at = from; at < to; at = nextUnit(text, at)) {
    width += unitWidth(text, at);
  }
  return width;
}

void insertText(LineEdit& edit, std::string_view bytes) {
  if (edit.Text.size() + bytes.size() > LineEditLimit) {
    return;
  }
  edit.Text.insert(edit.Cursor, bytes);
  edit.Cursor += bytes.size();
}

void eraseRange(LineEdit& edit, std::size_t from, std::size_t to) {
  edit.Text.erase(from, to - from);
  edit.Cursor = from;
}

void backspace(LineEdit& edit) {
  if (edit.Cursor > 0) {
    std::size_t from = edit.Cursor;
    eraseRange(edit, previousUnit(edit.Text, from), from);
  }
}

void deleteUnderCursor(LineEdit& edit) {
  if (edit.Cursor < edit.Text.size()) {
    std::size_t cursor = edit.Cursor;
    eraseRange(edit, cursor, nextUnit(edit.Text, cursor));
  }
}

bool whiteSpaceAt(std::string_view text, std::size_t pos) {
  return isWhiteSpace(decodeUtf8(text, pos).CodePoint);
}

// The word before the cursor and the white space between it and the cursor.
void eraseWordBefore(LineEdit& edit) {
  std::size_t from = edit.Cursor;
  while (from > 0 && whiteSpaceAt(edit.Text, previousUnit(edit.Text, from))) {
    from = previousUnit(edit.Text, from);
  }
  while (from > 0 && !whiteSpaceAt(edit.Text, previousUnit(edit.Text, from))) {
    from = previousUnit(edit.Text, from);
  }
  eraseRange(edit, from, edit.Cursor);
}

void showText(LineEdit& edit, const std::string& text) {
  edit.Text = text;
  edit.Cursor = edit.Text.size();
  edit.Scroll = 0;
}

void recall(LineEdit& edit, std::size_t index) {
  if (edit.Recalled == 0) {
    edit.Draft = edit.Text;
  }
  edit.Recalled = index;
  showText(edit, index == 0 ? edit.Draft : edit.History[index - 1]);
}

void remember(LineEdit& edit) {
  if (edit.Text.empty()) {
    return;
  }
  edit.History.insert(edit.History.begin(), edit.Text);
  if (edit.History.size() > LineHistoryLimit) {
    edit.History.pop_back();
  }
}

LineEditStep applyControlKey(LineEdit& edit, char32_t letter) {
  switch (letter) {
    case 'a':
      edit.Cursor = 0;
      break;
    case 'e':
      edit.Cursor = edit.Text.size();
      break;
    case 'h':
      backspace(edit);
      break;
    case 'd':
      if (edit.Text.empty()) {
        return LineEditStep::EndOfInput;
      }
      deleteUnderCursor(edit);
      break;
    case 'u':
      eraseRange(edit, 0, edit.Cursor);
      break;
    case 'k':
      edit.Text.erase(edit.Cursor);
      break;
    case 'w':
      eraseWordBefore(edit);
      break;
    default:
      break;
  }
  return LineEditStep::Editing;
}

}  // namespace

void startLineEdit(LineEdit& edit) {
  edit.Text.clear();
  edit.Cursor = 0;
  edit.Scroll = 0;
  edit.Recalled = 0;
  edit.Draft.clear();
}

namespace {

LineEditStep applyKey(LineEdit& edit, const KeyEvent& key) {
  switch (key.Name) {
    case KeyName::Character:
      if (key.Character == InvalidCodePoint) {
        insertText(edit, std::string_view(reinterpret_cast<const char*>(&key.Byte), 1));
      } else if (!isControlCharacter(key.Character)) {
        std::string bytes;
        appendCodePoint(bytes, key.Character);
        insertText(edit, bytes);
      }
      break;
    case KeyName::Enter:
      remember(edit);
      return LineEditStep::Done;
    case KeyName::Escape:
      startLineEdit(edit);
      break;
    case KeyName::Backspace:
      backspace(edit);
      break;
    case KeyName::Delete:
      deleteUnderCursor(edit);
      break;
    case KeyName::Left:
      if (edit.Cursor > 0) {
        edit.Cursor = previousUnit(edit.Text, edit.Cursor);
      }
      break;
    case KeyName::Right:
      if (edit.Cursor < edit.Text.size()) {
        edit.Cursor = nextUnit(edit.Text, edit.Cursor);
      }
      break;
    case KeyName::Home:
      edit.Cursor = 0;
      break;
    case KeyName::End:
      edit.Cursor = edit.Text.size();
      break;
    case KeyName::Up:
      if (edit.Recalled < edit.History.size()) {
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
    case KeyName::Other:
      break;
    case KeyName::Closed:
      return LineEditStep::EndOfInput;
  }
  return LineEditStep::Editing;
}

}  // namespace

LineEditStep applyLineKey(LineEdit& edit, const KeyEvent& key) {
  LineEditStep step = applyKey(edit, key);
  edit.Cursor = characterStart(edit.Text, edit.Cursor);
  edit.Scroll = characterStart(edit.Text, std::min(edit.Scroll, edit.Text.size()));
  return step;
}

int columnAfter(std::string_view written, int width) {
  std::size_t lineEnd = written.rfind('\n');
  std::size_t pos = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
  int column = 0;
  while (pos < written.size()) {
    unsigned char byte = static_cast<unsigned char>(written[pos]);
    if (byte == 0x1B) {
      // ESC [ parameters and intermediates, then the final byte; or ESC and
      // one byte.
      ++pos;
      if (pos < written.size() && written[pos] == '[') {
        ++pos;
        while (pos < written.size() && (written[pos] < 0x40 || written[pos] > 0x7E)) {
          ++pos;
        }
      }
      ++pos;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      if (byte == '\r') {
        column = 0;
      } else if (byte == '\t') {
        column = std::min((column / 8 + 1) * 8, width - 1);
      }
      ++pos;
      continue;
    }
    int columns = unitWidth(written, pos);
    pos = nextUnit(written, pos);
    // A character that does not fit goes to the next row.
    column = column + columns > width ? columns : column + columns;
  }
  return column;
}

LineArea lineArea(int promptEnd, int terminalWidth) {
  LineArea area;
  area.Start = promptEnd;
  if (terminalWidth - promptEnd - 1 < 2) {
    // Not even a wide character fits after the prompt.
    area.Start = 0;
    area.NewRow = true;
  }
  area.Width = std::max(terminalWidth - area.Start - 1, 1);
  return area;
}

namespace {

void moveToColumn(std::string& bytes, int column) {
  bytes += '\r';
  if (column > 0) {
    bytes += "\x1b[" + std::to_string(column) + "C";
  }
}

// Scrolls so that the cursor and the character under it fit in width
// columns, and no further than needed: text that fits after a shorter scroll
// is shown.
void scrollToCursor(LineEdit& edit, int width) {
  const std::string& text = edit.Text;
  if (edit.Scroll > edit.Cursor) {
    edit.Scroll = edit.Cursor;
  }
  int under = edit.Cursor < text.size() ? unitWidth(text, edit.Cursor) : 0;
  int needed = widthBetween(text, edit.Scroll, edit.Cursor) + under;
  while (needed > width && edit.Scroll < edit.Cursor) {
    needed -= unitWidth(text, edit.Scroll);
    edit.Scroll = nextUnit(text, edit.Scroll);
  }
  if (edit.Scroll == 0) {
    return;
  }
  int shown = widthBetween(text, edit.Scroll, text.size());
  while (edit.Scroll > 0) {
    std::size_t earlier = previousUnit(text, edit.Scroll);
    int more = unitWidth(text, earlier);
    if (shown + more > width) {
      break;
    }
    shown += more;
    edit.Scroll = earlier;
  }
}

}  // namespace

std::string drawLine(LineEdit& edit, const LineArea& area) {
  scrollToCursor(edit, area.Width);
  std::string bytes;
  moveToColumn(bytes, area.Start);
  int columns = 0;
  for (std::size_t at = edit.Scroll; at < edit.Text.size();) {
    Utf8Unit unit = decodeUtf8(edit.Text, at);
    int width = unitWidth(edit.Text, at);
    if (columns + width > area.Width) {
      break;
    }
    if (unit.CodePoint == InvalidCodePoint) {
      bytes += ReplacementCharacter;
    } else {
      bytes.append(edit.Text, at, unit.Length);
    }
    columns += width;
    at += unit.Length;
  }
  bytes += "\x1b[K";
  moveToColumn(bytes, area.Start + widthBetween(edit.Text, edit.Scroll, edit.Cursor));
  return bytes;
}
