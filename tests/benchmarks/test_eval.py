"""The evaluation script's page scoring: what it counts as an order error and
what as a reading error."""
from __future__ import annotations

import functools
import random

import numpy as np
import pytest


def reference_distance(a, b):
    """The Levenshtein distance straight from its recursive definition: the
    independent check of the vectorised rows in eval.py."""
    @functools.lru_cache(maxsize=None)
    def d(i, j):
        if i == 0 or j == 0:
            return i + j
        return min(d(i - 1, j) + 1, d(i, j - 1) + 1, d(i - 1, j - 1) + (a[i - 1] != b[j - 1]))
    return d(len(a), len(b))


@pytest.mark.parametrize("a, b, expected", [
    ("", "", 0),
    ("", "abc", 3),                 # insertions only
    ("abc", "", 3),                 # deletions only
    ("kitten", "sitting", 3),       # two substitutions, one insertion
    ("ab", "ba", 2),                # no transposition step
    ("abc", "abc", 0),
    ("Vi\u1ec7t", "Viet", 1),       # one precomposed letter is one character
    ("aaab", "ab", 2),              # insertions along the row (the running minimum)
    ("the cat sat".split(), "the hat sat on".split(), 2),  # words, for WER
])
def test_edit_distance(ev, a, b, expected):
    assert ev.edit_distance(a, b) == expected
    assert ev.edit_distance(b, a) == expected


def test_edit_distance_agrees_with_its_definition_on_random_strings(ev):
    rng = random.Random(7)
    for _ in range(300):
        a = "".join(rng.choice("abc") for _ in range(rng.randint(0, 9)))
        b = "".join(rng.choice("abc") for _ in range(rng.randint(0, 9)))
        assert ev.edit_distance(a, b) == reference_distance(a, b), (a, b)


@pytest.mark.parametrize("pred_order, pairs, gt_order, expected", [
    # Two matched lines come back in the truth's order; the unmatched 7
    # travels with 5, the line it followed.
    ([3, 5, 7, 4], [(0, 5), (1, 3), (2, 4)], [0, 1, 2], [5, 7, 3, 4]),
    # Already in the truth's order: unchanged.
    ([0, 1, 2], [(0, 0), (1, 1), (2, 2)], [0, 1, 2], [0, 1, 2]),
    # The truth's own order is its reading order, not its list order.
    ([0, 1], [(0, 0), (1, 1)], [1, 0], [1, 0]),
    # Nothing matched: the predicted order stands.
    ([2, 0, 1], [], [0, 1], [2, 0, 1]),
    # Unmatched lines before the first match stay in front.
    ([9, 1, 0], [(0, 0), (1, 1)], [0, 1], [9, 0, 1]),
])
def test_order_like_truth(ev, pred_order, pairs, gt_order, expected):
    assert ev.order_like_truth(pred_order, pairs, gt_order) == expected


def rect(x, y, w=80, h=60):
    return [[x, y], [x + w, y], [x + w, y + h], [x, y + h]]


def page_figures(ev, truth, read):
    """Figures of one page: truth and read are (text, top-left x, top-left y) per line."""
    gt = [{"text": t, "box": rect(x, y)} for t, x, y in truth]
    pred = [(t, np.array(rect(x, y), np.float64)) for t, x, y in read]
    score = ev.Score()
    score.add(gt, pred, 0.1, "page.png")
    return score.figures()


def test_a_swap_by_the_order_rule_costs_the_page_but_not_the_truth_ordered_page(ev):
    # True tops 9 px apart: one line, read left to right ("abc" then "de").
    # The detector's tops 11 px apart, the right box higher: two lines, "de"
    # first. Both texts are read right.
    figures = page_figures(ev, [("abc", 0, 0), ("de", 100, 9)], [("abc", 0, 11), ("de", 100, 0)])
    assert figures["line_cer"] == 0.0
    # "abc\nde" against "de\nabc": 6 characters, distance 6 (insert "de\n"
    # in front, delete "\nde" at the end; no shorter alignment exists).
    assert figures["page_cer"] == pytest.approx(6 / 6)
    assert figures["page_cer_truth_order"] == 0.0


def test_reading_errors_count_in_both_page_figures(ev):
    figures = page_figures(ev, [("abc", 0, 0), ("de", 0, 100)], [("abd", 0, 0), ("de", 0, 100)])
    assert figures["page_cer"] == pytest.approx(1 / 6)
    assert figures["page_cer_truth_order"] == pytest.approx(1 / 6)


GOOD_BOX = [[0, 0], [10, 0], [10, 5], [0, 5]]


@pytest.mark.parametrize("second_line, message", [
    ("{not json", "not JSON"),
    ('["page.png"]', "not a JSON object"),
    ('{"lines": []}', 'no "image" path'),
    ('{"image": "gone.png", "lines": []}', "image gone.png not found"),
    ('{"image": "page.png"}', 'no "lines" list'),
    ('{"image": "page.png", "lines": [{"box": %s}]}' % GOOD_BOX, 'lines[0] has no "text" string'),
    ('{"image": "page.png", "lines": [{"text": "a", "box": [[0, 0], [1, 0]]}]}', 'lines[0]: "box" is not four'),
    ('{"image": "page.png", "lines": [{"text": "a"}, {"text": "b", "box": [[0, 0], [1, 0], [1, "x"], [0, 1]]}]}',
     'lines[1]: "box" is not four'),
])
def test_a_bad_manifest_line_is_named_before_anything_is_scored(ev, tmp_path, second_line, message):
    (tmp_path / "page.png").write_bytes(b"")  # only its existence is checked here
    manifest = tmp_path / "m.jsonl"
    manifest.write_text('{"image": "page.png", "lines": [{"text": "ok"}]}\n' + second_line + "\n")
    with pytest.raises(ev.ManifestError) as err:
        ev.load_manifest(str(manifest))
    assert f"m.jsonl:2: {message}" in str(err.value)


def test_a_good_manifest_loads_with_optional_boxes_and_blank_lines(ev, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "a.png").write_bytes(b"")
    manifest = tmp_path / "m.jsonl"
    manifest.write_text('{"image": "sub/a.png", "lines": [{"text": "x", "box": %s}, {"text": "y"}]}\n\n'
                        '{"image": "sub/a.png", "lines": []}\n' % GOOD_BOX)
    records = ev.load_manifest(str(manifest))
    assert [len(r["lines"]) for r in records] == [2, 0]
