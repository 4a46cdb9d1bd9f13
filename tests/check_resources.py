#!/usr/bin/env python3
"""Fails unless hoiku-claim.exe carries what Explorer and Windows read from it:
the Japanese version texts (and no company name) and the version numbers,
one application manifest (Windows 10 and 11, asInvoker, the UTF-8 code page)
and an icon group with images of 16, 32, 48 and 256 pixels.

Usage: check_resources.py EXE VERSION   (VERSION as in project(): 1.0.0)
Needs Python's pefile (Debian: python3-pefile)."""
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

problems = []


def check(condition, what):
    if not condition:
        problems.append(what)
    return condition


def resources(pe, kind):
    """{(id, language): bytes} of one resource type."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id != kind:
            continue
        for name in entry.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found[(name.id, language.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


def checkVersion(pe, version):
    numbers = [int(part) for part in version.split(".")]
    numbers += [0] * (4 - len(numbers))
    check(len(resources(pe, RT_VERSION)) == 1, "exactly one version resource")
    if not check(hasattr(pe, "VS_FIXEDFILEINFO"), "a version resource"):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    for field in ("FileVersion", "ProductVersion"):
        got = [getattr(fixed, field + "MS") >> 16, getattr(fixed, field + "MS") & 0xFFFF,
               getattr(fixed, field + "LS") >> 16, getattr(fixed, field + "LS") & 0xFFFF]
        check(got == numbers, f"binary {field} {got}, expected {numbers}")
    tables = {}
    translations = []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            translations += [var.entry.get(b"Translation") for var in info.Var]
    check(list(tables) == ["041104B0"], f"string tables {list(tables)}, expected only 041104B0")
    check(translations == ["0x0411 0x04b0"], f"translations {translations}")
    texts = tables.get("041104B0", {})
    expected = {
        # The sheet's word for the amount claimed, as in the window's title.
        "FileDescription": "預かり保育料 申請額計算",
        "ProductName": "hoiku-claim",
        "FileVersion": version,
        "ProductVersion": version,
        "OriginalFilename": "hoiku-claim.exe",
        "InternalName": "hoiku-claim",
    }
    for key, value in expected.items():
        check(texts.get(key) == value, f"{key} is {texts.get(key)!r}, expected {value!r}")
    # No company makes the program: the resource names none.
    check("CompanyName" not in texts, f"CompanyName is {texts.get('CompanyName')!r}, expected none")


def checkManifest(pe):
    manifests = resources(pe, RT_MANIFEST)
    if not check([key[0] for key in manifests] == [1], f"one manifest, as resource 1: {list(manifests)}"):
        return
    root = ElementTree.fromstring(next(iter(manifests.values())))
    v1 = "{urn:schemas-microsoft-com:asm.v1}"
    v3 = "{urn:schemas-microsoft-com:asm.v3}"
    compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
    settings = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
    check(root.tag == v1 + "assembly", f"the manifest's root is {root.tag}")
    systems = [e.get("Id") for e in root.iterfind(f"{compatibility}compatibility/{compatibility}application/"
                                                  f"{compatibility}supportedOS")]
    check(systems == [WINDOWS_10_AND_11], f"supportedOS {systems}, expected Windows 10 and 11")
    levels = [e.get("level") for e in root.iterfind(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/"
                                                    f"{v3}requestedExecutionLevel")]
    check(levels == ["asInvoker"], f"requestedExecutionLevel {levels}")
    pages = [e.text for e in root.iterfind(f"{v3}application/{v3}windowsSettings/{settings}activeCodePage")]
    check(pages == ["UTF-8"], f"activeCodePage {pages}")


def imageSize(data):
    """(width, height) of an icon image: a PNG, or a bitmap whose height
    counts its mask too."""
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return struct.unpack(">II", data[16:24])
    if len(data) >= 40 and struct.unpack("<I", data[:4])[0] == 40:
        width, height = struct.unpack("<ii", data[4:12])
        return width, height // 2
    return None


def checkIcon(pe):
    groups = resources(pe, RT_GROUP_ICON)
    if not check(len(groups) >= 1, "an icon group"):
        return
    # Explorer shows the group that comes first.
    group = groups[min(groups)]
    images = {key[0]: data for key, data in resources(pe, RT_ICON).items()}
    reserved, kind, count = struct.unpack("<HHH", group[:6])
    check((reserved, kind) == (0, 1) and len(group) == 6 + 14 * count, "an icon group header")
    sizes = []
    for at in range(6, 6 + 14 * count, 14):
        width, height, _, _, _, bits, length, number = struct.unpack("<BBBBHHIH", group[at:at + 14])
        size = width or 256
        sizes.append(size)
        data = images.get(number)
        if not check(data is not None and len(data) == length, f"the {size} px image (icon {number})"):
            continue
        check(imageSize(data) == (size, height or 256), f"the {size} px image is {imageSize(data)}")
        check(bits == 32, f"the {size} px image has {bits} bits a pixel, expected 32 (with alpha)")
    check(sorted(sizes) == [16, 32, 48, 256], f"icon sizes {sorted(sizes)}, expected 16, 32, 48 and 256")


def main():
    exe, version = sys.argv[1], sys.argv[2]
    pe = pefile.PE(exe)
    checkVersion(pe, version)
    checkManifest(pe)
    checkIcon(pe)
    for problem in problems:
        print(f"{exe}: {problem}", file=sys.stderr)
    if not problems:
        print(f"{exe}: version {version}, manifest and icon as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
