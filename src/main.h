// The start-up, the main loop and its screens and row dialogs.
#pragma once

#include "console.h"

// Loads the settings file; without presets, creates and saves the default one.
void startUp();
// Runs the main loop on the line reader until q or the end of input.
void runMainLoop(LineReader& reader);

// The two parts of the main screen, declared for the benchmark, which times
// them on a long sheet; only runMainLoop draws them in the program.
// The banner of the active preset, three lines.
void printHeader();
// The sheet: all rows and their total, or the message for an empty sheet.
void printTable();
