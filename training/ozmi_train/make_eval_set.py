"""Write a held-out evaluation set: rendered pages and a JSON-lines manifest.

    python3 -m ozmi_train.make_eval_set --out ~/.cache/ozmi-training/eval/en --pages 60 --seed 2024

Pages use only held-out fonts and texts. Each manifest line is
{"image": "page_0000.png", "layout": "...", "lines": [{"text": ..., "box": [[x, y] x 4]}, ...]}
with boxes in image pixels (top-left, top-right, bottom-right, bottom-left),
lines in the order they were laid out. benchmarks/eval.py reads it.

With --crops N it also writes N held-out line crops (crops/crop_0000.png, half
of them turned by 180 degrees) and crops.jsonl with {"image", "text", "upside_down"},
for measuring the classifier.

With --faint-below L only pages whose lines stand on average less than L levels
off their own mean (`line_contrast`) are kept: about one page in twenty falls
below 20, mostly faint or light ink on mid-dark textured paper, the pages that
read worst.

With --page-crops N it writes N line crops cut out of further held-out pages the
way the engine cuts detected lines (page-crops/, page-crops.jsonl, same fields,
half turned). Unlike --crops, whose rendered lines stop at 60 characters, these
keep every page line, up to the 140-character lines of wide columns: squeezed
into the classifier's 192 columns such a line is the hardest to tell apart.
"""
from __future__ import annotations

import argparse
import json
import os

import cv2

from .lines import LineGenerator, PageLineSource, page_contrast
from .pages import PageGenerator, page_record


def pages_to_write(gen, layouts, count: int, faint_below: float = 0.0):
    """The first `count` pages of `gen`, the layouts taken in turn; with
    faint_below > 0, the first `count` whose page contrast lies below it (the
    layout still turns with every page drawn, kept or not)."""
    drawn = kept = 0
    while kept < count:
        page = gen.sample(layouts[drawn % len(layouts)])
        drawn += 1
        if faint_below <= 0 or page_contrast(page) < faint_below:
            kept += 1
            yield page


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--pages", type=int, default=60)
    ap.add_argument("--crops", type=int, default=0)
    ap.add_argument("--page-crops", type=int, default=0)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--lang", default="en")
    ap.add_argument("--split", default="heldout")
    ap.add_argument("--faint-below", type=float, default=0.0,
                    help="keep only pages whose median line contrast (line_contrast, 8-bit levels) lies below "
                         "this, drawing pages until --pages are kept: a selection set of faint pages")
    ap.add_argument("--crop-upper-share", type=float, default=0.0,
                    help="share of the --crops lines set in capitals (LineGenerator's upper_share): a selection "
                         "set of long capital lines, where an upright line is likeliest to be turned")
    ap.add_argument("--crop-max-chars", type=int, default=60, help="longest --crops line")
    args = ap.parse_args()
    out = os.path.expanduser(args.out)
    os.makedirs(out, exist_ok=True)
    gen = PageGenerator(args.split, args.lang, seed=args.seed)
    layouts = ["document", "columns", "table", "receipt", "labels", "mixed"]
    with open(os.path.join(out, "manifest.jsonl"), "w", encoding="utf-8") as f:
        for i, page in enumerate(pages_to_write(gen, layouts, args.pages, args.faint_below)):
            name = f"page_{i:04d}.png"
            cv2.imwrite(os.path.join(out, name), cv2.cvtColor(page.image, cv2.COLOR_RGB2BGR))
            f.write(json.dumps(page_record(name, page), ensure_ascii=False) + "\n")
    if args.crops:
        lines = LineGenerator(args.split, args.lang, seed=args.seed + 1, max_chars=args.crop_max_chars,
                              upper_share=args.crop_upper_share)
        write_crops(out, "crops", lines, args.crops)
    if args.page_crops:
        # Another seed than the pages above, so the crops come from pages of their own.
        source = PageLineSource(args.split, args.lang, seed=args.seed + 2, max_chars=10 ** 6)
        write_crops(out, "page-crops", source, args.page_crops)


def write_crops(out: str, name: str, source, count: int) -> None:
    """`count` upright samples of `source` as NAME/crop_0000.png..., every second one
    turned by 180 degrees, listed in NAME.jsonl."""
    os.makedirs(os.path.join(out, name), exist_ok=True)
    with open(os.path.join(out, f"{name}.jsonl"), "w", encoding="utf-8") as f:
        for i in range(count):
            s = source.sample()
            crop = s.crop
            flip = i % 2 == 1
            if flip:
                crop = cv2.rotate(crop, cv2.ROTATE_180)
            image = f"{name}/crop_{i:04d}.png"
            cv2.imwrite(os.path.join(out, image), cv2.cvtColor(crop, cv2.COLOR_RGB2BGR))
            f.write(json.dumps({"image": image, "text": s.text, "upside_down": flip}, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
