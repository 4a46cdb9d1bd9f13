#!/usr/bin/env python3
"""Writes a zip of the files under a folder that depends on nothing but their
names and bytes, so that two builds of one commit give the same zip.

Usage: write-zip.py ZIP FOLDER EPOCH

Every file under FOLDER becomes one entry named FOLDER's name/its path, the
entries in the byte order of their UTF-8 names (no entries for folders).
Each is dated EPOCH (seconds since 1970, UTC; zip keeps local times without
a zone, so UTC is taken as that time, and nothing earlier than 1980-01-01
can be written), has the mode 0755 when its owner may run it and 0644 else,
and carries no owner, no other times and no extra fields. The data are
deflated at level 9."""
import os
import sys
import time
import zipfile

DOS_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC, the first time a zip can hold


def entries(folder):
    """(name in the zip, path) of every file under folder, in byte order."""
    top = os.path.basename(os.path.normpath(folder))
    found = []
    for root, _, files in os.walk(folder):
        for file in files:
            path = os.path.join(root, file)
            name = "/".join([top] + os.path.relpath(path, folder).split(os.sep))
            found.append((name, path))
    return sorted(found, key=lambda entry: entry[0].encode("utf-8"))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    output, folder, epoch = sys.argv[1], sys.argv[2], max(int(sys.argv[3]), DOS_EPOCH)
    dated = time.gmtime(epoch)[:6]
    with zipfile.ZipFile(output, "w") as archive:
        for name, path in entries(folder):
            info = zipfile.ZipInfo(name, date_time=dated)
            info.create_system = 3  # Unix, so that the modes below count
            mode = 0o755 if os.stat(path).st_mode & 0o100 else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as file:
                archive.writestr(info, file.read(), compresslevel=9)


if __name__ == "__main__":
    main()
