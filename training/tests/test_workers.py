"""Samples rendered in worker processes: the same stream for the same seed."""
from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time

import pytest

from ozmi_train.repo import command_env
from ozmi_train.workers import WorkerSamples, worker_seed
# The sources live in a plain module of this folder (on pytest's pythonpath):
# spawned workers import them by name, which a test module imported by
# pytest's importlib mode is not.
from worker_sources import broken_source, CountingSource, SeededSource

HERE = os.path.dirname(os.path.abspath(__file__))


def test_chunks_come_round_robin_each_from_its_own_seeded_source():
    with WorkerSamples(CountingSource, seed=5, workers=2, chunk=3) as w:
        chunks = [w.take() for _ in range(4)]
    a, b = worker_seed(5, 0), worker_seed(5, 1)
    assert (a, b) == (5 * 1009 + 1, 5 * 1009 + 2)
    assert chunks == [
        [(a, 1), (a, 2), (a, 3)],
        [(b, 1), (b, 2), (b, 3)],
        [(a, 4), (a, 5), (a, 6)],
        [(b, 4), (b, 5), (b, 6)],
    ]


def test_same_seed_gives_the_same_stream_and_another_seed_another():
    def stream(seed):
        with WorkerSamples(SeededSource, seed=seed, workers=3, chunk=4) as w:
            return [x for _ in range(6) for x in w.take()]

    first = stream(11)
    assert first == stream(11)
    assert first != stream(12)
    # The stream is exactly the per-worker generators read in turn.
    gens = [random.Random(worker_seed(11, i)) for i in range(3)]
    expected = [gens[k % 3].random() for k in range(6) for _ in range(4)]
    assert first == expected


def test_a_worker_that_fails_is_reported_instead_of_waited_for():
    w = WorkerSamples(broken_source, seed=1, workers=1, chunk=2)
    with pytest.raises(RuntimeError, match=r"worker\(s\) \[0\] died"):
        w.take()


@pytest.mark.parametrize("workers, chunk, message", [(0, 4, "workers"), (2, 0, "chunk")])
def test_bad_counts_are_refused(workers, chunk, message):
    with pytest.raises(ValueError, match=message):
        WorkerSamples(CountingSource, seed=1, workers=workers, chunk=chunk)


def test_workers_of_a_killed_trainer_exit_by_themselves(tmp_path):
    # A trainer killed with SIGKILL runs no clean-up; its workers, blocked on
    # a full queue, must notice and leave rather than linger for ever.
    script = tmp_path / "trainer.py"
    script.write_text(
        "import time\n"
        "from ozmi_train.workers import WorkerSamples\n"
        "from worker_sources import CountingSource\n"
        "if __name__ == '__main__':\n"
        "    w = WorkerSamples(CountingSource, seed=1, workers=2, chunk=1, ahead=1)\n"
        "    w.take()\n"
        "    print(' '.join(str(p.pid) for p in w.procs), flush=True)\n"
        "    time.sleep(600)\n")
    env = command_env()
    env["PYTHONPATH"] = os.pathsep.join([HERE, env["PYTHONPATH"]])
    trainer = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True, env=env)
    try:
        pids = [int(p) for p in trainer.stdout.readline().split()]
        assert len(pids) == 2
        trainer.send_signal(signal.SIGKILL)
        trainer.wait(timeout=10)
        deadline = time.time() + 20
        while time.time() < deadline and any(_alive(p) for p in pids):
            time.sleep(0.2)
        assert not any(_alive(p) for p in pids)
    finally:
        trainer.kill()
        trainer.wait()
        trainer.stdout.close()


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"  # a zombie has exited
    except FileNotFoundError:
        return False
