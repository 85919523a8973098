"""Checks of the training code's own arithmetic against hand-worked values.

Run with: python3 -m pytest training/tests (not part of the engine's tests)."""
from __future__ import annotations

import numpy as np
import pytest

from ozmi_train import preprocess as pp
from ozmi_train.det_target import shrink_distance, shrink_quad


@pytest.mark.parametrize("src,tensor", [
    ((20, 20), (32, 32)), ((48, 100), (64, 96)), ((80, 80), (96, 96)), ((720, 1280), (544, 960)),
    ((1080, 1920), (544, 960)), ((1000, 1500), (640, 960)), ((100, 3000), (32, 960)),
    ((960, 960), (960, 960)), ((961, 961), (960, 960)), ((30, 40), (32, 32)), ((47, 47), (32, 32)),
])
def test_detector_size_worked_table(src, tensor):
    assert pp.detector_size(*src) == tensor


def test_detector_input_pads_small_images_with_black_and_normalises():
    img = np.full((20, 20, 3), 255, np.uint8)
    x = pp.detector_input(img)
    assert x.shape == (1, 3, 32, 32)
    # White: (255 - 123.675) / 58.395 = 2.2489; black padding: -123.675 / 58.395 = -2.1179.
    assert x[0, 0, 0, 0] == pytest.approx(2.2489, abs=1e-4)
    assert x[0, 0, 31, 31] == pytest.approx(-2.1179, abs=1e-4)


@pytest.mark.parametrize("ch,k", [("0", 1), ("9", 10), (":", 11), ("@", 17), ("A", 18), ("Z", 43), ("[", 44),
                                  ("`", 49), ("a", 50), ("z", 75), ("{", 76), ("~", 79), ("!", 80),
                                  ('"', 81), ("#", 82), ("'", 86), ("/", 94), (" ", 95)])
def test_class_table(ch, k):
    assert pp.char_to_class(ch) == k
    assert pp.class_to_char(k) == ch


def test_greedy_decode_merges_repeats_and_drops_blank():
    assert pp.greedy_decode([50, 50, 0, 50]) == "aa"
    assert pp.greedy_decode([50, 50, 50]) == "a"
    assert pp.greedy_decode([95, 96]) == "  "
    assert pp.greedy_decode([0, 0]) == ""


def test_classifier_block_keeps_padding_zero_and_normalises_red_only():
    crop = np.zeros((48, 96, 3), np.uint8)
    b = pp.classifier_block(crop)
    assert b.shape == (3, 48, 192)
    assert np.all(b[0, :, :96] == -1) and np.all(b[1:, :, :96] == 0)
    assert np.all(b[:, :, 96:] == 0)
    tall = np.zeros((100, 10, 3), np.uint8)  # t = ceil(4.8) = 5 columns
    b = pp.classifier_block(tall)
    assert np.all(b[0, :, :5] == -1) and np.all(b[0, :, 5:] == 0)


@pytest.mark.parametrize("ratios,width", [([10.0], 480), ([2.0, 6.0], 320), ([20 / 3], 320), ([7.0], 336)])
def test_recognizer_batch_width(ratios, width):
    assert pp.recognizer_batch_width(ratios) == width


@pytest.mark.parametrize("hw,width", [((40, 100), 80), ((33, 100), 100), ((48, 400), 270), ((100, 20), 32), ((10, 1000), 512)])
def test_vietnamese_width(hw, width):
    assert pp.vietnamese_width(*hw) == width


def test_order_boxes_examples():
    def boxes(corners):
        return [np.array([[x, y], [x + 5, y], [x + 5, y + 5], [x, y + 5]], np.float32) for x, y in corners]
    order = pp.order_boxes(boxes([(30, 0), (40, 8), (20, 16)]))
    assert order == [0, 2, 1]
    order = pp.order_boxes(boxes([(50, 0), (40, 8), (30, 16)]))
    assert order == [1, 0, 2]


@pytest.mark.parametrize("w,h", [(1000, 20), (200, 40), (60, 30), (30, 30)])
def test_shrink_is_undone_by_the_engine_expansion(w, h):
    # Engine: D = 1.5 * area / perimeter of the region's rectangle, grown on every side.
    d = shrink_distance(w, h)
    ws, hs = w - 2 * d, h - 2 * d
    expand = 1.5 * ws * hs / (2 * (ws + hs))
    assert ws + 2 * expand == pytest.approx(w, rel=1e-9)
    assert hs + 2 * expand == pytest.approx(h, rel=1e-9)


def test_shrink_quad_of_axis_aligned_box():
    q = np.array([[10, 10], [1010, 10], [1010, 30], [10, 30]], np.float64)
    s, w, h = shrink_quad(q)
    d = shrink_distance(1000, 20) - 0.5  # 5.98 less half a cell
    assert (w, h) == (1000, 20)
    np.testing.assert_allclose(s, [[10 + d, 10 + d], [1010 - d, 10 + d], [1010 - d, 30 - d], [10 + d, 30 - d]])


def test_crop_box_is_translation_for_axis_aligned_box():
    rng = np.random.default_rng(3)
    img = rng.integers(0, 256, (80, 140, 3), dtype=np.uint8)
    crop = pp.crop_box(img, np.array([[10, 20], [110, 20], [110, 50], [10, 50]], np.float32))
    assert crop.shape == (30, 100, 3)
    np.testing.assert_array_equal(crop, img[20:50, 10:110])


def test_snapped_upright_boxes_match_the_drawn_search():
    # Upright boxes take a worked-out shortcut; a tilt of 1e-7 rad sends the
    # same box through the search that draws and traces every try.
    from ozmi_train.det_target import snapped_quad
    rng = np.random.default_rng(11)
    for _ in range(60):
        x, y, w, h = rng.uniform(5, 50), rng.uniform(5, 50), rng.uniform(10, 600), rng.uniform(6, 40)
        upright = np.array([[x, y], [x + w, y], [x + w, y + h], [x, y + h]], np.float64)
        nudged = upright.copy()
        nudged[[2, 3], 0] -= h * 1e-7
        fast = snapped_quad(upright, shrink_quad(upright)[0])
        drawn = snapped_quad(nudged, shrink_quad(nudged)[0])
        np.testing.assert_array_equal(np.round(fast), np.round(drawn), err_msg=str((x, y, w, h)))
