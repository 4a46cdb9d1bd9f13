// A whole file read through the console layer, for the tests.
#pragma once

#include <string>
#include <string_view>

#include "console.h"

// The file's content, or empty when it was not read whole.
inline FileRead readWholeFile(const std::string& path, std::string& content) {
  content.clear();
  auto append = [](void* text, std::string_view piece) { static_cast<std::string*>(text)->append(piece); };
  FileRead found = readFileInPieces(path, append, &content);
  if (found != FileRead::Read) {
    content.clear();
  }
  return found;
}
