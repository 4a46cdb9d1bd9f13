/*
 * Decodes and encodes UTF-8, converts it to and from UTF-16, and on that builds trimming, integer
 * parsing, on-screen name cleaning, lengths and column widths. decodeUtf8 runs the byte-at-a-time
 * machine of startUtf8 and continueUtf8 over a whole string, and every walker here (appendUtf16,
 * trim, drawnName, codePointCount) steps by the units it returns, so they all split ill-formed
 * text the same way. appendUtf8 carries a high surrogate across calls in its pending argument, and
 * toUtf8 flushes whatever is left. columnWidth binary-searches the WidthRanges table, whose order
 * is checked at compile time.
 */
#include "text.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "unicode-widths.h"

// ---- UTF-8 ------------------------------------------------------------------

bool startUtf8(Utf8Decoding& decoding, unsigned char lead) {
  // Each start resets the range allowed for the first continuation byte; the E0, ED, F0 and F4
  // leads narrow it. For example, E0 needs A0-BF, so the overlong E0 80 80 is rejected at its
  // second byte.
  decoding.Low = 0x80;
  decoding.High = 0xBF;
  if (lead < 0x80) {
    decoding.Value = lead;
    decoding.Left = 0;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    decoding.Value = lead & 0x1F;
    decoding.Left = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    decoding.Value = lead & 0x0F;
    decoding.Left = 2;
    if (lead == 0xE0) {
      decoding.Low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
      decoding.High = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    decoding.Value = lead & 0x07;
    decoding.Left = 3;
    if (lead == 0xF0) {
      decoding.Low = 0x90;  // no overlong forms
    } else if (lead == 0xF4) {
      decoding.High = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    // The decoding may be partly written here, so the caller must not read it.
    return false;
  }
  return true;
}

bool continueUtf8(Utf8Decoding& decoding, unsigned char byte) {
  // Left <= 0 rejects a continuation byte when no character is in progress.
  if (decoding.Left <= 0 || byte < decoding.Low || byte > decoding.High) {
    return false;
  }
  // Example E3 81 82: Value starts as 3, becomes (3<<6)|1 = 0xC1, then (0xC1<<6)|2 = 0x3042.
  decoding.Value = (decoding.Value << 6) | (byte & 0x3F);
  --decoding.Left;
  // Only the byte right after the lead is narrowed; every later continuation byte takes the full
  // 80-BF range.
  decoding.Low = 0x80;
  decoding.High = 0xBF;
  return true;
}

Utf8Unit decodeUtf8(std::string_view text, std::size_t pos) {
  Utf8Decoding decoding;
  if (!startUtf8(decoding, static_cast<unsigned char>(text[pos]))) {
    // A length of 1 means the caller always moves forward, even on a stray byte.
    return {InvalidCodePoint, 1};
  }
  std::size_t next = pos + 1;
  while (decoding.Left > 0) {
    if (next >= text.size() || !continueUtf8(decoding, static_cast<unsigned char>(text[next]))) {
      // The length covers the lead and the continuation bytes accepted so far, not the byte that
      // failed. That byte starts the next unit, so "\xE3\x80," gives a 2-byte ill-formed part and
      // then the comma.
      return {InvalidCodePoint, next - pos};
    }
    ++next;
  }
  return {decoding.Value, next - pos};
}

// Takes a decoded code point or ReplacementCodePoint and writes it in the shortest form for its
// range.
void appendCodePoint(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---- UTF-16 -----------------------------------------------------------------

void appendUtf16(std::u16string& wide, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit unit = decodeUtf8(text, pos);
    pos += unit.Length;
    if (unit.CodePoint == InvalidCodePoint) {
      wide.push_back(static_cast<char16_t>(ReplacementCodePoint));
    } else if (unit.CodePoint >= 0x10000) {
      // Example U+1F600: above is 0xF600, which gives the high unit 0xD83D and the low unit
      // 0xDE00.
      char32_t above = unit.CodePoint - 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (above >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (above & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(unit.CodePoint));
    }
  }
}

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void appendUtf8(std::string& text, std::u16string_view wide, char16_t& pending) {
  for (char16_t unit : wide) {
    if (pending != 0) {
      // pending is cleared first. A high surrogate not followed by a low one becomes U+FFFD, and
      // the current unit is then handled as usual, so it may become the new pending.
      char16_t high = std::exchange(pending, 0);
      if (isLowSurrogate(unit)) {
        appendCodePoint(text, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                                  (static_cast<char32_t>(unit) - 0xDC00));
        continue;
      }
      appendCodePoint(text, ReplacementCodePoint);
    }
    if (isHighSurrogate(unit)) {
      // A high surrogate is held until the next unit, which may only arrive with the next call.
      pending = unit;
    } else if (isLowSurrogate(unit)) {
      appendCodePoint(text, ReplacementCodePoint);
    } else {
      appendCodePoint(text, unit);
    }
  }
}

std::u16string toUtf16(std::string_view text) {
  std::u16string wide;
  appendUtf16(wide, text);
  return wide;
}

std::string toUtf8(std::u16string_view wide) {
  std::string text;
  char16_t pending = 0;
  appendUtf8(text, wide, pending);
  // No call follows, so a high surrogate left at the end is written as U+FFFD.
  if (pending != 0) {
    appendCodePoint(text, ReplacementCodePoint);
  }
  return text;
}

// ---- Answers and numbers ----------------------------------------------------

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// The length of the white space character that text starts with, or 0.
std::size_t leadingWhiteSpace(std::string_view text) {
  // Empty text gives the default unit, InvalidCodePoint with Length 0, so the result is 0.
  Utf8Unit unit = text.empty() ? Utf8Unit{} : decodeUtf8(text, 0);
  return unit.CodePoint != InvalidCodePoint && isWhiteSpace(unit.CodePoint) ? unit.Length : 0;
}

// The length of the white space character that text ends with, or 0. A
// character is at most four bytes, the first no continuation byte.
std::size_t trailingWhiteSpace(std::string_view text) {
  std::size_t start = text.size();
  // Goes back over at most three continuation bytes to reach a byte that could lead a character.
  // The character only counts if it ends exactly at the end of the text.
  while (start > 0 && text.size() - start < 4) {
    if ((static_cast<unsigned char>(text[--start]) & 0xC0) != 0x80) {
      break;
    }
  }
  std::size_t white = leadingWhiteSpace(text.substr(start));
  return start + white == text.size() ? white : 0;
}

// std::from_chars on the whole text, a "+" taken too: result_out_of_range for
// a well-formed text beyond the range, invalid_argument for anything else.
std::errc readInteger(std::string_view text, std::int64_t& value) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // std::from_chars takes no '+', so the sign is removed here, and a second sign or an empty
    // rest is refused.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
      return std::errc::invalid_argument;  // "+", "+-1", "++1"
    }
  }
  const char* end = text.data() + text.size();
  std::from_chars_result result = std::from_chars(text.data(), end, value);
  // On overflow std::from_chars still moves ptr past all the digits. This check therefore catches
  // only trailing junk, and ec reports the range error.
  if (result.ptr != end) {
    return std::errc::invalid_argument;  // empty, or something after the digits
  }
  return result.ec;
}

}  // namespace

std::string_view trim(std::string_view text) {
  // Removes one white space character per turn and stops at the first other character or
  // ill-formed part.
  while (std::size_t white = leadingWhiteSpace(text)) {
    text.remove_prefix(white);
  }
  while (std::size_t white = trailingWhiteSpace(text)) {
    text.remove_suffix(white);
  }
  return text;
}

std::string toLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  if (readInteger(text, value) != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> parseIntegerAtLeast(std::string_view text, std::int64_t lowest) {
  const std::optional<std::int64_t> value = parseInteger(text);
  return value && *value >= lowest ? value : std::nullopt;
}

std::int64_t parseIntegerLoosely(std::string_view text) {
  std::int64_t value = 0;
  std::errc error = readInteger(text, value);
  if (error == std::errc::result_out_of_range) {
    // A '+' text is never negative, so only a leading '-' picks the minimum. For example,
    // "+99999999999999999999" gives the maximum.
    return text.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                 : std::numeric_limits<std::int64_t>::max();
  }
  return error == std::errc{} ? value : 0;
}

// ---- Names on screen --------------------------------------------------------

std::string drawnName(std::string_view name) {
  std::string drawn;
  drawn.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    Utf8Unit unit = decodeUtf8(name, pos);
    // An ill-formed part becomes one U+FFFD however many bytes it has. A drawable character is
    // copied as its original bytes.
    if (unit.CodePoint == InvalidCodePoint || isUndrawable(unit.CodePoint)) {
      appendCodePoint(drawn, ReplacementCodePoint);
    } else {
      drawn.append(name.substr(pos, unit.Length));
    }
    pos += unit.Length;
  }
  return drawn;
}

// ---- Lengths and widths -------------------------------------------------------

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit unit = decodeUtf8(text, pos);
    pos += unit.Length;
    // An ill-formed part counts one for each of its bytes, so "\xE3\x80" counts 2.
    count += unit.CodePoint == InvalidCodePoint ? unit.Length : 1;
  }
  return count;
}

std::string padLeft(std::string_view text, std::size_t length) {
  std::size_t count = codePointCount(text);
  // A text already at or past the length gets no padding.
  std::string padded(count < length ? length - count : 0, ' ');
  padded.append(text);
  return padded;
}

std::string padRight(std::string_view text, std::size_t length) {
  std::size_t count = codePointCount(text);
  std::string padded(text);
  padded.append(count < length ? length - count : 0, ' ');
  return padded;
}

// The table is searched by halves: it must be in order, its ranges apart.
static_assert(std::ranges::all_of(WidthRanges,
                                  [](const WidthRange& range) { return range.First <= range.Last; }));
// Requires each range to end before the next one starts, which is what the binary search needs.
static_assert(std::ranges::adjacent_find(WidthRanges, [](const WidthRange& before, const WidthRange& after) {
                return before.Last >= after.First;
              }) == std::end(WidthRanges));

int columnWidth(char32_t codePoint) {
  // Control characters are checked first, so any of them above the table's first entry still gets
  // width 0.
  if (isControlCharacter(codePoint)) {
    return 0;
  }
  // A code point below the first range cannot be in the table, so the search is skipped.
  if (codePoint < WidthRanges[0].First) {
    return 1;  // ASCII and the Latin letters, at once
  }
  // The first range that ends at or after the code point, if it holds it.
  const WidthRange* found =
      std::lower_bound(std::begin(WidthRanges), std::end(WidthRanges), codePoint,
                       [](const WidthRange& range, char32_t value) { return range.Last < value; });
  // The search finds the first range whose Last is at or past the code point. If that range's
  // First lies above it, the code point falls in a gap and its width is 1.
  return found != std::end(WidthRanges) && found->First <= codePoint ? found->Width : 1;
}
