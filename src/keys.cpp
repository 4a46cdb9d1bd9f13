// The decoding of terminal byte sequences and of Windows console key events
// into the menu's key codes.
#include "keys.h"

#include <algorithm>

#include "text.h"

namespace {

int nextByte(KeyDecoder& decoder, int timeoutMs) { return decoder.Source(decoder.Context, timeoutMs); }

// Reads the rest of the character that lead starts and gives its code: the
// code point when it is 0x100 or above, else KeyOtherCharacter. A byte that
// does not continue the character ends it and is dropped with it rather than
// taken for a key of its own; a byte that cannot start a character gives
// KeyOtherCharacter by itself.
int readCharacter(KeyDecoder& decoder, int lead) {
  Utf8Decoding decoding;
  if (!startUtf8(decoding, static_cast<unsigned char>(lead))) {
    return KeyOtherCharacter;
  }
  while (decoding.Left > 0) {
    int next = nextByte(decoder, EscapeWaitMs);
    if (next < 0 || !continueUtf8(decoding, static_cast<unsigned char>(next))) {
      return KeyOtherCharacter;
    }
  }
  int codePoint = static_cast<int>(decoding.Value);
  return codePoint < 0x80 || codePoint >= 0x100 ? codePoint : KeyOtherCharacter;
}

// The second code of an extended key from the final byte of a CSI or SS3
// sequence and its first numeric parameter.
int extendedCode(int final, int parameter) {
  if (final != '~' && parameter > 1) {
    // The arrows, Home and End come with no first parameter or with 1
    // (ESC [ 1 ; 5 A); any other makes a key of its own.
    return KeyOtherExtended;
  }
  switch (final) {
    case 'A':
      return KeyUp;
    case 'B':
      return KeyDown;
    case 'C':
      return KeyRight;
    case 'D':
      return KeyLeft;
    case 'H':
      return KeyHome;
    case 'F':
      return KeyEnd;
    case '~':
      switch (parameter) {
        case 1:
        case 7:
          return KeyHome;
        case 2:
          return KeyInsert;
        case 3:
          return KeyDelete;
        case 4:
        case 8:
          return KeyEnd;
        case 5:
          return KeyPageUp;
        case 6:
          return KeyPageDown;
        default:
          return KeyOtherExtended;
      }
    default:
      return KeyOtherExtended;
  }
}

int giveExtended(KeyDecoder& decoder, int second) {
  decoder.Pending = second;
  return KeyExtended;
}

// The second code of a CSI key with its modifier parameter (1 + the sum of
// Shift 1, Alt 2, Ctrl 4, Meta 8; 0 when there is none). Shift alone leaves
// the key as it is; any other modifier makes it a key of its own.
int modifiedCode(int code, int modifier) { return modifier <= 2 ? code : KeyOtherExtended; }

// After ESC [ : parameters and intermediates up to the final byte.
int readControlSequence(KeyDecoder& decoder) {
  int first = nextByte(decoder, EscapeWaitMs);
  if (first < 0) {
    return KeyEscape;  // Alt-[
  }
  if (first == '[') {
    // The Linux console's function keys: ESC [ [ A to ESC [ [ E.
    nextByte(decoder, EscapeWaitMs);
    return giveExtended(decoder, KeyOtherExtended);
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
  // broken off by a timeout or another byte ends where it breaks.
  for (;;) {
    if (byte >= 0x40 && byte <= 0x7E) {
      return giveExtended(decoder, modifiedCode(extendedCode(byte, parameters[0]), parameters[1]));
    }
    if (byte < 0x20 || byte > 0x3F) {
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
  return giveExtended(decoder, KeyOtherExtended);
}

}  // namespace

int decodeKey(KeyDecoder& decoder) {
  if (decoder.Pending >= 0) {
    int code = decoder.Pending;
    decoder.Pending = -1;
    return code;
  }
  int byte = nextByte(decoder, -1);
  if (byte < 0) {
    return KeyEscape;
  }
  if (byte == '\n') {
    // An Enter typed while the terminal was between two keys, and so not
    // raw, arrives as LF; Ctrl-J is Enter too.
    return KeyEnter;
  }
  if (byte == 0) {
    // Ctrl-Space (and Ctrl-@) send NUL: a key without a character, as on the
    // Windows console, and never the 0 that announces a second code.
    return giveExtended(decoder, KeyOtherExtended);
  }
  if (byte != 0x1B) {
    return readCharacter(decoder, byte);
  }
  int next = nextByte(decoder, EscapeWaitMs);
  if (next < 0) {
    return KeyEscape;  // a lone Esc
  }
  if (next == '[') {
    return readControlSequence(decoder);
  }
  if (next == 'O') {
    int final = nextByte(decoder, EscapeWaitMs);
    if (final < 0) {
      // Alt-O, or a sequence cut short: Esc either way.
      return KeyEscape;
    }
    // Some terminals put the modifier in front of the final byte (Ctrl-Up as
    // ESC O 5 A): the digits belong to the key.
    int modifier = 0;
    while (final >= '0' && final <= '9') {
      modifier = std::min(modifier * 10 + (final - '0'), 1000);
      final = nextByte(decoder, EscapeWaitMs);
    }
    if (final < 0) {
      return giveExtended(decoder, KeyOtherExtended);
    }
    return giveExtended(decoder, modifiedCode(extendedCode(final, 0), modifier));
  }
  if (next == 0x1B) {
    // Alt with a key that sends a sequence of its own (Alt-Up as ESC ESC [ A):
    // Esc, and the whole sequence goes with it.
    int after = nextByte(decoder, EscapeWaitMs);
    if (after == '[') {
      readControlSequence(decoder);
      decoder.Pending = -1;
    } else if (after == 'O') {
      nextByte(decoder, EscapeWaitMs);
    } else if (after >= 0) {
      readCharacter(decoder, after);
    }
    return KeyEscape;
  }
  // Alt with a key: Esc, and the key (a whole character) goes with it.
  readCharacter(decoder, next);
  return KeyEscape;
}

// ---- Key events of the Windows console -------------------------------------------------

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

int characterCode(char16_t character) {
  if (character < 0x80) {
    return character;
  }
  return character >= 0x100 ? static_cast<int>(character) : KeyOtherCharacter;
}

// The second code of a key without a character.
int namedKeyCode(unsigned virtualKey) {
  switch (virtualKey) {
    case VirtualKeyUp:
      return KeyUp;
    case VirtualKeyDown:
      return KeyDown;
    case VirtualKeyLeft:
      return KeyLeft;
    case VirtualKeyRight:
      return KeyRight;
    case VirtualKeyHome:
      return KeyHome;
    case VirtualKeyEnd:
      return KeyEnd;
    case VirtualKeyPageUp:
      return KeyPageUp;
    case VirtualKeyPageDown:
      return KeyPageDown;
    case VirtualKeyInsert:
      return KeyInsert;
    case VirtualKeyDelete:
      return KeyDelete;
    default:
      return KeyOtherExtended;
  }
}

}  // namespace

KeyCodes keyCodesOf(const ConsoleKeyEvent& event) {
  if (!event.KeyDown) {
    // Alt with digits on the number pad types its character when Alt is
    // let go.
    if (event.VirtualKey == VirtualKeyMenu && event.Character != 0) {
      return oneCode(characterCode(event.Character));
    }
    return {};
  }
  if (event.Character == 0 && isModifierKey(event.VirtualKey)) {
    return {};
  }
  if (event.VirtualKey == VirtualKeyEscape) {
    return oneCode(KeyEscape);
  }
  if (event.VirtualKey == VirtualKeyReturn) {
    return oneCode(KeyEnter);
  }
  bool ctrl = (event.ControlKeys & (LeftCtrlPressed | RightCtrlPressed)) != 0;
  bool alt = (event.ControlKeys & (LeftAltPressed | RightAltPressed)) != 0;
  if (event.Character != 0) {
    if (alt && !ctrl) {
      return extendedCodes(KeyOtherExtended);
    }
    return oneCode(characterCode(event.Character));
  }
  if (ctrl || alt) {
    return extendedCodes(KeyOtherExtended);
  }
  return extendedCodes(namedKeyCode(event.VirtualKey));
}
