#!/usr/bin/env python3
"""The program's Windows icon from its PNG: the image scaled down by area to
256, 48, 32 and 16 pixels, each kept as a PNG inside one .ico file.

    python3 make_icon.py velkran.png velkran.ico
"""
import struct
import sys
import zlib

SIZES = (256, 48, 32, 16)


def read_png(path):
    """The RGBA rows of an 8-bit RGBA or RGB PNG without interlacing."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: keine PNG-Datei")
    at, idat, head = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace:
        sys.exit(f"{path}: nur 8-Bit-RGB(A) ohne Zeilensprung")
    bpp = 4 if colour == 6 else 3
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line if bpp == 4 else bytearray(
            v for px in zip(line[0::3], line[1::3], line[2::3]) for v in (*px, 255)))
        prev = line
    return width, height, rows


def scaled(width, height, rows, size):
    """Each target pixel the mean of the source pixels it covers, weighted by alpha."""
    out = []
    for ty in range(size):
        y0, y1 = ty * height // size, max(ty * height // size + 1, (ty + 1) * height // size)
        line = bytearray()
        for tx in range(size):
            x0, x1 = tx * width // size, max(tx * width // size + 1, (tx + 1) * width // size)
            r = g = b = a = 0
            for y in range(y0, y1):
                row = rows[y]
                for x in range(x0, x1):
                    pa = row[4 * x + 3]
                    r += row[4 * x] * pa
                    g += row[4 * x + 1] * pa
                    b += row[4 * x + 2] * pa
                    a += pa
            n = (y1 - y0) * (x1 - x0)
            line += bytes((r // a, g // a, b // a, (a + n // 2) // n)) if a else bytes(4)
        out.append(line)
    return out


def png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(src, dst):
    width, height, rows = read_png(src)
    # The small sizes come from the 256-pixel image, which is cheaper to read.
    big = scaled(width, height, rows, SIZES[0])
    images = [png(SIZES[0], big)] + [png(s, scaled(SIZES[0], SIZES[0], big, s)) for s in SIZES[1:]]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset, entries = 6 + 16 * len(images), b""
    for size, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    tmp = dst + ".tmp"
    with open(tmp, "wb") as f:
        f.write(head + entries + b"".join(images))
    import os
    os.replace(tmp, dst)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
