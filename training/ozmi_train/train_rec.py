"""Train the English CTC line recogniser ("recognition.onnx") from scratch.

    python3 -m ozmi_train.train_rec --seed 1 --budget-min 100 --threads 2 \
        --export ~/.cache/ozmi-training/rec/recognition.onnx

Lines are rendered on the fly (training fonts and texts only), turned into the
engine's crops and batched the way the engine batches: sorted by aspect
ratio, padded with zeros to max(320, 48 x widest ratio) columns. The run
stops when its budget is spent; rerunning the same command resumes from the
last checkpoint (a budget in minutes counts the time of all runs together;
ozmi_train.loop).
"""
from __future__ import annotations

import argparse
import functools
import os

import torch
import torch.nn.functional as F

from . import fonts
from . import preprocess as pp
from .export import export_recognizer
from .lines import DocLineSource, EngineBoxes, LineGenerator, MixedLineSource, PageLineSource
from .loop import Trainer, add_common_args, run
from .models import CRNN, CRNN_PRESETS, count_params, crnn_for, crnn_widths, separable_convs, split_crnn, widen_crnn
from .onnx_state import load_from_onnx, lstm_width, onnx_tensors
from .repo import BUILD, WEIGHTS
from .trainutil import autocast, check_feature_width, distill_loss, edit_distance, feature_loss, frozen, load
from .workers import WorkerSamples


def line_source(seed, max_chars, page_max_chars, page_share, hard_share, hard_min_fade, hard_texture,
                page_hard_share, shape_share, small_share=0.0, hard_dark=0.0, faint_page_share=0.0,
                faint_below=20.0, dot_share=0.0, engine_box_share=0.0, engine_detector=None, engine_tool=None,
                doc_share=0.0, margin_share=0.0, face_set=1):
    """The training lines: rendered lines, lines of receipts, forms and
    screens (`doc_share` of the rendered ones' place) and lines cut out of
    pages, each with its damage knobs, all drawn from `seed`; the rendered
    and page lines in the training faces of `face_set` (fonts.FACE_SETS)."""
    lines = LineGenerator("train", "en", seed=seed, max_chars=max_chars, face_set=face_set)
    lines.set_hard_share(hard_share, seed, hard_min_fade, hard_texture, hard_dark)
    lines.set_shape_share(shape_share, seed)
    lines.set_small_share(small_share, seed)
    lines.set_dot_share(dot_share, seed)
    lines.set_margin_share(margin_share, seed)
    if doc_share > 0:
        lines = MixedLineSource(lines, DocLineSource(seed + 5, page_max_chars, margin_share), doc_share, seed=seed + 7)
    page_lines = PageLineSource("train", "en", seed=seed + 1, max_chars=page_max_chars, face_set=face_set)
    page_lines.set_hard_share(page_hard_share, seed, hard_min_fade, hard_texture, hard_dark)
    page_lines.set_faint_share(faint_page_share, seed, faint_below)
    if engine_box_share > 0:
        page_lines.set_engine_boxes(engine_box_share, seed, EngineBoxes(engine_detector, engine_tool))
    return MixedLineSource(lines, page_lines, page_share, seed=seed)


def make_batches(samples, batch_size):
    samples = sorted(samples, key=lambda s: pp.aspect(s.crop))
    for i in range(0, len(samples), batch_size):
        chunk = samples[i:i + batch_size]
        x = pp.recognizer_batch([s.crop for s in chunk])
        yield torch.from_numpy(x), [s.text for s in chunk]


def evaluate(model, val, batch_size=6):
    model.eval()
    errs = chars = 0
    with torch.no_grad(), autocast():
        for x, texts in make_batches(val, batch_size):
            pred = model(x).float().argmax(-1).numpy()
            for p, t in zip(pred, texts):
                errs += edit_distance(pp.greedy_decode(p), t)
                chars += len(t)
    model.train()
    return errs / max(1, chars)


def narrower_state(path: str) -> dict:
    """The state of a trained recogniser (to widen, split or learn from), from
    its checkpoint or from its ONNX export (the shipped recognition.onnx keeps
    every parameter by name); the export's convolution and LSTM widths, and
    whether its convolutions are split, are read off its weights."""
    if not path.endswith(".onnx"):
        return torch.load(path, map_location="cpu", weights_only=False)["model"]
    model = crnn_for(onnx_tensors(path))
    load_from_onnx(model, [path])
    return model.state_dict()


def trained_recogniser(path: str) -> CRNN:
    """The recogniser of a checkpoint or ONNX file, in eval mode, its
    gradients off: a teacher."""
    state = narrower_state(path)
    model = crnn_for(state)
    model.load_state_dict(state)
    return frozen(model)


def new_model(preset: dict, init_seed: int | None = None) -> CRNN:
    """A CRNN with fresh weights. With `init_seed` they come from that seed on
    a side stream, leaving the global generator (and so the run's --seed) as
    it was. Runs that widen the same file with the same init seed then start
    from one model, new units and all, and their weights can be averaged: with
    seeds 84 and 85 but init seed 7 both runs' new LSTM unit 200 starts with
    the same weights, where their own seeds would give it two unrelated ones,
    and a mean of those is no unit at all."""
    if init_seed is None:
        return CRNN(**preset)
    with torch.random.fork_rng():
        torch.manual_seed(init_seed)
        return CRNN(**preset)


def batch_cer(logits: torch.Tensor, texts) -> float:
    """Character error rate of the greedy reading of a batch's logits."""
    pred = logits.float().argmax(-1).numpy()
    e = sum(edit_distance(pp.greedy_decode(p), t) for p, t in zip(pred, texts))
    return e / max(1, sum(len(t) for t in texts))


class RecogniserTrainer(Trainer):
    """Pools of rendered and page lines cut into batches of similar aspect;
    CTC loss; the held-out figure is the line CER."""

    loss_decay = 0.98
    log_every = 50
    clip = 5.0
    best_start = 1.0

    def build(self, log_file):
        args = self.args
        preset = dict(CRNN_PRESETS[args.size])
        # A run that starts from a split recogniser's file is one too.
        start = os.path.expanduser(args.init_from_onnx) if args.init_from_onnx else ""
        preset["separable"] = bool(args.separable or args.split_from
                                   or (start and separable_convs(onnx_tensors(start))))
        self.model = new_model(preset, args.init_seed)
        self.teacher = trained_recogniser(os.path.expanduser(args.teacher)) if args.teacher else None
        if args.feature_weight > 0:
            check_feature_width(self.teacher.rnn.input_size, self.model.rnn.input_size, "recogniser")
        # None: lines not grown yet; else the elapsed time at which they began to grow.
        self.ramp_start = None
        return self.model, torch.optim.AdamW(self.model.parameters(), lr=self.args.lr, weight_decay=1e-4)

    def start(self, state):
        args, model = self.args, self.model
        # A network started from earlier weights already reads: it counts as
        # grown (ramp_start ten minutes before the start).
        if args.init_from_onnx:
            load_from_onnx(model, [os.path.expanduser(args.init_from_onnx)])
            self.ramp_start = -600.0
            state.log(f"started from {args.init_from_onnx}")
        elif args.init_from_ckpt:
            load(os.path.expanduser(args.init_from_ckpt), model)
            self.ramp_start = -600.0
            state.log(f"started from {args.init_from_ckpt}")
        elif args.split_from:
            fresh = split_crnn(narrower_state(os.path.expanduser(args.split_from)), model)
            self.ramp_start = -600.0
            state.log(f"started from {args.split_from}, its convolutions {', '.join(fresh)} split in two "
                      "and trained afresh")
        elif args.widen_from:
            small = narrower_state(os.path.expanduser(args.widen_from))
            widen_crnn(small, model)
            self.ramp_start = -600.0
            state.log(f"started from {args.widen_from} ({crnn_widths(small)}, LSTM {lstm_width(small)}), widened to "
                      f"{crnn_widths(model.state_dict())}, LSTM {model.rnn.hidden_size}")

    def resume(self, state):
        self.ramp_start = state.extra.get("ramp_start")

    def describe(self, state):
        split = ", middle convolutions split" if separable_convs(self.model.state_dict()) else ""
        teacher = f", taught by {self.args.teacher}" if self.teacher is not None else ""
        return f"CRNN {self.args.size}{split} {count_params(self.model)} parameters{teacher}"

    def prepare(self, state):
        args = self.args
        # A resumed run continues with a fresh stream derived from the step count.
        seed = args.seed * 1000003 + state.step
        make_source = functools.partial(line_source, max_chars=args.max_chars, page_max_chars=args.page_max_chars,
                                        page_share=args.page_share, hard_share=args.hard_share,
                                        hard_min_fade=args.hard_min_fade, hard_texture=args.hard_texture,
                                        page_hard_share=args.page_hard_share, shape_share=args.shape_share,
                                        small_share=args.small_share, hard_dark=args.hard_dark,
                                        faint_page_share=args.faint_page_share, faint_below=args.faint_below,
                                        dot_share=args.dot_share, engine_box_share=args.engine_box_share,
                                        engine_detector=args.engine_detector, engine_tool=args.engine_tool,
                                        doc_share=args.doc_share, margin_share=args.margin_share,
                                        face_set=args.face_set)
        self.workers = WorkerSamples(make_source, seed, args.workers, args.batch * 4) if args.workers > 0 else None
        self.gen = make_source(seed)
        # Held-out lines: single rendered lines and page lines, half and half. A
        # checkpoint measured on another held-out set does not count as the best.
        val_gen = MixedLineSource(LineGenerator("heldout", "en", seed=424242),
                                  PageLineSource("heldout", "en", seed=434343, max_chars=args.page_max_chars),
                                  0.5, seed=444444)
        self.val = [val_gen.sample() for _ in range(args.val_lines)]
        self.val_id = f"mixed-{args.val_lines}" + (f"-page{args.page_max_chars}" if args.page_max_chars != 100 else "")
        if state.extra.get("val") != self.val_id:
            state.best = 1.0
        self.batch_cer = 1.0

    def pools(self, state):
        args, clock = self.args, state.clock
        # Short lines first: CTC starts emitting sooner on them. Lines stay short
        # (at most 20 characters) until the greedy reading of the training batches
        # gets under 50 % character errors, then grow to 60 characters over ten minutes.
        while True:
            if self.ramp_start is None and self.batch_cer < 0.5:
                self.ramp_start = clock.elapsed
                state.log(f"step {state.step} t={clock.elapsed / 60:.1f}m batch CER {self.batch_cer:.3f}: "
                          "lines start to grow")
            grown = 0.0 if self.ramp_start is None else min(1.0, (clock.elapsed - self.ramp_start) / 600)
            self.max_chars = int(20 + 40 * grown)
            self.grown = grown
            # Page lines (small, damaged, cut by a box that is a little off) join in
            # as the lines grow: from scratch with half of them, CTC stayed at the
            # blank-only plateau (loss about 4) for over 2,000 steps.
            self.gen.share = args.page_share * grown
            # Once grown, each source keeps its own limit (--max-chars for rendered
            # lines, --page-max-chars for page lines, whose body text runs longer).
            if self.workers is not None and grown >= 1.0:
                pool = self.workers.take()
            else:
                pool = [self.gen.sample(max_chars=self.max_chars if grown < 1.0 else None)
                        for _ in range(args.batch * 4)]
            yield make_batches(pool, args.batch)

    def loss(self, state, batch):
        x, texts = batch
        targets = [torch.tensor(pp.encode(t), dtype=torch.long) for t in texts]
        args = self.args
        with autocast():
            features = self.model.features(x)
            self.logits = self.model.read(features)
        logp = F.log_softmax(self.logits.float(), -1).permute(1, 0, 2)  # T, N, C
        T = logp.shape[0]
        loss = F.ctc_loss(logp, torch.cat(targets), torch.full((len(texts),), T, dtype=torch.long),
                          torch.tensor([len(t) for t in targets]), blank=0, zero_infinity=True)
        if self.teacher is not None:
            with torch.no_grad(), autocast():
                taught = self.teacher.features(x)
                taught_logits = self.teacher.read(taught)
            # Every column counts, the zero ones that pad the batch too: the
            # teacher reads them as blank, and so must the student.
            loss = loss + args.distill_weight * distill_loss(self.logits, taught_logits, args.distill_temperature)
            if args.feature_weight > 0:
                loss = loss + args.feature_weight * feature_loss(features, taught)
        return loss

    def after_step(self, state, batch):
        if state.step % 10 == 0:
            self.batch_cer = 0.8 * self.batch_cer + 0.2 * batch_cer(self.logits, batch[1])

    def step_log(self, state):
        chars = self.max_chars if self.grown < 1.0 else f"{self.args.max_chars}/{self.args.page_max_chars}"
        return f" batch CER {self.batch_cer:.3f}", f" chars<={chars} page share {self.gen.share:.2f}"

    def evaluate(self, state):
        cer = evaluate(self.model, self.val)
        return cer, f"held-out line CER {cer:.4f}"

    def extra(self, state):
        return {"ramp_start": self.ramp_start, "val": self.val_id}

    def summary(self, state):
        return f", best held-out line CER {state.best:.4f}"

    def close(self):
        if self.workers is not None:
            self.workers.close()

    def export(self, state, out):
        export_recognizer(self.model, out)
        return f"exported {out}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_args(ap, name="rec", budget_min=100, threads=2, batch=16, lr=1.5e-3, eval_min=10,
                    batch_help="lines per step")
    ap.add_argument("--init-from-onnx", default="",
                    help="shipped ONNX weights to start a new run from (ignored when --dir holds a checkpoint "
                         "to resume); give the new run its own --seed so it sees new data")
    ap.add_argument("--val-lines", type=int, default=300)
    ap.add_argument("--size", choices=sorted(CRNN_PRESETS), default="small")
    ap.add_argument("--init-from-ckpt", default="",
                    help="checkpoint (.pt) of an earlier run whose weights start a new run, with a fresh "
                         "optimiser and schedule (ignored when --dir holds a checkpoint to resume)")
    ap.add_argument("--widen-from", default="",
                    help="checkpoint (.pt) or exported ONNX file of a model with no more convolution channels and "
                         "no more LSTM units, e.g. a 'small' run for --size wide or a 'wide' one for --size broad: the "
                         "new run starts out reading exactly like it, with a fresh optimiser and schedule (ignored "
                         "when --dir holds a checkpoint to resume)")
    ap.add_argument("--separable", action="store_true",
                    help="split the five middle convolutions in two (models.sep_conv_bn): about half the "
                         "recogniser's work per line on one thread")
    ap.add_argument("--split-from", default="",
                    help="checkpoint (.pt) or ONNX file of a trained recogniser with whole convolutions: a "
                         "--separable run of its widths starts with its first and last convolutions, LSTM and "
                         "output layer, the split convolutions fresh (ignored when --dir holds a checkpoint)")
    ap.add_argument("--teacher", default="",
                    help="checkpoint or ONNX file of a trained recogniser whose readings of each batch the "
                         "run learns beside the CTC loss (distill_loss of their logits)")
    ap.add_argument("--distill-weight", type=float, default=1.0,
                    help="with --teacher: weight of the distillation loss beside the CTC loss")
    ap.add_argument("--distill-temperature", type=float, default=1.0,
                    help="with --teacher: temperature both logits are softened by")
    ap.add_argument("--feature-weight", type=float, default=0.0,
                    help="with --teacher: weight of feature_loss, the last convolution's output against "
                         "the teacher's (same width): how a --split-from run's copied LSTM gets the features "
                         "it was trained on")
    ap.add_argument("--init-seed", type=int, default=None,
                    help="seed of the fresh weights a new run starts with (default: --seed); runs that "
                         "--widen-from the same file with the same --init-seed start from the same model, so "
                         "their weights can be averaged")
    ap.add_argument("--max-chars", type=int, default=60,
                    help="longest rendered training line once grown")
    ap.add_argument("--page-max-chars", type=int, default=100,
                    help="longest page line used for training; document body lines run to 150 characters")
    ap.add_argument("--hard-share", type=float, default=0.0,
                    help="share of rendered lines given faded ink or heavy blur beyond the usual damage "
                         "(the held-out pages the recogniser reads worst look like that)")
    ap.add_argument("--hard-min-fade", type=float, default=0.18,
                    help="faintest ink --hard-share fades to, as a share of its distance from the paper "
                         "(0.06 reaches text 5-10 levels off a dark texture)")
    ap.add_argument("--hard-texture", type=float, default=0.0,
                    help="share of lines --hard-share fades that get fresh paper texture on top "
                         "(fading shrinks the texture too; a faint page's keeps its strength)")
    ap.add_argument("--hard-dark", type=float, default=0.0,
                    help="share of lines --hard-share or --page-hard-share fades that are turned to light ink "
                         "on a mid-dark, tinted paper first (a faint light-on-dark page reads worst)")
    ap.add_argument("--page-hard-share", type=float, default=0.0,
                    help="share of generated pages given the same damage (with --hard-min-fade and --hard-texture) "
                         "before their lines are cut: small body text faded or blurred with its page")
    ap.add_argument("--faint-page-share", type=float, default=0.0,
                    help="share of the pages lines are cut from that are drawn among the generator's own faint "
                         "pages (median line contrast below --faint-below levels; about one page in fifteen), "
                         "whole, as they come: the kind of page the held-out CER is lost on")
    ap.add_argument("--faint-below", type=float, default=20.0,
                    help="contrast, in 8-bit levels, below which a page counts as faint for --faint-page-share")
    ap.add_argument("--shape-share", type=float, default=0.0,
                    help="share of rendered lines whose glyphs are slanted, stretched or reweighed "
                         "(held-out faces read worst where no training face looks like them)")
    ap.add_argument("--small-share", type=float, default=0.0,
                    help="share of rendered lines re-sized to fine print (12-16 px fonts, crops of about 14-19 "
                         "pixels): held-out body text of 13 px in unseen italics reads worst")
    ap.add_argument("--dot-share", type=float, default=0.0,
                    help="share of rendered lines whose i and j dots are run into their stems, as ink spread and "
                         "small hinted faces draw them (a held-out sans at 16 px reads 'avallable'): the "
                         "recogniser must then tell i from l by the word")
    ap.add_argument("--doc-share", type=float, default=0.0,
                    help="share of the rendered lines' place given to lines of generated receipts, forms, "
                         "office pages and screenshots (lines.DocLineSource)")
    ap.add_argument("--margin-share", type=float, default=0.0,
                    help="share of rendered and document lines cut with a wide margin (lines.add_margin): "
                         "the same text smaller in a larger box")
    ap.add_argument("--face-set", type=int, default=1, choices=fonts.FACE_SETS,
                    help="the training faces of this set (ozmi_train.fonts); a stage keeps the set it was "
                         "trained with")
    ap.add_argument("--page-share", type=float, default=0.5,
                    help="share of training lines cut out of generated pages (the rest are single rendered lines)")
    ap.add_argument("--engine-box-share", type=float, default=0.0,
                    help="share of the pages whose lines are cut on the boxes the engine finds with "
                         "--engine-detector (the rest, and lines it finds no box for, on jittered true boxes): "
                         "the recogniser then learns the detector's own errors, a line 13 px high read 1 px "
                         "short at the top loses the tops of its capitals")
    ap.add_argument("--engine-detector", default=str(WEIGHTS / "detection.onnx"),
                    help="detector file for --engine-box-share (default: the bundled one)")
    ap.add_argument("--engine-tool", default=os.environ.get("OZMI_DUMP", str(BUILD / "training-tools" / "ozmi_dump")),
                    help="the ozmi_dump tool whose 'boxes' mode is the engine's post-processing "
                         "(default: $OZMI_DUMP or build/training-tools/ozmi_dump)")
    ap.add_argument("--workers", type=int, default=0,
                    help="processes rendering training lines ahead of the steps (0: in line, as before); they "
                         "draw full-length lines, so a run from scratch renders in line until its lines have grown")
    args = ap.parse_args()
    starts = [o for o, v in (("--init-from-onnx", args.init_from_onnx), ("--init-from-ckpt", args.init_from_ckpt),
                             ("--widen-from", args.widen_from), ("--split-from", args.split_from)) if v]
    if len(starts) > 1:
        ap.error(f"one start at most: {' and '.join(starts)}")
    if args.widen_from and args.separable:
        ap.error("--widen-from makes whole convolutions: split the widened model with --split-from")
    if (args.feature_weight or args.distill_weight != 1.0 or args.distill_temperature != 1.0) and not args.teacher:
        ap.error("--distill-weight, --distill-temperature and --feature-weight need a --teacher")
    run(RecogniserTrainer(args))


if __name__ == "__main__":
    main()
