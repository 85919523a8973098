#!/usr/bin/env python3
"""Held-out Vietnamese line set, and its reading through the engine and Tesseract.

    python3 training/eval_vi.py make --out ~/.cache/ozmi-training/eval/vi-lines --lines 500 --seed 2025
    python3 training/eval_vi.py read ~/.cache/ozmi-training/eval/vi-lines --weights DIR [--tesseract] [--limit N] [--by-height]
    python3 training/eval_vi.py pages --out ~/.cache/ozmi-training/eval/vi-pages --pages 30 --seed 2026

`make` renders held-out lines (held-out font families and held-out texts,
ozmi_train.vi_data) as the engine's crops: lines/line_0000.png and lines.jsonl
with {"image", "text"}.

`pages` writes held-out Vietnamese pages and the manifest.jsonl that
benchmarks/eval.py reads (--lang vi), with the page generator's layouts and
its Vietnamese sentences normalised to the symbol table, as in training.

`read` runs the engine's own Vietnamese recogniser (training/tools/vi vi_read,
one line at a time, as the pipeline does) with the three files in DIR, and
prints the character error rate (edit distance over the true texts' length,
tone and vowel marks included), the same with all marks stripped (so the
share of errors that are marks alone shows), the exact-line rate and the mean
time per line. With --tesseract, Tesseract reads the same crops (Vietnamese
data, one text line per image, OMP_THREAD_LIMIT=1) and the ratios are printed.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import unicodedata

import cv2

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from ozmi_train.trainutil import edit_distance  # noqa: E402

TOOL = os.environ.get("OZMI_VI_READ", os.path.join(HERE, "..", "build", "training-vi", "vi_read"))


def strip_marks(s: str) -> str:
    s = unicodedata.normalize("NFD", s.replace("đ", "d").replace("Đ", "D"))
    return "".join(ch for ch in s if not unicodedata.combining(ch))


def score(pairs):
    errs = sum(edit_distance(p, t) for p, t in pairs)
    bare = sum(edit_distance(strip_marks(p), strip_marks(t)) for p, t in pairs)
    chars = max(1, sum(len(t) for _, t in pairs))
    exact = sum(p == t for p, t in pairs) / max(1, len(pairs))
    return errs / chars, bare / chars, exact


HEIGHT_BANDS = (20, 28, 40)  # crop heights in pixels: under 20, 20-27, 28-39, 40 and more


def by_height(pairs, heights, bands=HEIGHT_BANDS):
    """Errors per band of crop height: (label, lines, CER, share of all errors).

    Small crops are where most errors sit; e.g. with bands (20,), pairs
    [("ab", "ab"), ("x", "y")] and heights [30, 15] give
    [("<20", 1, 1.0, 1.0), (">=20", 1, 0.0, 0.0)]."""
    edges = [0, *bands, float("inf")]
    errors = [edit_distance(p, t) for p, t in pairs]
    total = max(1, sum(errors))
    rows = []
    for lo, hi in zip(edges, edges[1:]):
        sel = [i for i, h in enumerate(heights) if lo <= h < hi]
        label = f"<{hi}" if lo == 0 else (f">={lo}" if hi == float("inf") else f"{lo}-{hi - 1}")
        errs = sum(errors[i] for i in sel)
        rows.append((label, len(sel), errs / max(1, sum(len(pairs[i][1]) for i in sel)), errs / total))
    return rows


def make(args) -> None:
    from ozmi_train.vi_data import fixed_set

    out = os.path.expanduser(args.out)
    os.makedirs(os.path.join(out, "lines"), exist_ok=True)
    with open(os.path.join(out, "lines.jsonl"), "w", encoding="utf-8") as f:
        for i, s in enumerate(fixed_set("heldout", args.lines, seed=args.seed)):
            name = f"lines/line_{i:04d}.png"
            cv2.imwrite(os.path.join(out, name), cv2.cvtColor(s.crop, cv2.COLOR_RGB2BGR))
            f.write(json.dumps({"image": name, "text": s.text}, ensure_ascii=False) + "\n")


def pages(args) -> None:
    from ozmi_train.pages import PageGenerator
    from ozmi_train.vi_data import wiki_sentences

    out = os.path.expanduser(args.out)
    os.makedirs(out, exist_ok=True)
    gen = PageGenerator("heldout", "vi", seed=args.seed)
    gen.text.paras = wiki_sentences("heldout")
    layouts = ["document", "columns", "table", "receipt", "labels", "mixed"]
    with open(os.path.join(out, "manifest.jsonl"), "w", encoding="utf-8") as f:
        for i in range(args.pages):
            page = gen.sample(layouts[i % len(layouts)])
            name = f"page_{i:04d}.png"
            cv2.imwrite(os.path.join(out, name), cv2.cvtColor(page.image, cv2.COLOR_RGB2BGR))
            rec = {"image": name, "layout": page.layout,
                   "lines": [{"text": ln.text, "box": [[round(float(x), 1), round(float(y), 1)] for x, y in ln.box]}
                             for ln in page.lines]}
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")


def read_engine(weights, paths):
    listing = os.path.join(os.path.dirname(paths[0]), "..", "list.txt")
    with open(listing, "w") as f:
        f.write("\n".join(paths) + "\n")
    res = subprocess.run([TOOL, "list", weights, listing], check=True, capture_output=True)
    rows = res.stdout.decode("utf-8").rstrip("\n").split("\n")
    texts, times = [], []
    for row in rows:
        text, _conf, ms = row.rsplit("\t", 2)
        texts.append(text)
        times.append(float(ms) / 1000)
    return texts, times


def read_tesseract(paths):
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    texts, times = [], []
    for p in paths:
        t0 = time.time()
        res = subprocess.run(["tesseract", p, "-", "-l", "vie", "--psm", "7"], capture_output=True, env=env)
        times.append(time.time() - t0)
        texts.append(unicodedata.normalize("NFC", " ".join(res.stdout.decode("utf-8", "replace").split())))
    return texts, times


def read(args) -> None:
    root = os.path.expanduser(args.set)
    with open(os.path.join(root, "lines.jsonl"), encoding="utf-8") as f:
        recs = [json.loads(x) for x in f][: args.limit or None]
    paths = [os.path.abspath(os.path.join(root, r["image"])) for r in recs]
    truth = [r["text"] for r in recs]
    heights = [cv2.imread(p, cv2.IMREAD_UNCHANGED).shape[0] for p in paths] if args.by_height else []
    systems = {"ozmi": read_engine(os.path.expanduser(args.weights), paths)}
    if args.tesseract:
        systems["tesseract"] = read_tesseract(paths)
    figures = {}
    for name, (texts, times) in systems.items():
        cer, bare, exact = score(list(zip(texts, truth)))
        mean_t = sum(times[1:]) / max(1, len(times) - 1)  # the first line also pays for loading
        figures[name] = (cer, mean_t)
        print(f"{name:10s} lines {len(truth)}  CER {cer * 100:.2f} %  CER without marks {bare * 100:.2f} %  "
              f"exact lines {exact * 100:.1f} %  mean {mean_t * 1000:.1f} ms/line")
        if args.by_height:
            for label, n, c, share in by_height(list(zip(texts, truth)), heights):
                print(f"   height {label:>6s} px: {n:4d} lines  CER {c * 100:5.2f} %  {share * 100:4.1f} % of the errors")
        if args.show:
            for p, t in list(zip(texts, truth))[: args.show]:
                if p != t:
                    print(f"   want {t!r}\n   got  {p!r}")
    if "tesseract" in figures:
        (c1, t1), (c2, t2) = figures["ozmi"], figures["tesseract"]
        print(f"ozmi / tesseract: CER ratio {c1 / max(c2, 1e-9):.2f}, time ratio {t1 / max(t2, 1e-9):.2f}")


def main() -> None:
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("--out", required=True)
    m.add_argument("--lines", type=int, default=500)
    m.add_argument("--seed", type=int, default=2025)
    g = sub.add_parser("pages")
    g.add_argument("--out", required=True)
    g.add_argument("--pages", type=int, default=30)
    g.add_argument("--seed", type=int, default=2026)
    r = sub.add_parser("read")
    r.add_argument("set")
    r.add_argument("--weights", required=True)
    r.add_argument("--tesseract", action="store_true")
    r.add_argument("--limit", type=int, default=0)
    r.add_argument("--show", type=int, default=0)
    r.add_argument("--by-height", action="store_true", help="also print the figures per band of crop height")
    args = ap.parse_args()
    {"make": make, "pages": pages, "read": read}[args.cmd](args)


if __name__ == "__main__":
    main()
