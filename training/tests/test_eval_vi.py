"""Scoring helpers of the Vietnamese line evaluation."""
from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from eval_vi import by_height, score, strip_marks  # noqa: E402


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
