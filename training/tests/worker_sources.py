"""Tiny sample sources for test_workers.py, importable by spawned workers."""
from __future__ import annotations

import random


class CountingSource:
    """Hands out (seed, n) for its n-th sample, so a chunk tells where it came from."""

    def __init__(self, seed: int):
        self.seed, self.n = seed, 0

    def sample(self):
        self.n += 1
        return (self.seed, self.n)


class SeededSource:
    def __init__(self, seed: int):
        self.rng = random.Random(seed)

    def sample(self):
        return self.rng.random()


def broken_source(seed: int):
    raise RuntimeError("no fonts")
