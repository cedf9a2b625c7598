#!/usr/bin/env python3
"""Draws the program's mark and writes the two icon files of the app shell:
app/icons/velmlive.ico (a dark mark, for light surroundings) and
app/icons/velmlive-light.ico (a light mark, for dark surroundings), each with
seven PNG pictures of 16, 24, 32, 48, 64, 128 and 256 pixels in 32-bit
colour. The mark is a ring around a red "play" triangle, drawn from its
geometry with 4 x 4 samples a pixel; only the standard library is used
(zlib for the PNG data). Run it after changing the mark; the build embeds
the files as they are in the tree.

    python3 scripts/make_app_icons.py [out_dir]
"""

import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
RED = (0xE5, 0x3E, 0x3E)
VARIANTS = {
    "velmlive.ico": (0x26, 0x2B, 0x33),        # dark ring
    "velmlive-light.ico": (0xF2, 0xF4, 0xF7),  # light ring
}
SAMPLES = 4


def inside_ring(x: float, y: float) -> bool:
    d2 = (x - 0.5) ** 2 + (y - 0.5) ** 2
    return 0.36 ** 2 <= d2 <= 0.47 ** 2


# The triangle's corners, in units of the picture's side.
TRIANGLE = ((0.40, 0.30), (0.40, 0.70), (0.72, 0.50))


def inside_triangle(x: float, y: float) -> bool:
    (ax, ay), (bx, by), (cx, cy) = TRIANGLE
    def side(px, py, qx, qy):
        return (qx - px) * (y - py) - (qy - py) * (x - px)
    s1, s2, s3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    return (s1 <= 0 and s2 <= 0 and s3 <= 0) or (s1 >= 0 and s2 >= 0 and s3 >= 0)


def picture(size: int, ring: tuple[int, int, int]) -> bytes:
    """Straight RGBA rows, each after PNG's filter byte 0."""
    rows = bytearray()
    for py in range(size):
        rows.append(0)
        for px in range(size):
            ring_hits = tri_hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inside_triangle(x, y):
                        tri_hits += 1
                    elif inside_ring(x, y):
                        ring_hits += 1
            hits = ring_hits + tri_hits
            if hits == 0:
                rows += b"\0\0\0\0"
                continue
            colour = [(r * ring_hits + t * tri_hits) // hits for r, t in zip(ring, RED)]
            rows += bytes(colour) + bytes([hits * 255 // (SAMPLES * SAMPLES)])
    return bytes(rows)


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size: int, ring: tuple[int, int, int]) -> bytes:
    # 8 bits a sample, colour type 6 (RGBA), no interlace.
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(picture(size, ring), 9))
            + chunk(b"IEND", b""))


def ico(ring: tuple[int, int, int]) -> bytes:
    """ICONDIR, one 16-byte ICONDIRENTRY a picture (a side of 256 is 0), then
    the PNG pictures in the same order."""
    pictures = [png(s, ring) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(pictures))
    offset = 6 + 16 * len(pictures)
    for size, data in zip(SIZES, pictures):
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(pictures)


def main() -> None:
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "app", "icons")
    os.makedirs(out_dir, exist_ok=True)
    for name, ring in VARIANTS.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(ico(ring))


if __name__ == "__main__":
    main()
