"""Rewrite a classification.onnx so that it also reads each crop turned by 180 degrees.

    python3 -m ozmi_train.add_turned_view python/ozmi/weights/classification.onnx OUT/classification.onnx --scale 3

The written file reports the mean of the two readings times --scale (see
ozmi_train/turned_view.py); it is checked against the original file's own two
readings before the command reports success. Measure the result with
eval_classifier, on crop sets other than the held-out ones when choosing the scale.
"""
from __future__ import annotations

import argparse
import os
import sys

from .turned_view import add_turned_view, check_turned_view


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the mean of the two readings")
    args = ap.parse_args()
    import onnx

    if os.path.abspath(args.model) == os.path.abspath(args.out):
        # The check reads the original file after the new one is written.
        print("add_turned_view: write to another file than the one read", file=sys.stderr)
        return 2
    try:
        wrapped = add_turned_view(onnx.load(args.model), args.scale)
    except ValueError as e:
        print(f"add_turned_view: {args.model}: {e}", file=sys.stderr)
        return 2
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    onnx.save(wrapped, args.out)
    err = check_turned_view(args.model, args.out, args.scale)
    print(f"{args.out}: {args.model} read both ways, mean x {args.scale:g}, "
          f"{os.path.getsize(args.out)} bytes (largest difference from the two readings {err:.1e})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
