#!/usr/bin/env python3
"""Writes the Windows programs' default icon (kelvaris.ico beside this script):
a downward arrow onto a bar, white on a blue rounded square, in 16, 32 and 48
pixels, each a 32-bit image with alpha. Drawn here from geometry alone, so the
icon is the project's own; run it again to remake the committed file:

    python3 tools-src/bootstrap/windows/make_icon.py
"""
import os
import struct

BLUE = (0x1f, 0x5f, 0xa8)
WHITE = (0xff, 0xff, 0xff)


def coverage(inside, x, y, samples=4):
    """The share of pixel (x, y) that the shape covers, by supersampling."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def image(size):
    """Rows of (r, g, b, a), top row first."""
    s = float(size)
    radius = s * 0.2

    def square(x, y):
        # A rounded square filling the image.
        cx = min(max(x, radius), s - radius)
        cy = min(max(y, radius), s - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2

    def glyph(x, y):
        u, v = x / s, y / s
        shaft = 0.42 <= u <= 0.58 and 0.16 <= v <= 0.52
        head = 0.50 <= v <= 0.72 and abs(u - 0.5) <= (0.72 - v) * 1.25
        bar = 0.22 <= u <= 0.78 and 0.78 <= v <= 0.86
        return shaft or head or bar

    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = coverage(square, x, y)
            g = coverage(glyph, x, y)
            rgb = tuple(round(b * (1 - g) + w * g) for b, w in zip(BLUE, WHITE))
            row.append(rgb + (round(255 * a),))
        rows.append(row)
    return rows


def bitmap(size):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    rows = image(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def icon(sizes):
    images = [bitmap(size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kelvaris.ico")
    with open(target, "wb") as f:
        f.write(icon([16, 32, 48]))
    print(target)
