"""The detector's extra weight on the cells either side of a target region's edge."""
from __future__ import annotations

import pytest
import torch

from ozmi_train.train_det import edge_weighted


def region_map():
    t = torch.zeros(1, 1, 7, 8)
    t[0, 0, 2:5, 2:6] = 1.0       # 3 x 4 region, its ring of neighbours inside the map
    return t


@pytest.mark.parametrize("extra", [0.0, 2.0])
def test_edge_cells_are_the_border_and_its_ring(extra):
    t = region_map()
    w = torch.ones_like(t)
    out = edge_weighted(t, w, extra)
    # Worked by hand: 10 border cells of the region and 18 around it are edge cells.
    assert int((out == 1 + extra).sum()) == (28 if extra else 56)
    inside = out[0, 0, 3, 3:5]
    assert torch.all(inside == 1.0)                           # the 2 cells inside keep weight 1
    assert float(out[0, 0, 0, 0]) == 1.0 and float(out[0, 0, 6, 7]) == 1.0   # far background too
    if extra:
        assert float(out[0, 0, 1, 1]) == 1 + extra            # diagonal neighbour of the corner
        assert float(out[0, 0, 2, 2]) == 1 + extra            # the region's corner cell


def test_cells_left_out_stay_left_out():
    t = region_map()
    w = torch.ones_like(t)
    w[0, 0, 1, :] = 0.0           # a row the loss ignores (weight 0) stays ignored
    out = edge_weighted(t, w, 3.0)
    assert torch.all(out[0, 0, 1, :] == 0.0)
    assert float(out[0, 0, 5, 3]) == 4.0
