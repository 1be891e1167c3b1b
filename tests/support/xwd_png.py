"""Turns an X window dump (xwd -root: 24- or 32-bit TrueColor, ZPixmap) into a PNG file, so that the
tray tests keep screenshots without an image library."""

import struct
import sys
import zlib


def read_xwd(data):
    """(width, height, rows of RGB bytes) from the dump."""
    fields = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format, depth, width, height = fields[:6]
    byte_order, bitmap_unit, bitmap_bit_order, bitmap_pad, bits_per_pixel, bytes_per_line = fields[7:13]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError(f"unsupported dump: version {version}, format {pixmap_format}, {bits_per_pixel} bits")
    offset = header_size + ncolors * 12
    step = bits_per_pixel // 8
    shifts = [(mask, (mask & -mask).bit_length() - 1) for mask in (red_mask, green_mask, blue_mask)]
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        line = data[start:start + width * step]
        row = bytearray()
        for x in range(0, len(line), step):
            p = int.from_bytes(line[x:x + step], "little" if byte_order == 0 else "big")
            for mask, shift in shifts:
                row.append((p & mask) >> shift)
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def crop(width, height, rows, box, scale=1):
    """The part of the picture inside box (x, y, w, h), each pixel made scale x scale."""
    x, y, w, h = box
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    out = []
    for row in rows[y:y + h]:
        line = bytearray()
        for px in range(x, x + w):
            line += row[px * 3:px * 3 + 3] * scale
        out.extend([bytes(line)] * scale)
    return w * scale, h * scale, out


def convert(xwd_path, png_path, box=None, scale=1):
    with open(xwd_path, "rb") as f:
        picture = read_xwd(f.read())
    if box:
        picture = crop(*picture, box, scale)
    write_png(png_path, *picture)


if __name__ == "__main__":
    convert(sys.argv[1], sys.argv[2])
