// The decoding of terminal byte sequences and of Windows console key events
// into keys, and the menu's codes of a key.
#include "keys.h"

#include <algorithm>

#include "text.h"

// ---- The menu's codes ------------------------------------------------------------------

namespace {

KeyCodes oneCode(int code) {
  KeyCodes codes;
  codes.Count = 1;
  codes.Codes[0] = code;
  return codes;
}

KeyCodes extendedCodes(int second) {
  KeyCodes codes;
  codes.Count = 2;
  codes.Codes[0] = KeyExtended;
  codes.Codes[1] = second;
  return codes;
}

}  // namespace

KeyCodes menuCodes(const KeyEvent& key) {
  switch (key.Name) {
    case KeyName::Character:
      return oneCode(key.Character < 0x80 ? static_cast<int>(key.Character) : KeyBeyondAscii);
    case KeyName::Enter:
      return oneCode(KeyEnter);
    case KeyName::Escape:
    case KeyName::EscapeWithKey:
    case KeyName::Closed:
      return oneCode(KeyEscape);
    case KeyName::Backspace:
      return oneCode('h' - 'a' + 1);
    case KeyName::Control:
      return oneCode(static_cast<int>(key.Character - 'a') + 1);
    case KeyName::Up:
      return extendedCodes(KeyUp);
    case KeyName::Down:
      return extendedCodes(KeyDown);
    case KeyName::Redraw:
      return {};
    default:
      return extendedCodes(KeyOtherExtended);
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

// A byte that breaks a sequence off is read again as the start of the next
// key, so that a character or a sequence right after it is kept whole.
void unreadByte(KeyDecoder& decoder, int byte) { unread(decoder, std::string(1, static_cast<char>(byte))); }

bool isFinalByte(int byte) { return byte >= 0x40 && byte <= 0x7E; }

// The character that lead starts. A byte that does not continue it is read
// again as a key of its own, and the lead, which starts no character,
// arrives by itself as an ill-formed byte, and so do the bytes after it.
KeyEvent readCharacter(KeyDecoder& decoder, int lead) {
  Utf8Decoding decoding;
  const KeyEvent illFormed{KeyName::Character, InvalidCodePoint, static_cast<unsigned char>(lead)};
  if (!startUtf8(decoding, static_cast<unsigned char>(lead))) {
    return illFormed;
  }
  std::string read;
  while (decoding.Left > 0) {
    int next = nextByte(decoder, EscapeWaitMs);
    if (next < 0) {
      unread(decoder, read);
      return illFormed;
    }
    read += static_cast<char>(next);
    if (!continueUtf8(decoding, static_cast<unsigned char>(next))) {
      unread(decoder, read);
      return illFormed;
    }
  }
  return keyOf(KeyName::Character, decoding.Value);
}

// The key of the final byte of a CSI or SS3 sequence and its first numeric
// parameter.
KeyName sequenceKey(int final, int parameter) {
  if (final != '~' && parameter > 1) {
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
    case '~':
      switch (parameter) {
        case 1:
        case 7:
          return KeyName::Home;
        case 2:
          return KeyName::Insert;
        case 3:
          return KeyName::Delete;
        case 4:
        case 8:
          return KeyName::End;
        case 5:
          return KeyName::PageUp;
        case 6:
          return KeyName::PageDown;
        default:
          return KeyName::Other;
      }
    default:
      return KeyName::Other;
  }
}

// A key with its modifier parameter (1 + the sum of Shift 1, Alt 2, Ctrl 4,
// Meta 8; 0 when there is none). Shift alone leaves the key as it is; any
// other modifier makes it a key of its own.
KeyName modifiedKey(KeyName key, int modifier) { return modifier <= 2 ? key : KeyName::Other; }

// After ESC [ : parameters and intermediates up to the final byte.
KeyEvent readControlSequence(KeyDecoder& decoder) {
  int first = nextByte(decoder, EscapeWaitMs);
  if (first < 0) {
    return keyOf(KeyName::EscapeWithKey);  // Alt-[
  }
  if (first == '[') {
    // The Linux console's function keys: ESC [ [ A to ESC [ [ E.
    int final = nextByte(decoder, EscapeWaitMs);
    if (final >= 0 && !isFinalByte(final)) {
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
  int byte = first;
  // Parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, then the final
  // byte 0x40-0x7E. The sequence is read through to its final byte however
  // long it is, so that none of its bytes is taken for a key. A sequence
  // broken off by a pause or another byte (an ESC, the lead byte of a
  // character) ends where it breaks, and that byte starts the next key.
  for (;;) {
    if (isFinalByte(byte)) {
      return keyOf(modifiedKey(sequenceKey(byte, parameters[0]), parameters[1]));
    }
    if (byte < 0x20 || byte > 0x3F) {
      unreadByte(decoder, byte);
      break;
    }
    if (byte >= '0' && byte <= '9' && index < 2) {
      parameters[index] = ++digits[index] > 4 ? 1000 : std::min(parameters[index] * 10 + (byte - '0'), 1000);
    } else if (byte == ';') {
      ++index;
    } else {
      index = 2;  // anything else: the parameters are no key's
    }
    byte = nextByte(decoder, EscapeWaitMs);
    if (byte < 0) {
      break;
    }
  }
  return keyOf(KeyName::Other);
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
  if (final < 0) {
    return keyOf(KeyName::Other);
  }
  if (!isFinalByte(final)) {
    unreadByte(decoder, final);  // broken off, as a CSI sequence is
    return keyOf(KeyName::Other);
  }
  return keyOf(modifiedKey(sequenceKey(final, 0), modifier));
}

// The bytes that introduce a control string after ESC: OSC, DCS, SOS, PM
// and APC.
bool startsControlString(int byte) {
  return byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_';
}

// After the introducer of a control string: its text up to the terminator,
// as a VT500-style parser reads it. BEL and ST (ESC \) end it, CAN and SUB
// cut it short; an ESC with anything else ends it too and starts the next
// key. A terminal's answer can come in pieces (over a slow link), so only a
// pause longer than ControlStringWaitMs ends it as it stands.
KeyEvent readControlString(KeyDecoder& decoder) {
  for (;;) {
    int byte = nextByte(decoder, ControlStringWaitMs);
    if (byte < 0 || byte == 0x07 || byte == 0x18 || byte == 0x1A) {
      return keyOf(KeyName::Other);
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

// After an ESC.
KeyEvent readEscaped(KeyDecoder& decoder) {
  int next = nextByte(decoder, EscapeWaitMs);
  // An ESC right before another starts the key anew, as a VT500-style
  // parser reads it: ESC ESC [ A is Up, and nothing of a control string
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
  if (startsControlString(next)) {
    return readControlString(decoder);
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
    // An Enter typed while the terminal was not raw arrives as LF; Ctrl-J
    // is Enter too.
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
    // Ctrl-Space (and Ctrl-@): a key without a character, as on the Windows
    // console.
    return keyOf(KeyName::Other);
  }
  return readCharacter(decoder, byte);
}

// ---- Keys from the key events of the Windows console ---------------------------------------

namespace {

// Keys that change what other keys do, or the IME's state, and give nothing
// by themselves.
bool isModifierKey(unsigned virtualKey) {
  return virtualKey == VirtualKeyShift || virtualKey == VirtualKeyControl || virtualKey == VirtualKeyMenu ||
         virtualKey == VirtualKeyCapital ||
         (virtualKey >= VirtualKeyKana && virtualKey <= VirtualKeyImeOff) ||
         (virtualKey >= VirtualKeyConvert && virtualKey <= VirtualKeyModeChange) ||
         virtualKey == VirtualKeyLeftWindows || virtualKey == VirtualKeyRightWindows ||
         virtualKey == VirtualKeyNumLock || virtualKey == VirtualKeyScrollLock ||
         (virtualKey >= VirtualKeyLeftShift && virtualKey <= VirtualKeyRightMenu) ||
         virtualKey == VirtualKeyProcessKey ||
         (virtualKey >= VirtualKeyOemAttention && virtualKey <= VirtualKeyAttention);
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
    // Alt with digits on the number pad types its character when Alt is
    // let go.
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
    if (alt && !ctrl) {
      return keyOf(KeyName::Other);
    }
    return characterKey(event.Character);
  }
  // Of the keys without a character, the menu reads only Up and Down.
  if (!ctrl && !alt && event.VirtualKey == VirtualKeyUp) {
    return keyOf(KeyName::Up);
  }
  if (!ctrl && !alt && event.VirtualKey == VirtualKeyDown) {
    return keyOf(KeyName::Down);
  }
  return keyOf(KeyName::Other);
}
