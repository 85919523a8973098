"""The Vietnamese recogniser's symbol table ("vocab.json") and text normalisation.

The table is built, not listed by hand, so that its coverage is checkable:
the space, the 94 visible ASCII characters (digits, punctuation, the 26 Latin
letters in both cases, which include f, j, w and z), then every Vietnamese
letter that is not ASCII, in code-point order. Vietnamese letters are the 12
vowels a ă â e ê i o ô ơ u ư y, each bare or with one of the five tone marks
(grave, acute, hook above, tilde, dot below), plus đ, in lower and upper case,
precomposed (NFC). That gives 95 + 2 x (12 x 6 - 6 + 1) = 229 symbols.

Identifiers 0 to 3 are pad, start, end and mask; symbol i is identifier 4 + i,
so the decoder scores 4 + 229 = 233 classes. Example: "a" is the 66th ASCII
character from the space (0x61 - 0x20 = 65), so its identifier is 4 + 65 = 69.
"""
from __future__ import annotations

import json
import unicodedata
from typing import Dict, List, Optional, Sequence

PAD, SOS, EOS, MASK = 0, 1, 2, 3
SPECIALS = 4

VOWELS = "aăâeêioôơuưy"
# Combining tone marks: grave, acute, hook above, tilde, dot below.
TONES = ("", "\u0300", "\u0301", "\u0309", "\u0303", "\u0323")


def vietnamese_letters() -> List[str]:
    """Every Vietnamese letter in lower and upper case, NFC, in code-point order."""
    out = set()
    for v in VOWELS:
        for t in TONES:
            ch = unicodedata.normalize("NFC", v + t)
            assert len(ch) == 1, (v, t)
            out.add(ch)
            out.add(ch.upper())
    for c in "bcdđghklmnpqrstvx":
        out.add(c)
        out.add(c.upper())
    return sorted(out)


def build_chars() -> List[str]:
    ascii_chars = [chr(c) for c in range(32, 127)]
    extra = [ch for ch in vietnamese_letters() if ord(ch) > 126]
    return ascii_chars + extra


CHARS: List[str] = build_chars()
CHAR_TO_ID: Dict[str, int] = {ch: SPECIALS + i for i, ch in enumerate(CHARS)}
VOCAB_SIZE = SPECIALS + len(CHARS)


def vocab_json() -> str:
    return json.dumps({"chars": CHARS, "total_vocab_size": VOCAB_SIZE}, ensure_ascii=False, indent=1) + "\n"


def write_vocab(path: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(vocab_json())


def encode(text: str) -> List[int]:
    """Identifiers of a text's symbols (no start or end). Raises KeyError on a symbol outside the table."""
    return [CHAR_TO_ID[ch] for ch in text]


def decode(ids: Sequence[int]) -> str:
    """The engine's decoding: drop everything up to the first start, stop at the
    first end after it, skip special and unknown identifiers."""
    return decode_with(ids, CHARS)


def decode_with(ids: Sequence[int], entries: Sequence[str]) -> str:
    """decode() over any table whose entry i is identifier 4 + i."""
    ids = list(ids)
    start = ids.index(SOS) + 1 if SOS in ids else 0
    out = []
    for k in ids[start:]:
        if k == EOS:
            break
        if SPECIALS <= k < SPECIALS + len(entries):
            out.append(entries[k - SPECIALS])
    return "".join(out)


# Typographic forms that print like an ASCII character, and invisible characters.
_REPLACE = {
    "\u2013": "-", "\u2014": "-", "\u2212": "-", "\u2010": "-", "\u2011": "-",
    "\u201c": '"', "\u201d": '"', "\u201e": '"', "\u00ab": '"', "\u00bb": '"',
    "\u2018": "'", "\u2019": "'", "\u02bc": "'", "\u00b4": "'", "\u2032": "'",
    "\u2026": "...", "\u00a0": " ", "\t": " ", "\u00d7": "x",
    # The Icelandic eth is often typed for the Vietnamese D with stroke.
    "\u00d0": "\u0110",
    "\u200b": "", "\u00ad": "", "\ufeff": "", "\u200c": "", "\u200d": "",
}


def normalise(text: str) -> Optional[str]:
    """NFC text with typographic look-alikes mapped to the table, or None when a
    symbol outside the table remains (the line is then not used)."""
    return normalise_with(text, _REPLACE, CHAR_TO_ID)


def normalise_with(text: str, replace: Dict[str, str], allowed) -> Optional[str]:
    """NFC text with `replace` applied and spaces collapsed, or None when it is
    empty or holds a character not in `allowed`."""
    text = unicodedata.normalize("NFC", text)
    for a, b in replace.items():
        if a in text:
            text = text.replace(a, b)
    text = " ".join(text.split())
    if not text or any(ch not in allowed for ch in text):
        return None
    return text
