"""Python twins of the engine's input preparation, so training sees what inference sees.

Each function repeats the engine's arithmetic step for step, in single
precision where the engine works in single precision, with the same OpenCV
calls (the pip wheel of OpenCV 4.10 gives the same resize results as the
system library the engine links). training/tests/test_preprocess_vs_engine.py
compares them with the engine's own output on the same images.

Worked examples:
- detector_size(720, 1280) == (544, 960): r = 960/1280 = 0.75, 720*0.75/32 = 16.875 -> 17 -> 544.
- classifier block of a 96 x 48 crop (width x height): resized to 96 columns, columns 96..191 zero.
- recognizer_batch_width([10.0]) == 480; all ratios <= 20/3 give 320.
"""
from __future__ import annotations

import math
from typing import List, Sequence, Tuple

import cv2
import numpy as np

F32 = np.float32

DET_MAX_SIDE = 960
DET_MEAN = np.array([123.675, 116.28, 103.53], F32)
DET_SCALE = np.array([1 / 58.395, 1 / 57.12, 1 / 57.375], F32)

CLS_H, CLS_W = 48, 192
REC_H, REC_W_MIN = 48, 320


def _roundf(x: F32) -> int:
    """C roundf: halves away from zero, on the exact single-precision value."""
    v = float(x)
    t = math.trunc(v)
    if abs(v - t) >= 0.5:
        t += 1 if v > 0 else -1
    return int(t)


def _ceilf(x: F32) -> int:
    return int(math.ceil(float(x)))


# ---------------------------------------------------------------------------
# Detection

def detector_size(h: int, w: int) -> Tuple[int, int]:
    """Tensor height and width for a working image of h x w."""
    m = max(h, w)
    r = F32(DET_MAX_SIDE) / F32(m) if m > DET_MAX_SIDE else F32(1.0)
    th = _roundf(F32(F32(F32(h) * r) * F32(0.03125))) * 32
    tw = _roundf(F32(F32(F32(w) * r) * F32(0.03125))) * 32
    return max(32, th), max(32, tw)


def detector_input(rgb: np.ndarray) -> np.ndarray:
    """[1, 3, H, W] float32 tensor of the detector for an RGB uint8 image."""
    h0, w0 = rgb.shape[:2]
    work = rgb
    if h0 + w0 < 64:
        work = np.zeros((max(32, h0), max(32, w0), 3), np.uint8)
        work[:h0, :w0] = rgb
    th, tw = detector_size(*work.shape[:2])
    resized = cv2.resize(work, (tw, th), interpolation=cv2.INTER_LINEAR)
    f = resized.astype(F32)
    f = (f - DET_MEAN) * DET_SCALE
    return np.ascontiguousarray(f.transpose(2, 0, 1)[None])


# ---------------------------------------------------------------------------
# Classification and English recognition share the normalisation

def _normalise_rgb(resized: np.ndarray) -> np.ndarray:
    # convertTo(CV_32F, 1/255), subtract (0.5, 0, 0), divide by 0.5:
    # 2v/255 - 1 in channel 0 and 2v/255 in channels 1 and 2.
    f = resized.astype(F32) * F32(1.0 / 255.0)
    f[..., 0] -= F32(0.5)
    f /= F32(0.5)
    return f


def aspect(img: np.ndarray) -> F32:
    return F32(img.shape[1]) / F32(img.shape[0])


def classifier_block(crop: np.ndarray) -> np.ndarray:
    """[3, 48, 192] float32 block of the angle classifier for an RGB crop."""
    t = _ceilf(F32(F32(48) * aspect(crop)))
    w = CLS_W if t > CLS_W else t
    w = max(1, w)
    resized = cv2.resize(crop, (w, CLS_H), interpolation=cv2.INTER_LINEAR)
    block = np.zeros((3, CLS_H, CLS_W), F32)
    block[:, :, :w] = _normalise_rgb(resized).transpose(2, 0, 1)
    return block


def recognizer_batch_width(ratios: Sequence[float]) -> int:
    """Batch width of the dynamic-width English recogniser for the batch's aspect ratios."""
    rmax = max(F32(r) for r in ratios)
    base = F32(F32(320) / F32(48))  # 6.6666665
    return int(float(F32(max(base, rmax) * F32(48))))


def recognizer_block(crop: np.ndarray, batch_w: int) -> np.ndarray:
    """[3, 48, batch_w] float32 block of the English recogniser for an RGB crop."""
    wp = _ceilf(F32(F32(48) * aspect(crop)))
    wp = min(batch_w, max(1, wp))
    resized = cv2.resize(crop, (wp, REC_H), interpolation=cv2.INTER_LINEAR)
    block = np.zeros((3, REC_H, batch_w), F32)
    block[:, :, :wp] = _normalise_rgb(resized).transpose(2, 0, 1)
    return block


def recognizer_batch(crops: Sequence[np.ndarray]) -> np.ndarray:
    """The [N, 3, 48, W] tensor that one batch of crops becomes."""
    w = recognizer_batch_width([aspect(c) for c in crops])
    return np.stack([recognizer_block(c, w) for c in crops])


# ---------------------------------------------------------------------------
# Vietnamese recogniser (next to the English one so the generator serves both)

def vietnamese_width(h: int, w: int) -> int:
    v = math.trunc(float(F32(F32(32) * F32(w)) / F32(h)))
    v = _ceilf(F32(F32(v) / F32(10.0))) * 10
    return min(512, max(32, v))


def vietnamese_input(crop: np.ndarray) -> np.ndarray:
    """[1, 3, 32, W] encoder input: channels swapped (so B, G, R planes), Lanczos, /255."""
    swapped = cv2.cvtColor(crop, cv2.COLOR_BGR2RGB)
    w = vietnamese_width(*crop.shape[:2])
    resized = cv2.resize(swapped, (w, 32), interpolation=cv2.INTER_LANCZOS4)
    f = resized.astype(F32) * F32(1.0 / 255.0)
    return np.ascontiguousarray(f.transpose(2, 0, 1)[None])


# ---------------------------------------------------------------------------
# Cropping and reading order, as the pipeline does them

def crop_box(rgb: np.ndarray, box: np.ndarray) -> np.ndarray:
    """Upright crop of a four-corner box (top-left, top-right, bottom-right, bottom-left)."""
    p = np.asarray(box, F32).reshape(4, 2)

    def side(a, b):
        dx, dy = F32(a[0] - b[0]), F32(a[1] - b[1])
        return F32(math.sqrt(float(dx) * float(dx) + float(dy) * float(dy)))

    top, bottom = side(p[0], p[1]), side(p[2], p[3])
    right, left = side(p[1], p[2]), side(p[0], p[3])
    w = max(1, int(max(bottom, top)))
    h = max(1, int(max(right, left)))
    dst = np.array([[0, 0], [w, 0], [w, h], [0, h]], F32)
    m = cv2.getPerspectiveTransform(p, dst)
    crop = cv2.warpPerspective(rgb, m, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
    if crop.shape[0] > 0 and crop.shape[1] > 0 and F32(crop.shape[0]) / F32(crop.shape[1]) >= F32(1.5):
        crop = cv2.rotate(crop, cv2.ROTATE_90_COUNTERCLOCKWISE)
    return crop


def order_boxes(boxes: List[np.ndarray]) -> List[int]:
    """Indices of boxes in reading order: sort by the first corner's y, then one
    pass that moves a box left past neighbours within 10 px vertically and further right."""
    idx = sorted(range(len(boxes)), key=lambda i: F32(boxes[i][0][1]))
    y = lambda k: F32(boxes[idx[k]][0][1])  # noqa: E731
    x = lambda k: F32(boxes[idx[k]][0][0])  # noqa: E731
    for i in range(len(idx) - 1):
        for j in range(i, -1, -1):
            if abs(F32(y(j + 1) - y(j))) < F32(10) and x(j + 1) < x(j):
                idx[j], idx[j + 1] = idx[j + 1], idx[j]
            else:
                break
    return idx


# ---------------------------------------------------------------------------
# The 97-class table of the English recogniser

def char_to_class(ch: str) -> int:
    c = ord(ch)
    if ch == " ":
        return 95
    if 48 <= c <= 126:
        return c - 47
    if 33 <= c <= 47:
        return c + 47
    raise ValueError(f"character {ch!r} has no class")


def class_to_char(k: int) -> str:
    if k == 0:
        return ""
    if 1 <= k <= 79:
        return chr(k + 47)
    if 80 <= k <= 94:
        return chr(k - 47)
    return " "


def encode(text: str) -> List[int]:
    return [char_to_class(c) for c in text]


def greedy_decode(classes: Sequence[int]) -> str:
    out, prev = [], -1
    for k in classes:
        if k != 0 and k != prev:
            out.append(class_to_char(int(k)))
        prev = k
    return "".join(out)
