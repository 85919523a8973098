"""Line crops as the engine cuts them, for the classifier and the recognisers.

A sample is made the way a page line reaches the recogniser: the line is
rendered on a patch of paper (sometimes with parts of the lines above and
below), the patch is damaged and slightly warped, then a box around the line
that is a little off, as a detected box is, is cut out with the engine's own
perspective crop. What comes out is an RGB crop and its text.

`LineGenerator(split, lang, seed).sample()` is deterministic for a seed.
"""
from __future__ import annotations

import random
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import fonts, render, texts
from .preprocess import crop_box


@dataclass
class LineSample:
    crop: np.ndarray  # RGB uint8, upright
    text: str
    upside_down: bool = False


class LineGenerator:
    def __init__(self, split: str, lang: str = "en", seed: int = 0, max_chars: int = 60,
                 min_size: int = 12, max_size: int = 56):
        self.rng = random.Random(seed)
        self.faces = fonts.split_faces(split, vietnamese=(lang == "vi"))
        self.text = texts.TextSampler(split, lang, seed + 1)
        self.max_chars = max_chars
        self.min_size, self.max_size = min_size, max_size

    def _size(self) -> int:
        # Favour the common body sizes but reach headings and fine print.
        r = self.rng
        return int(round(min(self.max_size, max(self.min_size, r.lognormvariate(3.1, 0.35)))))

    def sample(self, max_chars: Optional[int] = None) -> LineSample:
        r = self.rng
        while True:
            face = r.choice(self.faces)
            size = self._size()
            n = max_chars or self.max_chars
            text = self.text.line(r.randint(1, n) if r.random() < 0.3 else n)
            if not text.strip():
                continue
            text = " ".join(text.split())
            tracking = r.uniform(-0.03, 0.12) if r.random() < 0.1 else 0.0
            lm = render.render_line(text, face, size, pad=2, tracking=tracking)
            if lm is None:
                continue
            return self._place(lm, text)

    def _place(self, lm: render.LineMask, text: str) -> LineSample:
        r = self.rng
        x0, y0, x1, y1 = lm.box
        lh = y1 - y0
        mh, mw = lm.mask.shape
        mx, my = int(lh * 1.0) + 4, int(lh * 1.2) + 4
        H, W = mh + 2 * my, mw + 2 * mx
        canvas = render.paper(r, H, W)
        colour = render.ink_colour(r, float(canvas.mean()))
        # Neighbouring lines, so that crops sometimes carry their ascenders or descenders.
        if r.random() < 0.3:
            for dy in (-1, 1):
                if r.random() < 0.6:
                    other = self.text.prose(len(text) + 10) or "x"
                    face = r.choice(self.faces)
                    nb = render.render_line(other, face, max(8, int(lh * 0.75)), pad=2)
                    if nb is not None:
                        gap = r.uniform(0.15, 0.6) * lh
                        ny = int(my + (y0 if dy < 0 else y1) + dy * (gap + (nb.box[3] - nb.box[1]) * (1 if dy > 0 else 0)))
                        ny = ny - int(nb.box[1]) if dy > 0 else ny - int(nb.box[3])
                        render.composite(canvas, nb.mask, mx + int(x0) - int(nb.box[0]) + r.randint(-20, 20), ny, colour)
        render.composite(canvas, lm.mask, mx, my, colour)
        if r.random() < 0.08:  # underline or table rule near the line
            yy = int(my + y1 + r.uniform(0, 0.2) * lh)
            canvas[yy:yy + max(1, int(lh * 0.06)), :] = colour
        canvas = render.degrade(canvas, r, strength=1.0)
        box = np.array([[mx + x0, my + y0], [mx + x1, my + y0], [mx + x1, my + y1], [mx + x0, my + y1]], np.float64)
        # Slight rotation/perspective of the patch, as on a photographed page.
        if r.random() < 0.4:
            m = render.perspective_matrix(r, W, H, max_angle=2.0, max_persp=0.01)
            import cv2
            canvas = cv2.warpPerspective(canvas, m, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
            box = render.transform_points(m, box)
        # Detected boxes are never exact: move each side by a fraction of the height.
        jit = np.array([[-r.uniform(-0.1, 0.5), -r.uniform(-0.1, 0.2)],
                        [r.uniform(-0.1, 0.5), -r.uniform(-0.1, 0.2)],
                        [r.uniform(-0.1, 0.5), r.uniform(-0.1, 0.2)],
                        [-r.uniform(-0.1, 0.5), r.uniform(-0.1, 0.2)]]) * lh
        if r.random() < 0.5:  # most boxes err the same way on both ends
            jit[1] = [-jit[0][0], jit[0][1]] if r.random() < 0.5 else jit[1]
        box = box + jit
        crop = crop_box(canvas, box.astype(np.float32))
        return LineSample(crop=crop, text=text)
