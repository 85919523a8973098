"""A syllable token table for the Vietnamese recogniser ("vocab.json").

Vietnamese is written in syllables separated by spaces, so a line of 100
characters holds about 22 syllables. The engine re-runs the decoder on the
whole sequence at every step, so a line costs about the square of its token
count: tokens that are whole syllables cut the decoder's steps three to four
times and its cost about ten times against one token per character.

The table (entries of "chars"; identifier 4 + i for entry i):
1. every single character of `CHARS`: the character table of vi_vocab plus the
   typographic punctuation of ordinary documents (curly quotes, dashes, the
   ellipsis, degree, multiplication and bullet signs), which are kept as they
   are, because users copy text out;
2. the most frequent syllables of the training text with the space before
   them (" việt"), then the most frequent bare ones ("Việt", for the first
   word of a line or one after an opening bracket or quote), as they are
   written (case kept).

A table of letter groups (`build_grams`) is the gentler alternative: CHARS,
then the two- and three-character groups of letters and spaces that save the
most tokens ("ng", "nh", "ng ", " c"), encoded greedily, longest first. About
1.4 characters a token with 50 groups and 1.7 with 200, against 3.2 for
syllables: fewer decoder steps, and a line of up to about 180 characters fits
the engine's 129 steps, where one token per character cuts a line at 129.

Encoding is deterministic and reversible: a text is cut into runs of letters
with an optional space before them, and single other characters. A run is one
token when the table has it (with its space, else the space alone and the
bare run), else it is spelled character by character. Decoding is the engine's
(vi_vocab.decode's rules): concatenate the entries.

The counts come from the training split of the shared text files only (lines
i with i % 10 not 0 or 5), ties broken by the text, so `build` gives the same
table from the same files on any machine.
"""
from __future__ import annotations

import collections
import json
import re
from typing import Dict, Iterable, List, Optional, Sequence

from . import vi_vocab

PAD, SOS, EOS, MASK = vi_vocab.PAD, vi_vocab.SOS, vi_vocab.EOS, vi_vocab.MASK
SPECIALS = vi_vocab.SPECIALS

TYPOGRAPHIC = "\u201c\u201d\u2018\u2019\u2026\u2013\u2014\u00b0\u00d7\u2022\u00ab\u00bb\u00b1\u2212\u20ab\u20ac\u00a7\u00b2\u00b3"
CHARS: List[str] = vi_vocab.CHARS + [ch for ch in TYPOGRAPHIC if ch not in vi_vocab.CHARS]
_CHAR_SET = set(CHARS)
LETTERS = frozenset(ch for ch in CHARS if ch.isalpha())

# What is mapped on the way in: only true look-alikes and invisible marks. The
# typographic characters themselves stay (they are in CHARS).
_REPLACE = {
    "\u2010": "-", "\u2011": "-", "\u201e": "\u201c", "\u02bc": "\u2019", "\u2032": "\u2019",
    "\u00a0": " ", "\t": " ",
    # The Icelandic eth is often typed for the Vietnamese D with stroke.
    "\u00d0": "\u0110", "\u00f0": "\u0111",
    "\u200b": "", "\u00ad": "", "\ufeff": "", "\u200c": "", "\u200d": "",
}

# A run of letters, with the space before it if there is one; or any other single character.
_PIECES = re.compile(r" ?[^\W\d_]+| |.", re.UNICODE)


def normalise(text: str) -> Optional[str]:
    """NFC text with look-alikes mapped, spaces collapsed, or None when a
    character outside CHARS remains (such a line is not used)."""
    return vi_vocab.normalise_with(text, _REPLACE, _CHAR_SET)


def pieces(text: str) -> List[str]:
    """" ?letters" runs and single other characters, in order; joined they give the text."""
    return _PIECES.findall(text)


def count_runs(lines: Iterable[str]) -> collections.Counter:
    """Counts of letter runs as they are written, with (" x") and without ("x") the space before."""
    counts: collections.Counter = collections.Counter()
    for line in lines:
        for p in pieces(line):
            if len(p.strip()) >= 2 and all(ch in LETTERS for ch in p.strip()):
                counts[p] += 1
    return counts


def build(counts: collections.Counter, spaced: int, bare: int) -> List[str]:
    """The table's entries: CHARS, then the `spaced` most frequent " run"s, then the `bare` most frequent bare runs."""
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    with_space = [k for k, _ in ranked if k.startswith(" ")][:spaced]
    without = [k for k, _ in ranked if not k.startswith(" ")][:bare]
    return list(CHARS) + with_space + without


def count_grams(lines: Iterable[str], sizes: Sequence[int] = (2, 3)) -> collections.Counter:
    """Counts of the groups of `sizes` characters made of letters and spaces (case kept), overlaps included."""
    counts: collections.Counter = collections.Counter()
    for line in lines:
        for n in sizes:
            for i in range(len(line) - n + 1):
                g = line[i:i + n]
                if all(ch == " " or ch in LETTERS for ch in g) and g.strip() and "  " not in g:
                    counts[g] += 1
    return counts


def build_grams(counts: collections.Counter, k: int) -> List[str]:
    """CHARS, then the k groups that save the most tokens (count x (length - 1)), ties broken by the text."""
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1] * (len(kv[0]) - 1), kv[0]))
    return list(CHARS) + [g for g, _ in ranked[:k]]


class TokenTable:
    """Entries (vocab.json's "chars") with encode and decode. `greedy`: encode
    by the longest entry at each position (a table of letter groups), else by
    pieces (a syllable table)."""

    def __init__(self, entries: Sequence[str], greedy: bool = False):
        self.entries = list(entries)
        self.greedy = greedy
        self.longest = max(len(e) for e in self.entries)
        missing = [ch for ch in CHARS if ch not in self.entries]
        if missing:
            raise ValueError(f"the table lacks single characters: {missing[:10]}")
        # The first identifier of an entry wins if the list repeats one.
        self.ids: Dict[str, int] = {}
        for i, e in enumerate(self.entries):
            self.ids.setdefault(e, SPECIALS + i)
        self.size = SPECIALS + len(self.entries)

    def encode(self, text: str) -> List[int]:
        """Identifiers of a normalised text (no start or end). KeyError on a character outside the table."""
        out: List[int] = []
        ids = self.ids
        if self.greedy:
            i = 0
            while i < len(text):
                for n in range(min(self.longest, len(text) - i), 1, -1):
                    k = ids.get(text[i:i + n])
                    if k is not None:
                        break
                else:
                    n, k = 1, ids[text[i]]
                out.append(k)
                i += n
            return out
        for p in pieces(text):
            k = ids.get(p)
            if k is not None:
                out.append(k)
                continue
            if p.startswith(" "):
                out.append(ids[" "])
                p = p[1:]
                k = ids.get(p)
                if k is not None:
                    out.append(k)
                    continue
            out.extend(ids[ch] for ch in p)
        return out

    def decode(self, ids: Sequence[int]) -> str:
        """The engine's decoding: drop everything up to the first start, stop at
        the first end after it, skip special and unknown identifiers."""
        return vi_vocab.decode_with(ids, self.entries)

    def vocab_json(self) -> str:
        return json.dumps({"chars": self.entries, "total_vocab_size": self.size}, ensure_ascii=False, indent=0) + "\n"

    def write(self, path: str) -> None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.vocab_json())

    @classmethod
    def read(cls, path: str, greedy: bool = False) -> "TokenTable":
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f)["chars"], greedy=greedy)


class CharTable:
    """The one-character table of vi_vocab behind the TokenTable interface (the shipped models' table)."""

    def __init__(self):
        self.entries = list(vi_vocab.CHARS)
        self.size = vi_vocab.VOCAB_SIZE

    def encode(self, text: str) -> List[int]:
        return vi_vocab.encode(text)

    def decode(self, ids: Sequence[int]) -> str:
        return vi_vocab.decode(ids)

    def vocab_json(self) -> str:
        return vi_vocab.vocab_json()

    def write(self, path: str) -> None:
        vi_vocab.write_vocab(path)
