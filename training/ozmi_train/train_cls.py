"""Train the 0/180 degree line classifier ("classification.onnx") from scratch.

    python3 -m ozmi_train.train_cls --seed 1 --budget-min 40 --threads 1 \
        --export ~/.cache/ozmi-training/cls/classification.onnx

Every rendered crop (training fonts and texts) is used twice in its batch,
as it is and turned by 180 degrees, so the two classes are balanced and the
network cannot lean on anything but the text's orientation. Validation uses
the engine's rule: a crop is turned only when "180" wins with a probability
above 0.98; it reports the share of held-out crops that end upright and the
number of upright crops that were wrongly turned.
"""
from __future__ import annotations

import argparse
import functools
import os
import random

import cv2
import numpy as np
import torch
import torch.nn.functional as F

from . import preprocess as pp
from .cls_reading import CLASSES as READER_CLASSES, reading_labels, reading_loss
from .export import export_classifier
from .lines import LineGenerator, MixedLineSource, PageLineSource
from .loop import Trainer, add_common_args, run
from .models import (CLS_WIDTHS, CRNN_PRESETS, AngleNet, CRNNAngleNet, CRNNSeqAngleNet, conv_widths, count_params,
                     narrow_seq_classifier, separable_convs, split_crnn, widen_seq_classifier)
from .onnx_state import load_from_onnx, lstm_width, onnx_tensors
from .trainutil import autocast, check_feature_width, distill_loss, feature_loss, frozen
from .workers import WorkerSamples
from .vi_data import VietLineGenerator

ROTATE_THRESHOLD = 0.98


def pair_batch(samples, rng=None, reading_steps: int = 0):
    """Each crop as it is (label 0) and turned (label 1); with `rng`, also a
    random stretch of the same line, which costs no rendering. With
    `reading_steps`, also each row's reading target (cls_reading), None for
    the stretches, whose text is not known."""
    xs, ys, reads = [], [], []
    for s in samples:
        crops = [s.crop]
        h, w = s.crop.shape[:2]
        if rng is not None and w > 2 * h:
            cw = rng.randint(h, w)
            x0 = rng.randint(0, w - cw)
            crops.append(s.crop[:, x0:x0 + cw])
        for i, c in enumerate(crops):
            xs.append(pp.classifier_block(c))
            ys.append(0)
            xs.append(pp.classifier_block(cv2.rotate(c, cv2.ROTATE_180)))
            ys.append(1)
            if reading_steps:
                reads += [reading_labels(s.text, turned, reading_steps) if i == 0 else None
                          for turned in (False, True)]
    batch = torch.from_numpy(np.stack(xs)), torch.tensor(ys)
    return batch + (reads,) if reading_steps else batch


def evaluate(model, val_x, val_y):
    model.eval()
    with torch.no_grad():
        p = torch.softmax(model(val_x).float(), -1).numpy()
    model.train()
    y = val_y.numpy()
    turned = (p[:, 1] > p[:, 0]) & (p[:, 1] > ROTATE_THRESHOLD)
    upright_after = np.where(y == 0, ~turned, turned)
    wrongly_turned = int((turned & (y == 0)).sum())
    return float(upright_after.mean()), wrongly_turned


class Teacher:
    """A trained classifier's ONNX file, read by ONNX Runtime on each batch:
    its logits, the shift folded into the file included, are what a smaller
    classifier learns beside the labels. On the crops that it gets right by a
    hair, or wrong, they say more than the label does."""

    def __init__(self, path: str, threads: int = 1):
        import onnxruntime as ort
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        self.session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
        self.input = self.session.get_inputs()[0].name

    def logits(self, x: torch.Tensor) -> torch.Tensor:
        out = self.session.run(None, {self.input: x.float().numpy()})[0]
        return torch.from_numpy(out)


def batch_loss(model, x, y, targets=None, read_weight: float = 0.0, alone: bool = False,
               detach_vote: bool = False, teacher: torch.Tensor | None = None, distill_weight: float = 0.0,
               temperature: float = 2.0):
    """(loss, reading loss or None) of a batch from pair_batch. With `alone`,
    the reading loss trains the reader only, not the columns it reads: a
    fresh reader's first gradients are noise to a trained classifier. A model
    given a vote (with_vote) is trained on its logits with the vote in them;
    `detach_vote` keeps the classification loss off the reader. With the
    `teacher`'s logits for the batch, distill_loss of the model's logits,
    weighted by `distill_weight`, is added to the cross entropy."""
    if not targets:
        logits, reading = model(x), None
    else:
        f = model.columns(x)
        logits = model.logits(f, detach_vote)
        reading = reading_loss(model.reader(f.detach() if alone else f), targets)
    loss = F.cross_entropy(logits.float(), y)
    if teacher is not None and distill_weight > 0:
        loss = loss + distill_weight * distill_loss(logits, teacher, temperature)
    return (loss, None) if reading is None else (loss + read_weight * reading, reading)


def crop_source(seed: int, line_max_chars: int = 50, upper_share: float = 0.0, page_share: float = 0.0,
                vi_share: float = 0.0, hard_share: float = 0.0, shape_share: float = 0.0,
                faint_page_share: float = 0.0):
    """The upright training crops: rendered English lines, mixed with page lines
    by `page_share`, and the same two Vietnamese sources by `vi_share`. A share
    `faint_page_share` of the English pages is drawn among the generator's faint
    pages (median line contrast below 20 levels)."""
    gen = LineGenerator("train", "en", seed=seed, max_chars=line_max_chars, upper_share=upper_share)
    gen.set_hard_share(hard_share, seed)
    gen.set_shape_share(shape_share, seed)
    if page_share > 0:
        # Page lines bring what the engine hands the classifier on real pages:
        # body lines of up to 150 characters squeezed into 192 columns, small
        # damaged text, headings in bold condensed faces.
        pages = PageLineSource("train", "en", seed=seed + 1, max_chars=200)
        pages.set_faint_share(faint_page_share, seed + 1)
        gen = MixedLineSource(gen, pages, page_share, seed=seed)
    if vi_share > 0:
        # Own seeds for the Vietnamese streams, so that the English ones stay as they were.
        vi = VietLineGenerator("train", seed=seed + 11, max_chars=line_max_chars)
        if page_share > 0:
            vi = MixedLineSource(vi, PageLineSource("train", "vi", seed=seed + 12, max_chars=200), page_share,
                                 seed=seed + 13)
        gen = MixedLineSource(gen, vi, vi_share, seed=seed + 14)
    return gen


def seq_classifier_state(path: str) -> dict:
    """The state of a trained crnn-seq classifier, from its checkpoint or its
    ONNX export, whatever its LSTM width and convolution widths."""
    if not path.endswith(".onnx"):
        return torch.load(path, map_location="cpu", weights_only=False)["model"]
    tensors = onnx_tensors(path)
    model = CRNNSeqAngleNet(conv_widths(tensors), hidden=lstm_width(tensors), separable=separable_convs(tensors))
    load_from_onnx(model, [path])
    return model.state_dict()


def teacher_classifier(path: str) -> CRNNSeqAngleNet:
    """A trained crnn-seq classifier (checkpoint or ONNX file) in PyTorch, in
    eval mode, its gradients off. Its reader, if it has one, is left out:
    the teacher's logits are its head's."""
    state = {k: v for k, v in seq_classifier_state(path).items() if not k.startswith("reader.")}
    model = CRNNSeqAngleNet(conv_widths(state), hidden=lstm_width(state), steps=96,
                            separable=separable_convs(state))
    model.load_state_dict(state)
    return frozen(model)


class ClassifierTrainer(Trainer):
    """Rendered crops, each upright and turned; the held-out figures are the
    crops upright after the engine's rule and the upright crops it turns."""

    loss_decay = 0.98
    loss_digits = 4
    log_every = 50
    best_start = (0.0, 10 ** 9)  # (share upright after, upright crops turned)

    def build(self, log_file):
        args = self.args
        if args.arch == "crnn":
            model = CRNNAngleNet(CRNN_PRESETS["small"]["widths"])
        elif args.arch == "crnn-seq":
            model = CRNNSeqAngleNet(CLS_WIDTHS[args.widths], hidden=args.seq_hidden, steps=args.steps,
                                    reader=READER_CLASSES if args.read_weight > 0 else 0, separable=args.separable)
            if args.train_vote:
                model.with_vote(args.train_vote)
        else:
            model = AngleNet()
        self.model = model
        return model, torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)

    def start(self, state):
        args, model = self.args, self.model
        if args.split_from:
            fresh = split_crnn(seq_classifier_state(os.path.expanduser(args.split_from)), model)
            state.log(f"started from {args.split_from}, its convolutions {', '.join(fresh)} split in two "
                      "and trained afresh")
        elif args.narrow_from:
            narrow_seq_classifier(seq_classifier_state(os.path.expanduser(args.narrow_from)), model)
            state.log(f"started from {args.narrow_from}, convolutions narrowed to {conv_widths(model.state_dict())}")
        elif args.widen_from:
            widen_seq_classifier(seq_classifier_state(os.path.expanduser(args.widen_from)), model)
            state.log(f"started from {args.widen_from}, LSTM widened to {model.rnn.hidden_size}")
        elif args.init_from_onnx:
            # crnn-seq takes a crnn classifier's convolutions, its LSTM and head starting fresh; the
            # reader comes from a file exported with --reader-vote, and starts fresh from any other.
            fresh = load_from_onnx(model, [os.path.expanduser(args.init_from_onnx)],
                                   optional=("rnn.", "head.", "reader.") if args.arch == "crnn-seq" else ())
            state.log(f"started from {args.init_from_onnx}" + (f", {len(fresh)} tensors fresh" if fresh else ""))
        elif args.init_from_rec:
            rec = torch.load(os.path.expanduser(args.init_from_rec), map_location="cpu", weights_only=False)
            model.init_from_recogniser(rec["model"])
            state.log(f"convolutions from {args.init_from_rec} (recogniser step {rec['step']})")

    def resume(self, state):
        state.best = tuple(state.best)

    def describe(self, state):
        return f"{type(self.model).__name__} {count_params(self.model)} parameters"

    def prepare(self, state):
        args = self.args
        seed = args.seed * 1000003 + state.step
        make_source = functools.partial(crop_source, line_max_chars=args.line_max_chars,
                                        upper_share=args.upper_share, page_share=args.page_share,
                                        vi_share=args.vi_share, hard_share=args.hard_share,
                                        shape_share=args.shape_share, faint_page_share=args.faint_page_share)
        self.workers = WorkerSamples(make_source, seed, args.workers, args.batch) if args.workers > 0 else None
        self.gen = make_source(seed) if self.workers is None else None
        self.rng = random.Random(args.seed * 7919 + state.step)
        val_gen = LineGenerator("heldout", "en", seed=616161, max_chars=50)
        val = [val_gen.sample() for _ in range(args.val_lines)]
        if args.val_page_lines:
            val_pages = PageLineSource("heldout", "en", seed=616162, max_chars=10 ** 6)
            val += [val_pages.sample() for _ in range(args.val_page_lines)]
            if args.vi_share > 0:
                val_vi = PageLineSource("heldout", "vi", seed=616163, max_chars=10 ** 6)
                val += [val_vi.sample() for _ in range(args.val_page_lines)]
        self.val_x, self.val_y = pair_batch(val)
        self.read_avg = None
        self.teacher = self.teacher_net = None
        if args.feature_weight > 0:
            # The teacher's convolutions' output too: the teacher runs in
            # PyTorch, and the model's own is caught on its way to the LSTM.
            self.teacher_net = teacher_classifier(os.path.expanduser(args.teacher))
            check_feature_width(self.teacher_net.rnn.input_size, self.model.rnn.input_size, "classifier")
            self.model.cnn.register_forward_hook(lambda module, inputs, out: setattr(self, "features", out))
        elif args.teacher:
            self.teacher = Teacher(os.path.expanduser(args.teacher))

    def pools(self, state):
        args = self.args
        while True:
            crops = self.workers.take() if self.workers is not None else [self.gen.sample() for _ in range(args.batch)]
            yield [pair_batch(crops, self.rng, self.model.steps if args.read_weight > 0 else 0)]

    def loss(self, state, batch):
        x, y, *targets = batch
        teacher = self.teacher.logits(x) if self.teacher is not None else None
        if self.teacher_net is not None:
            with torch.no_grad(), autocast():
                taught = self.teacher_net.cnn(x)
                teacher = self.teacher_net.logits(self.teacher_net.read_columns(taught))
        with autocast():
            loss, reading = batch_loss(self.model, x, y, targets[0] if targets else None, self.args.read_weight,
                                       alone=state.clock.elapsed < self.args.read_warmup_min * 60,
                                       detach_vote=self.args.train_vote_detach, teacher=teacher,
                                       distill_weight=self.args.distill_weight,
                                       temperature=self.args.distill_temperature)
        if self.teacher_net is not None:
            loss = loss + self.args.feature_weight * feature_loss(self.features, taught)
        if reading is not None:
            r = reading.item()
            self.read_avg = r if self.read_avg is None else 0.98 * self.read_avg + 0.02 * r
        return loss

    def step_log(self, state):
        return (f" (reading {self.read_avg:.3f})" if self.read_avg is not None else ""), ""

    def evaluate(self, state):
        acc, wrong = evaluate(self.model, self.val_x, self.val_y)
        return (acc, wrong), f"held-out: upright after classifier {acc:.4f}, upright crops turned {wrong}"

    def better(self, figure, best):
        # Fewest wrongly turned upright crops first, then most crops upright.
        return (-figure[1], figure[0]) > (-best[1], best[0])

    def extra(self, state):
        # The export rebuilds the network from this: the steps are not in its weights.
        return {"steps": self.args.steps, "vote": self.args.train_vote}

    def summary(self, state):
        return f", best {state.best}"

    def close(self):
        if self.workers is not None:
            self.workers.close()

    def export(self, state, out):
        export_classifier(self.model, out)
        return f"exported {out}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_args(ap, name="cls", budget_min=40, threads=1, batch=16, lr=2e-3, eval_min=5,
                    batch_help="crops per step; each also turned, so twice the rows")
    ap.add_argument("--init-from-onnx", default="",
                    help="shipped ONNX weights to start a new run from (ignored when --dir holds a checkpoint "
                         "to resume); give the new run its own --seed so it sees new data")
    ap.add_argument("--val-lines", type=int, default=500)
    ap.add_argument("--arch", choices=["angle", "crnn", "crnn-seq"], default="angle",
                    help="angle: the small AngleNet; crnn: the recogniser's convolutions with a two-way head; "
                         "crnn-seq: the same convolutions with a small LSTM over the columns (--init-from-onnx "
                         "takes a crnn classifier's convolutions)")
    ap.add_argument("--seq-hidden", type=int, default=48,
                    help="crnn-seq: LSTM units per direction (48: 0.45 M parameters, 1.8 MB as float32; "
                         "96: 0.63 M, 1.3 MB stored as float16 with export_ckpt --half)")
    ap.add_argument("--steps", type=int, choices=[48, 96], default=48,
                    help="crnn-seq only: columns the LSTM reads (CRNNSeqAngleNet); 96 for long lines "
                         "squeezed into the 192 columns, at about 1.5 times the work of a step")
    ap.add_argument("--read-weight", type=float, default=0.0,
                    help="crnn-seq only: weight of the reading loss (cls_reading), a reader on the LSTM's "
                         "columns that spells each line upright or turned; 0 trains without it")
    ap.add_argument("--read-warmup-min", type=float, default=0.0,
                    help="for this many minutes of the run, the reader learns alone: its loss does not "
                         "reach the classifier's own weights (for a reader started fresh on a trained file)")
    ap.add_argument("--train-vote", type=float, default=0.0,
                    help="with --read-weight: train and validate the classifier with the reader's vote of this "
                         "weight in its \"180\" logit (export it with export_ckpt --reader-vote of the same "
                         "weight); 0 trains the head alone")
    ap.add_argument("--train-vote-detach", action="store_true",
                    help="with --train-vote: the classification loss does not reach the reader through the vote")
    ap.add_argument("--widen-from", default="",
                    help="crnn-seq: a trained crnn-seq classifier (.pt checkpoint or exported ONNX file) with "
                         "a narrower LSTM; the new run starts out giving exactly its logits, with a fresh "
                         "optimiser and schedule (ignored when --dir holds a checkpoint to resume)")
    ap.add_argument("--widths", choices=sorted(CLS_WIDTHS), default="small",
                    help="crnn-seq: convolution widths (models.CLS_WIDTHS); slim has 0.41 of small's work per "
                         "crop, mid 0.69")
    ap.add_argument("--separable", action="store_true",
                    help="crnn-seq: every convolution but the first and the last split into a 3 x 3 filter per "
                         "channel and a 1 x 1 mix (models.sep_conv_bn), about a fifth of the work per crop; "
                         "it starts from random weights or its own kind's ONNX file")
    ap.add_argument("--narrow-from", default="",
                    help="crnn-seq: a trained crnn-seq classifier (.pt checkpoint or exported ONNX file) with wider "
                         "convolutions and the same LSTM width; each layer keeps its most strongly scaled "
                         "channels (models.narrow_seq_classifier), with a fresh optimiser and schedule "
                         "(ignored when --dir holds a checkpoint to resume)")
    ap.add_argument("--init-from-rec", default="", help="recogniser checkpoint whose convolutions start the crnn arch")
    ap.add_argument("--page-share", type=float, default=0.0,
                    help="share of training crops cut out of generated pages (the rest are single rendered lines)")
    ap.add_argument("--upper-share", type=float, default=0.0,
                    help="share of rendered lines set in capitals on top of the text's own: long capital lines, "
                         "with no ascenders or descenders to go by, are the classifier's commonest long-line miss")
    ap.add_argument("--line-max-chars", type=int, default=50,
                    help="longest single rendered line; page lines keep their own lengths up to 200")
    ap.add_argument("--val-page-lines", type=int, default=0,
                    help="held-out page lines added to the validation set, so that the best checkpoint is "
                         "also judged on the long squeezed lines the rendered validation lines lack")
    ap.add_argument("--hard-share", type=float, default=0.0,
                    help="share of rendered English lines given faded ink or heavy blur beyond the usual damage")
    ap.add_argument("--vi-share", type=float, default=0.0,
                    help="share of training crops drawn from Vietnamese lines and pages (with the same page share); "
                         "their marks stack above the letters, so an upright line's profile differs from English")
    ap.add_argument("--shape-share", type=float, default=0.0,
                    help="share of rendered English lines whose glyphs are slanted, stretched or reweighed: "
                         "the upside-down lines left unturned are mostly in faces unlike any training face")
    ap.add_argument("--faint-page-share", type=float, default=0.0,
                    help="share of the English pages that page lines are cut from drawn among the generator's "
                         "faint pages: a faint short upright line is what a classifier keen to turn lines turns "
                         "wrongly")
    ap.add_argument("--workers", type=int, default=0,
                    help="processes rendering training crops ahead of the steps (0: in line, as before)")
    ap.add_argument("--teacher", default="",
                    help="a trained classifier's ONNX file (a wider one, typically the shipped file): its logits "
                         "on each batch are learnt beside the labels (distill_loss), on one thread of its own")
    ap.add_argument("--distill-weight", type=float, default=1.0,
                    help="with --teacher: weight of the distillation loss beside the cross entropy")
    ap.add_argument("--distill-temperature", type=float, default=2.0,
                    help="with --teacher: temperature both logits are softened by")
    ap.add_argument("--split-from", default="",
                    help="with --separable: a trained crnn-seq classifier with whole convolutions and the same "
                         "widths (.pt or ONNX); the run starts with its first and last convolutions, LSTM and "
                         "head, the split convolutions fresh (models.split_crnn)")
    ap.add_argument("--feature-weight", type=float, default=0.0,
                    help="with --teacher (a crnn-seq of the same widths, read at 96 steps): weight of the "
                         "squared difference of the convolutions' output from the teacher's (feature_loss), "
                         "how a --split-from run's copied LSTM gets the features it was trained on")
    args = ap.parse_args()
    if args.arch == "crnn-seq":
        if args.train_vote and not args.read_weight:
            ap.error("--train-vote needs the reader: give --read-weight")
    elif args.steps != 48 or args.read_weight or args.train_vote:
        ap.error("--steps, --read-weight and --train-vote apply to --arch crnn-seq")
    if (args.widen_from or args.narrow_from or args.widths != "small") and args.arch != "crnn-seq":
        ap.error("--widen-from, --narrow-from and --widths apply to --arch crnn-seq")
    if args.separable and (args.arch != "crnn-seq" or args.widen_from or args.narrow_from or args.init_from_rec):
        ap.error("--separable applies to --arch crnn-seq, started from random weights, --init-from-onnx "
                 "or --split-from")
    if args.split_from and not args.separable:
        ap.error("--split-from makes a --separable classifier")
    if args.split_from and args.init_from_onnx:
        ap.error("start from --split-from or --init-from-onnx, not both")
    if args.feature_weight and (not args.teacher or args.steps != 96):
        ap.error("--feature-weight needs a --teacher and --steps 96")
    if args.widen_from and args.narrow_from:
        ap.error("start from --widen-from or --narrow-from, not both")
    run(ClassifierTrainer(args))


if __name__ == "__main__":
    main()
