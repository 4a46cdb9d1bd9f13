// The editing of a typed line in a terminal that hands over keys, not lines:
// the line's state, the keys that change it, and the drawing of its visible
// part after the prompt. Portable; the console feeds it keys and writes what
// it draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"

// The longest line the editor holds, in bytes: the line reader's longest.
constexpr std::size_t LineEditLimit = 65535;

// One unit of the line: a character, or one maximal ill-formed part of its
// bytes (as decodeUtf8 finds them in the whole line), with its bytes as they
// came and the columns it is drawn in.
struct LineUnit {
  char32_t CodePoint = 0;  // InvalidCodePoint for an ill-formed part
  std::uint8_t Length = 0;
  std::uint8_t Width = 0;
  char Bytes[4] = {0, 0, 0, 0};
};

// The line is held as its units, so that every key costs at most one pass
// over it: moving, removing and drawing go by units, never by decoding the
// bytes from the start.
struct LineEdit {
  std::vector<LineUnit> Units;
  std::size_t Size = 0;              // the line's bytes
  std::size_t Cursor = 0;            // the unit the cursor is on (Units.size() at the end)
  std::size_t Scroll = 0;            // the first unit drawn
  std::vector<std::string> Earlier;  // the last 100 lines handed over this run, newest first
  std::size_t Recalled = 0;          // 0: the line being typed; i: Earlier[i - 1] shown
  std::string Draft;                 // the line being typed while an earlier one is shown
};

// Starts a new line: empty, nothing recalled. The earlier lines stay.
void startLineEdit(LineEdit& edit);
// The line's bytes, as they were typed.
std::string lineText(const LineEdit& edit);

enum class LineEditStep {
  Editing,     // the line goes on
  Redraw,      // the line goes on, and the whole screen is to be drawn again
  Done,        // Enter: the line is complete (and kept among the earlier lines)
  EndOfInput,  // Ctrl-D on an empty line, or no more keys
};

// Applies one key to the line:
// - a character other than a control character is inserted at the cursor;
// - Left and Right move by one character, Home and End (Ctrl-A, Ctrl-E) to
//   the ends, Up and Down walk the earlier lines;
// - Backspace (DEL, Ctrl-H) removes the character before the cursor, Delete
//   and Ctrl-D the one under it (Ctrl-D on an empty line ends the input);
// - Ctrl-U removes the text before the cursor, Ctrl-K the text from it,
//   Ctrl-W the word before it (with the white space after the word);
// - Esc clears the line, Enter completes it, Ctrl-L and Redraw ask for the
//   screen again; every other key does nothing.
LineEditStep applyLineKey(LineEdit& edit, const KeyEvent& key);

// The column where the last row of text ends in a terminal width columns
// wide, the text starting a row: 0 to width (width: the next character goes
// to the next row). Escape sequences take no column.
int columnAfter(std::string_view text, int width);

// Where the line is drawn: the column it starts in and the columns it may
// take (the last column of the row stays free for the cursor).
struct LineArea {
  int Start = 0;
  int Width = 0;
  bool NewRow = false;  // the prompt leaves too little room: the line starts on the next row
};
// The area for a prompt that ends at column promptEnd (see columnAfter).
LineArea lineArea(int promptEnd, int terminalWidth);

// The visible part of the line: from edit.Scroll, the whole characters that
// fit the area, through drawnName.
std::string visibleLine(const LineEdit& edit, const LineArea& area);
// The bytes that scroll the line, draw its visible part in its area from
// anywhere on the area's row, and put the cursor in place.
std::string drawLine(LineEdit& edit, const LineArea& area);
