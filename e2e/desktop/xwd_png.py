#!/usr/bin/env python3
"""Turns the X virtual frame buffer's screen dump (XWD, 24/32-bit TrueColor) into a PNG and says
whether the picture shows anything: prints "<distinct colours> <share of the most common colour>".
An optional third argument "WxH" counts only the top-left W by H pixels (the window's place), and
"WxH+X+Y" the W by H pixels whose top-left corner is at X,Y (a part of the window). With a fourth
argument "red" it also prints how many of the counted pixels are plainly red (an error's colour)."""
import struct
import sys
import zlib
from collections import Counter


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    header_size, version = header[0], header[1]
    if version != 7:
        raise SystemExit(f"{path}: not an XWD version 7 file")
    width, height = header[4], header[5]
    bits_per_pixel, bytes_per_line = header[11], header[12]
    byte_order = header[7]
    red_mask, green_mask, blue_mask = header[14], header[15], header[16]
    ncolors = header[19]
    if bits_per_pixel != 32:
        raise SystemExit(f"{path}: {bits_per_pixel} bits per pixel is not handled")
    offset = header_size + ncolors * 12
    fmt = "<I" if byte_order == 0 else ">I"

    def shift(mask):
        s = 0
        while mask and not (mask >> s) & 1:
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line : offset + y * bytes_per_line + width * 4]
        row = bytearray()
        for (px,) in struct.iter_unpack(fmt, line):
            row += bytes(((px & red_mask) >> rs, (px & green_mask) >> gs, (px & blue_mask) >> bs))
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    width, height, rows = read_xwd(src)
    write_png(dst, width, height, rows)
    region_w, region_h, left, top = width, height, 0, 0
    if len(sys.argv) > 3:
        size, _, corner = sys.argv[3].partition("+")
        region_w, region_h = (int(v) for v in size.split("x"))
        if corner:
            left, top = (int(v) for v in corner.split("+"))
    colours = Counter()
    for r in rows[top : top + region_h : 4]:
        for i in range(left * 3, min(len(r), (left + region_w) * 3), 12):
            colours[r[i : i + 3]] += 1
    if not colours:
        raise SystemExit(f"{src}: the region {sys.argv[3]} lies outside the {width}x{height} screen")
    total = sum(colours.values())
    line = [str(len(colours)), f"{colours.most_common(1)[0][1] / total:.3f}"]
    if len(sys.argv) > 4 and sys.argv[4] == "red":
        line.append(str(sum(n for (r, g, b), n in colours.items() if r >= g + 50 and r >= b + 50)))
    print(" ".join(line))


if __name__ == "__main__":
    main()
