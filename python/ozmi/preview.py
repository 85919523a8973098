"""A readable picture of what was read: the page with every line's box on
the left, and on the right, on white, each line's recognised text written
into the same box, in a font with the Vietnamese letters. Blocks of the
layout share a colour and are numbered in reading order."""
from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from PIL import ImageFont

from ozmi.document import Page
from ozmi.fonts import unicode_font

COLOURS = [(220, 30, 30), (30, 120, 220), (20, 150, 60), (200, 120, 0), (150, 40, 190), (0, 150, 150)]


def _font(size: int) -> "ImageFont.FreeTypeFont | ImageFont.ImageFont":
    from PIL import ImageFont

    path = unicode_font()
    if path is not None:
        return ImageFont.truetype(str(path), size)
    return ImageFont.load_default(size)


def warn_without_font() -> Optional[str]:
    """A warning to show once when no font with the Vietnamese letters is installed."""
    if unicode_font() is None:
        return "no font with the Vietnamese letters is installed (fonts-dejavu-core); " \
               "the preview uses a basic font that may lack some letters"
    return None


def draw_preview(page: Page, out: Path) -> None:
    from PIL import Image, ImageDraw

    with Image.open(page.image) as source:
        image = source.convert("RGB")
    width, height = image.size
    sheet = Image.new("RGB", (width * 2, height), "white")
    sheet.paste(image, (0, 0))
    draw = ImageDraw.Draw(sheet)
    draw.line([(width, 0), (width, height)], fill=(160, 160, 160), width=1)
    stroke = max(1, round(min(width, height) / 600))
    numbered = set()
    for b, _, _, line in page.ordered_lines():
        colour = COLOURS[b % len(COLOURS)]
        points = [tuple(point) for point in line.box]
        draw.polygon(points, outline=colour, width=stroke)
        draw.polygon([(x + width, y) for x, y in points], outline=(200, 200, 200), width=1)
        left, top, right, bottom = line.bbox
        if line.text:
            size = max(6, int((bottom - top) * 0.75))
            font = _font(size)
            # Shrink to the box's width so that neighbouring lines stay apart.
            text_width = draw.textlength(line.text, font=font)
            if text_width > right - left > 0:
                size = max(6, int(size * (right - left) / text_width))
                font = _font(size)
            draw.text((left + width, (top + bottom) / 2), line.text, fill=(0, 0, 0), font=font, anchor="lm")
        if b not in numbered:  # the block's number at its first line
            numbered.add(b)
            draw.text((left, top), str(b + 1), fill=colour, font=_font(max(8, min(18, (bottom - top) // 2))),
                      anchor="rb")
    sheet.save(out, format="PNG")


def preview_name(path: Path, index: int, numbered: bool) -> Path:
    """`path` itself, or for the pages of a run of several its stem numbered: out.png -> out-1.png, out-2.png."""
    if not numbered:
        return path
    return path.with_name(f"{path.stem}-{index}{path.suffix or '.png'}")
