"""Page layout: the engine's lines grouped into blocks and paragraphs, and the
blocks put in the order a person reads the page.

The engine orders its lines top to bottom and, within about one line, left to
right; on a page with columns that reads across them. Here:

1. Lines that touch vertically (a gap under about one line height) and share
   columns form a block; so do pieces of one row that lie closer than half a
   line height. A line within a line height of two lines that are side by
   side (a heading spanning columns) joins neither, so columns stay apart.
2. Blocks are ordered by recursive cuts through the white space: a vertical
   gap that runs through the whole region splits it into columns read left to
   right; lines on top that lie across the columns of everything below them
   are a heading, read first; otherwise horizontal gaps split the region into
   bands read top to bottom.
   Consecutive bands that together still have a column gap are one band, so
   paragraph breaks that happen to line up across columns do not make the
   page read across them; a line across the gap (a heading) ends the band.
3. A region whose columns pair up row by row, and of which one column is
   narrow or filled little by its lines, is a table: it is read row by row,
   left to right, one block per row.
4. Within a block, a vertical gap clearly wider than the block's usual line
   gap starts a new paragraph.

Only the boxes are used; nothing here looks at the image or the text.
"""
from __future__ import annotations

from statistics import median
from typing import Dict, List, Optional, Sequence, Tuple

from ozmi.document import Block, Line, Paragraph

Box = Tuple[int, int, int, int]

# Thresholds in units of the line height; see the module doc string.
BLOCK_GAP = 1.0  # vertical gap below which stacked lines belong together
ROW_GAP = 0.5  # horizontal gap below which pieces of one row belong together
MIN_CUT = 0.4  # narrowest white gap that counts as a column separator
BAND_OVERLAP = 0.3  # boxes above and below a band break may overlap by this much
PARAGRAPH_GAP = 1.6  # a gap this many times the block's median gap starts a paragraph
TABLE_ROW_SHARE = 0.8  # share of lines that have a partner on the same row in every other column
TABLE_FILL = 0.5  # text columns are filled by their lines; table cells much less
TABLE_NARROW = 5.0  # a column of text is wider than this many line heights


def _height(box: Box) -> int:
    return max(1, box[3] - box[1])


def _overlap(a0: float, a1: float, b0: float, b1: float) -> float:
    return min(a1, b1) - max(a0, b0)


def _same_row(a: Box, b: Box) -> bool:
    return _overlap(a[1], a[3], b[1], b[3]) > 0.5 * min(_height(a), _height(b))


def _blocks_of(boxes: Sequence[Box]) -> List[List[int]]:
    """Connected groups of line indices (step 1 of the module doc string)."""
    n = len(boxes)
    parent = list(range(n))

    def find(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    below: Dict[int, List[int]] = {i: [] for i in range(n)}
    above: Dict[int, List[int]] = {i: [] for i in range(n)}
    for i, a in enumerate(boxes):
        for j, b in enumerate(boxes):
            if i == j:
                continue
            h = min(_height(a), _height(b))
            if _same_row(a, b):
                # Pieces of one row side by side, not boxes lying over each other
                # (a turned line's tall box reaches into the next row).
                overlap = _overlap(a[0], a[2], b[0], b[2])
                if i < j and -ROW_GAP * h < overlap < 0.5 * min(a[2] - a[0], b[2] - b[0]):
                    parent[find(i)] = find(j)
            elif a[1] < b[1] and _overlap(a[0], a[2], b[0], b[2]) > 0 and b[1] - a[3] < BLOCK_GAP * h:
                below[i].append(j)
                above[j].append(i)

    def side_by_side(group: List[int]) -> bool:
        # Two neighbours that do not overlap horizontally: the line spans them.
        return any(_overlap(boxes[p][0], boxes[p][2], boxes[q][0], boxes[q][2]) <= 0
                   for k, p in enumerate(group) for q in group[k + 1:])

    for i in range(n):
        # A line with lines side by side within a line height below it (or
        # above it) spans columns; it links to neither. All of them count, not
        # only the nearest row: on a turned page one column's first row lies
        # wholly above the other's.
        if side_by_side(below[i]):
            continue
        for j in below[i]:
            if not side_by_side(above[j]):
                parent[find(i)] = find(j)

    groups: Dict[int, List[int]] = {}
    for i in range(n):
        groups.setdefault(find(i), []).append(i)
    return list(groups.values())


def _rows(indices: Sequence[int], boxes: Sequence[Box]) -> List[List[int]]:
    """Indices grouped into rows (top to bottom), each row left to right."""
    rows: List[List[int]] = []
    for i in sorted(indices, key=lambda k: (boxes[k][1] + boxes[k][3], boxes[k][0])):
        if rows and any(_same_row(boxes[i], boxes[k]) for k in rows[-1]):
            rows[-1].append(i)
        else:
            rows.append([i])
    return [sorted(row, key=lambda k: boxes[k][0]) for row in rows]


def _gaps(spans: Sequence[Tuple[float, float]], minimum: float) -> List[float]:
    """Middles of the white gaps at least `minimum` wide between the spans, in order."""
    cuts: List[float] = []
    ordered = sorted(spans)
    end = ordered[0][1]
    for start, stop in ordered[1:]:
        if start - end >= minimum:
            cuts.append((start + end) / 2)
        end = max(end, stop)
    return cuts


def _split(items: Sequence[int], boxes: Sequence[Box], cuts: Sequence[float], axis: int) -> List[List[int]]:
    parts: List[List[int]] = [[] for _ in range(len(cuts) + 1)]
    for i in items:
        middle = (boxes[i][axis] + boxes[i][axis + 2]) / 2
        parts[sum(middle > cut for cut in cuts)].append(i)
    return [part for part in parts if part]


class _Reader:
    def __init__(self, lines: Sequence[Line]):
        self.lines = lines
        self.line_boxes = [line.bbox for line in lines]
        self.unit = median(_height(b) for b in self.line_boxes)
        self.groups = [sorted(g, key=lambda k: (self.line_boxes[k][1], self.line_boxes[k][0]))
                       for g in _blocks_of(self.line_boxes)]
        self.group_boxes = [self._bbox(g) for g in self.groups]

    def _bbox(self, indices: Sequence[int]) -> Box:
        bs = [self.line_boxes[i] for i in indices]
        return min(b[0] for b in bs), min(b[1] for b in bs), max(b[2] for b in bs), max(b[3] for b in bs)

    def _columns(self, items: Sequence[int]) -> List[float]:
        return _gaps([(self.group_boxes[i][0], self.group_boxes[i][2]) for i in items], MIN_CUT * self.unit)

    def _is_table(self, columns: List[List[int]]) -> bool:
        pieces = [[k for g in column for k in self.groups[g]] for column in columns]
        if any(len(piece) < 2 for piece in pieces):
            return False
        # Each column of a table holds one cell per row; a piece with lines
        # side by side is itself several columns (of text, under a heading
        # that spans only some of them).
        if any(len(_rows(piece, self.line_boxes)) < len(piece) for piece in pieces):
            return False
        paired = sum(all(any(_same_row(self.line_boxes[k], self.line_boxes[m]) for m in other)
                         for other in pieces if other is not piece)
                     for piece in pieces for k in piece)
        if paired < TABLE_ROW_SHARE * sum(len(piece) for piece in pieces):
            return False
        # Text columns are wide and their lines fill them; a table has a
        # narrow column (numbers, dates) or one whose cells fill it little.
        for piece in pieces:
            box = self._bbox(piece)
            width = max(1, box[2] - box[0])
            if width < TABLE_NARROW * self.unit:
                return True
            if median((self.line_boxes[k][2] - self.line_boxes[k][0]) / width for k in piece) < TABLE_FILL:
                return True
        return False

    def order(self, items: Sequence[int]) -> List[List[int]]:
        """Groups of line indices, each a block, in reading order."""
        if len(items) == 1:
            return [self.groups[items[0]]]
        cuts = self._columns(items)
        if cuts:
            columns = _split(items, self.group_boxes, cuts, 0)
            if self._is_table(columns):
                lines = [k for g in items for k in self.groups[g]]
                return _rows(lines, self.line_boxes)
            return [block for column in columns for block in self.order(column)]
        by_top = sorted(items, key=lambda g: (self.group_boxes[g][1], self.group_boxes[g][0]))
        headed = self._under_heading(by_top)
        if headed is not None:
            return headed
        # Boxes grown around their text may overlap a little across a band
        # break; that still counts as one.
        bands_at = _gaps([(self.group_boxes[i][1], self.group_boxes[i][3]) for i in items], -BAND_OVERLAP * self.unit)
        # Columns go on through consecutive bands as long as the bands
        # together still have a white gap from top to bottom; a line across
        # that gap (a heading) ends them.
        bands: List[List[int]] = []
        for band in _split(items, self.group_boxes, bands_at, 1) if bands_at else []:
            if bands and self._columns(bands[-1] + band):
                bands[-1] += band
            else:
                bands.append(list(band))
        if len(bands) <= 1:  # no clean cut at all: top to bottom
            return [self.groups[g] for g in by_top]
        return [block for band in bands for block in self.order(band)]

    def _under_heading(self, by_top: List[int]) -> Optional[List[List[int]]]:
        """Blocks in reading order when the region is a heading over columns,
        else None.

        The topmost groups are taken off until the rest has columns; when
        every group taken off lies across them, those come first and the
        columns follow. This holds also where the heading's box reaches into
        the columns (a turned page), where no white band separates them."""
        peeled: List[int] = []
        rest = list(by_top)
        while len(rest) > 1:
            peeled.append(rest.pop(0))
            cuts = self._columns(rest)
            if cuts:
                if all(any(self.group_boxes[g][0] < c < self.group_boxes[g][2] for c in cuts) for g in peeled):
                    return [self.groups[g] for g in peeled] + self.order(rest)
                return None
        return None

    def paragraphs(self, block: List[int]) -> List[Paragraph]:
        rows = _rows(block, self.line_boxes)
        tops = [min(self.line_boxes[k][1] for k in row) for row in rows]
        bottoms = [max(self.line_boxes[k][3] for k in row) for row in rows]
        gaps = [tops[r + 1] - bottoms[r] for r in range(len(rows) - 1)]
        usual = median(gaps) if gaps else 0
        paragraphs = [[rows[0]]]
        for r, gap in enumerate(gaps):
            if len(gaps) >= 2 and gap > max(PARAGRAPH_GAP * usual, usual + 0.3 * self.unit):
                paragraphs.append([])
            paragraphs[-1].append(rows[r + 1])
        return [Paragraph([self.lines[k] for row in rows_ for k in row]) for rows_ in paragraphs]


def analyse(lines: Sequence[Line]) -> List[Block]:
    """The lines of one page as blocks of paragraphs in reading order; every line appears exactly once."""
    if not lines:
        return []
    reader = _Reader(lines)
    return [Block(reader.paragraphs(block)) for block in reader.order(list(range(len(reader.groups))))]
