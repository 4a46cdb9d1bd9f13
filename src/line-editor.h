// The editing of a typed line in a terminal that hands over keys rather than
// lines: the state of the line, the keys that change it, and how the visible
// part of it is drawn after its prompt. Portable; the console feeds it keys
// and writes what it draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"

// How many of the lines handed over in this run are kept to be recalled
// (Up and Down), shared by every prompt. Nothing is kept beyond the run.
constexpr std::size_t EarlierLinesKept = 100;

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
  std::vector<std::string> Earlier;  // the lines handed over before, newest first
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
// - a character is inserted at the cursor (control characters are not);
// - Left and Right move by one character, Home and End (Ctrl-A, Ctrl-E) to
//   the ends;
// - Backspace (DEL, Ctrl-H) removes the character before the cursor, Delete
//   the one under it, and so does Ctrl-D, which on an empty line ends the
//   input;
// - Ctrl-U removes the text before the cursor, Ctrl-K the text from it,
//   Ctrl-W the word before it (with the white space after the word);
// - Esc clears the line;
// - Up and Down walk the earlier lines;
// - Enter completes the line;
// - Ctrl-L, and Redraw, ask for the screen again;
// - every other key does nothing.
LineEditStep applyLineKey(LineEdit& edit, const KeyEvent& key);

// The column where the last row of text ends, in a terminal of width
// columns, the text starting a row: from 0 up to width (width: the last
// column was written and the next character goes to the next row). Escape
// sequences take no column.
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

// The visible part of the line as it is drawn: from edit.Scroll, whole
// characters that fit the area, each ill-formed part and undrawable character
// shown as U+FFFD (as drawnName shows them).
std::string visibleLine(const LineEdit& edit, const LineArea& area);
// The bytes that draw the visible part of the line in its area, from the
// cursor where the area starts or anywhere on its row, and put the cursor in
// place (scrolling first).
std::string drawLine(LineEdit& edit, const LineArea& area);
