// Text helpers shared by the modules: trimming, lower-casing, integer parsing
// and widths counted in code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// True for the code points with the Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);
// The text without leading and trailing white space (UTF-8; bytes that are
// not valid UTF-8 are never white space).
std::string_view trim(std::string_view text);
// Lower-cases the letters of the text that have a simple lower-case form
// (ASCII, Latin-1, Greek, Cyrillic and the full-width Latin letters).
std::string toLower(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits whose value fits a
// 64-bit signed integer; anything else gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view text);
// The settings file's number rule: a valid integer gives its value, one of
// the right form beyond the range the nearest limit, anything else 0.
std::int64_t parseIntegerLoosely(std::string_view text);

// Appends a code point as UTF-8.
void appendCodePoint(std::string& text, char32_t codePoint);

// The number of code points in UTF-8 text; a byte that starts no valid
// character counts as one.
std::size_t codePointCount(std::string_view text);
// The text right-aligned in width code points ("%Ns"); a longer text whole.
std::string padLeft(std::string_view text, std::size_t width);
// The text left-aligned in width code points ("%-Ns"); a longer text whole.
std::string padRight(std::string_view text, std::size_t width);
