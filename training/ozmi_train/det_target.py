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
from typing import Sequence, Tuple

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


def make_target(shape: Tuple[int, int], boxes: Sequence[np.ndarray], min_height: float = 6.0):
    """(target, weight) maps of the given shape for boxes already in map coordinates.
    Lines lower than min_height cells are ignored (weight 0) rather than taught."""
    target = np.zeros(shape, np.float32)
    weight = np.ones(shape, np.float32)
    for b in boxes:
        s, w, h = shrink_quad(b)
        if h < min_height or w < 2:
            cv2.fillPoly(weight, [np.round(np.asarray(b)).astype(np.int32)], 0.0)
            continue
        cv2.fillPoly(target, [np.round(s).astype(np.int32)], 1.0)
    return target, weight
