// Keys: the codes that getch gives the preset menu, and how they are made
// from the byte sequences of terminals and from the key events of the
// Windows console. Portable, so that both are compiled and tested on every
// platform.
#pragma once

// Key codes as the menu sees them: Enter 13, Esc 27, ASCII for letters and
// digits; an arrow or other key without a character comes as KeyExtended and
// then a second code (KeyUp, KeyDown or another).
constexpr int KeyEnter = 13;
constexpr int KeyEscape = 27;
constexpr int KeyExtended = 224;
constexpr int KeyUp = 72;
constexpr int KeyDown = 80;
constexpr int KeyLeft = 75;
constexpr int KeyRight = 77;
constexpr int KeyHome = 71;
constexpr int KeyEnd = 79;
constexpr int KeyPageUp = 73;
constexpr int KeyPageDown = 81;
constexpr int KeyInsert = 82;
constexpr int KeyDelete = 83;
constexpr int KeyOtherExtended = 0x100;  // any other extended key
// A character beyond ASCII gives its code point, or KeyOtherCharacter when
// that would be below 0x100 (so it is never 0 or KeyExtended).
constexpr int KeyOtherCharacter = 0x100;

// Decoding of terminal byte sequences into key codes (for the platforms whose
// keys arrive as bytes), kept apart from the terminal so that it can be fed
// from any byte source.
constexpr int ByteTimeout = -1;  // no byte came within the wait
constexpr int ByteEnd = -2;      // end of input or an error
// Returns the next byte (0-255), or ByteTimeout when none arrives within
// timeoutMs milliseconds (a negative timeout waits for ever), or ByteEnd.
using KeyByteSource = int (*)(void* context, int timeoutMs);

struct KeyDecoder {
  KeyByteSource Source = nullptr;
  void* Context = nullptr;
  int Pending = -1;  // the second code of an extended key, still to be given
};

// How long an ESC waits for the rest of an escape sequence.
constexpr int EscapeWaitMs = 50;

// Returns the next key code decoded from the source, as getch describes. A
// key with modifiers (ESC [ 1 ; m A) gives the codes of the key alone when
// the modifier is Shift (m = 2); with any other modifier it is an extended
// key other than Up and Down, so that Ctrl-Up and Alt-Up move nothing.
int decodeKey(KeyDecoder& decoder);

// Key events of the Windows console (ReadConsoleInputW) and the codes they
// give. Portable, so that the mapping is tested everywhere; the constants
// have the values of the Windows headers.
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
constexpr unsigned VirtualKeyPageUp = 0x21;
constexpr unsigned VirtualKeyPageDown = 0x22;
constexpr unsigned VirtualKeyEnd = 0x23;
constexpr unsigned VirtualKeyHome = 0x24;
constexpr unsigned VirtualKeyLeft = 0x25;
constexpr unsigned VirtualKeyUp = 0x26;
constexpr unsigned VirtualKeyRight = 0x27;
constexpr unsigned VirtualKeyDown = 0x28;
constexpr unsigned VirtualKeyInsert = 0x2D;
constexpr unsigned VirtualKeyDelete = 0x2E;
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

// The codes one key event gives, in order: none (an event that is no
// keystroke), one, or KeyExtended and a second code.
struct KeyCodes {
  int Count = 0;
  int Codes[2] = {0, 0};
};

// The codes of a key event, as getch gives them on Windows:
// - a key released, and a modifier, lock or IME key pressed alone, give
//   none; only the release of Alt that ends Alt with digits on the number
//   pad gives its character;
// - Esc gives KeyEscape and Enter (with any modifier) KeyEnter;
// - a character gives its code: ASCII as it is (Ctrl with a letter 1-26),
//   beyond ASCII as decodeKey gives it (each half of a surrogate pair is one
//   such code); Alt (without Ctrl, which would make it AltGr) with a key
//   makes it an extended key other than Up and Down, as the C runtime's
//   _getch has it;
// - a key without a character is an extended key: Up and Down (also with
//   Shift) give KeyUp and KeyDown, with Ctrl or Alt another second code;
//   Left, Right, Home, End, Page Up, Page Down, Insert and Delete without
//   Ctrl or Alt give their codes; every other key KeyOtherExtended.
KeyCodes keyCodesOf(const ConsoleKeyEvent& event);

// Whether the key is the ASCII letter (given in lower case) in either case,
// as the menu's letter keys act.
constexpr bool isLetterKey(int key, char letter) { return key == letter || key == letter - 'a' + 'A'; }
