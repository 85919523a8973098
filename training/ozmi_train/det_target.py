"""Detector targets: each line box shrunk by the distance the engine's expansion restores.

The engine fits a rectangle w' x h' to a predicted region and grows it by
D = 1.5 x area / perimeter = 0.75 w'h' / (w' + h'). For the grown rectangle to
be the line box w x h, the region must be the box shrunk by d on every side
with d = D: 0.75 (w - 2d)(h - 2d) = d (w + h - 4d), that is
7d^2 - 2.5 (w + h) d + 0.75 w h = 0, of which the smaller root is the one.
Example: a line of 1000 x 20 map cells gives d = 5.98, so the target is
about 988 x 8 cells; the engine grows a region of that size back by 5.98.
"""
from __future__ import annotations

import math
from typing import Optional, Sequence, Tuple

import cv2
import numpy as np


def shrink_distance(w: float, h: float) -> float:
    a, b, c = 7.0, -2.5 * (w + h), 0.75 * w * h
    disc = max(0.0, b * b - 4 * a * c)
    return (-b - math.sqrt(disc)) / (2 * a)


def shrink_quad(quad: np.ndarray) -> Tuple[np.ndarray, float, float]:
    """Shrunk quad and the (w, h) of the original, for a box in TL, TR, BR, BL order."""
    q = np.asarray(quad, np.float64)
    w = (np.linalg.norm(q[1] - q[0]) + np.linalg.norm(q[2] - q[3])) / 2
    h = (np.linalg.norm(q[3] - q[0]) + np.linalg.norm(q[2] - q[1])) / 2
    # The traced outline of a filled region runs through its border cells'
    # centres, half a cell inside the filled area: shrink half a cell less.
    # (fillPoly fills the rounded edge rows themselves, so this leaves the
    # engine's box about 1.5 cells too large; make_target(snap=True) mends it.)
    d = max(0.0, shrink_distance(w, h) - 0.5)
    u_top = (q[1] - q[0]) / max(1e-6, np.linalg.norm(q[1] - q[0]))
    u_bot = (q[2] - q[3]) / max(1e-6, np.linalg.norm(q[2] - q[3]))
    v_left = (q[3] - q[0]) / max(1e-6, np.linalg.norm(q[3] - q[0]))
    v_right = (q[2] - q[1]) / max(1e-6, np.linalg.norm(q[2] - q[1]))
    out = np.stack([
        q[0] + d * u_top + d * v_left,
        q[1] - d * u_top + d * v_right,
        q[2] - d * u_bot - d * v_right,
        q[3] + d * u_bot - d * v_left,
    ])
    return out, w, h


# The engine keeps the map's cells whose probability is above this.
ENGINE_THRESHOLD = 0.8


def make_target(shape: Tuple[int, int], boxes: Sequence[np.ndarray], min_height: float = 6.0, snap: bool = False,
                halo: float = 0.0):
    """(target, weight) maps of the given shape for boxes already in map coordinates.
    Lines lower than min_height cells are ignored (weight 0) rather than taught.
    With snap, each region is drawn as snapped_quad chooses. With halo, the
    cells outside every region take halo x the share of them that the
    line's shrunk quad covers (`coverage_map`), so that the rows around an
    edge tell how far the line reaches into them; below 0.8, the engine's
    threshold, a halo leaves the regions and so the boxes as they were.

    Why: the region's edge lies on a whole row, so as a line moves down a
    cell, its region's top row stays put and then jumps: the net is asked
    for a step in what it sees, and the threshold cuts its blurred guess
    anywhere around the step. A halo of 0.6 asks for 0 to 0.6 outside the
    edge, rising as the line reaches further into the row, then 1: the same
    step, but from 0.6 when the line nearly fills the row. It is meant with
    snap: the plain fill already takes in every row the shrunk quad reaches
    into, and leaves the halo next to nothing."""
    if not 0.0 <= halo < ENGINE_THRESHOLD:
        raise ValueError(f"make_target: a halo of {halo} would reach the engine's threshold of {ENGINE_THRESHOLD}")
    target = np.zeros(shape, np.float32)
    weight = np.ones(shape, np.float32)
    shrunk = []
    for b in boxes:
        s, w, h = shrink_quad(b)
        if h < min_height or w < 2:
            cv2.fillPoly(weight, [np.round(np.asarray(b)).astype(np.int32)], 0.0)
            continue
        shrunk.append(s)
        if snap:
            s = snapped_quad(b, s)
        cv2.fillPoly(target, [np.round(s).astype(np.int32)], 1.0)
    if halo > 0 and shrunk:
        target = np.maximum(target, halo * coverage_map(shape, shrunk))
    return target, weight


# Sub-cells per map cell and side in coverage_map, and the fractional bits of
# the polygon's vertices on that finer grid.
_COVER_SUB = 4
_COVER_SHIFT = 4


def coverage_map(shape: Tuple[int, int], quads: Sequence[np.ndarray]) -> np.ndarray:
    """The share of each cell (cell i spanning i - 0.5 to i + 0.5, the
    convention of fillPoly and of the engine's contours) that the union of
    the quads covers, in 1/16 steps: the quads are filled on a grid four
    times finer with their vertices kept to 1/16 of a sub-cell, then each
    cell takes the mean of its 4 x 4 sub-cells.

    Worked example: row 10 spans 9.5 to 10.5 and its sub-cells' centres lie at 9.625,
    9.875, 10.125 and 10.375; a fill takes those within about half a
    sub-cell of the quad, so a quad from 9.9 cells down gives row 10 three of
    them, 0.75; from 10.2 down 0.5; from 10.45 down 0.25; row 11 is 1 in all three."""
    h, w = shape
    k = _COVER_SUB
    fine = np.zeros((h * k, w * k), np.uint8)
    scale = 1 << _COVER_SHIFT
    for q in quads:
        # Cell centre c sits at sub-cell centre (c + 0.5) k - 0.5.
        sub = (np.asarray(q, np.float64) + 0.5) * k - 0.5
        cv2.fillPoly(fine, [np.round(sub * scale).astype(np.int32)], 1, lineType=cv2.LINE_8, shift=_COVER_SHIFT)
    return fine.reshape(h, k, w, k).sum(axis=(1, 3), dtype=np.uint8).astype(np.float32) / (k * k)


# The engine drops a region whose outline's rectangle is narrower than 3
# cells, and snapped_quad keeps to regions it keeps, with a margin: the
# rectangle of 4 whole rows, an outline exactly 3 cells high, comes out of
# minAreaRect as 2.9999995 and is dropped. So a line 8.5 cells high, which
# shrinks to about 4.4 and would snap to 4 rows, is taught 5; else the
# engine finds nothing of it in its own ideal map.
ENGINE_MIN_SIDE = 3.0 + 0.01

# Top and bottom edge moves tried for each region, in cells.
_SNAP_MOVES = (-1.0, -0.5, 0.0, 0.5, 1.0)


def engine_corners(region: np.ndarray, min_side: float = 0.0) -> Optional[np.ndarray]:
    """The engine's box, in map cells, for one filled region (a CV_8U patch):
    the rectangle of its outline grown by 1.5 x area / perimeter, its points
    rounded to whole cells and fitted again; corners from the one with the
    smallest x + y, clockwise. The round joins of the engine's growth lie
    inside the grown rectangle, so the corners and edge midpoints stand for it.
    None also when the outline's rectangle is narrower than `min_side`, as
    the engine drops such regions."""
    contours, _ = cv2.findContours(region, cv2.RETR_LIST, cv2.CHAIN_APPROX_SIMPLE)
    if not contours:
        return None
    rect = cv2.minAreaRect(max(contours, key=len))
    (cx, cy), (rw, rh), angle = rect
    if rw + rh <= 0 or min(rw, rh) < min_side:
        return None
    grow = 1.5 * rw * rh / (2 * (rw + rh))
    pts = cv2.boxPoints(((cx, cy), (rw + 2 * grow, rh + 2 * grow), angle))
    pts = np.concatenate([pts, (pts + np.roll(pts, -1, axis=0)) / 2])
    box = cv2.boxPoints(cv2.minAreaRect(np.floor(pts + 0.5).astype(np.int32)))  # halves up, as std::round here
    first = int(np.argmin(box[:, 0] + box[:, 1]))
    box = np.roll(box, -first, axis=0)
    a, b = box[1] - box[0], box[2] - box[0]
    if a[0] * b[1] - a[1] * b[0] < 0:  # clockwise on screen: TL, TR, BR, BL
        box = box[[0, 3, 2, 1]]
    return box


def snapped_quad(quad: np.ndarray, shrunk: np.ndarray) -> np.ndarray:
    """The shrunk quad with its top and bottom edges moved so that the engine's
    box for the filled region has its left corners nearest the line box's.

    The engine's boxes come out in whole cells: the region's rows are whole,
    and the grown box is rounded again. Filled as it stands, a shrunk box
    whose top falls at 10.4 cells fills from row 10, and growing that region
    lands the top anywhere within about a cell of the truth. Trying the edges
    half a cell and a cell either way and keeping the fill the engine grows
    back best (the top corner counted in full, the bottom one at half) puts
    the top on the nearest whole cell: e.g. a 1000 x 20 line from row 10.4
    to 30.4 comes back from row 10 to 30 (drawn as it stands, 9 to 32)."""
    q = np.asarray(quad, np.float64)
    v = (q[3] - q[0]) / max(1e-6, np.linalg.norm(q[3] - q[0]))
    # An upright box's fills are whole rectangles, worked out directly;
    # others are drawn on a patch around the box and traced.
    upright = abs(v[0]) < 1e-9
    lo = np.floor(np.minimum(q.min(axis=0), shrunk.min(axis=0))).astype(int) - 3
    hi = np.ceil(np.maximum(q.max(axis=0), shrunk.max(axis=0))).astype(int) + 3
    size = (int(hi[1] - lo[1]) + 1, int(hi[0] - lo[0]) + 1)
    best, best_cost = shrunk, None
    # Regions the engine keeps if there are any; else, as for a word too
    # narrow to keep whatever its height, the nearest rows all the same.
    for min_side in (ENGINE_MIN_SIDE, 0.0):
        for dt in _SNAP_MOVES:
            for db in _SNAP_MOVES:
                cand = shrunk.copy()
                cand[[0, 1]] += dt * v
                cand[[2, 3]] += db * v
                if upright:
                    rows = _rect_engine_rows(int(np.round(cand[0][1])), int(np.round(cand[3][1])),
                                             int(np.round(cand[0][0])), int(np.round(cand[1][0])), min_side)
                else:
                    patch = np.zeros(size, np.uint8)
                    cv2.fillPoly(patch, [np.round(cand - lo).astype(np.int32)], 255)
                    box = engine_corners(patch, min_side)
                    rows = None if box is None else (box[0][1] + lo[1], box[3][1] + lo[1])
                if rows is None:
                    continue
                cost = abs(rows[0] - q[0][1]) + 0.5 * abs(rows[1] - q[3][1]) + 0.01 * (abs(dt) + abs(db))
                if best_cost is None or cost < best_cost:
                    best, best_cost = cand, cost
        if best_cost is not None:
            break
    return best


def _rect_engine_rows(top: int, bottom: int, left: int, right: int,
                      min_side: float = 0.0) -> Optional[Tuple[int, int]]:
    """engine_corners' top and bottom rows for the filled rectangle of rows
    top..bottom and columns left..right (both ends included); None when the
    rectangle has no height, or its outline (through the cells' centres) is
    narrower than `min_side`."""
    w, h = right - left, bottom - top
    if h <= 0 or min(w, h) < min_side:
        return None
    if w <= 0:
        return top, bottom
    grow = 1.5 * w * h / (2 * (w + h))
    return int(math.floor(top - grow + 0.5)), int(math.floor(bottom + grow + 0.5))

