"""Shared pieces of the trainers: budgets in time or steps, the learning-rate
schedule, checkpoints with resume, edit distance, the log."""
from __future__ import annotations

import contextlib
import functools
import math
import os
import time
from typing import Any, Callable, ContextManager, Dict, Optional, Sequence

import torch
import torch.nn.functional as F

from .repo import benchmark_eval

CKPT_ROOT = os.path.expanduser("~/.cache/ozmi-training")


@functools.lru_cache(maxsize=None)  # read once: autocast() asks on every step
def cpu_has_native_bf16(cpuinfo: str = "/proc/cpuinfo") -> bool:
    """True where the CPU multiplies bfloat16 in hardware (AVX-512 BF16 or AMX).

    Elsewhere PyTorch emulates bf16 and autocast costs instead of saving: on an
    AVX2-only EPYC one training step of the English recogniser took 23 s in
    bf16 against 2.5 s in float32, while a CPU with AMX ran bf16 2.2 times
    faster than float32."""
    try:
        with open(cpuinfo, encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return bool(flags & {"avx512_bf16", "amx_bf16"})
    except OSError:
        pass
    return False


def use_bf16() -> bool:
    """bf16 autocast on or off: OZMI_TRAIN_BF16=1 or 0 decides, else the CPU's flags."""
    forced = os.environ.get("OZMI_TRAIN_BF16", "")
    if forced in ("0", "1"):
        return forced == "1"
    return cpu_has_native_bf16()


def autocast() -> ContextManager:
    """The trainers' mixed precision: bf16 where the CPU computes it
    natively, plain float32 elsewhere. The models and their exports are float32
    either way."""
    if use_bf16():
        return torch.autocast("cpu", dtype=torch.bfloat16)
    return contextlib.nullcontext()


class Clock:
    """Training time that survives resumes: `elapsed` adds the time of earlier runs."""

    def __init__(self, budget_s: float, already: float = 0.0):
        self.budget = budget_s
        self.already = already
        self.start = time.time()

    @property
    def elapsed(self) -> float:
        return self.already + time.time() - self.start

    @property
    def frac(self) -> float:
        return min(1.0, self.elapsed / self.budget)

    def done(self) -> bool:
        return self.elapsed >= self.budget


class StepClock(Clock):
    """A budget in optimiser steps: the schedule follows the step count, so the
    same command gives the same run on a slower or faster machine. `elapsed`
    still counts the time of all runs, for the log and the evaluations."""

    def __init__(self, steps: int, already: float, current: Callable[[], int]):
        super().__init__(float("inf"), already)
        self.steps, self.current = steps, current

    @property
    def frac(self) -> float:
        return min(1.0, self.current() / self.steps)

    def done(self) -> bool:
        return self.current() >= self.steps


# A fresh optimiser needs this many steps of warm-up whatever the budget.
WARMUP_STEPS = 200


def lr_at(frac: float, peak: float, warmup: float = 0.03, floor: float = 0.02,
          step: Optional[int] = None) -> float:
    """Linear warm-up, then cosine decay to floor*peak at the end of the budget.

    The warm-up is a share of the budget's time and, with `step` given, also
    at least WARMUP_STEPS steps: 3 % of 100 minutes were 170 steps on a fast
    CPU but 25 on an AVX2-only one, too few for Adam's first steps at the peak
    rate (a widened recogniser went from 1.4 % to 35 % CER on its batches
    within 50 steps). Example: peak 1e-3 at step 49 and past the time's
    warm-up gives 1e-3 * 50 / 200 = 2.5e-4. A run resumed from its checkpoint
    counts its steps on, so its warm-up is not repeated."""
    if frac < warmup:
        lr = peak * max(0.05, frac / warmup)
    else:
        t = (frac - warmup) / (1 - warmup)
        lr = peak * (floor + (1 - floor) * 0.5 * (1 + math.cos(math.pi * min(1.0, t))))
    if step is not None:
        lr *= min(1.0, (step + 1) / WARMUP_STEPS)
    return lr


def save(path: str, model: torch.nn.Module, opt: torch.optim.Optimizer, step: int, elapsed: float,
         extra: Optional[Dict[str, Any]] = None) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "elapsed": elapsed,
                "extra": extra or {}}, tmp)
    os.replace(tmp, path)


def load(path: str, model: torch.nn.Module, opt: Optional[torch.optim.Optimizer] = None) -> Dict[str, Any]:
    ck = torch.load(path, map_location="cpu", weights_only=False)
    model.load_state_dict(ck["model"])
    if opt is not None:
        opt.load_state_dict(ck["opt"])
    return ck


def edit_distance(a: Sequence, b: Sequence) -> int:
    """Levenshtein distance of two sequences (benchmarks/eval.py's edit_distance)."""
    return benchmark_eval().edit_distance(a, b)


def log(fh, msg: str) -> None:
    line = time.strftime("%H:%M:%S ") + msg
    print(line, flush=True)
    if fh is not None:
        fh.write(line + "\n")
        fh.flush()


def feature_loss(student: torch.Tensor, teacher: torch.Tensor) -> torch.Tensor:
    """Mean squared difference of two feature maps of one shape, over the
    teacher's mean square: 1.0 for a student that gives zeros, whatever the
    features' scale. What a network whose convolutions were split in two
    learns from the whole one it started from (models.split_crnn), so that
    the layers it copied read what they were trained on."""
    return F.mse_loss(student.float(), teacher.float()) / teacher.float().pow(2).mean().clamp_min(1e-8)


def check_feature_width(teacher: int, student: int, what: str) -> None:
    """feature_loss compares the two last convolutions' outputs channel by
    channel: a teacher of another width is refused before the first step."""
    if teacher != student:
        raise ValueError(f"--feature-weight: the teacher's last convolution gives {teacher} channels, "
                         f"this {what}'s {student}")


def distill_loss(student: torch.Tensor, teacher: torch.Tensor, temperature: float) -> torch.Tensor:
    """T^2 KL(teacher || student) of two logits over their last axis (a
    classifier's [N, 2], a recogniser's [N, T, C] per column), both softened
    by the temperature T, averaged over all the other positions; the T^2
    keeps its gradients the size of a cross entropy's whatever T is."""
    t = temperature
    s = F.log_softmax(student.float() / t, -1).flatten(0, -2)
    q = F.log_softmax(teacher.float() / t, -1).flatten(0, -2)
    return F.kl_div(s, q, reduction="batchmean", log_target=True) * t * t


def frozen(model: torch.nn.Module) -> torch.nn.Module:
    """`model` in eval mode with its gradients off: a teacher."""
    for p in model.parameters():
        p.requires_grad_(False)
    return model.eval()
