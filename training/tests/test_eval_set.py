"""make_eval_set.py: held-out crop sets for measuring the classifier."""
from __future__ import annotations

import json

import cv2
import numpy as np

from commands import run
from ozmi_train import make_eval_set
from ozmi_train.lines import LineGenerator, line_contrast, page_contrast

from page_stubs import two_level_page


def test_crop_sets_alternate_upright_and_turned_and_keep_the_rendered_stream(tmp_path):
    run("make_eval_set", "--out", str(tmp_path),
        "--pages", "0", "--crops", "4", "--page-crops", "6", "--seed", "11", check=True)
    for name, count in (("crops", 4), ("page-crops", 6)):
        with open(tmp_path / f"{name}.jsonl", encoding="utf-8") as f:
            recs = [json.loads(line) for line in f]
        assert [r["upside_down"] for r in recs] == [i % 2 == 1 for i in range(count)]
        for r in recs:
            assert r["text"].strip()
            assert r["image"].startswith(f"{name}/")
            assert cv2.imread(str(tmp_path / r["image"])) is not None
    # --crops is the held-out line generator at seed + 1, the odd ones turned:
    # sets written before page crops existed must come out the same.
    gen = LineGenerator("heldout", "en", seed=12)
    with open(tmp_path / "crops.jsonl", encoding="utf-8") as f:
        recs = [json.loads(line) for line in f]
    for i, r in enumerate(recs):
        s = gen.sample()
        assert r["text"] == s.text
        want = cv2.rotate(s.crop, cv2.ROTATE_180) if i % 2 else s.crop
        got = cv2.cvtColor(cv2.imread(str(tmp_path / r["image"])), cv2.COLOR_BGR2RGB)
        assert np.array_equal(got, want)


def test_capital_crops_are_the_same_lines_set_in_capitals(tmp_path):
    run("make_eval_set", "--out", str(tmp_path),
        "--pages", "0", "--crops", "4", "--seed", "11", "--crop-upper-share", "1",
        "--crop-max-chars", "120", check=True)
    gen = LineGenerator("heldout", "en", seed=12, max_chars=120)
    with open(tmp_path / "crops.jsonl", encoding="utf-8") as f:
        texts = [json.loads(line)["text"] for line in f]
    assert texts == [gen.sample().text.upper() for _ in texts]




def test_line_contrast_is_the_rms_distance_from_each_channels_mean():
    half = np.zeros((4, 10, 3), np.uint8)
    half[:, :5] = 100
    half[:, 5:] = 140
    assert line_contrast(half) == 20.0        # every pixel 20 levels off the mean of 120
    flat = np.full((4, 10, 3), 77, np.uint8)
    assert line_contrast(flat) == 0.0
    # Each channel about its own mean: a red line on green paper is not flat.
    two = np.zeros((2, 2, 3), np.uint8)
    two[0, :, 0], two[1, :, 1] = 200, 200       # red half, green half; each channel 100 +- 100
    assert line_contrast(two) == np.sqrt((100 ** 2 * 2 * 4 + 0) / 12)


class _Gen:
    """Pages whose contrasts are 30, 5, 40, 8, 2, 50 ... in turn."""
    def __init__(self):
        self.gaps = iter([60, 10, 80, 16, 4, 100] * 3)
        self.asked = []

    def sample(self, layout):
        self.asked.append(layout)
        return two_level_page(next(self.gaps), layout=layout)


def test_pages_to_write_keeps_only_pages_below_the_contrast_and_turns_layouts_with_every_draw():
    gen = _Gen()
    kept = list(make_eval_set.pages_to_write(gen, ["a", "b", "c"], 3, faint_below=10))
    # contrasts 30, 5, 40, 8, 2: the 2nd, 4th and 5th pages are kept, and five were drawn
    assert [p.layout for p in kept] == ["b", "a", "b"]
    assert gen.asked == ["a", "b", "c", "a", "b"]
    assert [page_contrast(p) for p in kept] == [5.0, 8.0, 2.0]
    # Without the option every page drawn is written, the layouts in turn as before.
    gen = _Gen()
    assert [p.layout for p in make_eval_set.pages_to_write(gen, ["a", "b", "c"], 4)] == ["a", "b", "c", "a"]


def test_a_page_without_lines_is_never_faint():
    page = two_level_page(10)
    page.lines = []
    assert page_contrast(page) == float("inf")
