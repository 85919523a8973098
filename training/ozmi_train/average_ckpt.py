"""Average the weights of several checkpoints of one run into one checkpoint.

    python3 -m ozmi_train.average_ckpt A.pt B.pt C.pt --out ~/.cache/ozmi-training/avg/best.pt

Checkpoints taken along one run, late in its schedule, lie close together in
weight space, and their mean usually reads a little better than any one of
them (the noise of the last steps cancels out). The same holds for runs that
started from one checkpoint with a low learning rate and differ only in seed
or rate (the shipped Vietnamese pair is the mean of four late checkpoints from
each of two such runs). Runs from different starts need not lie near each
other at all: do not average those. The output has the format of
the trainers' own checkpoints, so `export_ckpt rec OUT.pt ...` or
`train_vi --export-only --dir DIR` (with OUT.pt saved as DIR/best.pt)
export it unchanged.

Floating-point tensors, batch-norm running statistics included, are averaged
element by element: with two checkpoints whose weight is 1.0 and 3.0 the
output holds 2.0. Integer tensors (a batch-norm layer's counter of batches)
are taken from the last checkpoint, as are its optimiser state, step and
training time, which are only kept so the file loads like any other.
"""
from __future__ import annotations

import argparse
import os
from typing import Dict, List, Sequence

import torch


def average_states(states: Sequence[Dict[str, torch.Tensor]]) -> Dict[str, torch.Tensor]:
    if not states:
        raise ValueError("no checkpoints to average")
    keys = list(states[0])
    for i, s in enumerate(states[1:], 1):
        if set(s) != set(keys):
            diff = sorted(set(s) ^ set(keys))
            raise ValueError(f"checkpoint {i} holds other tensors than checkpoint 0: {diff[:5]}")
        for k in keys:
            if s[k].shape != states[0][k].shape:
                raise ValueError(f"checkpoint {i}: {k} has shape {tuple(s[k].shape)}, "
                                 f"checkpoint 0 has {tuple(states[0][k].shape)}")
    out: Dict[str, torch.Tensor] = {}
    for k in keys:
        if states[0][k].is_floating_point():
            acc = torch.zeros_like(states[0][k], dtype=torch.float64)
            for s in states:
                acc += s[k].to(torch.float64)
            out[k] = (acc / len(states)).to(states[0][k].dtype)
        else:
            out[k] = states[-1][k].clone()
    return out


def average_files(paths: List[str], out: str) -> None:
    cks = [torch.load(os.path.expanduser(p), map_location="cpu", weights_only=False) for p in paths]
    last = cks[-1]
    merged = dict(last)
    merged["model"] = average_states([c["model"] for c in cks])
    merged["extra"] = dict(last.get("extra") or {}, averaged=list(paths))
    out = os.path.expanduser(out)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    torch.save(merged, out)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("ckpts", nargs="+")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    average_files(args.ckpts, args.out)
    print(f"averaged {len(args.ckpts)} checkpoints into {args.out}")


if __name__ == "__main__":
    main()
