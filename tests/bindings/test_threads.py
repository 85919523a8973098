"""The engine on fewer cores than the machine has: a process limited to two
CPUs (as by taskset or a container's cpuset) keeps every thread of the
runtime's pools on those two, one pool thread per allowed core and model,
and writes nothing on stderr."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = """
import json, os, sys
os.sched_setaffinity(0, {int(c) for c in sys.argv[3].split(",")})
before = set(os.listdir("/proc/self/task"))
import _ozmi_core
engine = _ozmi_core.OcrEngine(sys.argv[2])
texts = engine.extract(sys.argv[1], "en")  # opens three sessions: detector, classifier, recogniser
def mask(task):
    for line in open(f"/proc/self/task/{task}/status"):
        if line.startswith("Cpus_allowed_list:"):
            return line.split()[1]
new = sorted(mask(task) for task in set(os.listdir("/proc/self/task")) - before)
print(json.dumps({"texts": texts, "main": mask(os.getpid()), "masks": new}))
"""


def test_two_cpus_keep_the_pools_on_them(engine_weights: Path, text_image: Path) -> None:
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        pytest.skip("needs a machine with more than two usable CPUs")
    two = f"{cpus[0]},{cpus[1]}"
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(text_image), str(engine_weights), two],
                          capture_output=True, encoding="utf-8", timeout=300)
    assert (done.returncode, done.stderr) == (0, "")
    result = json.loads(done.stdout)
    assert result["texts"] == ["AB"]
    # Every new thread keeps the process's mask: none is pinned to a core of
    # its own, inside the two CPUs or outside them. (Compared with the main
    # thread's mask rather than with the two CPUs, so that a machine's own
    # tools moving the whole process meanwhile do not count.)
    assert set(result["masks"]) == {result["main"]}
    # A pool of two is the caller's thread and one more, per session: three
    # sessions give three threads (and the image library may add one of its own).
    assert 3 <= len(result["masks"]) <= 4
