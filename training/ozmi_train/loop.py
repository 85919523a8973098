"""The training loop of the four trainers (train_det, train_cls, train_rec,
train_vi) and the options they all take.

The loop owns what every run does the same way: the budget (minutes with
--budget-min, counted over all runs of one --dir, or optimiser steps with
--budget-steps), the learning-rate schedule (trainutil.lr_at), checkpoints
(--dir/last.pt every five minutes and at the end, resumed by rerunning the
same command), SIGTERM (the step under way is finished, last.pt saved, and
the run leaves), the evaluation every --eval-min minutes that keeps the best
figure's weights in best.pt, the step log line and the export at the end.

A trainer (a `Trainer`) supplies its network and optimiser, where a fresh
run starts from, its batches, the loss of a batch, its evaluation and its
export. Batches come in pools: a pool is what the trainer draws at once
(one batch for the detector and the classifier, a pool of similar-width
lines cut into several batches for the recognisers); the budget, the
evaluation and the checkpoints are looked at between pools, SIGTERM after
every step.
"""
from __future__ import annotations

import argparse
import math
import os
import signal
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Tuple

import torch

from .trainutil import CKPT_ROOT, Clock, StepClock, load, log, lr_at, save

# Seconds between two saves of last.pt.
SAVE_EVERY_S = 300


def add_common_args(ap: argparse.ArgumentParser, *, name: str, budget_min: float, threads: int, batch: int,
                    lr: float, eval_min: float, batch_help: Optional[str] = None,
                    export_help: Optional[str] = None) -> None:
    """The options every trainer takes, with the trainer's defaults; `name`
    names the default checkpoint folder under ~/.cache/ozmi-training."""
    ap.add_argument("--seed", type=int, default=1,
                    help="seed of the weights, the rendered data and the batch order: the same command with "
                         "the same seed gives the same run (with --threads and, for minutes, the machine's speed)")
    ap.add_argument("--budget-min", type=float, default=budget_min,
                    help="training time in minutes, all runs of one --dir together; the schedule follows the "
                         "share of it spent")
    ap.add_argument("--budget-steps", type=int, default=0,
                    help="budget in optimiser steps instead of minutes (0: minutes): the schedule then follows "
                         "the step count, so the run is the same on a slower or faster machine")
    ap.add_argument("--stop-after-min", type=float, default=0,
                    help="stop this run after so many minutes (0: no limit); rerun the command to resume")
    ap.add_argument("--stop-at-step", type=int, default=0,
                    help="stop this run once it has made so many steps (0: no limit), with the schedule of the "
                         "whole budget, and save last.pt: a run ended early, replayed step for step")
    ap.add_argument("--threads", type=int, default=threads, help="PyTorch's intra-op threads")
    ap.add_argument("--batch", type=int, default=batch, help=batch_help or "lines or crops per step")
    ap.add_argument("--lr", type=float, default=lr, help="peak learning rate of the schedule")
    ap.add_argument("--dir", default=os.path.join(CKPT_ROOT, name),
                    help="checkpoints (last.pt, best.pt) and train.log; a run resumes from its last.pt")
    ap.add_argument("--export", default="", help=export_help or "ONNX file written when the budget is spent")
    ap.add_argument("--eval-min", type=float, default=eval_min,
                    help="minutes between evaluations on the held-out set (and one at the end)")


@dataclass
class State:
    """Where a run stands: hooks read it (the step, the clock) and some set it
    (a trainer whose held-out set changed puts `best` back to its start)."""
    args: argparse.Namespace
    model: torch.nn.Module
    opt: torch.optim.Optimizer
    log_file: Any
    step: int = 0
    best: Any = None
    clock: Optional[Clock] = None  # a StepClock with --budget-steps
    extra: Dict[str, Any] = field(default_factory=dict)  # what the resumed checkpoint kept

    def log(self, msg: str) -> None:
        log(self.log_file, msg)


class Trainer:
    """What one model's training supplies to `run`. Hooks are called in this
    order: build, then start (no checkpoint) or resume, describe and
    settings (the header line), prepare, then pools of batches, each batch
    through loss and after_step, and evaluate between pools; at the end
    close, and export if the budget was spent."""

    # Smoothing and printed digits of the logged loss, steps between log lines.
    loss_decay = 0.97
    loss_digits = 3
    log_every = 20
    clip: Optional[float] = None  # gradient norm clipping
    best_start: Any = None  # the figure to beat before any evaluation
    export_best = True  # export best.pt where there is one (else last.pt)

    def __init__(self, args: argparse.Namespace):
        self.args = args

    def build(self, log_file) -> Tuple[torch.nn.Module, torch.optim.Optimizer]:
        raise NotImplementedError

    def start(self, state: State) -> None:
        """A run without a checkpoint: from scratch, or from the weights the options name."""

    def resume(self, state: State) -> None:
        """A run resumed from last.pt; `state.extra` holds what extra() saved."""

    def resume_note(self, state: State) -> str:
        return ""

    def describe(self, state: State) -> str:
        """The network, for the header line: "DBNet 815713 parameters"."""
        raise NotImplementedError

    def settings(self, state: State) -> str:
        """More of the header line, after the budget and the seed."""
        return ""

    def prepare(self, state: State) -> None:
        """Data sources (seeded from the step, so that a resumed run draws
        fresh samples) and the held-out set."""

    def pools(self, state: State) -> Iterable[Iterable[Any]]:
        """Batches, a pool at a time, for as long as the run asks."""
        raise NotImplementedError

    def loss(self, state: State, batch: Any) -> torch.Tensor:
        raise NotImplementedError

    def after_step(self, state: State, batch: Any) -> None:
        """After the optimiser's step (state.step counts it)."""

    def step_log(self, state: State) -> Tuple[str, str]:
        """Text after the loss and after the learning rate in the step log line."""
        return "", ""

    def evaluate(self, state: State) -> Tuple[Any, str]:
        """(figure, text for the log) on the held-out set."""
        raise NotImplementedError

    def better(self, figure: Any, best: Any) -> bool:
        """Is `figure` better than `best`? (Default: a lower error.)"""
        return figure < best

    def after_eval(self, state: State, extra: Dict[str, Any]) -> None:
        pass

    def extra(self, state: State) -> Dict[str, Any]:
        """What the checkpoints keep besides the best figure."""
        return {}

    def summary(self, state: State) -> str:
        """End of the last log line."""
        return ""

    def close(self) -> None:
        pass

    def export(self, state: State, out: str) -> str:
        """Writes the export from the weights in state.model; returns the log line."""
        raise NotImplementedError


def budget_text(args: argparse.Namespace) -> str:
    return f"{args.budget_steps} steps" if args.budget_steps > 0 else f"{args.budget_min} min"


def run(trainer: Trainer) -> State:
    """Trains, resuming from --dir/last.pt when there is one, until the budget
    is spent, --stop-after-min has passed or SIGTERM comes; returns the state."""
    args = trainer.args
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.dir, exist_ok=True)
    with open(os.path.join(args.dir, "train.log"), "a") as log_file:
        return _run(trainer, args, log_file)


def _run(trainer: Trainer, args: argparse.Namespace, log_file) -> State:
    model, opt = trainer.build(log_file)
    state = State(args, model, opt, log_file, best=trainer.best_start)
    last = os.path.join(args.dir, "last.pt")
    best_path = os.path.join(args.dir, "best.pt")
    already = 0.0
    if os.path.exists(last):
        ck = load(last, model, opt)
        state.step, already, state.extra = ck["step"], ck["elapsed"], ck["extra"]
        state.best = ck["extra"].get("best", trainer.best_start)
        trainer.resume(state)
        state.log(f"resumed at step {state.step}, {already / 60:.1f} min trained{trainer.resume_note(state)}")
    else:
        trainer.start(state)
    if args.budget_steps > 0:
        state.clock = StepClock(args.budget_steps, already, lambda: state.step)
    else:
        state.clock = Clock(args.budget_min * 60, already)
    clock = state.clock
    state.log(f"{trainer.describe(state)}, budget {budget_text(args)}, seed {args.seed}{trainer.settings(state)}")

    # The handler only notes the signal; the loop acts on it once the step under way is done.
    stop: List[int] = []
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: stop.append(signum))
    try:
        trainer.prepare(state)

        def extra() -> Dict[str, Any]:
            return {"best": state.best, **trainer.extra(state)}

        run_end = time.time() + args.stop_after_min * 60 if args.stop_after_min > 0 else math.inf
        model.train()
        last_save = last_eval = clock.elapsed
        avg = None
        pools = iter(trainer.pools(state))
        while not clock.done() and not stop and time.time() < run_end:
            for batch in next(pools):
                for g in opt.param_groups:
                    g["lr"] = lr_at(clock.frac, args.lr, step=state.step)
                loss = trainer.loss(state, batch)
                opt.zero_grad(set_to_none=True)
                loss.backward()
                if trainer.clip is not None:
                    torch.nn.utils.clip_grad_norm_(model.parameters(), trainer.clip)
                opt.step()
                state.step += 1
                value = loss.item()
                avg = value if avg is None else trainer.loss_decay * avg + (1 - trainer.loss_decay) * value
                trainer.after_step(state, batch)
                if args.stop_at_step and state.step >= args.stop_at_step:
                    stop.append(0)  # as SIGTERM would: this step is done, save and leave
                if state.step % trainer.log_every == 0:
                    middle, tail = trainer.step_log(state)
                    state.log(f"step {state.step} t={clock.elapsed / 60:.1f}m loss {avg:.{trainer.loss_digits}f}"
                              f"{middle} lr {opt.param_groups[0]['lr']:.2e}{tail}")
                if stop:  # SIGTERM: this step is done; save and leave
                    break
            if stop:
                break
            now = clock.elapsed
            if now - last_eval > args.eval_min * 60 or clock.done():
                figure, text = trainer.evaluate(state)
                state.log(f"step {state.step} t={now / 60:.1f}m {text}")
                if trainer.better(figure, state.best):
                    state.best = figure
                    save(best_path, model, opt, state.step, now, extra())
                trainer.after_eval(state, extra())
                last_eval = now
            if now - last_save > SAVE_EVERY_S or clock.done():
                save(last, model, opt, state.step, now, extra())
                last_save = now
        trainer.close()
        save(last, model, opt, state.step, clock.elapsed, extra())
    finally:
        signal.signal(signal.SIGTERM, previous)
    finished = clock.done()
    state.log(f"{'done' if finished else 'stopped'}: step {state.step}, {clock.elapsed / 60:.1f} min, "
              f"budget {budget_text(args)}{trainer.summary(state)}")
    if args.export and finished:
        load(best_path if trainer.export_best and os.path.exists(best_path) else last, model)
        state.log(trainer.export(state, os.path.expanduser(args.export)))
    elif args.export:
        state.log(f"not exported: the budget is not spent; rerun the command to resume and export {args.export}")
    return state
