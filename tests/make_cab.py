"""Writes a cabinet file whose entry names are taken as given, "../x" and
"/abs" included, which the usual cabinet makers refuse to store. Entries are
stored uncompressed in one folder.

    /usr/bin/python3 make_cab.py OUT NAME=CONTENT...
"""

import struct
import sys

BLOCK = 32768


def cabinet(entries):
    data = b"".join(content for _, content in entries)
    blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)] or [b""]
    files = b""
    offset = 0
    for name, content in entries:
        # size, offset in the folder, folder 0, date, time, attributes
        files += struct.pack("<IIHHHH", len(content), offset, 0, 0x5921, 0, 0x20) + name + b"\0"
        offset += len(content)
    header_size, folder_size = 36, 8
    files_at = header_size + folder_size
    data_at = files_at + len(files)
    data_blocks = b"".join(struct.pack("<IHH", 0, len(b), len(b)) + b for b in blocks)
    total = data_at + len(data_blocks)
    header = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, total, 0, files_at, 0, 3, 1, 1, len(entries), 0, 0x1234, 0)
    folder = struct.pack("<IHH", data_at, len(blocks), 0)
    return header + folder + files + data_blocks


def main():
    entries = []
    for arg in sys.argv[2:]:
        name, content = arg.split("=", 1)
        entries.append((name.encode(), content.encode()))
    with open(sys.argv[1], "wb") as out:
        out.write(cabinet(entries))


if __name__ == "__main__":
    main()
