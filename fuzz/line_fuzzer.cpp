// Fuzz target: typed lines. The input's first byte gives the width of the
// line's area (1 to 40 columns) and its second the column it starts in (0 to
// 15); the rest are the bytes a terminal sends, decoded into keys, applied to
// the line and drawn after every key. At every key the line's units are the
// parts its bytes decode to, the cursor is on a character's start, the
// drawing stays in its area and shows the line's own text from where it is
// scrolled to, and at Enter what is handed over is the line shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys.h"
#include "line-editor.h"
#include "text.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string_view keyBytes;

int nextByte(void*, int timeoutMs) {
  if (keyBytes.empty()) {
    return timeoutMs < 0 ? ByteEnd : ByteTimeout;
  }
  auto byte = static_cast<unsigned char>(keyBytes.front());
  keyBytes.remove_prefix(1);
  return byte;
}

int widthOf(std::string_view drawn) {
  int width = 0;
  for (std::size_t pos = 0; pos < drawn.size();) {
    Utf8Unit unit = decodeUtf8(drawn, pos);
    width += columnWidth(unit.CodePoint);
    pos += unit.Length;
  }
  return width;
}

// Reads "\r" and "ESC [ n C" (or nothing, for column 0) at pos: the column.
int readMove(std::string_view bytes, std::size_t& pos) {
  check(pos < bytes.size() && bytes[pos] == '\r');
  ++pos;
  std::size_t at = pos;
  if (!bytes.substr(at).starts_with("\x1b[")) {
    return 0;
  }
  at += 2;
  int column = 0;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
    column = column * 10 + (bytes[at++] - '0');
  }
  if (at == pos + 2 || at >= bytes.size() || bytes[at] != 'C') {
    return 0;  // no move: the erasing of the row follows at once
  }
  check(column > 0);
  pos = at + 1;
  return column;
}

// The drawing of the line: where it starts, the text it shows (no other
// escape sequence in it), then the erasing of the rest of the row and the
// cursor's column.
void checkDrawing(const LineEdit& edit, const LineArea& area, std::string_view drawn) {
  std::size_t pos = 0;
  check(readMove(drawn, pos) == area.Start);
  std::size_t erase = drawn.find("\x1b[K", pos);
  check(erase != std::string_view::npos);
  std::string_view text = drawn.substr(pos, erase - pos);
  check(text.find('\x1b') == std::string_view::npos && text.find('\r') == std::string_view::npos);
  check(widthOf(text) <= area.Width);
  pos = erase + 3;
  int cursor = readMove(drawn, pos);
  check(pos == drawn.size());
  check(cursor >= area.Start && cursor <= area.Start + area.Width);
  // The text is the line's, from the unit it is scrolled to, shown as any
  // name is.
  std::string before;
  std::string all = lineText(edit);
  for (std::size_t i = 0; i < edit.Scroll; ++i) {
    before.append(edit.Units[i].Bytes, edit.Units[i].Length);
  }
  const std::string shown = drawnName(all);
  check(shown.starts_with(drawnName(before) + std::string(text)));
  // A line that fits is shown whole.
  if (widthOf(shown) <= area.Width) {
    check(text == shown);
  }
  // The cursor stands after the units before it.
  int column = area.Start;
  for (std::size_t i = edit.Scroll; i < edit.Cursor; ++i) {
    column += edit.Units[i].Width;
  }
  check(cursor == column);
}

void checkLine(const LineEdit& edit) {
  std::string text = lineText(edit);
  check(text.size() == edit.Size && text.size() <= LineEditLimit);
  check(edit.Cursor <= edit.Units.size() && edit.Scroll <= edit.Units.size());
  std::size_t index = 0;
  std::size_t cursorByte = 0;
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    Utf8Unit unit = decodeUtf8(text, pos);
    check(index < edit.Units.size());
    check(edit.Units[index].Length == unit.Length && edit.Units[index].CodePoint == unit.CodePoint);
    pos += unit.Length;
    if (index < edit.Cursor) {
      cursorByte = pos;
    }
  }
  check(index == edit.Units.size());
  // The cursor on a character's start: decoding from the start meets it.
  std::size_t at = 0;
  while (at < cursorByte) {
    at += decodeUtf8(text, at).Length;
  }
  check(at == cursorByte);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  LineArea area;
  area.Width = 1 + data[0] % 40;
  area.Start = data[1] % 16;
  keyBytes = std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2);
  KeyDecoder decoder{nextByte, nullptr, {}};
  LineEdit edit;
  for (;;) {
    KeyEvent key = decodeKey(decoder);
    LineEditStep step = applyLineKey(edit, key);
    checkLine(edit);
    std::string drawn = drawLine(edit, area);
    checkDrawing(edit, area, drawn);
    if (step == LineEditStep::Done) {
      // What is handed over (the line's bytes, drawn above) is what the
      // history keeps.
      const std::string handed = lineText(edit);
      check(handed.empty() || edit.History.front() == handed);
      startLineEdit(edit);
    }
    if (step == LineEditStep::EndOfInput) {
      break;
    }
  }
  return 0;
}
