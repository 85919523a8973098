"""Rendering of text lines and the damage that real scans and photos add.

A rendered line is an alpha mask (uint8, 255 = full ink) together with its
line box: the rectangle from the font's ascender line to its descender line,
horizontally from the first to the last inked column. The box depends on the
font and size, not on the letters: "OK" and "gyp" at the same size get boxes
of the same height, which is what lets the detector learn one consistent
notion of a line.
"""
from __future__ import annotations

import io
import math
import random
from dataclasses import dataclass
from typing import Optional, Tuple

import cv2
import numpy as np
from PIL import Image, ImageDraw

from . import fonts


@dataclass
class LineMask:
    mask: np.ndarray      # H x W uint8 alpha
    box: Tuple[float, float, float, float]  # x0, y0, x1, y1 of the line box inside mask
    # Row of the font's x-height line (the top of an "x") inside mask, where
    # render_line knows it; merge_dots needs it.
    xheight: Optional[float] = None


def render_line(text: str, face: fonts.FontFace, size: int, pad: int = 4,
                tracking: float = 0.0) -> Optional[LineMask]:
    """Alpha mask of one line of text. Returns None when nothing is inked."""
    font = fonts.load(face.path, size)
    ascent_box = font.getbbox("HdlÁ" if face.vietnamese else "Hdlk", anchor="ls")
    descent_box = font.getbbox("gjpqy", anchor="ls")
    ink = font.getbbox(text, anchor="ls")
    if ink[2] <= ink[0]:
        return None
    top = min(ascent_box[1], ink[1])
    bottom = max(descent_box[3], ink[3])
    left = ink[0]
    width = ink[2] - ink[0]
    extra = 0
    if tracking:
        extra = int(abs(tracking) * size * len(text)) + 2
    w = int(width + extra + 2 * pad + 2)
    h = int(bottom - top + 2 * pad + 2)
    img = Image.new("L", (w, h), 0)
    draw = ImageDraw.Draw(img)
    ox, oy = pad - left, pad - top
    if tracking:
        x = float(ox)
        for ch in text:
            draw.text((x, oy), ch, font=font, fill=255, anchor="ls")
            x += font.getlength(ch) + tracking * size
    else:
        draw.text((ox, oy), text, font=font, fill=255, anchor="ls")
    mask = np.asarray(img)
    cols = np.nonzero(mask.max(axis=0))[0]
    if cols.size == 0:
        return None
    x0, x1 = float(cols[0]), float(cols[-1] + 1)
    xheight = float(oy + font.getbbox("x", anchor="ls")[1])
    return LineMask(mask=mask.copy(), box=(x0, float(pad), x1, float(pad + bottom - top)), xheight=xheight)


def reshape(lm: LineMask, slant: float = 0.0, scale: float = 1.0, weight: int = 0) -> LineMask:
    """The line's glyphs as a face the font list lacks would draw them:
    slanted, narrowed or widened, bolder or lighter.

    `slant` shears about the line's middle row, x' = x + slant * (middle - y):
    0.2 leans the letters right by about 11 degrees, as an oblique face does, and
    moves the top of a 30-pixel line 3 pixels right and its bottom 3 pixels left.
    `scale` stretches the width only (0.8: a condensed cut). `weight` +1 grows
    every stroke by a pixel (a 2 x 2 maximum), -1 thins it by one."""
    mask = lm.mask
    h, w = mask.shape
    x0, y0, x1, y1 = lm.box
    mid = (y0 + y1) / 2
    if slant or scale != 1.0:
        reach = (slant * mid, slant * (mid - h))       # shear at the top and bottom rows
        lo, hi = min(reach), scale * w + max(reach)
        m = np.float32([[scale, -slant, slant * mid - lo], [0, 1, 0]])
        mask = cv2.warpAffine(mask, m, (int(math.ceil(hi - lo)) + 1, h), flags=cv2.INTER_LINEAR, borderValue=0)
    if weight > 0:
        mask = cv2.dilate(mask, np.ones((2, 2), np.uint8))
    elif weight < 0:
        mask = cv2.erode(mask, np.ones((2, 2), np.uint8))
    cols = np.nonzero(mask.max(axis=0))[0]
    if cols.size == 0:
        return lm
    return LineMask(mask=np.ascontiguousarray(mask), box=(float(cols[0]), y0, float(cols[-1] + 1), y1),
                    xheight=lm.xheight)


def merge_dots(lm: LineMask, reach: int) -> LineMask:
    """The line with the dots of i and j run into their stems, as ink spread
    and small hinted faces draw them: a sans that keeps a one-pixel gap at 15
    pixels closes it at 16, and its "i" is then the same bar as its "l".

    Vertical gaps of up to 2 x `reach` pixels are closed (a closing with a
    column of 2 x reach + 1 pixels), but only in the rows from 2 x reach + 1
    above the x-height line down to it: that is where the dot of an i or j
    stands apart from the stroke under it. Little else in printable ASCII
    has a gap there: a colon, an "=" and the bowls of "B" keep theirs; the
    rings of a "%" may touch its slash, and counters that end in those rows
    (the top bowl of an "8", the curls of a "$") lose their corners, as
    they do under the same ink spread. Example: the x-height line at row 20, an i
    dot on rows 15-17 and its stem from row 20 down: reach 1 fills rows
    18-19 and the i becomes one stroke from row 15; with the dot on rows
    14-16 the gap is 3 rows and reach 1 leaves it open."""
    if lm.xheight is None or reach < 1:
        return lm
    closed = cv2.morphologyEx(lm.mask, cv2.MORPH_CLOSE, np.ones((2 * reach + 1, 1), np.uint8))
    xh = int(round(lm.xheight))
    lo, hi = max(0, xh - 2 * reach - 1), min(lm.mask.shape[0], xh + 1)
    mask = lm.mask.copy()
    mask[lo:hi] = closed[lo:hi]
    return LineMask(mask=mask, box=lm.box, xheight=lm.xheight)


def random_reshape(lm: LineMask, rng: random.Random) -> LineMask:
    """`reshape` with drawn settings: each of slant, width and weight in about
    half the lines; strokes thinned only on lines of 32 pixels or more, where
    they are wide enough to lose a pixel, and grown on lines of 16 or more."""
    lh = lm.box[3] - lm.box[1]
    slant = rng.uniform(-0.1, 0.25) if rng.random() < 0.5 else 0.0
    scale = rng.uniform(0.8, 1.2) if rng.random() < 0.5 else 1.0
    k = rng.random()
    weight = 1 if (k < 0.3 and lh >= 16) else (-1 if (k > 0.8 and lh >= 32) else 0)
    return reshape(lm, slant, scale, weight)


# ---------------------------------------------------------------------------
# Backgrounds and colours

def paper(rng: random.Random, h: int, w: int) -> np.ndarray:
    """An RGB uint8 background: white, tinted, coloured, graded or textured."""
    k = rng.random()
    if k < 0.45:
        base = np.array([rng.randint(225, 255)] * 3, np.float32)
        base += np.array([rng.randint(-8, 4) for _ in range(3)], np.float32)
    elif k < 0.8:
        base = np.array([rng.randint(170, 255) for _ in range(3)], np.float32)
    else:
        base = np.array([rng.randint(60, 255) for _ in range(3)], np.float32)
    img = np.empty((h, w, 3), np.float32)
    img[:] = base
    nrng = np.random.default_rng(rng.getrandbits(32))
    if rng.random() < 0.4:  # smooth gradient
        gy, gx = np.mgrid[0:h, 0:w].astype(np.float32)
        ang = rng.uniform(0, 2 * math.pi)
        g = (gx * math.cos(ang) + gy * math.sin(ang)) / max(h, w)
        img += (g[..., None] * rng.uniform(-40, 40))
    if rng.random() < 0.35:  # texture: low-frequency blotches plus grain
        small = nrng.normal(0, 1, (max(2, h // 32), max(2, w // 32), 1)).astype(np.float32)
        blot = cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC)
        img += blot[..., None] * rng.uniform(3, 18) if blot.ndim == 2 else blot * rng.uniform(3, 18)
        img += nrng.normal(0, rng.uniform(1, 6), (h, w, 1)).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def ink_colour(rng: random.Random, bg_mean: float) -> Tuple[int, int, int]:
    """A text colour that contrasts with a background of the given mean level."""
    if bg_mean > 140:
        k = rng.random()
        if k < 0.6:
            v = rng.randint(0, 60)
            return (v, v, v)
        if k < 0.85:
            return (rng.randint(0, 90), rng.randint(0, 90), rng.randint(0, 140))
        return tuple(rng.randint(0, int(bg_mean) - 90) for _ in range(3))  # type: ignore
    v = rng.randint(220, 255)
    return (v, v, v) if rng.random() < 0.7 else tuple(rng.randint(200, 255) for _ in range(3))  # type: ignore


def composite(canvas: np.ndarray, mask: np.ndarray, x: int, y: int, colour) -> None:
    """Paint `colour` through alpha `mask` onto canvas at (x, y), clipped to the canvas."""
    h, w = mask.shape
    H, W = canvas.shape[:2]
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(W, x + w), min(H, y + h)
    if x1 <= x0 or y1 <= y0:
        return
    a = mask[y0 - y:y1 - y, x0 - x:x1 - x].astype(np.float32)[..., None] / 255.0
    region = canvas[y0:y1, x0:x1].astype(np.float32)
    col = np.array(colour, np.float32)
    canvas[y0:y1, x0:x1] = (region * (1 - a) + col * a + 0.5).astype(np.uint8)


# ---------------------------------------------------------------------------
# Damage

def degrade(img: np.ndarray, rng: random.Random, strength: float = 1.0) -> np.ndarray:
    """Blur, resolution loss, shadows, low contrast, noise and JPEG artefacts,
    each with its own probability; `strength` scales how often they occur."""
    nrng = np.random.default_rng(rng.getrandbits(32))
    h, w = img.shape[:2]
    out = img
    if rng.random() < 0.3 * strength:  # resolution loss: scan at a lower dpi
        f = rng.uniform(0.45, 0.85)
        small = cv2.resize(out, (max(1, int(w * f)), max(1, int(h * f))), interpolation=cv2.INTER_AREA)
        out = cv2.resize(small, (w, h), interpolation=rng.choice([cv2.INTER_LINEAR, cv2.INTER_CUBIC]))
    if rng.random() < 0.35 * strength:
        s = rng.uniform(0.3, 1.3)
        out = cv2.GaussianBlur(out, (0, 0), s)
    f = out.astype(np.float32)
    if rng.random() < 0.25 * strength:  # shadow: a smooth darkening across the image
        gy, gx = np.mgrid[0:h, 0:w].astype(np.float32)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.uniform(0.3, 1.2) * max(h, w)
        shade = 1 - rng.uniform(0.2, 0.55) * np.exp(-((gx - cx) ** 2 + (gy - cy) ** 2) / (2 * r * r))
        f *= shade[..., None]
    if rng.random() < 0.25 * strength:  # low contrast
        c = rng.uniform(0.45, 0.8)
        m = f.mean()
        f = (f - m) * c + m + rng.uniform(-20, 20)
    if rng.random() < 0.4 * strength:
        f += nrng.normal(0, rng.uniform(2, 12), f.shape[:2] + (1,) if rng.random() < 0.7 else f.shape).astype(np.float32)
    if rng.random() < 0.05 * strength:
        add_specks(f, rng, nrng)
    out = np.clip(f + 0.5, 0, 255).astype(np.uint8)
    if rng.random() < 0.35 * strength:
        q = rng.randint(25, 90)
        ok, enc = cv2.imencode(".jpg", out, [cv2.IMWRITE_JPEG_QUALITY, q])
        if ok:
            out = cv2.imdecode(enc, cv2.IMREAD_UNCHANGED)
    return out


def harsh(img: np.ndarray, rng: random.Random, line_height: float, min_fade: float = 0.18,
          texture: float = 0.0, dark: float = 0.0) -> np.ndarray:
    """Damage beyond `degrade`'s range, for the pages it leaves unreadable:
    ink faded to within a few levels of the paper, or blur wide against the
    letters. Blur is drawn relative to the line height: sigma 0.06-0.14 of it,
    so a 17-pixel line of body text gets 1.0-2.4 pixels, about what a
    defocused phone shot of a page does to its 11-point text.

    Fading keeps min_fade to 45 % of the ink's distance from the paper. At the
    default 0.18, grey ink 90 levels from its paper ends 16-40 levels away; a
    min_fade of 0.06 reaches 5 levels, the light-on-dark pages whose letters
    stand only 10-15 levels off their texture.

    Fading shrinks the paper's texture with the ink, so a faded line sits on
    clean paper; on a faint page the blotches and grain keep their full
    strength. `texture` is the share of faded lines that get fresh texture
    back on top: blotches of 3-15 levels about 32 pixels across and grain of
    2-8 levels. Letters 10 levels off the paper then sit among blotches as
    strong as they are. At 0 nothing is drawn for it, so the random stream,
    and every line, stays as it was.

    `dark` is the share of faded lines turned to light ink on a mid-dark
    paper first: the image is inverted, and faded about its median (the
    paper) onto a paper level of 60-170, each channel up to 30 off it for a
    tint. Dark-on-light black 20 on paper 240 becomes, at fade 0.2
    and level 110, ink about 110 + 0.2 * 220 = 154 on paper 110: the faint
    light-on-dark pages, rare in the usual stream, look like that. At 0
    nothing is drawn for it either."""
    f = img.astype(np.float32)
    k = rng.random()
    faded = k < 0.65
    if faded:  # ink min_fade-45 % of its distance from the mean paper level
        c = rng.uniform(min_fade, 0.45)
        m = f.mean(axis=(0, 1), keepdims=True)
        level = m
        if dark > 0 and rng.random() < dark:
            f = 255.0 - f
            m = np.median(f.reshape(-1, f.shape[2]), axis=0)  # the paper: most of a line's pixels
            base = rng.uniform(60, 170)
            level = np.array([base + rng.uniform(-30, 30) for _ in range(f.shape[2])], np.float32)
        f = (f - m) * c + level
    if k >= 0.35:  # heavy blur (with the fading too where both draws fall in 0.35-0.65)
        s = max(0.8, rng.uniform(0.06, 0.14) * line_height)
        f = cv2.GaussianBlur(f, (0, 0), s)
    nrng = np.random.default_rng(rng.getrandbits(32))
    f += nrng.normal(0, rng.uniform(1, 5), f.shape[:2] + (1,)).astype(np.float32)
    if faded and texture > 0 and rng.random() < texture:
        h, w = f.shape[:2]
        small = nrng.normal(0, 1, (max(2, h // 32), max(2, w // 32))).astype(np.float32)
        blot = cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC)
        f += (blot * rng.uniform(3, 15))[..., None]
        f += nrng.normal(0, rng.uniform(2, 8), (h, w, 1)).astype(np.float32)
    return np.clip(f + 0.5, 0, 255).astype(np.uint8)


def add_specks(f: np.ndarray, rng: random.Random, nrng: np.random.Generator) -> None:
    """Dust and toner specks in place: single pixels set to black or to white,
    0.05 % to 0.3 % of the image."""
    h, w = f.shape[:2]
    n = int(h * w * rng.uniform(0.0005, 0.003))
    ys, xs = nrng.integers(0, h, n), nrng.integers(0, w, n)
    f[ys, xs] = rng.choice([0, 255])


def perspective_matrix(rng: random.Random, w: int, h: int, max_angle: float, max_persp: float) -> np.ndarray:
    """A 3x3 transform: rotation about the centre by up to max_angle degrees and
    corner displacement by up to max_persp of the size."""
    ang = math.radians(rng.uniform(-max_angle, max_angle))
    cx, cy = w / 2, h / 2
    src = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
    dst = []
    for x, y in src:
        dx, dy = x - cx, y - cy
        rx = cx + dx * math.cos(ang) - dy * math.sin(ang)
        ry = cy + dx * math.sin(ang) + dy * math.cos(ang)
        rx += rng.uniform(-max_persp, max_persp) * w
        ry += rng.uniform(-max_persp, max_persp) * h
        dst.append([rx, ry])
    return cv2.getPerspectiveTransform(src, np.float32(dst))


def transform_points(m: np.ndarray, pts: np.ndarray) -> np.ndarray:
    p = np.concatenate([pts, np.ones((len(pts), 1))], axis=1) @ m.T
    return p[:, :2] / p[:, 2:3]
