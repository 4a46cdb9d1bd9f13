#include "text.h"

#include <limits>

namespace {

constexpr char32_t Invalid = 0xFFFFFFFF;

// Decodes the UTF-8 character that starts at text[pos]. Sets length to its
// byte count; gives Invalid (length 1) for a byte that starts no valid
// character.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
  length = 1;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    return lead;
  }
  std::size_t more;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return Invalid;
  }
  if (pos + more >= text.size()) {
    return Invalid;
  }
  for (std::size_t i = 1; i <= more; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      return Invalid;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return Invalid;
  }
  length = more + 1;
  return value;
}

// The length of a white-space character that ends text, or 0.
std::size_t trailingWhiteSpace(std::string_view text) {
  std::size_t size = text.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    std::size_t length;
    char32_t c = decodeAt(text, size - back, length);
    if (c != Invalid && length == back) {
      return isWhiteSpace(c) ? back : 0;
    }
  }
  return 0;
}

char32_t lowerCodePoint(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
    return c + 0x20;  // ASCII and Latin-1
  }
  if ((c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;  // Greek and Cyrillic capitals
  }
  if (c >= 0x400 && c <= 0x40F) {
    return c + 0x50;  // Cyrillic capitals with marks
  }
  if (c >= 0xFF21 && c <= 0xFF3A) {
    return c + 0x20;  // full-width Latin
  }
  return c;
}

// The sign and digits of an integer text, or false when the text is not of
// that form.
bool splitInteger(std::string_view text, bool& negative, std::string_view& digits) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  digits = text;
  return true;
}

// The value of the digits with their sign, or nothing beyond the range.
std::optional<std::int64_t> integerValue(bool negative, std::string_view digits) {
  // Accumulate as a negative number, whose range reaches one further.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : digits) {
    int digit = c - '0';
    if (value < (lowest + digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 - digit;
  }
  if (negative) {
    return value;
  }
  if (value == lowest) {
    return std::nullopt;
  }
  return -value;
}

}  // namespace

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

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  for (;;) {
    if (text.empty()) {
      return text;
    }
    std::size_t length;
    char32_t c = decodeAt(text, 0, length);
    if (c == Invalid || !isWhiteSpace(c)) {
      break;
    }
    text.remove_prefix(length);
  }
  for (;;) {
    std::size_t length = trailingWhiteSpace(text);
    if (length == 0) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

std::string toLower(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length;
    char32_t c = decodeAt(text, pos, length);
    if (c == Invalid) {
      lower += text[pos];
    } else {
      appendCodePoint(lower, lowerCodePoint(c));
    }
    pos += length;
  }
  return lower;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative;
  std::string_view digits;
  if (!splitInteger(text, negative, digits)) {
    return std::nullopt;
  }
  return integerValue(negative, digits);
}

std::int64_t parseIntegerLoosely(std::string_view text) {
  bool negative;
  std::string_view digits;
  if (!splitInteger(text, negative, digits)) {
    return 0;
  }
  if (auto value = integerValue(negative, digits)) {
    return *value;
  }
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length;
    decodeAt(text, pos, length);
    pos += length;
    ++count;
  }
  return count;
}

std::string padLeft(std::string_view text, std::size_t width) {
  std::size_t count = codePointCount(text);
  std::string padded(count < width ? width - count : 0, ' ');
  padded.append(text);
  return padded;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::size_t count = codePointCount(text);
  std::string padded(text);
  padded.append(count < width ? width - count : 0, ' ');
  return padded;
}
