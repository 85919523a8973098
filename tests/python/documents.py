"""Documents for the command's tests: PDFs, TIFFs and images drawn here with
the black bars that the test detector reads as text (bindings/support.py)."""
from __future__ import annotations

from pathlib import Path
from typing import List, Sequence, Tuple

import pytest

import ozmi.cli
from bindings.support import HEIGHT, LOWER_BAR, UPPER_BAR, WIDTH

Bar = Tuple[int, int, int, int]
ONE_LINE: List[Bar] = [UPPER_BAR]
TWO_LINES: List[Bar] = [UPPER_BAR, LOWER_BAR]


def draw(bars: Sequence[Bar], size: Tuple[int, int] = (WIDTH, HEIGHT), mode: str = "L"):
    """A white PIL image with black bars."""
    from PIL import Image, ImageDraw

    image = Image.new(mode, size, "white")
    pen = ImageDraw.Draw(image)
    for x0, y0, x1, y1 in bars:
        pen.rectangle([x0, y0, x1 - 1, y1 - 1], fill="black")
    return image


def make_pdf(path: Path, pages: Sequence[Sequence[Bar]], size: Tuple[int, int] = (WIDTH, HEIGHT),
             password: str | None = None) -> Path:
    """One PDF page of `size` points per entry, each with its bars in black;
    at 72 dpi a page renders to the same pixels as `draw`."""
    from reportlab.pdfgen import canvas

    c = canvas.Canvas(str(path), pagesize=size, encrypt=password)
    for bars in pages:
        for x0, y0, x1, y1 in bars:
            c.rect(x0, size[1] - y1, x1 - x0, y1 - y0, stroke=0, fill=1)
        c.showPage()
    c.save()
    return path


def run(capsys: pytest.CaptureFixture[str], *argv: object) -> tuple[int, str, str]:
    """(exit status, stdout, stderr) of one command line, run in this process."""
    try:
        status = ozmi.cli.main([str(arg) for arg in argv])
    except SystemExit as stop:
        status = stop.code if isinstance(stop.code, int) else 1
    out, err = capsys.readouterr()
    return status, out, err
