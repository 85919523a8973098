"""Many inputs at once: one engine per worker process, results as JSON lines.

The extension module holds the interpreter lock for the whole of a call, so
threads cannot read two pages at the same time; parallel work needs processes.
Each worker process builds one engine, reads its inputs one after the other and
sends one record per input back:

    {"input": "scan-001.png", "regions": [{"text": "...", "confidence": 0.98, "box": [[x, y], ...]}, ...]}
    {"input": "scan-002.png", "error": "Cannot read image: scan-002.png"}

`read_many` is the Python interface; `run` serves the ``ozmi`` command's batch
options (``--workers``, ``--output``, ``--resume``, ``--from``, ``--scheduler``).

Cores. Every worker is pinned to its own share of the cores the process may run
on, and the engine sizes ONNX Runtime's pool to the cores of its worker, so N
workers with T threads each use N x T cores without crowding one another. The
default is one worker per usable CPU with one thread each: a page's model runs
are small and many, and one thread per page spends the least CPU time on each
(benchmarks/batch_bench.py has the figures).
"""
from __future__ import annotations

import glob
import importlib
import itertools
import json
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
from collections import deque
from pathlib import Path
from typing import (IO, Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Sized, Tuple,
                    Union)

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Record = Dict[str, Any]

# File name endings that a folder given as input is searched for (what
# OpenCV's image reader decodes).
IMAGE_SUFFIXES = frozenset({".png", ".jpg", ".jpeg", ".jpe", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".jp2",
                            ".pbm", ".pgm", ".ppm", ".pnm", ".sr", ".ras"})

# Inputs sent ahead to each worker, so that it never waits for the next one.
_PREFETCH = 2
# Seconds a worker is given to finish after the end of the run before it is stopped.
_STOP_GRACE = 5.0


def usable_cpus() -> List[int]:
    """The CPUs this process may run on, in ascending order."""
    return sorted(os.sched_getaffinity(0))


def default_workers(threads: Optional[int] = None, inputs: Optional[int] = None) -> int:
    """As many workers as the usable CPUs hold at `threads` each (default: one
    worker per CPU, each running its engine on one thread), but no more than
    there are `inputs`."""
    workers = max(1, len(usable_cpus()) // max(1, threads or 1))
    return workers if inputs is None else max(1, min(workers, inputs))


def core_groups(cpus: Sequence[int], workers: int, threads: Optional[int] = None) -> List[List[int]]:
    """The CPUs each of `workers` workers is pinned to: `threads` consecutive
    CPUs each (default: an equal share, at least one), taken in turn from
    `cpus` and wrapping around when workers x threads exceeds them."""
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    if not cpus:
        raise ValueError("no CPUs to run on")
    per_worker = max(1, len(cpus) // workers) if threads is None else threads
    if per_worker < 1:
        raise ValueError(f"threads must be at least 1, not {per_worker}")
    per_worker = min(per_worker, len(cpus))
    return [[cpus[(w * per_worker + k) % len(cpus)] for k in range(per_worker)] for w in range(workers)]


def input_name(path: PathLike) -> str:
    """The input as the records name it: a str, with undecodable bytes of a
    file name kept as the file system's surrogate escapes."""
    return os.fsdecode(os.fspath(path))


def read_record(engine: Any, path: PathLike, lang: str, save_annotated: bool = False) -> Record:
    """The record of one input read with `engine`: its regions, or the error
    that stopped it. Never raises for a failure of the input itself."""
    name = input_name(path)
    if not os.path.isfile(path):
        return {"input": name, "error": f"image not found: {name}"}
    try:
        regions = engine.extract(os.fsencode(path), lang, save_annotated=save_annotated, return_dict=True)
    except Exception as error:  # whatever stops one input is that input's record, not the run's end
        return {"input": name, "error": str(error) or type(error).__name__}
    return {"input": name, "regions": [{"text": r["text"], "confidence": r["confidence"],
                                        "box": [list(point) for point in r["box"]]} for r in regions]}


def encode_record(record: Record) -> bytes:
    """One JSON line. Text stays readable UTF-8; a character that UTF-8 cannot
    carry (the surrogate escape of an undecodable file-name byte) is written as
    its JSON escape, so that the line is valid and reads back to the same name."""
    return (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8", "backslashreplace")


# ---------------------------------------------------------------- workers


def _worker_main(cpus: Sequence[int], weights: str, lang: str, save_annotated: bool,
                 conn: multiprocessing.connection.Connection) -> None:
    # Ctrl-C is the parent's to handle: it stops the workers itself, once the
    # records it has are written.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if cpus:
        os.sched_setaffinity(0, cpus)
    import _ozmi_core  # after pinning: the engine sizes its thread pools from the mask

    engine = _ozmi_core.OcrEngine(os.fsencode(weights))
    while True:
        try:
            task = conn.recv()
        except (EOFError, OSError):  # the parent is gone
            return
        if task is None:
            return
        index, path = task
        record = read_record(engine, path, lang, save_annotated)
        try:
            conn.send((index, record))
        except OSError:  # the parent is gone
            return


class _Worker:
    """One worker process, its end of the pipe and the inputs it holds, oldest first."""

    def __init__(self, context: Any, cpus: Sequence[int], weights: str, lang: str, save_annotated: bool):
        self.cpus = list(cpus)
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(self.cpus, weights, lang, save_annotated, child),
                                       daemon=True)
        # SIGINT blocked while the child starts, so that Ctrl-C in that moment
        # cannot interrupt its start-up; the child inherits the blocked signal
        # and ignores it from then on.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            self.process.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
        child.close()
        self.held: Deque[Tuple[int, str]] = deque()

    def send(self, index: int, path: str) -> None:
        self.conn.send((index, path))
        self.held.append((index, path))

    def stop(self, wait: bool) -> None:
        if wait:
            try:
                self.conn.send(None)
            except OSError:
                pass
            self.process.join(_STOP_GRACE)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()


def _died(worker: _Worker) -> str:
    worker.process.join()
    code = worker.process.exitcode
    how = f"signal {-code}" if code is not None and code < 0 else f"exit status {code}"
    return f"worker process died ({how}) while reading this input"


def _pool_records(paths: Iterable[Tuple[int, str]], weights: str, lang: str, workers: int, threads: Optional[int],
                  save_annotated: bool) -> Iterator[Tuple[int, Record]]:
    """(index, record) pairs as the workers finish them. A worker that dies
    costs only the input it was reading, which gets an error record; the
    inputs sent ahead to it go to its replacement."""
    pending = iter(paths)
    first = next(pending, None)
    if first is None:  # nothing to read: no worker to start
        return
    pending = itertools.chain([first], pending)
    context = multiprocessing.get_context("spawn")
    groups = core_groups(usable_cpus(), workers, threads)
    returned: Deque[Tuple[int, str]] = deque()

    def next_task() -> Optional[Tuple[int, str]]:
        return returned.popleft() if returned else next(pending, None)

    pool: List[_Worker] = []
    finished = False
    try:
        pool = [_Worker(context, group, weights, lang, save_annotated) for group in groups]
        exhausted = False
        while True:
            for worker in pool:
                while not exhausted and len(worker.held) < _PREFETCH:
                    task = next_task()
                    if task is None:
                        exhausted = True
                    else:
                        worker.send(*task)
            busy = [w for w in pool if w.held]
            if not busy:
                finished = True
                return
            ready = set(multiprocessing.connection.wait([w.conn for w in busy] + [w.process.sentinel for w in busy]))
            for slot, worker in enumerate(pool):
                if worker.conn not in ready and worker.process.sentinel not in ready:
                    continue
                gone = False
                try:
                    while worker.held and worker.conn.poll():
                        index, record = worker.conn.recv()
                        worker.held.popleft()
                        yield index, record
                except (EOFError, OSError):
                    gone = True  # the pipe closed: the worker is on its way out
                if not gone and worker.process.is_alive():
                    continue
                if worker.held:
                    index, path = worker.held.popleft()  # the input it was reading
                    yield index, {"input": path, "error": _died(worker)}
                    returned.extend(worker.held)
                    exhausted = False
                worker.conn.close()
                pool[slot] = _Worker(context, worker.cpus, weights, lang, save_annotated)
    finally:
        # After the last input, workers finish and leave; after Ctrl-C or an
        # early close, what they are reading is no longer wanted.
        for worker in pool:
            worker.stop(wait=finished)


def read_many(paths: Iterable[PathLike], *, workers: Optional[int] = None, threads: Optional[int] = None,
              lang: str = "vi", weights: Optional[PathLike] = None, ordered: bool = True,
              save_annotated: bool = False) -> Iterator[Record]:
    """Reads every input in `paths` with `workers` processes (default: one per
    usable CPU, or per `threads` CPUs; never more than inputs), each running
    one engine on `threads` cores of its own (default: an equal share). Yields one record per input, in input order, or
    with ``ordered=False`` as they are finished. A failing input yields a record
    with its "error" and the run goes on. Closing the iterator early stops the
    workers.

    Workers are started afresh ("spawn"), so a script that calls this at its
    top level must do so under ``if __name__ == "__main__":``, as with any
    multiprocessing pool."""
    from ozmi import bundled_weights_dir

    if weights is None:
        weights = bundled_weights_dir()
        if weights is None:
            raise ValueError("no bundled weights in this installation; pass weights=")
    if workers is None:
        workers = default_workers(threads, len(paths) if isinstance(paths, Sized) else None)
    numbered = ((i, input_name(p)) for i, p in enumerate(paths))
    records = _pool_records(numbered, os.fsdecode(os.fspath(weights)), lang, workers, threads, save_annotated)
    yield from (_in_order(records) if ordered else (record for _, record in records))


def _in_order(pairs: Iterable[Tuple[int, Record]]) -> Iterator[Record]:
    waiting: Dict[int, Record] = {}
    upcoming = 0
    for index, record in pairs:
        waiting[index] = record
        while upcoming in waiting:
            yield waiting.pop(upcoming)
            upcoming += 1


# ---------------------------------------------------------------- inputs


def expand_inputs(items: Iterable[str], listing: Optional[IO[str]] = None) -> List[str]:
    """The inputs named on a command line, each once, in the order given: a
    file stands for itself, a folder for the image files under it (sorted,
    searched recursively), a pattern with * ? or [ ] for the files it matches
    (sorted; ** spans folders), and `listing` adds one path per line. A name
    that is none of these is kept, to be reported as not found."""
    seen: Set[str] = set()
    out: List[str] = []

    def add(path: str) -> None:
        if path not in seen:
            seen.add(path)
            out.append(path)

    def one(item: str) -> None:
        if os.path.isdir(item):
            for found in sorted(str(p) for p in Path(item).rglob("*") if p.suffix.lower() in IMAGE_SUFFIXES
                                and p.is_file()):
                add(found)
        elif not os.path.exists(item) and glob.has_magic(item):
            for found in sorted(glob.glob(item, recursive=True)):
                if os.path.isfile(found):
                    add(found)
        else:
            add(item)

    for item in items:
        one(item)
    if listing is not None:
        for line in listing:
            line = line.rstrip("\r\n")
            if line.strip():
                one(line)
    return out


# ---------------------------------------------------------------- output


def _records_in(output: Path) -> Iterator[Tuple[bytes, Optional[Record]]]:
    """Each line of `output` with its record; None for a line that is no
    record, and for a last line without its newline (cut off by a hard stop)."""
    with open(output, "rb") as lines:
        for line in lines:
            record = None
            if line.endswith(b"\n"):
                try:
                    record = json.loads(line)
                except ValueError:
                    pass
            yield line, record if isinstance(record, dict) and isinstance(record.get("input"), str) else None


def resume_state(output: Path) -> Tuple[Set[str], bool]:
    """The inputs already read into `output` (records with "regions"), and
    whether the file must be rewritten to drop what is read again: a line
    cut off by a killed run, and the records of failed inputs."""
    done: Set[str] = set()
    rewrite = False
    try:
        for _, record in _records_in(output):
            if record is not None and "regions" in record and record["input"] not in done:
                done.add(record["input"])
            else:
                rewrite = True
    except FileNotFoundError:
        pass
    return done, rewrite


def rewrite_keeping(output: Path) -> None:
    """Replaces `output`, in one step, by its first record of each input read
    ("regions"), dropping everything else."""
    temporary = output.with_name(output.name + ".partial")
    kept: Set[str] = set()
    with open(temporary, "wb") as out:
        for line, record in _records_in(output):
            if record is not None and "regions" in record and record["input"] not in kept:
                kept.add(record["input"])
                out.write(line)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, output)


def run(args: Any, weights: Path, fail: Callable[[str], int]) -> int:
    """The ``ozmi`` command's batch mode: `args` as parsed by ozmi.cli. Exit
    status 0 when every input was read, 1 when any failed, 130 after Ctrl-C."""
    try:
        if args.from_file == "-":
            inputs = expand_inputs(args.images, sys.stdin)
        elif args.from_file is not None:
            with open(args.from_file, encoding="utf-8", errors="surrogateescape") as listing:
                inputs = expand_inputs(args.images, listing)
        else:
            inputs = expand_inputs(args.images)
    except OSError as error:
        return fail(f"cannot read the list of inputs: {error}")

    if args.scheduler is not None:
        try:
            import ozmi.dask  # noqa: F401
        except ImportError as error:
            return fail(f"--scheduler needs Dask ({error}): pip install \"ozmi[dask]\"")

    output = Path(args.output) if args.output is not None else None
    if output is None:
        write = _stdout_writer()
    else:
        flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND
        if args.resume:
            done, rewrite = resume_state(output)
            if rewrite:
                rewrite_keeping(output)
            inputs = [path for path in inputs if path not in done]
        else:
            flags |= os.O_TRUNC
        try:
            fd = os.open(output, flags, 0o666)
        except OSError as error:
            return fail(f"cannot write {output}: {error.strerror}")
        write = _file_writer(fd)

    failed = 0
    try:
        tqdm = importlib.import_module("tqdm").tqdm

        # The bar goes to a terminal only; piped or logged runs stay quiet.
        with tqdm(total=len(inputs), unit="page", disable=not sys.stderr.isatty(), file=sys.stderr,
                  dynamic_ncols=True, smoothing=0.1) as bar:
            for record in _records(args, inputs, weights):
                write(record)
                failed += "error" in record
                bar.update(1)
    except KeyboardInterrupt:
        hint = f"; run again with --resume to go on" if output is not None else ""
        print(f"ozmi: interrupted{hint}", file=sys.stderr)
        return 130
    finally:
        if output is not None:
            os.close(fd)
    if failed:
        print(f"ozmi: {failed} of {len(inputs)} inputs failed", file=sys.stderr)
    return 1 if failed else 0


def _file_writer(fd: int) -> Callable[[Record], None]:
    """Appends each record in one write, so that a stop at any moment leaves
    only complete lines behind."""
    def write(record: Record) -> None:
        data = memoryview(encode_record(record))
        while data:
            data = data[os.write(fd, data):]
    return write


def _stdout_writer() -> Callable[[Record], None]:
    def write(record: Record) -> None:
        sys.stdout.buffer.write(encode_record(record))
        sys.stdout.flush()
    return write


def _records(args: Any, inputs: List[str], weights: Path) -> Iterator[Record]:
    if args.scheduler is not None:
        from ozmi import dask as ozmi_dask

        yield from ozmi_dask.read_many_on(args.scheduler, inputs, lang=args.lang, weights=args.weights,
                                          ordered=args.ordered)
        return
    yield from read_many(inputs, workers=args.workers, threads=args.threads, lang=args.lang, weights=weights,
                         ordered=args.ordered, save_annotated=args.annotate is not None)
