"""What the detector's boxes cost the recogniser: every matched line of a
manifest read on the engine's own box (the installed engine) and on its true
box (the same classifier and recogniser files through their tested Python
references), the difference split by what is wrong with the found box.

    python3 -m ozmi_train.box_gap ~/.cache/ozmi-training/dev/big200/manifest.jsonl --weights python/ozmi/weights

Printed per kind of box fault (`box_fault`): lines, characters, the CER on
the engine's boxes and on the true ones, and the gap as a share of all
matched characters, so the gaps add up to the whole difference.
"""
from __future__ import annotations

import argparse
import json
import os
import sys

import cv2
import numpy as np

from . import preprocess as pp
from .lines import edge_offsets
from .repo import WEIGHTS, benchmark_eval

ev = benchmark_eval()


def box_fault(true_box: np.ndarray, found: np.ndarray) -> str:
    """The worst thing about a found box, measured outwards in the true
    line's frame (corners top-left first, clockwise): an end more than 0.3 x
    the line height inside the true end ("end short") or more than 0.6 x
    outside it ("end long"); else a top or bottom more than 1.5 px inside
    ("edge short") or outside ("edge long", by 1.5-2.5, 2.5-4 or 4+ px);
    else "within". For a true line 20 px high from x = 0 to 400: a found box
    from x = -3 to 395 with its top 2 px higher is "edge long 1.5-2.5"; one
    ending at x = 395 with its bottom 2 px higher is "edge short"; one ending
    at x = 390, 10 px (0.5 x 20) short, is "end short" whatever its edges."""
    left, right, top, bottom, lh = edge_offsets(true_box, found)
    if min(left, right) < -0.3 * lh:
        return "end short"
    if max(left, right) > 0.6 * lh:
        return "end long"
    if min(top, bottom) < -1.5:
        return "edge short"
    over = max(top, bottom)
    if over > 1.5:
        return "edge long " + ("1.5-2.5" if over < 2.5 else "2.5-4" if over < 4 else "4+")
    return "within"


class TrueBoxReader:
    """The classifier (turning at 0.98, as the engine does) and the English
    recogniser on one crop at a time, through the Python references."""

    def __init__(self, weights: str):
        import onnxruntime as ort
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = 2
        self.cls = ort.InferenceSession(os.path.join(weights, "classification.onnx"), opts)
        self.rec = ort.InferenceSession(os.path.join(weights, "recognition.onnx"), opts)

    def __call__(self, rgb: np.ndarray, box: np.ndarray) -> str:
        crop = pp.crop_box(rgb, box.astype(np.float32))
        logits = self.cls.run(None, {self.cls.get_inputs()[0].name: pp.classifier_block(crop)[None]})[0][0]
        p = np.exp(logits - logits.max())
        if p[1] / p.sum() > 0.98:
            crop = cv2.rotate(crop, cv2.ROTATE_180)
        out = self.rec.run(None, {self.rec.get_inputs()[0].name: pp.recognizer_batch([crop])})[0][0]
        return pp.greedy_decode(out.argmax(-1)).strip()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("manifest")
    ap.add_argument("--weights", default=str(WEIGHTS))
    args = ap.parse_args()
    import _ozmi_core  # the installed engine
    engine = _ozmi_core.OcrEngine(args.weights)
    read_true = TrueBoxReader(args.weights)
    root = os.path.dirname(os.path.abspath(args.manifest))
    kinds: dict = {}
    with open(args.manifest, encoding="utf-8") as fh:
        for row in fh:
            if not row.strip():
                continue
            rec = json.loads(row)
            path = os.path.join(root, rec["image"])
            rgb = cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2RGB)
            found = engine.extract(path, "en", False, "", True)
            boxes = [np.array(r["box"], np.float64) for r in found]
            truth = [ev.top_left_first(np.array(ln["box"], np.float64)) for ln in rec["lines"]]
            for i, j in ev.match(truth, boxes):
                text = rec["lines"][i]["text"]
                k = kinds.setdefault(box_fault(truth[i], boxes[j]), [0, 0, 0, 0])
                k[0] += 1
                k[1] += len(text)
                k[2] += ev.edit_distance(text, found[j]["text"])
                k[3] += ev.edit_distance(text, read_true(rgb, truth[i]))
    chars = max(1, sum(k[1] for k in kinds.values()))
    print("| box | lines | characters | CER, engine's box | CER, true box | gap, points of all |")
    print("|---|---|---|---|---|---|")
    for name, (n, c, e_found, e_true) in sorted(kinds.items()):
        print(f"| {name} | {n} | {c} | {100 * e_found / max(1, c):.2f} % | {100 * e_true / max(1, c):.2f} % "
              f"| {100 * (e_found - e_true) / chars:+.3f} |")
    e_found, e_true = (sum(k[i] for k in kinds.values()) for i in (2, 3))
    print(f"| all | {sum(k[0] for k in kinds.values())} | {chars} | {100 * e_found / chars:.3f} % "
          f"| {100 * e_true / chars:.3f} % | {100 * (e_found - e_true) / chars:+.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
