"""English measuring sets that look like what users scan: receipts, forms,
office pages and screenshots.

The damaged book-like renders that training measures itself on hide the
errors users meet: large bold or condensed shop names, dot-matrix and faded
thermal print, short numbers in columns, amounts after a long gap, ruled
lines through text, screen text at 12-16 pixels. Each kind here draws those
on purpose:

- `receipt`: 58 or 80 mm paper at 150-300 dpi, monospace or condensed sans,
  a shop name in large bold, double-width or condensed type, address lines,
  items with quantities and right-aligned amounts after a long gap, columns
  of short numbers, subtotal, tax lines ("TAX 6%"), totals, dates and codes.
  Looks: thermal (grey, faded unevenly, streaks where print-head dots fail)
  or dot-matrix (the text is rendered, then sampled on a dot grid and drawn
  as round dots). Most receipts lie on a darker desk or scanner lid with the
  paper's edges in view, some photographed (turned, in perspective, unevenly
  lit); folds, a stamp and pen strokes over some print.
- `form`: ruled boxes with small labels above large filled values, labels
  beside underlined fields (the rule touching or crossing the descenders),
  checkboxes, a ruled table of short values, a signature line.
- `office`: letters and reports at 150-300 dpi as a light scan gives them;
  a share binarised (thresholded) as fax and copier output is.
- `screenshot`: UI text at 12-16 pixels, anti-aliased, on flat white, dark and
  coloured panels: title bars, menus, side lists, buttons, fields, tables.

Truth: one line per text segment as a reader of the page would box it;
segments of one printed row that stand apart (an item's name and its amount
after a long gap, the cells of a column) are separate lines. A line's box
runs from the face's ascender line to its descender line (as render.py and
scan.py box lines, so "OK" and "gyp" get boxes of one height) and from the
first to the last inked column; boxes go through every later warp of the
page. Rules, checkboxes, barcodes and pen strokes carry no truth; a stamp's
word does, with its turned box.

Texts: English prose (texts.py: a source file is held out by a hash of its
path), dictionary words (held out by a hash of the word), and generated
prices, dates, codes, addresses and product names. Held-out sets take the
held-out texts; selection sets take the training texts whose hash of the
text (of the word for dictionary words) falls in bucket 5, the rule the
Vietnamese selection sets follow for their package strings. Product names
are split by the same rule (bucket 0 held out, 5 selection), so the two sets
never share a paragraph, a word or a product. The prose of both measuring
splits comes from the files of the packages the set-up installs alone (for
selection texts.SETUP_TRAIN), so that the sets are the same on every machine
that ran the set-up; TRAIN pages draw on every training file.
Fonts: held-out sets use the held-out families (fonts.HELD_OUT_FAMILIES),
selection sets common training families of the same kinds.

Everything on a page is drawn from random.Random(f"{seed}:{index}"), so a set
is the same for the same seed and page i does not depend on the pages before.
"""
from __future__ import annotations

import functools
import hashlib
import math
import os
import random
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import cv2
import numpy as np
from PIL import Image, ImageDraw

from . import fonts, texts
from .pages import manifest_box
from .render import perspective_matrix, transform_points
from . import scan
from .scan import _paper

KINDS = ("receipt", "form", "office", "screenshot")
SPLITS = ("selection", "heldout")
# Pages to train on: the training texts outside the selection bucket, the
# product names of neither measuring split, the selection sets' families
# (training fonts) and seeds of their own. Training lines and pages of the
# kinds that users scan then never share a text with either measuring set.
TRAIN = "train"

# ---------------------------------------------------------------------------
# Texts

PRODUCT_MODIFIERS = (
    "Fresh", "Organic", "Whole", "Large", "Small", "Sliced", "Frozen", "Low Fat", "Smoked", "Sweet", "Green",
    "Red", "Wild", "Sparkling", "Dark", "Free Range", "Salted", "Unsalted", "Roasted", "Classic", "Mini",
    "Family", "Lite", "Spicy", "Plain",
)
PRODUCT_NOUNS = (
    "Milk", "Bread", "Eggs", "Butter", "Cheese", "Yogurt", "Apples", "Bananas", "Oranges", "Grapes", "Tomatoes",
    "Potatoes", "Onions", "Carrots", "Lettuce", "Chicken", "Beef", "Pork", "Salmon", "Tuna", "Rice", "Pasta",
    "Flour", "Sugar", "Coffee", "Tea", "Juice", "Water", "Cola", "Beer", "Wine", "Chips", "Cookies", "Cereal",
    "Oats", "Honey", "Jam", "Peanut Butter", "Soup", "Beans", "Corn", "Peas", "Spinach", "Mushrooms", "Garlic",
    "Lemons", "Limes", "Avocado", "Sausages", "Bacon", "Ham", "Turkey", "Shrimp", "Noodles", "Crackers",
    "Chocolate", "Ice Cream", "Cream", "Soap", "Shampoo", "Toothpaste", "Tissues", "Detergent", "Batteries",
    "Light Bulb", "Candles", "Napkins", "Foil", "Bagels", "Muffins",
)
SHOP_SUFFIXES = ("Market", "Foods", "Grocery", "Pharmacy", "Hardware", "Cafe", "Deli", "Bakery", "Store",
                 "Supermarket", "& Sons", "Co.", "Outlet", "Express", "Mart", "Kitchen", "Books", "Wholesale")
FORM_TITLES = ("Application Form", "Customer Registration", "Order Form", "Change of Address", "Expense Claim",
               "Membership Application", "Delivery Note", "Service Request", "Patient Information",
               "Purchase Order", "Employment Application", "Return Authorization", "Account Opening Form",
               "Shipping Declaration", "Vehicle Inspection Report", "Time Sheet")
FORM_LABELS = ("First name", "Last name", "Full name", "Date of birth", "Address", "City", "State", "ZIP code",
               "Postcode", "Country", "Phone", "Mobile", "Email", "Account No.", "Reference", "Date", "Signature",
               "Company", "Department", "Position", "Amount", "Quantity", "Order No.", "Customer ID",
               "Invoice No.", "Due date", "Total", "Tax ID", "Policy No.", "Employee No.", "Start date",
               "End date", "Hours", "Rate", "Description", "Notes", "Approved by", "Received by")
CHECK_OPTIONS = ("Yes", "No", "Cash", "Card", "Cheque", "Male", "Female", "Other", "New", "Renewal", "Urgent",
                 "Standard", "Express", "Home", "Office", "Married", "Single", "Email me", "Post", "Pick up")
UI_WORDS = ("File", "Edit", "View", "Insert", "Format", "Tools", "Window", "Help", "Settings", "Search",
            "Cancel", "OK", "Save", "Open", "Close", "Apply", "Delete", "Share", "Export", "Import", "Refresh",
            "Back", "Next", "Finish", "Sign in", "Log out", "Profile", "Dashboard", "Inbox", "Sent", "Drafts",
            "Archive", "Downloads", "Documents", "Pictures", "Music", "Home", "Recent", "Favorites", "Status",
            "Name", "Date modified", "Size", "Type", "Owner", "Updated", "Account", "Notifications", "Privacy")
STAMP_WORDS = ("PAID", "RECEIVED", "COPY", "APPROVED", "ENTERED", "CHECKED", "POSTED", "VOID")


def _bucket(s: str) -> int:
    return hashlib.sha1(s.encode("utf-8")).digest()[0] % 10


def in_split(s: str, split: str) -> bool:
    """Whether a training text (a paragraph, word or product name) belongs to
    the selection split; for held-out texts, whether one generated here (a
    product name) belongs to the held-out split. Paragraphs and dictionary
    words are held out by texts.py's rule, so only bucket 5 is asked of them."""
    if split == TRAIN:
        return _bucket(s) not in (0, 5)
    return _bucket(s) == (0 if split == "heldout" else 5)


def _check_split(split: str) -> None:
    if split not in SPLITS + (TRAIN,):
        raise ValueError(f"pages are of split 'selection', 'heldout' or 'train', not {split!r}")


@functools.lru_cache(maxsize=3)
def _sampler_pools(split: str) -> Tuple[Tuple[str, ...], Tuple[str, ...]]:
    """(paragraphs, dictionary words) of a measuring split or of TRAIN."""
    # Selection prose comes from the training files of the set-up's packages
    # alone, so that the selection sets are the same on every set-up machine;
    # TRAIN keeps the whole training split.
    source = {"heldout": "heldout", "selection": texts.SETUP_TRAIN}.get(split, "train")
    s = texts.TextSampler(source, "en", seed=0)
    paras, words = s.paras, s.words
    if split == "selection":
        paras = [p for p in paras if in_split(p, "selection")]
        words = [w for w in words if in_split(w, "selection")]
    elif split == TRAIN:
        paras = [p for p in paras if not in_split(p, "selection")]
        words = [w for w in words if not in_split(w, "selection")]
    return tuple(paras), tuple(words)


class EnglishTexts(texts.TextSampler):
    """texts.TextSampler restricted to one measuring split, with product names.
    The page's generator hands it the page's own Random (`rng`) before drawing."""

    def __init__(self, split: str, paras: Optional[Sequence[str]] = None, words: Optional[Sequence[str]] = None):
        _check_split(split)
        if paras is None or words is None:
            paras, words = _sampler_pools(split)
        # Not TextSampler.__init__: it loads the whole split; the pools come cut.
        self.rng = random.Random(0)
        self.lang, self.split = "en", split
        self.paras = list(paras)
        self.words = [w for w in words if w.isalpha()] or list(words)
        self.capwords = [w for w in self.words if w[:1].isupper()] or ["Springfield"]
        self.lowwords = [w for w in self.words if w.islower() and 3 <= len(w) <= 10] or ["item"]
        self.products = [f"{m} {n}" for m in PRODUCT_MODIFIERS for n in PRODUCT_NOUNS
                         if in_split(f"{m} {n}", split)]

    def product(self) -> str:
        r = self.rng
        k = r.random()
        if k < 0.55:
            s = r.choice(self.products)
        elif k < 0.8:
            s = f"{r.choice(self.lowwords).capitalize()} {r.choice(PRODUCT_NOUNS)}"
        else:
            s = f"{r.choice(self.lowwords).capitalize()} {r.randint(1, 999)}{r.choice(['g', 'ml', 'L', 'kg', 'oz', 'pk'])}"
        return s.upper() if r.random() < 0.45 else s

    def shop(self) -> str:
        r = self.rng
        name = r.choice(self.capwords)
        if r.random() < 0.3:
            name = f"{name}'s"
        return f"{name} {r.choice(SHOP_SUFFIXES)}"

    def day(self) -> str:
        """A date (TextSampler.date also gives times of day)."""
        for _ in range(20):
            s = self.date()
            if ":" not in s:
                return s
        return f"{self.rng.randint(1, 28):02d}/{self.rng.randint(1, 12):02d}/{self.rng.randint(2000, 2030)}"

    def person(self) -> str:
        return f"{self.rng.choice(self.capwords)} {self.rng.choice(self.capwords)}"

    def sentence(self, max_chars: int) -> str:
        return self.prose(max_chars).strip() or self.rng.choice(self.capwords)


# ---------------------------------------------------------------------------
# Fonts

# Common training families of each kind that the selection sets use; the
# held-out sets use the held-out families of the same kinds.
SELECTION_FAMILIES = {
    "mono": ("DejaVuSansMono", "LiberationMono", "FreeMono", "NimbusMonoPS", "texgyrecursor", "Inconsolata"),
    "condensed": ("DejaVuSansCondensed", "LiberationSansNarrow", "RobotoCondensed", "NimbusSansNarrow",
                  "OpenSansCond"),
    "sans": ("DejaVuSans", "LiberationSans", "NotoSans", "Roboto", "OpenSans", "texgyreheros", "SourceSans3"),
    "serif": ("texgyretermes", "LiberationSerif", "DejaVuSerif", "NotoSerif", "NimbusRoman"),
    "ui": ("DejaVuSans", "Roboto", "NotoSans", "OpenSans", "Inter", "Cantarell", "Lato", "SourceSans3"),
}
HELDOUT_FAMILIES = {
    "mono": ("NotoMono",), "condensed": ("texgyreheroscn",), "sans": ("Carlito",), "serif": ("texgyreschola",),
    "ui": ("Carlito",),
}


@dataclass(frozen=True)
class Family:
    name: str
    regular: fonts.FontFace
    bold: fonts.FontFace


def _style(path: str) -> str:
    """The style part of a font file's name in lower case: "SourceSans3-It.otf" -> "it"."""
    stem = os.path.splitext(os.path.basename(path))[0]
    suffix = stem.rsplit("-", 1)[1].lower() if "-" in stem else ""
    return "italic" if suffix in ("it", "italic", "oblique") or suffix.endswith(("italic", "it")) else suffix


def _weight_rank(path: str, bold: bool) -> int:
    """How near a file is to the plain regular (or plain bold) of its family:
    the catalogue counts Light and Black files as regular and bold, and a
    family's first file by name is often one of them (Roboto-Light)."""
    suffix = _style(path)
    if bold:
        return 0 if suffix in ("bold", "condbold", "bd") else 1 if "semi" in suffix or "demi" in suffix else 2
    if suffix in ("regular", "", "roman", "book", "condregular"):
        return 0
    return 2 if "light" in suffix else 1


def families(split: str, kind: str) -> List[Family]:
    """The installed families of one kind ("mono", "condensed", "sans", "serif", "ui") for a split."""
    _check_split(split)
    names = (HELDOUT_FAMILIES if split == "heldout" else SELECTION_FAMILIES)[kind]
    faces = fonts.split_faces("heldout" if split == "heldout" else "train")
    out = []
    for name in names:
        own = [f for f in faces if f.family == name and not f.italic and _style(f.path) != "italic"]
        plain = sorted((f for f in own if not f.bold), key=lambda f: _weight_rank(f.path, False))
        if plain:
            bold = sorted((f for f in own if f.bold), key=lambda f: _weight_rank(f.path, True)) or plain
            out.append(Family(name, plain[0], bold[0]))
    if not out:
        raise RuntimeError(f"no {kind} families installed for {split}; run training/setup.sh")
    return out


# ---------------------------------------------------------------------------
# Drawing


@dataclass
class DocLine:
    text: str
    box: np.ndarray  # 4 x 2, top-left first, clockwise
    role: str = ""
    face: str = ""   # the font file it was drawn in


@dataclass
class DocPage:
    image: np.ndarray                 # RGB uint8
    lines: List[DocLine]
    kind: str
    text_mask: np.ndarray             # uint8 alpha of the truth lines' ink alone, warped as the image
    dpi: int = 0
    family: str = ""
    look: str = ""                    # how it was printed and captured, e.g. "thermal photo"
    jpeg_quality: int = 0             # 0: stored losslessly


def _extent(face: fonts.FontFace, size: int) -> Tuple[float, float]:
    """Ascender above and descender below the baseline, as render.render_line boxes a line."""
    font = fonts.load(face.path, size)
    return -font.getbbox("Hdlk", anchor="ls")[1], font.getbbox("gjpqy", anchor="ls")[3]


def text_width(text: str, face: fonts.FontFace, size: int, scale_x: float = 1.0) -> float:
    return fonts.load(face.path, size).getlength(text) * scale_x


class Sheet:
    """A page being drawn: `ink` (float alpha of everything printed, for the
    print kinds), or `rgb` (colour drawn at once, for screenshots), plus the
    alpha of the truth text alone and the truth lines."""

    def __init__(self, w: int, h: int, rgb: Optional[np.ndarray] = None):
        self.w, self.h = w, h
        self.ink = np.zeros((h, w), np.float32) if rgb is None else None
        self.rgb = rgb
        self.text = np.zeros((h, w), np.uint8)
        self.lines: List[DocLine] = []
        # Marks in their own colour over the print (pen strokes): (alpha, RGB).
        self.overlays: List[Tuple[np.ndarray, Tuple[int, int, int]]] = []

    def _paste(self, m: np.ndarray, x: int, y: int, colour, truth: bool) -> None:
        h, w = m.shape
        x0, y0, x1, y1 = max(0, x), max(0, y), min(self.w, x + w), min(self.h, y + h)
        if x1 <= x0 or y1 <= y0:
            return
        part = m[y0 - y:y1 - y, x0 - x:x1 - x]
        if truth:
            np.maximum(self.text[y0:y1, x0:x1], part, out=self.text[y0:y1, x0:x1])
        a = part.astype(np.float32) / 255.0
        if self.rgb is not None:
            region = self.rgb[y0:y1, x0:x1]
            region[:] = region * (1 - a[..., None]) + np.asarray(colour, np.float32) * a[..., None]
        else:
            np.maximum(self.ink[y0:y1, x0:x1], a, out=self.ink[y0:y1, x0:x1])

    def draw(self, text: str, face: fonts.FontFace, size: int, x: float, baseline: float, align: str = "left",
             scale_x: float = 1.0, colour=(0, 0, 0), role: str = "", truth: bool = True) -> Optional[DocLine]:
        """Draws one segment with its left edge (or right edge, or centre) at x
        and its baseline at `baseline`; returns its truth line."""
        text = " ".join(text.split())
        if not text:
            return None
        font = fonts.load(face.path, size)
        ink = font.getbbox(text, anchor="ls")
        if ink[2] <= ink[0]:
            return None
        up, down = _extent(face, size)
        top, bottom = max(up, -ink[1]), max(down, ink[3])
        pad = 2
        w = int(math.ceil(ink[2] - ink[0])) + 2 * pad
        h = int(math.ceil(top + bottom)) + 2 * pad
        img = Image.new("L", (w, h), 0)
        ImageDraw.Draw(img).text((pad - ink[0], pad + top), text, font=font, fill=255, anchor="ls")
        m = np.asarray(img)
        if scale_x != 1.0:
            m = cv2.resize(m, (max(1, int(round(w * scale_x))), h), interpolation=cv2.INTER_AREA
                           if scale_x < 1 else cv2.INTER_LINEAR)
        width = m.shape[1] - 2 * pad * scale_x
        left = x if align == "left" else x - width if align == "right" else x - width / 2
        X = int(round(left - pad * scale_x))
        Y = int(round(baseline - top)) - pad
        self._paste(m, X, Y, colour, truth)
        if not truth:
            return None
        cols = np.nonzero(m.max(axis=0))[0]
        x0, x1 = X + float(cols[0]), X + float(cols[-1] + 1)
        y0, y1 = Y + pad, Y + pad + top + bottom
        line = DocLine(text, np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], np.float64), role,
                       os.path.basename(face.path))
        self.lines.append(line)
        return line

    def rule(self, x0: float, y0: float, x1: float, y1: float, thick: float, colour=(0, 0, 0)) -> None:
        """A straight rule (not text) from (x0, y0) to (x1, y1)."""
        t = max(1, int(round(thick)))
        ox, oy = int(min(x0, x1)) - t - 2, int(min(y0, y1)) - t - 2
        m = np.zeros((int(abs(y1 - y0)) + 2 * t + 6, int(abs(x1 - x0)) + 2 * t + 6), np.uint8)
        cv2.line(m, (int(round(x0)) - ox, int(round(y0)) - oy), (int(round(x1)) - ox, int(round(y1)) - oy), 255, t,
                 cv2.LINE_AA)
        self._paste(m, ox, oy, colour, truth=False)

    def rect(self, x0: float, y0: float, x1: float, y1: float, thick: float = 1, colour=(0, 0, 0),
             fill: bool = False) -> None:
        t = max(1, int(round(thick)))
        ox, oy = int(min(x0, x1)) - t - 2, int(min(y0, y1)) - t - 2
        m = np.zeros((int(abs(y1 - y0)) + 2 * t + 6, int(abs(x1 - x0)) + 2 * t + 6), np.uint8)
        cv2.rectangle(m, (int(round(x0)) - ox, int(round(y0)) - oy), (int(round(x1)) - ox, int(round(y1)) - oy), 255,
                      -1 if fill else t, cv2.LINE_AA)
        self._paste(m, ox, oy, colour, truth=False)


def _pen_strokes(rng: random.Random, h: int, w: int, x0: float, y0: float, x1: float, y1: float,
                 thick: float) -> np.ndarray:
    """Handwriting-like strokes inside a rectangle: a few connected loops and
    waves, as a signature, a tick or a circled total; no truth for them."""
    m = np.zeros((h, w), np.uint8)
    k = rng.random()
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    rx, ry = max(4.0, (x1 - x0) / 2), max(4.0, (y1 - y0) / 2)
    if k < 0.3:  # an ellipse round something, not quite closed
        t = np.linspace(rng.uniform(0, 1), rng.uniform(0, 1) + 2 * math.pi * rng.uniform(0.9, 1.1), 80)
        pts = np.stack([cx + rx * 1.1 * np.cos(t), cy + ry * 1.3 * np.sin(t)], 1)
    elif k < 0.45:  # a tick
        a = (x0 + rx * 0.3, cy)
        b = (x0 + rx * 0.8, y1)
        c = (x1, y0)
        pts = np.array([a, b, c], np.float64)
    else:  # a scribbled signature: a wave with loops
        n = 120
        t = np.linspace(0, 1, n)
        f = rng.uniform(3, 8)
        xs = x0 + (x1 - x0) * t + rx * 0.15 * np.sin(2 * math.pi * f * t * 2 + rng.uniform(0, 6))
        ys = cy + ry * 0.8 * np.sin(2 * math.pi * f * t) * np.sin(math.pi * t + rng.uniform(0, 1))
        pts = np.stack([xs, ys], 1)
    cv2.polylines(m, [np.round(pts).astype(np.int32).reshape(-1, 1, 2)], False, 255,
                  max(1, int(round(thick))), cv2.LINE_AA)
    return m


# ---------------------------------------------------------------------------
# Print and capture


def _low_freq(nrng: np.random.Generator, h: int, w: int, cells: int) -> np.ndarray:
    """A smooth random field in [0, 1]: noise on a coarse grid, resized."""
    g = nrng.random((max(2, h // max(1, cells)), max(2, w // max(1, cells)))).astype(np.float32)
    return cv2.resize(g, (w, h), interpolation=cv2.INTER_CUBIC).clip(0, 1)


def dot_matrix(a: np.ndarray, pitch: float) -> np.ndarray:
    """The ink alpha as a dot-matrix head prints it: sampled on a grid of
    `pitch` pixels, each inked grid point drawn as a round dot."""
    h, w = a.shape
    blurred = cv2.GaussianBlur(a, (0, 0), max(0.5, pitch * 0.35))
    ys = np.arange(pitch / 2, h, pitch)
    xs = np.arange(pitch / 2, w, pitch)
    gy, gx = np.meshgrid(ys, xs, indexing="ij")
    on = blurred[gy.astype(int).clip(0, h - 1), gx.astype(int).clip(0, w - 1)] > 0.35
    out = np.zeros((h, w), np.uint8)
    r = max(1, int(round(pitch * 0.5)))
    for y, x in zip(gy[on], gx[on]):
        cv2.circle(out, (int(round(x)), int(round(y))), r, 255, -1, cv2.LINE_AA)
    return out.astype(np.float32) / 255.0


def thermal(rng: random.Random, nrng: np.random.Generator, a: np.ndarray, size: int) -> np.ndarray:
    """Thermal print: uneven heat (a smooth field of strength), the page
    fading along its length, and streaks where print-head dots are weak."""
    h, w = a.shape
    field = 0.45 + 0.55 * _low_freq(nrng, h, w, int(size * rng.uniform(3, 12)))
    if rng.random() < 0.5:  # fading from one end, as old or sunlit receipts do
        ramp = np.linspace(1.0, rng.uniform(0.45, 0.85), h, dtype=np.float32)
        if rng.random() < 0.5:
            ramp = ramp[::-1]
        field *= ramp[:, None]
    out = a * field * rng.uniform(0.65, 1.0)
    for _ in range(rng.randint(0, 5)):  # weak dots of the head: light lines along the paper feed
        x = rng.randrange(w)
        out[:, x:x + rng.randint(1, 3)] *= rng.uniform(0.1, 0.6)
    return out


def _compose(ink_a: np.ndarray, paper: np.ndarray, ink: np.ndarray) -> np.ndarray:
    a = ink_a[..., None]
    return paper * (1 - a) + ink * a


def _stamp(rng: random.Random, w: int, h: int, face: fonts.FontFace, cx: float, cy: float, size: int
           ) -> Tuple[np.ndarray, np.ndarray, DocLine]:
    """A rubber stamp: a word in a double frame, turned up to 25 degrees.
    Returns the stamp's alpha over the page (patchy, as worn rubber prints),
    the alpha of its word alone, and the word's truth line."""
    word = rng.choice(STAMP_WORDS)
    font = fonts.load(face.path, size)
    ink = font.getbbox(word, anchor="ls")
    up, down = _extent(face, size)
    top, bottom = max(up, -ink[1]), max(down, ink[3])
    tw, th = ink[2] - ink[0], top + bottom
    pad = int(size * 0.5)
    W, H = int(tw + 4 * pad), int(th + 4 * pad)
    img = Image.new("L", (W, H), 0)
    ImageDraw.Draw(img).text((2 * pad - ink[0], 2 * pad + top), word, font=font, fill=255, anchor="ls")
    text = np.asarray(img).copy()
    frame = np.zeros((H, W), np.uint8)
    t = max(2, size // 10)
    cv2.rectangle(frame, (t, t), (W - t - 1, H - t - 1), 255, t, cv2.LINE_AA)
    cv2.rectangle(frame, (3 * t, 3 * t), (W - 3 * t - 1, H - 3 * t - 1), 255, max(1, t // 2), cv2.LINE_AA)
    m = cv2.getRotationMatrix2D((W / 2, H / 2), rng.uniform(-25, 25), 1.0)
    m[:, 2] += (cx - W / 2, cy - H / 2)
    full = cv2.warpAffine(np.maximum(frame, text), m, (w, h), flags=cv2.INTER_LINEAR)
    word_a = cv2.warpAffine(text, m, (w, h), flags=cv2.INTER_LINEAR)
    cols = np.nonzero(text.max(axis=0))[0]
    x0, x1 = float(cols[0]), float(cols[-1] + 1)
    y0, y1 = 2 * pad, 2 * pad + th
    box = transform_points(np.vstack([m, [0, 0, 1]]), np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], np.float64))
    wear = 0.55 + 0.45 * _low_freq(np.random.default_rng(rng.getrandbits(32)), h, w, max(4, size // 3))
    return full.astype(np.float32) / 255.0 * wear, word_a, DocLine(word, box, "stamp", os.path.basename(face.path))


def _photo_warp(rng: random.Random, img: np.ndarray, text: np.ndarray, lines: List[DocLine],
                max_angle: float, max_persp: float) -> Tuple[np.ndarray, np.ndarray]:
    h, w = img.shape[:2]
    m = perspective_matrix(rng, w, h, max_angle, max_persp)
    img = cv2.warpPerspective(img, m, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    text = cv2.warpPerspective(text, m, (w, h), flags=cv2.INTER_LINEAR)
    for ln in lines:
        ln.box = transform_points(m, ln.box)
    return img, text


def _finish(rng: random.Random, nrng: np.random.Generator, img: np.ndarray, dpi: int, blur: Tuple[float, float],
            noise: Tuple[float, float], jpeg_share: float) -> Tuple[np.ndarray, int]:
    if rng.random() < 0.8:
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(*blur) * dpi / 150)
    img = img + nrng.normal(0, rng.uniform(*noise), img.shape[:2] + (1,)).astype(np.float32)
    out = np.clip(img + 0.5, 0, 255).astype(np.uint8)
    quality = 0
    if rng.random() < jpeg_share:
        quality = rng.randint(70, 95)
        ok, enc = cv2.imencode(".jpg", cv2.cvtColor(out, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, quality])
        out = cv2.cvtColor(cv2.imdecode(enc, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
    return out, quality


# ---------------------------------------------------------------------------
# The kinds


class DocSetMaker:
    """Pages of one kind and split; `page(index)` is deterministic by (seed, index)."""

    def __init__(self, kind: str, split: str, seed: int, text: Optional[EnglishTexts] = None):
        if kind not in KINDS:
            raise ValueError(f"unknown kind {kind!r}; one of {', '.join(KINDS)}")
        self.kind, self.split, self.seed = kind, split, seed
        self.text = text or EnglishTexts(split)
        self.fams = {k: families(split, k) for k in ("mono", "condensed", "sans", "serif", "ui")}

    def page(self, index: int) -> DocPage:
        rng = random.Random(f"{self.seed}:{index}")
        self.text.rng = rng  # every text of the page from the page's own generator
        return getattr(self, f"_{self.kind}")(rng)

    # ---- receipts -------------------------------------------------------
    def _receipt(self, rng: random.Random) -> DocPage:
        t = self.text
        look = "thermal" if rng.random() < 0.7 else "dot-matrix"
        # A dot-matrix head's dots are printed, not pixels: below 200 dpi they would merge into strokes.
        dpi = rng.choice([150, 180, 203, 203, 240, 300] if look == "thermal" else [200, 240, 300])
        narrow = rng.random() < 0.4
        paper_mm, print_mm = (58, 48) if narrow else (80, 72)
        cols = 32 if narrow else rng.choice([42, 48])
        fam_kind = "mono" if rng.random() < 0.6 else "condensed"
        fam = rng.choice(self.fams[fam_kind])
        head_fam = fam if rng.random() < 0.5 else rng.choice(self.fams["condensed"] + self.fams["sans"])
        face = fam.regular
        pw = int(round(paper_mm / 25.4 * dpi))
        left = (paper_mm - print_mm) / 2 / 25.4 * dpi
        right = pw - left
        probe = "0123456789abcdefghijklmnopqrstuvwxyz" if fam_kind == "condensed" else "0"
        adv = text_width(probe, face, 100) / len(probe) / 100
        size = max(10, int((right - left) / (cols * adv)))
        up, down = _extent(face, size)
        lead_k = rng.uniform(1.1, 1.4)
        lead = (up + down) * lead_k
        sheet_h = int(dpi * 14)  # long enough; cut to the content below
        sheet = Sheet(pw, sheet_h)
        y = dpi * rng.uniform(0.15, 0.35)

        def row(*segs, face_=face, size_=size, scale=1.0, role="", gap=0.0):
            """One printed row: segs are (text, x, align); gap adds space below, in line heights."""
            nonlocal y
            u, d = _extent(face_, size_)
            base = y + u
            for text, x, align in segs:
                sheet.draw(text, face_, size_, x, base, align, scale, role=role)
            y = base + d + (u + d) * (lead_k - 1 + gap)

        def amount(v: float) -> str:
            s = f"{v:,.2f}" if rng.random() < 0.8 else f"{v:.2f}"
            return s

        mid = pw / 2
        # Header: the shop name large and bold, double width or condensed.
        style = rng.random()
        if style < 0.35:
            hsize, hscale = int(size * rng.uniform(1.6, 2.4)), 1.0
        elif style < 0.65:
            hsize, hscale = int(size * rng.uniform(1.8, 2.2)), rng.uniform(0.55, 0.75)  # tall and condensed
        else:
            hsize, hscale = int(size * rng.uniform(1.0, 1.3)), rng.uniform(1.7, 2.0)    # double width
        name = t.shop()
        name = name.upper() if rng.random() < 0.6 else name
        while text_width(name, head_fam.bold, hsize, hscale) > right - left and hsize > size:
            hsize -= 1
        if text_width(name, head_fam.bold, hsize, hscale) > right - left:
            name = name.split(" ")[0]
        row((name, mid, "center"), face_=head_fam.bold, size_=hsize, scale=hscale, role="heading", gap=0.15)
        for _ in range(rng.randint(1, 3)):
            row((t.address() if rng.random() < 0.7 else t.phone(), mid, "center"), role="address")
        if rng.random() < 0.5:
            row((rng.choice([f"VAT No. {t.code()}", f"Store #{rng.randint(1, 9999)}", f"Tel. {t.phone()}",
                             t.code()]), mid, "center"))
        y += lead * rng.uniform(0.3, 1.0)
        date, time = t.day(), f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}"
        if rng.random() < 0.6:
            row((date, left, "left"), (time, right, "right"), role="date")
        else:
            row((f"Date: {date} {time}", left, "left"), role="date")
        if rng.random() < 0.6:
            row((f"Receipt #{rng.randint(1, 999999)}", left, "left"),
                (f"Till {rng.randint(1, 20)}", right, "right"))

        def separator():
            nonlocal y
            yy = y + lead * 0.1
            if rng.random() < 0.5:  # a dashed rule as the printer makes it
                dash = size * 0.5
                x = left
                while x < right:
                    sheet.rule(x, yy, min(right, x + dash * 0.7), yy, max(1, size / 12))
                    x += dash
            else:
                sheet.rule(left, yy, right, yy, max(1, size / 14))
            y += lead * 0.6

        separator()
        columns = rng.random() < 0.35
        c_qty, c_name = left, left + 4 * adv * size
        c_price = left + (right - left) * 0.68
        if columns:
            row(("Qty", c_qty, "left"), ("Item", c_name, "left"), ("Price", c_price, "right"),
                ("Amount", right, "right"), role="header")
        total = 0.0
        for _ in range(rng.randint(3, 14)):
            qty = rng.choice([1, 1, 1, 2, 2, 3, 4, 6, 12])
            unit = round(rng.choice([rng.uniform(0.3, 9.99), rng.uniform(1, 30), rng.uniform(5, 120)]), 2)
            value = round(qty * unit, 2)
            total += value
            prod = t.product()
            max_name = (c_price - c_name - 6 * adv * size) if columns else (right - left) * 0.62
            while prod and text_width(prod, face, size) > max_name:
                prod = prod.rsplit(" ", 1)[0] if " " in prod else prod[: max(1, len(prod) - 2)]
            tag = f" {rng.choice('ABT')}" if rng.random() < 0.25 else ""
            if columns:
                row((str(qty), c_qty, "left"), (prod, c_name, "left"), (amount(unit), c_price, "right"),
                    (amount(value) + tag, right, "right"), role="item")
            elif qty > 1 and rng.random() < 0.6:
                row((prod, left, "left"), role="item")
                row((f"{qty} x {amount(unit)}", left + 2 * adv * size, "left"),
                    (amount(value) + tag, right, "right"), role="item")
            else:
                row((prod if qty == 1 else f"{qty} {prod}", left, "left"), (amount(value) + tag, right, "right"),
                    role="item")
            if rng.random() < 0.08:
                off = round(min(value, rng.uniform(0.2, 3)), 2)
                total -= off
                row(("Discount", left + 2 * adv * size, "left"), (f"-{amount(off)}", right, "right"), role="item")
        separator()
        rate = rng.choice([5, 6, 6, 7, 8, 10, 13, 20, 8.25])
        tax = round(total * rate / 100, 2)
        row(("SUBTOTAL" if rng.random() < 0.6 else "Subtotal", left, "left"), (amount(total), right, "right"),
            role="total")
        label = rng.choice(["TAX", "Tax", "VAT", "Sales Tax", "GST"])
        row((f"{label} {rate}%", left, "left"), (amount(tax), right, "right"), role="tax")
        big = rng.random() < 0.5
        tsize = int(size * rng.uniform(1.2, 1.6)) if big else size
        tface = fam.bold if rng.random() < 0.7 else face
        cur = rng.choice(["", "", "$", "USD "])
        row(("TOTAL", left, "left"), (cur + amount(total + tax), right, "right"), face_=tface, size_=tsize,
            role="total", gap=0.1)
        paid = total + tax
        if rng.random() < 0.5:
            given = math.ceil(paid / 5) * 5 + rng.choice([0, 0, 5, 10])
            row(("CASH", left, "left"), (amount(given), right, "right"))
            row(("CHANGE", left, "left"), (amount(given - paid), right, "right"))
        else:
            row((f"{rng.choice(['VISA', 'MASTERCARD', 'DEBIT', 'AMEX'])} ****{rng.randint(0, 9999):04d}", left,
                 "left"), (amount(paid), right, "right"))
            if rng.random() < 0.5:
                row((f"AUTH {rng.randint(100000, 999999)}", left, "left"))
        if rng.random() < 0.6:
            row((f"Items: {rng.randint(3, 30)}", left, "left"))
        y += lead * rng.uniform(0.5, 1.2)
        # Footer: a line of the packages' prose (the return policy's place), thanks, a barcode.
        for _ in range(rng.randint(0, 2)):
            s = t.sentence(cols)
            while s and text_width(s, face, size) > right - left:
                s = s.rsplit(" ", 1)[0] if " " in s else s[:-1]
            if s:
                row((s, left, "left"), role="prose")
        row((rng.choice(["Thank you!", "THANK YOU", "Thank you for shopping with us", "Please come again",
                         "Keep this receipt", "Customer copy"]), mid, "center"))
        if rng.random() < 0.4:
            bx, bw, bh = left + (right - left) * 0.15, (right - left) * 0.7, size * 2.5
            x = bx
            while x < bx + bw:
                wbar = rng.choice([1, 1, 2, 3]) * max(1, size / 12)
                sheet.rect(x, y, x + wbar, y + bh, fill=True)
                x += wbar + rng.choice([1, 2, 3]) * max(1, size / 12)
            y += bh + lead * 0.3
            row((str(rng.randint(10 ** 11, 10 ** 12 - 1)), mid, "center"), role="code")
        ph = int(min(sheet_h, y + dpi * rng.uniform(0.2, 0.6)))

        # Print: the paper, thermal or dot-matrix ink.
        nrng = np.random.default_rng(rng.getrandbits(32))
        a = sheet.ink[:ph]
        if look == "dot-matrix":
            # Seven to nine dots over the capital height, as 9-pin heads print.
            a = dot_matrix(a, max(2.0, size * 0.72 / rng.uniform(7, 9)))
            a = a * rng.uniform(0.6, 0.95) * (0.75 + 0.25 * _low_freq(nrng, ph, pw, size * 4))
            inkc = np.array([rng.uniform(20, 70), rng.uniform(20, 70), rng.uniform(30, 110)], np.float32)
        else:
            a = thermal(rng, nrng, a, size)
            v = rng.uniform(20, 110)
            inkc = np.array([v, v, v + rng.uniform(-5, 10)], np.float32)
        text_mask = sheet.text[:ph].copy()
        pv = rng.uniform(225, 252)
        paper = np.array([pv + rng.uniform(0, 3), pv, pv - rng.uniform(0, 8)], np.float32)
        img = _compose(a, paper, inkc)
        lines = [ln for ln in sheet.lines if ln.box[2, 1] < ph]
        if rng.random() < 0.3:  # a stamp over the items or the totals
            sa, word_a, sline = _stamp(rng, pw, ph, rng.choice(self.fams["sans"]).bold, pw * rng.uniform(0.35, 0.65),
                                       ph * rng.uniform(0.45, 0.8), int(size * rng.uniform(1.6, 2.4)))
            colour = np.array(rng.choice([(200, 30, 40), (40, 60, 190), (120, 40, 150)]), np.float32)
            img = _compose(sa * rng.uniform(0.6, 0.9), img, colour)
            np.maximum(text_mask, word_a, out=text_mask)
            lines.append(sline)
        if rng.random() < 0.3:  # pen strokes: a tick, a circled total, initials
            ys = [ln.box[0, 1] for ln in lines if ln.role == "total"] or [ph * 0.7]
            yy = rng.choice(ys)
            s = _pen_strokes(rng, ph, pw, pw * rng.uniform(0.3, 0.5), yy - size * 0.5, pw * rng.uniform(0.7, 0.95),
                             yy + size * 1.5, max(2, size / 8)).astype(np.float32) / 255.0
            img = _compose(s * rng.uniform(0.6, 0.95), img, np.array(rng.choice([(20, 30, 120), (20, 20, 25)]),
                                                                     np.float32))
        for _ in range(rng.choice([0, 0, 1, 1, 2])):  # folds across the paper
            fy = int(ph * rng.uniform(0.2, 0.8))
            band = int(size * rng.uniform(0.5, 2))
            shade = np.ones(ph, np.float32)
            lo, hi = max(0, fy - band), min(ph, fy + band)
            shade[lo:hi] = 1 - rng.uniform(0.04, 0.15) * (1 - np.abs(np.arange(lo, hi) - fy) / max(1, band))
            img = img * shade[:, None, None]
            img[max(0, fy - 1):fy + 1] = img[max(0, fy - 1):fy + 1] * rng.uniform(0.75, 0.92)
        # The paper on a darker desk or scanner lid, its edges in view.
        bg = rng.random()
        mx = int(pw * rng.uniform(0.05, 0.35))
        top_m, bot_m = int(dpi * rng.uniform(0.05, 0.6)), int(dpi * rng.uniform(0.1, 0.6))
        W, H = pw + 2 * mx, ph + top_m + bot_m
        if bg < 0.75:
            if bg < 0.3:
                base = np.array([rng.uniform(70, 130), rng.uniform(45, 90), rng.uniform(25, 60)], np.float32)  # wood
            elif bg < 0.55:
                v = rng.uniform(20, 60)
                base = np.array([v, v, v], np.float32)  # dark lid
            else:
                v = rng.uniform(90, 170)
                base = np.array([v, v * rng.uniform(0.95, 1.05), v * rng.uniform(0.9, 1.05)], np.float32)
            canvas = np.empty((H, W, 3), np.float32)
            canvas[:] = base
            canvas += (_low_freq(nrng, H, W, max(8, dpi // 4))[..., None] - 0.5) * rng.uniform(5, 30)
            ox = mx + int(rng.uniform(-0.5, 0.5) * mx)
            canvas[top_m:top_m + ph, ox:ox + pw] = img
            for ln in lines:
                ln.box = ln.box + (ox, top_m)
            tm = np.zeros((H, W), np.uint8)
            tm[top_m:top_m + ph, ox:ox + pw] = text_mask
            img, text_mask = canvas, tm
            capture = "photo" if rng.random() < 0.6 else "scan"
        else:
            capture = "scan-white"
        if capture == "photo":
            img, text_mask = _photo_warp(rng, img, text_mask, lines, 4.0, 0.03)
            h, w = img.shape[:2]
            gy, gx = np.mgrid[0:h, 0:w].astype(np.float32)
            ang = rng.uniform(0, 2 * math.pi)
            g = (gx * math.cos(ang) + gy * math.sin(ang)) / max(h, w)
            img = img * (1 - rng.uniform(0.05, 0.3) * (g - g.min()) / max(1e-6, g.max() - g.min()))[..., None]
        elif capture == "scan" and rng.random() < 0.5:
            img, text_mask = _photo_warp(rng, img, text_mask, lines, 2.0, 0.0)
        out, quality = _finish(rng, nrng, img, dpi, (0.3, 0.7), (1.0, 5.0), 0.6 if capture == "photo" else 0.3)
        return DocPage(out, lines, "receipt", text_mask, dpi, fam.name, f"{look} {capture}", quality)

    # ---- pages of the flatbed kinds --------------------------------------
    def _scan(self, rng: random.Random, sheet: Sheet, dpi: int, binarise_share: float
              ) -> Tuple[np.ndarray, np.ndarray, str, int]:
        """Ink on white or off-white paper as a light flatbed scan gives it: a
        slight skew, mild blur and grain, some JPEG; a share thresholded to
        black and white, as fax and copier output is."""
        nrng = np.random.default_rng(rng.getrandbits(32))
        paper, inkc = _paper(rng, sheet.h, sheet.w)
        a = sheet.ink * rng.uniform(0.85, 1.0)
        img = _compose(a, paper, inkc)
        for alpha, colour in sheet.overlays:
            img = _compose(alpha, img, np.asarray(colour, np.float32))
        text = sheet.text
        if rng.random() < 0.6:
            img, text = _photo_warp(rng, img, text, sheet.lines, 0.6, 0.0)
        if rng.random() < binarise_share:
            img, _ = _finish(rng, nrng, img, dpi, (0.3, 0.6), (2.0, 8.0), 0.0)
            g = cv2.cvtColor(img, cv2.COLOR_RGB2GRAY)
            level = rng.uniform(110, 175)
            bw = np.where(g > level, 255, 0).astype(np.uint8)
            if rng.random() < 0.5:  # specks of toner and dropouts
                n = int(bw.size * rng.uniform(0.0002, 0.001))
                bw[nrng.integers(0, bw.shape[0], n), nrng.integers(0, bw.shape[1], n)] = rng.choice([0, 255])
            return cv2.cvtColor(bw, cv2.COLOR_GRAY2RGB), text, "binarised", 0
        out, quality = _finish(rng, nrng, img, dpi, (0.3, 0.5), (0.5, 2.5), 0.4)
        return out, text, "light scan", quality

    # ---- forms ----------------------------------------------------------
    def _form(self, rng: random.Random) -> DocPage:
        t = self.text
        dpi = rng.randint(150, 300)
        W, H = int(8.27 * dpi), int(11.69 * dpi)
        fam = rng.choice(self.fams["sans"] + self.fams["serif"] + self.fams["condensed"])
        val_fam = fam if rng.random() < 0.5 else rng.choice(self.fams["mono"] + self.fams["sans"])
        sheet = Sheet(W, H)
        m = dpi * rng.uniform(0.5, 0.8)
        x0, x1 = m, W - m
        lab = max(9, int(dpi * rng.uniform(7, 9) / 72))     # small labels
        val = max(12, int(dpi * rng.uniform(11, 15) / 72))  # large filled values
        thick = max(1, dpi / 150 * rng.uniform(0.8, 2.0))
        y = m
        title = rng.choice(FORM_TITLES)
        title = title.upper() if rng.random() < 0.4 else title
        tsize = int(dpi * rng.uniform(16, 22) / 72)
        u, d = _extent(fam.bold, tsize)
        centred = rng.random() < 0.6
        sheet.draw(title, fam.bold, tsize, W / 2 if centred else x0, y + u, "center" if centred else "left",
                   role="heading")
        y += (u + d) * 1.5
        if rng.random() < 0.6:
            ref = f"Form {t.code()}" if rng.random() < 0.5 else f"Ref. {t.code()}"
            sheet.draw(ref, fam.regular, lab, x1, y - (u + d) * 0.4, "right", role="label")
        lu, ld = _extent(fam.regular, lab)
        vu, vd = _extent(val_fam.regular, val)

        def value() -> str:
            return rng.choice([t.person, t.address, t.phone, t.day, t.code, t.price, t.number,
                               lambda: t.sentence(30)])()

        def fit(s: str, face, size, width) -> str:
            while s and text_width(s, face, size) > width:
                s = s.rsplit(" ", 1)[0] if " " in s else s[:-1]
            return s

        while y < H - m - dpi * 2:
            k = rng.random()
            if k < 0.12:  # a section heading on a shaded band
                hs = int(lab * rng.uniform(1.2, 1.6))
                hu, hd = _extent(fam.bold, hs)
                if rng.random() < 0.5:
                    sheet.rect(x0, y, x1, y + (hu + hd) * 1.5, fill=True, colour=(0, 0, 0))
                    sheet.ink[int(y):int(y + (hu + hd) * 1.5), int(x0):int(x1)] *= rng.uniform(0.1, 0.2)
                sheet.draw(f"{rng.randint(1, 9)}. {rng.choice(FORM_LABELS)} details"
                           if rng.random() < 0.5 else rng.choice(FORM_TITLES), fam.bold, hs, x0 + lab * 0.4,
                           y + hu * 1.25, role="heading")
                y += (hu + hd) * 2.0
            elif k < 0.45:  # a row of ruled boxes: a small label in the corner, the value large below it
                n = rng.choice([1, 2, 2, 3, 3, 4])
                cuts = sorted(rng.uniform(0.15, 0.85) for _ in range(n - 1))
                edges = [x0] + [x0 + (x1 - x0) * c for c in cuts] + [x1]
                bh = lu + ld + vu + vd + lab * rng.uniform(0.5, 1.2)
                for a, b in zip(edges, edges[1:]):
                    sheet.rect(a, y, b, y + bh, thick)
                    pad = lab * rng.uniform(0.15, 0.4)
                    sheet.draw(fit(rng.choice(FORM_LABELS), fam.regular, lab, b - a - 2 * pad), fam.regular, lab,
                               a + pad, y + pad + lu, role="label")
                    if rng.random() < 0.85:
                        # Values sometimes sit low enough to touch the box's bottom rule.
                        low = rng.uniform(-0.1, 0.35) * vd
                        sheet.draw(fit(value(), val_fam.regular, val, b - a - 2 * pad), val_fam.regular, val,
                                   a + pad, y + bh - vd + low, role="value")
                y += bh + (0 if rng.random() < 0.5 else lab * rng.uniform(0.5, 1.5))
            elif k < 0.7:  # label beside an underlined field; the rule touches or crosses the descenders
                label = rng.choice(FORM_LABELS) + rng.choice([":", "", ":"])
                u3, d3 = _extent(fam.regular, lab)
                base = y + max(vu, u3)
                sheet.draw(label, fam.regular, lab, x0, base, role="label")
                fx = x0 + text_width(label, fam.regular, lab) + lab * rng.uniform(0.5, 1.5)
                fend = x1 if rng.random() < 0.5 else fx + (x1 - fx) * rng.uniform(0.4, 0.9)
                rule_y = base + vd * rng.uniform(-0.2, 1.0)
                sheet.rule(fx, rule_y, fend, rule_y, thick)
                if rng.random() < 0.85:
                    sheet.draw(fit(value(), val_fam.regular, val, fend - fx - lab), val_fam.regular, val,
                               fx + lab * rng.uniform(0.2, 1.0), base, role="value")
                y = base + max(vd, d3) + val * rng.uniform(0.8, 1.4)
            elif k < 0.82:  # checkboxes with their options
                label = rng.choice(FORM_LABELS) + ":"
                base = y + lu * 1.4
                sheet.draw(label, fam.regular, lab, x0, base, role="label")
                x = x0 + text_width(label, fam.regular, lab) + lab
                side = lu * rng.uniform(1.0, 1.4)
                for opt in rng.sample(CHECK_OPTIONS, rng.randint(2, 4)):
                    if x + side + text_width(opt, fam.regular, lab) > x1:
                        break
                    sheet.rect(x, base - side, x + side, base, thick)
                    if rng.random() < 0.4:  # ticked with a printed cross
                        sheet.rule(x + side * 0.2, base - side * 0.8, x + side * 0.8, base - side * 0.2, thick * 1.5)
                        sheet.rule(x + side * 0.2, base - side * 0.2, x + side * 0.8, base - side * 0.8, thick * 1.5)
                    sheet.draw(opt, fam.regular, lab, x + side * 1.4, base, role="label")
                    x += side * 1.4 + text_width(opt, fam.regular, lab) + lab * rng.uniform(1.5, 3)
                y = base + ld + lab * rng.uniform(1.0, 2.0)
            else:  # a ruled table of short values
                ncol = rng.randint(3, 6)
                nrow = rng.randint(2, 8)
                cs = max(9, int(dpi * rng.uniform(8, 10) / 72))
                cu, cd = _extent(fam.regular, cs)
                rh = (cu + cd) * rng.uniform(1.2, 1.8)  # tight rows: text near the rules
                if y + rh * (nrow + 1) > H - m - dpi:
                    break
                cuts = sorted(rng.uniform(0.1, 0.9) for _ in range(ncol - 1))
                edges = [x0] + [x0 + (x1 - x0) * c for c in cuts] + [x1]
                kinds = [rng.choice([("Value", t.number), ("Amount", t.price), ("Date", t.day), ("Code", t.code),
                                     ("Qty", lambda: str(rng.randint(0, 9))), ("No.", lambda: str(rng.randint(1, 99))),
                                     ("Item", t.product), ("Ref.", t.code), ("Price", t.price)])
                         for _ in range(ncol)]
                for r in range(nrow + 1):
                    top = y + r * rh
                    sheet.rule(x0, top, x1, top, thick)
                    for c, (a, b) in enumerate(zip(edges, edges[1:])):
                        pad = cs * rng.uniform(0.1, 0.3)
                        s = kinds[c][0] if r == 0 else kinds[c][1]()
                        s = fit(s, fam.bold if r == 0 else fam.regular, cs, b - a - 2 * pad)
                        numeric = r > 0 and s[:1].isdigit() or s[:1] in "$-"
                        bl = top + (rh + cu - cd) / 2
                        sheet.draw(s, fam.bold if r == 0 else fam.regular, cs, b - pad if numeric else a + pad, bl,
                                   "right" if numeric else "left", role="cell")
                sheet.rule(x0, y + (nrow + 1) * rh, x1, y + (nrow + 1) * rh, thick)
                for e in edges:
                    sheet.rule(e, y, e, y + (nrow + 1) * rh, thick)
                y += (nrow + 1) * rh + lab * rng.uniform(1.0, 2.0)
        # Signature line with a pen signature over it (no truth for the strokes).
        base = min(H - m, y + dpi * 0.6)
        sheet.draw("Signature", fam.regular, lab, x0, base, role="label")
        sx = x0 + text_width("Signature", fam.regular, lab) + lab
        sheet.rule(sx, base, sx + (x1 - x0) * 0.4, base, thick)
        sheet.draw("Date", fam.regular, lab, sx + (x1 - x0) * 0.45, base, role="label")
        if rng.random() < 0.6:
            pen = _pen_strokes(rng, H, W, sx + lab, base - val * 1.2, sx + (x1 - x0) * 0.35, base + val * 0.2,
                               max(2, dpi / 100))
            sheet.overlays.append((pen.astype(np.float32) / 255.0 * rng.uniform(0.7, 0.95),
                                   rng.choice([(20, 40, 140), (15, 15, 20)])))
        img, text_mask, capture, quality = self._scan(rng, sheet, dpi, 0.15)
        return DocPage(img, sheet.lines, "form", text_mask, dpi, fam.name, capture, quality)

    # ---- office pages ---------------------------------------------------
    def _office(self, rng: random.Random) -> DocPage:
        t = self.text
        dpi = rng.randint(150, 300)
        letter = rng.random() < 0.5
        W, H = (int(8.5 * dpi), int(11 * dpi)) if letter else (int(8.27 * dpi), int(11.69 * dpi))
        fam = rng.choice(self.fams["serif"] + self.fams["sans"])
        face, bold = fam.regular, fam.bold
        sheet = Sheet(W, H)
        m = dpi * rng.uniform(0.8, 1.2)
        x0, x1 = m, W - m
        size = max(10, int(round(rng.uniform(10, 12) * dpi / 72)))
        up, down = _extent(face, size)
        lead = (up + down) * rng.uniform(1.1, 1.4)
        y = m * rng.uniform(0.6, 1.0)
        justify = rng.random() < 0.4

        def line(s: str, f=face, sz=size, x=None, align="left", role="text", gap=0.0):
            nonlocal y
            u, d = _extent(f, sz)
            base = y + u
            sheet.draw(s, f, sz, x0 if x is None else x, base, align, role=role)
            y = base + d + (u + d) * (lead / (up + down) - 1) + gap * lead

        def para(s: str, indent: float = 0.0) -> bool:
            """Wraps `s` to the column; False when the page is full."""
            nonlocal y
            font = fonts.load(face.path, size)
            words, cur, rows = s.split(), "", []
            for w in words:
                cand = f"{cur} {w}" if cur else w
                width = x1 - x0 - (indent if not rows else 0)
                if cur and font.getlength(cand) > width:
                    rows.append(cur)
                    cur = w
                else:
                    cur = cand
            if cur:
                rows.append(cur)
            for j, r in enumerate(rows):
                if y + lead > H - m:
                    return False
                x = x0 + (indent if j == 0 else 0)
                if justify and j < len(rows) - 1 and " " in r:
                    # Justified: the words spread to the right margin, one truth line for the row.
                    ws = r.split(" ")
                    gap = (x1 - x - sum(font.getlength(w) for w in ws)) / (len(ws) - 1)
                    base = y + up
                    pos = x
                    for w in ws:
                        sheet.draw(w, face, size, pos, base)
                        pos += font.getlength(w) + gap
                    # The words' boxes make one line: from the first word's left to the last one's right.
                    drawn = sheet.lines[-len(ws):]
                    del sheet.lines[-len(ws):]
                    box = np.array([drawn[0].box[0], drawn[-1].box[1], drawn[-1].box[2], drawn[0].box[3]])
                    sheet.lines.append(DocLine(r, box, "text", os.path.basename(face.path)))
                    y = base + down + lead - (up + down)
                else:
                    line(r, x=x)
            return True

        if rng.random() < 0.7:  # letterhead
            hs = int(size * rng.uniform(1.5, 2.2))
            align = rng.choice(["left", "center", "right"])
            hx = {"left": x0, "center": W / 2, "right": x1}[align]
            line(t.shop() if rng.random() < 0.5 else f"{rng.choice(t.capwords)} {rng.choice(['Ltd.', 'Inc.', 'LLC', '& Partners', 'Group'])}",
                 bold, hs, hx, align, "heading")
            small = max(8, int(size * 0.8))
            line(f"{t.address()} - {t.phone()}", face, small, hx, align, "address")
            y += lead * 0.3
            sheet.rule(x0, y, x1, y, max(1, dpi / 200))
            y += lead
        letter_kind = rng.random() < 0.55
        if letter_kind:
            at_right = rng.random() < 0.5
            line(t.day(), x=x1 if at_right else x0, align="right" if at_right else "left")
            y += lead * 0.5
            for s in (t.person(), t.address(), t.address()):
                line(s, role="address")
            y += lead * 0.7
            line(f"Re: {t.sentence(50)}", bold, role="heading")
            y += lead * 0.4
            line(f"Dear {rng.choice(['Mr.', 'Ms.', 'Dr.', 'Mrs.'])} {rng.choice(t.capwords)},")
            y += lead * 0.4
        else:
            line(t.sentence(60), bold, int(size * rng.uniform(1.3, 1.7)), role="heading")
            y += lead * 0.5
        indent = size * 2 if rng.random() < 0.4 else 0.0
        for k in range(rng.randint(2, 7)):
            if not letter_kind and rng.random() < 0.3 and y < H - m - 3 * lead:
                y += lead * 0.4
                line(f"{k + 1}. {t.sentence(45)}", bold, role="heading")
            p = t.paragraph()
            if len(p) > 900:
                p = p[:900].rsplit(" ", 1)[0]
            if not para(p, indent):
                break
            y += 0 if indent else lead * 0.5
        if letter_kind and y < H - m - 4 * lead:
            y += lead * 0.5
            line(rng.choice(["Sincerely,", "Yours faithfully,", "Kind regards,", "Best regards,"]))
            y += lead * 1.5
            line(t.person())
            line(rng.choice(FORM_LABELS[18:22]) if rng.random() < 0.5 else t.shop())
        if rng.random() < 0.5:  # a page number in the bottom margin
            sheet.draw(f"Page {rng.randint(1, 9)}" if rng.random() < 0.5 else str(rng.randint(1, 40)), face,
                       max(8, int(size * 0.85)), W / 2, H - m * 0.5, "center", role="footer")
        img, text_mask, capture, quality = self._scan(rng, sheet, dpi, 0.3)
        return DocPage(img, sheet.lines, "office", text_mask, dpi, fam.name, capture, quality)

    # ---- screenshots ----------------------------------------------------
    def _screenshot(self, rng: random.Random) -> DocPage:
        t = self.text
        W, H = rng.choice([(1280, 800), (1366, 768), (1440, 900), (1024, 768), (800, 600), (1100, 700),
                           (640, 480), (960, 640)])
        fam = rng.choice(self.fams["ui"])
        theme = rng.random()
        if theme < 0.5:
            bg, fg, sub = (rng.randint(245, 255),) * 3, (rng.randint(20, 50),) * 3, (rng.randint(90, 120),) * 3
        elif theme < 0.75:
            v = rng.randint(25, 45)
            bg, fg, sub = (v, v, v + rng.randint(0, 8)), (rng.randint(215, 240),) * 3, (rng.randint(150, 180),) * 3
        else:  # a coloured panel, with text dark or light as it contrasts
            bg = tuple(rng.randint(60, 250) for _ in range(3))
            light = sum(bg) / 3 > 150
            fg = (rng.randint(10, 40),) * 3 if light else (rng.randint(235, 255),) * 3
            sub = fg
        accent = rng.choice([(25, 118, 210), (56, 142, 60), (211, 47, 47), (123, 31, 162), (245, 124, 0),
                             (0, 121, 107), (48, 63, 159)])
        rgb = np.empty((H, W, 3), np.float32)
        rgb[:] = bg
        sheet = Sheet(W, H, rgb)
        px = lambda: rng.randint(12, 16)  # noqa: E731

        def fill(x0, y0, x1, y1, colour):
            rgb[int(y0):int(y1), int(x0):int(x1)] = colour

        def text(s, x, y_top, size, colour, f=None, align="left", role="ui", max_w=None):
            f = f or fam.regular
            if max_w is not None:
                while s and text_width(s, f, size) > max_w:
                    s = s.rsplit(" ", 1)[0] if " " in s else s[:-1]
            u, d = _extent(f, size)
            sheet.draw(s, f, size, x, y_top + u, align, colour=colour, role=role)
            return u + d

        y = 0
        if rng.random() < 0.7:  # title bar
            th = rng.randint(28, 38)
            tb = tuple(max(0, c - 25) for c in bg) if theme >= 0.5 else tuple(rng.randint(220, 235) for _ in range(3))
            fill(0, 0, W, th, accent if rng.random() < 0.4 else tb)
            sz = px()
            title = f"{t.sentence(30)} - {rng.choice(['Editor', 'Browser', 'Mail', 'Files', 'Settings', 'Viewer'])}"
            colour = (255, 255, 255) if tuple(rgb[2, 2]) == accent or theme >= 0.5 else fg
            text(title, W / 2, (th - sz * 1.2) / 2, sz, colour, align="center", max_w=W * 0.7)
            y = th
        if rng.random() < 0.7:  # menu bar
            sz = px()
            x = 10
            for wd in UI_WORDS[:rng.randint(4, 8)]:
                text(wd, x, y + 6, sz, fg)
                x += text_width(wd, fam.regular, sz) + rng.randint(14, 24)
            y += sz + 16
        side = rng.random() < 0.6
        sx = 0
        if side:  # a side list, one row highlighted
            sw = rng.randint(160, 260)
            sbg = tuple(max(0, min(255, c + rng.choice([-12, 12]))) for c in bg)
            fill(0, y, sw, H, sbg)
            yy = y + 12
            pick = rng.randint(0, 6)
            sz = px()
            for k in range(rng.randint(5, 14)):
                rh = sz + rng.randint(10, 18)
                if yy + rh > H:
                    break
                c = fg
                if k == pick:
                    fill(4, yy - 4, sw - 4, yy + rh - 6, accent)
                    c = (255, 255, 255)
                s = rng.choice(UI_WORDS[21:40]) if rng.random() < 0.5 else t.sentence(22)
                # A count at the row's right end (unread mail, files): the name stops short of it.
                count = str(rng.randint(1, 250)) if rng.random() < 0.3 else ""
                room = sw - 28 - (text_width(count, fam.regular, sz - 1) + 10 if count else 0)
                text(s, 16, yy + (rh - 6 - sz * 1.2) / 2 - 2, sz, c, max_w=room)
                if count:
                    text(count, sw - 14, yy + (rh - 6 - sz * 1.2) / 2 - 2, sz - 1, sub, align="right")
                yy += rh
            sx = sw
        x0, x1 = sx + rng.randint(16, 40), W - rng.randint(16, 40)
        y += rng.randint(12, 24)
        while y < H - 60:
            k = rng.random()
            if k < 0.2:  # a heading
                sz = rng.randint(15, 16)
                y += text(t.sentence(40), x0, y, sz, fg, fam.bold, role="heading", max_w=x1 - x0) + 12
            elif k < 0.45:  # wrapped body text
                sz = rng.randint(12, 15)
                font = fonts.load(fam.regular.path, sz)
                words, cur = t.paragraph().split()[: rng.randint(12, 60)], ""
                rows = []
                for wd in words:
                    cand = f"{cur} {wd}" if cur else wd
                    if cur and font.getlength(cand) > x1 - x0:
                        rows.append(cur)
                        cur = wd
                    else:
                        cur = cand
                rows.append(cur)
                for r in rows:
                    if y > H - 40:
                        break
                    y += text(r, x0, y, sz, fg, role="text") * rng.uniform(1.25, 1.5)
                y += 10
            elif k < 0.65:  # labelled fields
                sz = px()
                lw = rng.randint(90, 160)
                for _ in range(rng.randint(1, 4)):
                    if y > H - 60:
                        break
                    text(rng.choice(FORM_LABELS), x0, y + 7, sz, sub, max_w=lw - 8)
                    fx1 = min(x1, x0 + lw + rng.randint(180, 420))
                    fill(x0 + lw, y, fx1, y + sz + 16, (255, 255, 255) if theme < 0.75 else tuple(
                        min(255, c + 30) for c in bg))
                    sheet.rect(x0 + lw, y, fx1, y + sz + 16, 1, colour=(150, 150, 150))
                    val = rng.choice([t.person, t.address, t.phone, t.day, t.code])()
                    text(val, x0 + lw + 8, y + 7, sz, (30, 30, 30) if theme < 0.75 else fg, max_w=fx1 - x0 - lw - 16)
                    y += sz + 28
            elif k < 0.8:  # buttons
                sz = px()
                x = x0
                for j in range(rng.randint(1, 4)):
                    s = rng.choice(UI_WORDS[8:22])
                    bw = text_width(s, fam.regular, sz) + rng.randint(24, 40)
                    if x + bw > x1:
                        break
                    primary = j == 0
                    fill(x, y, x + bw, y + sz + 18, accent if primary else tuple(max(0, c - 20) for c in bg))
                    text(s, x + bw / 2, y + 8, sz, (255, 255, 255) if primary else fg, align="center")
                    x += bw + 12
                y += sz + 34
            else:  # a table of rows
                sz = rng.randint(12, 14)
                ncol = rng.randint(2, 5)
                cw = (x1 - x0) / ncol
                rh = sz + rng.randint(10, 16)
                kinds = [rng.choice([t.person, t.day, t.price, t.code, t.number, t.product]) for _ in range(ncol)]
                for r in range(rng.randint(3, 10)):
                    if y + rh > H - 20:
                        break
                    if r % 2 == 1 and rng.random() < 0.7:
                        fill(x0 - 6, y, x1, y + rh, tuple(max(0, min(255, c + (-8 if theme < 0.5 else 10))) for c in bg))
                    for c in range(ncol):
                        s = UI_WORDS[40 + (c % 8)] if r == 0 else kinds[c]()
                        text(s, x0 + c * cw, y + (rh - sz * 1.2) / 2, sz, sub if r == 0 else fg,
                             fam.bold if r == 0 else None, max_w=cw - 12)
                    y += rh
                y += 12
        if rng.random() < 0.5:  # status bar
            sz = 12
            fill(0, H - 24, W, H, tuple(max(0, c - 15) for c in bg))
            text(f"{rng.choice(['Ready', 'Saved', 'Connected', 'Synced'])} - {t.day()}", 8, H - 21, sz, sub)
        out = np.clip(rgb + 0.5, 0, 255).astype(np.uint8)
        quality = 0
        if rng.random() < 0.25:  # shared as JPEG
            quality = rng.randint(75, 95)
            ok, enc = cv2.imencode(".jpg", cv2.cvtColor(out, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, quality])
            out = cv2.cvtColor(cv2.imdecode(enc, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        return DocPage(out, sheet.lines, "screenshot", sheet.text, 0, fam.name, "screen", quality)


class TrainingPages:
    """Pages of the kinds users scan to train on: TRAIN-split pages of every
    kind, drawn by `weights` (kind, weight), each page index used once.
    `sample()` is deterministic for a seed."""

    # A form page holds about 130 lines, a receipt 50, a screenshot 70 and an
    # office page 15, so these give about 45 % receipt lines, 30 % form, 22 %
    # screen and 2 % office lines (book-like pages come from pages.py).
    WEIGHTS = (("receipt", 0.55), ("form", 0.15), ("office", 0.1), ("screenshot", 0.2))

    def __init__(self, seed: int, weights: Sequence[Tuple[str, float]] = WEIGHTS,
                 rng: Optional[random.Random] = None):
        self.makers = [DocSetMaker(kind, TRAIN, seed) for kind, _ in weights]
        self.weights = [w for _, w in weights]
        # The kinds' draws: a generator of the caller's (shared with its own
        # draws) or one of their own.
        self.rng = rng or random.Random(f"{seed}:kinds")
        self.index = 0

    def sample(self) -> DocPage:
        maker = self.rng.choices(self.makers, self.weights)[0]
        self.index += 1
        return maker.page(self.index - 1)


# ---------------------------------------------------------------------------
# Writing


def page_record(name: str, page: DocPage) -> Dict:
    """The page's manifest entry: benchmarks/eval.py's {"image", "lines"}, plus how it was made."""
    return {"image": name, "layout": page.kind, "look": page.look, "dpi": page.dpi, "font": page.family,
            "jpeg_quality": page.jpeg_quality,
            "lines": [{"text": ln.text, "box": manifest_box(ln.box), "role": ln.role, "face": ln.face}
                      for ln in page.lines]}


def write_page(out_dir: str, index: int, page: DocPage) -> Dict:
    """Stores the page (JPEG at its quality where it was compressed, else PNG); returns its record."""
    return page_record(scan.store_image(out_dir, index, page.image, page.jpeg_quality), page)


def cut(image: np.ndarray, box: np.ndarray, border: int = 0) -> np.ndarray:
    """The line through its true box, made upright (no margin), optionally in
    a white border of `border` pixels: the same text printed smaller in a
    larger box, which must read the same. Unlike preprocess.crop_box a tall
    crop (a single digit) is not turned: the crop is what a user would cut."""
    p = np.asarray(box, np.float32).reshape(4, 2)
    w = max(1, int(round(max(np.linalg.norm(p[1] - p[0]), np.linalg.norm(p[2] - p[3])))))
    h = max(1, int(round(max(np.linalg.norm(p[3] - p[0]), np.linalg.norm(p[2] - p[1])))))
    m = cv2.getPerspectiveTransform(p, np.array([[0, 0], [w, 0], [w, h], [0, h]], np.float32))
    crop = cv2.warpPerspective(image, m, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
    if border:
        crop = cv2.copyMakeBorder(crop, border, border, border, border, cv2.BORDER_CONSTANT, value=(255, 255, 255))
    return crop
