"""Inputs of the command: file, folder and pattern arguments turned into a
list of files, and each file turned into the page images the engine reads.

The engine reads image files by path and sees only the first frame of a file,
as stored. So every page of a PDF (rendered with PDFium) and every frame of a
multi-page TIFF, and any image whose EXIF orientation turns it, is written as
a lossless PNG into the run's private temporary folder, upright and at full
resolution; a plain single-page image goes to the engine as it is, so its
results are exactly the engine's.
"""
from __future__ import annotations

import glob
import os
import re
import stat
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from PIL import Image

DEFAULT_DPI = 300.0  # rendering resolution of PDF pages, and the resolution assumed for an image that states none

# A rendered page or decoded frame of more pixels than this is refused rather
# than allocated: an A3 page at 600 dpi has 70 million.
MAX_PAGE_PIXELS = 100_000_000

# What a folder or a pattern picks up: PDF and the image formats the engine's
# image reader decodes. A file named explicitly is read whatever its name.
IMAGE_SUFFIXES = frozenset({".png", ".jpg", ".jpeg", ".jpe", ".jp2", ".bmp", ".dib", ".tif", ".tiff", ".webp",
                            ".pbm", ".pgm", ".ppm", ".pnm", ".pxm", ".sr", ".ras", ".hdr", ".pic", ".exr"})
SUFFIXES = IMAGE_SUFFIXES | {".pdf"}

PageRanges = List[Tuple[int, Optional[int]]]  # 1-based, inclusive; None: to the last page


class InputError(Exception):
    """An input that cannot be read; the message names it."""


@dataclass
class PageImage:
    number: int  # 1-based
    path: Path  # what the engine reads
    width: int  # 0 when only the engine can decode the file
    height: int
    dpi: float
    count: int = 1  # pages in the file


def parse_pages(text: str) -> PageRanges:
    """"1-3,7,10-" -> [(1, 3), (7, 7), (10, None)]; ValueError for anything else."""
    ranges: PageRanges = []
    for part in text.split(","):
        match = re.fullmatch(r"\s*(\d+)\s*(?:(-)\s*(\d*)\s*)?", part)
        if not match:
            shown = part.strip() or repr(text)
            raise ValueError(f"invalid page range: {shown} (use e.g. 1-3,7,10-)")
        first = int(match.group(1))
        last: Optional[int] = first if not match.group(2) else (int(match.group(3)) if match.group(3) else None)
        if first < 1 or (last is not None and last < first):
            raise ValueError(f"invalid page range: {part.strip()} (pages count from 1, ranges upwards)")
        ranges.append((first, last))
    return ranges


def selected(count: int, ranges: Optional[PageRanges]) -> List[int]:
    """0-based indices of the pages of a `count`-page document that the ranges select, in document order."""
    if ranges is None:
        return list(range(count))
    return [i for i in range(count) if any(first <= i + 1 <= (last or count) for first, last in ranges)]


def _natural(path: str) -> List[Tuple[int, str]]:
    # page2 before page10; the text itself decides between equal numbers.
    return [(int(part), part) if part.isdigit() else (-1, part) for part in re.split(r"(\d+)", path)]


def _sorted(paths: Sequence[str]) -> List[str]:
    return sorted(paths, key=_natural)


def expand(arguments: Sequence[str]) -> Iterator[Tuple[str, Optional[Path], Optional[str]]]:
    """(argument, file, None) for every file an argument stands for, in a
    stable order, or (argument, None, message) for an argument that gives none."""
    for argument in arguments:
        if os.path.isdir(argument):
            found = _sorted([os.path.join(argument, name) for name in os.listdir(argument)
                             if Path(name).suffix.lower() in SUFFIXES and os.path.isfile(os.path.join(argument, name))])
            if not found:
                yield argument, None, f"no PDF or image file in folder: {argument}"
            for name in found:
                yield argument, Path(name), None
        elif os.path.lexists(argument):
            yield argument, Path(argument), None
        elif glob.has_magic(argument):
            found = _sorted([name for name in glob.glob(argument)
                             if Path(name).suffix.lower() in SUFFIXES and os.path.isfile(name)])
            if not found:
                yield argument, None, f"no PDF or image file matches: {argument}"
            for name in found:
                yield argument, Path(name), None
        else:
            yield argument, None, f"input not found: {argument}"


def _kind(path: Path) -> str:
    """"pdf", "tiff" or "image", from the file's first bytes (its name may say otherwise)."""
    with open(path, "rb") as stream:
        head = stream.read(8)
    if head.startswith(b"%PDF") or (not head and path.suffix.lower() == ".pdf"):
        return "pdf"
    if head[:4] in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+"):
        return "tiff"
    return "image"


def _check_regular(path: Path) -> None:
    # A FIFO or a device would block or never end; only regular files (or links to them) are read.
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        raise InputError(f"cannot read {path}: {error.strerror}") from None
    if not stat.S_ISREG(mode):
        raise InputError(f"not a regular file: {path}")


def _upright_rgb(image: "Image.Image") -> "Image.Image":
    """`image` as the viewer shows it: EXIF orientation applied, transparency composed over white, RGB."""
    from PIL import Image, ImageOps

    image = ImageOps.exif_transpose(image)
    if image.mode in ("RGBA", "LA", "PA") or (image.mode == "P" and "transparency" in image.info):
        image = image.convert("RGBA")
        white = Image.new("RGBA", image.size, (255, 255, 255, 255))
        return Image.alpha_composite(white, image).convert("RGB")
    if image.mode in ("I;16", "I;16B", "I;16L", "I"):
        # 16-bit grey: keep the upper 8 bits rather than clipping at 255.
        image = image.point(lambda v: v / 256).convert("L")
    return image.convert("RGB")


def _dpi(info: Dict[Any, Any]) -> float:
    dpi = info.get("dpi")
    try:
        value = float(dpi[0]) if dpi else 0.0
    except (TypeError, ValueError, IndexError):
        value = 0.0
    return value if value >= 1 else DEFAULT_DPI


def _check_size(path: Path, number: int, width: int, height: int) -> None:
    if width * height > MAX_PAGE_PIXELS:
        raise InputError(f"page {number} of {path} is too large: {width} x {height} pixels "
                         f"(limit {MAX_PAGE_PIXELS:,} pixels)")


def _pdf_pages(path: Path, ranges: Optional[PageRanges], dpi: float, folder: Path) -> Iterator[PageImage]:
    import pypdfium2 as pdfium  # type: ignore[import-untyped]

    try:
        document = pdfium.PdfDocument(str(path))
    except pdfium.PdfiumError as error:
        reason = str(error)
        if "password" in reason.lower():
            raise InputError(f"cannot read PDF {path}: it is encrypted (a password is needed)") from None
        raise InputError(f"cannot read PDF {path}: the file is damaged or not a PDF ({reason})") from None
    try:
        indices = selected(len(document), ranges)
        if not indices:
            raise InputError(f"no selected page in {path} (it has {len(document)})")
        for index in indices:
            page = document[index]
            try:
                width_pt, height_pt = page.get_size()
                width, height = round(width_pt * dpi / 72), round(height_pt * dpi / 72)
                _check_size(path, index + 1, width, height)
                image = page.render(scale=dpi / 72).to_pil().convert("RGB")
            except pdfium.PdfiumError as error:
                raise InputError(f"cannot render page {index + 1} of {path}: {error}") from None
            finally:
                page.close()
            out = folder / f"page-{index + 1:05d}.png"
            image.save(out, format="PNG", dpi=(dpi, dpi))
            yield PageImage(index + 1, out, image.width, image.height, dpi, len(document))
    finally:
        document.close()


def _image_pages(path: Path, kind: str, ranges: Optional[PageRanges], folder: Path) -> Iterator[PageImage]:
    from PIL import Image, UnidentifiedImageError

    try:
        with warnings.catch_warnings():
            # The size is checked against MAX_PAGE_PIXELS below, frame by frame.
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            image = Image.open(path)
    except UnidentifiedImageError:
        # A format only the engine's reader knows: it gets the file itself.
        if ranges is not None and 1 not in selected(1, ranges):
            raise InputError(f"no selected page in {path} (it has 1)") from None
        yield PageImage(1, path, 0, 0, DEFAULT_DPI)
        return
    except (OSError, Image.DecompressionBombError) as error:
        raise InputError(f"cannot read image {path}: {error}") from None
    with image:
        frames = getattr(image, "n_frames", 1) if kind == "tiff" else 1
        indices = selected(frames, ranges)
        if not indices:
            raise InputError(f"no selected page in {path} (it has {frames})")
        orientation = image.getexif().get(0x0112, 1)
        if frames == 1 and orientation in (0, 1) and indices == [0]:
            _check_size(path, 1, image.width, image.height)
            yield PageImage(1, path, image.width, image.height, _dpi(image.info))
            return
        for index in indices:
            try:
                image.seek(index)
                _check_size(path, index + 1, image.width, image.height)
                dpi = _dpi(image.info)
                upright = _upright_rgb(image)
            except (OSError, ValueError, Image.DecompressionBombError) as error:
                raise InputError(f"cannot read page {index + 1} of {path}: {error}") from None
            out = folder / f"page-{index + 1:05d}.png"
            upright.save(out, format="PNG", dpi=(dpi, dpi))
            yield PageImage(index + 1, out, upright.width, upright.height, dpi, frames)


def pages(path: Path, folder: Path, ranges: Optional[PageRanges] = None, dpi: float = DEFAULT_DPI
          ) -> Iterator[PageImage]:
    """The page images of one input file; rendered ones are written into `folder`. Raises InputError."""
    _check_regular(path)
    try:
        kind = _kind(path)
    except OSError as error:
        raise InputError(f"cannot read {path}: {error.strerror}") from None
    if kind == "pdf":
        yield from _pdf_pages(path, ranges, dpi, folder)
    else:
        yield from _image_pages(path, kind, ranges, folder)
