"""Document-like pages with their line boxes and texts.

`PageGenerator(split, lang, seed).sample()` returns a `Page`: an RGB image
and, in reading order, every text line with its four-corner box (top-left,
top-right, bottom-right, bottom-left, in image pixels). Layouts: paragraphs
with headings, two or three columns, tables, receipts and sparse labels;
a few lines are printed upside down or at an angle. The whole page may then
be turned slightly, put in perspective and damaged like a scan or a photo.

A line box is the rendered line's box (ascender to descender, first to last
inked column); words far apart on one row (a receipt item and its price,
table cells) are separate lines.
"""
from __future__ import annotations

import math
import random
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import cv2
import numpy as np

from . import fonts, render, texts


@dataclass
class PageLine:
    text: str
    box: np.ndarray  # 4 x 2 float64
    upside_down: bool = False  # printed turned by 180 degrees; the box still starts at its top-left on the page


@dataclass
class Page:
    image: np.ndarray  # RGB uint8
    lines: List[PageLine] = field(default_factory=list)
    layout: str = ""


def manifest_box(box) -> List[List[float]]:
    """A four-point box as the manifests store it: [[x, y], ...] to 0.1 pixel."""
    return [[round(float(x), 1), round(float(y), 1)] for x, y in box]


def page_record(name: str, page: Page) -> dict:
    """A generated page's manifest entry, benchmarks/eval.py's {"image", "lines"} plus its layout."""
    return {"image": name, "layout": page.layout,
            "lines": [{"text": ln.text, "box": manifest_box(ln.box)} for ln in page.lines]}


class PageGenerator:
    def __init__(self, split: str, lang: str = "en", seed: int = 0, face_set: int = 1):
        self.rng = random.Random(seed)
        self.lang = lang
        self.faces = fonts.split_faces(split, vietnamese=(lang == "vi"), face_set=face_set)
        self.mono = [f for f in self.faces if f.mono] or self.faces
        self.bold = [f for f in self.faces if f.bold] or self.faces
        self.text = texts.TextSampler(split, lang, seed + 7)

    # ---- drawing helpers ------------------------------------------------
    def _draw(self, page: Page, text: str, face: fonts.FontFace, size: int, x: float, y: float,
              colour, upside_down: bool = False, angle: float = 0.0,
              max_x: Optional[float] = None) -> Optional[Tuple[float, float]]:
        """Draw one line with its box's top-left at (x, y). Returns the box's (width, height),
        or None when nothing was drawn: the line would leave the page or pass max_x."""
        text = " ".join(text.split())
        if not text:
            return None
        lm = render.render_line(text, face, size, pad=3)
        if lm is None:
            return None
        x0, y0, x1, y1 = lm.box
        mask = lm.mask
        box = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], np.float64)
        if upside_down:
            mask = mask[::-1, ::-1].copy()
            h, w = mask.shape
            box = np.array([[w - p[0], h - p[1]] for p in box])
            box = box[[2, 3, 0, 1]]  # keep top-left first
        if angle:
            h, w = mask.shape
            diag = int(math.hypot(h, w)) + 2
            m = cv2.getRotationMatrix2D((w / 2, h / 2), angle, 1.0)
            m[0, 2] += (diag - w) / 2
            m[1, 2] += (diag - h) / 2
            mask = cv2.warpAffine(mask, m, (diag, diag), flags=cv2.INTER_LINEAR)
            box = np.concatenate([box, np.ones((4, 1))], 1) @ m.T
        ox = int(round(x - box[:, 0].min()))
        oy = int(round(y - box[:, 1].min()))
        H, W = page.image.shape[:2]
        gbox = box + [ox, oy]
        if gbox[:, 0].min() < 0 or gbox[:, 1].min() < 0 or gbox[:, 0].max() > W or gbox[:, 1].max() > H:
            return None
        if max_x is not None and gbox[:, 0].max() > max_x:
            return None
        render.composite(page.image, mask, ox, oy, colour)
        page.lines.append(PageLine(text=text, box=gbox, upside_down=upside_down))
        return float(gbox[:, 0].max() - gbox[:, 0].min()), float(gbox[:, 1].max() - gbox[:, 1].min())

    def _wrap(self, words: List[str], face, size, width: float) -> List[str]:
        font = fonts.load(face.path, size)
        lines, cur = [], ""
        for w in words:
            cand = (cur + " " + w) if cur else w
            if font.getlength(cand) <= width or not cur:
                cur = cand
            else:
                lines.append(cur)
                cur = w
        if cur:
            lines.append(cur)
        return lines

    def _body_size(self, page_w: int) -> int:
        # Text between about 1/90 and 1/30 of the page width, as on scans and photos.
        r = self.rng
        return max(11, int(page_w * r.uniform(1 / 80, 1 / 32)))

    def _flip(self) -> bool:
        return self.rng.random() < 0.025

    # ---- layouts --------------------------------------------------------
    def _paragraphs(self, page: Page, x0: float, y0: float, x1: float, y1: float, face, size, colour,
                    headings: bool = True) -> float:
        r = self.rng
        y = y0
        lead = r.uniform(1.2, 1.9)
        while y < y1:
            if headings and r.random() < 0.25:
                hface = r.choice(self.bold)
                hsize = int(size * r.uniform(1.2, 2.0))
                t = self.text.prose(r.randint(10, 40))
                t = t.upper() if r.random() < 0.3 else t
                if y + hsize * 1.5 > y1:
                    break
                for ln in self._wrap(t.split(), hface, hsize, x1 - x0)[:2]:
                    self._draw(page, ln, hface, hsize, x0, y, colour, upside_down=self._flip(),
                               max_x=x1 + 0.5 * hsize)  # as body lines below
                    y += hsize * lead
                y += size * 0.3
            words = []
            while len(words) < r.randint(8, 90):
                words.extend((self.text.paragraph() if r.random() < 0.8 else self.text.everyday()).split())
            words = words[:r.randint(8, 120)]
            indent = size * r.choice([0, 0, 2])
            # _wrap lets a word wider than the column stand alone on its line
            # ("<marie-christine.dupont@example.org>" in a 20-em column): drawn,
            # it would run over the next column's line at that height, and the
            # truth would hold two lines on the same ink. Such a line is left
            # out (a blank line in the paragraph); the random draws are the same
            # either way, so every other line and page stays as it was.
            # Half an em of slack covers the render's padding and italic overhang.
            for i, ln in enumerate(self._wrap(words, face, size, x1 - x0 - indent)):
                if y + size * 1.3 > y1:
                    return y
                self._draw(page, ln, face, size, x0 + (indent if i == 0 else 0), y, colour, upside_down=self._flip(),
                           max_x=x1 + 0.5 * size)
                y += size * lead
            y += size * r.uniform(0.4, 1.2)
        return y

    def _table(self, page: Page, x0: float, y0: float, x1: float, y1: float, face, size, colour) -> float:
        r = self.rng
        cols = r.randint(2, 5)
        widths = np.array([r.uniform(1, 3) for _ in range(cols)])
        widths = widths / widths.sum() * (x1 - x0)
        rowh = size * r.uniform(1.6, 2.4)
        rows = min(r.randint(3, 18), int((y1 - y0) / rowh))
        rules = r.random() < 0.6
        y = y0
        for i in range(rows):
            x = x0
            for c in range(cols):
                f = r.choice(self.bold) if i == 0 else face
                if i == 0:
                    t = self.text.label()
                else:
                    t = r.choice([self.text.price, self.text.number, self.text.date, self.text.code,
                                  lambda: self.text.prose(r.randint(5, 25))])()
                font = fonts.load(f.path, size)
                maxw = widths[c] - size
                while t and font.getlength(t) > maxw:
                    t = t[:-1]
                t = t.strip()
                if t:
                    tx = x + size * 0.4
                    if c > 0 and r.random() < 0.5:  # right-aligned numbers
                        tx = x + widths[c] - size * 0.4 - font.getlength(t)
                    self._draw(page, t, f, size, tx, y + (rowh - size * 1.25) / 2, colour)
                x += widths[c]
            y += rowh
            if rules:
                t = max(1, size // 14)
                yy = int(y - t)
                page.image[yy:yy + t, int(x0):int(x1)] = colour
        if rules:
            t = max(1, size // 14)
            for xx in np.cumsum(np.concatenate([[0], widths]))[:]:
                xi = int(min(x0 + xx, x1 - t))
                page.image[int(y0):int(y), xi:xi + t] = colour
            page.image[int(y0):int(y0) + t, int(x0):int(x1)] = colour
        return y

    def _receipt(self, page: Page, face, size, colour) -> None:
        r = self.rng
        H, W = page.image.shape[:2]
        m = size * 1.5
        y = m
        font = fonts.load(face.path, size)
        lead = r.uniform(1.3, 1.8)
        for _ in range(r.randint(1, 3)):  # centred header
            t = self.text.label() if r.random() < 0.5 else self.text.address()
            w = font.getlength(t)
            if w < W - 2 * m:
                self._draw(page, t, face, size, (W - w) / 2, y, colour)
                y += size * lead
        y += size
        while y < H - m - size * 2:
            k = r.random()
            if k < 0.7:
                left = self.text.prose(r.randint(4, 18)) if r.random() < 0.6 else self.text.label()
                right = self.text.price()
                wl, wr = font.getlength(left), font.getlength(right)
                if wl + wr + size * 3 < W - 2 * m:
                    self._draw(page, left, face, size, m, y, colour, upside_down=self._flip())
                    self._draw(page, right, face, size, W - m - wr, y, colour)
            elif k < 0.85:
                t = r.choice([self.text.date, self.text.code, self.text.phone])()
                self._draw(page, t, face, size, m, y, colour)
            else:
                page.image[int(y + size * 0.5):int(y + size * 0.5) + max(1, size // 12), int(m):int(W - m)] = colour
            y += size * lead

    def _labels(self, page: Page, colour) -> None:
        r = self.rng
        H, W = page.image.shape[:2]
        taken: List[Tuple[float, float, float, float]] = []
        for _ in range(r.randint(3, 25)):
            face = r.choice(self.faces)
            size = int(min(H, W) * r.uniform(0.02, 0.09))
            size = max(12, size)
            t = self.text.line(r.randint(3, 30))
            font = fonts.load(face.path, size)
            w = font.getlength(t)
            if w + 20 > W:
                continue
            angle = r.uniform(-12, 12) if r.random() < 0.2 else 0.0
            for _ in range(10):
                x, y = r.uniform(5, W - w - 5), r.uniform(5, H - size * 2)
                ext = (x - size, y - size, x + w + size, y + size * 2.3 + abs(math.sin(math.radians(angle))) * w)
                if all(ext[2] < a or ext[0] > c or ext[3] < b or ext[1] > d for a, b, c, d in taken):
                    before = len(page.lines)
                    self._draw(page, t, face, size, x, y, colour, upside_down=r.random() < 0.06, angle=angle)
                    if len(page.lines) > before:
                        taken.append(ext)
                    break

    # ---- page -----------------------------------------------------------
    def sample(self, layout: Optional[str] = None) -> Page:
        r = self.rng
        layout = layout or r.choices(["document", "columns", "table", "receipt", "labels", "mixed"],
                                     [0.3, 0.15, 0.12, 0.13, 0.15, 0.15])[0]
        if layout == "receipt":
            W, H = r.randint(300, 560), r.randint(600, 1300)
        elif layout == "labels":
            W, H = r.randint(400, 1200), r.randint(300, 1100)
        else:
            W = r.randint(640, 1400)
            H = int(W * (r.uniform(1.2, 1.5) if r.random() < 0.8 else r.uniform(0.6, 0.9)))
        page = Page(image=render.paper(r, H, W), layout=layout)
        colour = render.ink_colour(r, float(page.image.mean()))
        face = r.choice(self.mono) if layout == "receipt" and r.random() < 0.7 else r.choice(self.faces)
        size = self._body_size(W) if layout != "receipt" else max(11, int(W * r.uniform(1 / 34, 1 / 20)))
        m = W * r.uniform(0.04, 0.1)
        if layout == "document":
            self._paragraphs(page, m, m, W - m, H - m, face, size, colour)
        elif layout == "columns":
            n = r.choice([2, 2, 3])
            gap = size * r.uniform(1.5, 3.5)
            cw = (W - 2 * m - (n - 1) * gap) / n
            if cw < size * 8:
                n, cw = 1, W - 2 * m
            top = m
            if r.random() < 0.6:
                top = self._paragraphs(page, m, m, W - m, m + size * 4, r.choice(self.bold), int(size * 1.6), colour,
                                       headings=False)
            for i in range(n):
                x0 = m + i * (cw + gap)
                self._paragraphs(page, x0, top, x0 + cw, H - m, face, size, colour)
        elif layout == "table":
            y = m
            if r.random() < 0.7:
                y = self._paragraphs(page, m, m, W - m, m + H * 0.25, face, size, colour)
            self._table(page, m, y, W - m, H - m, face, size, colour)
        elif layout == "receipt":
            self._receipt(page, face, size, colour)
        elif layout == "labels":
            self._labels(page, colour)
        else:  # mixed: paragraphs, a table, more paragraphs
            y = self._paragraphs(page, m, m, W - m, H * r.uniform(0.25, 0.5), face, size, colour)
            y = self._table(page, m, y + size, W - m, min(H - m, y + H * 0.35), face, size, colour)
            self._paragraphs(page, m, y + size, W - m, H - m, face, size, colour)
        self._finish(page)
        return page

    def _finish(self, page: Page) -> None:
        r = self.rng
        H, W = page.image.shape[:2]
        if r.random() < 0.5:
            persp = 0.015 if r.random() < 0.4 else 0.0
            max_angle = r.choice([0.5, 1.5, 3.0])
            # A warp that pushes a line partly off the page leaves the rest of
            # it visible, and the truth cannot say which characters remain:
            # such a line once vanished from the truth while "Cú mèo" stayed
            # readable at the edge. So the warp must keep every line whole on
            # the page; it is tried at full, half and quarter strength, and
            # the page stays unwarped when none fits.
            m, warped = None, []
            for strength in (1.0, 0.5, 0.25):
                cand = render.perspective_matrix(r, W, H, max_angle=max_angle * strength, max_persp=persp * strength)
                warped = [render.transform_points(cand, ln.box) for ln in page.lines]
                if all(b[:, 0].min() >= 0 and b[:, 1].min() >= 0 and b[:, 0].max() <= W and b[:, 1].max() <= H
                       for b in warped):
                    m = cand
                    break
            if r.random() < 0.5:
                border = dict(borderMode=cv2.BORDER_REPLICATE)
            else:
                v = r.randint(20, 120)
                border = dict(borderMode=cv2.BORDER_CONSTANT, borderValue=(v, v, v))
            if m is not None:
                page.image = cv2.warpPerspective(page.image, m, (W, H), flags=cv2.INTER_LINEAR, **border)
                page.lines = [PageLine(ln.text, b, ln.upside_down) for ln, b in zip(page.lines, warped)]
        page.image = render.degrade(page.image, r, strength=0.8)
