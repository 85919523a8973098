"""The trainers' shared loop (ozmi_train.loop) on a toy trainer: step budgets
and the schedule that follows them, pools of several batches, SIGTERM with
resume, the best checkpoint and the export, and the common options."""
from __future__ import annotations

import argparse
import os
import signal

import pytest
import torch

from ozmi_train import loop
from ozmi_train.trainutil import lr_at


def parse(*argv: str) -> argparse.Namespace:
    ap = argparse.ArgumentParser()
    loop.add_common_args(ap, name="toy", budget_min=50, threads=1, batch=2, lr=0.1, eval_min=1000)
    return ap.parse_args(list(argv))


class Toy(loop.Trainer):
    """A line fitted to y = 3x + 1, its batches numbered from the step a run
    starts at, so that a resumed run draws what an unbroken one would."""

    log_every = 1
    clip = 1.0
    best_start = 1.0

    def __init__(self, args, per_round=1, term_at=None, figure=0.5):
        super().__init__(args)
        self.per_round, self.term_at, self.figure = per_round, term_at, figure
        self.lrs, self.exported = [], None

    def build(self, log_file):
        self.model = torch.nn.Linear(1, 1)
        return self.model, torch.optim.Adam(self.model.parameters(), lr=self.args.lr)

    def describe(self, state):
        return "Toy"

    def prepare(self, state):
        self.k = state.step

    def pools(self, state):
        while True:
            batches = []
            for _ in range(self.per_round):
                x = torch.tensor([[self.k % 5 / 5.0], [1.0]])
                batches.append((x, 3 * x + 1))
                self.k += 1
            yield batches

    def loss(self, state, batch):
        if state.step == self.term_at:
            os.kill(os.getpid(), signal.SIGTERM)
        self.lrs.append(state.opt.param_groups[0]["lr"])
        x, y = batch
        return ((self.model(x) - y) ** 2).mean()

    def evaluate(self, state):
        return self.figure, f"figure {self.figure}"

    def export(self, state, out):
        self.exported = (out, self.model.weight.item())
        return f"exported {out}"


def test_a_step_budget_runs_its_steps_on_a_schedule_of_steps(tmp_path):
    trainer = Toy(parse("--budget-steps", "6", "--dir", str(tmp_path)))
    state = loop.run(trainer)
    assert state.step == 6
    assert trainer.lrs == [lr_at(s / 6, 0.1, step=s) for s in range(6)]
    assert torch.load(tmp_path / "last.pt", weights_only=False)["step"] == 6
    text = (tmp_path / "train.log").read_text()
    assert "Toy, budget 6 steps, seed 1" in text and "done: step 6" in text


@pytest.mark.parametrize("per_round, steps, expected", [
    (1, 4, 4),
    (3, 4, 6),  # the budget is looked at between pools: the second pool is run whole
    (3, 6, 6),
])
def test_the_budget_is_checked_between_rounds(tmp_path, per_round, steps, expected):
    state = loop.run(Toy(parse("--budget-steps", str(steps), "--dir", str(tmp_path)), per_round=per_round))
    assert state.step == expected


def test_sigterm_ends_the_step_saves_and_a_rerun_resumes_to_the_same_weights(tmp_path):
    whole = Toy(parse("--budget-steps", "6", "--dir", str(tmp_path / "whole")), per_round=2)
    loop.run(whole)

    args = parse("--budget-steps", "6", "--dir", str(tmp_path / "cut"), "--export", str(tmp_path / "toy.onnx"))
    # Terminated during the second step of a pool: that step is finished, the pool's next one is not.
    first = Toy(args, per_round=2, term_at=3)
    assert loop.run(first).step == 4
    assert torch.load(tmp_path / "cut" / "last.pt", weights_only=False)["step"] == 4
    assert first.exported is None  # the budget is not spent
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL

    second = Toy(args, per_round=2)
    assert loop.run(second).step == 6
    assert second.lrs == whole.lrs[4:]
    cut = torch.load(tmp_path / "cut" / "last.pt", weights_only=False)
    done = torch.load(tmp_path / "whole" / "last.pt", weights_only=False)
    for key, value in done["model"].items():
        assert torch.equal(cut["model"][key], value), key
    log = (tmp_path / "cut" / "train.log").read_text()
    assert "stopped: step 4" in log and "resumed at step 4" in log and "done: step 6" in log
    assert second.exported == (str(tmp_path / "toy.onnx"), done["model"]["weight"].item())


def test_stop_at_step_ends_the_run_there_and_a_rerun_without_it_goes_on_to_the_same_weights(tmp_path):
    # Mid-pool: the first step of a pool of two ends the run.
    mid = Toy(parse("--budget-steps", "6", "--stop-at-step", "3", "--dir", str(tmp_path / "mid")), per_round=2)
    assert loop.run(mid).step == 3
    whole = Toy(parse("--budget-steps", "6", "--dir", str(tmp_path / "whole")), per_round=1)
    loop.run(whole)
    cut = tmp_path / "cut"
    first = Toy(parse("--budget-steps", "6", "--stop-at-step", "3", "--dir", str(cut)), per_round=1)
    assert loop.run(first).step == 3
    assert first.lrs == whole.lrs[:3]  # the schedule of the whole budget
    assert torch.load(cut / "last.pt", weights_only=False)["step"] == 3
    second = Toy(parse("--budget-steps", "6", "--dir", str(cut)), per_round=1)
    assert loop.run(second).step == 6
    done = torch.load(tmp_path / "whole" / "last.pt", weights_only=False)
    again = torch.load(cut / "last.pt", weights_only=False)
    for key, value in done["model"].items():
        assert torch.equal(again["model"][key], value), key


@pytest.mark.parametrize("figure, kept", [(0.5, True), (2.0, False)])
def test_the_evaluation_at_the_end_keeps_a_better_figure_in_best_pt(tmp_path, figure, kept):
    loop.run(Toy(parse("--budget-steps", "3", "--dir", str(tmp_path)), figure=figure))
    assert (tmp_path / "best.pt").exists() == kept
    if kept:
        assert torch.load(tmp_path / "best.pt", weights_only=False)["extra"]["best"] == figure
    assert "step 3 t=" in (tmp_path / "train.log").read_text()


@pytest.mark.parametrize("argv, name, value", [
    ((), "budget_min", 50),
    ((), "budget_steps", 0),
    ((), "eval_min", 1000),
    (("--stop-after-min", "7"), "stop_after_min", 7),
])
def test_common_options(argv, name, value):
    assert getattr(parse(*argv), name) == value
