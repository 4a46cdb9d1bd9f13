#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line-editor.h"
#include "text.h"

namespace {

KeyEvent named(KeyName name) { return KeyEvent{name, 0, 0}; }
KeyEvent ctrl(char letter) { return KeyEvent{KeyName::Control, static_cast<char32_t>(letter), 0}; }
KeyEvent character(char32_t codePoint) { return KeyEvent{KeyName::Character, codePoint, 0}; }
KeyEvent illFormed(unsigned char byte) { return KeyEvent{KeyName::Character, InvalidCodePoint, byte}; }

// Keys: a string's characters, then named keys.
struct Keys {
  std::vector<KeyEvent> Events;
  Keys& type(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      Utf8Unit unit = decodeUtf8(text, pos);
      Events.push_back(character(unit.CodePoint));
      pos += unit.Length;
    }
    return *this;
  }
  Keys& press(KeyEvent key) {
    Events.push_back(key);
    return *this;
  }
  Keys& press(KeyName name, int times = 1) {
    for (int i = 0; i < times; ++i) {
      Events.push_back(named(name));
    }
    return *this;
  }
};

LineEditStep apply(LineEdit& edit, const Keys& keys) {
  LineEditStep step = LineEditStep::Editing;
  for (const KeyEvent& key : keys.Events) {
    step = applyLineKey(edit, key);
  }
  return step;
}

// The byte offset of the cursor.
std::size_t cursorByte(const LineEdit& edit) {
  std::size_t byte = 0;
  for (std::size_t i = 0; i < edit.Cursor; ++i) {
    byte += edit.Units[i].Length;
  }
  return byte;
}

// The line with "|" where the cursor is.
std::string withCursor(const LineEdit& edit) {
  std::string shown = lineText(edit);
  shown.insert(cursorByte(edit), "|");
  return shown;
}

// The units are the parts that decoding the line's bytes finds, whatever the
// order in which they were typed and removed.
void expectUnitsOfTheBytes(const LineEdit& edit) {
  const std::string text = lineText(edit);
  ASSERT_EQ(edit.Size, text.size());
  std::size_t index = 0;
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    Utf8Unit unit = decodeUtf8(text, pos);
    ASSERT_LT(index, edit.Units.size());
    ASSERT_EQ(edit.Units[index].Length, unit.Length) << "unit " << index;
    ASSERT_EQ(edit.Units[index].CodePoint, unit.CodePoint) << "unit " << index;
    pos += unit.Length;
  }
  ASSERT_EQ(index, edit.Units.size());
  ASSERT_LE(edit.Cursor, edit.Units.size());
}

TEST(LineEditor, KeysEditTheLineByWholeCharacters) {
  struct Case {
    const char* name;
    Keys keys;
    std::string expected;
  };
  const Case cases[] = {
      {"backspace over wide characters", Keys().type("あいう").press(KeyName::Backspace, 2).type("え"),
       "あえ|"},
      {"ctrl-h is backspace", Keys().type("12").press(ctrl('h')), "1|"},
      {"a digit inserted after moving left", Keys().type("2000").press(KeyName::Left, 2).type("5"), "205|00"},
      {"home and end", Keys().type("23").press(KeyName::Home).type("1").press(KeyName::End).type("4"),
       "1234|"},
      {"ctrl-a and ctrl-e", Keys().type("23").press(ctrl('a')).type("1").press(ctrl('e')).type("4"), "1234|"},
      {"right stops at the end", Keys().type("ab").press(KeyName::Home).press(KeyName::Right, 3), "ab|"},
      {"left and backspace stop at the start",
       Keys().type("あ").press(KeyName::Left, 2).press(KeyName::Backspace), "|あ"},
      {"delete removes the character under the cursor",
       Keys().type("一時預").press(KeyName::Left, 2).press(KeyName::Delete), "一|預"},
      {"delete at the end does nothing", Keys().type("ab").press(KeyName::Delete), "ab|"},
      {"ctrl-d on a line that is not empty deletes", Keys().type("ab").press(KeyName::Home).press(ctrl('d')),
       "|b"},
      {"ctrl-u clears to the start", Keys().type("abc def").press(KeyName::Left, 2).press(ctrl('u')), "|ef"},
      {"ctrl-k clears to the end", Keys().type("abc def").press(KeyName::Left, 2).press(ctrl('k')), "abc d|"},
      {"ctrl-w removes the word and the space after it", Keys().type("abc def  ").press(ctrl('w')), "abc |"},
      {"ctrl-w knows the ideographic space", Keys().type("一時　預かり").press(ctrl('w')), "一時　|"},
      {"ctrl-w in the middle", Keys().type("ab cd ef").press(KeyName::Left, 3).press(ctrl('w')), "ab | ef"},
      {"esc clears the line", Keys().type("保育").press(KeyName::Left).press(KeyName::Escape), "|"},
      {"control characters and other keys insert nothing",
       Keys()
           .type("a")
           .press(ctrl('i'))
           .press(ctrl('t'))
           .press(character(0x85))
           .press(character(0x7F))
           .press(KeyName::Other)
           .type("b"),
       "ab|"},
      {"characters below U+0100 are kept", Keys().type("é¥"), "é¥|"},
      {"ill-formed bytes are kept as they came, one part each",
       Keys().press(illFormed(0xE3)).press(illFormed(0x81)).type("a").press(KeyName::Left, 2).type("x"),
       "x|\xE3\x81"
       "a"},
      // Bytes typed apart join into the character they make, once nothing is
      // between them; the cursor stays on a character's start.
      {"ill-formed bytes that make a character",
       Keys().press(illFormed(0xE3)).press(illFormed(0x81)).press(illFormed(0x82)).press(KeyName::Left),
       "|あ"},
      {"removing what was between them",
       Keys()
           .press(illFormed(0xE3))
           .type("a")
           .press(illFormed(0x81))
           .press(illFormed(0x82))
           .press(KeyName::Left, 2)
           .press(KeyName::Backspace),
       "|あ"},
      {"four bytes typed apart make one character",
       Keys()
           .press(illFormed(0xF0))
           .press(illFormed(0x9F))
           .press(illFormed(0x98))
           .press(illFormed(0x80))
           .press(KeyName::Left),
       "|\U0001F600"},
      {"a lead before a character stays apart", Keys().type("あ").press(KeyName::Home).press(illFormed(0xE3)),
       "\xE3|あ"},
  };
  for (const Case& c : cases) {
    LineEdit edit;
    EXPECT_EQ(apply(edit, c.keys), LineEditStep::Editing) << c.name;
    EXPECT_EQ(withCursor(edit), c.expected) << c.name;
    expectUnitsOfTheBytes(edit);
  }
}

TEST(LineEditor, CtrlWOnTheLongestWordLeavesAnEmptyLineAndTheLimitHolds) {
  LineEdit edit;
  for (std::size_t i = 0; i < LineEditLimit + 10; ++i) {
    applyLineKey(edit, character(U'x'));
  }
  EXPECT_EQ(edit.Size, LineEditLimit);
  applyLineKey(edit, character(U'あ'));  // three more bytes do not fit
  EXPECT_EQ(edit.Size, LineEditLimit);
  applyLineKey(edit, ctrl('w'));
  EXPECT_EQ(withCursor(edit), "|");
}

TEST(LineEditor, EnterCompletesAndCtrlDEndsOnlyAnEmptyLine) {
  LineEdit edit;
  EXPECT_EQ(apply(edit, Keys().type("x").press(KeyName::Backspace).press(ctrl('d'))),
            LineEditStep::EndOfInput);
  startLineEdit(edit);
  EXPECT_EQ(apply(edit, Keys().type(" 20 ").press(KeyName::Enter)), LineEditStep::Done);
  EXPECT_EQ(lineText(edit), " 20 ");
  EXPECT_EQ(applyLineKey(edit, ctrl('l')), LineEditStep::Redraw);
  EXPECT_EQ(applyLineKey(edit, named(KeyName::Redraw)), LineEditStep::Redraw);
  EXPECT_EQ(lineText(edit), " 20 ");
}

TEST(LineEditor, UpAndDownWalkTheLinesOfAllPromptsNewestFirst) {
  LineEdit edit;
  for (const char* line : {"20", "", "9000"}) {
    startLineEdit(edit);
    apply(edit, Keys().type(line).press(KeyName::Enter));
  }
  startLineEdit(edit);
  apply(edit, Keys().type("dra"));
  const struct {
    KeyName key;
    std::string expected;
  } steps[] = {
      {KeyName::Up, "9000|"},  // the empty line was not kept
      {KeyName::Up, "20|"},     {KeyName::Up, "20|"},
      {KeyName::Down, "9000|"}, {KeyName::Down, "dra|"},  // back to what was being typed
      {KeyName::Down, "dra|"},
  };
  for (const auto& step : steps) {
    applyLineKey(edit, named(step.key));
    EXPECT_EQ(withCursor(edit), step.expected);
  }
  // Esc drops the walk too: Up starts again from the newest.
  apply(edit, Keys().press(KeyName::Up, 2).press(KeyName::Escape).press(KeyName::Up));
  EXPECT_EQ(withCursor(edit), "9000|");
  // A recalled line, edited and entered, is the newest.
  apply(edit, Keys().press(KeyName::Backspace).press(KeyName::Enter));
  startLineEdit(edit);
  apply(edit, Keys().press(KeyName::Up));
  EXPECT_EQ(lineText(edit), "900");
  EXPECT_EQ(edit.Earlier, (std::vector<std::string>{"900", "9000", "20"}));
}

TEST(LineEditor, TheNewestHundredLinesAreKept) {
  LineEdit edit;
  for (int line = 1; line <= 101; ++line) {
    startLineEdit(edit);
    apply(edit, Keys().type(std::to_string(line)).press(KeyName::Enter));
  }
  ASSERT_EQ(edit.Earlier.size(), 100u);
  EXPECT_EQ(edit.Earlier.front(), "101");
  EXPECT_EQ(edit.Earlier.back(), "2");
  // Up goes no further than the oldest kept.
  startLineEdit(edit);
  apply(edit, Keys().press(KeyName::Up, 101));
  EXPECT_EQ(withCursor(edit), "2|");
}

TEST(LineEditor, ColumnAfterThePromptCountsDisplayWidths) {
  struct Case {
    std::string written;
    int width;
    int expected;
  };
  const Case cases[] = {
      {"画面\n\n[1] 日数: ", 80, 10},
      {"\x1b[H\x1b[2Jab", 80, 2},  // escape sequences take no column
      {"か\u3099a", 80, 3},        // a combining mark takes none
      {"abcde", 5, 5},             // the last column written: the next goes on
      {"abcdef", 5, 1},
      {"abcdあ", 5, 2},  // a wide character that does not fit wraps early
      {"abc\rd", 80, 1},
      {"a\tb", 80, 9},
      {"x\n", 80, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(columnAfter(c.written, c.width), c.expected) << c.written;
  }
}

TEST(LineEditor, TheAreaLeavesTheLastColumnForTheCursor) {
  LineArea area = lineArea(10, 80);
  EXPECT_EQ(area.Start, 10);
  EXPECT_EQ(area.Width, 69);
  EXPECT_FALSE(area.NewRow);
  // Fewer than two columns left after the prompt: the next row.
  for (int end : {78, 80}) {
    area = lineArea(end, 80);
    EXPECT_TRUE(area.NewRow) << end;
    EXPECT_EQ(area.Start, 0);
    EXPECT_EQ(area.Width, 79);
  }
  // A terminal of one column still has a column for the line.
  area = lineArea(0, 1);
  EXPECT_TRUE(area.NewRow);
  EXPECT_EQ(area.Width, 1);
}

TEST(LineEditor, DrawsTheVisiblePartAndPlacesTheCursorByWidth) {
  LineEdit edit;
  apply(edit, Keys().type("あえ").press(KeyName::Left));
  EXPECT_EQ(drawLine(edit, LineArea{6, 73, false}), "\r\x1b[6Cあえ\x1b[K\r\x1b[8C");
  startLineEdit(edit);
  apply(edit, Keys().press(illFormed(0xFF)));
  EXPECT_EQ(drawLine(edit, LineArea{0, 10, false}), "\r\xEF\xBF\xBD\x1b[K\r\x1b[1C");
  // A character that would reorder the row is kept in the line and drawn as
  // one replacement of one column, as a name is (U+202E has no width of its
  // own).
  startLineEdit(edit);
  apply(edit, Keys().type("1\u202E2\u2028"));
  EXPECT_EQ(lineText(edit), "1\u202E2\u2028");
  EXPECT_EQ(drawLine(edit, LineArea{0, 10, false}), "\r1\uFFFD2\uFFFD\x1b[K\r\x1b[4C");
}

TEST(LineEditor, ALineWiderThanItsAreaScrollsSideways) {
  const LineArea area{2, 5, false};
  struct Step {
    Keys keys;
    std::string shown;  // what is drawn, with "|" at the cursor
  };
  LineEdit edit;
  const Step steps[] = {
      {Keys().type("abcd"), "abcd|"},
      {Keys().type("e"), "abcde|"},  // the cursor in the column kept free
      {Keys().type("f"), "bcdef|"},
      {Keys().press(KeyName::Home), "|abcde"},
      {Keys().press(KeyName::Right, 4), "abcd|e"},
      {Keys().press(KeyName::Right), "bcde|f"},  // the character under the cursor stays in view
      {Keys().press(KeyName::End).press(KeyName::Backspace), "abcde|"},  // all fits again
      {Keys().press(KeyName::Escape).type("あいうえ"), "うえ|"},
      {Keys().press(KeyName::Left, 2), "|うえ"},
      {Keys().press(KeyName::Left), "|いう"},  // a wide character that would be cut is not drawn
  };
  for (const Step& step : steps) {
    apply(edit, step.keys);
    std::string drawn = drawLine(edit, area);
    // "\r\x1b[2C", the text, "\x1b[K\r\x1b[<column>C"
    ASSERT_TRUE(drawn.starts_with("\r\x1b[2C")) << drawn;
    std::size_t erase = drawn.find("\x1b[K");
    std::string text = drawn.substr(5, erase - 5);
    int column = std::stoi(drawn.substr(erase + 6));
    // The cursor's place in the drawn text, by columns.
    std::string shown;
    int at = 2;
    bool placed = false;
    for (std::size_t pos = 0; pos < text.size();) {
      if (!placed && at >= column) {
        shown += "|";
        placed = true;
      }
      Utf8Unit unit = decodeUtf8(text, pos);
      shown.append(text, pos, unit.Length);
      at += columnWidth(unit.CodePoint);
      pos += unit.Length;
    }
    if (!placed) {
      shown += "|";
    }
    EXPECT_EQ(shown, step.shown);
  }
}

}  // namespace

namespace {

// Random keys on random lines in narrow areas: the cursor stays on a
// character's start, and what is drawn fits the area with the cursor in it.
TEST(LineEditor, AnyKeysKeepTheCursorOnACharacterAndTheDrawingInItsArea) {
  const KeyEvent keys[] = {
      character(U'a'),
      character(U'あ'),
      character(U'\u3099'),
      character(U' '),
      illFormed(0xE3),
      illFormed(0x81),
      illFormed(0xF0),  // with 0x81: the bytes of U+1F601 typed apart, and parts of them
      illFormed(0x9F),
      illFormed(0x98),
      named(KeyName::Left),
      named(KeyName::Right),
      named(KeyName::Home),
      named(KeyName::End),
      named(KeyName::Backspace),
      named(KeyName::Delete),
      named(KeyName::Up),
      named(KeyName::Down),
      named(KeyName::Escape),
      ctrl('u'),
      ctrl('k'),
      ctrl('w'),
      named(KeyName::Enter),
  };
  unsigned seed = 12345;
  auto next = [&seed](unsigned range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % range;
  };
  LineEdit edit;
  for (int run = 0; run < 20000; ++run) {
    const KeyEvent& key = keys[next(sizeof keys / sizeof keys[0])];
    if (applyLineKey(edit, key) == LineEditStep::Done) {
      startLineEdit(edit);
    }
    expectUnitsOfTheBytes(edit);
    LineArea area{static_cast<int>(next(4)), 1 + static_cast<int>(next(6)), false};
    std::string drawn = drawLine(edit, area);
    std::size_t erase = drawn.find("\x1b[K");
    std::size_t textStart = drawn.find('C') + 1;
    if (area.Start == 0) {
      textStart = 1;
    }
    std::string text = drawn.substr(textStart, erase - textStart);
    int width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      Utf8Unit unit = decodeUtf8(text, pos);
      width += columnWidth(unit.CodePoint);
      pos += unit.Length;
    }
    ASSERT_LE(width, std::max(area.Width, 0)) << "drawn beyond the area";
    std::size_t move = drawn.rfind("\x1b[");
    int column = move > erase ? std::stoi(drawn.substr(move + 2)) : 0;
    ASSERT_GE(column, area.Start);
    // The cursor may stand in the column kept free, but no further.
    ASSERT_LE(column, area.Start + std::max(area.Width, 2)) << "the cursor beyond the area";
  }
}

}  // namespace
