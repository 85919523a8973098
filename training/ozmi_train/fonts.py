"""Font catalogue: the Debian fonts that lines and pages are rendered with.

Every entry is one family with its style files. A few families are held out:
no training sample is ever rendered in them, so the evaluation pages written
in them measure how the models cope with a typeface they never saw.
Vietnamese needs fonts with the precomposed letters (U+1EA0..U+1EF9); the
catalogue records per file whether all of them are present, so both languages
draw from the same list.
"""
from __future__ import annotations

import functools
import glob
import os
import re
from dataclasses import dataclass, field
from typing import Dict, List, Tuple

from PIL import Image, ImageDraw, ImageFont

# Directory globs of the font packages installed by training/setup.sh.
FONT_GLOBS = [
    "/usr/share/fonts/truetype/dejavu/*.ttf",
    "/usr/share/fonts/truetype/liberation/*.ttf",
    "/usr/share/fonts/truetype/freefont/*.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-*.ttf",
    "/usr/share/fonts/truetype/noto/NotoSerif-*.ttf",
    "/usr/share/fonts/truetype/noto/NotoMono-*.ttf",
    "/usr/share/fonts/truetype/crosextra/*.ttf",
    "/usr/share/fonts/truetype/lato/*.ttf",
    "/usr/share/fonts/truetype/open-sans/*.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/*.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/*.ttf",
    "/usr/share/fonts/opentype/urw-base35/*.otf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/*.otf",
]

# Faces that are not text faces (symbols, dingbats, scripts) or so thin that
# a scan would lose them.
EXCLUDE = ("DejaVuMathTeXGyre", "StandardSymbols", "D050000L", "Z003",
           "texgyrechorus", "Hairline", "Thin", "ExtraLight")

# Families that training never sees (serif, sans, mono and condensed).
HELD_OUT_FAMILIES = ("texgyreschola", "Carlito", "NotoMono", "texgyreheroscn")

VIETNAMESE_PROBE = "ẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹĐđƠơƯư"


@dataclass(frozen=True)
class FontFace:
    path: str
    family: str
    bold: bool
    italic: bool
    mono: bool
    condensed: bool
    vietnamese: bool


def _family_of(path: str) -> str:
    stem = os.path.splitext(os.path.basename(path))[0]
    base = stem.split("-")[0]
    if base.startswith("texgyre"):
        return base
    # DejaVuSansCondensed-Bold -> DejaVuSansCondensed; OpenSans-CondBold -> OpenSansCond
    if base == "OpenSans" and "-Cond" in stem:
        return "OpenSansCond"
    if base.startswith("Free"):  # FreeSerifBoldItalic -> FreeSerif
        return re.sub(r"(Bold)?(Oblique|Italic)?$", "", base)
    return base


def _covers(font: ImageFont.FreeTypeFont, chars: str) -> bool:
    # A missing glyph renders as the font's .notdef box; compare masks with a
    # private-use code point that no text font maps.
    def ink(ch: str) -> bytes:
        img = Image.new("L", (64, 64), 0)
        ImageDraw.Draw(img).text((8, 8), ch, font=font, fill=255)
        return img.tobytes()

    notdef = ink("\ue000")
    return all(ink(ch) != notdef for ch in chars)


@functools.lru_cache(maxsize=1)
def catalogue() -> Tuple[FontFace, ...]:
    paths: List[str] = []
    for pattern in FONT_GLOBS:
        paths.extend(sorted(glob.glob(pattern)))
    faces = []
    for path in paths:
        stem = os.path.basename(path)
        if any(x in stem for x in EXCLUDE):
            continue
        low = stem.lower()
        try:
            font = ImageFont.truetype(path, 24)
        except OSError:
            continue
        family = _family_of(path)
        faces.append(FontFace(
            path=path,
            family=family,
            bold=any(k in low for k in ("bold", "bd", "black", "heavy", "demi", "semibold", "extrabold")),
            italic=any(k in low for k in ("italic", "oblique", "ita")),
            mono=any(k in low for k in ("mono", "cursor")),
            condensed=any(k in low for k in ("condensed", "narrow", "cond", "heroscn")),
            vietnamese=_covers(font, VIETNAMESE_PROBE),
        ))
    return tuple(faces)


def split_faces(split: str, vietnamese: bool = False) -> List[FontFace]:
    """Faces of one split ("train" or "heldout"); with `vietnamese`, only the
    faces that have every Vietnamese letter."""
    out = []
    for face in catalogue():
        held = face.family in HELD_OUT_FAMILIES
        if (split == "heldout") != held:
            continue
        if vietnamese and not face.vietnamese:
            continue
        out.append(face)
    if not out:
        raise RuntimeError(f"no fonts for split {split!r}; run training/setup.sh")
    return out


@functools.lru_cache(maxsize=4096)
def load(path: str, size: int) -> ImageFont.FreeTypeFont:
    return ImageFont.truetype(path, size)


def summary() -> Dict[str, List[str]]:
    fams: Dict[str, List[str]] = {}
    for f in catalogue():
        fams.setdefault(f.family, []).append(os.path.basename(f.path) + (" vi" if f.vietnamese else ""))
    return fams
