// The editing of a typed line in a terminal that hands over keys rather than
// lines: the state of the line, the keys that change it, and how the visible
// part of it is drawn after its prompt. Portable; the platform feeds it keys
// and writes what it draws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"

// The lines handed over in this run, newest first, shared by every prompt.
// Nothing is kept beyond the run.
constexpr std::size_t LineHistoryLimit = 100;

// The longest line the editor holds, in bytes: the line reader's longest.
constexpr std::size_t LineEditLimit = 65535;

struct LineEdit {
  std::string Text;                  // the line's bytes (UTF-8; an ill-formed byte as it came)
  std::size_t Cursor = 0;            // the byte offset of the cursor, at the start of a character
  std::size_t Scroll = 0;            // the byte offset of the first character drawn
  std::vector<std::string> History;  // newest first
  std::size_t Recalled = 0;          // 0: the line being typed; i: History[i - 1] shown
  std::string Draft;                 // the line being typed while an earlier one is shown
};

// Starts a new line: empty, nothing recalled. The history stays.
void startLineEdit(LineEdit& edit);

enum class LineEditStep {
  Editing,     // the line goes on
  Done,        // Enter: the line is complete (and added to the history)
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
// - Up and Down walk the history;
// - Enter completes the line;
// - every other key does nothing.
LineEditStep applyLineKey(LineEdit& edit, const KeyEvent& key);

// The column where the text after the last line end of written ends, in a
// terminal of width columns: from 0 up to width (width: the last column was
// written and the next character goes to the next row). Escape sequences
// take no column.
int columnAfter(std::string_view written, int width);

// Where the line is drawn: the column it starts in and the columns it may
// take (the last column of the row stays free for the cursor).
struct LineArea {
  int Start = 0;
  int Width = 0;
  bool NewRow = false;  // the prompt leaves too little room: the line starts on the next row
};
// The area for a prompt that ends at column promptEnd (see columnAfter).
LineArea lineArea(int promptEnd, int terminalWidth);

// The bytes that draw the visible part of the line in its area, from the
// cursor where the area starts or anywhere on its row, and put the cursor in
// place. Scrolls the line sideways (edit.Scroll) so that the cursor and the
// character under it are in view. Ill-formed bytes are drawn as U+FFFD.
std::string drawLine(LineEdit& edit, const LineArea& area);
