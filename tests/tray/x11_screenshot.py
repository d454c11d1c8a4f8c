#!/usr/bin/python3
"""Saves what an X window shows as a PNG, from the X server itself (so it
works for any program, Wine's included):
    x11_screenshot.py OUT.png [WINDOW-ID]
Without a window id the whole screen is taken."""
import struct
import sys
import zlib

from Xlib import X, display


def png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    d = display.Display()
    root = d.screen().root
    if len(sys.argv) > 2:
        win = d.create_resource_object("window", int(sys.argv[2], 0))
        g = win.get_geometry()
        pos = win.translate_coords(root, 0, 0)
        x, y, w, h = -pos.x, -pos.y, g.width, g.height
    else:
        g = root.get_geometry()
        x, y, w, h = 0, 0, g.width, g.height
    # Only the part on the screen can be read.
    sg = root.get_geometry()
    x0, y0 = max(x, 0), max(y, 0)
    w, h = min(x + w, sg.width) - x0, min(y + h, sg.height) - y0
    if w <= 0 or h <= 0:
        sys.exit("x11_screenshot: the window is off the screen")
    img = root.get_image(x0, y0, w, h, X.ZPixmap, 0xFFFFFFFF)
    data = img.data if isinstance(img.data, bytes) else img.data.encode("latin-1")
    stride = len(data) // h
    rows = []
    for r in range(h):
        line = data[r * stride : r * stride + w * 4]
        # 32 bits per pixel, blue green red and padding on a little-endian server.
        rgb = bytearray(w * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    png(out, w, h, rows)


if __name__ == "__main__":
    main()
