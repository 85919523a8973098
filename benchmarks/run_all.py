#!/usr/bin/env python3
"""Runs every engine benchmark on one set of pages and writes docs/benchmarks.md.

    python3 benchmarks/run_all.py --weights python/ozmi/weights
    python3 benchmarks/run_all.py --weights DIR --quick --note "check run, busy machine"
    python3 benchmarks/run_all.py --weights DIR --memory only     # memory alone, any time
    python3 benchmarks/run_all.py --weights DIR --memory reuse    # the rest, on a quiet machine

Steps, for each language whose models are in the weights folder ("en":
detection, classification and recognition.onnx; "vi": the same two plus
model_encoder.onnx, model_decoder.onnx and vocab.json):

1. builds stages_bench and memory_bench (Release) unless --skip-build;
2. pages: the images of --manifest-<lang>, or held-out pages rendered by the
   training generator (python3 -m ozmi_train.make_eval_set) with their ground truth;
3. stage profile and floor: stages_bench on those pages, with the floor timed
   again on one intra-op thread (the threads table);
4. the peer: Tesseract 5 on the same pages in the same run, through its C API
   with the models loaded once (OMP_THREAD_LIMIT=1), time per page and the
   ratio ours / Tesseract; then benchmarks/eval.py for CER/WER of both (it
   runs the installed _ozmi_core and Tesseract's command line);
5. scaling: end-to-end time against the number of text lines on a page and
   against the image's long side (640 to 4000 pixels), as tables and, with
   matplotlib, as plots;
6. memory: memory_bench, peak RSS over the first 100 pages and RSS after 1
   and after --calls calls on one engine.

Everything is written to docs/benchmarks.md (plots beside it in
docs/benchmarks/), and the raw figures to WORK/results.json. Timings are the
fastest of --repeat runs per page; the machine's load average at start and
end is recorded, since other work on the machine moves every number.
--quick shrinks everything (pages, repeats, scaling points, calls) for a
check that the tooling runs.
"""
from __future__ import annotations

import argparse
import ctypes
import datetime
import functools
import json
import math
import os
import platform
import random
import shlex
import statistics
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional, Sequence

ROOT = Path(__file__).resolve().parent.parent
TRAINING = ROOT / "training"

MODEL_FILES = {
    "en": ["detection.onnx", "classification.onnx", "recognition.onnx"],
    "vi": ["detection.onnx", "classification.onnx", "model_encoder.onnx", "model_decoder.onnx", "vocab.json"],
}
TESSERACT_LANG = {"en": "eng", "vi": "vie"}
LINE_COUNTS = [1, 2, 5, 10, 20, 40, 80]
LONG_SIDES = [640, 960, 1280, 1600, 2000, 2500, 3000, 4000]
GOAL = 1.10


def log(msg: str) -> None:
    print(f"run_all: {msg}", file=sys.stderr, flush=True)


def run(cmd: Sequence[object], env: Optional[Dict[str, str]] = None, capture: bool = True) -> str:
    log("$ " + " ".join(shlex.quote(str(c)) for c in cmd))
    done = subprocess.run([str(c) for c in cmd], env=env, check=True, text=True,
                          stdout=subprocess.PIPE if capture else None)
    return done.stdout if capture else ""


def percentile(values: List[float], q: float) -> float:
    """Nearest rank, as stages_bench computes it."""
    if not values:
        return 0.0
    s = sorted(values)
    rank = max(1, math.ceil(q * len(s)))
    return s[min(len(s), rank) - 1]


# ---------------------------------------------------------------------------
# Build

def build(build_dir: Path) -> None:
    cfg = ["cmake", "-S", ROOT, "-B", build_dir, "-DOZMI_BUILD_BENCHMARKS=ON", "-DCMAKE_BUILD_TYPE=Release",
           f"-DPython_EXECUTABLE={sys.executable}"]
    if not (build_dir / "CMakeCache.txt").exists():
        cfg[1:1] = ["-G", "Ninja"]
    run(cfg, capture=False)
    run(["cmake", "--build", build_dir, "-j2", "--target", "stages_bench", "memory_bench", "page_memory_bench"],
        capture=False)


# ---------------------------------------------------------------------------
# Pages

def page_set(lang: str, manifest: Optional[str], count: int, work: Path) -> Dict:
    """{"manifest": path, "images": [paths], "true_lines": [counts]} of at
    most `count` pages: the manifest's first ones, or rendered ones (the
    generator is seeded, so a longer set starts with the shorter one's pages)."""
    if manifest is None:
        out = work / f"pages-{lang}"
        path = out / "manifest.jsonl"
        have = path.read_text(encoding="utf-8").count("\n") if path.exists() else 0
        if have < count:
            # The training package's command, run from this checkout's training/.
            env = {**os.environ, "PYTHONPATH": os.pathsep.join(
                [str(TRAINING)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])}
            run([sys.executable, "-m", "ozmi_train.make_eval_set", "--out", out, "--pages", str(count),
                 "--lang", lang, "--seed", "4242"], env=env, capture=False)
    else:
        path = Path(manifest)
    path = path.resolve()
    with open(path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()][:count]
    return {"manifest": str(path), "images": [str(path.parent / r["image"]) for r in records],
            "true_lines": [len(r.get("lines", [])) for r in records]}


@functools.lru_cache(maxsize=2)
def _generator(lang: str):
    """The training generator's modules, a held-out text sampler and one plain held-out face."""
    sys.path.insert(0, str(TRAINING))
    from ozmi_train import fonts, render, texts  # noqa: E402
    faces = fonts.split_faces("heldout", vietnamese=(lang == "vi"))
    plain = [f for f in faces if not (f.bold or f.italic or f.mono or f.condensed)] or faces
    return fonts, render, texts.TextSampler("heldout", lang, 0), plain[0]


def lines_page(lang: str, n_lines: int, width: int, height: int, size: int, columns: int, seed: int):
    """A clean page of exactly n_lines printed lines in `columns` columns (RGB)."""
    import numpy as np
    fonts, render, sampler, face = _generator(lang)
    sampler.rng = random.Random(seed)  # the same page for the same seed, whatever was drawn before
    rng = random.Random(seed)
    page = np.full((height, width, 3), 245, np.uint8)
    margin = int(width * 0.06)
    gap = int(size * 2)
    col_w = (width - 2 * margin - (columns - 1) * gap) // columns
    pitch = int(size * 1.7)
    rows = (height - 2 * margin) // pitch
    if n_lines > rows * columns:
        raise ValueError(f"{n_lines} lines do not fit on {width} x {height} at size {size}")
    font = fonts.load(face.path, size)
    for i in range(n_lines):
        col, row = divmod(i, rows)
        text = sampler.prose(rng.randint(20, 60))
        while text and font.getlength(text) > col_w:
            text = text[:-1].rstrip()
        lm = render.render_line(text or "text", face, size, pad=3)
        if lm is not None:
            render.composite(page, lm.mask, margin + col * (col_w + gap), margin + row * pitch, (20, 20, 20))
    return page


def write_png(path: Path, rgb) -> str:
    import cv2
    path.parent.mkdir(parents=True, exist_ok=True)
    cv2.imwrite(str(path), cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR))
    return str(path)


def scaling_pages(lang: str, counts: List[int], sides: List[int], work: Path) -> Dict:
    """Pages with a growing number of lines (A4 at 150 dpi, two columns), and
    one 20-line page scaled from a 4000-pixel original to every long side."""
    import cv2
    out = work / f"scaling-{lang}"
    by_lines = [write_png(out / f"lines_{n:03d}.png", lines_page(lang, n, 1240, 1754, 22, 2, 100 + n))
                for n in counts]
    big = lines_page(lang, 20, 2828, 4000, 80, 1, 7)
    by_side = []
    for side in sides:
        scale = side / 4000.0
        img = big if side == 4000 else cv2.resize(big, (round(2828 * scale), side), interpolation=cv2.INTER_AREA)
        by_side.append(write_png(out / f"side_{side:04d}.png", img))
    return {"lines": by_lines, "sides": by_side}


# ---------------------------------------------------------------------------
# Programs

def stages(bench: Path, weights: Path, lang: str, images: List[str], repeat: int, out: Path,
           threads: bool = False, annotated: Optional[Path] = None) -> Dict:
    cmd = [bench / "stages_bench", weights, *images, "--lang", lang, "--repeat", str(repeat), "--json", out]
    if threads:
        cmd.append("--threads")
    if annotated is not None:
        cmd += ["--annotated-dir", annotated]
    text = run(cmd)
    print(text, flush=True)
    data = json.loads(out.read_text())
    data["text"] = text
    return data


def memory(bench: Path, weights: Path, lang: str, images: List[str], calls: int, out: Path) -> Dict:
    text = run([bench / "memory_bench", weights, *images, "--lang", lang, "--calls", str(calls), "--json", out])
    print(text, flush=True)
    data = json.loads(out.read_text())
    data["text"] = text
    # One A4 page at 600 dpi, each scenario in a process of its own.
    data["page_text"] = run([bench / "page_memory_bench", weights, ROOT / "samples" / "page.png", "--lang", lang])
    print(data["page_text"], flush=True)
    return data


def tesseract_worker(lang: str, repeat: int, images: List[str]) -> None:
    """Runs in its own process (OMP_THREAD_LIMIT must be set before the
    library loads): per page, the fastest of `repeat` runs of file read +
    recognition + TSV output, with the models loaded once. Prints JSON."""
    c_void_p, c_char_p, c_int = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
    tess = ctypes.CDLL("libtesseract.so.5")
    lept = ctypes.CDLL("libleptonica.so.6")
    tess.TessBaseAPICreate.restype = c_void_p
    tess.TessBaseAPIInit3.argtypes = [c_void_p, c_char_p, c_char_p]
    tess.TessBaseAPISetPageSegMode.argtypes = [c_void_p, c_int]
    tess.TessBaseAPISetImage2.argtypes = [c_void_p, c_void_p]
    tess.TessBaseAPIRecognize.argtypes = [c_void_p, c_void_p]
    tess.TessBaseAPIGetTsvText.argtypes = [c_void_p, c_int]
    tess.TessBaseAPIGetTsvText.restype = c_void_p
    tess.TessDeleteText.argtypes = [c_void_p]
    tess.TessBaseAPIClear.argtypes = [c_void_p]
    tess.TessBaseAPIEnd.argtypes = [c_void_p]
    tess.TessBaseAPIDelete.argtypes = [c_void_p]
    lept.pixRead.argtypes = [c_char_p]
    lept.pixRead.restype = c_void_p
    lept.pixDestroy.argtypes = [ctypes.POINTER(c_void_p)]

    api = tess.TessBaseAPICreate()
    if tess.TessBaseAPIInit3(api, None, TESSERACT_LANG[lang].encode()) != 0:
        raise SystemExit(f"Tesseract cannot load language {TESSERACT_LANG[lang]}")
    tess.TessBaseAPISetPageSegMode(api, 3)  # automatic page segmentation, as its command line does

    def once(path: str) -> int:
        pix = c_void_p(lept.pixRead(path.encode()))
        if not pix.value:
            raise SystemExit(f"Tesseract cannot read {path}")
        tess.TessBaseAPISetImage2(api, pix)
        tess.TessBaseAPIRecognize(api, None)
        tsv = tess.TessBaseAPIGetTsvText(api, 0)
        lines = ctypes.string_at(tsv).decode("utf-8", "replace").count("\n4\t") + 0
        tess.TessDeleteText(tsv)
        lept.pixDestroy(ctypes.byref(pix))
        tess.TessBaseAPIClear(api)
        return lines

    import time
    once(images[0])  # warm-up
    times, lines = [], []
    for path in images:
        best = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            n = once(path)
            best = min(best, (time.perf_counter() - t0) * 1000.0)
        times.append(best)
        lines.append(n)
    tess.TessBaseAPIEnd(api)
    tess.TessBaseAPIDelete(api)
    print(json.dumps({"ms": times, "lines": lines}))


def tesseract_times(lang: str, images: List[str], repeat: int) -> Dict:
    """{"ms": [...], "lines": [...]} per page, or {"error": why} without Tesseract or its language data."""
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    try:
        out = run([sys.executable, __file__, "--tesseract-worker", lang, str(repeat), *images], env=env)
        return json.loads(out.strip().splitlines()[-1])
    except (subprocess.CalledProcessError, json.JSONDecodeError, IndexError) as e:
        return {"error": str(e)}


def evaluate(manifest: str, weights: Path, lang: str, limit: int) -> Dict:
    """CER/WER of ours and Tesseract from benchmarks/eval.py, or the reason it could not run."""
    try:
        out = run([sys.executable, ROOT / "benchmarks" / "eval.py", manifest, "--weights", weights, "--lang", lang,
                   "--tesseract", "--limit", str(limit), "--json"])
        return json.loads(out)
    except (subprocess.CalledProcessError, json.JSONDecodeError) as e:
        return {"error": str(e)}


# ---------------------------------------------------------------------------
# Machine

def machine() -> Dict[str, str]:
    info: Dict[str, str] = {}
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("Model name", "CPU(s)", "Thread(s) per core", "Hypervisor vendor", "L2 cache",
                               "L3 cache"):
                info[key.strip()] = value.strip()
    except FileNotFoundError:
        pass
    with open("/proc/meminfo") as f:
        info["Memory"] = f"{int(f.readline().split()[1]) / 1024 / 1024:.1f} GiB"
    try:
        with open("/etc/os-release") as f:
            info["OS"] = next(l.split("=", 1)[1].strip().strip('"') for l in f if l.startswith("PRETTY_NAME"))
    except (OSError, StopIteration):
        pass
    info["Kernel"] = platform.release()
    pkgs = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\\n", "libonnxruntime-dev",
                           "libopencv-dev", "tesseract-ocr"], capture_output=True, text=True).stdout
    info["Packages"] = ", ".join(l for l in pkgs.splitlines() if l)
    info["Python"] = platform.python_version()
    return info


# ---------------------------------------------------------------------------
# Report

def md_table(header: List[str], rows: List[List[str]]) -> str:
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def f2(x: Optional[float]) -> str:
    return "" if x is None else f"{x:.2f}"


def stage_section(lang: str, st: Dict) -> str:
    rows = []
    for e in st["summary"]:
        rows.append([e["label"], f2(e["median_ms"]), f2(e["p90_ms"]), f2(e.get("floor_median_ms")),
                     f2(e.get("floor_p90_ms")), f"{e['ratio']:.3f}" if "ratio" in e else ""])
    regions = [p["regions"] for p in st["pages"]]
    text = [f"### Stage profile, \"{lang}\"", "",
            f"{len(st['pages'])} pages, {sum(regions)} regions found (median {percentile(regions, 0.5)} per page); "
            f"each page's figure is its fastest of {st['repeat']} runs; median and 90th percentile over pages. "
            "Ratio = sum over pages of the row / sum over pages of its floor (the bare `session.Run` calls on "
            "the same tensors).", "",
            md_table(["stage", "median ms", "p90 ms", "floor median ms", "floor p90 ms", "ratio"], rows), ""]
    e2e = next(e for e in st["summary"] if e["key"] == "end_to_end")
    over = sorted(st["overhead"], key=lambda o: -o["ms_per_page"])
    text += ["Time above the floor, mean per page. A model stage counts only its time around the runs "
             "(preparing inputs, decoding outputs); \"extract beyond the stage sum\" is the single "
             "`extract` call minus the stages timed one by one, that is the engine's own glue plus timing "
             "noise (a negative figure is noise alone).", "",
             md_table(["where", "ms per page", "% of floor"],
                      [[o["label"], f2(o["ms_per_page"]), f"{o['percent_of_floor']:.1f}%"] for o in over]), ""]
    verdict = f"End to end / floor = **{e2e['ratio']:.3f}** (goal {GOAL:.2f}): "
    if e2e["ratio"] <= GOAL:
        verdict += "within the goal."
    else:
        blame = [o for o in over if o["percent_of_floor"] > 1.0][:3]
        verdict += "above the goal; the largest shares above the floor are " + ", ".join(
            f"{o['label']} ({o['percent_of_floor']:.1f}% of the floor)" for o in blame) + "."
    per_model = [e for e in st["summary"] if e["key"] in ("detect_total", "classifier", "recogniser")]
    far = [e for e in per_model if e.get("ratio", 0) > GOAL]
    if far:
        verdict += " Model stages above 1.10 on their own: " + ", ".join(
            f"{e['label']} {e['ratio']:.3f}" for e in far) + "."
    text += [verdict, ""]
    for w in st.get("warnings", []):
        text.append(f"Warning from the run: {w}")
    return "\n".join(text)


def threads_section(results: Dict) -> str:
    rows = []
    for lang, r in results["langs"].items():
        for t in r["stages"].get("threads", []):
            sp = t["one_thread_ms"] / t["default_ms"] if t["default_ms"] else 0.0
            rows.append([lang, t["model"], f2(t["default_ms"]), f2(t["one_thread_ms"]), f"{sp:.2f}"])
    return "\n".join([
        "## Threads", "",
        "The engine gives each session's intra-op pool one thread per physical core the process may use "
        f"({results['hardware_threads']} hardware threads here), the Vietnamese decoder's excepted, which runs on "
        "one thread. For comparison only, the floor is timed again on sessions limited to one intra-op thread "
        "(mean ms per page; speed-up = 1 thread / the engine's pools).", "",
        md_table(["lang", "model runs", "default pool ms", "1 thread ms", "speed-up"], rows), ""])


def peer_section(lang: str, r: Dict) -> str:
    if "error" in r["tesseract"]:
        return f"### Tesseract, \"{lang}\"\n\nNot measured: {r['tesseract']['error']}\n"
    ours = [p["ms"]["end_to_end"] for p in r["stages"]["pages"]]
    tess = r["tesseract"]["ms"]
    ratios = [a / b for a, b in zip(ours, tess) if b > 0]
    rows = [[name, f2(percentile(v, 0.5)), f2(percentile(v, 0.9)), f2(sum(v) / len(v))]
            for name, v in (("ozmi (OcrEngine::extract)", ours),
                            ("Tesseract 5 (C API: file read, recognition, TSV; OMP_THREAD_LIMIT=1)", tess))]
    text = [f"### Tesseract on the same pages, \"{lang}\"", "",
            md_table(["system", "median ms", "p90 ms", "mean ms"], rows), "",
            f"Ours / Tesseract: median of per-page ratios **{statistics.median(ratios):.3f}**, "
            f"ratio of total times **{sum(ours) / sum(tess):.3f}** (below 1: ours is faster).", ""]
    if sum(ours) > sum(tess):
        # Name the stage that holds most of our time, e.g. "recogniser 81% of ours".
        parts = {"detection": "detect_total", "classifier": "classifier", "recogniser": "recogniser",
                 "image read": "read", "ordering + crops": "order_crops"}
        shares = {name: sum(p["ms"].get(key, 0.0) for p in r["stages"]["pages"]) / sum(ours)
                  for name, key in parts.items()}
        worst = max(shares, key=shares.get)
        text += [f"Where our time goes on these pages: {worst} {shares[worst]:.0%} of it "
                 f"({', '.join(f'{k} {v:.0%}' for k, v in sorted(shares.items(), key=lambda kv: -kv[1]) if k != worst)}).",
                 ""]
    ev = r.get("eval", {})
    if "error" in ev:
        text += [f"Accuracy: benchmarks/eval.py did not run ({ev['error']}).", ""]
    elif ev:
        keys = [k for k in ev["ozmi"] if k in ev.get("tesseract", {})]
        erows = []
        for k in keys:
            a, b = ev["ozmi"][k], ev["tesseract"][k]
            erows.append([k, f"{a:.4f}", f"{b:.4f}", f"{a / b:.3f}" if b else "-"])
        text += [f"Accuracy from `benchmarks/eval.py` on the same {ev['images']} pages (its times include "
                 "Tesseract's process start and model load per page, and the installed `_ozmi_core`):", "",
                 md_table(["figure", "ozmi", "Tesseract", "ozmi / Tesseract"], erows), ""]
    return "\n".join(text)


def scaling_section(results: Dict, plots: Dict[str, str]) -> str:
    text = ["## Scaling", "",
            "Lines: clean A4 pages at 150 dpi (1240 x 1754), two columns, 22-pixel text, with 1 to 80 lines. "
            "Size: one 20-line page rendered at 2828 x 4000 and scaled down (area averaging) to each long side; "
            "the detector's input is capped at 960 pixels on the long side, so above that only reading, "
            "preprocessing and cropping grow.", ""]
    for key, title, xlabel in (("lines", "Time against lines per page", "true lines"),
                               ("sides", "Time against image size", "long side px")):
        text += [f"### {title}", ""]
        if key in plots:
            text += [f"![{title}]({plots[key]})", ""]
        for lang, r in results["langs"].items():
            sc = r.get("scaling", {}).get(key)
            if not sc:
                continue
            rows = []
            for x, p in zip(sc["x"], sc["data"]["pages"]):
                ms, fl = p["ms"], p["floor_ms"]
                rows.append([str(x), str(p["regions"]), f2(ms["end_to_end"]), f2(fl["total"]),
                             f"{ms['end_to_end'] / fl['total']:.3f}" if fl["total"] else "-",
                             f2(ms["detect_total"]), f2(ms["classifier"]), f2(ms["recogniser"]),
                             f2(ms["read"] + ms["colour"] + ms["order_crops"] + ms["annotation"])])
            text += [f"\"{lang}\":", "",
                     md_table([xlabel, "regions", "end to end ms", "floor ms", "ratio", "detection ms",
                               "classifier ms", "recogniser ms", "read + colour + crops + annotation ms"], rows), ""]
    return "\n".join(text)


def memory_section(results: Dict) -> str:
    text = ["## Memory", "",
            "One `memory_bench` process per language: one engine, pages read in turn (starting again at the "
            "first when there are fewer pages than calls). RSS from /proc/self/status (VmRSS), peak = VmHWM.", ""]
    for lang, r in results["langs"].items():
        m = r.get("memory")
        if not m:
            continue
        rows = [[str(x["calls"]), f"{x['rss_mib']:.1f}", f"{x['peak_mib']:.1f}"] for x in m["rows"]]
        first, last = m["rows"][0], m["rows"][-1]
        at100 = next((x for x in m["rows"] if x["calls"] == 100), None)
        round_end = next((x for x in m["rows"]
                          if x["calls"] == m.get("round") and x is not first and x is not last), None)
        when = (f" Measured in a separate run (`--memory only`, finished {m['separate_run']}, weights "
                f"`{m.get('weights', '?')}`): resident memory does not depend on the machine's load."
                if m.get("separate_run") else "")
        text += [f"\"{lang}\": {m['images']} distinct pages, {m['calls']} calls; RSS before the engine "
                 f"{m['rss_before_mib']:.1f} MiB.{when}", "",
                 md_table(["calls", "RSS MiB", "peak RSS MiB"], rows), "",
                 f"RSS after 1 call {first['rss_mib']:.1f} MiB, after {last['calls']} calls {last['rss_mib']:.1f} MiB "
                 f"({last['rss_mib'] - first['rss_mib']:+.1f} MiB)"
                 + (f"; after the first round over the pages ({round_end['calls']} calls) "
                    f"{round_end['rss_mib']:.1f} MiB, so {last['rss_mib'] - round_end['rss_mib']:+.1f} MiB since"
                    if round_end else "")
                 + (f"; peak over the first 100 pages {at100['peak_mib']:.1f} MiB." if at100 else "."), ""]
        if m.get("page_text"):
            text += [f"\"{lang}\", one A4 page scanned at 600 dpi (7016 x 4960 pixels, made from "
                     "samples/page.png), peak RSS of one `page_memory_bench` child process per scenario "
                     "(getrusage):", "", "```", m["page_text"].strip(), "```", ""]
    return "\n".join(text)


def plot(results: Dict, docs: Path) -> Dict[str, str]:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib is not installed (pip install -r benchmarks/requirements.txt): no plots")
        return {}
    out_dir = docs / "benchmarks"
    out_dir.mkdir(parents=True, exist_ok=True)
    made = {}
    for key, xlabel, name in (("lines", "text lines on the page", "scaling_lines.png"),
                              ("sides", "long side of the image (pixels)", "scaling_size.png")):
        fig, ax = plt.subplots(figsize=(7, 4.2))
        drawn = False
        for lang, r in results["langs"].items():
            sc = r.get("scaling", {}).get(key)
            if not sc:
                continue
            pages = sc["data"]["pages"]
            line = ax.plot(sc["x"], [p["ms"]["end_to_end"] for p in pages], marker="o",
                           label=f"{lang}: end to end")[0]
            ax.plot(sc["x"], [p["floor_ms"]["total"] for p in pages], marker=".", linestyle="--",
                    color=line.get_color(), label=f"{lang}: floor (model runs)")
            ax.plot(sc["x"], [p["ms"]["detect_total"] for p in pages], linestyle=":", color=line.get_color(),
                    label=f"{lang}: detection")
            drawn = True
        if not drawn:
            plt.close(fig)
            continue
        ax.set_xlabel(xlabel)
        ax.set_ylabel("ms per page (fastest run)")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(out_dir / name, dpi=110)
        plt.close(fig)
        made[key] = f"benchmarks/{name}"
    return made


def shown_path(path: Path) -> str:
    """A path as the report prints it: relative to the repository when inside
    it, so the report names no machine's folders."""
    try:
        return str(Path(path).resolve().relative_to(ROOT.resolve()))
    except ValueError:
        return str(path)


def write_doc(results: Dict, path: Path, plots: Dict[str, str]) -> None:
    m = results["machine"]
    parts = ["# Benchmarks", ""]
    if results.get("note"):
        parts += [f"> **{results['note']}**", ""]
    parts += [
        f"Run on {results['date']} with the weights in `{results['weights']}`; load average at start "
        f"{results['load_start']}, at end {results['load_end']} (on this {m.get('CPU(s)', '?')}-core machine a "
        "load near the core count or above means other work shared the CPU and every time below is inflated).", "",
        "Produced by:", "", "```", results["command"], "```", "",
        "It needs `pip install -r benchmarks/requirements.txt` and the training requirements (the pages are "
        "rendered by the training generator), Tesseract 5 with its English and Vietnamese data, and builds the "
        "benchmark programs itself. Without options it reads the bundled weights in `python/ozmi/weights`, "
        "30 pages per language, 5 runs per page and 1,000 calls for memory; `--quick` shrinks all of that to "
        "check the tooling in a few minutes. With `--memory only` it measures memory alone (resident memory does "
        "not depend on the machine's load, so that part can run while other work does) and `--memory reuse` "
        "takes those figures into the full run.", "",
        "Every table below is rewritten by that command; run it again when the numbers move. Single programs: "
        "`build/bench/benchmarks/stages_bench WEIGHTS IMAGE... --lang en --repeat 5 --threads` (stage profile, "
        "floor, threads) and `build/bench/benchmarks/memory_bench WEIGHTS IMAGE... --calls 1000` (memory).", "",
        "## Machine", "", md_table(["item", "value"], [[k, v] for k, v in m.items()]), "",
        "## Where the time goes", "",
        "Each stage of `OcrEngine::extract` is timed on its own, fed the previous stage's output; the floor is "
        "the time of the ONNX Runtime runs alone on identical tensors and batches, which the engine cannot go "
        f"below with these models. The goal for end to end / floor is {GOAL:.2f} or less.", ""]
    for lang, r in results["langs"].items():
        parts += [stage_section(lang, r["stages"]), ""]
    for lang, why in results["skipped"].items():
        parts += [f"\"{lang}\" not measured: {why}.", ""]
    parts += [threads_section(results), "", "## Peer: Tesseract", ""]
    for lang, r in results["langs"].items():
        if "tesseract" in r:
            parts += [peer_section(lang, r), ""]
    parts += [scaling_section(results, plots), "", memory_section(results)]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(parts).rstrip() + "\n", encoding="utf-8")
    log(f"wrote {path}")


# ---------------------------------------------------------------------------

def command_line() -> str:
    """This run's command, with a --note's text left out: it is printed above the command anyway."""
    words, skip = [], False
    for a in sys.argv[1:]:
        if skip:
            words.append("'(the note above)'")
            skip = False
        elif a == "--note":
            words.append(a)
            skip = True
        elif a.startswith("--note="):
            words.append("--note='(the note above)'")
        else:
            words.append(shlex.quote(a))
    return " ".join(["python3 benchmarks/run_all.py", *words])


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--tesseract-worker":
        tesseract_worker(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--weights", type=Path, default=ROOT / "python" / "ozmi" / "weights")
    ap.add_argument("--langs", default="en,vi")
    ap.add_argument("--pages", type=int, default=None, help="pages per language (default 30, quick 3)")
    ap.add_argument("--repeat", type=int, default=None, help="runs per page, fastest kept (default 5, quick 1)")
    ap.add_argument("--calls", type=int, default=None, help="memory_bench calls (default 1000, quick 50)")
    ap.add_argument("--memory-pages", type=int, default=None, help="distinct pages for memory (default 100, quick 3)")
    ap.add_argument("--manifest-en", default=None, help="JSON-lines manifest of English pages (default: render)")
    ap.add_argument("--manifest-vi", default=None, help="JSON-lines manifest of Vietnamese pages (default: render)")
    ap.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--work", type=Path, default=None, help="pages and raw results (default BUILD_DIR/run)")
    ap.add_argument("--out", type=Path, default=ROOT / "docs" / "benchmarks.md")
    ap.add_argument("--no-doc", action="store_true", help="print only, leave docs/ alone")
    ap.add_argument("--note", default="", help="a line put at the top of the document, e.g. why numbers are noisy")
    ap.add_argument("--memory", choices=["run", "only", "reuse"], default="run",
                    help="run: measure memory in this run; only: measure memory alone and keep its raw results "
                         "in WORK (resident memory does not depend on the machine's load, so this can run while "
                         "other work does); reuse: take WORK's memory results from an earlier --memory only run")
    ap.add_argument("--quick", action="store_true", help="a few pages, one repeat, few points: checks the tooling")
    ap.add_argument("--from-results", type=Path, default=None,
                    help="measure nothing: rewrite the document from a results.json of an earlier run "
                         "(with --note, replacing its note)")
    args = ap.parse_args()
    if args.from_results:
        saved = json.loads(args.from_results.read_text(encoding="utf-8"))
        if args.note:
            saved["note"] = args.note
        write_doc(saved, args.out, plot(saved, args.out.parent))
        return 0
    quick = args.quick
    args.pages = args.pages or (3 if quick else 30)
    args.repeat = args.repeat or (1 if quick else 5)
    args.calls = args.calls or (50 if quick else 1000)
    args.memory_pages = args.memory_pages or (3 if quick else 100)
    counts = [1, 10, 40] if quick else LINE_COUNTS
    sides = [640, 1600, 4000] if quick else LONG_SIDES
    weights = args.weights.resolve()
    work = (args.work or args.build_dir / "run").resolve()
    work.mkdir(parents=True, exist_ok=True)
    bench = args.build_dir.resolve() / "benchmarks"

    if not args.skip_build:
        build(args.build_dir.resolve())
    results: Dict = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "command": command_line(),
        "note": args.note, "weights": shown_path(weights), "machine": machine(),
        "load_start": " ".join(f"{x:.2f}" for x in os.getloadavg()),
        "hardware_threads": os.cpu_count(), "langs": {}, "skipped": {},
    }
    for lang in [l.strip() for l in args.langs.split(",") if l.strip()]:
        missing = [f for f in MODEL_FILES.get(lang, ["?"]) if not (weights / f).exists()]
        if missing:
            results["skipped"][lang] = "no " + ", ".join(missing) + f" in {weights}"
            log(f"{lang}: skipped, {results['skipped'][lang]}")
            continue
        r: Dict = {}
        manifest = getattr(args, f"manifest_{lang}")
        # Rendered once, long enough for the memory run; the profile uses the first ones.
        pages = page_set(lang, manifest, max(args.pages, args.memory_pages), work)
        mem_pages = pages["images"][: args.memory_pages]
        mem_json = work / f"memory-{lang}.json"
        if args.memory == "only":
            r["memory"] = memory(bench, weights, lang, mem_pages, args.calls, mem_json)
            r["memory"]["weights"] = shown_path(weights)
            mem_json.write_text(json.dumps(r["memory"], indent=1, ensure_ascii=False))
            results["langs"][lang] = r
            continue
        pages = page_set(lang, manifest, args.pages, work)
        r["pages"] = pages
        r["stages"] = stages(bench, weights, lang, pages["images"], args.repeat, work / f"stages-{lang}.json",
                             threads=True, annotated=work / f"annotated-{lang}")
        r["tesseract"] = tesseract_times(lang, pages["images"], args.repeat)
        r["eval"] = evaluate(pages["manifest"], weights, lang, len(pages["images"]))
        print(peer_section(lang, r), flush=True)
        sp = scaling_pages(lang, counts, sides, work)
        r["scaling"] = {
            "lines": {"x": counts, "data": stages(bench, weights, lang, sp["lines"], args.repeat,
                                                  work / f"scaling-lines-{lang}.json")},
            "sides": {"x": sides, "data": stages(bench, weights, lang, sp["sides"], args.repeat,
                                                 work / f"scaling-sides-{lang}.json")},
        }
        if args.memory == "reuse":
            if not mem_json.exists():
                log(f"{lang}: no {mem_json}: run with --memory only first")
                return 1
            r["memory"] = json.loads(mem_json.read_text())
            r["memory"]["separate_run"] = datetime.datetime.fromtimestamp(
                mem_json.stat().st_mtime, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        else:
            r["memory"] = memory(bench, weights, lang, mem_pages, args.calls, mem_json)
        results["langs"][lang] = r
    results["load_end"] = " ".join(f"{x:.2f}" for x in os.getloadavg())
    (work / "results.json").write_text(json.dumps(results, indent=1, ensure_ascii=False))
    log(f"raw results in {work / 'results.json'}")
    if not results["langs"]:
        log("nothing measured")
        return 1
    if not args.no_doc and args.memory != "only":
        plots = plot(results, args.out.parent)
        write_doc(results, args.out, plots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
