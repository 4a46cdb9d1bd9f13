// A whole file read as the program reads it, for the tests.
#pragma once

#include <string>
#include <string_view>

#include "files.h"

// The file's content, or empty when it was not read whole.
inline FileRead readWholeFile(const std::string& path, std::string& content) {
  content.clear();
  auto append = [](void* text, std::string_view piece) {
    static_cast<std::string*>(text)->append(piece);
    return true;
  };
  FileRead found = readFileInPieces(path, append, &content);
  if (found != FileRead::Read) {
    content.clear();
  }
  return found;
}
