"""Export a training checkpoint to ONNX without training further.

    python3 -m ozmi_train.export_ckpt det ~/.cache/ozmi-training/det/last.pt OUT/detection.onnx
    python3 -m ozmi_train.export_ckpt det python/ozmi/weights/detection.onnx OUT/detection.onnx --map-shift -0.5
    python3 -m ozmi_train.export_ckpt cls ~/.cache/ozmi-training/cls/best.pt OUT/classification.onnx
    python3 -m ozmi_train.export_ckpt cls-crnn ~/.cache/ozmi-training/cls-crnn/last.pt OUT/classification.onnx --logit-scale 1.5
    python3 -m ozmi_train.export_ckpt cls-crnn python/ozmi/weights/classification.onnx OUT/classification.onnx --logit-shift 0.5
    python3 -m ozmi_train.export_ckpt cls-seq ~/.cache/ozmi-training/cls-seq/last.pt OUT/classification.onnx
    python3 -m ozmi_train.export_ckpt cls-seq A/best.pt OUT/classification.onnx --also B/best.pt --half   # mean of two, float16 on disk
    python3 -m ozmi_train.export_ckpt cls-seq R/best.pt OUT/classification.onnx --reader-vote 0.3   # trained with --read-weight
    python3 -m ozmi_train.export_ckpt rec ~/.cache/ozmi-training/rec/best.pt OUT/recognition.onnx   # widths and split convolutions read off the weights
    python3 -m ozmi_train.export_ckpt rec R/last.pt OUT/recognition.onnx --also START.onnx --weight-mean   # a run and its start
"""
from __future__ import annotations

import argparse
import os

import torch

from .average_ckpt import average_states
from .cls_reading import CLASSES as READER_CLASSES
from .export import export_classifier, fold_logit_scale, fold_map_shift, export_detector, export_recognizer
from .models import (CRNN_PRESETS, AngleNet, CRNNAngleNet, CRNNSeqAngleNet, DBNet, MeanLogits, conv_widths, crnn_for,
                     separable_convs)
from .onnx_state import load_from_onnx, lstm_width, onnx_tensors


def recorded(ck, key: str, default):
    """What the trainer recorded in a checkpoint's extra (train_det's
    opening, train_cls's steps and vote), of the type of `default`;
    `default` for an ONNX source (ck None) or a checkpoint from before the
    trainer recorded it."""
    return default if ck is None else type(default)((ck.get("extra") or {}).get(key, default))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["det", "cls", "cls-crnn", "cls-seq", "rec"])
    ap.add_argument("ckpt")
    ap.add_argument("out")
    ap.add_argument("--size", choices=sorted(CRNN_PRESETS), default="small",
                    help="cls-crnn: the widths of the convolutions it was trained with (rec reads them off the "
                         "weights; --size is then ignored)")
    ap.add_argument("--logit-scale", type=float, default=1.0,
                    help="classifiers only: multiply the logits by this (see fold_logit_scale)")
    ap.add_argument("--logit-shift", type=float, default=0.0,
                    help="classifiers only: then add this to the \"180\" logit (see fold_logit_scale)")
    ap.add_argument("--map-shift", type=float, default=0.0,
                    help="detectors only: add this to the text logit of every cell (see fold_map_shift)")
    ap.add_argument("--opening", type=int, default=None,
                    help="detectors only: width of the row-wise opening of the map (DBNet.opened); by "
                         "default the checkpoint's own (train_det --opening), 0 for an ONNX source")
    ap.add_argument("--steps", type=int, choices=[48, 96], default=None,
                    help="cls-seq only: columns the LSTM reads (train_cls --steps); by default the "
                         "checkpoint's own, 48 for an ONNX source")
    ap.add_argument("--reader-vote", type=float, default=0.0,
                    help="cls-seq only, a checkpoint trained with train_cls --read-weight: keep its reader "
                         "and add this times its vote to the \"180\" logit (CRNNSeqAngleNet.with_vote)")
    ap.add_argument("--also", action="append", default=[], metavar="CKPT",
                    help="classifiers only: another checkpoint (or ONNX file) of the same kind; the export "
                         "gives the mean of all members' logits (MeanLogits)")
    ap.add_argument("--weight-mean", action="store_true",
                    help="with --also: export one network holding the element-wise mean of the members' "
                         "weights (average_ckpt's mean; for runs fine-tuned from one start, or a run and its "
                         "start) instead of the mean of their logits")
    ap.add_argument("--half", action="store_true",
                    help="classifiers only: store the parameters as float16 (export.store_half)")
    args = ap.parse_args()
    if (args.logit_scale != 1.0 or args.logit_shift or args.half) and not args.kind.startswith("cls"):
        ap.error("--logit-scale, --logit-shift and --half apply to the classifiers only")
    if args.also and not (args.kind.startswith("cls") or args.weight_mean):
        ap.error("--also without --weight-mean applies to the classifiers only")
    if args.weight_mean and not args.also:
        ap.error("--weight-mean needs the other members (--also)")
    if (args.map_shift or args.opening is not None) and args.kind != "det":
        ap.error("--map-shift and --opening apply to the detector only")
    if (args.steps is not None or args.reader_vote) and args.kind != "cls-seq":
        ap.error("--steps and --reader-vote apply to cls-seq only")
    torch.set_num_threads(1)
    make = {"det": DBNet, "cls": AngleNet, "cls-crnn": lambda: CRNNAngleNet(CRNN_PRESETS[args.size]["widths"]),
            "cls-seq": None, "rec": None}[args.kind]
    members, origins = [], []
    for path in [args.ckpt] + args.also:
        source = os.path.expanduser(path)
        ck = None if source.endswith(".onnx") else torch.load(source, map_location="cpu", weights_only=False)
        if args.kind == "cls-seq":  # any LSTM and convolution widths, read off the weights
            weights = onnx_tensors(source) if ck is None else ck["model"]
            hidden = lstm_width(weights)
            steps = args.steps
            if steps is None:
                steps = recorded(ck, "steps", 48)
            model = CRNNSeqAngleNet(conv_widths(weights), hidden=hidden, steps=steps,
                                    reader=READER_CLASSES if args.reader_vote else 0,
                                    separable=separable_convs(weights))
            trained_vote = recorded(ck, "vote", 0.0)
            if trained_vote and not args.reader_vote:
                # Its head learnt to add to the vote: alone, it is not a classifier.
                ap.error(f"{source} was trained with a vote of {trained_vote}: export it with --reader-vote")
            if args.reader_vote:
                if ck is None or "reader.weight" not in ck["model"]:
                    ap.error(f"--reader-vote: {source} holds no reader (train_cls --read-weight)")
                model.with_vote(args.reader_vote)
        elif args.kind == "rec":  # widths, LSTM and split convolutions read off the weights
            weights = onnx_tensors(source) if ck is None else ck["model"]
            model = crnn_for(weights)
        elif args.kind == "det":  # with or without the refining branch, read off the weights
            keys = onnx_tensors(source) if ck is None else ck["model"]
            opening = args.opening
            if opening is None:
                opening = recorded(ck, "opening", 0)
            model = DBNet(refine=any(k.startswith(("refine.", "net.refine.")) for k in keys), opening=opening)
        else:
            model = make()
        if ck is None:  # an exported file, e.g. shipped weights whose checkpoint is gone
            # An exported detector holds the net inside its probability wrapper, as "net.".
            load_from_onnx(model, [source], prefix="net." if args.kind == "det" else "")
            origins.append(f"from {source}")
        else:
            # The classifier's reader (train_cls --read-weight) stays only to vote.
            model.load_state_dict({k: v for k, v in ck["model"].items()
                                   if getattr(model, "reader", None) is not None or not k.startswith("reader.")})
            origins.append(f"step {ck['step']}, {ck['elapsed'] / 60:.1f} min trained")
        members.append(model.eval())
    if args.weight_mean:
        members[0].load_state_dict(average_states([m.state_dict() for m in members]))
        model = members[0].eval()
    else:
        model = MeanLogits(members).eval() if len(members) > 1 else members[0]
    origin = "; ".join(origins)
    if args.logit_scale != 1.0 or args.logit_shift:
        model = fold_logit_scale(model, args.logit_scale, args.logit_shift)
    if args.map_shift:
        model = fold_map_shift(model, args.map_shift)
    if args.kind.startswith("cls"):
        export_classifier(model, args.out, half=args.half)
    else:
        {"det": export_detector, "rec": export_recognizer}[args.kind](model, args.out)
    scale = f", logits x {args.logit_scale:g}" if args.logit_scale != 1.0 else ""
    scale += f", {args.logit_shift:+g} on \"180\"" if args.logit_shift else ""
    scale += f", map logits {args.map_shift:+g}" if args.map_shift else ""
    scale += f", opened over {model.opening} cells" if getattr(model, "opening", 0) else ""
    scale += (f", weights the mean of {len(members)}" if args.weight_mean
              else f", mean of {len(members)}" if len(members) > 1 else "")
    scale += f", the reader's vote x {args.reader_vote:g}" if args.reader_vote else ""
    scale += ", float16 on disk" if args.half else ""
    print(f"{args.out}: {origin}{scale}, {os.path.getsize(args.out)} bytes")


if __name__ == "__main__":
    main()
