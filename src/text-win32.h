// Text for Windows' wide-character calls, which take and give UTF-16 code
// units as wchar_t. Included only by the Windows platform files.
#pragma once

#include <string>
#include <string_view>

#include "text.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds a UTF-16 code unit");

// The wide text of UTF-8 text; each ill-formed part gives one U+FFFD.
inline std::wstring toWide(std::string_view text) {
  std::u16string units = toUtf16(text);
  return std::wstring(units.begin(), units.end());
}

// The UTF-8 text of whole wide text; an unpaired surrogate gives U+FFFD.
inline std::string fromWide(std::wstring_view wide) {
  return toUtf8(std::u16string(wide.begin(), wide.end()));
}
