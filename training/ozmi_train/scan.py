"""Clean-print Vietnamese measuring sets: pages and line crops as a light scan
of an ordinary document shows them.

Damaged renders hide how a reader does on the common case (office scans,
screenshots, PDFs rendered to images), so these sets draw nothing but what a
flatbed scan of a printed document has:

- text set at 10-12 pt in the fonts of ordinary documents, rendered at
  150-300 dpi, so the x-height in pixels is what a real scan gives (10 pt at
  150 dpi: a font size of 21 pixels, an x-height of about 10);
- a single column with paragraphs (ragged or justified, indented or spaced),
  some headings, list items and address lines; lines wrapped at the column
  width, so running text comes out at 60-110 characters a line, with the
  short last lines of paragraphs, headings and items among them;
- white or off-white paper, black or dark ink, at most a slight skew
  (0.4 degrees), a mild blur and grain, and a share of pages stored as JPEG
  at quality 70-95;
- the texts of the shared data files (Wikipedia sentences; the legal, news
  and address lines), typeset as a typesetter would: on most pages straight
  quotes become “ ” and ‘ ’ (apostrophes ’), " - " becomes " – " and "..."
  "…". The truth keeps these characters, as users copy them out.

Splits, for every shared data file: line i (0-based) is held out when
i % 10 == 0, for selection when i % 10 == 5, for training otherwise.
Held-out sets use the held-out font families (fonts.split_faces('heldout',
vietnamese=True)); selection sets use common document families of the
training faces (serif, sans and mono), or the narrow ones
("selection-condensed"), or families no model is trained on
("selection-unseen").

A line crop is cut from its page through its true box with a small margin
on each side, as the pipeline cuts a detected line (preprocess.crop_box).
Everything is drawn from random.Random(f"{seed}:{index}") per page, so a set
is the same for the same seed, and page i does not depend on the pages
before it.
"""
from __future__ import annotations

import os
import random
import re
import unicodedata
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

import cv2
import numpy as np
from PIL import Image, ImageDraw

from . import fonts
from .pages import manifest_box
from .preprocess import crop_box

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The shared data folder sits next to the repository; --data overrides it.
DEFAULT_DATA = os.path.join(REPO, "..", "shared", "data")
WIKI_FILE = "vi_wiki_sentences.txt"
MORE_FILE = "vi_more_sentences.txt"

SPLITS = ("train", "selection", "heldout")

# Common document families among the training faces, by kind.
SELECTION_FAMILIES = {
    "serif": ("texgyretermes", "DejaVuSerif", "NotoSerif", "texgyrepagella", "FreeSerif"),
    "sans": ("DejaVuSans", "NotoSans", "Roboto", "OpenSans", "texgyreheros", "SourceSans3"),
    # DejaVu Sans Mono has no glyphs of its own for the stacked letters
    # (fonts._covers), so it is no Vietnamese face.
    "mono": ("FreeMono", "texgyrecursor"),
}
KIND_SHARE = (("serif", 0.45), ("sans", 0.4), ("mono", 0.15))
# Narrow faces for a selection set of their own ("selection-condensed"): the
# document families above have none, while a condensed face is what the
# held-out lines read worst. These four were in training before the narrow
# Noto widths were added, so every candidate has seen them alike.
SELECTION_CONDENSED_FAMILIES = ("DejaVuSansCondensed", "DejaVuSerifCondensed", "OpenSansCond", "RobotoCondensed")
# The splits of the clean pages, each with the split of the texts it draws
# on: both selection sets share the selection texts.
PAGE_SPLITS = {"heldout": "heldout", "train": "train", "selection": "selection",
               "selection-condensed": "selection", "selection-unseen": "selection"}

A4_INCHES = (8.27, 11.69)

# ---------------------------------------------------------------------------
# Texts


def split_of(index: int) -> str:
    """The split of line `index` (0-based) of a shared data file."""
    if index % 10 == 0:
        return "heldout"
    if index % 10 == 5:
        return "selection"
    return "train"


def _vietnamese_letters() -> str:
    bases = "aăâeêioôơuưy"
    tones = ("", "\u0300", "\u0301", "\u0309", "\u0303", "\u0323")
    out = []
    for b in bases + bases.upper():
        out.extend(unicodedata.normalize("NFC", b + t) for t in tones)
    return "".join(out) + "đĐ"


TYPOGRAPHIC = "“”‘’–—…"
# What the sets' texts may hold: printable ASCII, the Vietnamese letters and
# typographic punctuation. Lines with anything else (Greek, Han, symbols) are
# left out, since a document face may lack them and draw a box instead.
ALLOWED = frozenset(chr(c) for c in range(32, 127)) | frozenset(_vietnamese_letters()) | frozenset(TYPOGRAPHIC)


def clean_text(line: str) -> Optional[str]:
    """NFC text with white space collapsed, or None when it holds a character outside ALLOWED."""
    s = " ".join(unicodedata.normalize("NFC", line).split())
    if not s or any(ch not in ALLOWED for ch in s):
        return None
    return s


def read_split(path: str, split: str, clean=None) -> List[str]:
    """The lines of one split of a data file, cleaned (by `clean`, clean_text
    unless given); lines that do not pass keep their index, so the split of
    every line stays fixed."""
    if split not in SPLITS:
        raise ValueError(f"unknown split {split!r}")
    clean = clean or clean_text
    out = []
    with open(path, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if split_of(i) != split:
                continue
            s = clean(line)
            if s:
                out.append(s)
    return out


_OPENERS = " \t([{/-–—“‘"


def curl_quotes(s: str, singles: bool = True) -> str:
    """Straight quotes as curly ones, each by its neighbours alone (so a quote
    whose partner lies on another line is curled too): it opens at the start
    of the text or after a space or bracket, before a non-space, and closes
    elsewhere; so a single quote inside a word is an apostrophe (’). With
    singles False, single quotes stay as typed."""
    out = []
    for i, ch in enumerate(s):
        prev = s[i - 1] if i else " "
        nxt = s[i + 1] if i + 1 < len(s) else " "
        if ch == '"':
            out.append("“" if prev in _OPENERS and nxt != " " else "”")
        elif ch == "'" and singles:
            out.append("‘" if prev in _OPENERS and nxt != " " else "’")
        else:
            out.append(ch)
    return "".join(out)


def typeset(text: str) -> str:
    """Typographic punctuation where a typist used the ASCII forms: "..." as
    "…", " - " and " -- " as " – ", a list item's leading "- " as "– ",
    straight quotes as curly ones (curl_quotes)."""
    s = text.replace("...", "…").replace(" -- ", " – ").replace(" - ", " – ")
    if s.startswith("- "):  # a list item's dash
        s = "–" + s[1:]
    return curl_quotes(s)


ADDRESS_START = re.compile(r"^(Xã|Phường|Thị trấn|Huyện|Quận|Thị xã|Thành phố) ")
LIST_ITEM = re.compile(r"^([a-zđ]|\d{1,2})[).] ")
HEADING = re.compile(r"^(Điều \d+|Chương [IVXLC\d]+|Mục \d+|Phần [IVXLC\d]+)\b")


@dataclass
class TextPools:
    """The texts of one split, by kind."""
    wiki: List[str]
    prose: List[str]          # legal and news lines that are neither headings, items nor addresses
    items: List[str]          # "a) ...", "1. ..." list items, and clauses that begin in lower case
    headings: List[str]       # "Điều 12. ...", "Chương II ..." (short ones only)
    addresses: List[str]

    @classmethod
    def load(cls, split: str, data_dir: str = DEFAULT_DATA) -> "TextPools":
        wiki = read_split(os.path.join(data_dir, WIKI_FILE), split)
        more = read_split(os.path.join(data_dir, MORE_FILE), split)
        prose, items, heads, addrs = [], [], [], []
        for s in more:
            if ADDRESS_START.match(s):
                addrs.append(s)
            elif HEADING.match(s):
                if len(s) <= 80:
                    heads.append(s)
            elif LIST_ITEM.match(s):
                items.append(s)
            elif s[0].islower():  # a clause of a list whose letter the source dropped
                items.append(f"{'abcdeg'[len(items) % 6]}) {s}")
            else:
                prose.append(s)
        if not wiki or not prose:
            raise RuntimeError(f"no {split} texts in {data_dir}")
        return cls(wiki, prose, items or prose, heads or wiki, addrs or prose)


# ---------------------------------------------------------------------------
# Fonts


@dataclass(frozen=True)
class Family:
    name: str
    kind: str  # serif, sans, mono, condensed
    regular: fonts.FontFace
    bold: fonts.FontFace
    italic: fonts.FontFace


def _family(name: str, kind: str, faces: Sequence[fonts.FontFace]) -> Optional[Family]:
    own = [f for f in faces if f.family == name]
    plain = [f for f in own if not f.bold and not f.italic]
    if not plain:
        return None
    bold = [f for f in own if f.bold and not f.italic] or plain
    italic = [f for f in own if f.italic and not f.bold] or plain
    return Family(name, kind, plain[0], bold[0], italic[0])


def families(split: str) -> List[Family]:
    """The document families of a split: every Vietnamese family of the
    held-out or training faces ("heldout", "train"), the common document
    families among the training faces ("selection"), the narrow ones
    ("selection-condensed"), or the families of face set 2 that no model is
    trained on ("selection-unseen", fonts.UNSEEN_FAMILIES)."""
    if split in ("heldout", "train", "selection-unseen"):
        faces = (fonts.split_faces("unseen", vietnamese=True, face_set=2) if split == "selection-unseen"
                 else fonts.split_faces(split, vietnamese=True))
        out = []
        for name in sorted({f.family for f in faces}):
            own = [f for f in faces if f.family == name]
            kind = "mono" if own[0].mono else "condensed" if own[0].condensed else "sans-or-serif"
            fam = _family(name, kind, faces)
            if fam:
                out.append(fam)
        return out
    if split not in PAGE_SPLITS:
        raise ValueError(f"splits are {', '.join(map(repr, PAGE_SPLITS))}, not {split!r}")
    faces = fonts.split_faces("train", vietnamese=True)
    out = []
    kinds = SELECTION_FAMILIES if split == "selection" else {"condensed": SELECTION_CONDENSED_FAMILIES}
    for kind, names in kinds.items():
        out.extend(f for f in (_family(n, kind, faces) for n in names) if f)
    if not out:
        raise RuntimeError("none of the selection families is installed; run training/setup.sh")
    return out


def _pick_family(rng: random.Random, fams: Sequence[Family]) -> Family:
    kinds = {f.kind for f in fams}
    if kinds <= {"serif", "sans", "mono"}:  # selection: serif, sans and mono in document shares
        shares = [(k, s) for k, s in KIND_SHARE if k in kinds]
        x = rng.random() * sum(s for _, s in shares)
        for kind, s in shares:
            x -= s
            if x < 0:
                break
        return rng.choice([f for f in fams if f.kind == kind])
    return rng.choice(list(fams))


# ---------------------------------------------------------------------------
# Pages


@dataclass
class ScanLine:
    text: str
    box: np.ndarray  # 4 x 2, top-left first, clockwise


@dataclass
class ScanPage:
    image: np.ndarray  # RGB uint8
    lines: List[ScanLine] = field(default_factory=list)
    dpi: int = 0
    family: str = ""
    jpeg_quality: int = 0  # 0: stored losslessly
    typographic: bool = False  # quotes, dashes and ellipses typeset (else as typed)


class _Typesetter:
    """Draws wrapped lines into a page mask and records their boxes."""

    def __init__(self, mask: Image.Image, left: float, right: float):
        self.draw = ImageDraw.Draw(mask)
        self.left, self.right = left, right
        self.lines: List[ScanLine] = []

    @staticmethod
    def extent(face: fonts.FontFace, size: int) -> Tuple[float, float]:
        """Ascender above and descender below the baseline, as render.render_line boxes a line."""
        font = fonts.load(face.path, size)
        return -font.getbbox("HdlÁ", anchor="ls")[1], font.getbbox("gjpqy", anchor="ls")[3]

    def wrap(self, words: List[str], face: fonts.FontFace, size: int, first: float, rest: float) -> List[str]:
        font = fonts.load(face.path, size)
        lines: List[str] = []
        cur = ""
        for w in words:
            width = (self.right - self.left) - (first if not lines else rest)
            cand = f"{cur} {w}" if cur else w
            if cur and font.getlength(cand) > width:
                lines.append(cur)
                cur = w
            else:
                cur = cand
        if cur:
            lines.append(cur)
        return lines

    def line(self, text: str, face: fonts.FontFace, size: int, x: float, baseline: float,
             justify_to: Optional[float] = None) -> None:
        font = fonts.load(face.path, size)
        words = text.split(" ")
        if justify_to is not None and len(words) > 1:
            natural = font.getlength(text)
            gap = font.getlength(" ") + (justify_to - x - natural) / (len(words) - 1)
            pos = x
            for w in words:
                self.draw.text((pos, baseline), w, font=font, fill=255, anchor="ls")
                pos += font.getlength(w) + gap
            right = justify_to
        else:
            self.draw.text((x, baseline), text, font=font, fill=255, anchor="ls")
            right = x + font.getlength(text)
        ink = font.getbbox(text, anchor="ls")
        up, down = self.extent(face, size)
        top = baseline - max(up, -ink[1])
        bottom = baseline + max(down, ink[3])
        x0 = x + ink[0]
        x1 = right if justify_to is not None and len(words) > 1 else x + ink[2]
        self.lines.append(ScanLine(text, np.array([[x0, top], [x1, top], [x1, bottom], [x0, bottom]], np.float64)))


def _paper(rng: random.Random, h: int, w: int) -> Tuple[np.ndarray, np.ndarray]:
    """White or off-white paper level per channel, and a dark ink colour."""
    if rng.random() < 0.5:
        v = rng.uniform(243, 255)
        paper = np.array([v, v, v], np.float32)
    else:  # off-white: warm or grey, a few levels below white
        v = rng.uniform(232, 250)
        paper = np.array([v + rng.uniform(0, 5), v + rng.uniform(-2, 3), v - rng.uniform(0, 10)], np.float32)
    k = rng.random()
    if k < 0.7:
        ink = np.full(3, rng.uniform(0, 40), np.float32)
    elif k < 0.9:  # blue-black
        ink = np.array([rng.uniform(10, 40), rng.uniform(10, 40), rng.uniform(40, 90)], np.float32)
    else:  # dark grey of a weak toner
        ink = np.full(3, rng.uniform(40, 75), np.float32)
    return np.clip(paper, 0, 255), ink


class CleanPageMaker:
    """Clean single-column pages of one split; `page(index)` is deterministic by (seed, index)."""

    def __init__(self, split: str, seed: int, data_dir: str = DEFAULT_DATA,
                 pools: Optional[TextPools] = None):
        self.split = split
        self.seed = seed
        self.fams = families(split)
        self.pools = pools or TextPools.load(PAGE_SPLITS[split], data_dir)

    # ---- texts of the blocks --------------------------------------------
    def _block(self, rng: random.Random) -> Tuple[str, List[str]]:
        """One block: (kind, its paragraphs)."""
        p = self.pools
        k = rng.random()
        if k < 0.5:
            return "para", [" ".join(rng.choice(p.wiki) for _ in range(rng.randint(2, 5)))]
        if k < 0.75:
            return "para", [" ".join(rng.choice(p.prose) for _ in range(rng.randint(1, 4)))]
        if k < 0.9:
            if rng.random() < 0.5:
                return "items", [rng.choice(p.items) for _ in range(rng.randint(2, 5))]
            mark = rng.choice(["1.", "–", "-", "a)"])
            out = []
            for j in range(rng.randint(2, 5)):
                lead = {"1.": f"{j + 1}.", "a)": f"{'abcdeg'[j]})"}.get(mark, mark)
                out.append(f"{lead} {rng.choice(p.wiki if rng.random() < 0.5 else p.prose)}")
            return "items", out
        lines = [rng.choice(p.addresses) for _ in range(rng.randint(1, 3))]
        if rng.random() < 0.5:
            lines = [rng.choice(["Địa chỉ: ", "Nơi cư trú: ", "Trụ sở: ", "Quê quán: "]) + a for a in lines]
        return "lines", lines

    def _heading(self, rng: random.Random) -> str:
        if rng.random() < 0.5:
            return rng.choice(self.pools.headings)
        words = rng.choice(self.pools.wiki).rstrip(".!?…:;,").split()
        return " ".join(words[: rng.randint(2, 8)])

    # ---- the page -------------------------------------------------------
    def page(self, index: int) -> ScanPage:
        rng = random.Random(f"{self.seed}:{index}")
        dpi = rng.randint(150, 300)
        fam = _pick_family(rng, self.fams)
        pt = rng.uniform(10, 12)
        size = max(8, int(round(pt * dpi / 72)))
        W, H = int(A4_INCHES[0] * dpi), int(A4_INCHES[1] * dpi)
        margin = rng.uniform(0.75, 1.2) * dpi
        mask = Image.new("L", (W, H), 0)
        ts = _Typesetter(mask, margin, W - margin)
        typographic = rng.random() < 0.8
        fix = typeset if typographic else (lambda s: s)
        justify = rng.random() < 0.5
        indent = size * rng.uniform(1.5, 3.0) if rng.random() < 0.5 else 0.0
        lead = rng.uniform(1.15, 1.5)
        para_gap = 0.0 if indent else size * rng.uniform(0.4, 1.0)
        bottom = H - margin * rng.uniform(0.9, 1.1)
        stop = margin + (bottom - margin) * rng.uniform(0.35, 1.0)  # pages often end part-way
        y = margin

        def fits(face, sz, y_top):
            up, down = ts.extent(face, sz)
            return y_top + (up + down) * lead <= bottom

        if rng.random() < 0.4:  # a title
            hsize = int(size * rng.uniform(1.3, 1.7))
            up, _ = ts.extent(fam.bold, hsize)
            title = fix(self._heading(rng))
            for ln in ts.wrap(title.split(), fam.bold, hsize, 0, 0):
                ts.line(ln, fam.bold, hsize, margin, y + up)
                y += hsize * lead
            y += size * rng.uniform(0.5, 1.2)
        up, _ = ts.extent(fam.regular, size)
        while y < stop:
            if rng.random() < 0.2:  # a heading before the block
                hsize = int(size * rng.uniform(1.0, 1.3))
                if not fits(fam.bold, hsize, y):
                    break
                hup, _ = ts.extent(fam.bold, hsize)
                text = fix(self._heading(rng))
                lines = ts.wrap(text.split(), fam.bold, hsize, 0, 0)[:2]
                for ln in lines:
                    ts.line(ln, fam.bold, hsize, margin, y + hup)
                    y += hsize * lead
                y += size * 0.3
            kind, paras = self._block(rng)
            full = False
            for para in paras:
                para = fix(para)
                face = fam.italic if kind == "para" and rng.random() < 0.05 else fam.regular
                first = indent if kind == "para" else 0.0
                rest = size * 1.5 if kind == "items" else 0.0
                lines = ts.wrap(para.split(), face, size, first, rest)
                for j, ln in enumerate(lines):
                    if not fits(face, size, y):
                        full = True
                        break
                    x = margin + (first if j == 0 else rest)
                    last = j == len(lines) - 1
                    # Justified text stretches every line of a paragraph but its last.
                    right = (W - margin) if justify and not last and kind == "para" else None
                    ts.line(ln, face, size, x, y + up, justify_to=right)
                    y += size * lead
                if full:
                    break
                y += para_gap if kind == "para" else size * 0.15
            if full:
                break
            y += para_gap
        image = self._print(rng, np.asarray(mask), ts.lines, dpi)
        return ScanPage(image=image[0], lines=image[1], dpi=dpi, family=fam.name, jpeg_quality=image[2],
                        typographic=typographic)

    @staticmethod
    def _print(rng: random.Random, mask: np.ndarray, lines: List[ScanLine], dpi: int):
        """Ink on paper, a slight skew, then what a light scan adds."""
        h, w = mask.shape
        paper, ink = _paper(rng, h, w)
        a = mask.astype(np.float32)[..., None] / 255.0
        img = paper * (1 - a) + ink * a
        if rng.random() < 0.5:
            angle = rng.uniform(-0.4, 0.4)
            m = cv2.getRotationMatrix2D((w / 2, h / 2), angle, 1.0)
            img = cv2.warpAffine(img, m, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
            for ln in lines:
                ln.box = np.concatenate([ln.box, np.ones((4, 1))], 1) @ m.T
        nrng = np.random.default_rng(rng.getrandbits(32))
        if rng.random() < 0.7:
            img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.3, 0.5) * dpi / 150)
        img = img + nrng.normal(0, rng.uniform(0.5, 2.5), (h, w, 1)).astype(np.float32)
        out = np.clip(img + 0.5, 0, 255).astype(np.uint8)
        quality = 0
        if rng.random() < 0.5:
            quality = rng.randint(70, 95)
            ok, enc = cv2.imencode(".jpg", cv2.cvtColor(out, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, quality])
            out = cv2.cvtColor(cv2.imdecode(enc, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        return out, lines, quality


def cut_line(rng: random.Random, page: ScanPage, line: ScanLine) -> np.ndarray:
    """The line's crop through its true box widened by a small margin along
    the box's own axes: 10-35 % of its height at the ends, 5-20 % above and
    below, as a detector's expanded box takes a little paper around the ink."""
    box = line.box
    along = (box[1] - box[0]) / max(1e-6, float(np.linalg.norm(box[1] - box[0])))
    across = (box[3] - box[0]) / max(1e-6, float(np.linalg.norm(box[3] - box[0])))
    hgt = float(np.linalg.norm(box[3] - box[0]))
    ex, ey = rng.uniform(0.1, 0.35) * hgt, rng.uniform(0.05, 0.2) * hgt
    grown = np.array([box[0] - ex * along - ey * across, box[1] + ex * along - ey * across,
                      box[2] + ex * along + ey * across, box[3] - ex * along + ey * across])
    H, W = page.image.shape[:2]
    grown[:, 0] = np.clip(grown[:, 0], 0, W - 1)
    grown[:, 1] = np.clip(grown[:, 1], 0, H - 1)
    return crop_box(page.image, grown)


def page_record(name: str, page: ScanPage) -> Dict:
    """The page's manifest entry (benchmarks/eval.py's format, plus how it was made)."""
    return {"image": name, "layout": "clean", "dpi": page.dpi, "font": page.family,
            "jpeg_quality": page.jpeg_quality, "typographic": page.typographic,
            "lines": [{"text": ln.text, "box": manifest_box(ln.box)} for ln in page.lines]}


def store_image(out_dir: str, index: int, image: np.ndarray, jpeg_quality: int) -> str:
    """Writes page `index` (RGB) as JPEG at `jpeg_quality`, or as PNG when
    that is 0; returns the file's name."""
    bgr = cv2.cvtColor(image, cv2.COLOR_RGB2BGR)
    if jpeg_quality:
        name = f"page_{index:04d}.jpg"
        cv2.imwrite(os.path.join(out_dir, name), bgr, [cv2.IMWRITE_JPEG_QUALITY, jpeg_quality])
    else:
        name = f"page_{index:04d}.png"
        cv2.imwrite(os.path.join(out_dir, name), bgr)
    return name


def write_page(out_dir: str, index: int, page: ScanPage) -> Dict:
    """Stores the page (JPEG at its quality where it was compressed, else PNG); returns its record."""
    return page_record(store_image(out_dir, index, page.image, page.jpeg_quality), page)


def line_samples(maker: CleanPageMaker, n: int, per_page: int = 5):
    """n (crop, text, page record) triples: up to per_page lines of each page,
    drawn at random, pages from index 0 on."""
    index = 0
    while n > 0:
        page = maker.page(index)
        rng = random.Random(f"{maker.seed}:{index}:lines")
        picks = rng.sample(range(len(page.lines)), min(per_page, n, len(page.lines)))
        for k in sorted(picks):
            yield cut_line(rng, page, page.lines[k]), page.lines[k].text, page
        n -= len(picks)
        index += 1
