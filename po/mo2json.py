#!/usr/bin/env python3
"""Turns compiled catalogues (GNU MO) into the settings page's JSON catalogues.

    mo2json.py OUT_DIR LOCALE=FILE.mo ...

writes OUT_DIR/LOCALE.json ({"language", "name", "messages": {English: translation}}) for each
catalogue and OUT_DIR/index.json ({LOCALE: name}), the name being the catalogue's own
"X-Language-Name" header. Only the standard library, so that the build needs nothing more.
"""

import json
import os
import struct
import sys


def read_mo(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = {0x950412DE: "<", 0xDE120495: ">"}.get(magic)
    if order is None:
        raise ValueError(f"{path}: not an MO file")
    count, originals, translations = struct.unpack(order + "3I", data[8:20])
    catalogue = {}
    for i in range(count):
        length, offset = struct.unpack(order + "2I", data[originals + 8 * i:originals + 8 * i + 8])
        original = data[offset:offset + length].decode("utf-8")
        length, offset = struct.unpack(order + "2I", data[translations + 8 * i:translations + 8 * i + 8])
        translation = data[offset:offset + length].decode("utf-8")
        if "\x04" in original:
            continue  # texts with a context: the page has none
        # Plural entries hold their forms separated by NUL; the page uses the first.
        catalogue[original.split("\x00")[0]] = translation.split("\x00")[0]
    return catalogue


def header_field(header, name):
    for line in header.split("\n"):
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def main(argv):
    out_dir, pairs = argv[1], argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    index = {}
    for pair in pairs:
        locale, _, path = pair.partition("=")
        catalogue = read_mo(path)
        header = catalogue.pop("", "")
        name = header_field(header, "X-Language-Name") or locale
        index[locale] = name
        with open(os.path.join(out_dir, locale + ".json"), "w", encoding="ascii") as f:
            json.dump({"language": locale, "name": name, "messages": catalogue}, f, indent=1, sort_keys=True)
    with open(os.path.join(out_dir, "index.json"), "w", encoding="ascii") as f:
        json.dump(index, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main(sys.argv)
