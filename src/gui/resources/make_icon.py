#!/usr/bin/env python3
"""Draws the Telvix icon (512x512 RGBA PNG): a shield with a keyhole.

Run from this folder: python3 make_icon.py  (writes vpn.png). Standard
library only; each pixel is 4x supersampled for smooth edges.
"""
import math
import struct
import zlib

SIZE = 512
SS = 2  # supersampling per axis


def in_shield(x, y):
    # Shield: a rounded top edge, straight sides that curve into a point.
    cx = 256.0
    top, shoulder, tip = 56.0, 250.0, 470.0
    half = 180.0
    if y < top or y > tip:
        return False
    if y <= shoulder:
        # slight dip in the middle of the top edge
        dip = 22.0 * math.cos((x - cx) / half * math.pi / 2) if abs(x - cx) <= half else 0
        if y < top + dip:
            return False
        return abs(x - cx) <= half
    t = (y - shoulder) / (tip - shoulder)
    w = half * math.cos(t * math.pi / 2) ** 0.8
    return abs(x - cx) <= w


def in_keyhole(x, y):
    if (x - 256) ** 2 + (y - 215) ** 2 <= 46 ** 2:
        return True
    if 235 <= y <= 345:
        w = 18 + (y - 235) * 0.14
        return abs(x - 256) <= w
    return False


def in_rim(x, y):
    # The shield shrunk by 16 px: the space between is the rim.
    sx = 256 + (x - 256) * 1.10
    sy = 56 + (y - 56) * 1.05
    return not in_shield(sx, sy)


def colour(x, y):
    if not in_shield(x, y):
        return None
    if in_rim(x, y):
        return (235, 245, 255, 255)
    if in_keyhole(x, y):
        return (255, 255, 255, 255)
    t = (y - 56) / (470 - 56)
    r = int(20 + 10 * t)
    g = int(120 + 60 * (1 - t))
    b = int(200 - 40 * t)
    return (r, g, b, 255)


def main():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c is None:
                        continue
                    a = c[3]
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if acc[3]:
                row += bytes((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], int(round(alpha))))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open("vpn.png", "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
