"""Measure a classification.onnx through the engine's own C++ classifier.

    python3 -m ozmi_train.eval_classifier ~/.cache/ozmi-training/eval/en/crops.jsonl \
        --model python/ozmi/weights/classification.onnx [--tool build/training-tools/ozmi_dump]

Reads the held-out crops written by make_eval_set --crops or --page-crops (half of them
turned by 180 degrees), runs `ozmi_dump classify` (AngleClassifier::classify:
batches of six by aspect ratio, turned when "180" wins above 0.98) and prints
the share of crops that end upright and how many upright crops were turned.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys

from .repo import BUILD


# The engine turns a crop when "180" wins with a softmax score above 0.98.
TURN_SCORE = 0.98


def turned_at_scale(label: str, score: float, scale: float, shift: float = 0.0) -> bool:
    """Would the engine turn this crop if the model's logits were `scale`
    times larger? `label` and `score` are what the engine reports for the
    model as it is: the winning class and its softmax score. For two classes
    the score fixes the margin: score 0.93 for "180" means
    logit(180) - logit(0) = ln(0.93 / 0.07) = 2.59; at scale 1.5 that is 3.88,
    just short of ln(0.98 / 0.02) = 3.89, so still not turned. `shift` is then
    added to the margin, as a bias on the "180" logit would be: with shift 1.5
    that crop's 3.88 becomes 5.38, and it is turned."""
    p = min(max(score, 1e-9), 1.0 - 1e-9)
    margin = math.log(p / (1.0 - p))
    if label != "180":
        margin = -margin
    return scale * margin + shift > math.log(TURN_SCORE / (1.0 - TURN_SCORE))


# What each character looks like turned by 180 degrees, for the characters
# whose turned glyph is a character again in common faces: "n" turned is
# "u", "d" is "p", "*" and "S" are themselves. Position within the line
# height does not count: a crop is cut to its own text.
TURNED = dict(zip("*-=+~oO0xXHINSsZzl8nudpbqMW69 /\\|:%()[]{}<>",
                  "*-=+~oO0xXHINSsZzl8unpdqbWM96 /\\|:%)(][}{><"))


def reads_the_same_turned(text: str) -> bool:
    """True when the text turned by 180 degrees shows the same text: "*",
    "SOS", "pod" (turned: d->p, o->o, p->d read backwards), "69". No
    classifier can tell such a crop's way up from its pixels, so the share
    of the others is printed apart. "ON" turned is "NO": not the same."""
    return bool(text) and all(ch in TURNED for ch in text) and \
        "".join(TURNED[ch] for ch in reversed(text)) == text


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("crops")
    ap.add_argument("--model", required=True)
    ap.add_argument("--tool", default=os.environ.get("OZMI_DUMP", str(BUILD / "training-tools" / "ozmi_dump")))
    ap.add_argument("--chunk", type=int, default=200)
    ap.add_argument("--scales", default="",
                    help="comma-separated logit scales to try, e.g. 1,1.5,2 (see export_ckpt --logit-scale)")
    ap.add_argument("--shifts", default="",
                    help="comma-separated biases added to the \"180\" logit to try with each scale (default 0)")
    args = ap.parse_args()
    if not os.access(args.tool, os.X_OK):
        # The crops are classified by the engine's own code, so the result is
        # the engine's; without the tool there is nothing to measure with.
        print(f"eval_classifier: {args.tool} not found; build it with\n"
              "  cmake -S training/tools -B build/training-tools -G Ninja -DCMAKE_BUILD_TYPE=Release\n"
              "  cmake --build build/training-tools --target ozmi_dump\n"
              "or point --tool (or OZMI_DUMP) at a built ozmi_dump", file=sys.stderr)
        return 2
    if not os.path.isfile(args.crops):
        # A set's folder is the easy slip: make_eval_set writes the list
        # next to the pages, as crops.jsonl or page-crops.jsonl.
        hint = " (a folder: give its crops.jsonl or page-crops.jsonl)" if os.path.isdir(args.crops) else ""
        print(f"eval_classifier: {args.crops} is not a crop list{hint}", file=sys.stderr)
        return 2
    base = os.path.dirname(os.path.abspath(args.crops))
    with open(args.crops, encoding="utf-8") as f:
        recs = [json.loads(line) for line in f if line.strip()]
    labels = []
    for i in range(0, len(recs), args.chunk):
        part = recs[i:i + args.chunk]
        out = subprocess.run([args.tool, "classify", args.model] + [os.path.join(base, r["image"]) for r in part],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        rows = [ln.split() for ln in out if ln.strip() and ln.split()[0] in ("0", "180")]
        labels.extend((lab, float(score)) for lab, score in rows)
    assert len(labels) == len(recs), (len(labels), len(recs))
    turned_by_engine = [lab == "180" and score > TURN_SCORE for lab, score in labels]
    upright_after = turned_upright = flipped_missed = 0
    n_up = n_down = 0
    for r, turned in zip(recs, turned_by_engine):
        if r["upside_down"]:
            n_down += 1
            upright_after += turned
            flipped_missed += not turned
        else:
            n_up += 1
            upright_after += not turned
            turned_upright += turned
    print(f"{len(recs)} held-out crops ({n_up} upright, {n_down} upside down)")
    print(f"upright after the classifier: {upright_after / len(recs):.4f}")
    print(f"upright crops turned: {turned_upright}")
    print(f"upside-down crops left upside down: {flipped_missed}")
    # The same by text length: a crop of one to three characters ("-", "o", "1")
    # often looks the same either way up.
    for lo, hi in ((1, 3), (4, 10), (11, 60), (61, 10 ** 6)):
        sel = [(r, t) for r, t in zip(recs, turned_by_engine) if lo <= len(r["text"]) <= hi]
        if not sel:
            continue
        ok = sum(t == r["upside_down"] for r, t in sel)
        wrong = sum(t and not r["upside_down"] for r, t in sel)
        hi_txt = "+" if hi > 1000 else f"-{hi}"
        print(f"  {lo}{hi_txt} characters: {len(sel)} crops, upright after {ok / len(sel):.4f}, upright turned {wrong}")
    same = [reads_the_same_turned(r["text"]) for r in recs]
    if any(same):
        rest = [(r, t) for r, t, s in zip(recs, turned_by_engine, same) if not s]
        ok = sum(t == r["upside_down"] for r, t in rest)
        print(f"  reading the same turned (\"*\", \"SOS\"): {sum(same)} crops, "
              f"{sum(1 for r, s in zip(recs, same) if s and r['upside_down'])} of them upside down; "
              f"the other {len(rest)}: upright after {ok / max(1, len(rest)):.4f}")
    shifts = [float(x) for x in args.shifts.split(",") if x.strip()] or [0.0]
    scales = [float(x) for x in args.scales.split(",") if x.strip()] or ([1.0] if args.shifts else [])
    for scale in scales:
        for shift in shifts:
            turned = [turned_at_scale(lab, score, scale, shift) for lab, score in labels]
            ok = sum(t == r["upside_down"] for r, t in zip(recs, turned))
            wrong = sum(t and not r["upside_down"] for r, t in zip(recs, turned))
            print(f"logits x {scale:g} + {shift:g} on \"180\": upright after {ok / len(recs):.4f}, upright turned {wrong}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
