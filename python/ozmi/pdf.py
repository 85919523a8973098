"""The searchable PDF: each page is the page image at its own resolution,
with the recognised text laid over it invisibly (text render mode 3), one
run of text per line, stretched onto the line's box. Viewers then select and
search the text where it is seen, and `pdftotext` gives it back.

The text layer uses an embedded TrueType font with the Vietnamese letters
(see ozmi.fonts); reportlab subsets it and writes the ToUnicode map that
text extraction reads. Without such a font, reportlab's own Vera stands in:
the glyphs are never drawn, and the map still carries every character.
"""
from __future__ import annotations

import math
import os
from pathlib import Path
from typing import IO, Any

from ozmi.document import Document, Line, Page
from ozmi.fonts import unicode_font

FONT_NAME = "OzmiText"


def _register_font() -> str:
    from reportlab.pdfbase import pdfmetrics  # type: ignore[import-untyped]
    from reportlab.pdfbase.ttfonts import TTFont  # type: ignore[import-untyped]

    if FONT_NAME not in pdfmetrics.getRegisteredFontNames():
        path = unicode_font()
        if path is None:
            import reportlab  # type: ignore[import-untyped]

            path = Path(reportlab.__file__).parent / "fonts" / "Vera.ttf"
        pdfmetrics.registerFont(TTFont(FONT_NAME, str(path)))
    return FONT_NAME


class PdfWriter:
    """Pages are added as documents arrive; `close` writes the file's end."""

    def __init__(self, stream: IO[Any]) -> None:
        from reportlab.pdfgen import canvas  # type: ignore[import-untyped]

        self.font = _register_font()
        self.canvas = canvas.Canvas(stream, pageCompression=1, invariant=1)
        self.canvas.setCreator("ozmi")
        self.pages = 0

    def add(self, document: Document) -> None:
        for page in document.pages:
            self._page(page)

    def _page(self, page: Page) -> None:
        scale = 72.0 / page.dpi  # points per pixel
        width, height = page.width * scale, page.height * scale
        c = self.canvas
        c.setPageSize((width, height))
        # The file goes in as it is: reportlab keeps a JPEG's own data and
        # stores other images losslessly, so no pixel is resampled.
        c.drawImage(os.fsdecode(page.image), 0, 0, width=width, height=height)
        for _, _, _, line in page.ordered_lines():
            self._line(line, scale, height)
        c.showPage()
        self.pages += 1

    def _line(self, line: Line, scale: float, page_height: float) -> None:
        from reportlab.pdfbase.pdfmetrics import stringWidth  # type: ignore[import-untyped]

        text = line.text.strip()
        if not text:
            return
        (x0, y0), (x1, y1), (x2, y2), (x3, y3) = line.box
        # Baseline from the bottom-left to the bottom-right corner; PDF's y grows upwards.
        length = math.hypot(x2 - x3, y2 - y3) * scale
        box_height = math.hypot(x0 - x3, y0 - y3) * scale
        if length <= 0 or box_height <= 0:
            return
        size = box_height * 0.8
        natural = stringWidth(text, self.font, size)
        c = self.canvas
        c.saveState()
        c.translate(x3 * scale, page_height - y3 * scale)
        c.rotate(math.degrees(math.atan2(-(y2 - y3), x2 - x3)))
        t = c.beginText()
        t.setTextRenderMode(3)  # neither filled nor stroked: invisible, yet selectable
        t.setFont(self.font, size)
        if natural > 0:
            t.setHorizScale(100.0 * length / natural)
        t.setTextOrigin(0, box_height * 0.2)  # the descenders' share of the box
        t.textOut(text)
        c.drawText(t)
        c.restoreState()

    def close(self) -> None:
        if self.pages == 0:
            self.canvas.showPage()  # a PDF needs a page; an input without any gives one blank page
        self.canvas.save()
