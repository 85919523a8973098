"""Train the Vietnamese encoder/decoder recogniser from scratch.

    python3 -m ozmi_train.train_vi --seed 1 --budget-min 120 --threads 2 --export ~/.cache/ozmi-training/vi/export

writes "model_encoder.onnx", "model_decoder.onnx" and "vocab.json" into the
export folder when the budget is spent. Lines are rendered on the fly
(training fonts and texts only, ozmi_train.vi_data) and fed one encoder input
each, exactly as the engine prepares them (height 32, the engine's width rule,
Lanczos, B, G, R planes in [0, 1]); lines of similar width are batched, padded
by repeating their last column, and the padding is hidden from attention.

The learning-rate schedule and the curriculum (short lines first: attention
finds its place on them sooner) follow the share of the budget spent
(--budget-min, counted over all runs, or --budget-steps). --stop-after-min
stops one run early with a checkpoint; rerunning the same command resumes
from ~/.cache/ozmi-training/vi/last.pt with a fresh sample stream derived
from the step count (ozmi_train.loop).
"""
from __future__ import annotations

import argparse
import functools
import os
import random
import re
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import fonts, vi_tokens, vi_vocab
from .lines import MixedLineSource
from .loop import Trainer, add_common_args, run
from .onnx_state import load_from_onnx, onnx_tensors
from .preprocess import vietnamese_width
from .trainutil import autocast, edit_distance, load, log
from .vi_data import VietLineGenerator, VietPageLineSource, fixed_set, tensor_batch, token_batch
from .vi_model import MAX_TOKENS, NEG, PRESETS, VietRecognizer, count_params, greedy, widen_conv_tensor


def key_bias(cols: np.ndarray, s: int) -> torch.Tensor:
    """[N, 1, 1, S]: 0 over a line's own columns, NEG over the padding after them."""
    pad = np.arange(s)[None, :] >= cols[:, None]
    return torch.from_numpy(np.where(pad, NEG, 0.0).astype(np.float32))[:, None, None, :]


def batches(samples, batch_size, rng):
    """Lines sorted by encoder width, cut into batches, in random batch order."""
    samples = sorted(samples, key=lambda s: vietnamese_width(*s.crop.shape[:2]))
    chunks = [samples[i:i + batch_size] for i in range(0, len(samples), batch_size)]
    rng.shuffle(chunks)
    return chunks


# Shipped weights carry no CTC head (it serves training only), so a run
# started from them begins with a random one. Its first gradients would be
# noise for the trained encoder; it learns on the encoder's columns alone for
# these many steps first.
CTC_HEAD_WARM_STEPS = 400


def max_chars_at(frac: float, top: int = 128) -> int:
    """Longest line at this point of the budget: 12 characters for the first
    8 %, then growing to `top` by 35 %. With top 128: 12 at 5 %, 70 at 21.5 %,
    128 from 35 % on."""
    if frac < 0.08:
        return 12
    return int(12 + (top - 12) * min(1.0, (frac - 0.08) / 0.27))


def evaluate(model, val, batch_size=32, show=0, fh=None, table=None):
    table = table or vi_tokens.CharTable()
    model.eval()
    errs = chars = 0
    shown = 0
    with torch.no_grad(), autocast():
        for chunk in batches(val, batch_size, random.Random(0)):
            x, cols, texts = tensor_batch(chunk, model.col_pool)
            bias = key_bias(cols, model.columns(x.shape[3]))
            steps = min(129, max(len(table.encode(t)) for t in texts) + 10)
            out = greedy(model, torch.from_numpy(x), steps, bias).numpy()
            for seq, t in zip(out, texts):
                pred = table.decode(seq.tolist())
                errs += edit_distance(pred, t)
                chars += len(t)
                if shown < show:
                    log(fh, f"  want {t!r}\n           got  {pred!r}")
                    shown += 1
    model.train()
    return errs / max(1, chars)


def start_from_onnx(model: VietRecognizer, folder: str) -> int:
    """Loads a shipped pair into the model; returns the encoder layers the files held.

    The CTC head serves training only and is not shipped: it starts afresh.
    Encoder layers beyond those of the files (a --preset with more of them)
    start silenced, so the grown model begins computing what the files do."""
    from .vi_export import DECODER, ENCODER
    encoder = os.path.join(folder, ENCODER)
    found = {int(m.group(1)) for name in onnx_tensors(encoder)
             for m in [re.match(r"model\.encoder\.(\d+)\.", name)] if m}
    held = max(found) + 1 if found else 0
    new_layers = tuple(f"encoder.{i}." for i in range(held, len(model.encoder)))
    load_from_onnx(model, [encoder, os.path.join(folder, DECODER)], prefix="model.", optional=("ctc.",) + new_layers)
    if new_layers:
        model.silence_encoder_layers(held)
    return held

def seed_tokens_from_chars(model: VietRecognizer, found: dict, table) -> None:
    """Starts a syllable table's rows from the shipped one-character model:
    a character keeps its embedding and output row; a syllable takes the
    embedding of its last character (what the character decoder saw before
    looking for the next one) and the output row of its first letter; the
    learned positions are stretched by the table's characters per token (3.2,
    so that token t starts out looking where character 3.2 t was; 1.5 for a
    table of letter groups; not at all for a table of single characters)."""
    # A typographic sign starts from the ASCII sign it is printed like, so a
    # table of single characters begins reading as the character model does.
    like = {"\u201c": '"', "\u201d": '"', "\u00ab": '"', "\u00bb": '"', "\u2018": "'", "\u2019": "'",
            "\u2026": ".", "\u2013": "-", "\u2014": "-", "\u2212": "-", "\u2022": ".", "\u00d7": "x",
            "\u00b0": "o", "\u00b1": "+", "\u20ab": "d", "\u20ac": "E", "\u00a7": "S", "\u00b2": "2",
            "\u00b3": "3"}
    emb = torch.from_numpy(np.array(found["model.embed.weight"]))
    head_w = torch.from_numpy(np.array(found["model.head.weight"]))
    head_b = torch.from_numpy(np.array(found["model.head.bias"]))
    pos = torch.from_numpy(np.array(found["model.dec_pos"]))
    with torch.no_grad():
        for i, entry in enumerate(table.entries):
            k = vi_tokens.SPECIALS + i
            last = vi_vocab.CHAR_TO_ID.get(like.get(entry[-1], entry[-1]))
            head = entry.strip()[:1] or entry[:1]
            first = vi_vocab.CHAR_TO_ID.get(like.get(head, head))
            if last is not None:
                model.embed.weight[k] = emb[last]
            if first is not None:
                model.head.weight[k] = head_w[first]
                model.head.bias[k] = head_b[first]
        for s in range(4):
            model.embed.weight[s] = emb[s]
            model.head.weight[s] = head_w[s]
            model.head.bias[s] = head_b[s]
        n = pos.shape[0]
        if not any(len(e) > 1 for e in table.entries):
            per_token = 1.0
        elif getattr(table, "greedy", False):
            per_token = 1.5
        else:
            per_token = 3.2
        stretched = torch.stack([pos[min(n - 1, round(t * per_token))] for t in range(model.dec_pos.shape[0])])
        model.dec_pos.copy_(stretched)


def stretch_positions(table: torch.Tensor, rows: int) -> torch.Tensor:
    """A learned position table [n, d] of a layout with coarser columns read
    on a grid k times denser, k = (rows - 8) / (n - 8) (the tables hold 8 rows
    beyond the widest line's columns): row r of the result is row r / k of
    `table`, linearly interpolated, the last row repeated beyond its end."""
    k = (rows - 8) / (table.shape[0] - 8)
    at = torch.arange(rows, dtype=torch.float32) / k
    lo = at.floor().long().clamp(max=table.shape[0] - 1)
    hi = (lo + 1).clamp(max=table.shape[0] - 1)
    w = (at - at.floor())[:, None].to(table.dtype)
    return table[lo] * (1 - w) + table[hi] * w


def start_shapes_from_onnx(model: VietRecognizer, folder: str, fh, chars_to_tokens=None) -> None:
    """Starts a model of another token table from a shipped pair: every
    parameter whose name and shape the files hold is loaded (the convolutions,
    the encoder, the decoder layers), the rest (token embedding, output layer,
    CTC head) starts afresh, and encoder layers the files lack start silenced,
    so the encoder computes exactly what the shipped one does."""
    from .vi_export import DECODER, ENCODER
    found = {}
    for name in (ENCODER, DECODER):
        found.update(onnx_tensors(os.path.join(folder, name)))
    loaded, fresh, widened = {}, [], []
    for key, value in model.state_dict().items():
        if key.endswith("num_batches_tracked"):
            continue
        array = found.get("model." + key)
        if (key.startswith("kv.") and array is not None and array.shape[1:] == tuple(value.shape[1:])
                and array.shape[0] > value.shape[0]):
            # Fewer decoder layers than the files: the memory projection's
            # rows are [k0, v0, k1, v1, ...], so the first layers' rows serve.
            array = np.asarray(array)[: value.shape[0]]
        if array is not None and tuple(array.shape) == tuple(value.shape):
            loaded[key] = torch.from_numpy(np.array(array, copy=True)).to(value.dtype)
        elif key == "enc_pos" and array is not None and array.shape[1:] == tuple(value.shape[1:]):
            # Columns k times denser than the files' (fine-last from
            # broad-last: k = 2): column c sits where the files' column c / k
            # did, so it takes that position; the ones in between interpolate.
            loaded[key] = stretch_positions(torch.from_numpy(np.array(array)).to(value.dtype), value.shape[0])
            widened.append(key)
        elif array is not None and key.startswith("cnn.") and (
                grown := widen_conv_tensor(value, torch.from_numpy(np.array(array)).to(value.dtype))) is not None:
            # Wider convolutions than the files (--preset broad-last).
            loaded[key] = grown
            widened.append(key)
        else:
            fresh.append(key)
    model.load_state_dict(loaded, strict=False)
    if chars_to_tokens is not None:
        seed_tokens_from_chars(model, found, chars_to_tokens)
    held = {int(m.group(1)) for k in loaded for m in [re.match(r"encoder\.(\d+)\.", k)] if m}
    if held and max(held) + 1 < len(model.encoder):
        model.silence_encoder_layers(max(held) + 1)
    log(fh, f"from {folder}: {len(loaded)} tensors loaded ({len(widened)} of them widened); fresh: "
            f"{sorted({k.rsplit('.', 1)[0] for k in fresh})}")


# What --freeze-steps holds fixed: the loaded encoder (the decoder layers learn
# the new table's tokens from the start).
FROZEN = ("cnn.", "enc_pos", "encoder.0.", "enc_norm.", "kv.")


def table_for(args, folder: str, fh):
    """The run's token table: vocab.json in the run's folder once made, so a
    resumed run reads the table it started with."""
    path = os.path.join(folder, "vocab.json")
    if args.tokens == "chars":
        return vi_tokens.CharTable()
    greedy = args.table_grams > 0
    if os.path.exists(path):
        return vi_tokens.TokenTable.read(path, greedy=greedy)
    from . import vi_data
    lines = []
    for name in (os.path.basename(vi_data.texts.VI_SENTENCES), vi_data.MORE_SENTENCES):
        lines += vi_data.shared_lines(name, "train", vi_tokens.normalise)
    if greedy:
        table = vi_tokens.TokenTable(vi_tokens.build_grams(vi_tokens.count_grams(lines), args.table_grams),
                                     greedy=True)
        table.write(path)
        sample = lines[::50]
        rate = sum(map(len, sample)) / max(1, sum(len(table.encode(s)) for s in sample))
        log(fh, f"token table: {table.size} identifiers ({args.table_grams} letter groups from {len(lines)} "
                f"training lines, {rate:.2f} characters a token)")
        return table
    table = vi_tokens.TokenTable(vi_tokens.build(vi_tokens.count_runs(lines), args.table_spaced, args.table_bare))
    table.write(path)
    log(fh, f"token table: {table.size} identifiers ({args.table_spaced} spaced and {args.table_bare} bare "
            f"syllables from {len(lines)} training lines)")
    return table


def fixed_syllable_set(n: int, seed: int):
    from .vi_data import syllable_source
    src = syllable_source(seed, split="selection", page_share=0.0, clean_share=0.35, typeset_share=0.35)
    return [src.sample() for _ in range(n)]


class VietTrainer(Trainer):
    """Pools of Vietnamese lines cut into batches of similar width, in random
    order; cross-entropy of the decoder plus the encoder's CTC loss; the
    held-out figure is the line CER."""

    loss_decay = 0.97
    log_every = 25
    clip = 1.0
    best_start = 1.0

    def build(self, log_file):
        args = self.args
        self.table = table_for(args, args.dir, log_file)
        self.log_file = log_file
        self.model = VietRecognizer(**PRESETS[args.preset], vocab=self.table.size)
        self.lines = 0
        self.ck: dict = {}  # from_onnx and ctc_fresh_until, kept in the checkpoints
        # foreach: one update over all tensors instead of a loop of small ones per tensor.
        return self.model, torch.optim.AdamW(self.model.parameters(), lr=args.lr, weight_decay=0.01, foreach=True)

    def start(self, state):
        args, model = self.args, self.model
        if args.init_from_onnx:
            held = start_from_onnx(model, os.path.expanduser(args.init_from_onnx))
            if held < len(model.encoder):
                state.log(f"grown from {held} to {len(model.encoder)} encoder layers")
            self.ck["from_onnx"] = args.init_from_onnx
            self.ck["ctc_fresh_until"] = CTC_HEAD_WARM_STEPS
            state.log(f"started from {args.init_from_onnx}; the CTC head learns alone for "
                      f"{CTC_HEAD_WARM_STEPS} steps")
        elif args.init_shapes_from_onnx:
            start_shapes_from_onnx(model, os.path.expanduser(args.init_shapes_from_onnx), self.log_file,
                                   chars_to_tokens=self.table if args.seed_tokens_from_chars else None)
            self.ck["from_onnx"] = args.init_shapes_from_onnx
        elif args.init_from_ckpt:
            load(os.path.expanduser(args.init_from_ckpt), model)
            self.ck["from_onnx"] = args.init_from_ckpt  # a trained start: no curriculum either
            state.log(f"started from {args.init_from_ckpt}")
        self.settle_ctc()

    def resume(self, state):
        self.ck = dict(state.extra)
        self.lines = self.ck.get("lines", 0)
        self.settle_ctc()

    def settle_ctc(self):
        if self.args.ctc is None:
            # The shipped files carry no CTC head. Even after 400 steps of training
            # the fresh head alone, its gradient harmed the trained encoder: a run
            # from an earlier shipped pair went from 4.75 % to 6.3 % held-out
            # line CER once the gradient reached the encoder, where the same
            # start with no CTC loss read at 4.46 % after ten minutes.
            self.args.ctc = 0.0 if self.ck.get("ctc_fresh_until", 0) > 0 else 0.3

    def resume_note(self, state):
        return f", {self.lines} lines seen"

    def describe(self, state):
        return f"VietRecognizer {self.args.preset} {count_params(self.model)} parameters"

    def settings(self, state):
        args = self.args
        return (f", threads {args.threads}, batch {args.batch}, lr {args.lr}, ctc {args.ctc}, "
                f"small share {args.small_share}" + (f", face set {args.face_set}" if args.face_set != 1 else ""))

    def prepare(self, state):
        args = self.args
        self.rng = random.Random(args.seed * 7919 + state.step)
        seed = args.seed * 1000003 + state.step
        self.feed = None
        if args.tokens == "syllables":
            from .vi_data import syllable_source
            from .workers import WorkerSamples
            make = functools.partial(syllable_source, max_chars=args.max_chars, page_share=args.page_share,
                                     small_share=args.small_share, clean_share=args.clean_share,
                                     typeset_share=args.typeset_share, shape_share=args.shape_share,
                                     face_set=args.face_set, document_face_share=args.document_face_share)
            if args.workers > 0:
                self.feed = WorkerSamples(make, seed, args.workers, chunk=args.batch)
                self.draw = lambda n: [s for _ in range(4) for s in self.feed.take()]
            else:
                src = make(seed)
                self.draw = lambda n: [src.sample(max_chars=n) for _ in range(args.batch * 4)]
            # Selection lines: the selection split of the texts in training faces,
            # a third of them clean and typeset, as the data the run is fed.
            self.val = fixed_syllable_set(args.val_lines, seed=424242)
        else:
            gen = MixedLineSource(VietLineGenerator("train", seed=seed, max_chars=args.max_chars,
                                                    small_share=args.small_share),
                                  VietPageLineSource("train", seed=seed + 1, max_chars=args.max_chars),
                                  args.page_share, seed=seed)
            self.draw = lambda n: [gen.sample(max_chars=n) for _ in range(args.batch * 4)]
            self.val = fixed_set("heldout", args.val_lines, seed=424242)
        self.val_id = f"lines-{args.val_lines}"
        if args.max_chars > 70 and args.tokens == "chars":
            # Long lines are measured too: a quarter of the held-out set runs up to
            # --max-chars. A best figure from another held-out set is not kept.
            self.val += fixed_set("heldout", args.val_lines // 4, seed=434343, max_chars=args.max_chars)
            self.val_id += f"+long-{args.val_lines // 4}-{args.max_chars}"
        if state.extra.get("val", f"lines-{args.val_lines}") != self.val_id:
            state.best = 1.0
        self.t_log, self.lines_log = time.time(), self.lines

    def pools(self, state):
        args = self.args
        while True:
            # A network started from shipped weights already reads long lines: no curriculum.
            self.n = args.max_chars if self.ck.get("from_onnx") else max_chars_at(state.clock.frac, args.max_chars)
            pool = self.draw(self.n)
            yield (self.tensors(chunk) for chunk in batches(pool, args.batch, self.rng))

    def tensors(self, chunk):
        x, cols, texts = tensor_batch(chunk, self.model.col_pool)
        inp, tgt = token_batch(texts, self.table.encode)
        return x, cols, texts, inp, tgt, key_bias(cols, self.model.columns(x.shape[3]))

    def loss(self, state, batch):
        args, model = self.args, self.model
        x, cols, texts, inp, tgt, bias = batch
        model.ctc_reaches_encoder = state.step >= self.ck.get("ctc_fresh_until", 0)
        if args.init_shapes_from_onnx:
            frozen = state.step < args.freeze_steps
            for name, p in model.named_parameters():
                if name.startswith(FROZEN):
                    p.requires_grad_(not frozen)
        with autocast():
            scores, columns = model(torch.from_numpy(x), torch.from_numpy(inp), bias)
        loss = F.cross_entropy(scores.float().reshape(-1, scores.shape[-1]), torch.from_numpy(tgt).reshape(-1),
                               ignore_index=vi_vocab.PAD, label_smoothing=0.05)
        if args.ctc > 0:
            # Identifier 0 (pad) is the blank; each line's own columns only.
            logp = F.log_softmax(columns.float(), -1).transpose(0, 1)
            labels = [self.table.encode(t) for t in texts]
            ctc = F.ctc_loss(logp, torch.tensor([k for s in labels for k in s]), torch.from_numpy(cols),
                             torch.tensor([len(s) for s in labels]), blank=vi_vocab.PAD, zero_infinity=True)
            loss = loss + args.ctc * ctc
        return loss

    def after_step(self, state, batch):
        self.lines += len(batch[2])

    def step_log(self, state):
        rate = (self.lines - self.lines_log) / max(1e-6, time.time() - self.t_log)
        self.t_log, self.lines_log = time.time(), self.lines
        return "", f" chars<={self.n} {rate:.1f} lines/s"

    def evaluate(self, state):
        cer = evaluate(self.model, self.val, show=3, fh=self.log_file, table=self.table)
        return cer, f"lines {self.lines} held-out line CER {cer:.4f}"

    def after_eval(self, state, extra):
        if self.args.tokens == "syllables":  # copies along the run, for means of checkpoints
            torch.save({"model": self.model.state_dict(), "step": state.step, "elapsed": state.clock.elapsed,
                        "extra": extra}, os.path.join(self.args.dir, f"snap-{state.step:06d}.pt"))

    def extra(self, state):
        return {"lines": self.lines, "preset": self.args.preset, "val": self.val_id,
                "from_onnx": self.ck.get("from_onnx", ""), "ctc_fresh_until": self.ck.get("ctc_fresh_until", 0)}

    def summary(self, state):
        return f", {self.lines} lines, best held-out line CER {state.best:.4f}"

    def close(self):
        if self.feed is not None:
            self.feed.close()

    def export(self, state, out):
        from .vi_export import export
        err = export(self.model, out, table=None if self.args.tokens == "chars" else self.table)
        return f"exported {out} (largest difference from torch {err:.2e})"


def export_only(args) -> None:
    """--export-only: the weights of --dir (best.pt, else last.pt), or with
    --init-from-onnx those files in the export form of --preset, or with
    --init-shapes-from-onnx a --preset grown from those files (wider
    convolutions, denser columns) as it starts out, to --export."""
    from .vi_export import export
    os.makedirs(args.dir, exist_ok=True)  # the token table is kept there
    table = table_for(args, args.dir, None)
    model = VietRecognizer(**PRESETS[args.preset], vocab=table.size)
    if args.init_shapes_from_onnx:
        start_shapes_from_onnx(model, os.path.expanduser(args.init_shapes_from_onnx), None)
        err = export(model, os.path.expanduser(args.export), table=None if args.tokens == "chars" else table)
        print(f"exported {args.init_shapes_from_onnx} grown to --preset {args.preset} to {args.export}, "
              f"largest difference from torch {err:.2e}")
        return
    if args.init_from_onnx:
        # A re-export of shipped files, for instance in another export form
        # (--preset small-last): nothing is trained.
        start_from_onnx(model, os.path.expanduser(args.init_from_onnx))
        err = export(model, os.path.expanduser(args.export))
        print(f"exported {args.init_from_onnx} as --preset {args.preset} to {args.export}, "
              f"largest difference from torch {err:.2e}")
        return
    best_path = os.path.join(args.dir, "best.pt")
    ck = load(best_path if os.path.exists(best_path) else os.path.join(args.dir, "last.pt"), model)
    err = export(model, os.path.expanduser(args.export), table=None if args.tokens == "chars" else table)
    print(f"exported step {ck['step']} ({ck['elapsed'] / 60:.1f} min trained) to {args.export}, "
          f"largest difference from torch {err:.2e}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_args(ap, name="vi", budget_min=120, threads=2, batch=32, lr=8e-4, eval_min=10,
                    batch_help="lines per step", export_help="folder for the three weights files, written at the end")
    ap.add_argument("--ctc", type=float, default=None,
                    help="weight of the encoder's CTC loss (training only; default 0.3, "
                         "and 0 for a run started from shipped ONNX files)")
    ap.add_argument("--preset", choices=sorted(PRESETS), default="small")
    ap.add_argument("--init-from-onnx", default="",
                    help="folder of shipped weights (model_encoder.onnx, model_decoder.onnx) to start a new run from "
                         "(ignored when --dir holds a checkpoint to resume); give the new run its own --seed")
    ap.add_argument("--init-from-ckpt", default="",
                    help="checkpoint (.pt) of an earlier run, CTC head included, whose weights start a new run "
                         "with a fresh optimiser and schedule (ignored when --dir holds a checkpoint to resume)")
    ap.add_argument("--val-lines", type=int, default=200)
    ap.add_argument("--max-chars", type=int, default=128,
                    help="longest training line once grown: page body lines run to 90 characters and more, "
                         "and the engine reads at most 128 symbols of a line (the first models used 70)")
    ap.add_argument("--page-share", type=float, default=0.3,
                    help="share of training lines cut out of generated Vietnamese pages")
    ap.add_argument("--small-share", type=float, default=0.0,
                    help="extra share of rendered lines set in fine print (12-16), where most errors are")
    ap.add_argument("--tokens", choices=("chars", "syllables"), default="chars",
                    help="token table: one character per token, or syllables (vi_tokens) with characters as fallback")
    ap.add_argument("--table-spaced", type=int, default=2500, help="syllables with their space before them")
    ap.add_argument("--table-bare", type=int, default=600, help="syllables without a space before them")
    ap.add_argument("--table-grams", type=int, default=0,
                    help="syllables: a table of this many letter groups instead (vi_tokens.build_grams), "
                         "encoded longest first; --table-spaced and --table-bare are then ignored")
    ap.add_argument("--init-shapes-from-onnx", default="",
                    help="folder of shipped weights whose tensors of matching name and shape start a new run "
                         "of another token table or size")
    ap.add_argument("--seed-tokens-from-chars", action="store_true",
                    help="with --init-shapes-from-onnx: start the syllables' embeddings and output rows, and the "
                         "token positions, from the one-character model's")
    ap.add_argument("--freeze-steps", type=int, default=0,
                    help="steps for which the encoder loaded by --init-shapes-from-onnx stays fixed")
    ap.add_argument("--workers", type=int, default=0, help="processes rendering lines ahead (0: in line)")
    ap.add_argument("--clean-share", type=float, default=0.0, help="share of rendered lines printed clean")
    ap.add_argument("--typeset-share", type=float, default=0.0,
                    help="share of line texts typeset (curly quotes, dashes, ellipsis)")
    ap.add_argument("--shape-share", type=float, default=0.0,
                    help="syllables: share of rendered lines whose glyphs are slanted, narrowed or widened, or "
                         "reweighed (render.random_reshape); the held-out condensed face is the one read worst")
    ap.add_argument("--face-set", type=int, default=1, choices=fonts.FACE_SETS,
                    help="syllables: the training faces of this set (ozmi_train.fonts); a stage keeps the set "
                         "it was trained with")
    ap.add_argument("--document-face-share", type=float, default=0.0,
                    help="syllables: share of rendered lines set in the families most documents use "
                         "(fonts.DOCUMENT_FAMILIES) instead of a face drawn uniformly")
    ap.add_argument("--export-only", action="store_true",
                    help="export best.pt (else last.pt) of --dir to --export without training; with "
                         "--init-from-onnx, export those files in the form of --preset")
    args = ap.parse_args()
    if args.export_only:
        export_only(args)
        return
    # A training sequence holds the start token and, at worst, a token per
    # character (a line without a syllable or group of the table): past the
    # decoder's positions a run would stop at its first such line.
    if args.max_chars + 1 > MAX_TOKENS:
        ap.error(f"--max-chars {args.max_chars}: the decoder has positions for lines of at most "
                 f"{MAX_TOKENS - 1} characters")
    run(VietTrainer(args))


if __name__ == "__main__":
    main()
