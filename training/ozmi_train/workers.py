"""Training samples drawn in worker processes.

Rendering a line (fonts, layout, damage, the engine's crop) is pure Python and
NumPy work that a training step waits for when it is done in line; on a
machine with more cores than the network's step can use, a few processes
rendering ahead keep the step fed.

Each worker builds its own source with `make_source(worker_seed)` and hands
out chunks of `chunk` samples through its own queue; the chunks are read
round robin, worker 0, 1, ..., N-1, 0, ... For a seed and a worker count the
stream is therefore the same from run to run, whatever the workers' speeds.
Example with two workers and seed 5: chunks come from sources seeded 5 * 1009
+ 1 and 5 * 1009 + 2, alternately.

`make_source` must be picklable (a module-level function, or a
functools.partial of one): workers are spawned, not forked, so that none
inherits the trainer's OpenMP or OpenCV thread pools half set up.
"""
from __future__ import annotations

import multiprocessing as mp
import os
import queue as queue_mod
from typing import Callable, List


def worker_seed(seed: int, index: int) -> int:
    return seed * 1009 + index + 1


def _run(make_source: Callable, seed: int, chunk: int, queue, parent: int) -> None:
    import cv2
    cv2.setNumThreads(1)  # one core per worker; the trainer keeps the rest
    source = make_source(seed)
    while True:
        samples = [source.sample() for _ in range(chunk)]
        # A trainer that is killed (not stopped) cannot terminate its workers:
        # each notices its parent is gone while it waits for room in the queue.
        while True:
            try:
                queue.put(samples, timeout=2)
                break
            except queue_mod.Full:
                if os.getppid() != parent:
                    return


class WorkerSamples:
    """`take()` returns the next chunk of samples, from the next worker in turn."""

    def __init__(self, make_source: Callable, seed: int, workers: int, chunk: int, ahead: int = 3):
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
        if chunk < 1:
            raise ValueError(f"chunk must be at least 1, got {chunk}")
        ctx = mp.get_context("spawn")
        self.queues = [ctx.Queue(maxsize=ahead) for _ in range(workers)]
        me = os.getpid()
        self.procs = [ctx.Process(target=_run, args=(make_source, worker_seed(seed, i), chunk, q, me), daemon=True)
                      for i, q in enumerate(self.queues)]
        for p in self.procs:
            p.start()
        self.next = 0

    def take(self) -> List:
        q = self.queues[self.next]
        self.next = (self.next + 1) % len(self.queues)
        while True:
            try:
                return q.get(timeout=2)
            except queue_mod.Empty:  # slow, or gone: check the worker is still there
                dead = [i for i, p in enumerate(self.procs) if not p.is_alive()]
                if dead:
                    self.close()
                    raise RuntimeError(f"sample worker(s) {dead} died; see their traceback above")

    def close(self) -> None:
        for p in self.procs:
            if p.is_alive():
                p.terminate()
        for p in self.procs:
            p.join(timeout=5)

    def __enter__(self) -> "WorkerSamples":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
