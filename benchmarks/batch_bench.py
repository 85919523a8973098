#!/usr/bin/env python3
"""Pages per second of batch runs (ozmi.batch) against a plain loop of
extract calls in one process, resident memory per worker over many pages,
and a run on two CPUs. Prints tables; asserts nothing.

    python3 benchmarks/batch_bench.py                          # everything, sample pages
    python3 benchmarks/batch_bench.py --lang vi --pages 30
    python3 benchmarks/batch_bench.py --only memory --memory-pages 1000
    python3 benchmarks/batch_bench.py --pages-from DIR         # your own pages instead of the sample copies

Parts (--only picks one):

  scaling  The same set of pages read (1) by a plain loop of
           OcrEngine.extract in this process, whose runtime pools use every
           usable core, and (2) by read_many with 1, 2, 4 and all-cores
           workers, each worker given an equal share of the cores (its
           engine's thread count), and with one thread per worker. Times are
           wall clock from the first call to the last record, workers' start
           included; pages/s and the ratio to the loop.
  memory   One worker reads --memory-pages pages; its resident set size
           (VmRSS) is sampled as it goes.
  cpuset   This process's loop and a two-worker batch run in a child process
           limited to two CPUs (os.sched_setaffinity, as taskset does):
           seconds per page and what the run wrote on stderr.

Pages: copies of samples/page.png (en) or samples/page_vi.png (vi), as hard
links in a temporary folder, unless --pages-from gives a folder. Other work on
the machine moves every figure: the load average is printed at the start and
the end.
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

ROOT = Path(__file__).resolve().parent.parent
SAMPLES = {"en": ROOT / "samples" / "page.png", "vi": ROOT / "samples" / "page_vi.png"}


def load() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def page_set(args: argparse.Namespace, folder: Path) -> List[str]:
    if args.pages_from:
        from ozmi.batch import expand_inputs

        return expand_inputs([args.pages_from])[: args.pages]
    source = SAMPLES[args.lang]
    names = []
    for i in range(args.pages):
        name = folder / f"page-{i:05d}{source.suffix}"
        os.link(source, name)
        names.append(str(name))
    return names


def plain_loop(pages: Sequence[str], weights: str, lang: str) -> float:
    import _ozmi_core

    engine = _ozmi_core.OcrEngine(os.fsencode(weights))
    start = time.perf_counter()
    for page in pages:
        engine.extract(os.fsencode(page), lang)
    return time.perf_counter() - start


def batch_run(pages: Sequence[str], weights: str, lang: str, workers: int, threads: Optional[int]) -> float:
    from ozmi.batch import read_many

    start = time.perf_counter()
    failed = sum("error" in r for r in read_many(pages, workers=workers, threads=threads, lang=lang,
                                                  weights=weights, ordered=False))
    elapsed = time.perf_counter() - start
    if failed:
        print(f"  warning: {failed} pages failed", file=sys.stderr)
    return elapsed


def scaling(args: argparse.Namespace, pages: List[str]) -> None:
    from ozmi.batch import usable_cpus

    cores = len(usable_cpus())
    rows = [("plain loop, one process", cores, lambda: plain_loop(pages, args.weights, args.lang))]
    counts = sorted({1, 2, 4, cores} & set(range(1, cores + 1)))
    for workers in counts:
        share = max(1, cores // workers)
        rows.append((f"read_many {workers} x {share} threads", workers * share,
                     lambda w=workers, t=share: batch_run(pages, args.weights, args.lang, w, t)))
        if share > 1 and workers > 1:
            rows.append((f"read_many {workers} x 1 thread", workers,
                         lambda w=workers: batch_run(pages, args.weights, args.lang, w, 1)))
    print(f"\nscaling: {len(pages)} pages ({args.lang}), {cores} usable CPUs, best of {args.repeat}")
    print(f"{'run':<32} {'cores':>5} {'seconds':>8} {'pages/s':>8} {'x loop':>7}")
    base = None
    for name, used, run in rows:
        seconds = min(run() for _ in range(args.repeat))
        rate = len(pages) / seconds
        base = base or rate
        print(f"{name:<32} {used:>5} {seconds:>8.2f} {rate:>8.2f} {rate / base:>7.2f}", flush=True)


def rss_mb(pid: int) -> Optional[float]:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def memory(args: argparse.Namespace, page: str) -> None:
    from ozmi.batch import read_many

    source = Path(page)
    pages = [page] * args.memory_pages
    marks = sorted({1, 10, 50, 100, 250, 500, 1000, 2000, 5000, args.memory_pages} & set(range(1, len(pages) + 1)))
    samples: Dict[int, float] = {}
    start = time.perf_counter()
    for done, _ in enumerate(read_many(pages, workers=1, threads=args.memory_threads, lang=args.lang,
                                       weights=args.weights, ordered=False), 1):
        if done in marks:
            children = multiprocessing.active_children()
            if children:
                samples[done] = rss_mb(children[0].pid) or float("nan")
    seconds = time.perf_counter() - start
    print(f"\nmemory: one worker ({args.memory_threads} threads), {len(pages)} pages of {source.name} ({args.lang}), "
          f"{seconds:.0f} s")
    print(f"{'pages read':>10} {'worker RSS MB':>14}")
    for done in marks:
        print(f"{done:>10} {samples.get(done, float('nan')):>14.1f}")
    later = [samples[m] for m in marks if m >= 100 and m in samples]
    if len(later) >= 2:
        print(f"from 100 pages on: {min(later):.1f} to {max(later):.1f} MB")


CPUSET_CHILD = """
import os, sys, time
sys.path.insert(0, sys.argv[4])
os.sched_setaffinity(0, {int(c) for c in sys.argv[3].split(",")})
import batch_bench
pages = sys.argv[5:]
lang = os.environ["BENCH_LANG"]
if sys.argv[2] == "loop":
    seconds = batch_bench.plain_loop(pages, sys.argv[1], lang)
else:
    seconds = batch_bench.batch_run(pages, sys.argv[1], lang, 2, 1)
print(seconds)
"""


def cpuset(args: argparse.Namespace, pages: List[str]) -> None:
    from ozmi.batch import usable_cpus

    cpus = usable_cpus()[:2]
    mask = ",".join(map(str, cpus))
    subset = pages[: max(4, min(len(pages), args.cpuset_pages))]
    print(f"\ncpuset: {len(subset)} pages ({args.lang}) in a child limited to CPUs {mask}")
    print(f"{'run':<28} {'s/page':>7} {'stderr bytes':>12}")
    for kind, name in (("loop", "plain loop, one process"), ("batch", "read_many 2 x 1 thread")):
        done = subprocess.run([sys.executable, "-c", CPUSET_CHILD, args.weights, kind, mask,
                               str(Path(__file__).resolve().parent), *subset],
                              capture_output=True, text=True, env={**os.environ, "BENCH_LANG": args.lang})
        if done.returncode != 0:
            print(f"{name:<28} failed: {done.stderr.strip()[-300:]}")
            continue
        print(f"{name:<28} {float(done.stdout.split()[-1]) / len(subset):>7.3f} {len(done.stderr):>12}")
        if done.stderr:
            print("  stderr: " + done.stderr.strip().splitlines()[0][:200])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--weights", help="weights folder (default: the bundled weights)")
    parser.add_argument("--lang", default="en", choices=sorted(SAMPLES))
    parser.add_argument("--pages", type=int, default=60, help="pages of the scaling and cpuset runs")
    parser.add_argument("--pages-from", metavar="DIR", help="read these pages instead of sample copies")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each row; the fastest counts")
    parser.add_argument("--memory-pages", type=int, default=1000)
    parser.add_argument("--memory-threads", type=int, default=1)
    parser.add_argument("--cpuset-pages", type=int, default=10)
    parser.add_argument("--only", choices=("scaling", "memory", "cpuset"))
    args = parser.parse_args()
    if args.weights is None:
        from ozmi import bundled_weights_dir

        args.weights = str(bundled_weights_dir())
    print(f"load average at start: {load()}")
    with tempfile.TemporaryDirectory(prefix="ozmi-batch-bench-") as tmp:
        pages = page_set(args, Path(tmp))
        if args.only in (None, "scaling"):
            scaling(args, pages)
        if args.only in (None, "cpuset"):
            cpuset(args, pages)
        if args.only in (None, "memory"):
            memory(args, pages[0])
    print(f"\nload average at end: {load()}")


if __name__ == "__main__":
    main()
