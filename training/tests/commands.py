"""Runs the package's commands (`python3 -m ozmi_train.NAME`) as a user would,
in a child process that imports this checkout's package."""
from __future__ import annotations

import subprocess

import torch

from ozmi_train.repo import command, command_env
from ozmi_train.trainutil import save


def run(name: str, *args: str, check: bool = False) -> subprocess.CompletedProcess:
    """Runs `python3 -m ozmi_train.NAME ARGS`, its output captured as text."""
    return subprocess.run(command(name, *args), capture_output=True, text=True, env=command_env(), check=check)


def export_ckpt(*args: str) -> str:
    """Runs `ozmi_train.export_ckpt ARGS`; fails the test with its error output
    unless it succeeds, and returns what it printed."""
    done = run("export_ckpt", *args)
    assert done.returncode == 0, done.stderr
    return done.stdout


def export_seq_classifier(net, tmp_path, steps: int) -> str:
    """Saves the sequence classifier `net` as a training checkpoint that says
    it read `steps` columns, exports that with `export_ckpt cls-seq`, and
    returns the ONNX file's path."""
    ck = str(tmp_path / "last.pt")
    save(ck, net, torch.optim.SGD(net.parameters(), lr=0.1), 10, 60.0, {"best": (0.9, 0), "steps": steps})
    out = str(tmp_path / "classification.onnx")
    export_ckpt("cls-seq", ck, out)
    return out
