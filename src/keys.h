// One kind of key for the whole program, decoded from each source in one
// place (a terminal's bytes, the Windows console's key events), and the codes
// getch gives the preset menu. Portable, so every decoder is tested everywhere.
#pragma once

#include <optional>
#include <string>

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

// An ASCII character is its own code; a key without a character comes as
// KeyExtended and a second code.
constexpr int KeyEnter = 13;
constexpr int KeyEscape = 27;
constexpr int KeyExtended = 224;
constexpr int KeyUp = 72;
constexpr int KeyDown = 80;
// The second code of every other key without a character: no letter's code,
// as _getch's second codes may be.
constexpr int KeyOtherExtended = 0x101;
// Every character beyond ASCII (never 0 or KeyExtended, as U+00E0 would be).
constexpr int KeyBeyondAscii = 0x100;

// The codes of one key, in order: one, or KeyExtended and a second code.
struct KeyCodes {
  int Count = 0;
  int Codes[2] = {0, 0};
};

// The menu's codes of a key: Esc with a key and Closed (no key can be had)
// are Esc, Backspace Ctrl-H, Ctrl with a letter 1 to 26; Redraw gives none.
KeyCodes menuCodes(const KeyEvent& key);

// Whether the code is the letter (given in lower case) in either case.
constexpr bool isLetterKey(int code, char letter) { return code == letter || code == letter - 'a' + 'A'; }

// ---- Keys from the bytes of a terminal ------------------------------------------

// What a byte source gives besides a byte (0-255).
constexpr int ByteTimeout = -1;  // no byte came within the wait
constexpr int ByteEnd = -2;      // end of input or an error
constexpr int ByteRedraw = -3;   // (only while waiting for a new key) the screen is to be drawn again
// The next byte, or one of the above; a negative timeout waits for ever.
using KeyByteSource = int (*)(void* context, int timeoutMs);

struct KeyDecoder {
  KeyByteSource Source = nullptr;
  void* Context = nullptr;
  std::string Unread;  // bytes read ahead, to be read again first
};

// How long the bytes of one key may be apart (an ESC that nothing follows
// within it is Esc alone), and those of a control string (a terminal's answer
// split by a slow link is still one key).
constexpr int EscapeWaitMs = 50;
constexpr int ControlStringWaitMs = 500;

// The next key from the decoder's bytes:
// - CR and LF are Enter, DEL Backspace, the bytes 1 to 26 Ctrl with a letter
//   (8 Ctrl-H, 9 Ctrl-I), NUL Other, 0x1C to 0x1F their control characters;
// - ESC alone (nothing follows within EscapeWaitMs) is Escape, ESC with a
//   character EscapeWithKey; an ESC right before another starts the key anew
//   (ESC ESC [ A is Up, ESC ESC alone Escape);
// - a CSI or SS3 sequence is read through to its final byte, however long:
//   the arrows, Home, End, Page Up, Page Down, Insert and Delete are named
//   (alone or with Shift), anything else is Other; a byte outside the
//   sequence breaks it off (Other) and starts the next key;
// - a control string (ESC and ] OSC, P DCS, X SOS, ^ PM, _ APC) is one Other,
//   read to its terminator, BEL or ESC \, its bytes up to ControlStringWaitMs
//   apart, and cut short by CAN, SUB, a longer pause or an ESC that starts
//   another sequence;
// - a character of any code point is one key; a byte that starts no whole
//   character comes alone as an ill-formed byte, what followed read again;
// - Closed when the source ends, Redraw when it says so between keys.
KeyEvent decodeKey(KeyDecoder& decoder);

// ---- Keys from the key events of the Windows console (ReadConsoleInputW) -----------
// The constants have the values of the Windows headers.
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

struct ConsoleKeyEvent {
  bool KeyDown = false;
  unsigned VirtualKey = 0;
  char16_t Character = 0;    // a UTF-16 code unit; 0 when the key gives none
  unsigned ControlKeys = 0;  // the *Pressed flags above, among others
};

// The key of a console key event, or none for one that is no keystroke, as
// the C runtime's _getch sees them:
// - a key released, and a modifier, lock or IME key pressed alone, give
//   none; the release of Alt that ends Alt with number-pad digits gives
//   their character;
// - Esc (and Ctrl-[) is Escape, Enter (with any modifier) Enter, Backspace
//   Backspace;
// - a character is Character (each half of a surrogate pair by itself), Ctrl
//   with a letter (1-26) Control, Alt (without Ctrl: AltGr) with a key Other;
// - of the keys without a character Up and Down (also with Shift) are named,
//   as the menu reads them; every other is Other.
std::optional<KeyEvent> consoleKey(const ConsoleKeyEvent& event);
