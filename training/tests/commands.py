"""Runs the package's commands (`python3 -m ozmi_train.NAME`) as a user would,
in a child process that imports this checkout's package."""
from __future__ import annotations

import subprocess

from ozmi_train.repo import command, command_env


def run(name: str, *args: str, check: bool = False) -> subprocess.CompletedProcess:
    """Runs `python3 -m ozmi_train.NAME ARGS`, its output captured as text."""
    return subprocess.run(command(name, *args), capture_output=True, text=True, env=command_env(), check=check)


def export_ckpt(*args: str) -> str:
    """Runs `ozmi_train.export_ckpt ARGS`; fails the test with its error output
    unless it succeeds, and returns what it printed."""
    done = run("export_ckpt", *args)
    assert done.returncode == 0, done.stderr
    return done.stdout
