"""Held-out Vietnamese line set, and its reading through the engine and Tesseract.

    python3 -m ozmi_train.eval_vi make --out ~/.cache/ozmi-training/eval/vi-lines --lines 500 --seed 2025
    python3 -m ozmi_train.eval_vi read ~/.cache/ozmi-training/eval/vi-lines --weights DIR [--tesseract] [--limit N] [--by-height]
    python3 -m ozmi_train.eval_vi pages --out ~/.cache/ozmi-training/eval/vi-pages --pages 30 --seed 2026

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

`make` and `pages` take --split selection for the selection sets: the texts
of the shared files' selection lines (i % 10 == 5) in the training faces;
the lines of `make` also mix in package strings (those of hash bucket 5) and
English lines, both from files of the set-up's packages alone
(`selection_text`), so that the sets are the same on every machine that ran
the set-up.

Clean print (ozmi_train.scan: light scans of ordinary documents, typographic
punctuation kept in the truth):

    python3 -m ozmi_train.eval_vi clean-lines --out ~/.cache/ozmi-training/eval/vi-clean-lines-sel --split selection --seed 51
    python3 -m ozmi_train.eval_vi clean-pages --out ~/.cache/ozmi-training/eval/vi-clean-pages-sel --split selection --seed 52

`clean-lines` writes lines.jsonl and its crops, `clean-pages` a manifest.jsonl
and its pages, both in the forms above; --data names the shared data folder
(default: ../shared/data next to the repository).

`bench` reads line sets (lines.jsonl) and page sets (manifest.jsonl) through
the engine and Tesseract 5.5 `vie` in one run and prints one table:

    python3 -m ozmi_train.eval_vi bench --weights DIR --tesseract --sets SET...

Lines go through the engine's Seq2SeqRecognizer (vi_read, one process for
the set, its own per-line times) and Tesseract --psm 7 (one process per
crop, its start included); pages through `_ozmi_core` in a worker process
(times and CPU per page measured there, its peak resident memory from the
kernel) and Tesseract's default page segmentation. Each program runs at its
default threads. Figures: CER over NFC text with typographic characters kept
(for pages after putting the predicted lines in the true lines' reading
order, benchmarks/eval.py), the same with typographic punctuation folded to
ASCII on both sides ("fold"), word F1 of pages (the multiset of words), seconds
per line or page, CPU-seconds per page (user + system of every thread), and
the size of the models in DIR.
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

from .repo import BUILD, WEIGHTS, benchmark_eval, command, command_env


def edit_distance(a, b) -> int:
    # benchmarks/eval.py's: numpy only, so the page reader's process, whose
    # resident memory is measured, does not load PyTorch.
    return benchmark_eval().edit_distance(a, b)


TOOL = os.environ.get("OZMI_VI_READ", str(BUILD / "training-vi" / "vi_read"))


def strip_marks(s: str) -> str:
    s = unicodedata.normalize("NFD", s.replace("đ", "d").replace("Đ", "D"))
    return "".join(ch for ch in s if not unicodedata.combining(ch))


def score(pairs):
    errs = sum(edit_distance(p, t) for p, t in pairs)
    bare = sum(edit_distance(strip_marks(p), strip_marks(t)) for p, t in pairs)
    chars = max(1, sum(len(t) for _, t in pairs))
    exact = sum(p == t for p, t in pairs) / max(1, len(pairs))
    return errs / chars, bare / chars, exact


def _band_label(lo, hi) -> str:
    return f"<{hi}" if lo == 0 else (f">={lo}" if hi == float("inf") else f"{lo}-{hi - 1}")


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
        errs = sum(errors[i] for i in sel)
        rows.append((_band_label(lo, hi), len(sel), errs / max(1, sum(len(pairs[i][1]) for i in sel)), errs / total))
    return rows


def _selection_wiki(data_dir: str):
    """The selection sentences of the Wikipedia file, in the symbol table's form (as the damaged sets keep it)."""
    from . import scan, vi_vocab

    out = (vi_vocab.normalise(x) for x in scan.read_split(os.path.join(data_dir, scan.WIKI_FILE), "selection"))
    return [x for x in out if x]


def _selection_packages(strings):
    # The package strings are split by a hash of their text (a tenth held
    # out); the selection takes the training strings of bucket 5 likewise.
    import hashlib

    return [x for x in strings if hashlib.sha1(x.encode("utf-8")).digest()[0] % 10 == 5]


def selection_text(seed: int, data_dir: str):
    """The texts of the damaged selection lines (a vi_data.VietText): the
    shared files' selection sentences, and package strings and English prose
    from files of the set-up's packages alone. The rest of a machine's
    catalogues and documentation depends on its image: drawn from all of it,
    the lines came out other on another machine that ran the set-up."""
    from . import texts
    from .vi_data import VietText, package_strings

    text = VietText("train", seed)
    owned = texts.setup_files()
    if not owned:
        print("eval_vi: dpkg's file lists are not available; the selection lines' package strings come from "
              "every catalogue, so they depend on this machine", file=sys.stderr)
    text.wiki = _selection_wiki(data_dir)
    text.packages = _selection_packages(package_strings("train", owned or None))
    # seed + 7, the seed VietText gives its own English sampler: only the
    # paragraphs it draws from change.
    text.english = texts.TextSampler(texts.SETUP_TRAIN, "en", seed + 7)
    return text


def make(args) -> None:
    from .vi_data import VietLineGenerator, fixed_set

    out = os.path.expanduser(args.out)
    os.makedirs(os.path.join(out, "lines"), exist_ok=True)
    if args.split == "heldout":
        samples = fixed_set("heldout", args.lines, seed=args.seed)
    else:
        # VietLineGenerator's own text source would have this seed.
        gen = VietLineGenerator("train", seed=args.seed, max_chars=60,
                                text=selection_text(args.seed + 1, args.data))
        samples = [gen.sample() for _ in range(args.lines)]
    with open(os.path.join(out, "lines.jsonl"), "w", encoding="utf-8") as f:
        for i, s in enumerate(samples):
            name = f"lines/line_{i:04d}.png"
            cv2.imwrite(os.path.join(out, name), cv2.cvtColor(s.crop, cv2.COLOR_RGB2BGR))
            f.write(json.dumps({"image": name, "text": s.text}, ensure_ascii=False) + "\n")


def pages(args) -> None:
    from .pages import PageGenerator, page_record
    from .vi_data import wiki_sentences

    out = os.path.expanduser(args.out)
    os.makedirs(out, exist_ok=True)
    if args.split == "heldout":
        gen = PageGenerator("heldout", "vi", seed=args.seed)
        gen.text.paras = wiki_sentences("heldout")
    else:
        gen = PageGenerator("train", "vi", seed=args.seed)
        gen.text.paras = _selection_wiki(args.data)
    layouts = ["document", "columns", "table", "receipt", "labels", "mixed"]
    with open(os.path.join(out, "manifest.jsonl"), "w", encoding="utf-8") as f:
        for i in range(args.pages):
            page = gen.sample(layouts[i % len(layouts)])
            name = f"page_{i:04d}.png"
            cv2.imwrite(os.path.join(out, name), cv2.cvtColor(page.image, cv2.COLOR_RGB2BGR))
            f.write(json.dumps(page_record(name, page), ensure_ascii=False) + "\n")


def clean_lines(args) -> None:
    from . import scan

    out = os.path.expanduser(args.out)
    os.makedirs(os.path.join(out, "lines"), exist_ok=True)
    maker = scan.CleanPageMaker(args.split, args.seed, os.path.expanduser(args.data))
    with open(os.path.join(out, "lines.jsonl"), "w", encoding="utf-8") as f:
        for i, (crop, text, page) in enumerate(scan.line_samples(maker, args.lines, args.per_page)):
            name = f"lines/line_{i:04d}.png"
            cv2.imwrite(os.path.join(out, name), cv2.cvtColor(crop, cv2.COLOR_RGB2BGR))
            f.write(json.dumps({"image": name, "text": text, "font": page.family, "dpi": page.dpi},
                               ensure_ascii=False) + "\n")


def clean_pages(args) -> None:
    from . import scan

    out = os.path.expanduser(args.out)
    os.makedirs(out, exist_ok=True)
    maker = scan.CleanPageMaker(args.split, args.seed, os.path.expanduser(args.data))
    with open(os.path.join(out, "manifest.jsonl"), "w", encoding="utf-8") as f:
        for i in range(args.pages):
            rec = scan.write_page(out, i, maker.page(i))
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


# ---------------------------------------------------------------------------
# One-run benchmark beside Tesseract

def nfc(s: str) -> str:
    return unicodedata.normalize("NFC", " ".join(s.split()))


def line_cer(pairs, fold: bool = False) -> float:
    """Edit distance over the true texts' length, both sides NFC (typographic
    characters kept); with `fold`, both sides with typographic punctuation
    as typed in ASCII first (fold_typographic)."""
    ed = benchmark_eval().edit_distance
    norm = (lambda x: fold_typographic(nfc(x))) if fold else nfc
    return sum(ed(norm(t), norm(p)) for p, t in pairs) / max(1, sum(len(norm(t)) for _, t in pairs))


FOLD = str.maketrans({"“": '"', "”": '"', "„": '"', "‘": "'", "’": "'", "–": "-", "—": "-"})


def fold_typographic(s: str) -> str:
    """Curly quotes, en and em dashes and the ellipsis as typed in ASCII: the
    CER on folded text shows how much of the error is only these marks."""
    return s.translate(FOLD).replace("…", "...")


def word_counts(pages_pairs):
    """(true words, predicted words, words in both) summed over pages, each
    page's words taken as multisets, so order and line breaks do not count."""
    from collections import Counter

    n_true = n_pred = both = 0
    for pred, truth in pages_pairs:
        a, b = Counter(nfc(truth).split()), Counter(nfc(pred).split())
        n_true += sum(a.values())
        n_pred += sum(b.values())
        both += sum((a & b).values())
    return n_true, n_pred, both


def word_f1(pages_pairs) -> float:
    n_true, n_pred, both = word_counts(pages_pairs)
    if not both:
        return 0.0
    p, r = both / n_pred, both / n_true
    return 2 * p * r / (p + r)


def _default_env(omp_threads: int = 0):
    # Each program at its own default thread count: no inherited limits.
    # omp_threads > 0 holds an OpenMP program (Tesseract) to that many: on a
    # machine whose cores are all busy, its default of one thread per core
    # waits at every parallel region for threads that are not running (a
    # clean page took minutes instead of seconds).
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")}
    if omp_threads > 0:
        env["OMP_THREAD_LIMIT"] = str(omp_threads)
    return env


def _children_cpu() -> float:
    import resource

    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def models_size(weights: str) -> int:
    return sum(os.path.getsize(os.path.join(weights, f)) for f in os.listdir(weights) if f.endswith(".onnx"))


LENGTH_BANDS = (40, 70, 90, 111)  # characters: under 40, 40-69, 70-89, 90-110, 111 and more


def line_breakdown(texts, recs, bands=LENGTH_BANDS) -> dict:
    """CER of one system's readings by true line length and by face (a line
    record's "font", where the set names it): {"by_length": {label: {"n",
    "cer"}}, "by_face": {face: {...}}}, lengths in the bands' order, faces
    by name. A squeezed long line in a narrow face is where reading loses
    most. E.g. with bands (5,), readings ["ab", "xyzzy"] of the truths "ab"
    and "xyzzz" give "<5": 0.0 and ">=5": 0.2."""
    edges = [0, *bands, float("inf")]
    by_length = {_band_label(lo, hi): [] for lo, hi in zip(edges, edges[1:])}
    by_face = {}
    for text, rec in zip(texts, recs):
        n = len(nfc(rec["text"]))
        lo, hi = next((a, b) for a, b in zip(edges, edges[1:]) if a <= n < b)
        by_length[_band_label(lo, hi)].append((text, rec["text"]))
        if rec.get("font"):
            by_face.setdefault(rec["font"], []).append((text, rec["text"]))
    figures = lambda groups: {k: {"n": len(v), "cer": line_cer(v)} for k, v in groups if v}  # noqa: E731
    return {"by_length": figures(by_length.items()), "by_face": figures(sorted(by_face.items()))}


def breakdown_table(results) -> str:
    """Line CER by length and by face, the systems side by side, for the
    line sets; empty when there are none."""
    out = []
    for name, kind, _, rows in results:
        if kind != "lines" or "by_length" not in rows[0]:
            continue
        if not out:
            head = f"{'set':<28}{'lines':<22}{'n':>5}" + "".join(f"{r['system'] + ' CER %':>16}" for r in rows)
            out += [head, "-" * len(head)]
        for kind_key, what in (("by_length", "chars "), ("by_face", "")):
            for label, fig in rows[0][kind_key].items():
                cers = "".join(f"{r[kind_key][label]['cer'] * 100:>16.2f}" for r in rows)
                out.append(f"{name[-28:]:<28}{(what + label)[:21]:<22}{fig['n']:>5}" + cers)
    return "\n".join(out)


def bench_lines(root, weights, tesseract, limit, tess_threads=0):
    with open(os.path.join(root, "lines.jsonl"), encoding="utf-8") as f:
        recs = [json.loads(x) for x in f if x.strip()][: limit or None]
    paths = [os.path.abspath(os.path.join(root, r["image"])) for r in recs]
    truth = [r["text"] for r in recs]
    rows = []
    cpu0 = _children_cpu()
    texts, times = read_engine(weights, paths)
    cpu = _children_cpu() - cpu0
    rows.append({"system": "ozmi", "cer": line_cer(list(zip(texts, truth))),
                 "cer_folded": line_cer(list(zip(texts, truth)), fold=True),
                 "seconds": sum(times[1:]) / max(1, len(times) - 1), "cpu": cpu / max(1, len(paths)),
                 "texts": texts, **line_breakdown(texts, recs)})
    if tesseract:
        env = _default_env(tess_threads)
        texts, times = [], []
        cpu0 = _children_cpu()
        for p in paths:
            t0 = time.perf_counter()
            res = subprocess.run(["tesseract", p, "-", "-l", "vie", "--psm", "7"], capture_output=True, env=env)
            times.append(time.perf_counter() - t0)
            texts.append(nfc(res.stdout.decode("utf-8", "replace")))
        cpu = _children_cpu() - cpu0
        rows.append({"system": "tesseract", "cer": line_cer(list(zip(texts, truth))),
                     "cer_folded": line_cer(list(zip(texts, truth)), fold=True),
                     "seconds": sum(times) / max(1, len(times)), "cpu": cpu / max(1, len(paths)),
                     "texts": texts, **line_breakdown(texts, recs)})
    return len(recs), rows


def read_pages_worker(args) -> None:
    """Reads a manifest's pages with the installed engine; one JSON object per
    page on stdout (lines, wall and CPU seconds of the call), then the peak
    resident memory of this process."""
    import resource

    import _ozmi_core

    engine = _ozmi_core.OcrEngine(args.weights)
    base = os.path.dirname(os.path.abspath(args.manifest))
    with open(args.manifest, encoding="utf-8") as f:
        recs = [json.loads(x) for x in f if x.strip()][: args.limit or None]
    for rec in recs:
        ru0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        res = engine.extract(os.path.join(base, rec["image"]), "vi", False, "", True)
        wall = time.perf_counter() - t0
        ru1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = ru1.ru_utime + ru1.ru_stime - ru0.ru_utime - ru0.ru_stime
        lines = [{"text": r["text"], "box": [list(map(float, c)) for c in r["box"]]} for r in res]
        print(json.dumps({"lines": lines, "seconds": wall, "cpu": cpu}, ensure_ascii=False), flush=True)
    print(json.dumps({"maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}), flush=True)


def _page_row(system, recs, preds, seconds, cpu):
    import numpy as np

    ev = benchmark_eval()
    scores = {False: ev.Score(), True: ev.Score()}
    pairs = []
    for rec, pred in zip(recs, preds):
        for fold, score in scores.items():
            norm = (lambda x: fold_typographic(nfc(x))) if fold else nfc
            gt = [{**ln, "text": norm(ln["text"])} for ln in rec["lines"]]
            pr = [(norm(t), np.array(b, np.float64)) for t, b in pred]
            score.add(gt, pr, 0.0, rec["image"])
        pairs.append((" ".join(t for t, _ in pred), " ".join(ln["text"] for ln in rec["lines"])))
    fig, folded = scores[False].figures(), scores[True].figures()
    return {"system": system, "cer": fig.get("page_cer_truth_order", fig["page_cer"]),
            "cer_folded": folded.get("page_cer_truth_order", folded["page_cer"]),
            "cer_own_order": fig["page_cer"], "word_f1": word_f1(pairs),
            "seconds": sum(seconds) / max(1, len(seconds)), "cpu": sum(cpu) / max(1, len(cpu)),
            "texts": ["\n".join(t for t, _ in pred) for pred in preds]}


def bench_pages(root, weights, tesseract, limit, python, tess_threads=0):
    manifest = os.path.join(root, "manifest.jsonl")
    recs = benchmark_eval().load_manifest(manifest)[: limit or None]
    cmd = command("eval_vi", "_read-pages", weights, manifest, "--limit", str(len(recs)), python=python)
    cpu0 = _children_cpu()
    res = subprocess.run(cmd, capture_output=True, check=True, env=command_env(_default_env()))
    process_cpu = _children_cpu() - cpu0  # the whole worker, loading included: a check on the per-page figures
    out = [json.loads(x) for x in res.stdout.decode("utf-8").splitlines() if x.strip()]
    pages_out, tail = out[:-1], out[-1]
    # The first page also pays for loading the models into the runtime; it
    # is left out of the times, as for the lines.
    timed = pages_out[1:] or pages_out
    row = _page_row("ozmi", recs, [[(ln["text"], ln["box"]) for ln in p["lines"]] for p in pages_out],
                    [p["seconds"] for p in timed], [p["cpu"] for p in timed])
    row["peak_rss_mb"] = tail["maxrss_kb"] / 1024
    row["cpu_process_total"] = process_cpu
    rows = [row]
    if tesseract:
        tess = benchmark_eval().Tesseract("vi")
        tess.env = _default_env(tess_threads)
        preds, seconds, cpus = [], [], []
        for rec in recs:
            c0, t0 = _children_cpu(), time.perf_counter()
            preds.append([(t, b.tolist()) for t, b in tess.read(os.path.join(root, rec["image"]))])
            seconds.append(time.perf_counter() - t0)
            cpus.append(_children_cpu() - c0)
        rows.append(_page_row("tesseract", recs, preds, seconds, cpus))
    return len(recs), rows


def bench_table(results, size_bytes) -> str:
    """results: (set name, kind, count, rows); the table as text."""
    head = (f"{'set':<28}{'kind':<7}{'n':>5}  {'system':<10}{'CER %':>7}{'fold %':>8}{'word F1':>9}{'s/item':>8}"
            f"{'CPU-s/item':>11}{'peak MB':>9}")
    out = [head, "-" * len(head)]
    for name, kind, n, rows in results:
        for r in rows:
            f1 = f"{r['word_f1']:.3f}" if "word_f1" in r else "-"
            rss = f"{r['peak_rss_mb']:.0f}" if "peak_rss_mb" in r else "-"
            fold = f"{r['cer_folded'] * 100:.2f}" if "cer_folded" in r else "-"
            out.append(f"{name[-28:]:<28}{kind:<7}{n:>5}  {r['system']:<10}{r['cer'] * 100:>7.2f}{fold:>8}{f1:>9}"
                       f"{r['seconds']:>8.3f}{r['cpu']:>11.3f}{rss:>9}")
        if len(rows) == 2:  # ozmi / tesseract
            a, b = rows
            ratio = lambda k: f"{a[k] / b[k]:.2f}" if b.get(k) else "-"  # noqa: E731
            f1 = ratio("word_f1") if "word_f1" in a else "-"
            fold = ratio("cer_folded") if "cer_folded" in a else "-"
            out.append(f"{'':<28}{'':<7}{'':>5}  {'ratio':<10}{ratio('cer'):>7}{fold:>8}{f1:>9}{ratio('seconds'):>8}"
                       f"{ratio('cpu'):>11}{'':>9}")
    out.append(f"models in the weights folder: {size_bytes / 1e6:.1f} MB")
    return "\n".join(out)


def bench(args) -> None:
    weights = os.path.expanduser(args.weights) if args.weights else str(WEIGHTS)
    weights = os.path.abspath(weights)
    save = os.path.expanduser(args.save) if args.save else ""
    if save:
        os.makedirs(save, exist_ok=True)
    results = []
    for set_dir in args.sets:
        root = os.path.abspath(os.path.expanduser(set_dir))
        name = os.path.basename(root.rstrip("/"))
        if os.path.isfile(os.path.join(root, "lines.jsonl")):
            n, rows = bench_lines(root, weights, args.tesseract, args.limit_lines, args.tesseract_threads)
            kind = "lines"
        elif os.path.isfile(os.path.join(root, "manifest.jsonl")):
            n, rows = bench_pages(root, weights, args.tesseract, args.limit_pages, args.python, args.tesseract_threads)
            kind = "pages"
        else:
            sys.exit(f"eval_vi: {set_dir}: neither lines.jsonl nor manifest.jsonl")
        if save:
            # The readings, for looking at the errors: one file per set and
            # system, one line per line or page; and the set's figures.
            for r in rows:
                with open(os.path.join(save, f"{name}.{r['system']}.txt"), "w", encoding="utf-8") as f:
                    f.write("".join(t.replace("\n", "\\n") + "\n" for t in r["texts"]))
        for r in rows:
            r.pop("texts", None)
        if save:
            with open(os.path.join(save, f"{name}.json"), "w", encoding="utf-8") as f:
                json.dump({"set": name, "kind": kind, "n": n, "rows": rows}, f, indent=1)
        results.append((name, kind, n, rows))
        # Each set's rows as soon as they are known: a long run stopped
        # part-way keeps what it measured.
        print("\n".join(bench_table(results[-1:], models_size(weights)).split("\n")[2:-1]), file=sys.stderr, flush=True)
    if args.json:
        print(json.dumps({"weights": weights, "models_bytes": models_size(weights),
                          "tesseract_threads": args.tesseract_threads or "default",
                          "sets": [{"set": a, "kind": k, "n": n, "rows": r} for a, k, n, r in results]}, indent=1))
    print(bench_table(results, models_size(weights)), flush=True)
    breakdown = breakdown_table(results)
    if breakdown:
        print("\nlines by length and face\n" + breakdown, flush=True)


def main() -> None:
    from .scan import DEFAULT_DATA, PAGE_SPLITS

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
    for p in (m, g):
        p.add_argument("--split", choices=("heldout", "selection"), default="heldout")
    cl = sub.add_parser("clean-lines", help="clean-print line crops cut from light-scan pages")
    cl.add_argument("--out", required=True)
    cl.add_argument("--lines", type=int, default=300)
    cl.add_argument("--per-page", type=int, default=5, help="lines taken from each page")
    cl.add_argument("--seed", type=int, default=2027)
    cp = sub.add_parser("clean-pages", help="clean-print single-column light-scan pages")
    cp.add_argument("--out", required=True)
    cp.add_argument("--pages", type=int, default=40)
    cp.add_argument("--seed", type=int, default=2028)
    for p in (m, g, cl, cp):
        p.add_argument("--data", default=DEFAULT_DATA, help="the shared data folder")
    for p in (cl, cp):
        p.add_argument("--split", choices=[k for k in PAGE_SPLITS if k != "train"], required=True)
    r = sub.add_parser("read")
    r.add_argument("set")
    r.add_argument("--weights", required=True)
    r.add_argument("--tesseract", action="store_true")
    r.add_argument("--limit", type=int, default=0)
    r.add_argument("--show", type=int, default=0)
    r.add_argument("--by-height", action="store_true", help="also print the figures per band of crop height")
    b = sub.add_parser("bench", help="line and page sets through the engine and Tesseract, one table")
    b.add_argument("--sets", nargs="+", required=True)
    b.add_argument("--weights", default="", help="the weights folder (default: python/ozmi/weights)")
    b.add_argument("--tesseract", action="store_true")
    b.add_argument("--tesseract-threads", type=int, default=0,
                   help="hold Tesseract to N OpenMP threads (default: its own default, one per core)")
    b.add_argument("--limit-lines", type=int, default=0)
    b.add_argument("--limit-pages", type=int, default=0)
    b.add_argument("--python", default=sys.executable, help="the Python that has the engine installed")
    b.add_argument("--json", action="store_true", help="also print the figures as JSON")
    b.add_argument("--save", default="", help="write each system's readings here, one line per line or page")
    w = sub.add_parser("_read-pages")
    w.add_argument("weights")
    w.add_argument("manifest")
    w.add_argument("--limit", type=int, default=0)
    args = ap.parse_args()
    {"make": make, "pages": pages, "clean-lines": clean_lines, "clean-pages": clean_pages, "read": read,
     "bench": bench, "_read-pages": read_pages_worker}[args.cmd](args)


if __name__ == "__main__":
    main()
