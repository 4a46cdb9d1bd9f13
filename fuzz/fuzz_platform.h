// The console and the files for the fuzz targets: no terminal and no disk. Standard
// output is dropped, keystrokes come from a byte string, and files live in
// memory, so that a fuzzed session can save as often as it likes.
#pragma once

#include <map>
#include <string>
#include <string_view>

// The files of the run, by path. A missing path is a missing file.
extern std::map<std::string, std::string> fuzzFiles;
// How many times saveFile was called.
extern int fuzzSaves;
// The bytes that the keystroke reader decodes, as a terminal would send
// them; at their end every key is Esc.
void setFuzzKeys(std::string_view keys);
// Where the program looks for its settings file.
std::string fuzzSettingsPath();
