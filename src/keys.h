// Keys: one kind of key for the whole program, decoded from each source in
// one place (the byte sequences of terminals, the key events of the Windows
// console), and the codes that getch gives the preset menu for a key.
// Portable, so that every decoder is compiled and tested on every platform.
#pragma once

#include <optional>
#include <string>

// ---- A key ------------------------------------------------------------------

enum class KeyName {
  Character,  // a character (Character), or an ill-formed byte (Byte)
  Enter,
  Escape,         // Esc alone
  EscapeWithKey,  // Esc and a key at once (Alt with a key, on a terminal)
  Backspace,
  Delete,
  Left,
  Right,
  Home,
  End,
  Up,
  Down,
  PageUp,
  PageDown,
  Insert,
  Control,  // Ctrl with a letter (Character 'a' to 'z')
  Other,    // any other key, a control string among them
  Redraw,   // no key: the screen is to be drawn again (the terminal's size changed, or the program went on)
  Closed,   // no more keys: the source ended
};

struct KeyEvent {
  KeyName Name = KeyName::Other;
  char32_t Character = 0;  // Character: the code point, or InvalidCodePoint; Control: the letter
  unsigned char Byte = 0;  // the ill-formed byte
};

// ---- The menu's codes of a key (getch) ------------------------------------------

// Enter 13, Esc 27, ASCII for letters and digits, Ctrl with a letter 1 to
// 26; a key without a character comes as KeyExtended and then a second code
// (KeyUp, KeyDown, or KeyOtherExtended for any other: the menu reads no
// other).
constexpr int KeyEnter = 13;
constexpr int KeyEscape = 27;
constexpr int KeyExtended = 224;
constexpr int KeyUp = 72;
constexpr int KeyDown = 80;
// The second code of any other key without a character: the code of no
// letter, which _getch's codes may be.
constexpr int KeyOtherExtended = 0x101;
// The one code of every character beyond ASCII (never 0 or KeyExtended,
// which U+00E0 would read as).
constexpr int KeyBeyondAscii = 0x100;

// The codes of one key, in order: one, or KeyExtended and a second code.
struct KeyCodes {
  int Count = 0;
  int Codes[2] = {0, 0};
};

// The codes the menu reads for a key: Esc with a key and Closed (no key can
// be had) are Esc; Backspace is Ctrl-H; a control character is its own code;
// Up and Down are KeyExtended with their second codes, every other key
// KeyExtended with KeyOtherExtended. Redraw gives none.
KeyCodes menuCodes(const KeyEvent& key);

// Whether the code is the ASCII letter (given in lower case) in either case,
// as the menu's letter keys act.
constexpr bool isLetterKey(int code, char letter) { return code == letter || code == letter - 'a' + 'A'; }

// ---- Keys from the bytes of a terminal ------------------------------------------

// What a byte source gives besides a byte (0-255).
constexpr int ByteTimeout = -1;  // no byte came within the wait
constexpr int ByteEnd = -2;      // end of input or an error
constexpr int ByteRedraw = -3;   // (only while waiting for a new key) the screen is to be drawn again
// Returns the next byte, ByteTimeout when none arrives within timeoutMs
// milliseconds (a negative timeout waits for ever), ByteEnd or ByteRedraw.
using KeyByteSource = int (*)(void* context, int timeoutMs);

struct KeyDecoder {
  KeyByteSource Source = nullptr;
  void* Context = nullptr;
  std::string Unread;  // bytes read ahead, to be read again first
};

// How long the bytes of one key may be apart: an ESC that nothing follows
// within it is Esc alone.
constexpr int EscapeWaitMs = 50;
// How long the bytes of a control string may be apart: a terminal's answer
// split by a slow link is still one key.
constexpr int ControlStringWaitMs = 500;

// Returns the next key from the decoder's bytes:
// - CR and LF are Enter, DEL Backspace, the bytes 1 to 26 Ctrl with a letter
//   (8 Ctrl-H, 9 Ctrl-I), NUL Other, the bytes 0x1C to 0x1F their control
//   characters;
// - ESC alone (nothing follows within the wait) is Escape; ESC with a
//   character is EscapeWithKey; an ESC right before another ESC starts the
//   key anew (ESC ESC [ A is Up, ESC ESC alone Escape);
// - a CSI or SS3 sequence is read through to its final byte, however long:
//   the arrows, Home, End, Page Up, Page Down, Insert and Delete are named
//   (alone or with Shift); with another modifier, and every other sequence,
//   it is Other; a byte outside the sequence breaks it off (Other) and is
//   read again as the start of the next key;
// - a control string (OSC ESC ], DCS ESC P, SOS ESC X, PM ESC ^, APC ESC _)
//   is read through to its terminator, BEL or ESC \, its bytes up to
//   ControlStringWaitMs apart, and cut short by CAN or SUB, by an ESC that
//   starts another sequence or by a longer pause: one Other;
// - a character of any code point is one key; a byte that starts no whole
//   character comes by itself as an ill-formed byte, and what followed it is
//   read again;
// - Closed when the source ends, Redraw when it says so between keys.
KeyEvent decodeKey(KeyDecoder& decoder);

// ---- Keys from the key events of the Windows console ---------------------------------
//
// The events of ReadConsoleInputW. The constants have the values of the
// Windows headers.
constexpr unsigned VirtualKeyBack = 0x08;
constexpr unsigned VirtualKeyReturn = 0x0D;
constexpr unsigned VirtualKeyShift = 0x10;
constexpr unsigned VirtualKeyControl = 0x11;
constexpr unsigned VirtualKeyMenu = 0x12;  // Alt
constexpr unsigned VirtualKeyCapital = 0x14;
constexpr unsigned VirtualKeyKana = 0x15;  // the IME's keys: 0x15-0x1A, 0x1C-0x1F
constexpr unsigned VirtualKeyImeOff = 0x1A;
constexpr unsigned VirtualKeyEscape = 0x1B;
constexpr unsigned VirtualKeyConvert = 0x1C;
constexpr unsigned VirtualKeyModeChange = 0x1F;
constexpr unsigned VirtualKeyUp = 0x26;
constexpr unsigned VirtualKeyDown = 0x28;
constexpr unsigned VirtualKeyLeftWindows = 0x5B;
constexpr unsigned VirtualKeyRightWindows = 0x5C;
constexpr unsigned VirtualKeyNumLock = 0x90;
constexpr unsigned VirtualKeyScrollLock = 0x91;
constexpr unsigned VirtualKeyLeftShift = 0xA0;  // 0xA0-0xA5: Shift, Ctrl, Alt of either side
constexpr unsigned VirtualKeyRightMenu = 0xA5;
constexpr unsigned VirtualKeyProcessKey = 0xE5;    // a key the IME took
constexpr unsigned VirtualKeyOemAttention = 0xF0;  // 0xF0-0xF6: the IME mode keys of a
constexpr unsigned VirtualKeyAttention = 0xF6;     // Japanese keyboard (英数, カタカナ, ...)
constexpr unsigned RightAltPressed = 0x0001;
constexpr unsigned LeftAltPressed = 0x0002;
constexpr unsigned RightCtrlPressed = 0x0004;
constexpr unsigned LeftCtrlPressed = 0x0008;
constexpr unsigned ShiftPressed = 0x0010;

// One key event, as the console reports it.
struct ConsoleKeyEvent {
  bool KeyDown = false;
  unsigned VirtualKey = 0;
  char16_t Character = 0;    // a UTF-16 code unit; 0 when the key gives none
  unsigned ControlKeys = 0;  // the *Pressed flags above, among others
};

// The key of a console key event, or none for an event that is no keystroke,
// as the C runtime's _getch sees them:
// - a key released, and a modifier, lock or IME key pressed alone, give
//   none; only the release of Alt that ends Alt with digits on the number
//   pad gives its character;
// - Esc (and Ctrl-[) is Escape, Enter (with any modifier) Enter, Backspace
//   Backspace;
// - a character is Character (each half of a surrogate pair by itself), Ctrl
//   with a letter (1-26) Control; Alt (without Ctrl, which would make it
//   AltGr) with a key makes it Other;
// - a key without a character: Up and Down (also with Shift), the keys the
//   menu reads, are named; every other key is Other.
std::optional<KeyEvent> consoleKey(const ConsoleKeyEvent& event);
