"""Page layout: blocks, paragraphs and reading order from line boxes alone.

Each case draws a page as line boxes with a known reading order (their
texts are their positions in it), hands them to the layout in the engine's
order (top to bottom, left to right within 10 pixels, as in the engine's
rule) and compares the order that comes back, and the grouping."""
from __future__ import annotations

from typing import List, Tuple

import pytest

from ozmi.document import Line
from ozmi.layout import analyse

H = 20  # line height
STEP = 28  # baseline to baseline within a paragraph


def box(x: int, y: int, width: int, height: int = H) -> Tuple:
    return ((x, y), (x + width, y), (x + width, y + height), (x, y + height))


def column(x: int, y: int, width: int, lines: int, breaks: Tuple[int, ...] = (), last: int = 0,
           space: int = STEP) -> List[Tuple]:
    """Boxes of a column of text; `space` pixels more before each index in
    `breaks`; the last line of a paragraph is `last` wide when given."""
    boxes, top = [], y
    for i in range(lines):
        if i in breaks:
            top += space
        short = last and (i + 1 in breaks or i == lines - 1)
        boxes.append(box(x, top, last if short else width))
        top += STEP
    return boxes


def engine_order(boxes: List[Tuple]) -> List[Tuple]:
    """The engine's reading order (its rule of 10 pixels on the top-left corner)."""
    ordered = sorted(boxes, key=lambda b: b[0][1])
    for i in range(len(ordered) - 1):
        for j in range(i, -1, -1):
            if abs(ordered[j + 1][0][1] - ordered[j][0][1]) < 10 and ordered[j + 1][0][0] < ordered[j][0][0]:
                ordered[j], ordered[j + 1] = ordered[j + 1], ordered[j]
            else:
                break
    return ordered


def page(*groups: List[Tuple]) -> List[Line]:
    """Lines named by their true reading position, given in the engine's order."""
    truth = [b for group in groups for b in group]
    names = {b: str(i) for i, b in enumerate(truth)}
    return [Line(names[b], 1.0, b) for b in engine_order(truth)]


def read(lines: List[Line]) -> List[str]:
    return [line.text for block in analyse(lines) for line in block.lines]


def shape(lines: List[Line]) -> List[List[int]]:
    """Lines per paragraph, block by block."""
    return [[len(p.lines) for p in block.paragraphs] for block in analyse(lines)]


def truth(n: int) -> List[str]:
    return [str(i) for i in range(n)]


HEADING = [box(40, 10, 700, 30)]
CASES = [
    # (id, page, blocks as paragraph sizes)
    # A blank line between paragraphs parts blocks; a narrower extra space, paragraphs of one block.
    ("one column, two blocks", page(column(40, 10, 600, 7, breaks=(4,), last=300)), [[4], [3]]),
    ("one column, three paragraphs", page(column(40, 10, 600, 8, breaks=(3, 5), space=8)), [[3, 2, 3]]),
    ("two columns", page(column(40, 10, 300, 8), column(380, 10, 300, 8)), [[8], [8]]),
    ("heading over three columns", page(HEADING, column(40, 60, 200, 9, last=120), column(280, 60, 200, 9),
                                        column(520, 60, 200, 6)), [[1], [9], [9], [6]]),
    # A heading over the first two of three columns: still a heading and three columns, not a table.
    ("heading over two of three columns", page([box(40, 10, 420, 30)], column(40, 60, 200, 6), column(280, 60, 200, 6),
                                               column(520, 60, 200, 6)), [[1], [6], [6], [6]]),
    # Paragraph breaks at the same height in every column must not make the page read across.
    ("three columns, breaks lined up", page(*(column(40 + 240 * k, 10, 200, 10, breaks=(5,)) for k in range(3))),
     [[5]] * 6),
    # Boxes grown around their text: the heading's reaches 4 pixels into the first row.
    ("heading touching the columns", page([box(40, 10, 700, 34)], column(40, 40, 300, 8, breaks=(4,)),
                                          column(380, 40, 300, 8, breaks=(4,))), [[1], [4], [4], [4], [4]]),
    # A turned page: the heading's tall box reaches half a line into both columns, the right one starts higher.
    ("turned heading", page([box(40, 10, 700, 50)], column(40, 50, 300, 6, breaks=(3,)),
                            column(380, 42, 300, 6, breaks=(3,))), [[1], [3], [3], [3], [3]]),
    ("columns, a spanning line, columns", page(column(40, 10, 300, 4), column(380, 10, 300, 4),
                                               [box(40, 140, 640)],
                                               column(40, 190, 300, 3), column(380, 190, 300, 3)),
     [[4], [4], [1], [3], [3]]),
    # A table: cells that pair up row by row are read row by row, a block per row.
    ("table", page(*[[box(40, 10 + r * STEP, 60), box(300, 10 + r * STEP, 90), box(560, 10 + r * STEP, 40)]
                     for r in range(5)]), [[3]] * 5),
    # Wide columns whose cells fill them little (names, prices, notes) are a table too.
    ("table of wide columns", page(*[[box(40, 10 + r * STEP, (300, 60, 90, 120)[r]),
                                      box(400, 10 + r * STEP, (40, 290, 70, 80)[r]),
                                      box(760, 10 + r * STEP, (100, 50, 280, 60)[r])] for r in range(4)]), [[3]] * 4),
    ("paragraph then table", page(column(40, 10, 700, 3),
                                  *[[box(40, 130 + r * STEP, 60), box(400, 130 + r * STEP, 80)] for r in range(3)]),
     [[3], [2], [2], [2]]),
    ("one line", page([box(5, 5, 50)]), [[1]]),
]


@pytest.mark.parametrize(("lines", "blocks"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_reading_order_and_grouping(lines: List[Line], blocks: List[List[int]]) -> None:
    assert read(lines) == truth(len(lines))
    assert shape(lines) == blocks


def test_the_engine_order_reads_across_columns() -> None:
    # What the layout is for: the same two columns in the engine's own order.
    lines = page(column(40, 10, 300, 3), column(380, 10, 300, 3))
    assert [line.text for line in lines] == ["0", "3", "1", "4", "2", "5"]


def test_a_table_row_that_is_a_whole_line_of_the_table() -> None:
    # Cells of one row that lie closer than half a line height are one piece of that row.
    lines = page([box(40, 10, 100), box(145, 10, 60)], [box(40, 38, 100), box(145, 38, 60)])
    assert shape(lines) == [[4]]
    assert read(lines) == truth(4)


def test_no_lines() -> None:
    assert analyse([]) == []


def test_every_line_exactly_once_on_a_crowded_page() -> None:
    # Overlapping and touching boxes in every direction: nothing is lost or repeated.
    boxes = [box(x, y, w) for x, y, w in [(0, 0, 100), (50, 5, 100), (20, 15, 300), (0, 30, 40), (200, 30, 40),
                                          (100, 31, 150), (0, 200, 500), (490, 190, 60), (10, 60, 5)]]
    lines = [Line(str(i), 0.5, b) for i, b in enumerate(boxes)]
    assert sorted(read(lines), key=int) == truth(len(boxes))
