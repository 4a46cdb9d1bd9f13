// Text helpers shared by the modules. The program's text is UTF-8
// throughout; the Windows console and its file names speak UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---- UTF-8 ------------------------------------------------------------------

// What an ill-formed part of UTF-8 text decodes to.
inline constexpr char32_t InvalidCodePoint = 0xFFFFFFFF;
// U+FFFD, which stands for what cannot be shown or converted.
inline constexpr char32_t ReplacementCodePoint = 0xFFFD;

// One unit of UTF-8 text: a character, or one maximal ill-formed part (a
// byte that cannot start a character, or the start of a character that the
// next byte or the end cuts short). Overlong forms, surrogates and code
// points above U+10FFFF are ill-formed.
struct Utf8Unit {
  char32_t CodePoint = InvalidCodePoint;  // InvalidCodePoint when ill-formed
  std::size_t Length = 0;                 // its bytes, at least 1
};

// Decodes the unit that starts at text[pos] (pos < text.size()).
Utf8Unit decodeUtf8(std::string_view text, std::size_t pos);

// The same decoding a byte at a time, for bytes that arrive one by one: each
// call is false for a byte that starts no character or does not continue it;
// the character is whole when Left is 0, its code point then in Value.
struct Utf8Decoding {
  char32_t Value = 0;
  int Left = 0;           // continuation bytes still to come
  unsigned char Low = 0;  // the range of the next continuation byte
  unsigned char High = 0;
};
bool startUtf8(Utf8Decoding& decoding, unsigned char lead);
bool continueUtf8(Utf8Decoding& decoding, unsigned char byte);

void appendCodePoint(std::string& text, char32_t codePoint);

// ---- UTF-16 -----------------------------------------------------------------

// Each ill-formed part gives one U+FFFD.
void appendUtf16(std::u16string& wide, std::string_view text);
// A high surrogate at the end of wide is kept in pending (0 when none) and
// joined with the low surrogate that begins the next call, so a pair split
// between two reads comes out whole. An unpaired surrogate gives U+FFFD.
void appendUtf8(std::string& text, std::u16string_view wide, char16_t& pending);
// Whole texts at once, for the Windows calls that take one (toWide in
// text-win32.h); a high surrogate at the end gives U+FFFD too.
std::u16string toUtf16(std::string_view text);
std::string toUtf8(std::u16string_view wide);

// ---- Answers and numbers ----------------------------------------------------

// The code points with the Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);
// The text without leading and trailing white space (no ill-formed part is).
std::string_view trim(std::string_view text);
// Lower-cases A-Z only: the commands and the delete question's answer are ASCII.
std::string toLower(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits whose value fits a
// 64-bit signed integer; anything else gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view text);
// Such an integer no lower than lowest; anything else gives nothing.
std::optional<std::int64_t> parseIntegerAtLeast(std::string_view text, std::int64_t lowest);
// The settings file's number rule: a valid integer gives its value, one of
// the right form beyond the range the nearest limit, anything else 0.
std::int64_t parseIntegerLoosely(std::string_view text);

// ---- Names on screen --------------------------------------------------------

// The control characters: U+0000-U+001F, U+007F and U+0080-U+009F (C1, whose
// U+009B an 8-bit terminal takes for CSI).
constexpr bool isControlCharacter(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0);
}

// The characters outside text is never drawn with: the control characters;
// the bidirectional controls, which make a terminal that lays out
// bidirectional text reorder the rest of the row; the line and paragraph
// separators, which some terminals take for a line end. Characters that only
// hide text (zero width, the soft hyphen, tags) reorder nothing and are drawn.
constexpr bool isUndrawable(char32_t codePoint) {
  return isControlCharacter(codePoint) || codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
         (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069) ||
         codePoint == 0x2028 || codePoint == 0x2029;
}

// A name as the screens draw it: each undrawable character and each maximal
// ill-formed part (as decodeUtf8 finds them) is one U+FFFD, so no text from
// the settings file or an answer commands the terminal (a lone byte 0x9B
// included) or reorders its row. The file keeps the bytes.
std::string drawnName(std::string_view name);

// ---- Lengths and widths -------------------------------------------------------
// A length counts code points, as the fields of the screens' formats do (an
// ill-formed part one for each of its bytes); a width counts terminal columns.

std::size_t codePointCount(std::string_view text);
// The text right-aligned ("%Ns") or left-aligned ("%-Ns") in a field of this
// length, padded with spaces; a longer text whole.
std::string padLeft(std::string_view text, std::size_t length);
std::string padRight(std::string_view text, std::size_t length);

// The columns a character takes in a terminal: 0 for a control character,
// else what unicode-widths.h gives, 1 where it gives none.
int columnWidth(char32_t codePoint);
