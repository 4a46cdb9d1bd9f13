// A whole file read as the program reads it, for the tests.
#pragma once

#include <string>

#include "files.h"

// The file's content, or empty when it was not read whole.
inline Found readWholeFile(const std::string& path, std::string& content) {
  FileContent read = readWholeFile(path, std::string::npos - 1);
  content = std::move(read.Bytes);
  return read.Result;
}
