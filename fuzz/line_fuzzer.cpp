// Fuzz target: typed lines. The input's first byte gives the width of the
// line's area (1 to 40 columns), its second the column it starts in (0 to
// 15) and its third the byte that marks a pause: that byte and the one after
// it stand for a pause of 4 ms times the second one (0 to 1,020 ms, around
// both of the decoder's waits). The rest are the bytes a terminal sends, with
// their pauses, decoded into keys, applied to the line and drawn after every
// key. At every key the line's units are the parts its bytes decode to, the
// cursor is on a character's start, the drawing stays in its area and shows
// the line's own text from where it is scrolled to, and at Enter what is
// handed over is the line shown. Pauses no longer than the wait after an
// ESC change no key: the same bytes without them give the same keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"
#include "line-editor.h"
#include "text.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The bytes of a terminal as they arrive: a byte (0-255), or a pause (its
// length in milliseconds, negated). Pauses next to each other are one.
struct Arrivals {
  std::vector<int> Entries;
  std::size_t Next = 0;
  int Passed = 0;  // how much of the pause at Next has gone by
};

Arrivals arrivalsOf(std::string_view bytes, unsigned char pauseMark, bool withShortPauses) {
  Arrivals arrivals;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte != pauseMark) {
      arrivals.Entries.push_back(byte);
      continue;
    }
    if (++i == bytes.size()) {
      break;
    }
    int pause = 4 * static_cast<unsigned char>(bytes[i]);
    if (!arrivals.Entries.empty() && arrivals.Entries.back() < 0) {
      pause -= arrivals.Entries.back();
      arrivals.Entries.pop_back();
    }
    arrivals.Entries.push_back(-pause);
  }
  if (!withShortPauses) {
    std::erase_if(arrivals.Entries, [](int entry) { return entry < 0 && -entry <= EscapeWaitMs; });
  }
  return arrivals;
}

// The KeyByteSource of the arrivals: a wait lets a pause go by as time would.
int nextByte(void* context, int timeoutMs) {
  auto* arrivals = static_cast<Arrivals*>(context);
  while (arrivals->Next < arrivals->Entries.size() && arrivals->Entries[arrivals->Next] < 0) {
    int left = -arrivals->Entries[arrivals->Next] - arrivals->Passed;
    if (timeoutMs >= 0 && left > timeoutMs) {
      arrivals->Passed += timeoutMs;
      return ByteTimeout;
    }
    ++arrivals->Next;
    arrivals->Passed = 0;
  }
  if (arrivals->Next == arrivals->Entries.size()) {
    return timeoutMs < 0 ? ByteEnd : ByteTimeout;
  }
  return arrivals->Entries[arrivals->Next++];
}

bool sameKey(const KeyEvent& a, const KeyEvent& b) {
  return a.Name == b.Name && a.Character == b.Character && a.Byte == b.Byte;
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
  if (size < 3) {
    return 0;
  }
  LineArea area;
  area.Width = 1 + data[0] % 40;
  area.Start = data[1] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
  Arrivals arrivals = arrivalsOf(bytes, data[2], true);
  Arrivals withoutShortPauses = arrivalsOf(bytes, data[2], false);
  KeyDecoder decoder{nextByte, &arrivals, {}};
  KeyDecoder unpaused{nextByte, &withoutShortPauses, {}};
  LineEdit edit;
  for (;;) {
    KeyEvent key = decodeKey(decoder);
    check(sameKey(key, decodeKey(unpaused)));
    LineEditStep step = applyLineKey(edit, key);
    checkLine(edit);
    std::string drawn = drawLine(edit, area);
    checkDrawing(edit, area, drawn);
    if (step == LineEditStep::Done) {
      // What is handed over (the line's bytes, drawn above) is what the
      // history keeps.
      const std::string handed = lineText(edit);
      check(handed.empty() || edit.Earlier.front() == handed);
      startLineEdit(edit);
    }
    if (step == LineEditStep::EndOfInput) {
      break;
    }
  }
  return 0;
}
