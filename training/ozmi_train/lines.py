"""Line crops as the engine cuts them, for the classifier and the recognisers.

A sample is made the way a page line reaches the recogniser: the line is
rendered on a patch of paper (sometimes with parts of the lines above and
below), the patch is damaged and slightly warped, then a box around the line
that is a little off, as a detected box is, is cut out with the engine's own
perspective crop. What comes out is an RGB crop and its text.

`LineGenerator(split, lang, seed).sample()` is deterministic for a seed.
"""
from __future__ import annotations

import os
import random
import subprocess
import tempfile
from dataclasses import dataclass
from typing import Callable, Optional

import cv2
import numpy as np

from . import docsets, fonts, render, texts
from .pages import PageGenerator
from .preprocess import crop_box, detector_input


@dataclass
class LineSample:
    crop: np.ndarray  # RGB uint8, upright
    text: str
    upside_down: bool = False


class LineGenerator:
    # Share of lines set in capitals on top of the text's own; subclasses that
    # set up their own fields without calling __init__ keep the default of 0.
    upper_share: float = 0.0
    # Share of lines drawn in fine print (SMALL_SIZES) on top of the size
    # distribution's own; 0 by default for the same reason.
    small_share: float = 0.0
    SMALL_SIZES = (12, 16)
    # Share of lines given render.harsh's faded ink or heavy blur after the
    # usual damage; 0 by default for the same reason.
    hard_share: float = 0.0
    # Share of lines whose glyphs render.random_reshape slants, stretches or
    # reweighs, so that faces the font list lacks are not all new; 0 by default.
    shape_share: float = 0.0
    # Share of lines whose i and j dots render.merge_dots runs into their
    # stems; 0 by default (English only: Vietnamese marks sit in that band).
    dot_share: float = 0.0
    # Share of lines printed clean, as a page from an office printer scanned
    # at 150-300 dpi: white or off-white paper, dark ink, light blur or JPEG
    # at most, no harsh damage and hardly any skew. 0 by default.
    clean_share: float = 0.0
    # Share of lines cut with a wide margin (`add_margin`): the same text
    # smaller inside a larger box. 0 by default.
    margin_share: float = 0.0
    # Share of lines set in a face of fonts.DOCUMENT_FAMILIES instead of one
    # drawn uniformly: those are the faces most documents come in. 0 by default.
    document_face_share: float = 0.0

    def __init__(self, split: str, lang: str = "en", seed: int = 0, max_chars: int = 60,
                 min_size: int = 12, max_size: int = 56, upper_share: float = 0.0,
                 small_share: float = 0.0, face_set: int = 1):
        self.rng = random.Random(seed)
        self.faces = fonts.split_faces(split, vietnamese=(lang == "vi"), face_set=face_set)
        self.text = texts.TextSampler(split, lang, seed + 1)
        self.max_chars = max_chars
        self.min_size, self.max_size = min_size, max_size
        # Extra lines set in capitals, beyond the text sampler's own few. Drawn
        # from a generator of their own, so that a share of 0 leaves every other
        # draw, and so every earlier data stream, exactly as it was.
        self.upper_share = upper_share
        self.upper_rng = random.Random(seed + 97)
        self.set_small_share(small_share, seed)
        self.set_hard_share(0.0, seed)

    def set_shape_share(self, share: float, seed: int) -> None:
        # Its own generator, as for the other shares.
        self.shape_share = share
        self.shape_rng = random.Random(seed + 79)

    def set_document_face_share(self, share: float, seed: int) -> None:
        # Its own generator, as for the other shares; the face of the main
        # stream is still drawn, then replaced.
        self.document_face_share = share
        self.document_rng = random.Random(seed + 347)
        self.document_faces = [f for f in self.faces if f.family in fonts.DOCUMENT_FAMILIES]
        if share > 0 and not self.document_faces:
            raise RuntimeError("none of the document families is installed; run training/setup.sh")

    def set_dot_share(self, share: float, seed: int) -> None:
        # Its own generator, as for the other shares.
        self.dot_share = share
        self.dot_rng = random.Random(seed + 73)

    def set_hard_share(self, share: float, seed: int, min_fade: float = 0.18,
                       texture: float = 0.0, dark: float = 0.0) -> None:
        # Its own generator again: a share of 0 draws nothing from it, and a
        # line it damages is the same line, with the same later draws.
        # min_fade is render.harsh's faintest ink; only the fade depth moves
        # with it, so the same lines are damaged whatever it is. texture is
        # render.harsh's share of faded lines given fresh paper texture, dark
        # its share turned to light ink on dark paper.
        self.hard_share = share
        self.hard_min_fade = min_fade
        self.hard_texture = texture
        self.hard_dark = dark
        self.hard_rng = random.Random(seed + 83)

    def set_clean_share(self, share: float, seed: int) -> None:
        # Its own generator, as for the other shares.
        self.clean_share = share
        self.clean_rng = random.Random(seed + 331)

    def set_margin_share(self, share: float, seed: int) -> None:
        # Its own generator, as for the other shares.
        self.margin_share = share
        self.margin_rng = random.Random(seed + 337)

    def set_small_share(self, share: float, seed: int) -> None:
        # Fine print gets a generator of its own too (see upper_share).
        self.small_share = share
        self.small_rng = random.Random(seed + 89)

    def _size(self) -> int:
        # Favour the common body sizes but reach headings and fine print. The
        # size is drawn from the main stream in every case, so that a line
        # switched to fine print leaves the draws of all later lines alone:
        # with small_share 0.25, about one line in four is re-sized to 12-16
        # (crops of about 14-19 pixels, where most reading errors are).
        r = self.rng
        size = int(round(min(self.max_size, max(self.min_size, r.lognormvariate(3.1, 0.35)))))
        if self.small_share > 0 and self.small_rng.random() < self.small_share:
            lo, hi = self.SMALL_SIZES
            size = self.small_rng.randint(max(lo, self.min_size), max(hi, self.min_size))
        return size

    def sample(self, max_chars: Optional[int] = None) -> LineSample:
        r = self.rng
        while True:
            face = r.choice(self.faces)
            if self.document_face_share > 0 and self.document_rng.random() < self.document_face_share:
                face = self.document_rng.choice(self.document_faces)
            size = self._size()
            n = max_chars or self.max_chars
            text = self.text.line(r.randint(1, n) if r.random() < 0.3 else n)
            if not text.strip():
                continue
            text = " ".join(text.split())
            if self.upper_share > 0 and self.upper_rng.random() < self.upper_share:
                text = text.upper()
            tracking = r.uniform(-0.03, 0.12) if r.random() < 0.1 else 0.0
            lm = render.render_line(text, face, size, pad=2, tracking=tracking)
            if lm is None:
                continue
            if self.dot_share > 0 and self.dot_rng.random() < self.dot_share:
                # Bridges gaps of 8-16 % of the size: the dot gap of most
                # training faces is 6-12 % (1-2 pixels at 16, 2-5 at 40).
                lm = render.merge_dots(lm, max(1, round(self.dot_rng.uniform(0.04, 0.08) * size)))
            if self.shape_share > 0 and self.shape_rng.random() < self.shape_share:
                lm = render.random_reshape(lm, self.shape_rng)
            return self._place(lm, text)

    def _place(self, lm: render.LineMask, text: str) -> LineSample:
        r = self.rng
        x0, y0, x1, y1 = lm.box
        lh = y1 - y0
        mh, mw = lm.mask.shape
        mx, my = int(lh * 1.0) + 4, int(lh * 1.2) + 4
        H, W = mh + 2 * my, mw + 2 * mx
        clean = self.clean_share > 0 and self.clean_rng.random() < self.clean_share
        if clean:
            c = self.clean_rng
            canvas = np.full((H, W, 3), c.randint(232, 255), np.uint8)
            if c.random() < 0.3:  # a faint tint of recycled or yellowed paper
                canvas[..., c.randrange(3)] -= np.uint8(c.randint(0, 12))
            colour = (c.randint(0, 70),) * 3 if c.random() < 0.85 else tuple(c.randint(0, 90) for _ in range(3))
        else:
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
        canvas = render.degrade(canvas, r, strength=0.2 if clean else 1.0)
        if not clean and self.hard_share > 0 and self.hard_rng.random() < self.hard_share:
            canvas = render.harsh(canvas, self.hard_rng, lh, self.hard_min_fade, self.hard_texture, self.hard_dark)
        box = np.array([[mx + x0, my + y0], [mx + x1, my + y0], [mx + x1, my + y1], [mx + x0, my + y1]], np.float64)
        # Slight rotation/perspective of the patch, as on a photographed page.
        if r.random() < 0.4:
            m = render.perspective_matrix(r, W, H, max_angle=0.4 if clean else 2.0, max_persp=0.0 if clean else 0.01)
            import cv2
            canvas = cv2.warpPerspective(canvas, m, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
            box = render.transform_points(m, box)
        cut = jitter_box(r, box, lh)
        if self.margin_share > 0 and self.margin_rng.random() < self.margin_share:
            # The patch reaches lh + 4 pixels beyond the ends and 1.2 lh + 4
            # above and below the line: grow the box within that.
            return LineSample(crop=add_margin(self.margin_rng, canvas, cut, lh, max_side=1.0, max_end=1.0), text=text)
        crop = crop_box(canvas, cut.astype(np.float32))
        return LineSample(crop=crop, text=text)


def jitter_box(r: random.Random, box: np.ndarray, lh: float) -> np.ndarray:
    """Move each side of an axis-aligned line box by a fraction of the line height
    `lh`, as detected boxes are never exact: ends by -0.1 to 0.5 x lh (outwards
    positive), top and bottom by -0.1 to 0.2 x lh. For a line 20 px high the left
    end lands anywhere from 2 px inside to 10 px outside the ink."""
    jit = np.array([[-r.uniform(-0.1, 0.5), -r.uniform(-0.1, 0.2)],
                    [r.uniform(-0.1, 0.5), -r.uniform(-0.1, 0.2)],
                    [r.uniform(-0.1, 0.5), r.uniform(-0.1, 0.2)],
                    [-r.uniform(-0.1, 0.5), r.uniform(-0.1, 0.2)]]) * lh
    if r.random() < 0.5:  # most boxes err the same way on both ends
        jit[1] = [-jit[0][0], jit[0][1]] if r.random() < 0.5 else jit[1]
    return box + jit


def line_frame(box: np.ndarray):
    """A line box's own frame: the unit vectors along its top edge (u) and
    down across it (v), its length and its height; None for a box without
    length or height."""
    u = box[1] - box[0]
    length = float(np.hypot(*u))
    lh = float(np.hypot(*(box[3] - box[0])))
    if length < 1 or lh < 1:
        return None
    u = u / length
    return u, np.array([-u[1], u[0]]), length, lh


def add_margin(rng: random.Random, image: np.ndarray, box: np.ndarray, lh: float, max_side: float = 0.6,
               max_end: float = 2.0) -> np.ndarray:
    """The crop of `box` (4 x 2, top-left first, clockwise) with a wide margin:
    the text smaller inside a larger box, as a loose detection or a line a user
    cut out by hand gives it, which must read as the tight crop does. Half of
    the time the box grows into the image around it (neighbouring ink, rules
    and all), each side by its own draw: top and bottom by 0.1 to `max_side`
    x lh, the ends by 0.2 to `max_end` x lh; else the tight crop gets a flat
    border of 0.1 to 0.8 x lh plus 1 to 4 pixels, white or the crop's own
    paper."""
    p = np.asarray(box, np.float64).reshape(4, 2)
    frame = line_frame(p)
    if frame is None:
        return crop_box(image, p.astype(np.float32))
    u, v = frame[:2]

    def grow(top, bottom, left, right):
        return (p + np.array([-left * u - top * v, right * u - top * v, right * u + bottom * v,
                              -left * u + bottom * v])).astype(np.float32)

    if rng.random() < 0.5:
        top, bottom = (rng.uniform(0.1, max_side) * lh for _ in range(2))
        left, right = (rng.uniform(0.2, max_end) * lh for _ in range(2))
        return crop_box(image, grow(top, bottom, left, right))
    crop = crop_box(image, p.astype(np.float32))
    b = [int(round(rng.uniform(0.1, 0.8) * lh)) + rng.randint(1, 4) for _ in range(4)]
    if rng.random() < 0.5:
        fill = (255, 255, 255)
    else:
        # The paper's level from around the line (a tight crop of a bold
        # heading is mostly ink).
        around = crop_box(image, grow(*(0.5 * lh,) * 4))
        fill = tuple(int(c) for c in np.percentile(around.reshape(-1, 3), 90, axis=0))
    return cv2.copyMakeBorder(crop, b[0], b[1], b[2], b[3], cv2.BORDER_CONSTANT, value=fill)


def cut_line(rng: random.Random, image: np.ndarray, box, upside_down: bool = False,
             margin: Optional[random.Random] = None) -> Optional[np.ndarray]:
    """The upright crop of a page line whose true box is `box`, cut on a box
    jittered in the line's own frame (along its top edge and across it, see
    `jitter_box`); with `margin`, a generator, cut with a wide margin
    (`add_margin`) drawn from it. None for a degenerate box."""
    box = np.asarray(box, np.float64)
    frame = line_frame(box)
    if frame is None:
        return None
    u, v, length, lh = frame
    local = np.array([[0, 0], [length, 0], [length, lh], [0, lh]], np.float64)
    local = jitter_box(rng, local, lh)
    moved = box[0] + local[:, :1] * u + local[:, 1:] * v
    if margin is not None:
        crop = add_margin(margin, image, moved, lh)
    else:
        crop = crop_box(image, moved.astype(np.float32))
    return cv2.rotate(crop, cv2.ROTATE_180) if upside_down else crop


def line_contrast(crop: np.ndarray) -> float:
    """How far a crop's pixels stand from their mean, in 8-bit levels: the root
    mean square of each pixel's distance from its channel's mean, over all
    channels. A line half of level 100 and half of 140 gives 20; the median
    page of the held-out sets gives about 45, light ink faded onto textured
    mid-dark paper 12 to 15."""
    x = crop.reshape(-1, crop.shape[-1]).astype(np.float64)
    return float(np.sqrt(((x - x.mean(axis=0)) ** 2).mean()))


def page_contrast(page) -> float:
    """The median line contrast of a page, from the crops of its true boxes
    (infinite for a page without lines)."""
    values = [line_contrast(crop_box(page.image, np.array(ln.box, np.float32))) for ln in page.lines]
    return float(np.median(values)) if values else float("inf")


def edge_offsets(true_box: np.ndarray, found: np.ndarray):
    """How far a found box's left end, right end, top and bottom lie outside
    a true line's (outwards positive, in the true line's own frame; corners
    top-left first, clockwise), and the true line's height; None for a true
    box without length or height. A box 2 px taller at the top of an upright
    line gives top = 2."""
    frame = line_frame(true_box)
    if frame is None:
        return None
    u, v, length, lh = frame
    rel = found - true_box[0]
    along, across = rel @ u, rel @ v
    return -along.min(), along.max() - length, -across.min(), across.max() - lh, lh


def same_line(true_box: np.ndarray, found: np.ndarray, ends: float = 0.5, edges: float = 0.35) -> bool:
    """Whether a found box covers the same line as a true one: in the true
    line's own frame (`edge_offsets`), the found box's ends lie within `ends`
    x the line height of the true ends, and its top and bottom within
    `edges` x the height of the true ones. A line 20 px high and 400 long
    matches a box from x = -8 to 405 and y = -3 to 22 in its frame, but not
    the left half of itself (its right end 200 px short) nor the box of two
    lines run together (bottom 20 px low): cut on those, the true text would
    label a crop that does not show it."""
    off = edge_offsets(true_box, found)
    if off is None:
        return False
    left, right, top, bottom, lh = off
    return max(abs(left), abs(right)) <= ends * lh and max(abs(top), abs(bottom)) <= edges * lh


class EngineBoxes:
    """`find_boxes` for PageLineSource.set_engine_boxes: a detector file run
    on the page at the engine's tensor size (the tested Python reference of
    its input), its map turned into boxes by the engine's own
    post-processing (`ozmi_dump boxes`), so the crops are cut as the engine
    would cut them with that detector. One thread: it runs beside training."""

    def __init__(self, detector: str, tool: str):
        if not os.access(tool, os.X_OK):
            raise FileNotFoundError(f"engine boxes need the ozmi_dump tool, not found at {tool} "
                                    "(build it: see training/README.md, Set-up)")
        if not os.path.isfile(detector):
            raise FileNotFoundError(f"engine boxes: no detector file at {detector}")
        self.detector, self.tool = detector, tool
        self.session = None   # opened on first use, in the process that draws the pages

    def __call__(self, image: np.ndarray) -> list:
        if self.session is None:
            import onnxruntime as ort
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = opts.inter_op_num_threads = 1
            self.session = ort.InferenceSession(self.detector, opts, providers=["CPUExecutionProvider"])
        x = detector_input(image)
        prob = self.session.run(None, {self.session.get_inputs()[0].name: x})[0]
        h, w = image.shape[:2]
        # The map goes to the tool as a file that lives only for this call.
        with tempfile.NamedTemporaryFile(suffix=".map") as f:
            f.write(np.array(prob.shape, np.int32).tobytes())
            f.write(prob.astype(np.float32).tobytes())
            f.flush()
            out = subprocess.run([self.tool, "boxes", f.name, str(w), str(h)], capture_output=True, text=True,
                                 check=True).stdout
        return [np.array(line.split(), np.float64).reshape(4, 2) for line in out.splitlines() if line.strip()]


class PageLineSource:
    """Line crops cut out of generated pages, the way the engine cuts detected lines.

    Page lines carry what single rendered lines lack: the page's body sizes (often
    11 to 20 px high), its fonts, its damage after layout, neighbours at the page's
    own spacing, table rules and labels at an angle. Each page gives all of its
    lines; they are handed out shuffled. Lines printed upside down are turned back,
    so that every sample is upright; lines longer than `max_chars` are skipped.
    """

    def __init__(self, split: str, lang: str = "en", seed: int = 0, max_chars: int = 100, face_set: int = 1):
        self.pages = PageGenerator(split, lang, seed, face_set=face_set)
        self.split, self.lang, self.face_set = split, lang, face_set
        self.rng = random.Random(seed + 31)
        self.max_chars = max_chars
        self.queue: list = []
        self.set_hard_share(0.0, seed)
        self.set_faint_share(0.0, seed)
        self.set_engine_boxes(0.0, seed)

    def set_hard_share(self, share: float, seed: int, min_fade: float = 0.18, texture: float = 0.0,
                       dark: float = 0.0) -> None:
        """render.harsh on a share of whole pages, before their lines are cut:
        the faint or blurred page keeps one fade and one texture over all its
        lines, as a scan does, with the blur drawn against the page's median
        line height. Its own generator: a share of 0 draws nothing, and the
        pages and lines handed out are the same whatever the share."""
        self.hard_share, self.hard_min_fade, self.hard_texture, self.hard_dark = share, min_fade, texture, dark
        self.hard_rng = random.Random(seed + 37)

    # Draws of the faint pages' generator before one is taken whatever its
    # contrast: about one page in fifteen falls below 20 levels, so 200 draws
    # miss only if the level asks for what the generator hardly makes.
    FAINT_TRIES = 200

    def set_faint_share(self, share: float, seed: int, below: float = 20.0) -> None:
        """A share of the pages handed out drawn from the pages whose median
        line contrast (`page_contrast`) lies below `below` levels: light or
        faded ink on textured, tinted paper, as the generator makes them on its
        own about once in fifteen pages (at 20), and as they read worst. They
        come from a page generator and a coin of their own, so a share of 0
        hands out exactly the pages it did before."""
        self.faint_share, self.faint_below = share, below
        self.faint_rng = random.Random(seed + 43)
        self.faint_pages = None
        self.faint_seed = seed + 47

    def set_engine_boxes(self, share: float, seed: int, find_boxes: Optional[Callable] = None) -> None:
        """Cut a share of the pages' lines on the boxes the engine finds on
        them, not on jittered true boxes: `find_boxes(image)` gives the
        engine's four-corner boxes for an RGB page (see `EngineBoxes`). A
        true line takes the found box that covers the same line
        (`same_line`); lines without one, as where two lines came out as one
        box, keep the jittered cut. Its own coin: a share of 0 hands out
        exactly the samples it did before."""
        self.engine_share, self.find_boxes = share, find_boxes
        self.engine_rng = random.Random(seed + 59)

    def _cut_boxes(self, image, lines) -> list:
        """The engine's box for each true line of a page, or None."""
        if not (self.engine_share > 0 and lines and self.engine_rng.random() < self.engine_share):
            return [None] * len(lines)
        found = [np.asarray(b, np.float64).reshape(4, 2) for b in self.find_boxes(image)]
        taken: set = set()
        out = []
        for ln in lines:
            box = np.asarray(ln.box, np.float64)
            pick = next((j for j, f in enumerate(found) if j not in taken and same_line(box, f)), None)
            if pick is not None:
                taken.add(pick)
            out.append(None if pick is None else found[pick])
        return out

    def _next_page(self):
        if not (self.faint_share > 0 and self.faint_rng.random() < self.faint_share):
            return self.pages.sample()
        if self.faint_pages is None:
            self.faint_pages = PageGenerator(self.split, self.lang, self.faint_seed, face_set=self.face_set)
        for _ in range(self.FAINT_TRIES):
            page = self.faint_pages.sample()
            if page_contrast(page) < self.faint_below:
                break
        return page

    def _damaged(self, page):
        if not (self.hard_share > 0 and page.lines and self.hard_rng.random() < self.hard_share):
            return page.image
        lh = float(np.median([np.hypot(*(np.asarray(ln.box)[3] - np.asarray(ln.box)[0])) for ln in page.lines]))
        return render.harsh(page.image, self.hard_rng, lh, self.hard_min_fade, self.hard_texture, self.hard_dark)

    def sample(self, max_chars: Optional[int] = None) -> LineSample:
        limit = min(self.max_chars, max_chars or self.max_chars)
        while True:
            if not self.queue:
                page = self._next_page()
                image = self._damaged(page)
                cuts = self._cut_boxes(image, page.lines)
                self.queue = [(image, ln, cut) for ln, cut in zip(page.lines, cuts)]
                self.rng.shuffle(self.queue)
            image, ln, cut = self.queue.pop()
            if not ln.text.strip() or len(ln.text) > limit:
                continue
            if cut is not None:
                crop = crop_box(image, cut.astype(np.float32))
                if ln.upside_down:
                    crop = cv2.rotate(crop, cv2.ROTATE_180)
                return LineSample(crop=crop, text=" ".join(ln.text.split()))
            crop = cut_line(self.rng, image, ln.box, ln.upside_down)
            if crop is None:
                continue
            return LineSample(crop=crop, text=" ".join(ln.text.split()))


class DocLineSource:
    """Upright line crops cut out of pages of the kinds users scan
    (docsets.TrainingPages: receipts, forms, office pages and screenshots of
    the training split, so no text of a measuring set), on jittered true
    boxes; `margin_share` of them with a wide margin (`add_margin`). Each
    page gives all of its lines, handed out shuffled; lines longer than
    `max_chars` are skipped."""

    def __init__(self, seed: int = 0, max_chars: int = 100, margin_share: float = 0.0, weights=None):
        self.rng = random.Random(seed + 61)
        self.pages = docsets.TrainingPages(seed, weights or docsets.TrainingPages.WEIGHTS, rng=self.rng)
        self.margin_share = margin_share
        self.margin_rng = random.Random(seed + 67)
        self.max_chars = max_chars
        self.queue: list = []

    def sample(self, max_chars: Optional[int] = None) -> LineSample:
        limit = min(self.max_chars, max_chars or self.max_chars)
        while True:
            if not self.queue:
                page = self.pages.sample()
                self.queue = [(page.image, ln) for ln in page.lines]
                self.rng.shuffle(self.queue)
            image, ln = self.queue.pop()
            text = " ".join(ln.text.split())
            if not text or len(text) > limit:
                continue
            wide = self.margin_share > 0 and self.margin_rng.random() < self.margin_share
            crop = cut_line(self.rng, image, ln.box, margin=self.margin_rng if wide else None)
            if crop is None:
                continue
            return LineSample(crop=crop, text=text)


class MixedLineSource:
    """Draws each sample from page lines with probability `page_share`, else from
    single rendered lines; both are deterministic for their seeds."""

    def __init__(self, lines, pages, page_share: float, seed: int = 0):
        self.lines, self.pages, self.share = lines, pages, page_share
        self.rng = random.Random(seed + 53)

    def sample(self, max_chars: Optional[int] = None) -> LineSample:
        src = self.pages if self.rng.random() < self.share else self.lines
        return src.sample(max_chars=max_chars)
