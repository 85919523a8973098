#!/usr/bin/env python3
"""Export a training checkpoint to ONNX without training further.

    python3 training/export_ckpt.py det ~/.cache/ozmi-training/det/last.pt OUT/detection.onnx
    python3 training/export_ckpt.py cls ~/.cache/ozmi-training/cls/best.pt OUT/classification.onnx
    python3 training/export_ckpt.py cls-crnn ~/.cache/ozmi-training/cls7/last.pt OUT/classification.onnx --logit-scale 1.5
    python3 training/export_ckpt.py cls-crnn python/ozmi/weights/classification.onnx OUT/classification.onnx --logit-shift 0.5
    python3 training/export_ckpt.py cls-seq ~/.cache/ozmi-training/cls-seq/last.pt OUT/classification.onnx
    python3 training/export_ckpt.py rec ~/.cache/ozmi-training/rec/best.pt OUT/recognition.onnx --size wide   # small, base or wide, as trained
"""
from __future__ import annotations

import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ozmi_train.export import export_classifier, fold_logit_scale, export_detector, export_recognizer  # noqa: E402
from ozmi_train.models import CRNN, CRNN_PRESETS, AngleNet, CRNNAngleNet, CRNNSeqAngleNet, DBNet  # noqa: E402
from ozmi_train.onnx_state import load_from_onnx  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["det", "cls", "cls-crnn", "cls-seq", "rec"])
    ap.add_argument("ckpt")
    ap.add_argument("out")
    ap.add_argument("--size", choices=sorted(CRNN_PRESETS), default="small")
    ap.add_argument("--logit-scale", type=float, default=1.0,
                    help="classifiers only: multiply the logits by this (see fold_logit_scale)")
    ap.add_argument("--logit-shift", type=float, default=0.0,
                    help="classifiers only: then add this to the \"180\" logit (see fold_logit_scale)")
    args = ap.parse_args()
    if (args.logit_scale != 1.0 or args.logit_shift) and not args.kind.startswith("cls"):
        ap.error("--logit-scale and --logit-shift apply to the classifiers only")
    torch.set_num_threads(1)
    model = {"det": DBNet, "cls": AngleNet, "cls-crnn": lambda: CRNNAngleNet(CRNN_PRESETS[args.size]["widths"]),
             "cls-seq": lambda: CRNNSeqAngleNet(CRNN_PRESETS[args.size]["widths"]),
             "rec": lambda: CRNN(**CRNN_PRESETS[args.size])}[args.kind]()
    source = os.path.expanduser(args.ckpt)
    if source.endswith(".onnx"):  # an exported file, e.g. shipped weights whose checkpoint is gone
        load_from_onnx(model, [source])
        origin = f"from {source}"
    else:
        ck = torch.load(source, map_location="cpu", weights_only=False)
        model.load_state_dict(ck["model"])
        origin = f"step {ck['step']}, {ck['elapsed'] / 60:.1f} min trained"
    model.eval()
    if args.logit_scale != 1.0 or args.logit_shift:
        model = fold_logit_scale(model, args.logit_scale, args.logit_shift)
    {"det": export_detector, "cls": export_classifier, "cls-crnn": export_classifier, "cls-seq": export_classifier,
     "rec": export_recognizer}[args.kind](model, args.out)
    scale = f", logits x {args.logit_scale:g}" if args.logit_scale != 1.0 else ""
    scale += f", {args.logit_shift:+g} on \"180\"" if args.logit_shift else ""
    print(f"{args.out}: {origin}{scale}, {os.path.getsize(args.out)} bytes")


if __name__ == "__main__":
    main()
