#!/usr/bin/env python3
"""Draws the three notice icons (64x64 RGBA PNG) with nothing but the standard
library: blue with a magnifying glass (a scan started or failed), green with a
check mark (the file is safe), red with an exclamation mark (quarantined).

Run it from anywhere; it rewrites blue.png, green.png and red.png beside itself.
"""
import math
import os
import struct
import zlib

SIZE = 64
SUPER = 4  # samples per pixel along each axis, for smooth edges

COLOURS = {
    "blue": (30, 110, 220),
    "green": (30, 160, 70),
    "red": (205, 40, 40),
}


def seg_dist(px, py, ax, ay, bx, by):
    """Distance from point p to the segment a-b."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def glyph_magnifier(x, y):
    ring = abs(math.hypot(x - 27, y - 27) - 10) < 3.2
    handle = seg_dist(x, y, 34.5, 34.5, 45, 45) < 3.6
    return ring or handle


def glyph_check(x, y):
    return (seg_dist(x, y, 19, 33, 28, 42) < 4 or
            seg_dist(x, y, 28, 42, 45, 22) < 4)


def glyph_exclamation(x, y):
    return seg_dist(x, y, 32, 16, 32, 36) < 4 or math.hypot(x - 32, y - 46) < 4.2


GLYPHS = {"blue": glyph_magnifier, "green": glyph_check, "red": glyph_exclamation}


def pixel(colour, glyph, px, py):
    """Averages SUPER x SUPER samples of the disc and its white glyph."""
    r = g = b = a = 0.0
    n = SUPER * SUPER
    for sy in range(SUPER):
        for sx in range(SUPER):
            x = px + (sx + 0.5) / SUPER
            y = py + (sy + 0.5) / SUPER
            if math.hypot(x - 32, y - 32) > 30:
                continue  # outside the disc: transparent
            c = (255, 255, 255) if glyph(x, y) else colour
            r += c[0]
            g += c[1]
            b += c[2]
            a += 255
    if a == 0:
        return (0, 0, 0, 0)
    cover = a / 255  # samples inside the disc
    return (round(r / cover), round(g / cover), round(b / cover), round(a / n))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(colour, glyph):
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)  # filter type: none
        for px in range(SIZE):
            rows.extend(pixel(colour, glyph, px, py))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, colour in COLOURS.items():
        with open(os.path.join(here, name + ".png"), "wb") as f:
            f.write(png(colour, GLYPHS[name]))


if __name__ == "__main__":
    main()
