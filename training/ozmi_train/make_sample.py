"""Render the README's sample images: a page with a heading, a few paragraphs
of held-out text and one line printed upside down.

    python3 -m ozmi_train.make_sample --out samples/page.png --seed 7
    python3 -m ozmi_train.make_sample --lang vi --out samples/page_vi.png --seed 7

Writes PAGE and PAGE's manifest line (samples/page.jsonl) with the true texts
and boxes, so benchmarks/eval.py can score it too.
"""
from __future__ import annotations

import argparse
import json
import os
import random

import cv2
import numpy as np

from . import fonts, render, texts, vi_vocab
from .pages import Page, PageGenerator
from .vi_data import VietText


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="samples/page.png")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--lang", choices=["en", "vi"], default="en")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    gen = PageGenerator("heldout", args.lang, seed=args.seed)
    W, H = 1000, 760
    page = Page(image=np.full((H, W, 3), 250, np.uint8), layout="sample")
    serif = next(f for f in fonts.catalogue() if os.path.basename(f.path) == "DejaVuSerif.ttf")
    bold = next(f for f in fonts.catalogue() if os.path.basename(f.path) == "DejaVuSans-Bold.ttf")
    ink = (25, 25, 30)
    y = 50.0
    sampler = texts.TextSampler("heldout", "en", seed=args.seed)
    if args.lang == "vi":
        # Held-out Wikipedia sentences, in the recogniser's table only.
        viet = VietText("heldout", seed=args.seed)
        sentences = [t for t in (vi_vocab.normalise(x) for x in viet.wiki) if t]

        def paragraph() -> str:
            return " ".join(rng.choice(sentences) for _ in range(4))
        heading, order = "Thông báo và thông tin liên hệ", "Đơn hàng {}, tổng cộng {}, hạn {}"
    else:
        paragraph = sampler.paragraph
        heading, order = "Release notes and contact details", "Order {}, total {}, due {}"
    gen._draw(page, heading, bold, 30, 60, y, ink)
    y += 60
    for _ in range(3):
        words = []
        while len(words) < 40:
            words.extend(paragraph().split())
        for ln in gen._wrap(words[:rng.randint(30, 45)], serif, 20, W - 120):
            if y > H - 170:
                break
            gen._draw(page, ln, serif, 20, 60, y, ink)
            y += 30
        y += 16
    gen._draw(page, order.format(sampler.code(), sampler.price(), sampler.date()), serif, 22, 60, y + 10, ink,
              upside_down=True)
    page.image = render.degrade(page.image, rng, strength=0.3)
    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    cv2.imwrite(out, cv2.cvtColor(page.image, cv2.COLOR_RGB2BGR))
    rec = {"image": os.path.basename(out),
           "lines": [{"text": ln.text, "box": [[round(float(a), 1), round(float(b), 1)] for a, b in ln.box]}
                     for ln in page.lines]}
    with open(os.path.splitext(out)[0] + ".jsonl", "w", encoding="utf-8") as f:
        f.write(json.dumps(rec, ensure_ascii=False) + "\n")
    print(out, len(page.lines), "lines")


if __name__ == "__main__":
    main()
