"""Train the text detector ("detection.onnx") from scratch.

    python3 -m ozmi_train.train_det --seed 1 --budget-min 100 --threads 2 \
        --export ~/.cache/ozmi-training/det/detection.onnx

Pages are rendered on the fly (training fonts and texts only), prepared with
the engine's own resize and normalisation (at most 960 on the long side,
sides rounded to multiples of 32), and cut into square crops. The target is
every line box shrunk so that the engine's expansion restores it
(ozmi_train/det_target.py). Loss: binary cross-entropy over all text cells
and the hardest three times as many background cells, plus a Dice term.
Rerunning the command resumes from the last checkpoint.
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
from .pages import PageGenerator
from .onnx_state import load_from_onnx
from .trainutil import autocast, CKPT_ROOT, Clock, load, log, lr_at, save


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


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--budget-min", type=float, default=100)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--crop", type=int, default=320)
    ap.add_argument("--buffer", type=int, default=8)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--dir", default=os.path.join(CKPT_ROOT, "det"))
    ap.add_argument("--export", default="")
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

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.dir, exist_ok=True)
    fh = open(os.path.join(args.dir, "train.log"), "a")
    model = DBNet(refine=args.refine, opening=args.opening)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    last = os.path.join(args.dir, "last.pt")
    step, already, best = 0, 0.0, 0.0
    if os.path.exists(last):
        ck = load(last, model, opt)
        step, already = ck["step"], ck["elapsed"]
        best = ck["extra"].get("best", 0.0)
        log(fh, f"resumed at step {step}, {already / 60:.1f} min trained")
    elif args.init_from_onnx:
        fresh = load_from_onnx(model, [os.path.expanduser(args.init_from_onnx)], prefix="net.",
                               optional=("refine.",))
        log(fh, f"started from {args.init_from_onnx}" + (", the refining branch new" if fresh else ""))
    clock = Clock(args.budget_min * 60, already)
    log(fh, f"DBNet {count_params(model)} parameters, budget {args.budget_min} min, seed {args.seed}")

    rng = random.Random(args.seed * 7919 + step)
    gen = PageGenerator("train", "en", seed=args.seed * 1000003 + step)
    val_gen = PageGenerator("heldout", "en", seed=515151)
    val = [page_tensors(val_gen.sample(), args.snap_target, args.halo) for _ in range(8)]
    nrng = np.random.default_rng(args.seed * 31 + step)

    def train_page():
        page = gen.sample()
        # Specks are rare in the generator's pages, and clusters of them were the
        # detector's false lines on speckled held-out pages: more specked pages
        # teach it that dust is background.
        if args.speck_share > 0 and rng.random() < args.speck_share:
            add_specks(page.image, rng, nrng)
        return page_tensors(page, args.snap_target, args.halo)

    def extra():
        # export_ckpt.py reads the opening from here to build the same net.
        return {"best": best, "opening": args.opening}

    buf = [train_page() for _ in range(args.buffer)]

    model.train()
    last_save = last_eval = clock.elapsed
    avg = None
    while not clock.done():
        buf[step % args.buffer] = train_page()
        crops = [random_crop(*rng.choice(buf), args.crop, rng) for _ in range(args.batch)]
        x = torch.from_numpy(np.stack([c[0] for c in crops]))
        t = torch.from_numpy(np.stack([c[1] for c in crops]))[:, None]
        w = torch.from_numpy(np.stack([c[2] for c in crops]))[:, None]
        for g in opt.param_groups:
            g["lr"] = lr_at(clock.frac, args.lr, step=step)
        with autocast():
            logits = model(x)
        loss, lb, ld = loss_fn(logits.float(), t, edge_weighted(t, w, args.edge_weight))
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        step += 1
        avg = loss.item() if avg is None else 0.97 * avg + 0.03 * loss.item()
        if step % 20 == 0:
            log(fh, f"step {step} t={clock.elapsed / 60:.1f}m loss {avg:.3f} (bce {lb:.3f} dice {ld:.3f}) lr {opt.param_groups[0]['lr']:.2e}")
        now = clock.elapsed
        if now - last_eval > 600 or clock.done():
            p, r = evaluate(model, val)
            f1 = 2 * p * r / max(1e-6, p + r)
            log(fh, f"step {step} t={now / 60:.1f}m held-out cells at 0.8: precision {p:.3f} recall {r:.3f} F1 {f1:.3f}")
            if f1 > best:
                best = f1
                save(os.path.join(args.dir, "best.pt"), model, opt, step, now, extra())
            last_eval = now
        if now - last_save > 300 or clock.done():
            save(last, model, opt, step, now, extra())
            last_save = now
    save(last, model, opt, step, clock.elapsed, extra())
    log(fh, f"done: step {step}, {clock.elapsed / 60:.1f} min")
    if args.export:
        # The last weights, not the best cell F1: the schedule ends at a low rate
        # and cell F1 on eight pages is a noisy judge of whole boxes.
        load(last, model)
        export_detector(model, os.path.expanduser(args.export))
        log(fh, f"exported {args.export}")


if __name__ == "__main__":
    main()
