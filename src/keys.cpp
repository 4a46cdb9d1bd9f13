#include "keys.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "text.h"

// ---- The menu's codes ------------------------------------------------------------------

KeyCodes menuCodes(const KeyEvent& key) {
  switch (key.Name) {
    case KeyName::Character:
      return {1, {key.Character < 0x80 ? static_cast<int>(key.Character) : KeyBeyondAscii}};
    case KeyName::Enter:
      return {1, {KeyEnter}};
    case KeyName::Escape:
    case KeyName::EscapeWithKey:
    case KeyName::Closed:
      return {1, {KeyEscape}};
    case KeyName::Backspace:
      return {1, {'h' - 'a' + 1}};
    case KeyName::Control:
      return {1, {static_cast<int>(key.Character - 'a') + 1}};
    case KeyName::Up:
      return {2, {KeyExtended, KeyUp}};
    case KeyName::Down:
      return {2, {KeyExtended, KeyDown}};
    case KeyName::Redraw:
      return {};
    default:
      return {2, {KeyExtended, KeyOtherExtended}};
  }
}

// ---- Keys from the bytes of a terminal ---------------------------------------------------

namespace {

constexpr unsigned char Escape = 0x1B;

KeyEvent keyOf(KeyName name, char32_t character = 0) { return KeyEvent{name, character, 0}; }

int nextByte(KeyDecoder& decoder, int timeoutMs) {
  if (!decoder.Unread.empty()) {
    auto byte = static_cast<unsigned char>(decoder.Unread.front());
    decoder.Unread.erase(0, 1);
    return byte;
  }
  int byte = decoder.Source(decoder.Context, timeoutMs);
  // Within a key the source says nothing of redrawing; should it, the key
  // ends there.
  return byte == ByteRedraw && timeoutMs >= 0 ? ByteTimeout : byte;
}

void unread(KeyDecoder& decoder, std::string_view bytes) { decoder.Unread.insert(0, bytes); }

// A byte that breaks a sequence off starts the next key; a pause (a negative
// byte) leaves nothing to read again.
void unreadByte(KeyDecoder& decoder, int byte) {
  if (byte >= 0) {
    unread(decoder, std::string(1, static_cast<char>(byte)));
  }
}

bool isFinalByte(int byte) { return byte >= 0x40 && byte <= 0x7E; }

// The character that lead starts, or lead alone as an ill-formed byte, the
// bytes read after it to be read again.
KeyEvent readCharacter(KeyDecoder& decoder, int lead) {
  Utf8Decoding decoding;
  const KeyEvent illFormed{KeyName::Character, InvalidCodePoint, static_cast<unsigned char>(lead)};
  if (!startUtf8(decoding, static_cast<unsigned char>(lead))) {
    return illFormed;
  }
  std::string read;
  while (decoding.Left > 0) {
    int next = nextByte(decoder, EscapeWaitMs);
    if (next >= 0) {
      read += static_cast<char>(next);
    }
    if (next < 0 || !continueUtf8(decoding, static_cast<unsigned char>(next))) {
      unread(decoder, read);
      return illFormed;
    }
  }
  return keyOf(KeyName::Character, decoding.Value);
}

// The key of the final byte of a CSI or SS3 sequence and its first numeric
// parameter.
KeyName sequenceKey(int final, int parameter) {
  // ESC [ n ~, by n.
  constexpr KeyName TildeKeys[] = {KeyName::Other,    KeyName::Home, KeyName::Insert,
                                   KeyName::Delete,   KeyName::End,  KeyName::PageUp,
                                   KeyName::PageDown, KeyName::Home, KeyName::End};
  if (final == '~') {
    return parameter < static_cast<int>(std::size(TildeKeys)) ? TildeKeys[parameter] : KeyName::Other;
  }
  if (parameter > 1) {
    // The arrows, Home and End come with no first parameter or with 1
    // (ESC [ 1 ; 5 A); any other makes a key of its own.
    return KeyName::Other;
  }
  switch (final) {
    case 'A':
      return KeyName::Up;
    case 'B':
      return KeyName::Down;
    case 'C':
      return KeyName::Right;
    case 'D':
      return KeyName::Left;
    case 'H':
      return KeyName::Home;
    case 'F':
      return KeyName::End;
    default:
      return KeyName::Other;
  }
}

// A key with its modifier parameter (1 + the sum of Shift 1, Alt 2, Ctrl 4,
// Meta 8; 0 when there is none).
KeyName modifiedKey(KeyName key, int modifier) { return modifier <= 2 ? key : KeyName::Other; }

// After ESC [ : parameters and intermediates up to the final byte.
KeyEvent readControlSequence(KeyDecoder& decoder) {
  int byte = nextByte(decoder, EscapeWaitMs);
  if (byte < 0) {
    return keyOf(KeyName::EscapeWithKey);  // Alt-[
  }
  if (byte == '[') {
    // The Linux console's function keys: ESC [ [ A to ESC [ [ E.
    int final = nextByte(decoder, EscapeWaitMs);
    if (!isFinalByte(final)) {
      unreadByte(decoder, final);
    }
    return keyOf(KeyName::Other);
  }
  // The first two numeric parameters: the key and its modifiers. No key has
  // one of more than four digits; a longer one (a run of zeros too) stays at
  // 1000, which names none.
  int parameters[2] = {0, 0};
  int digits[2] = {0, 0};
  int index = 0;
  while (!isFinalByte(byte)) {
    if (byte < 0x20 || byte > 0x3F) {
      unreadByte(decoder, byte);  // neither a parameter nor an intermediate byte
      return keyOf(KeyName::Other);
    }
    if (byte >= '0' && byte <= '9' && index < 2) {
      parameters[index] = ++digits[index] > 4 ? 1000 : std::min(parameters[index] * 10 + (byte - '0'), 1000);
    } else if (byte == ';') {
      ++index;
    } else {
      index = 2;  // anything else: the parameters are no key's
    }
    byte = nextByte(decoder, EscapeWaitMs);
  }
  return keyOf(modifiedKey(sequenceKey(byte, parameters[0]), parameters[1]));
}

// After ESC O: the final byte, which some terminals give the modifier before
// (Ctrl-Up as ESC O 5 A).
KeyEvent readSingleShift(KeyDecoder& decoder) {
  int final = nextByte(decoder, EscapeWaitMs);
  if (final < 0) {
    return keyOf(KeyName::EscapeWithKey);  // Alt-O, or a sequence cut short
  }
  int modifier = 0;
  while (final >= '0' && final <= '9') {
    modifier = std::min(modifier * 10 + (final - '0'), 1000);
    final = nextByte(decoder, EscapeWaitMs);
  }
  if (!isFinalByte(final)) {
    unreadByte(decoder, final);
    return keyOf(KeyName::Other);
  }
  return keyOf(modifiedKey(sequenceKey(final, 0), modifier));
}

// After the introducer of a control string, as a VT500-style parser reads it.
KeyEvent readControlString(KeyDecoder& decoder) {
  for (;;) {
    int byte = nextByte(decoder, ControlStringWaitMs);
    if (byte < 0 || byte == 0x07 || byte == 0x18 || byte == 0x1A) {
      return keyOf(KeyName::Other);  // a pause, BEL, CAN, SUB
    }
    if (byte == Escape) {
      int after = nextByte(decoder, ControlStringWaitMs);
      if (after >= 0 && after != '\\') {
        unread(decoder, std::string{static_cast<char>(Escape), static_cast<char>(after)});
      }
      return keyOf(KeyName::Other);
    }
  }
}

KeyEvent readEscaped(KeyDecoder& decoder) {
  int next = nextByte(decoder, EscapeWaitMs);
  // As a VT500-style parser reads it, so that nothing of a control string
  // after ESC ESC becomes text.
  while (next == Escape) {
    next = nextByte(decoder, EscapeWaitMs);
  }
  if (next < 0) {
    return keyOf(KeyName::Escape);
  }
  if (next == '[') {
    return readControlSequence(decoder);
  }
  if (next == 'O') {
    return readSingleShift(decoder);
  }
  if (std::string_view("]PX^_").find(static_cast<char>(next)) != std::string_view::npos) {
    return readControlString(decoder);  // OSC, DCS, SOS, PM, APC
  }
  // Alt with a key: the key (a whole character) goes with the Esc.
  readCharacter(decoder, next);
  return keyOf(KeyName::EscapeWithKey);
}

}  // namespace

KeyEvent decodeKey(KeyDecoder& decoder) {
  int byte = nextByte(decoder, -1);
  if (byte == ByteRedraw) {
    return keyOf(KeyName::Redraw);
  }
  if (byte < 0) {
    return keyOf(KeyName::Closed);
  }
  if (byte == '\r' || byte == '\n') {
    // LF too: an Enter typed while the terminal was not raw, and Ctrl-J.
    return keyOf(KeyName::Enter);
  }
  if (byte == 0x7F) {
    return keyOf(KeyName::Backspace);
  }
  if (byte >= 1 && byte <= 26) {
    return keyOf(KeyName::Control, static_cast<char32_t>('a' + byte - 1));
  }
  if (byte == Escape) {
    return readEscaped(decoder);
  }
  if (byte == 0) {
    // Ctrl-Space (and Ctrl-@): a key without a character, as on the Windows console.
    return keyOf(KeyName::Other);
  }
  return readCharacter(decoder, byte);
}

// ---- Keys from the key events of the Windows console ---------------------------------------

namespace {

// Keys that change what other keys do, or the IME's state, and give nothing
// by themselves.
bool isModifierKey(unsigned key) {
  return key == VirtualKeyShift || key == VirtualKeyControl || key == VirtualKeyMenu ||
         key == VirtualKeyCapital || (key >= VirtualKeyKana && key <= VirtualKeyImeOff) ||
         (key >= VirtualKeyConvert && key <= VirtualKeyModeChange) || key == VirtualKeyLeftWindows ||
         key == VirtualKeyRightWindows || key == VirtualKeyNumLock || key == VirtualKeyScrollLock ||
         (key >= VirtualKeyLeftShift && key <= VirtualKeyRightMenu) || key == VirtualKeyProcessKey ||
         (key >= VirtualKeyOemAttention && key <= VirtualKeyAttention);
}

// The key of a character: Ctrl with a letter as Control, Ctrl-[ as Esc.
KeyEvent characterKey(char16_t character) {
  if (character >= 1 && character <= 26) {
    return keyOf(KeyName::Control, static_cast<char32_t>('a' + character - 1));
  }
  if (character == Escape) {
    return keyOf(KeyName::Escape);
  }
  return keyOf(KeyName::Character, character);
}

}  // namespace

std::optional<KeyEvent> consoleKey(const ConsoleKeyEvent& event) {
  if (!event.KeyDown) {
    // Alt with digits on the number pad types its character when Alt is let go.
    if (event.VirtualKey == VirtualKeyMenu && event.Character != 0) {
      return characterKey(event.Character);
    }
    return std::nullopt;
  }
  if (event.Character == 0 && isModifierKey(event.VirtualKey)) {
    return std::nullopt;
  }
  if (event.VirtualKey == VirtualKeyEscape) {
    return keyOf(KeyName::Escape);
  }
  if (event.VirtualKey == VirtualKeyReturn) {
    return keyOf(KeyName::Enter);
  }
  if (event.VirtualKey == VirtualKeyBack && event.Character == 0x08) {
    return keyOf(KeyName::Backspace);
  }
  bool ctrl = (event.ControlKeys & (LeftCtrlPressed | RightCtrlPressed)) != 0;
  bool alt = (event.ControlKeys & (LeftAltPressed | RightAltPressed)) != 0;
  if (event.Character != 0) {
    return alt && !ctrl ? keyOf(KeyName::Other) : characterKey(event.Character);
  }
  // Of the keys without a character, the menu reads only Up and Down.
  if (!ctrl && !alt && (event.VirtualKey == VirtualKeyUp || event.VirtualKey == VirtualKeyDown)) {
    return keyOf(event.VirtualKey == VirtualKeyUp ? KeyName::Up : KeyName::Down);
  }
  return keyOf(KeyName::Other);
}
