"""The Vietnamese symbol table: coverage, identifier layout, file format, normalisation."""
from __future__ import annotations

import json
import unicodedata

from ozmi_train import vi_vocab as vv

# Written out by hand from the Vietnamese alphabet, independently of the builder:
# the 67 lower-case letters that are not ASCII.
LOWER = ("àáảãạ ăằắẳẵặ âầấẩẫậ èéẻẽẹ êềếểễệ ìíỉĩị òóỏõọ ôồốổỗộ ơờớởỡợ "
         "ùúủũụ ưừứửữự ỳýỷỹỵ đ").replace(" ", "")


def test_coverage_and_size():
    assert len(LOWER) == 67
    chars = set(vv.CHARS)
    for ch in LOWER + LOWER.upper():
        assert ch in chars, ch
    for ch in "fjwzFJWZ0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~":
        assert ch in chars, ch
    assert len(vv.CHARS) == 95 + 2 * 67 == 229
    assert len(chars) == len(vv.CHARS), "no symbol twice"
    assert all(unicodedata.normalize("NFC", ch) == ch and len(ch) == 1 for ch in vv.CHARS)
    assert vv.VOCAB_SIZE == 233


def test_identifiers():
    # Space first, then ASCII in code-point order: "a" is 0x61 - 0x20 = 65 places on.
    assert vv.encode(" a~") == [4, 4 + 65, 4 + 94]
    assert vv.CHARS[95] == "À"           # U+00C0, the first non-ASCII letter
    assert vv.CHARS[-1] == "ỹ"           # U+1EF9, the last one
    assert vv.decode([1] + vv.encode("Việt Nam") + [2, 5, 6]) == "Việt Nam"


def test_decode_follows_engine_rules():
    # Table of (identifiers, text) with the engine's rules: drop up to the first
    # start, stop at the first end, skip specials and identifiers without an entry.
    a, b = vv.encode("ab")
    cases = [([1, a, b, 2, a], "ab"), ([a, b], "ab"), ([1, 2], ""), ([1, 0, a, 3, 999], "a"),
             ([b, 1, a], "a")]
    for ids, want in cases:
        assert vv.decode(ids) == want, ids


def test_vocab_json_format(tmp_path):
    path = tmp_path / "vocab.json"
    vv.write_vocab(str(path))
    doc = json.loads(path.read_text(encoding="utf-8"))
    assert set(doc) == {"chars", "total_vocab_size"}
    assert doc["chars"] == vv.CHARS
    assert doc["total_vocab_size"] == 4 + len(doc["chars"])
    # Deterministic: the same bytes every time.
    assert vv.vocab_json() == path.read_text(encoding="utf-8")


def test_normalise():
    decomposed = unicodedata.normalize("NFD", "Tiếng Việt")
    cases = [(decomposed, "Tiếng Việt"),
             ("\u201cNam\u201d \u2013 1.000\u00a0km\u2026", '"Nam" - 1.000 km...'),
             ("\u00d0\u00e0 N\u1eb5ng", "Đà Nẵng"),
             ("  hai   dòng \t ", "hai dòng"),
             ("東京", None), ("", None)]
    for text, want in cases:
        assert vv.normalise(text) == want, text
