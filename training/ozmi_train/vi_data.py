"""Training and held-out lines for the Vietnamese recogniser.

Texts, all normalised to NFC and to the symbol table (vi_vocab.normalise; a
line with any other symbol is dropped):
- Vietnamese Wikipedia sentences, read in place from the shared data folder;
  every tenth sentence (by position in the file) is held out, as in
  texts.TextSampler;
- the Vietnamese translations that Debian's packages install
  (/usr/share/locale/vi/LC_MESSAGES/*.mo): menu entries, messages, option
  help, with their codes and format strings; one string in ten, by a hash of
  its text, is held out (the selection sets read only the catalogues of the
  set-up's packages, eval_vi);
- English and everyday strings (prices, dates, codes, addresses) from
  texts.TextSampler, alone or mixed into Vietnamese lines, so that "vi" also
  reads digits, codes and loan words (the selection sets' English prose is
  texts.SETUP_TRAIN, eval_vi);
- capitalised and upper-case lines and runs of random letters, because
  capitals with tone marks are rare in running text.

Lines are rendered and damaged by lines.LineGenerator in the fonts that have
every Vietnamese letter; its held-out families are never used in training.

With `more=True` (the syllable-table recogniser) the texts also come from the
shared file of legal, administrative, address, news and verse lines, and each
shared file is split by line number: line i is held out when i % 10 == 0,
kept for selection sets when i % 10 == 5, and trained on otherwise. A share
of the lines is typeset (`typeset`): straight quotes become curly ones, a
spaced hyphen an en dash, three dots an ellipsis, as in printed documents.
"""
from __future__ import annotations

import gettext
import glob
import hashlib
import os
import random
import re
from typing import List, Optional, Sequence, Set, Tuple

import numpy as np

from . import fonts, texts, vi_vocab
from .lines import LineGenerator, LineSample, PageLineSource
from .preprocess import vietnamese_input
from .scan import curl_quotes, read_split, split_of  # noqa: F401  (split_of: the split rule, shared with the scan sets)

MO_GLOB = "/usr/share/locale/vi/LC_MESSAGES/*.mo"
VI_LETTERS = set(ch for ch in vi_vocab.CHARS if ord(ch) > 126)


MORE_SENTENCES = "vi_more_sentences.txt"


def data_file(name: str) -> str:
    """A file of the shared text folder (the one the Wikipedia sentences are read from)."""
    return os.path.join(os.path.dirname(texts.VI_SENTENCES), name)


def shared_lines(name: str, split: str, norm=vi_vocab.normalise) -> List[str]:
    """The lines of one split of a shared text file (scan.split_of: i % 10 == 0
    held out, 5 selection), normalised; lines that do not normalise are dropped."""
    return read_split(data_file(name), split, norm)


_QUOTED = re.compile(r'"([^"]{1,200})"')


def typeset(rng: random.Random, text: str) -> str:
    """The text as a typesetter prints it: “quoted”, it’s, a – b, and… .
    A line is often cut out of a quoted passage, so a quote without its
    partner on the line is curled too (scan.curl_quotes), and a list item's
    leading "- " becomes "– ", as on the clean measuring pages and in print."""
    out = _QUOTED.sub("\u201c\\1\u201d", text)
    singles = rng.random() < 0.8
    if singles:
        out = re.sub(r"(?<=\w)'(?=\w)", "\u2019", out)
        out = re.sub(r"'([^']{1,120})'", "\u2018\\1\u2019", out)
    out = out.replace(" - ", " \u2013 " if rng.random() < 0.8 else " \u2014 ")
    out = out.replace("...", "\u2026")
    if out.startswith("- "):
        out = "\u2013" + out[1:]
    return curl_quotes(out, singles)


def _held_out_text(s: str) -> bool:
    return hashlib.sha1(s.encode("utf-8")).digest()[0] % 10 == 0


def wiki_sentences(split: str) -> List[str]:
    out = []
    with open(texts.VI_SENTENCES, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if (i % 10 == 0) != (split == "heldout"):
                continue
            s = vi_vocab.normalise(line)
            if s:
                out.append(s)
    return out


def package_strings(split: str, owned: Optional[Set[str]] = None) -> List[str]:
    """Vietnamese message translations of the installed packages, one line
    each; with `owned`, of the catalogues among those files alone."""
    out = set()
    for path in sorted(glob.glob(MO_GLOB)):
        if owned is not None and path not in owned:
            continue
        try:
            with open(path, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog  # type: ignore[attr-defined]
        except Exception:  # a damaged or foreign catalogue is skipped
            continue
        for value in catalog.values():
            for part in str(value).split("\n"):
                # Menu accelerators are marked with "_" or "&" before a letter.
                part = part.replace("_", "").replace("&", "") if len(part) < 40 else part
                s = vi_vocab.normalise(part)
                if not s or len(s) < 3 or not any(ch in VI_LETTERS for ch in s):
                    continue
                if _held_out_text(s) == (split == "heldout"):
                    out.add(s)
    return sorted(out)


def _run(rng: random.Random, sentence: str, max_chars: int) -> str:
    """Consecutive words of a sentence, at most max_chars long; often from its start."""
    words = sentence.split()
    start = 0 if rng.random() < 0.35 else rng.randrange(len(words))
    out: List[str] = []
    n = 0
    for w in words[start:]:
        extra = len(w) + (1 if out else 0)
        if n + extra > max_chars:
            break
        out.append(w)
        n += extra
    return " ".join(out) if out else words[start][:max_chars]


class VietText:
    """Line texts for one split; `line(max_chars)` and `prose(max_chars)` as
    LineGenerator expects of its text source. Deterministic by seed."""

    def __init__(self, split: str, seed: int = 0, more: bool = False, norm=None, typeset_share: float = 0.0):
        self.rng = random.Random(seed)
        self.norm = norm or vi_vocab.normalise
        self.typeset_share = typeset_share
        # Its own generator, so that a share of 0 leaves every other draw alone.
        self.typeset_rng = random.Random(seed + 13)
        if more:
            self.wiki = shared_lines(os.path.basename(texts.VI_SENTENCES), split, self.norm)
            self.more = shared_lines(MORE_SENTENCES, split, self.norm)
        else:
            self.wiki = wiki_sentences(split)
            self.more = []
        # Message catalogues and English texts know only 'train' and 'heldout'.
        other = "heldout" if split == "heldout" else "train"
        self.packages = package_strings(other)
        self.english = texts.TextSampler(other, "en", seed + 7)
        words = sorted({w for s in self.wiki[:20000] for w in s.split() if w.isalpha()})
        self.words = words

    def prose(self, max_chars: int) -> str:
        # With the second text file, half of the prose comes from it.
        pool = self.more if self.more and self.rng.random() < 0.5 else self.wiki
        return _run(self.rng, self.rng.choice(pool), max_chars)

    def _letters(self, max_chars: int) -> str:
        # Random syllable-like runs over the Vietnamese letters, both cases.
        r = self.rng
        letters = sorted(VI_LETTERS) + list("abcdeghiklmnopqrstuvxy")
        out = []
        for _ in range(r.randint(1, max(1, max_chars // 5))):
            w = "".join(r.choice(letters) for _ in range(r.randint(1, 6)))
            out.append(w.upper() if r.random() < 0.3 else w)
        return " ".join(out)[:max_chars]

    def _english(self, max_chars: int) -> str:
        s = self.english.line(max_chars)
        return vi_vocab.normalise(s) or "0"

    def line(self, max_chars: int) -> str:
        r = self.rng
        k = r.random()
        if k < 0.62:
            s = self.prose(max_chars)
        elif k < 0.72 and self.packages:
            s = _run(r, r.choice(self.packages), max_chars)
        elif k < 0.82:
            s = self._english(max_chars)
        elif k < 0.92:
            parts = [self.prose(max(4, max_chars // 2)), self.english.everyday()]
            r.shuffle(parts)
            s = " ".join(parts)
        elif k < 0.97:
            words = self.prose(max_chars).split()
            s = " ".join(w[:1].upper() + w[1:] for w in words)
        else:
            s = self._letters(max_chars)
        if r.random() < 0.06:
            s = s.upper()
        if self.typeset_share > 0 and self.typeset_rng.random() < self.typeset_share:
            s = typeset(self.typeset_rng, s)
        s = self.norm(s[:max_chars].strip()) or self.prose(max_chars)
        return s


class VietLineGenerator(LineGenerator):
    """LineGenerator over Vietnamese-capable fonts and VietText."""

    def __init__(self, split: str, seed: int = 0, max_chars: int = 60, min_size: int = 12, max_size: int = 56,
                 small_share: float = 0.0, text: Optional[VietText] = None, clean_share: float = 0.0,
                 face_set: int = 1):
        self.rng = random.Random(seed)
        # Selection sets use training faces (held-out families stay unseen).
        self.faces = fonts.split_faces("heldout" if split == "heldout" else "train", vietnamese=True,
                                       face_set=face_set)
        self.text = text or VietText(split, seed + 1)
        self.max_chars = max_chars
        self.min_size, self.max_size = min_size, max_size
        self.set_small_share(small_share, seed)
        self.set_clean_share(clean_share, seed)


class VietPageLineSource(PageLineSource):
    """Lines cut out of generated Vietnamese pages, their texts in the vocabulary's form."""

    def __init__(self, split: str, seed: int = 0, max_chars: int = 60, norm=None, face_set: int = 1):
        super().__init__(split, "vi", seed, max_chars=max_chars, face_set=face_set)
        self.norm = norm or vi_vocab.normalise

    def sample(self, max_chars: Optional[int] = None) -> LineSample:
        while True:
            s = super().sample(max_chars)
            text = self.norm(s.text)  # None: a symbol outside the table
            if text:
                return LineSample(crop=s.crop, text=text)


def tensor_batch(samples: Sequence[LineSample], col_pool: int = 4) -> Tuple[np.ndarray, np.ndarray, List[str]]:
    """Encoder inputs of lines of (nearly) equal width, padded on the right by
    repeating the last column to the widest; returns images [N, 3, 32, Wmax],
    the valid memory columns per line (width // col_pool, the model's pixels
    per column) and the texts."""
    inputs = [vietnamese_input(s.crop)[0] for s in samples]
    wmax = max(x.shape[2] for x in inputs)
    batch = np.stack([np.pad(x, ((0, 0), (0, 0), (0, wmax - x.shape[2])), mode="edge") for x in inputs])
    cols = np.array([x.shape[2] // col_pool for x in inputs], np.int64)
    return batch, cols, [s.text for s in samples]


def token_batch(texts_: Sequence[str], encode=vi_vocab.encode) -> Tuple[np.ndarray, np.ndarray]:
    """Decoder input (start + symbols) and target (symbols + end), padded with 0.
    encode: the token table's (vi_vocab.encode, or a vi_tokens.TokenTable's)."""
    seqs = [encode(t) for t in texts_]
    t = max(len(s) for s in seqs) + 1
    inp = np.zeros((len(seqs), t), np.int64)
    tgt = np.zeros((len(seqs), t), np.int64)
    for i, s in enumerate(seqs):
        inp[i, 0] = vi_vocab.SOS
        inp[i, 1:len(s) + 1] = s
        tgt[i, :len(s)] = s
        tgt[i, len(s)] = vi_vocab.EOS
    return inp, tgt


def fixed_set(split: str, n: int, seed: int, max_chars: int = 60) -> List[LineSample]:
    gen = VietLineGenerator(split, seed=seed, max_chars=max_chars)
    return [gen.sample() for _ in range(n)]


def syllable_source(seed: int, split: str = "train", max_chars: int = 128, page_share: float = 0.3,
                    small_share: float = 0.0, clean_share: float = 0.0, typeset_share: float = 0.0,
                    shape_share: float = 0.0, face_set: int = 1, document_face_share: float = 0.0):
    """The line source of the syllable-table recogniser, for sample workers
    (module level, so that it pickles): rendered lines of both text files,
    a share typeset and a share printed clean, mixed with lines cut from pages.
    A share `shape_share` of the rendered lines has its glyphs slanted,
    narrowed or widened, or its strokes reweighed (render.random_reshape):
    faces unlike any training face, such as condensed ones. `face_set`: the
    training faces of that set (fonts.FACE_SETS). A share `document_face_share` of
    the rendered lines is set in the families most documents use
    (fonts.DOCUMENT_FAMILIES)."""
    from . import vi_tokens
    from .lines import MixedLineSource
    text = VietText(split, seed + 1, more=True, norm=vi_tokens.normalise, typeset_share=typeset_share)
    lines = VietLineGenerator(split, seed=seed, max_chars=max_chars, small_share=small_share, text=text,
                              clean_share=clean_share, face_set=face_set)
    lines.set_shape_share(shape_share, seed)
    lines.set_document_face_share(document_face_share, seed)
    # The page generator knows the training and held-out splits only.
    pages = VietPageLineSource("heldout" if split == "heldout" else "train", seed=seed + 1, max_chars=max_chars,
                               norm=vi_tokens.normalise, face_set=face_set)
    return MixedLineSource(lines, pages, page_share, seed=seed)
