"""English measuring sets that look like what users scan, and their reading
through the engine beside Tesseract.

    PYTHONPATH=training python3 -m ozmi_train.eval_en make --kind receipt --split selection \\
        --pages 30 --seed 71 --out ~/.cache/ozmi-training/eval/en-receipt-sel --line-crops
    PYTHONPATH=training python3 -m ozmi_train.eval_en bench --tesseract \\
        --sets ~/.cache/ozmi-training/eval/en-*-sel

`make` writes the pages of one kind (docsets.KINDS: receipt, form, office,
screenshot) and split (selection: training faces and the selection texts;
heldout: held-out faces and texts) with manifest.jsonl, one
{"image", "layout", "look", "lines": [{"text", "box", "role", "face"}]}
object per page, as benchmarks/eval.py reads it. With --line-crops it also
writes every truth line cut through its true box (lines/, lines.jsonl with
{"image", "text", "page", "role"}) and the same crops in an 8-pixel white
border (lines_border8/, lines_border8.jsonl): the text is the same, only
smaller in its box, so the two must read alike.

`bench` reads each set's pages, and its line crops where it has them, in
one run through the engine and (with --tesseract) Tesseract 5.5 `eng`, and
prints one table:

- pages go through `_ozmi_core.OcrEngine(weights).extract(path, "en", ...)`
  in this process and through the `tesseract` command (default page
  segmentation, default threads, one process per page, its start included);
- line crops go through the engine as single-image pages (the detector
  finds the line in the crop first, and the texts of what it finds are
  joined in reading order), with --rec-alone also through the English
  recogniser alone ("ozmi-rec": recognition.onnx on the crop as the engine
  prepares a crop, one crop per run, greedy CTC reading; what the engine
  reads of a perfectly boxed line), and through `tesseract --psm 7`.

Figures: CER (edit distance over the true texts' length; for pages, each
page's lines joined by spaces, the predicted lines first put in the true
lines' reading order as benchmarks/eval.py's page_cer_truth_order does, see
truth_order), the same case-folded
("fold": both sides in lower case, what a receipt's reader usually needs),
word F1 (each page's or line's words as a multiset, so order does not
count), detection recall (true lines matched one to one by a predicted box
at IoU >= 0.5), seconds and CPU-seconds (user + system, every thread) per
page or line. The engine's first item also pays for the runtime's warm-up
and is left out of its times. The edit distance, matching and reading order
are benchmarks/eval.py's own.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from collections import Counter
from typing import Dict, List, Sequence, Tuple

import cv2
import numpy as np

from . import preprocess as pp
from . import repo

REPO = str(repo.REPO_ROOT)
DEFAULT_WEIGHTS = str(repo.WEIGHTS)
BORDER = 8
# (listing, crop folder, the table's name for it, white border in pixels)
LINE_SETS = (("lines.jsonl", "lines", "lines", 0), ("lines_border8.jsonl", "lines_border8", "lines+8px", BORDER))


def bench_eval():
    """benchmarks/eval.py: its edit distance, box matching, reading order and
    Tesseract page reader make up the figures."""
    return repo.benchmark_eval()


# ---------------------------------------------------------------------------
# make


def make(args) -> None:
    from . import docsets

    out = os.path.expanduser(args.out)
    os.makedirs(out, exist_ok=True)
    maker = docsets.DocSetMaker(args.kind, args.split, args.seed)
    crops = []
    if args.line_crops:
        for _, folder, _, _ in LINE_SETS:
            os.makedirs(os.path.join(out, folder), exist_ok=True)
    with open(os.path.join(out, "manifest.jsonl"), "w", encoding="utf-8") as f:
        for i in range(args.pages):
            page = maker.page(i)
            rec = docsets.write_page(out, i, page)
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")
            if args.line_crops:
                for k, ln in enumerate(page.lines):
                    crops.append((i, k, ln, {b: docsets.cut(page.image, ln.box, b) for *_, b in LINE_SETS}))
    if args.line_crops:
        for listing, folder, _, border in LINE_SETS:
            with open(os.path.join(out, listing), "w", encoding="utf-8") as f:
                for n, (i, k, ln, images) in enumerate(crops):
                    name = f"{folder}/line_{n:05d}.png"
                    cv2.imwrite(os.path.join(out, name), cv2.cvtColor(images[border], cv2.COLOR_RGB2BGR))
                    f.write(json.dumps({"image": name, "text": ln.text, "page": rec_name(i, out), "role": ln.role},
                                       ensure_ascii=False) + "\n")
    print(f"{args.pages} {args.kind} pages ({args.split}, seed {args.seed}) in {out}"
          + (f", {len(crops)} line crops" if crops else ""))


def rec_name(index: int, out: str) -> str:
    for ext in ("png", "jpg"):
        if os.path.exists(os.path.join(out, f"page_{index:04d}.{ext}")):
            return f"page_{index:04d}.{ext}"
    return ""


# ---------------------------------------------------------------------------
# Scores


def word_counts(pairs: Sequence[Tuple[str, str]]) -> Tuple[int, int, int]:
    """(true words, predicted words, words in both) over (predicted, true)
    text pairs, each pair's words taken as multisets."""
    n_true = n_pred = both = 0
    for pred, truth in pairs:
        a, b = Counter(truth.split()), Counter(pred.split())
        n_true += sum(a.values())
        n_pred += sum(b.values())
        both += sum((a & b).values())
    return n_true, n_pred, both


def word_f1(pairs: Sequence[Tuple[str, str]]) -> float:
    n_true, n_pred, both = word_counts(pairs)
    if not both:
        return 0.0
    p, r = both / n_pred, both / n_true
    return 2 * p * r / (p + r)


def text_cer(pairs: Sequence[Tuple[str, str]], fold: bool = False) -> float:
    ed = bench_eval().edit_distance
    norm = (lambda s: s.lower()) if fold else (lambda s: s)
    return sum(ed(norm(t), norm(p)) for p, t in pairs) / max(1, sum(len(t) for _, t in pairs))


def truth_order(gt_boxes: List[np.ndarray], pred: List[Tuple[str, np.ndarray]]) -> List[int]:
    """The predicted lines in the order of the true lines, the manifest's
    order (the order a reader of the page takes them, row by row and left to
    right: it stays right on a turned photo, where sorting corners would
    interleave the rows). A predicted line goes to the true line it overlaps
    most (any IoU above zero, so a line that spans an item and its amount
    goes with the item); one that overlaps none stays after the predicted
    line before it, benchmarks/eval.py's order_like_truth."""
    ev = bench_eval()
    pairs = []
    for j, (_, b) in enumerate(pred):
        ious = [ev.polygon_iou(g, b) for g in gt_boxes]
        if ious and max(ious) > 0:
            pairs.append((int(np.argmax(ious)), j))
    return ev.order_like_truth(ev.reading_order([b for _, b in pred]), pairs, list(range(len(gt_boxes))))


def page_figures(recs: List[Dict], preds: List[List[Tuple[str, np.ndarray]]]) -> Dict[str, float]:
    """Over a set's pages: CER of the page text (every line joined by a
    space, the predicted lines in the true lines' order, truth_order), the
    same case-folded, word F1, and detection recall and precision at
    IoU >= 0.5 (benchmarks/eval.py's one-to-one matching).

    Joining by spaces counts the text, not its cut into lines: a reader that
    boxes a receipt row whole and one that boxes its name and amount apart
    read the same characters; detection recall counts the boxes."""
    ev = bench_eval()
    errors = errors_folded = chars = tp = n_gt = n_pred = 0
    pairs = []
    for rec, pred in zip(recs, preds):
        gt_boxes = [ev.top_left_first(np.array(ln["box"], np.float64)) for ln in rec["lines"]]
        truth = " ".join(ln["text"] for ln in rec["lines"])
        read = " ".join(pred[k][0] for k in truth_order(gt_boxes, pred)) if pred else ""
        errors += ev.edit_distance(truth, read)
        errors_folded += ev.edit_distance(truth.lower(), read.lower())
        chars += len(truth)
        tp += len(ev.match(gt_boxes, [b for _, b in pred]))
        n_gt += len(gt_boxes)
        n_pred += len(pred)
        pairs.append((read, truth))
    return {"cer": errors / max(1, chars), "cer_folded": errors_folded / max(1, chars),
            "word_f1": word_f1(pairs), "recall": tp / max(1, n_gt), "precision": tp / max(1, n_pred)}


def joined(pred: List[Tuple[str, np.ndarray]]) -> str:
    """What a reader of a crop read: its lines in reading order, joined by spaces."""
    if not pred:
        return ""
    order = bench_eval().reading_order([b for _, b in pred])
    return " ".join(" ".join(pred[k][0].split()) for k in order).strip()


# ---------------------------------------------------------------------------
# Systems


def _self_cpu() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def _children_cpu() -> float:
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def tesseract_env() -> Dict[str, str]:
    # Tesseract at its own defaults: no inherited OpenMP limits.
    return {k: v for k, v in os.environ.items() if k not in ("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")}


class Engine:
    name = "ozmi"

    def __init__(self, weights: str):
        import _ozmi_core

        self.engine = _ozmi_core.OcrEngine(weights)

    def read(self, path: str) -> Tuple[List[Tuple[str, np.ndarray]], float, float]:
        c0, t0 = _self_cpu(), time.perf_counter()
        res = self.engine.extract(path, lang="en", return_dict=True)
        wall, cpu = time.perf_counter() - t0, _self_cpu() - c0
        return [(r["text"], np.array(r["box"], np.float64)) for r in res], wall, cpu

    def read_line(self, path: str) -> Tuple[str, float, float]:
        pred, wall, cpu = self.read(path)
        return joined(pred), wall, cpu


class RecAlone:
    """The English recogniser alone on a line crop: the engine's
    preparation of one crop (preprocess.recognizer_batch), recognition.onnx
    through ONNX Runtime, greedy CTC reading. Reads line crops only."""

    name = "ozmi-rec"
    pages = False

    def __init__(self, weights: str):
        import onnxruntime as ort

        self.session = ort.InferenceSession(os.path.join(weights, "recognition.onnx"),
                                            providers=["CPUExecutionProvider"])
        self.input = self.session.get_inputs()[0].name

    def read_line(self, path: str) -> Tuple[str, float, float]:
        c0, t0 = _self_cpu(), time.perf_counter()
        rgb = cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        logits = self.session.run(None, {self.input: pp.recognizer_batch([rgb])})[0]
        text = pp.greedy_decode(logits[0].argmax(-1))
        return text, time.perf_counter() - t0, _self_cpu() - c0


class Tess:
    name = "tesseract"

    def __init__(self):
        self.pages = bench_eval().Tesseract("en")
        self.pages.env = tesseract_env()

    def read(self, path: str) -> Tuple[List[Tuple[str, np.ndarray]], float, float]:
        c0, t0 = _children_cpu(), time.perf_counter()
        pred = self.pages.read(path)
        return pred, time.perf_counter() - t0, _children_cpu() - c0

    def read_line(self, path: str) -> Tuple[str, float, float]:
        c0, t0 = _children_cpu(), time.perf_counter()
        res = subprocess.run(["tesseract", path, "-", "-l", "eng", "--psm", "7"], capture_output=True,
                             env=self.pages.env)
        wall, cpu = time.perf_counter() - t0, _children_cpu() - c0
        return " ".join(res.stdout.decode("utf-8", "replace").split()), wall, cpu


def _times(system, walls: List[float], cpus: List[float]) -> Tuple[float, float]:
    # The engine's first call warms the runtime up; leave it out where there are others.
    if system.name == "ozmi" and len(walls) > 1:
        walls, cpus = walls[1:], cpus[1:]
    return sum(walls) / max(1, len(walls)), sum(cpus) / max(1, len(cpus))


def bench_pages(root: str, systems, limit: int):
    recs = bench_eval().load_manifest(os.path.join(root, "manifest.jsonl"))[: limit or None]
    rows = []
    for s in (s for s in systems if getattr(s, "pages", True)):
        preds, walls, cpus = [], [], []
        for rec in recs:
            pred, wall, cpu = s.read(os.path.join(root, rec["image"]))
            preds.append(pred)
            walls.append(wall)
            cpus.append(cpu)
        row = {"system": s.name, **page_figures(recs, preds)}
        row["seconds"], row["cpu"] = _times(s, walls, cpus)
        # The same figures per look ("thermal photo", "binarised", ...): one
        # look can carry most of a set's errors.
        looks = sorted({rec.get("look", "") for rec in recs})
        if len(looks) > 1:
            row["by_look"] = {}
            for look in looks:
                keep = [k for k, rec in enumerate(recs) if rec.get("look", "") == look]
                row["by_look"][look] = {"n": len(keep), **page_figures([recs[k] for k in keep],
                                                                       [preds[k] for k in keep])}
        row["readings"] = [{"image": rec["image"], "lines": [{"text": t, "box": np.round(b, 1).tolist()}
                                                             for t, b in p]} for rec, p in zip(recs, preds)]
        rows.append(row)
    return len(recs), rows


def bench_lines(root: str, listing: str, systems, limit: int):
    with open(os.path.join(root, listing), encoding="utf-8") as f:
        recs = [json.loads(x) for x in f if x.strip()][: limit or None]
    truth = [r["text"] for r in recs]
    rows = []
    for s in systems:
        texts, walls, cpus = [], [], []
        for r in recs:
            text, wall, cpu = s.read_line(os.path.join(root, r["image"]))
            texts.append(text)
            walls.append(wall)
            cpus.append(cpu)
        pairs = list(zip(texts, truth))
        row = {"system": s.name, "cer": text_cer(pairs), "cer_folded": text_cer(pairs, fold=True),
               "word_f1": word_f1(pairs), "texts": texts}
        row["seconds"], row["cpu"] = _times(s, walls, cpus)
        rows.append(row)
    return len(recs), rows


def table(results) -> str:
    """results: (set, kind, n, rows); ozmi beside Tesseract, and their ratio."""
    head = (f"{'set':<22}{'kind':<10}{'n':>6}  {'system':<10}{'CER %':>7}{'fold %':>8}{'word F1':>9}"
            f"{'recall':>8}{'s/item':>8}{'CPU-s':>8}")
    out = [head, "-" * len(head)]
    for name, kind, n, rows in results:
        for r in rows:
            rec = f"{r['recall']:.3f}" if "recall" in r else "-"
            out.append(f"{name[-22:]:<22}{kind:<10}{n:>6}  {r['system']:<10}{r['cer'] * 100:>7.2f}"
                       f"{r['cer_folded'] * 100:>8.2f}{r['word_f1']:>9.3f}{rec:>8}{r['seconds']:>8.3f}{r['cpu']:>8.3f}")
        tess = [r for r in rows if r["system"] == "tesseract"]
        for a in (r for r in rows if tess and r is not tess[0]):
            b = tess[0]
            ratio = lambda k: f"{a[k] / b[k]:.2f}" if b.get(k) else "-"  # noqa: E731
            rec = ratio("recall") if "recall" in a else "-"
            label = "ratio" if a["system"] == "ozmi" else "ratio" + a["system"][4:]
            out.append(f"{'':<22}{'':<10}{'':>6}  {label:<10}{ratio('cer'):>7}{ratio('cer_folded'):>8}"
                       f"{ratio('word_f1'):>9}{rec:>8}{ratio('seconds'):>8}{ratio('cpu'):>8}")
    return "\n".join(out)


def look_table(results) -> str:
    """Page CER and recall per look, ozmi beside Tesseract, for the sets that mix looks."""
    out = []
    for name, kind, _, rows in results:
        if kind != "pages" or "by_look" not in rows[0]:
            continue
        if not out:
            head = f"{'set':<22}{'look':<24}{'n':>4}" + "".join(f"{r['system'] + ' CER %':>16}" for r in rows) + \
                "".join(f"{r['system'] + ' recall':>17}" for r in rows)
            out += [head, "-" * len(head)]
        for look, fig in rows[0]["by_look"].items():
            figs = [r["by_look"][look] for r in rows]
            out.append(f"{name[-22:]:<22}{look:<24}{fig['n']:>4}" + "".join(f"{f['cer'] * 100:>16.2f}" for f in figs)
                       + "".join(f"{f['recall']:>17.3f}" for f in figs))
    return "\n".join(out)


def bench(args) -> None:
    weights = os.path.abspath(os.path.expanduser(args.weights))
    systems = [Engine(weights)]
    if args.rec_alone:
        systems.append(RecAlone(weights))
    if args.tesseract:
        systems.append(Tess())
    save = os.path.expanduser(args.save) if args.save else ""
    if save:
        os.makedirs(save, exist_ok=True)
    results = []
    for set_dir in args.sets:
        root = os.path.abspath(os.path.expanduser(set_dir))
        name = os.path.basename(root.rstrip("/"))
        parts = []
        if os.path.isfile(os.path.join(root, "manifest.jsonl")):
            parts.append(("pages",) + bench_pages(root, systems, args.limit_pages))
        for listing, _, kind, _ in LINE_SETS:
            if os.path.isfile(os.path.join(root, listing)) and not args.pages_only:
                parts.append((kind,) + bench_lines(root, listing, systems, args.limit_lines))
        if not parts:
            sys.exit(f"eval_en: {set_dir}: no manifest.jsonl or lines.jsonl")
        for kind, n, rows in parts:
            if save:
                # The readings, for looking at the errors: a page's lines with
                # their boxes (manifest form), a crop's text on a line of its own.
                for r in rows:
                    if "readings" in r:
                        with open(os.path.join(save, f"{name}.{kind}.{r['system']}.jsonl"), "w",
                                  encoding="utf-8") as f:
                            f.write("".join(json.dumps(x) + "\n" for x in r["readings"]))
                    else:
                        with open(os.path.join(save, f"{name}.{kind}.{r['system']}.txt"), "w",
                                  encoding="utf-8") as f:
                            f.write("".join(t + "\n" for t in r["texts"]))
            for r in rows:
                r.pop("texts", None)
                r.pop("readings", None)
            results.append((name, kind, n, rows))
            # Each part's rows as soon as they are known: a run stopped part-way keeps what it measured.
            print("\n".join(table(results[-1:]).split("\n")[2:]), file=sys.stderr, flush=True)
    if args.json or save:
        doc = {"weights": weights, "sets": [{"set": a, "kind": k, "n": n, "rows": r} for a, k, n, r in results]}
        if save:
            with open(os.path.join(save, "figures.json"), "w", encoding="utf-8") as f:
                json.dump(doc, f, indent=1)
        if args.json:
            print(json.dumps(doc, indent=1))
    print(f"weights {weights}")
    print(table(results), flush=True)
    looks = look_table(results)
    if looks:
        print("\npages by look\n" + looks, flush=True)


def main(argv=None) -> None:
    from .docsets import KINDS

    ap = argparse.ArgumentParser(prog="python3 -m ozmi_train.eval_en", description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make", help="write the pages of one kind and split, and their manifest")
    m.add_argument("--kind", choices=KINDS, required=True)
    m.add_argument("--split", choices=("selection", "heldout"), required=True)
    m.add_argument("--pages", type=int, default=30)
    m.add_argument("--seed", type=int, required=True)
    m.add_argument("--out", required=True)
    m.add_argument("--line-crops", action="store_true",
                   help="also every truth line cut through its true box, and the same in an 8-pixel white border")
    b = sub.add_parser("bench", help="sets through the engine and Tesseract, one table")
    b.add_argument("--sets", nargs="+", required=True)
    b.add_argument("--weights", default=DEFAULT_WEIGHTS, help="the weights folder (default: python/ozmi/weights)")
    b.add_argument("--tesseract", action="store_true", help="read the same pages and crops with Tesseract")
    b.add_argument("--rec-alone", action="store_true",
                   help="also read the line crops with the English recogniser alone (ozmi-rec)")
    b.add_argument("--limit-pages", type=int, default=0)
    b.add_argument("--limit-lines", type=int, default=0)
    b.add_argument("--pages-only", action="store_true", help="leave the sets' line crops out")
    b.add_argument("--json", action="store_true", help="also print the figures as JSON")
    b.add_argument("--save", default="", help="write each system's readings and the figures here")
    args = ap.parse_args(argv)
    {"make": make, "bench": bench}[args.cmd](args)


if __name__ == "__main__":
    main()
