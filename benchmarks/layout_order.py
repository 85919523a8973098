"""How often the page layout puts lines in the order a person reads them,
against the engine's plain list, on rendered pages with two and three
columns whose true order is known.

    python benchmarks/layout_order.py [--pages 12] [--training 0] [--weights DIR] [--seed 1]

Each page is drawn with PIL: an optional heading that spans the columns,
then two or three columns of paragraphs (a blank line between paragraphs)
in a font with the Vietnamese letters. Every drawn line's box and its place
in the true order are kept. The engine reads the page ("en"); each line it
returns is matched to the drawn line it overlaps most (at least half of the
smaller box), and the share of lines in true order is the longest run of
matched lines whose true places increase, in the output order, over the
number of matched lines. It is printed for the layout's order and for the
engine's own, per column count, side by side. With --training, the
training renderer's pages with columns (scan-like, turned and damaged) are
measured the same way.
"""
from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile
import time
from bisect import bisect_left
from pathlib import Path
from typing import List, Sequence, Tuple

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from ozmi import bundled_weights_dir  # noqa: E402
from ozmi.document import Line  # noqa: E402
from ozmi.fonts import unicode_font  # noqa: E402
from ozmi.layout import analyse  # noqa: E402

Box = Tuple[int, int, int, int]

WORDS = ("the of and to in is that for it as with was on be by this are from or at an which have not but all "
         "they one were more their can has there been if when would who will so no other out some time these "
         "into only its could new any two may first then do such like our over also after where most used "
         "system page column line text engine reading order model image file value number result table data "
         "between each under while again before during without within against among through").split()


def draw_page(rng: random.Random, columns: int, width: int = 1240, height: int = 1754):
    """(image, true line boxes in reading order)."""
    from PIL import Image, ImageDraw, ImageFont

    font_path = unicode_font()
    size = rng.randint(20, 26)
    font = ImageFont.truetype(str(font_path), size) if font_path else ImageFont.load_default(size)
    bold = ImageFont.truetype(str(font_path).replace("DejaVuSans.ttf", "DejaVuSans-Bold.ttf"), int(size * 1.6)) \
        if font_path and Path(str(font_path).replace("DejaVuSans.ttf", "DejaVuSans-Bold.ttf")).is_file() else font
    image = Image.new("L", (width, height), 255)
    pen = ImageDraw.Draw(image)
    boxes: List[Box] = []
    margin = rng.randint(70, 110)
    top = margin

    def put(x: float, y: float, text: str, face) -> Box:  # noqa: ANN001
        pen.text((x, y), text, fill=0, font=face)
        left, upper, right, lower = pen.textbbox((x, y), text, font=face)
        return int(left), int(upper), int(right), int(lower)

    if rng.random() < 0.7:  # a heading across the columns
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 8))).capitalize()
        boxes.append(put(margin, top, words, bold))
        top = boxes[-1][3] + int(size * 1.8)
    gutter = int(size * rng.uniform(1.5, 3.0))
    column_width = (width - 2 * margin - (columns - 1) * gutter) // columns
    leading = int(size * rng.uniform(1.25, 1.5))
    for c in range(columns):
        x = margin + c * (column_width + gutter)
        y = top
        while y + leading < height - margin:
            for _ in range(rng.randint(3, 8)):  # one paragraph
                if y + leading >= height - margin:
                    break
                line: List[str] = []
                while True:
                    word = rng.choice(WORDS)
                    if pen.textlength(" ".join(line + [word]), font=font) > column_width:
                        break
                    line.append(word)
                if rng.random() < 0.15:  # a paragraph's short last line
                    line = line[: max(1, len(line) // 3)]
                boxes.append(put(x, y, " ".join(line), font))
                y += leading
            y += leading  # the blank line between paragraphs
    return image, boxes


def _area(a: Box) -> int:
    return max(0, a[2] - a[0]) * max(0, a[3] - a[1])


def _match(found: Sequence[Line], truth: Sequence[Box]) -> List[int]:
    """For each found line, the index of the drawn line it covers most, or -1."""
    places = []
    for line in found:
        b = line.bbox
        best, best_overlap = -1, 0
        for i, t in enumerate(truth):
            overlap = _area((max(b[0], t[0]), max(b[1], t[1]), min(b[2], t[2]), min(b[3], t[3])))
            if overlap > best_overlap:
                best, best_overlap = i, overlap
        if best >= 0 and best_overlap >= 0.5 * min(_area(b), _area(truth[best])):
            places.append(best)
        else:
            places.append(-1)
    return places


def in_order(places: Sequence[int]) -> Tuple[int, int]:
    """(length of the longest increasing run of places, matched lines)."""
    tails: List[int] = []
    matched = [p for p in places if p >= 0]
    for p in matched:
        k = bisect_left(tails, p)
        tails[k:k + 1] = [p]
    return len(tails), len(matched)


def training_pages(count: int, seed: int):  # noqa: ANN201
    """(image, true boxes) of the training renderer's "columns" pages: two or
    three columns, often under a heading, turned, warped and damaged like
    scans; held-out fonts and texts."""
    sys.path.insert(0, str(ROOT / "training"))
    from PIL import Image

    from ozmi_train.pages import PageGenerator

    generator = PageGenerator("heldout", "en", seed)
    for _ in range(count):
        page = generator.sample("columns")
        boxes = [(int(b[:, 0].min()), int(b[:, 1].min()), int(b[:, 0].max()), int(b[:, 1].max()))
                 for b in (line.box for line in page.lines)]
        yield Image.fromarray(page.image), boxes


def measure(engine, label: str, pages, folder: str) -> None:  # noqa: ANN001
    drawn = matched = layout_ok = engine_ok = n = 0
    start = time.perf_counter()
    for image, truth in pages:
        path = Path(folder) / f"page-{label}-{n}.png"
        image.save(path)
        found = [Line.from_region(r) for r in engine.extract(os.fsencode(path), "en", return_dict=True)]
        ordered = [line for block in analyse(found) for line in block.lines]
        # The layout only reorders: the same lines, so the same matches.
        ok, count = in_order(_match(ordered, truth))
        plain, _ = in_order(_match(found, truth))
        drawn += len(truth)
        matched += count
        layout_ok += ok
        engine_ok += plain
        n += 1
    seconds = (time.perf_counter() - start) / max(1, n)
    print(f"{label:>10} {n:>5} {drawn:>11} {matched:>7} {100 * layout_ok / max(1, matched):>14.1f}% "
          f"{100 * engine_ok / max(1, matched):>14.1f}% {seconds:>6.2f}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pages", type=int, default=12, help="pages per column count (default 12)")
    parser.add_argument("--training", type=int, default=0,
                        help="also this many \"columns\" pages of training/ozmi_train/pages.py (its fonts come "
                             "from training/setup.sh)")
    parser.add_argument("--weights", default=None, help="weights folder (default: the bundled weights)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    import _ozmi_core

    weights = Path(args.weights) if args.weights else bundled_weights_dir()
    if weights is None:
        parser.error("no bundled weights; give --weights DIR")
    engine = _ozmi_core.OcrEngine(os.fsencode(weights))
    rng = random.Random(args.seed)
    print(f"{'columns':>10} {'pages':>5} {'lines drawn':>11} {'matched':>7} "
          f"{'layout in order':>15} {'engine in order':>15} {'s/page':>6}")
    with tempfile.TemporaryDirectory() as folder:
        for columns in (2, 3):
            measure(engine, str(columns), (draw_page(rng, columns) for _ in range(args.pages)), folder)
        if args.training:
            measure(engine, "2-3 train", training_pages(args.training, args.seed), folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
