#!/usr/bin/env python3
"""Score the installed OCR engine (and optionally Tesseract) on a data set.

    python3 benchmarks/eval.py MANIFEST.jsonl [--weights DIR] [--lang en] [--tesseract] [--limit N]

The manifest has one JSON object per image:
    {"image": "relative/path.png", "lines": [{"text": "...", "box": [[x,y],[x,y],[x,y],[x,y]]}, ...]}
Paths are relative to the manifest's folder; "box" is optional. Every line is
checked before the first image is read: a line that is not such an object, an
image that is not there or a box without four corners stops the run with the
manifest's name and line number (exit status 2), and so does an image that a
system cannot open.

Printed per system:
- detection precision, recall and F1 at IoU >= 0.5 (only where the manifest has boxes),
  with a one-to-one matching of predicted and true lines, best IoU first;
- CER and WER of matched lines (edit distance summed over matched pairs,
  divided by the length of the true texts);
- CER and WER of whole pages: every page's true lines and predicted lines,
  each put in reading order (top to bottom, then left to right among lines
  whose top-left corners lie within 10 pixels vertically, the engine's rule;
  the manifest's own order where it has no boxes) and joined with newlines;
  also the median of the pages' own CERs, since a few unreadable pages can
  carry most of the summed errors (with --worst N, the N worst pages by name);
- page CER with the predicted lines in the true lines' order (where boxes
  exist): each predicted line takes the place of the true line it matched, an
  unmatched one stays after the predicted line before it. The reading-order
  rule compares corners against a fixed 10-pixel tolerance, so two cells of a
  table row whose tops lie 9 pixels apart in the truth and 11 apart in the
  detector's boxes come out swapped, and a swap of two lines costs the page
  about twice their length; the gap between the two page figures is what such
  order differences cost, the rest is what was read wrong, missed or made up;
- mean seconds per image (the first image's model loading excluded).

With --tesseract the same figures are computed for Tesseract (English or
Vietnamese data matching --lang, OMP_THREAD_LIMIT=1, page segmentation 3,
its text lines from the TSV output), and the ratios ozmi / Tesseract printed.
Runs `_ozmi_core` as installed, never the PyTorch models.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from typing import Dict, List, Sequence, Tuple

import numpy as np

try:
    import cv2
except ImportError:  # boxes are then matched by their bounding rectangles
    cv2 = None


# ---------------------------------------------------------------------------
# Text distances

def edit_distance(a: Sequence, b: Sequence) -> int:
    """Levenshtein distance; rows vectorised with numpy (insertions by a running minimum)."""
    if len(a) == 0:
        return len(b)
    if len(b) == 0:
        return len(a)
    codes: Dict = {}
    ai = np.array([codes.setdefault(x, len(codes)) for x in a], np.int64)
    bi = np.array([codes.setdefault(x, len(codes)) for x in b], np.int64)
    prev = np.arange(len(bi) + 1, dtype=np.int64)
    j = np.arange(len(bi) + 1, dtype=np.int64)
    for i, ca in enumerate(ai, 1):
        cur = np.empty_like(prev)
        cur[0] = i
        # deletion and substitution first, then insertion along the row:
        # cur[j] = min_k<=j (base[k] + j - k) = j + running min of (base[k] - k)
        base = np.minimum(prev[1:] + 1, prev[:-1] + (bi != ca))
        cur[1:] = base
        cur = np.minimum.accumulate(cur - j) + j
        prev = cur
    return int(prev[-1])


# ---------------------------------------------------------------------------
# Geometry

def polygon_iou(a: np.ndarray, b: np.ndarray) -> float:
    a = np.asarray(a, np.float32).reshape(-1, 2)
    b = np.asarray(b, np.float32).reshape(-1, 2)
    if cv2 is not None:
        ha, hb = cv2.convexHull(a), cv2.convexHull(b)
        inter, _ = cv2.intersectConvexConvex(ha, hb)
        union = cv2.contourArea(ha) + cv2.contourArea(hb) - inter
    else:
        ax0, ay0, ax1, ay1 = a[:, 0].min(), a[:, 1].min(), a[:, 0].max(), a[:, 1].max()
        bx0, by0, bx1, by1 = b[:, 0].min(), b[:, 1].min(), b[:, 0].max(), b[:, 1].max()
        inter = max(0, min(ax1, bx1) - max(ax0, bx0)) * max(0, min(ay1, by1) - max(ay0, by0))
        union = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter
    return float(inter / union) if union > 0 else 0.0


def match(gt_boxes: List[np.ndarray], pred_boxes: List[np.ndarray], thr: float = 0.5) -> List[Tuple[int, int]]:
    """One-to-one pairs (gt index, pred index) with IoU >= thr, best IoU first."""
    cand = []
    for i, g in enumerate(gt_boxes):
        gx0, gy0 = g[:, 0].min(), g[:, 1].min()
        gx1, gy1 = g[:, 0].max(), g[:, 1].max()
        for j, p in enumerate(pred_boxes):
            if p[:, 0].max() < gx0 or p[:, 0].min() > gx1 or p[:, 1].max() < gy0 or p[:, 1].min() > gy1:
                continue
            iou = polygon_iou(g, p)
            if iou >= thr:
                cand.append((iou, i, j))
    cand.sort(reverse=True)
    used_g, used_p, pairs = set(), set(), []
    for _, i, j in cand:
        if i not in used_g and j not in used_p:
            used_g.add(i)
            used_p.add(j)
            pairs.append((i, j))
    return pairs


def reading_order(boxes: List[np.ndarray]) -> List[int]:
    """Top-left corners sorted by y; then a box moves left past neighbours within 10 px vertically."""
    f32 = np.float32
    idx = sorted(range(len(boxes)), key=lambda k: f32(boxes[k][0][1]))
    for i in range(len(idx) - 1):
        for j in range(i, -1, -1):
            a, b = boxes[idx[j]][0], boxes[idx[j + 1]][0]
            if abs(f32(b[1]) - f32(a[1])) < f32(10) and f32(b[0]) < f32(a[0]):
                idx[j], idx[j + 1] = idx[j + 1], idx[j]
            else:
                break
    return idx


def order_like_truth(pred_order: Sequence[int], pairs: Sequence[Tuple[int, int]],
                     gt_order: Sequence[int]) -> List[int]:
    """Predicted lines in the order of the true lines they matched.

    pairs are (true, predicted) index pairs. A predicted line without a match
    keeps its place after the predicted line that precedes it in pred_order.
    Example: true order [0, 1, 2], pairs (0, 5), (1, 3), (2, 4), predicted
    order [3, 5, 7, 4] (7 unmatched) gives [5, 7, 3, 4]: 5 and 3 swap back,
    and 7 travels with 5, the line it followed.
    """
    rank = {g: r for r, g in enumerate(gt_order)}
    matched = {j: rank[i] for i, j in pairs}
    keyed = []
    last = -1.0
    for pos, j in enumerate(pred_order):
        if j in matched:
            last = float(matched[j])
        keyed.append((last, pos, j))
    return [j for _, _, j in sorted(keyed)]


def top_left_first(box: np.ndarray) -> np.ndarray:
    """Corners ordered from the one with the smallest x + y, clockwise as given."""
    k = int(np.argmin(box[:, 0] + box[:, 1]))
    return np.roll(box, -k, axis=0)


# ---------------------------------------------------------------------------
# The manifest

class ManifestError(ValueError):
    """A manifest line that cannot be scored; the message names the line."""


def _check_record(rec, base: str) -> str:
    """Why `rec` cannot be scored, or "" when it can."""
    if not isinstance(rec, dict):
        return "not a JSON object"
    image = rec.get("image")
    if not isinstance(image, str) or not image:
        return 'no "image" path'
    if not os.path.isfile(os.path.join(base, image)):
        return f"image {image} not found"
    lines = rec.get("lines")
    if not isinstance(lines, list):
        return 'no "lines" list'
    for k, ln in enumerate(lines):
        if not isinstance(ln, dict) or not isinstance(ln.get("text"), str):
            return f'lines[{k}] has no "text" string'
        if "box" in ln:
            box = ln["box"]
            ok = (isinstance(box, list) and len(box) == 4
                  and all(isinstance(c, list) and len(c) == 2
                          and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in c) for c in box))
            if not ok:
                return f'lines[{k}]: "box" is not four [x, y] corners'
    return ""


def load_manifest(path: str) -> List[Dict]:
    """The manifest's records, every one checked before any image is read:
    a data set from elsewhere with one bad line fails at once, naming the
    line, instead of after minutes of scoring or with a traceback. Blank
    lines are skipped."""
    base = os.path.dirname(os.path.abspath(path))
    records = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
            except json.JSONDecodeError as e:
                raise ManifestError(f"{path}:{number}: not JSON ({e.msg})") from None
            why = _check_record(rec, base)
            if why:
                raise ManifestError(f"{path}:{number}: {why}")
            records.append(rec)
    return records


# ---------------------------------------------------------------------------
# Systems

class Ozmi:
    name = "ozmi"

    def __init__(self, weights: str, lang: str):
        import _ozmi_core  # the installed engine
        self.engine = _ozmi_core.OcrEngine(weights)
        self.lang = lang

    def read(self, path: str) -> List[Tuple[str, np.ndarray]]:
        res = self.engine.extract(path, self.lang, False, "", True)
        return [(r["text"], np.array(r["box"], np.float64)) for r in res]


class Tesseract:
    name = "tesseract"

    def __init__(self, lang: str):
        self.lang = {"en": "eng", "vi": "vie"}.get(lang, lang)
        self.env = dict(os.environ, OMP_THREAD_LIMIT="1")

    def read(self, path: str) -> List[Tuple[str, np.ndarray]]:
        out = subprocess.run(["tesseract", path, "stdout", "-l", self.lang, "--psm", "3", "tsv"],
                             capture_output=True, text=True, env=self.env, check=True).stdout
        lines: Dict[Tuple[int, int, int], List[Tuple[int, int, int, int, str]]] = {}
        for row in out.splitlines()[1:]:
            f = row.split("\t")
            if len(f) < 12 or f[0] != "5" or not f[11].strip():
                continue
            key = (int(f[2]), int(f[3]), int(f[4]))
            x, y, w, h = map(int, f[6:10])
            lines.setdefault(key, []).append((x, y, w, h, f[11]))
        result = []
        for key in sorted(lines):
            words = lines[key]
            x0 = min(w[0] for w in words)
            y0 = min(w[1] for w in words)
            x1 = max(w[0] + w[2] for w in words)
            y1 = max(w[1] + w[3] for w in words)
            box = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], np.float64)
            result.append((" ".join(w[4] for w in words), box))
        return result


# ---------------------------------------------------------------------------

class Score:
    def __init__(self) -> None:
        self.tp = self.n_pred = self.n_gt = 0
        self.line_ce = self.line_chars = self.line_we = self.line_words = 0
        self.page_ce = self.page_chars = self.page_we = self.page_words = 0
        self.page_ce_truth_order = 0
        self.times: List[float] = []
        self.pages: List[Tuple[str, int, int]] = []  # image, page edit distance, page length
        self.has_boxes = False

    def add(self, gt: List[Dict], pred: List[Tuple[str, np.ndarray]], seconds: float, image: str = "") -> None:
        self.times.append(seconds)
        boxes_known = bool(gt) and all("box" in ln for ln in gt)
        gt_texts = [ln["text"] for ln in gt]
        if boxes_known:
            self.has_boxes = True
            gt_boxes = [top_left_first(np.array(ln["box"], np.float64)) for ln in gt]
            pred_boxes = [p[1] for p in pred]
            pairs = match(gt_boxes, pred_boxes)
            self.tp += len(pairs)
            self.n_pred += len(pred)
            self.n_gt += len(gt)
            for i, j in pairs:
                self.line_ce += edit_distance(gt_texts[i], pred[j][0])
                self.line_chars += len(gt_texts[i])
                self.line_we += edit_distance(gt_texts[i].split(), pred[j][0].split())
                self.line_words += len(gt_texts[i].split())
            gt_order = reading_order(gt_boxes)
        else:
            gt_order = list(range(len(gt)))
        pred_order = reading_order([p[1] for p in pred])
        gt_page = "\n".join(gt_texts[k] for k in gt_order)
        pred_page = "\n".join(pred[k][0] for k in pred_order)
        page_ce = edit_distance(gt_page, pred_page)
        if boxes_known:
            truth_ordered = "\n".join(pred[k][0] for k in order_like_truth(pred_order, pairs, gt_order))
            self.page_ce_truth_order += edit_distance(gt_page, truth_ordered)
        self.pages.append((image, page_ce, len(gt_page)))
        self.page_ce += page_ce
        self.page_chars += len(gt_page)
        self.page_we += edit_distance(gt_page.split(), pred_page.split())
        self.page_words += len(gt_page.split())

    def worst(self, n: int) -> List[Tuple[str, float]]:
        """The n pages with the highest CER of their own, worst first."""
        own = [(image, e / m) for image, e, m in self.pages if m]
        return sorted(own, key=lambda p: -p[1])[:n]

    def figures(self) -> Dict[str, float]:
        p = self.tp / self.n_pred if self.n_pred else 0.0
        r = self.tp / self.n_gt if self.n_gt else 0.0
        out = {}
        if self.has_boxes:
            out.update(precision=p, recall=r, f1=2 * p * r / (p + r) if p + r else 0.0,
                       line_cer=self.line_ce / max(1, self.line_chars), line_wer=self.line_we / max(1, self.line_words))
        out.update(page_cer=self.page_ce / max(1, self.page_chars), page_wer=self.page_we / max(1, self.page_words))
        own = [e / n for _, e, n in self.pages if n]
        out["page_cer_median"] = float(np.median(own)) if own else 0.0
        if self.has_boxes:
            out["page_cer_truth_order"] = self.page_ce_truth_order / max(1, self.page_chars)
        t = self.times[1:] if len(self.times) > 1 else self.times
        out["seconds_per_image"] = float(np.mean(t)) if t else 0.0
        return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("manifest")
    ap.add_argument("--weights", default=None, help="weights folder (default: the package's bundled weights)")
    ap.add_argument("--lang", default="en")
    ap.add_argument("--tesseract", action="store_true", help="also score Tesseract on the same images")
    ap.add_argument("--limit", type=int, default=0, help="score only the first N images")
    ap.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    ap.add_argument("--by-layout", action="store_true",
                    help="also print ozmi's figures per value of the manifest's optional \"layout\" key")
    ap.add_argument("--worst", type=int, default=0, help="also print the N pages with the highest CER per system")
    args = ap.parse_args()

    weights = args.weights
    if weights is None:
        from ozmi import bundled_weights_dir
        w = bundled_weights_dir()
        if w is None:
            print("eval: no bundled weights; pass --weights DIR", file=sys.stderr)
            return 2
        weights = str(w)
    base = os.path.dirname(os.path.abspath(args.manifest))
    try:
        records = load_manifest(args.manifest)
    except (OSError, ManifestError) as e:
        print(f"eval: {e}", file=sys.stderr)
        return 2
    if args.limit:
        records = records[:args.limit]

    systems = [Ozmi(weights, args.lang)]
    if args.tesseract:
        systems.append(Tesseract(args.lang))
    scores = {s.name: Score() for s in systems}
    layouts: Dict[str, Score] = {}
    for rec in records:
        path = os.path.join(base, rec["image"])
        for s in systems:
            t0 = time.perf_counter()
            try:
                pred = s.read(path)
            except (RuntimeError, subprocess.CalledProcessError) as e:
                # An image the system cannot open (a damaged file) is not a
                # page it read as empty: stop rather than score it as such.
                detail = e.stderr.strip() if isinstance(e, subprocess.CalledProcessError) and e.stderr else e
                print(f"eval: {rec['image']}: {s.name} failed: {detail}", file=sys.stderr)
                return 2
            seconds = time.perf_counter() - t0
            scores[s.name].add(rec["lines"], pred, seconds, rec["image"])
            if s.name == "ozmi" and args.by_layout:
                layouts.setdefault(rec.get("layout", "-"), Score()).add(rec["lines"], pred, seconds, rec["image"])

    figs = {name: sc.figures() for name, sc in scores.items()}
    if args.json:
        print(json.dumps({"images": len(records), **figs}, indent=1))
        return 0
    keys = list(figs["ozmi"].keys())
    names = list(figs.keys())
    print(f"{len(records)} images, lang {args.lang}, weights {weights}")
    header = f"{'figure':<20}" + "".join(f"{n:>12}" for n in names)
    if "tesseract" in figs:
        header += f"{'ratio':>10}"
    print(header)
    for k in keys:
        row = f"{k:<20}" + "".join(f"{figs[n][k]:>12.4f}" for n in names)
        if "tesseract" in figs:
            t = figs["tesseract"][k]
            row += f"{(figs['ozmi'][k] / t if t else float('inf')):>10.3f}"
        print(row)
    if layouts:
        print("ozmi by layout:")
        for name, sc in sorted(layouts.items()):
            fig = sc.figures()
            print(f"  {name:<10} " + "  ".join(f"{k} {v:.4f}" for k, v in fig.items() if k != "seconds_per_image"))
    for name, sc in scores.items():
        if args.worst:
            print(f"{name} worst pages: " + ", ".join(f"{image} {cer:.3f}" for image, cer in sc.worst(args.worst)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
