// The console and the files for the fuzz targets: no terminal and no disk.
// Standard output keeps only the last screen, keystrokes come from a byte
// string, and the files are the simulated file system of the tests, under
// the one save policy of files.cpp, with its calls failing or stopped where
// the input says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bytes that the keystroke reader decodes, as a terminal would send
// them; at their end every key is Esc.
void setFuzzKeys(std::string_view keys);
// Where the program looks for its settings file.
std::string fuzzSettingsPath();

// The folders the session may start in, chosen by a byte.
inline constexpr int FuzzStartingStates = 7;
// A fresh file system: the program's folder as start chooses it, with the
// settings file holding settings when there are any, and the faults to put
// into the primitive calls of the session. faults is read three bytes at a
// time: the number of the call (counted from 0, high byte first), then what
// happens to it: below 0xF0 one of the ways that call can fail, 0xF0 the
// process is killed, 0xF1 to 0xF6 the power is lost (keeping none, the last
// or all of the unflushed names, with or without the unflushed bytes).
void startFuzzFiles(std::uint8_t start, const std::optional<std::string>& settings, std::string_view faults);
// The path of the settings file as the saves finally write it (links
// followed), and what it holds; nothing when no file is there.
std::string fuzzTargetPath();
std::optional<std::string> fuzzFileAt(const std::string& path);
// The copies kept beside the settings file, by their bytes.
std::vector<std::string> fuzzKeptCopies();
// How many saves began (each opens its folder's lock first).
int fuzzSaves();
// Whether any written line of the session, or of the settings it began with,
// is this one.
bool fuzzWroteLine(std::string_view line);
// Ends the session's process: a handle left open, or a write through a
// second name, is a finding then.
bool fuzzFilesKeptTheRules();

// The last screen the session drew, from its last clear.
const std::string& fuzzScreen();
