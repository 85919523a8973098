"""The classifier's training crops: which generators feed them, seed by seed."""
from __future__ import annotations

import numpy as np
import pytest

from ozmi_train.lines import LineGenerator, PageLineSource
from ozmi_train.vi_data import VietLineGenerator
from ozmi_train.train_cls import crop_source


def same_stream(a, b, count=4):
    for _ in range(count):
        x, y = a.sample(), b.sample()
        if x.text != y.text or not np.array_equal(x.crop, y.crop):
            return False
    return True


@pytest.mark.parametrize("name, source, reference", [
    # No Vietnamese share: the English rendered lines exactly as before the option existed.
    ("english only", lambda: crop_source(5, 40), lambda: LineGenerator("train", "en", seed=5, max_chars=40)),
    # A share of 1 with no page lines: every crop is a rendered Vietnamese line.
    ("vietnamese only", lambda: crop_source(5, 40, vi_share=1.0),
     lambda: VietLineGenerator("train", seed=16, max_chars=40)),
])
def test_crop_source_draws_from_the_expected_generator(name, source, reference):
    assert same_stream(source(), reference()), name


def test_half_vietnamese_share_mixes_both_languages():
    src = crop_source(3, 30, vi_share=0.5)
    texts = [src.sample().text for _ in range(40)]
    # Vietnamese sentences carry letters outside ASCII (ă, ê, ơ, tone marks);
    # the English rendered lines hardly ever do.
    vi = sum(any(ord(c) > 0x7F for c in t) for t in texts)
    assert 5 <= vi <= 35


def english_pages(seed, faint_share):
    pages = PageLineSource("train", "en", seed=seed + 1, max_chars=200)
    pages.set_faint_share(faint_share, seed + 1)
    return pages


@pytest.mark.parametrize("faint_share", [0.0, 1.0])
def test_faint_page_share_feeds_the_english_page_lines(faint_share):
    # With every crop a page line, the source is exactly the English page
    # lines: as before the option at 0, all cut from faint pages at 1.
    src = crop_source(5, 40, page_share=1.0, faint_page_share=faint_share)
    assert same_stream(src, english_pages(5, faint_share))


def test_faint_page_share_changes_the_pages():
    assert not same_stream(crop_source(5, 40, page_share=1.0, faint_page_share=1.0), english_pages(5, 0.0))
