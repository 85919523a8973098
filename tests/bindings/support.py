"""Test pages, annotated-image reading and weights-folder helpers for the
Python module's tests.

The engine's test detector marks dark pixels as text, so a page is a white
64 x 128 grey image with black bars. At that size the detector neither
enlarges nor resizes (both sides are multiples of 32, below 960), so its map
has the image's own cells and the boxes follow by hand from the bar:

    bar x 20..99, y 20..29: the fitted rectangle of the blob's outline is 79 x 9
    (pixel centres), grown by 1.5 * area / perimeter = 1.5 * 711 / 176 = 6.06,
    so its sides land on 13.94 -> 14, 105.06 -> 105, 13.94 -> 14, 35.06 -> 35:
    box (14, 14), (105, 14), (105, 35), (14, 35).
    bar x 10..59, y 40..49: 49 x 9 grown by 1.5 * 441 / 116 = 5.70:
    box (4, 34), (65, 34), (65, 55), (4, 55).
"""
from __future__ import annotations

import struct
import zlib
from pathlib import Path

HEIGHT, WIDTH = 64, 128
WHITE, BLACK = 255, 0

# Bars as (x0, y0, x1, y1), ends exclusive, with the box the engine reports.
UPPER_BAR = (20, 20, 100, 30)
UPPER_BOX = [(14, 14), (105, 14), (105, 35), (14, 35)]
LOWER_BAR = (10, 40, 60, 50)
LOWER_BOX = [(4, 34), (65, 34), (65, 55), (4, 55)]

MODEL_FILES = ("detection.onnx", "classification.onnx", "recognition.onnx",
               "model_encoder.onnx", "model_decoder.onnx", "vocab.json")


# PNG colour types and the bytes of one pixel in each.
GREY, RGB, GREY_ALPHA, RGBA = 0, 2, 4, 6
PIXEL_BYTES = {GREY: 1, RGB: 3, GREY_ALPHA: 2, RGBA: 4}


def png_bytes(width: int, height: int, colour_type: int, pixels: bytes) -> bytes:
    """An 8-bit PNG of the given colour type from `pixels`, row after row."""
    stride = width * PIXEL_BYTES[colour_type]
    raw = b"".join(b"\x00" + pixels[y * stride:(y + 1) * stride] for y in range(height))  # filter type 0

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def write_png(path: Path, bars: list[tuple[int, int, int, int]], colour_type: int = GREY,
              ground: bytes = bytes([WHITE]), ink: bytes = bytes([BLACK])) -> Path:
    """A HEIGHT x WIDTH PNG with `bars` in `ink` on `ground`, each one pixel of
    the colour type: by default black bars on white, in 8-bit grey."""
    rows = [bytearray(ground * WIDTH) for _ in range(HEIGHT)]
    for x0, y0, x1, y1 in bars:
        for y in range(y0, y1):
            rows[y][x0 * len(ink):x1 * len(ink)] = ink * (x1 - x0)
    path.write_bytes(png_bytes(WIDTH, HEIGHT, colour_type, b"".join(bytes(row) for row in rows)))
    return path


def read_bmp(path: Path) -> tuple[int, int, bytes]:
    """(width, height, rows top-down of B, G, R bytes) of an uncompressed 24-bit BMP."""
    data = path.read_bytes()
    assert data[:2] == b"BM"
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _planes, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    assert (bits, compression) == (24, 0)
    stride = (width * 3 + 3) // 4 * 4
    rows = [data[offset + r * stride: offset + r * stride + width * 3] for r in range(abs(height))]
    if height > 0:  # stored bottom-up
        rows.reverse()
    return width, abs(height), b"".join(rows)


def remove_models(folder: Path) -> None:
    for file in MODEL_FILES:
        (folder / file).unlink()
