#!/usr/bin/env python3
"""Writes src/unicode-widths.h, the columns each character takes in a
terminal, from two files of the Unicode Character Database: EastAsianWidth.txt
and UnicodeData.txt.

Usage: generate-widths.py [--data FOLDER] [--check] [HEADER]

FOLDER holds the two files (default /usr/share/unicode, where Debian's
unicode-data package puts them); HEADER is the file written (default
src/unicode-widths.h beside this script's folder). With --check nothing is
written: the header that the data give is compared byte for byte with HEADER,
and the exit status is 0 when they are the same, 1 when they differ and 77
when the data are not there.

The widths, the first rule that holds:
- 0 for the characters drawn on their neighbour: the nonspacing and enclosing
  marks (Mn, Me) and the format characters (Cf) but the soft hyphen U+00AD,
  which terminals show; and the Hangul medial vowels and final consonants
  (U+1160-U+11FF, U+D7B0-U+D7FF), which join the leading consonant before
  them;
- 2 for the East Asian Wide (W) and Fullwidth (F) characters, with the
  unassigned code points that the data give W;
- 1 for the rest, East Asian Ambiguous (A) among them.
The control characters (Cc) are none of these: the program gives them 0
itself (isControlCharacter in text.h). The output depends on the two
files alone, so the same data always give the same bytes."""
import os
import re
import sys
import tempfile

DEFAULT_DATA = "/usr/share/unicode"
DEFAULT_HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src",
                              "unicode-widths.h")
HANGUL_JOINING_JAMO = [(0x1160, 0x11FF), (0xD7B0, 0xD7FF)]
# What UAX #11 gives the unassigned code points of these blocks, and planes 2
# and 3 whole; EastAsianWidth.txt says so in its header, in words before
# Unicode 15.1 and in @missing lines since.
UNASSIGNED_WIDE = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD),
                   (0x30000, 0x3FFFD)]
LAST_CODE_POINT = 0x10FFFF


class DataError(Exception):
    pass


def code_points(field):
    """The first and last code point of "XXXX" or "XXXX..YYYY"."""
    first, _, last = field.strip().partition("..")
    return int(first, 16), int(last or first, 16)


def read_east_asian_width(path):
    """The Unicode version the file is of, and each code point's
    East_Asian_Width: a list indexed by code point."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    match = re.fullmatch(r"# EastAsianWidth-(\d+\.\d+\.\d+)\.txt", lines[0].strip()) if lines else None
    if not match:
        raise DataError("%s does not start with the line that names its version" % path)
    widths = ["N"] * (LAST_CODE_POINT + 1)
    for first, last in UNASSIGNED_WIDE:
        widths[first:last + 1] = ["W"] * (last - first + 1)
    # The defaults of the @missing lines first, then the code points listed.
    for line in lines:
        missing = re.fullmatch(r"#\s*@missing:\s*([0-9A-Fa-f.]+)\s*;\s*(\w+)\s*", line)
        if missing and missing.group(1) != "0000..10FFFF":
            first, last = code_points(missing.group(1))
            widths[first:last + 1] = [missing.group(2)] * (last - first + 1)
    for line in lines:
        data = line.split("#", 1)[0].strip()
        if data:
            field, value = data.split(";")
            first, last = code_points(field)
            widths[first:last + 1] = [value.strip()] * (last - first + 1)
    return match.group(1), widths


def read_general_categories(path):
    """Each code point's General_Category ("Cn" where unassigned)."""
    categories = ["Cn"] * (LAST_CODE_POINT + 1)
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            if len(fields) < 3:
                continue
            code_point, name, category = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = code_point
                continue
            start = first if name.endswith(", Last>") and first is not None else code_point
            categories[start:code_point + 1] = [category] * (code_point - start + 1)
            first = None
    return categories


def width_ranges(east_asian_widths, categories):
    """The ranges of code points whose width is not 1, as (first, last, width),
    in order and with neighbours of one width joined."""
    zero = [False] * (LAST_CODE_POINT + 1)
    for code_point, category in enumerate(categories):
        zero[code_point] = category in ("Mn", "Me", "Cf") and code_point != 0x00AD
    for first, last in HANGUL_JOINING_JAMO:
        zero[first:last + 1] = [True] * (last - first + 1)
    ranges = []
    for code_point in range(LAST_CODE_POINT + 1):
        if zero[code_point]:
            width = 0
        elif east_asian_widths[code_point] in ("W", "F"):
            width = 2
        else:
            continue
        if ranges and ranges[-1][1] == code_point - 1 and ranges[-1][2] == width:
            ranges[-1][1] = code_point
        else:
            ranges.append([code_point, code_point, width])
    return ranges


def header_text(version, ranges):
    lines = [
        "// The columns each character takes in a terminal, from the Unicode Character",
        "// Database %s (EastAsianWidth.txt, UnicodeData.txt), by the rules of" % version,
        "// tools/generate-widths.py, which writes it: do not edit, regenerate it with",
        "// that script. Only text.cpp includes this file.",
        "// clang-format off",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        "// The version of Unicode whose data gave the table.",
        "inline constexpr std::string_view UnicodeWidthsVersion = \"%s\";" % version,
        "",
        "struct WidthRange {",
        "  char32_t First;",
        "  char32_t Last;",
        "  int Width;",
        "};",
        "",
        "// Every code point whose width is not 1, the control characters apart: 0",
        "// for the marks and other characters drawn on their neighbour, 2 for the",
        "// East Asian Wide and Fullwidth; in order, none overlapping.",
        "inline constexpr WidthRange WidthRanges[] = {",
    ]
    # Four ranges to a line: the table is data, read by the compiler.
    entries = ["{0x%04X, 0x%04X, %d}," % tuple(r) for r in ranges]
    lines += ["    " + " ".join(entries[i:i + 4]) for i in range(0, len(entries), 4)]
    lines += ["};", "// clang-format on", ""]
    return "\n".join(lines)


def generate(data):
    version, east_asian_widths = read_east_asian_width(os.path.join(data, "EastAsianWidth.txt"))
    categories = read_general_categories(os.path.join(data, "UnicodeData.txt"))
    return version, header_text(version, width_ranges(east_asian_widths, categories)).encode()


def committed_version(text):
    match = re.search(rb'UnicodeWidthsVersion = "([^"]*)"', text)
    return match.group(1).decode() if match else "no version"


def main(arguments):
    data, check, header = DEFAULT_DATA, False, DEFAULT_HEADER
    while arguments:
        argument = arguments.pop(0)
        if argument == "--data" and arguments:
            data = arguments.pop(0)
        elif argument == "--check":
            check = True
        elif not argument.startswith("-"):
            header = argument
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if not all(os.path.isfile(os.path.join(data, name)) for name in ("EastAsianWidth.txt", "UnicodeData.txt")):
        print("%s holds no EastAsianWidth.txt and UnicodeData.txt (Debian: unicode-data)" % data)
        return 77 if check else 1
    try:
        version, text = generate(data)
    except DataError as error:
        print(error, file=sys.stderr)
        return 1
    if check:
        try:
            with open(header, "rb") as f:
                committed = f.read()
        except OSError as error:
            print("%s cannot be read: %s" % (header, error))
            return 1
        if committed != text:
            was = committed_version(committed)
            why = ("the file is of Unicode %s, the data of %s" % (was, version) if was != version else
                   "both of Unicode %s: the file or the script was changed" % version)
            command = ["python3", os.path.abspath(__file__), "--data", data]
            if os.path.abspath(header) != DEFAULT_HEADER:
                command.append(header)
            print("%s is not what the Unicode data in %s give (%s).\nRegenerate it with: %s" % (
                header, data, why, " ".join(command)))
            return 1
        print("%s is what the Unicode %s data in %s give" % (header, version, data))
        return 0
    # Written beside the header and renamed over it, so that a failed run
    # leaves the old header whole.
    descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(header)), suffix=".tmp")
    with os.fdopen(descriptor, "wb") as f:
        f.write(text)
    os.chmod(temporary, 0o644)
    os.replace(temporary, header)
    print("wrote %s from the Unicode %s data in %s" % (header, version, data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
