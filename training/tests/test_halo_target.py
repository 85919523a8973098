"""The detector target's halo: cell coverage, the map around the regions, and
the loss that takes soft cells."""
from __future__ import annotations

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from ozmi_train.det_target import coverage_map, make_target, shrink_quad
from ozmi_train.train_det import loss_fn


def upright(x0, y0, x1, y1):
    return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], np.float64)


# Row 10 spans 9.5 to 10.5; its four sub-rows' centres lie at 9.625, 9.875,
# 10.125 and 10.375, and a sub-row is filled when its centre lies within half
# a sub-row (0.125 cell) of the quad, so a top at T fills those at T - 0.125
# or below: 9.9 -> three (0.75), 10.2 -> two, 10.45 -> one, 9.6 -> all four and
# row 10 whole, with row 9 (centres from 8.625 to 9.375) empty.
@pytest.mark.parametrize("top,row9,row10", [(9.9, 0.0, 0.75), (10.2, 0.0, 0.5), (10.45, 0.0, 0.25), (9.6, 0.0, 1.0),
                                            (9.4, 0.25, 1.0)])
def test_coverage_of_the_top_row(top, row9, row10):
    m = coverage_map((24, 30), [upright(4, top, 24, 18)])
    assert m[9, 12] == pytest.approx(row9, abs=1e-6)
    assert m[10, 12] == pytest.approx(row10, abs=1e-6)
    assert m[11:17, 12] == pytest.approx(np.ones(6))


@pytest.mark.parametrize("top,bottom", [(3.3, 11.8), (5.0, 9.0), (2.71, 17.13), (6.45, 6.95)])
def test_a_column_of_coverage_adds_up_to_the_quads_height(top, bottom):
    # Each edge row is counted in quarters, and the fill takes half a sub-row
    # more at each end: the sum lies within a quarter and a half-quarter of it.
    m = coverage_map((24, 30), [upright(4, top, 24, bottom)])
    assert abs(m[:, 12].sum() - (bottom - top)) <= 0.25 + 0.125 + 1e-6


def test_overlapping_quads_cover_a_cell_once():
    m = coverage_map((20, 30), [upright(2, 2, 20, 10), upright(10, 5, 28, 14)])
    assert m.max() == pytest.approx(1.0)
    assert m[7, 15] == pytest.approx(1.0)


def test_halo_fills_only_around_the_regions():
    boxes = [upright(10, 10, 210, 30), upright(10, 50, 150, 62.4)]
    # Snapped, as the halo is meant: the plain fill reaches past the shrunk quads.
    plain, weight = make_target((80, 240), boxes, snap=True)
    haloed, weight2 = make_target((80, 240), boxes, snap=True, halo=0.6)
    np.testing.assert_array_equal(weight, weight2)
    region = plain == 1
    np.testing.assert_array_equal(haloed[region], 1.0)
    outside = haloed[~region]
    assert outside.max() <= 0.6 + 1e-6 and (outside > 0).any()
    # Outside the regions the halo is 0.6 x the share of the cell inside the shrunk quads.
    cover = coverage_map((80, 240), [shrink_quad(b)[0] for b in boxes])
    np.testing.assert_allclose(haloed[~region], 0.6 * cover[~region], atol=1e-6)


def test_no_halo_is_the_binary_target():
    boxes = [upright(10, 10, 210, 30)]
    plain, _ = make_target((48, 240), boxes, snap=True)
    same, _ = make_target((48, 240), boxes, snap=True, halo=0.0)
    np.testing.assert_array_equal(plain, same)
    assert set(np.unique(plain)) == {0.0, 1.0}


@pytest.mark.parametrize("halo", [0.8, 1.0, -0.1])
def test_a_halo_that_would_reach_the_threshold_is_refused(halo):
    with pytest.raises(ValueError, match="threshold"):
        make_target((48, 240), [upright(10, 10, 210, 30)], halo=halo)


def test_loss_takes_no_cross_entropy_from_a_soft_cell_read_exactly():
    # A cell taught 0.25 and given logit log(0.25 / 0.75) is read exactly:
    # its plain cross-entropy is the entropy of 0.25 (0.562), its part of the
    # loss 0. The region cell is read at 0.9 (cross-entropy -log 0.9).
    target = torch.tensor([[[[1.0, 0.25, 0.0]]]])
    weight = torch.ones_like(target)
    logits = torch.tensor([[[[np.log(9.0), np.log(1 / 3), -50.0]]]], dtype=torch.float32)
    _, l_bce, _ = loss_fn(logits, target, weight)
    assert l_bce == pytest.approx(-np.log(0.9) / 3, rel=1e-4)


def test_loss_on_a_binary_target_is_plain_cross_entropy():
    rng = np.random.default_rng(5)
    target = torch.from_numpy((rng.random((1, 1, 6, 7)) < 0.4).astype(np.float32))
    logits = torch.from_numpy(rng.normal(size=(1, 1, 6, 7)).astype(np.float32))
    weight = torch.ones_like(target)
    _, l_bce, _ = loss_fn(logits, target, weight)
    # Fewer than 1,000 background cells: all of them are kept.
    want = F.binary_cross_entropy_with_logits(logits, target, reduction="mean").item()
    assert l_bce == pytest.approx(want, rel=1e-5)
