#include "keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "text.h"

namespace {

// ---- Key decoding --------------------------------------------------------------------

// Bytes that arrive in bursts: a negative entry in the script is a pause of
// that many milliseconds, which a wait for a byte lets pass as it would.
struct ScriptedKeys {
  std::vector<int> Bytes;
  std::size_t Next = 0;
  int Passed = 0;          // how much of the pause at Next has gone by
  std::vector<int> Waits;  // the timeout of every request
};

int scriptedByte(void* context, int timeoutMs) {
  auto* keys = static_cast<ScriptedKeys*>(context);
  keys->Waits.push_back(timeoutMs);
  while (keys->Next < keys->Bytes.size() && keys->Bytes[keys->Next] < 0) {
    int left = -keys->Bytes[keys->Next] - keys->Passed;
    if (timeoutMs >= 0 && left > timeoutMs) {
      keys->Passed += timeoutMs;
      return ByteTimeout;
    }
    ++keys->Next;
    keys->Passed = 0;
  }
  if (keys->Next >= keys->Bytes.size()) {
    return timeoutMs >= 0 ? ByteTimeout : ByteEnd;
  }
  return keys->Bytes[keys->Next++];
}

// '|' is a pause of a second, longer than every wait of the decoder; '`' one
// of 100 ms, longer than the wait after an ESC and shorter than the wait
// inside a control string.
ScriptedKeys scripted(const std::string& bytes) {
  ScriptedKeys keys;
  for (char c : bytes) {
    keys.Bytes.push_back(c == '|' ? -1000 : c == '`' ? -100 : static_cast<unsigned char>(c));
  }
  return keys;
}

void appendCodes(std::vector<int>& codes, const KeyEvent& key) {
  KeyCodes some = menuCodes(key);
  codes.insert(codes.end(), some.Codes, some.Codes + some.Count);
}

// The menu's codes of the keys in the bytes, as getch gives them.
std::vector<int> decodeAll(const std::string& bytes) {
  ScriptedKeys keys = scripted(bytes);
  KeyDecoder decoder{scriptedByte, &keys, {}};
  std::vector<int> codes;
  for (KeyEvent key = decodeKey(decoder); key.Name != KeyName::Closed; key = decodeKey(decoder)) {
    appendCodes(codes, key);
  }
  return codes;
}

constexpr int Other = KeyOtherExtended;
constexpr int Beyond = KeyBeyondAscii;

TEST(KeyDecoder, TurnsTerminalSequencesIntoConsoleCodes) {
  struct Case {
    std::string bytes;  // '|' is a pause
    std::vector<int> codes;
  };
  const std::vector<Case> cases = {
      {"\r", {13}},
      {"\n", {13}},
      {"aQ9", {'a', 'Q', '9'}},
      {"\x1b[A\x1b[B", {224, 72, 224, 80}},
      {"\x1bOA\x1bOB", {224, 72, 224, 80}},
      // Shift leaves an arrow as it is; Ctrl, Alt and the rest make it a
      // key of its own (xterm's modifier parameter is 1 + Shift 1, Alt 2,
      // Ctrl 4, Meta 8).
      {"\x1b[1;2A\x1b[1;2B\x1b[1;1A", {224, 72, 224, 80, 224, 72}},
      {"\x1b[1;5A\x1b[1;5B\x1b[1;3A\x1b[1;3B", {224, Other, 224, Other, 224, Other, 224, Other}},
      {"\x1b[1;4A\x1b[1;6B\x1b[1;7A\x1b[1;8B\x1b[1;9A\x1b[1;16B",
       {224, Other, 224, Other, 224, Other, 224, Other, 224, Other, 224, Other}},
      // Other keys are used up whole and give the other second code, which
      // the menu reads as no key (see KeyEvents for the keys they are).
      {"\x1b[1;5C\x1b[1;2D\x1b[5;5~\x1b[6;2~", {224, Other, 224, Other, 224, Other, 224, Other}},
      {"\x1b[C\x1b[D\x1bOH\x1b[4~\x1b[3~\x1b[2~",
       {224, Other, 224, Other, 224, Other, 224, Other, 224, Other, 224, Other}},
      {"\x1bOP\x1b[15~\x1b[24~\x1b[[A\x1b[[E", {224, Other, 224, Other, 224, Other, 224, Other, 224, Other}},
      {"\x1b[1;2P", {224, Other}},
      // A lone Esc is told from a sequence by the pause after it.
      {"\x1b|", {27}},
      {"\x1b|[A", {27, '[', 'A'}},
      // Alt with a key is Esc, and the key goes with it.
      {"\x1b"
       "1",
       {27}},
      {"\x1b"
       "a"
       "b",
       {27, 'b'}},
      {"\x1b\xe3\x81\x82x", {27, 'x'}},
      {"\x1bO|", {27}},
      // An ESC right before a sequence starts it anew: ESC ESC [ A is Up (it
      // was Alt-Up, which left the menu), and ESC ESC alone is Esc.
      {"\x1b\x1b[A\x1b\x1b\x1bOB", {224, 72, 224, 80}},
      {"\x1b\x1b|\x1b\x1b"
       "1",
       {27, 27}},
      // SS3 with the modifier before the final byte: the whole sequence is
      // one key, and Ctrl-Up moves nothing.
      {"\x1bO5A\x1bO2B\x1bO5|", {224, Other, 224, 80, 224, Other}},
      // A character beyond ASCII is one code, never 0 or 224.
      {"\xe3\x81\x82", {Beyond}},
      {"\xc3\xa0", {Beyond}},  // U+00E0 would read as 224
      {"\xf0\x9f\x98\x80", {Beyond}},
      {"\x80\xff", {Beyond, Beyond}},
      // A sequence however long is one key, none of its bytes a key of its
      // own; an arrow's first parameter is none or 1, so a long one moves
      // nothing, however its digits go.
      {"\x1b[" + std::string(100, '1') + "Aq", {224, Other, 'q'}},
      {"\x1b[" + std::string(100, '0') + "1A\x1b[" + std::string(70, '2') + ";" + std::string(70, '0') + "3~",
       {224, Other, 224, Other}},
      {"\x1b[2A\x1b[1A\x1b[24;1R\x1b[6n", {224, Other, 224, 72, 224, Other, 224, Other}},
      // Four digits are read, a fifth makes a parameter no key's, a run of
      // leading zeros too: the key's and the modifier's.
      {"\x1b[00001A\x1b[0001A\x1b[1;00002A\x1b[1;0002A", {224, Other, 224, 72, 224, Other, 224, 72}},
      // NUL (Ctrl-Space) is a key without a character: the key after it is
      // a key of its own.
      {std::string("\0q\0\x1b[B", 6), {224, Other, 'q', 224, Other, 224, 80}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeAll(c.bytes), c.codes) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, EndOfInputIsClosedWhichTheMenuTakesForEsc) {
  ScriptedKeys keys;
  KeyDecoder decoder{scriptedByte, &keys, {}};
  KeyEvent key = decodeKey(decoder);
  EXPECT_EQ(key.Name, KeyName::Closed);
  EXPECT_EQ(keys.Waits, std::vector<int>{-1});
  std::vector<int> codes;
  appendCodes(codes, key);
  EXPECT_EQ(codes, std::vector<int>{KeyEscape});
}

TEST(KeyDecoder, WaitsBrieflyOnlyInsideASequence) {
  ScriptedKeys keys = scripted("\x1b[Ax");
  KeyDecoder decoder{scriptedByte, &keys, {}};
  EXPECT_EQ(decodeKey(decoder).Name, KeyName::Up);
  EXPECT_EQ(decodeKey(decoder).Character, U'x');
  EXPECT_EQ(keys.Waits, (std::vector<int>{-1, EscapeWaitMs, EscapeWaitMs, -1}));
}

// A source that asks for a redraw at every wait for a new key, and gives
// bytes only inside a key.
int redrawingByte(void* context, int timeoutMs) {
  auto* keys = static_cast<ScriptedKeys*>(context);
  if (timeoutMs < 0 && keys->Waits.empty()) {
    keys->Waits.push_back(timeoutMs);
    return ByteRedraw;
  }
  return scriptedByte(context, timeoutMs);
}

TEST(KeyDecoder, ARedrawBetweenKeysIsAKeyOfItsOwnAndInsideAKeyAPause) {
  ScriptedKeys keys = scripted("\x1b[A");
  KeyDecoder decoder{redrawingByte, &keys, {}};
  EXPECT_EQ(decodeKey(decoder).Name, KeyName::Redraw);
  EXPECT_EQ(decodeKey(decoder).Name, KeyName::Up);
  std::vector<int> codes;
  appendCodes(codes, KeyEvent{KeyName::Redraw});
  EXPECT_TRUE(codes.empty());
}

// The key events of a typed line, written as text: a character as itself,
// an ill-formed byte as <xx>, a named key in brackets, Ctrl as ^ and the
// letter.
std::string eventsOf(const std::string& bytes) {
  ScriptedKeys keys = scripted(bytes);
  KeyDecoder decoder{scriptedByte, &keys, {}};
  static const char* const names[] = {
      "",     "[Enter]", "[Esc]",  "[AltKey]", "[BS]",  "[Del]", "[Left]",  "[Right]",  "[Home]",  "[End]",
      "[Up]", "[Down]",  "[PgUp]", "[PgDn]",   "[Ins]", "",      "[Other]", "[Redraw]", "[Closed]"};
  std::string shown;
  for (;;) {
    KeyEvent key = decodeKey(decoder);
    if (key.Name == KeyName::Closed) {
      return shown;
    }
    if (key.Name == KeyName::Character && key.Character == InvalidCodePoint) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02x>", key.Byte);
      shown += hex;
    } else if (key.Name == KeyName::Character && isControlCharacter(key.Character)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "{%02x}", static_cast<unsigned>(key.Character));
      shown += hex;
    } else if (key.Name == KeyName::Character) {
      appendCodePoint(shown, key.Character);
    } else if (key.Name == KeyName::Control) {
      shown += '^';
      shown += static_cast<char>(key.Character);
    } else {
      shown += names[static_cast<int>(key.Name)];
    }
  }
}

TEST(KeyEvents, TurnTerminalBytesIntoTheKeysOfATypedLine) {
  struct Case {
    std::string bytes;  // '|' is a pause
    std::string events;
  };
  const Case cases[] = {
      {"a1 \r\n", "a1 [Enter][Enter]"},
      {"\x7f\x08\x01\x05\x04\x15\x0b\x17\x09", "[BS]^h^a^e^d^u^k^w^i"},
      {"\x1b[D\x1b[C\x1bOH\x1b[F\x1b[1~\x1b[4~\x1b[3~\x1b[A\x1bOB",
       "[Left][Right][Home][End][Home][End][Del][Up][Down]"},
      {"\x1b[1;2D\x1b[1;5D\x1b[5~\x1b[6;2~\x1b[2~\x1b[15~\x1bOP",
       "[Left][Other][PgUp][PgDn][Ins][Other][Other]"},
      {"\x1b|x\x1b`y", "[Esc]x[Esc]y"},              // a lone Esc, by the pause after it
      {"\x1bx\x1b\xc3\xa9|y", "[AltKey][AltKey]y"},  // Alt with a key
      // A byte that breaks a sequence off starts the next key: a character
      // is kept whole, a sequence read as if it stood alone.
      {"\x1b[12\xc3\xa9x\x1b[1\x1b[A\x1b[1;\r", "[Other]\u00e9x[Other][Up][Other][Enter]"},
      {"\x1bO\x1b[B\x1bO5\xe3\x81\x82\x1b[[\x1b[D", "[Other][Down][Other]\u3042[Other][Left]"},
      {"\x1b\x1b]0;title-text\x07"
       "5\x1b\x1b\x1bP1$r\x1b\\6",
       "[Other]5[Other]6"},
      {std::string("\0\x1c\x1f", 3), "[Other]{1c}{1f}"},
      // Control strings, read through to their terminator, are one key and
      // none of their bytes a key: OSC, DCS, SOS, PM and APC, ended by BEL or
      // ST; CAN and SUB cut one short, and so do a pause and an ESC that
      // starts another sequence.
      {"1\x1b]0;PWNED\x07"
       "2",
       "1[Other]2"},
      {"\x1bP1$r0m\x1b\\a\x1bXsos\x1b\\b\x1b^pm\x07"
       "c\x1b_apc\x1b\\d",
       "[Other]a[Other]b[Other]c[Other]d"},
      {"\x1b]52;c;\xe3\x81\x82\r\n\x7f\x01\x07q", "[Other]q"},
      {"\x1b]0;x\x18y\x1bPz\x1az", "[Other]y[Other]z"},
      {"\x1b]0;x|y", "[Other]y"},
      {"\x1b]0;x\x1b[Ay", "[Other][Up]y"},
      {"\x1b]0;x\x1b|y", "[Other]y"},
      // A pause shorter than half a second does not end one: a terminal's
      // answer split by a slow link is one key.
      {"\x1b]`11;rgb:`2a2a/0000/0000\x1b`\\2", "[Other]2"},
      {"\x1bP`1$r`0m\x07"
       "3\x1b_``\x18"
       "4",
       "[Other]3[Other]4"},
      // Characters of any code point, U+0080 to U+00FF too.
      {"\xc3\xa0\xc2\xa5\xe3\x81\x82\xf0\x9f\x98\x80", "\u00e0\u00a5\u3042\U0001F600"},
      // A byte that starts no whole character comes by itself, and what
      // followed it is read again.
      {"\xe3\x81"
       "a\xff\xe3\x81|\x82",
       "<e3><81>a<ff><e3><81><82>"},
      {"\xe3\x1b[D", "<e3>[Left]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventsOf(c.bytes), c.events) << testing::PrintToString(c.bytes);
  }
}

// ---- Key events of the Windows console ----------------------------------------------

// The menu's codes of a console key event: none for an event that is no key.
std::vector<int> codesOf(const ConsoleKeyEvent& event) {
  std::vector<int> codes;
  if (std::optional<KeyEvent> key = consoleKey(event)) {
    appendCodes(codes, *key);
  }
  return codes;
}

TEST(ConsoleKeyEvents, GiveTheMenusCodes) {
  constexpr unsigned Ctrl = LeftCtrlPressed;
  constexpr unsigned Alt = LeftAltPressed;
  constexpr unsigned Shift = ShiftPressed;
  constexpr unsigned Enhanced = 0x0100;  // as the arrows of the arrow block come
  constexpr unsigned NumLock = 0x0020;
  struct Case {
    bool down;
    unsigned virtualKey;
    char16_t character;
    unsigned controlKeys;
    std::vector<int> codes;
  };
  const std::vector<Case> cases = {
      {true, VirtualKeyUp, 0, Enhanced, {224, 72}},
      {true, VirtualKeyDown, 0, Enhanced | NumLock, {224, 80}},
      {true, VirtualKeyUp, 0, 0, {224, 72}},  // the number pad's 8 without Num Lock
      {true, VirtualKeyUp, 0, Shift | Enhanced, {224, 72}},
      {true, VirtualKeyDown, 0, Shift, {224, 80}},
      // Up and Down with Ctrl or Alt move nothing.
      {true, VirtualKeyUp, 0, Ctrl | Enhanced, {224, Other}},
      {true, VirtualKeyDown, 0, RightCtrlPressed | Enhanced, {224, Other}},
      {true, VirtualKeyUp, 0, Alt, {224, Other}},
      {true, VirtualKeyDown, 0, RightAltPressed | Shift, {224, Other}},
      // Other keys without a character.
      {true, 0x25, 0, Enhanced, {224, Other}},  // Left
      {true, 0x27, 0, Shift, {224, Other}},     // Right
      {true, 0x24, 0, 0, {224, Other}},         // Home
      {true, 0x2E, 0, 0, {224, Other}},         // Delete
      {true, 0x25, 0, Ctrl, {224, Other}},
      {true, 0x70, 0, 0, {224, Other}},  // F1
      {true, 0x5D, 0, 0, {224, Other}},  // the menu key
      {true, 0, 0, 0, {224, Other}},     // a key the console could not name
      // Enter and Esc, with or without a character and modifiers.
      {true, VirtualKeyReturn, u'\r', 0, {13}},
      {true, VirtualKeyReturn, u'\n', Ctrl, {13}},
      {true, VirtualKeyEscape, 0x1B, 0, {27}},
      {true, VirtualKeyEscape, 0, 0, {27}},
      {true, VirtualKeyEscape, 0, Alt, {27}},
      // ASCII characters as they are, Ctrl with a letter 1 to 26.
      {true, 0x41, u'a', 0, {'a'}},
      {true, 0x51, u'Q', Shift, {'Q'}},
      {true, 0x31, u'1', 0, {'1'}},
      {true, 0x61, u'1', NumLock, {'1'}},  // the number pad's 1
      {true, 0x20, u' ', 0, {' '}},
      {true, 0x09, u'\t', 0, {9}},
      {true, 0x08, u'\b', 0, {8}},
      {true, 0x41, 0x01, Ctrl, {1}},
      {true, 0x5A, 0x1A, RightCtrlPressed, {26}},
      {true, 0xDB, 0x1B, Ctrl, {27}},  // Ctrl-[
      // AltGr is Ctrl with the right Alt: its character counts.
      {true, 0x51, u'@', RightAltPressed | Ctrl, {'@'}},
      // Alt with a key is a key of its own, as the C runtime has it.
      {true, 0x51, u'q', Alt, {224, Other}},
      {true, 0x31, u'1', RightAltPressed, {224, Other}},
      // Characters beyond ASCII, typed or committed by the IME: one code each,
      // never 0, 224, 13, 27 or an ASCII code.
      {true, 0, u'\u3042', 0, {Beyond}},     // あ, 0x82 0xA0 in Shift-JIS
      {true, 0, u'\u30A2', 0, {Beyond}},     // ア, 0x83 0x41
      {true, 0, u'\u6F6F', 0, {Beyond}},     // 潯, 0xE0 0x48
      {true, 0, u'\u00E0', 0, {Beyond}},     // à
      {true, 0xE7, u'\u00FF', 0, {Beyond}},  // a character sent as a packet
      {true, VirtualKeyProcessKey, u'\u4FDD', 0, {Beyond}},
      {true, 0, 0xD83D, 0, {Beyond}},  // the halves of U+1F600
      {true, 0, 0xDE00, 0, {Beyond}},
      // Alt with digits on the number pad: the character comes as Alt is let go.
      {false, VirtualKeyMenu, u'\u3042', 0, {Beyond}},
      {false, VirtualKeyMenu, u'A', 0, {'A'}},
      {true, 0x61, 0, Alt | NumLock, {224, Other}},
      // Releases, and modifier, lock and IME keys alone, are no keystrokes.
      {false, VirtualKeyUp, 0, Enhanced, {}},
      {false, 0x41, u'a', 0, {}},
      {false, VirtualKeyEscape, 0x1B, 0, {}},
      {false, 0, u'\u3042', 0, {}},
      {false, VirtualKeyMenu, 0, 0, {}},
      {true, VirtualKeyShift, 0, Shift, {}},
      {true, VirtualKeyControl, 0, Ctrl, {}},
      {true, VirtualKeyMenu, 0, Alt, {}},
      {true, 0xA0, 0, Shift, {}},
      {true, 0xA5, 0, RightAltPressed, {}},
      {true, VirtualKeyCapital, 0, 0, {}},
      {true, VirtualKeyNumLock, 0, 0, {}},
      {true, VirtualKeyScrollLock, 0, 0, {}},
      {true, VirtualKeyLeftWindows, 0, 0, {}},
      {true, VirtualKeyRightWindows, 0, 0, {}},
      {true, VirtualKeyProcessKey, 0, 0, {}},  // a key the IME takes while composing
      {true, 0x19, 0, Alt, {}},                // 漢字 (Alt-半角/全角)
      {true, 0x15, 0, 0, {}},                  // かな
      {true, 0x16, 0, 0, {}},                  // IME on
      {true, 0x1A, 0, 0, {}},                  // IME off
      {true, 0x1C, 0, 0, {}},                  // 変換
      {true, 0x1D, 0, 0, {}},                  // 無変換
      {true, 0xF0, 0, 0, {}},                  // 英数
      {true, 0xF2, 0, 0, {}},                  // ひらがな
      {true, 0xF3, 0, 0, {}},                  // 半角/全角
      {true, 0xF4, 0, 0, {}},
      {true, 0xF6, 0, 0, {}},
  };
  for (const Case& c : cases) {
    ConsoleKeyEvent event{c.down, c.virtualKey, c.character, c.controlKeys};
    EXPECT_EQ(codesOf(event), c.codes)
        << "down " << c.down << std::hex << ", key 0x" << c.virtualKey << ", character 0x"
        << unsigned{c.character} << ", flags 0x" << c.controlKeys;
  }
}

TEST(ConsoleKeyEvents, NoCharacterBeyondAsciiReadsAsAKeyOfTheMenu) {
  for (unsigned unit = 0x80; unit <= 0xFFFF; ++unit) {
    for (unsigned virtualKey : {0u, 0x41u, 0xE7u}) {
      std::vector<int> codes = codesOf({true, virtualKey, static_cast<char16_t>(unit), 0});
      ASSERT_EQ(codes.size(), 1u) << std::hex << unit;
      ASSERT_GE(codes[0], 0x100) << std::hex << unit;
    }
  }
}

TEST(ConsoleKeyEvents, OnlyUpAndDownAloneOrWithShiftMove) {
  for (unsigned virtualKey = 0; virtualKey < 0x100; ++virtualKey) {
    for (unsigned flags = 0; flags < 0x20; ++flags) {
      std::vector<int> codes = codesOf({true, virtualKey, 0, flags | 0x100});
      bool plain = (flags & (LeftCtrlPressed | RightCtrlPressed | LeftAltPressed | RightAltPressed)) == 0;
      bool moves = codes.size() == 2 && codes[0] == 224 && (codes[1] == 72 || codes[1] == 80);
      EXPECT_EQ(moves, plain && (virtualKey == VirtualKeyUp || virtualKey == VirtualKeyDown))
          << std::hex << virtualKey << " " << flags;
    }
  }
}

}  // namespace
