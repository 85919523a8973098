"""Train the text detector ("detection.onnx") from scratch.

    python3 -m ozmi_train.train_det --seed 1 --budget-min 100 --threads 2 \
        --export ~/.cache/ozmi-training/det/detection.onnx

Pages are rendered on the fly (training fonts and texts only), prepared with
the engine's own resize and normalisation (at most 960 on the long side,
sides rounded to multiples of 32), and cut into square crops. The target is
every line box shrunk so that the engine's expansion restores it
(ozmi_train/det_target.py). Loss: binary cross-entropy over all text cells
and the hardest three times as many background cells, plus a Dice term.
Rerunning the command resumes from the last checkpoint (ozmi_train.loop).
"""
from __future__ import annotations

import argparse
import os
import random

import numpy as np
import torch
import torch.nn.functional as F

from . import preprocess as pp
from .det_target import ENGINE_THRESHOLD, make_target
from .render import add_specks
from .export import export_detector
from .models import DBNet, count_params
from .docsets import TrainingPages
from .pages import PageGenerator
from .scan import CleanPageMaker
from .loop import Trainer, add_common_args, run
from .onnx_state import load_from_onnx
from .trainutil import autocast


# Target cells above the engine's threshold are the line regions; a halo (--halo) stays below it.
REGION = ENGINE_THRESHOLD


def page_tensors(page, snap=False, halo=0.0):
    """The engine's input tensor for the page and the target maps at that size
    (with snap, each region drawn so the engine grows it back to the nearest whole cells;
    with a halo, the cells around each region telling how far the line reaches into them)."""
    x = pp.detector_input(page.image)[0]
    th, tw = x.shape[1:]
    h0, w0 = page.image.shape[:2]
    sx, sy = tw / w0, th / h0
    boxes = [ln.box * [sx, sy] for ln in page.lines]
    t, w = make_target((th, tw), boxes, snap=snap, halo=halo)
    return x, t, w


def random_crop(x, t, w, size, rng):
    _, H, W = x.shape
    xc = np.zeros((3, size, size), np.float32)
    tc = np.zeros((size, size), np.float32)
    wc = np.zeros((size, size), np.float32)
    y0 = rng.randint(0, max(0, H - size))
    x0 = rng.randint(0, max(0, W - size))
    h, ww = min(size, H), min(size, W)
    xc[:, :h, :ww] = x[:, y0:y0 + h, x0:x0 + ww]
    tc[:h, :ww] = t[y0:y0 + h, x0:x0 + ww]
    wc[:h, :ww] = w[y0:y0 + h, x0:x0 + ww]
    return xc, tc, wc


def edge_weighted(target: torch.Tensor, weight: torch.Tensor, extra: float) -> torch.Tensor:
    """`weight` times 1 + `extra` on the cells whose 3 x 3 neighbourhood holds
    both text and background: the cells on either side of a region's edge,
    where the 0.8 threshold decides the engine's box. A region's top edge
    moved by one cell moves its box's top by about 1.75 cells (the cell
    itself and 0.75 of it from the growth, which is 1.5 x area / perimeter),
    so these few cells weigh far more in the box than their share of the
    page. Example: for a 3 x 4 region in the middle of a 7 x 8 map, its 10
    border cells and the 18 around it are edge cells; the 2 inside it and the
    26 beyond keep their weight."""
    if extra <= 0:
        return weight
    t = (target > REGION).float()
    grown = F.max_pool2d(t, 3, stride=1, padding=1)
    shrunk = -F.max_pool2d(-t, 3, stride=1, padding=1)
    return weight * (1 + extra * (grown - shrunk))


def loss_fn(logits, target, weight):
    prob = torch.sigmoid(logits)
    # Less the target's own entropy, which is 0 for 0/1 cells: a cell taught
    # 0.25 cannot score below 0.56 in plain cross-entropy, and would crowd the
    # hardest background cells out of the ones kept below. Its gradient is
    # the cross-entropy's.
    entropy = -(torch.xlogy(target, target) + torch.xlogy(1 - target, 1 - target))
    bce = (F.binary_cross_entropy_with_logits(logits, target, reduction="none") - entropy) * weight
    pos = (target > REGION) & (weight > 0)
    neg = (target <= REGION) & (weight > 0)
    npos = int(pos.sum())
    nneg = min(int(neg.sum()), max(3 * npos, 1000))
    neg_loss = bce[neg].topk(nneg).values if nneg > 0 else bce.new_zeros(1)
    l_bce = (bce[pos].sum() + neg_loss.sum()) / (npos + nneg + 1e-6)
    inter = (prob * target * weight).sum()
    union = (prob * weight).sum() + (target * weight).sum() + 1e-6
    l_dice = 1 - 2 * inter / union
    return l_bce + l_dice, l_bce.item(), l_dice.item()


def evaluate(model, pages):
    """Cell precision and recall at the engine's 0.8 threshold on whole held-out pages."""
    model.eval()
    tp = fp = fn = 0
    with torch.no_grad(), autocast():
        for x, t, w in pages:
            p = torch.sigmoid(model(torch.from_numpy(x)[None]).float())[0, 0].numpy() > ENGINE_THRESHOLD
            tt = t > REGION
            m = w > 0
            tp += int((p & tt & m).sum())
            fp += int((p & ~tt & m).sum())
            fn += int((~p & tt & m).sum())
    model.train()
    return tp / max(1, tp + fp), tp / max(1, tp + fn)


class DetectorTrainer(Trainer):
    """Square crops of rendered pages; the held-out figure is the cell F1 at
    the engine's threshold on eight whole held-out pages."""

    loss_decay = 0.97
    log_every = 20
    clip = 5.0
    best_start = 0.0
    # The last weights, not the best cell F1: the schedule ends at a low rate
    # and cell F1 on eight pages is a noisy judge of whole boxes.
    export_best = False

    def build(self, log_file):
        self.model = DBNet(refine=self.args.refine, opening=self.args.opening)
        return self.model, torch.optim.AdamW(self.model.parameters(), lr=self.args.lr, weight_decay=1e-4)

    def start(self, state):
        if self.args.init_from_onnx:
            fresh = load_from_onnx(self.model, [os.path.expanduser(self.args.init_from_onnx)], prefix="net.",
                                   optional=("refine.",))
            state.log(f"started from {self.args.init_from_onnx}" + (", the refining branch new" if fresh else ""))

    def describe(self, state):
        return f"DBNet {count_params(self.model)} parameters"

    def prepare(self, state):
        args, step = self.args, state.step
        self.rng = random.Random(args.seed * 7919 + step)
        self.gen = PageGenerator("train", "en", seed=args.seed * 1000003 + step)
        # Pages of the kinds users scan, from generators of their own: a share
        # of 0 leaves every other page as it was.
        self.doc_rng = random.Random(args.seed * 7927 + step)
        self.docs = TrainingPages(args.seed * 1000033 + step) if args.doc_share > 0 else None
        # Vietnamese pages likewise: their marks stand above and below the
        # lines, which boxes must hold, and pages of English alone move the
        # boxes off them once the kinds above pull the net their way.
        self.vi_rng = random.Random(args.seed * 7933 + step)
        self.vi_gen = PageGenerator("train", "vi", seed=args.seed * 1000037 + step) if args.vi_share > 0 else None
        # Clean single-column Vietnamese documents as a light scan shows them
        # (the kind of the clean measuring pages, in training texts and faces):
        # the book-like pages above are damaged and mostly English, and a net
        # pulled towards receipts and forms grows its boxes differently there.
        self.scan_rng = random.Random(args.seed * 7937 + step)
        self.scan_pages = CleanPageMaker("train", args.seed * 1000039 + step) if args.scan_share > 0 else None
        self.scan_index = 0
        val_gen = PageGenerator("heldout", "en", seed=515151)
        self.val = [page_tensors(val_gen.sample(), args.snap_target, args.halo) for _ in range(8)]
        self.nrng = np.random.default_rng(args.seed * 31 + step)
        self.buf = [self.train_page() for _ in range(args.buffer)]

    def train_page(self):
        if self.scan_pages is not None and self.scan_rng.random() < self.args.scan_share:
            page = self.scan_pages.page(self.scan_index)
            self.scan_index += 1
        elif self.docs is not None and self.doc_rng.random() < self.args.doc_share:
            page = self.docs.sample()
        elif self.vi_gen is not None and self.vi_rng.random() < self.args.vi_share:
            page = self.vi_gen.sample()
        else:
            page = self.gen.sample()
        # Specks are rare in the generator's pages, and clusters of them were the
        # detector's false lines on speckled held-out pages: more specked pages
        # teach it that dust is background.
        if self.args.speck_share > 0 and self.rng.random() < self.args.speck_share:
            add_specks(page.image, self.rng, self.nrng)
        return page_tensors(page, self.args.snap_target, self.args.halo)

    def pools(self, state):
        args = self.args
        while True:
            self.buf[state.step % args.buffer] = self.train_page()
            crops = [random_crop(*self.rng.choice(self.buf), args.crop, self.rng) for _ in range(args.batch)]
            x = torch.from_numpy(np.stack([c[0] for c in crops]))
            t = torch.from_numpy(np.stack([c[1] for c in crops]))[:, None]
            w = torch.from_numpy(np.stack([c[2] for c in crops]))[:, None]
            yield [(x, t, w)]

    def loss(self, state, batch):
        x, t, w = batch
        with autocast():
            logits = self.model(x)
        loss, self.bce, self.dice = loss_fn(logits.float(), t, edge_weighted(t, w, self.args.edge_weight))
        return loss

    def step_log(self, state):
        return f" (bce {self.bce:.3f} dice {self.dice:.3f})", ""

    def evaluate(self, state):
        p, r = evaluate(self.model, self.val)
        f1 = 2 * p * r / max(1e-6, p + r)
        return f1, f"held-out cells at 0.8: precision {p:.3f} recall {r:.3f} F1 {f1:.3f}"

    def better(self, figure, best):
        return figure > best

    def extra(self, state):
        # export_ckpt reads the opening from here to build the same net.
        return {"opening": self.args.opening}

    def summary(self, state):
        return f", best held-out cell F1 {state.best:.3f}"

    def export(self, state, out):
        export_detector(self.model, out)
        return f"exported {out}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_args(ap, name="det", budget_min=100, threads=2, batch=4, lr=2e-3, eval_min=10,
                    batch_help="crops per step")
    ap.add_argument("--crop", type=int, default=320, help="side of the square training crops")
    ap.add_argument("--buffer", type=int, default=8,
                    help="pages held at once, one replaced per step, that the crops are cut from")
    ap.add_argument("--doc-share", type=float, default=0.0,
                    help="share of training pages that are receipts, forms, office pages and screenshots "
                         "(docsets.TrainingPages): rules, separators and the paper's edges on a desk carry "
                         "no text, short numbers in columns do")
    ap.add_argument("--vi-share", type=float, default=0.0,
                    help="share of the other pages drawn in Vietnamese (pages.PageGenerator 'vi')")
    ap.add_argument("--scan-share", type=float, default=0.0,
                    help="share of training pages that are clean Vietnamese documents at 150-300 dpi "
                         "(scan.CleanPageMaker 'train'), drawn before the other kinds")
    ap.add_argument("--speck-share", type=float, default=0.0,
                    help="share of training pages given extra dust specks on top of their own damage "
                         "(the page generator specks about 4 %% of pages)")
    ap.add_argument("--refine", action="store_true",
                    help="add the half-resolution refining branch (DBNet refine=True); with --init-from-onnx "
                         "a file without it starts the branch at zero, computing the file's map")
    ap.add_argument("--snap-target", action="store_true",
                    help="draw each line's region so that the engine's box for it has its corners on the "
                         "nearest whole cells (det_target.snapped_quad): the plain target comes back about "
                         "1.5 cells too large, its tops anywhere within a cell of the truth")
    ap.add_argument("--halo", type=float, default=0.0,
                    help="below 0.8: the cells outside each target region taught this times the share of "
                         "them that the line's shrunk region covers (det_target.make_target), so the rows "
                         "around an edge move smoothly with the line while the regions stay as they were")
    ap.add_argument("--opening", type=int, default=0,
                    help="odd width in cells of the opening along the map's rows, trained through and "
                         "exported with the net (DBNet.opened): it takes the cells that stand out of a "
                         "region's edge, each of which lifts the engine's box along the whole line; 0: none")
    ap.add_argument("--edge-weight", type=float, default=0.0,
                    help="extra weight of the cells on either side of each target region's edge (edge_weighted): "
                         "their threshold crossing places the engine's box, whose tops and bottoms the "
                         "recogniser and the reading order are most sensitive to")
    ap.add_argument("--init-from-onnx", default="",
                    help="shipped ONNX weights to start a new run from (ignored when --dir holds a checkpoint "
                         "to resume); give the new run its own --seed so it sees new data")
    args = ap.parse_args()
    if not 0.0 <= args.halo < ENGINE_THRESHOLD:
        ap.error(f"--halo must lie from 0 up to the engine's threshold of {ENGINE_THRESHOLD}")
    run(DetectorTrainer(args))


if __name__ == "__main__":
    main()
