"""What the command knows about one input after reading it: its pages, each
with the engine's lines and, when the layout was analysed, those lines
grouped into blocks and paragraphs in the order a person reads them."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

Point = Tuple[int, int]


@dataclass(frozen=True)
class Line:
    """One text region as the engine returned it."""

    text: str
    confidence: float
    box: Tuple[Point, Point, Point, Point]  # top-left, top-right, bottom-right, bottom-left

    @property
    def bbox(self) -> Tuple[int, int, int, int]:
        """The upright rectangle around the box: left, top, right, bottom (inclusive of the corners)."""
        xs = [x for x, _ in self.box]
        ys = [y for _, y in self.box]
        return min(xs), min(ys), max(xs), max(ys)

    @classmethod
    def from_region(cls, region: Dict[str, Any]) -> "Line":
        box = tuple((int(x), int(y)) for x, y in region["box"])
        return cls(region["text"], float(region["confidence"]), box)  # type: ignore[arg-type]


@dataclass
class Paragraph:
    lines: List[Line]


@dataclass
class Block:
    paragraphs: List[Paragraph]

    @property
    def lines(self) -> List[Line]:
        return [line for paragraph in self.paragraphs for line in paragraph.lines]


def bbox_of(lines: List[Line]) -> Tuple[int, int, int, int]:
    boxes = [line.bbox for line in lines]
    return (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))


@dataclass
class Page:
    """One page (a PDF page, a TIFF frame or a plain image).

    `image` is the file the engine read: the input itself for a plain image,
    a lossless PNG in the run's temporary folder for a rendered page. Boxes
    are in pixels of that image, which has the page's full resolution.
    """

    number: int  # 1-based, in the document
    image: Path
    width: int
    height: int
    dpi: float  # resolution of `image`; 300 when the file does not say
    lines: List[Line] = field(default_factory=list)  # the engine's order
    blocks: Optional[List[Block]] = None  # reading order when the layout was analysed

    def reading_blocks(self) -> List[Block]:
        """Blocks in reading order; without a layout, every line is its own block in the engine's order."""
        if self.blocks is not None:
            return self.blocks
        return [Block([Paragraph([line])]) for line in self.lines]

    def ordered_lines(self) -> Iterator[Tuple[int, int, int, Line]]:
        """(block index, paragraph index, line index in the page, line) in reading order."""
        index = 0
        for b, block in enumerate(self.reading_blocks()):
            for p, paragraph in enumerate(block.paragraphs):
                for line in paragraph.lines:
                    yield b, p, index, line
                    index += 1


@dataclass
class Document:
    """One input as given on the command line (or found in a folder)."""

    source: str  # as shown in outputs and messages
    path: Path
    pages: List[Page] = field(default_factory=list)
