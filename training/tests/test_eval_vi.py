"""Scoring helpers of the Vietnamese line evaluation, and the texts of its damaged selection lines."""
from __future__ import annotations

import argparse
import hashlib
import json

import pytest

from ozmi_train.eval_vi import by_height, score, strip_marks


@pytest.mark.parametrize("text, bare", [
    ("Đường phố", "Duong pho"),
    ("tiếng Việt", "tieng Viet"),
    ("ABC 123", "ABC 123"),
])
def test_strip_marks_leaves_base_letters(text, bare):
    assert strip_marks(text) == bare


def test_score_counts_a_wrong_mark_as_an_error_only_with_marks():
    # "ă" for "á": one substitution out of 4 characters; none once stripped.
    cer, bare, exact = score([("mặt", "mặt"), ("bắn", "bán")])
    assert cer == pytest.approx(1 / 6) and bare == 0 and exact == 0.5


def test_by_height_splits_errors_into_bands():
    pairs = [("ab", "ab"), ("x", "y"), ("abcd", "abed"), ("", "zz")]
    heights = [30, 15, 19, 45]
    rows = by_height(pairs, heights, bands=(20, 40))
    # Band <20: 1 + 1 errors over 1 + 4 characters; 20-39: none; >=40: 2 over 2; 4 errors in all.
    assert rows == [("<20", 2, pytest.approx(2 / 5), pytest.approx(2 / 4)),
                    ("20-39", 1, 0.0, 0.0),
                    (">=40", 1, 1.0, pytest.approx(2 / 4))]
    assert by_height([], [], bands=(20,)) == [("<20", 0, 0.0, 0.0), (">=20", 0, 0.0, 0.0)]


# ---------------------------------------------------------------------------
# The benchmark's figures, on hand-made cases with hand-counted answers

from ozmi_train.eval_vi import _page_row, bench_table, breakdown_table, line_breakdown, line_cer, word_f1


@pytest.mark.parametrize("pairs, want", [
    # (predicted, true): "Xin chào" right (8 characters), then 1 wrong of 3.
    ([("Xin chào", "Xin chào"), ("a b", "a c")], 1 / 11),
    # Typographic characters are characters: ASCII quotes for curly ones cost two of 3.
    ([('"a"', "“a”")], 2 / 3),
    # Decomposed and precomposed forms of "Việt" are the same text.
    ([("Vie\u0323\u0302t", "Việt")], 0.0),
    # White space is collapsed on both sides; a missing word costs its letters and a space.
    ([("Hà  Nội", "Hà Nội"), ("một", "một hai")], 4 / 13),
])
def test_line_cer(pairs, want):
    assert line_cer(pairs) == pytest.approx(want)


@pytest.mark.parametrize("pairs, want", [
    # Folded, ASCII quotes for curly ones are right; the wrong word still costs.
    ([('"a" b', "“a” c")], 1 / 5),
    # The ellipsis folds to three full stops on both sides ("vâng..." is 7 characters): one missing.
    ([("vâng..", "vâng…")], 1 / 7),
    ([("1945-1954", "1945–1954")], 0.0),
])
def test_line_cer_with_typographic_punctuation_folded(pairs, want):
    assert line_cer(pairs, fold=True) == pytest.approx(want)


@pytest.mark.parametrize("pages, want", [
    # 2 of 3 predicted words are right, 2 of 4 true words found: P 2/3, R 1/2, F1 4/7.
    ([("a b x", "a b c d")], 4 / 7),
    # Order and line breaks do not matter; a repeated word counts once per occurrence.
    ([("d c\nb a", "a b c d")], 1.0),
    ([("a a a", "a b")], 2 * (1 / 3) * (1 / 2) / (1 / 3 + 1 / 2)),
    # Summed over pages: 3 found of 4 true, 3 of 3 predicted.
    ([("một hai", "một hai"), ("ba", "ba bốn")], 2 * 1 * 0.75 / 1.75),
    ([("", "a")], 0.0),
])
def test_word_f1(pages, want):
    assert word_f1(pages) == pytest.approx(want)


def _box(y):
    return [[10, y], [200, y], [200, y + 20], [10, y + 20]]


def _cell(x, y, w=100, h=40):
    return [[x, y], [x + w, y], [x + w, y + h], [x, y + h]]


def test_page_row_compares_pages_in_the_true_reading_order():
    # Two cells of one row, tops 9 pixels apart in the truth and 11 in the
    # reading: the 10-pixel rule orders the truth left, right and the
    # reading right, left. In the true lines' order the pages agree but for
    # one letter of "phải" ("phai"); in the reader's own order "trái\nphải"
    # (9 characters) against "phai\ntrái" costs 6 (character by character,
    # all differ but "i", "\n", "i"; no shift does better).
    recs = [{"image": "p.png", "lines": [{"text": "trái", "box": _cell(10, 10)}, {"text": "phải", "box": _cell(300, 19)}]}]
    preds = [[("trái", _cell(10, 21)), ("phai", _cell(300, 10))]]
    row = _page_row("x", recs, preds, [2.0], [6.0])
    assert row["cer"] == pytest.approx(1 / 9)
    assert row["cer_own_order"] == pytest.approx(6 / 9)
    assert row["word_f1"] == pytest.approx(0.5)  # 1 of 2 words on both sides
    assert row["seconds"] == 2.0 and row["cpu"] == 6.0
    # A reading that matches no true box (here one run-together line) keeps
    # its own order: "trái phải" against "trái\nphải" is one error.
    merged = [[("trái phải", _cell(10, 10, 390, 49))]]
    assert _page_row("x", recs, merged, [1.0], [1.0])["cer"] == pytest.approx(1 / 9)


def test_bench_table_puts_the_systems_side_by_side():
    rows = [{"system": "ozmi", "cer": 0.02, "cer_folded": 0.015, "word_f1": 0.9, "seconds": 3.0, "cpu": 40.0,
             "peak_rss_mb": 250.0},
            {"system": "tesseract", "cer": 0.01, "cer_folded": 0.01, "word_f1": 0.95, "seconds": 1.5, "cpu": 5.0}]
    text = bench_table([("clean-pages", "pages", 20, rows)], 16_200_000)
    lines = text.splitlines()
    assert lines[2].split() == ["clean-pages", "pages", "20", "ozmi", "2.00", "1.50", "0.900", "3.000", "40.000", "250"]
    assert lines[3].split()[3:] == ["tesseract", "1.00", "1.00", "0.950", "1.500", "5.000", "-"]
    assert lines[4].split() == ["ratio", "2.00", "1.50", "0.95", "2.00", "8.00"]
    assert lines[-1].endswith("16.2 MB")


def test_line_breakdown_by_length_and_face():
    recs = [{"text": "ab", "font": "Mono"}, {"text": "xyzzz", "font": "Cond"}, {"text": "hai ba", "font": "Mono"},
            {"text": "Việt"}]
    # "xyzzy" is 1 wrong of 5, "hai b" 1 of 6; "Việt" decomposed is right and names no face.
    got = line_breakdown(["ab", "xyzzy", "hai b", "Vie\u0323\u0302t"], recs, bands=(5,))
    assert got["by_length"] == {"<5": {"n": 2, "cer": 0.0}, ">=5": {"n": 2, "cer": pytest.approx(2 / 11)}}
    assert list(got["by_face"]) == ["Cond", "Mono"]
    assert got["by_face"]["Cond"] == {"n": 1, "cer": pytest.approx(1 / 5)}
    assert got["by_face"]["Mono"] == {"n": 2, "cer": pytest.approx(1 / 8)}
    # Bands no line falls in are left out, the others keep their order.
    assert list(line_breakdown(["ab"], [{"text": "ab"}], bands=(5, 10))["by_length"]) == ["<5"]


def test_breakdown_table_puts_the_systems_side_by_side():
    rows = [{"system": "ozmi", "by_length": {"<40": {"n": 3, "cer": 0.01}, ">=111": {"n": 1, "cer": 0.05}},
             "by_face": {"Carlito": {"n": 4, "cer": 0.02}}},
            {"system": "tesseract", "by_length": {"<40": {"n": 3, "cer": 0.02}, ">=111": {"n": 1, "cer": 0.0}},
             "by_face": {"Carlito": {"n": 4, "cer": 0.015}}}]
    lines = breakdown_table([("clean-lines", "lines", 4, rows), ("clean-pages", "pages", 2, [{"system": "ozmi"}])])
    lines = lines.splitlines()
    assert lines[0].split() == ["set", "lines", "n", "ozmi", "CER", "%", "tesseract", "CER", "%"]
    assert [x.split() for x in lines[2:]] == [["clean-lines", "chars", "<40", "3", "1.00", "2.00"],
                                             ["clean-lines", "chars", ">=111", "1", "5.00", "0.00"],
                                             ["clean-lines", "Carlito", "4", "2.00", "1.50"]]
    assert breakdown_table([("clean-pages", "pages", 2, [{"system": "ozmi"}])]) == ""


@pytest.mark.parametrize("threads, want", [(0, None), (1, "1"), (4, "4")])
def test_tesseract_threads_are_its_default_unless_held(monkeypatch, threads, want):
    from ozmi_train.eval_vi import _default_env

    # A limit inherited from the shell (eval.py's one-thread setting, say) must not leak in.
    monkeypatch.setenv("OMP_THREAD_LIMIT", "7")
    monkeypatch.setenv("OMP_NUM_THREADS", "7")
    env = _default_env(threads)
    assert env.get("OMP_THREAD_LIMIT") == want and "OMP_NUM_THREADS" not in env


# ---------------------------------------------------------------------------
# The damaged selection lines depend on the set-up's packages' files alone

EN_OWNED = ["The owned manual explains every option of the command in turn.",
            "Each setting is read from the configuration file at start."]
# Made-up words, so that no dictionary word of the everyday strings is one.
EN_STRAY = ["Qzorv blintek sarquo vemmib tropzal kelvor nimbrex",
            "Plarvon quisset dravmol zentik horbul saffrim yolbex"]
EN_OTHER = ["Violet amber crimson indigo scarlet teal ochre umber sable jade.",
            "Cobalt maroon olive coral saffron cerise fawn lilac russet plum."]


def _bucket_5(prefix: str):
    # The selection keeps the package strings of hash bucket 5.
    out = {}
    for i in range(400):
        s = f"{prefix} số {i}"
        if hashlib.sha1(s.encode("utf-8")).digest()[0] % 10 == 5:
            out[f"msg {prefix} {i}"] = s
    return out


MO_OWNED, MO_STRAY, MO_OTHER = _bucket_5("Mở tệp tin"), _bucket_5("Đóng cửa sổ"), _bucket_5("Lưu bản sao")


def _selection_lines(tmp_path, monkeypatch, train_en, setup_en, owned_mo, stray_mo):
    """The texts of `eval_vi make --split selection` on a machine whose
    training prose is `train_en`, whose set-up's training prose is `setup_en`,
    and whose catalogues are an owned one and, if given, a stray one."""
    from catalogues import write_mo
    from ozmi_train import eval_vi, scan, texts, vi_data

    root = tmp_path / f"machine{len(list(tmp_path.iterdir()))}"
    (root / "mo").mkdir(parents=True)
    write_mo(root / "mo" / "owned.mo", owned_mo)
    if stray_mo:
        write_mo(root / "mo" / "stray.mo", stray_mo)
    data = root / "data"
    data.mkdir()
    wiki = data / scan.WIKI_FILE
    wiki.write_text("".join(f"Câu số {i} kể về một ngôi làng ven sông.\n" for i in range(40)), encoding="utf-8")
    monkeypatch.setattr(texts, "VI_SENTENCES", str(wiki))
    monkeypatch.setattr(vi_data, "MO_GLOB", str(root / "mo" / "*.mo"))
    monkeypatch.setattr(texts, "setup_files", lambda: frozenset({str(root / "mo" / "owned.mo")}))
    lists = {"train": train_en, "heldout": ["A held out paragraph that no selection line shows."],
             texts.SETUP_TRAIN: setup_en}
    monkeypatch.setattr(texts, "english_paragraphs", lambda split: lists[split])
    out = root / "set"
    eval_vi.make(argparse.Namespace(out=str(out), lines=40, seed=53, split="selection", data=str(data)))
    return [json.loads(x)["text"] for x in (out / "lines.jsonl").read_text(encoding="utf-8").splitlines()]


@pytest.mark.parametrize("machine, same", [
    # Documentation and catalogues outside the set-up's packages change nothing...
    (dict(train_en=EN_STRAY + EN_OWNED, stray_mo=MO_STRAY), True),
    # ...while those of its packages are what the lines are made of.
    (dict(setup_en=EN_OTHER), False),
    (dict(owned_mo=MO_OTHER), False),
])
def test_selection_lines_do_not_depend_on_files_outside_the_set_up(tmp_path, monkeypatch, machine, same):
    base = dict(train_en=EN_OWNED, setup_en=EN_OWNED, owned_mo=MO_OWNED, stray_mo=None)
    first = _selection_lines(tmp_path, monkeypatch, **base)
    other = _selection_lines(tmp_path, monkeypatch, **{**base, **machine})
    assert len(first) == 40
    assert (first == other) == same
    # Nothing of a stray file shows in any line.
    stray = {w.lower() for w in " ".join(EN_STRAY).split()} | {"đóng", "cửa"}
    assert not {w.lower() for w in " ".join(first + other).split()} & stray
