"""What the engine makes of the detector's training target itself: the best a
detector trained on it could do.

For every page of a manifest, the target map is drawn at the engine's tensor
size from the true boxes (as train_det draws it), and the engine's own
post-processing (`ozmi_dump boxes`) turns it back into boxes. Printed: how far
those boxes' first corners lie from the truth's, and how many characters the
reading order alone costs, that is the page CER of the true texts put in the
order of the found boxes against the same texts in the order of the true ones.

    python3 -m ozmi_train.target_boxes ~/.cache/ozmi-training/dev/big200/manifest.jsonl

Example of the order cost: in two columns whose lines lie 9.5 px apart
vertically, a left line 0.6 px lower than the truth's is no longer within
10 px of the right-hand line above it, so the two change places.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

from .det_target import make_target
from .preprocess import detector_size
from .repo import BUILD, benchmark_eval

ev = benchmark_eval()


def target_boxes(tool: str, rec: dict, height: int, width: int, tmp: str, snap: bool = False) -> list:
    """The engine's boxes for the target of one page of height x width pixels."""
    th, tw = detector_size(height, width)
    boxes = [ev.top_left_first(np.array(ln["box"], np.float64)) * [tw / width, th / height] for ln in rec["lines"]]
    target, _ = make_target((th, tw), boxes, snap=snap)
    with open(tmp, "wb") as f:
        f.write(np.array([1, 1, th, tw], np.int32).tobytes())
        f.write(target.astype(np.float32).tobytes())
    out = subprocess.run([tool, "boxes", tmp, str(width), str(height)], capture_output=True, text=True, check=True)
    return [np.array(line.split(), np.float64).reshape(4, 2) for line in out.stdout.splitlines() if line.strip()]


def order_cost(lines: list, found: list):
    """(edits, characters, pairs, first-corner dy list) of the true texts in the found boxes' order.
    Only matched lines count, so a missed line costs nothing here."""
    true_boxes = [ev.top_left_first(np.array(ln["box"], np.float64)) for ln in lines]
    pairs = ev.match(true_boxes, found)
    kept = sorted(pairs, key=lambda p: p[1])
    truth = "\n".join(lines[k]["text"] for k in ev.reading_order(true_boxes) if k in {i for i, _ in pairs})
    order = ev.reading_order([found[j] for _, j in kept])
    page = "\n".join(lines[kept[k][0]]["text"] for k in order)
    dys = [found[j][0][1] - true_boxes[i][0][1] for i, j in pairs]
    return ev.edit_distance(truth, page), len(truth), len(pairs), dys


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("manifest")
    ap.add_argument("--tool", default=os.environ.get("OZMI_DUMP", str(BUILD / "training-tools" / "ozmi_dump")))
    ap.add_argument("--snap", action="store_true", help="the target as train_det --snap-target draws it")
    args = ap.parse_args()
    if not os.access(args.tool, os.X_OK):
        print(f"target_boxes: {args.tool} not found; build it as training/tools/CMakeLists.txt says", file=sys.stderr)
        return 2
    recs = ev.load_manifest(args.manifest)
    base = os.path.dirname(os.path.abspath(args.manifest))
    edits = chars = matched = total = 0
    dys: list = []
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = os.path.join(tmpdir, "map.bin")
        for rec in recs:
            image = cv2.imread(os.path.join(base, rec["image"]), cv2.IMREAD_COLOR)
            if image is None:
                print(f"target_boxes: cannot read {rec['image']}", file=sys.stderr)
                return 2
            found = target_boxes(args.tool, rec, image.shape[0], image.shape[1], tmp, args.snap)
            e, c, m, d = order_cost(rec["lines"], found)
            edits, chars, matched, total = edits + e, chars + c, matched + m, total + len(rec["lines"])
            dys += d
    d = np.array(dys) if dys else np.zeros(1)
    print(f"{len(recs)} pages, {matched} of {total} true lines matched by the target's boxes")
    print(f"first corner, found minus true y: mean {d.mean():.2f} px, spread {d.std():.2f} px")
    print(f"reading order alone: {100 * edits / max(1, chars):.3f} % of the matched lines' characters")
    return 0


if __name__ == "__main__":
    sys.exit(main())
