"""Runs training/export_ckpt.py as a user would, for the tests of what it rebuilds."""
from __future__ import annotations

import os
import subprocess
import sys

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "export_ckpt.py")


def export_ckpt(*args: str) -> str:
    """Runs `export_ckpt.py ARGS`; fails the test with its error output unless
    it succeeds, and returns what it printed."""
    done = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout
