"""The order cost that target_boxes.py reports: true texts in the found boxes' order."""
from __future__ import annotations

import numpy as np
import pytest

from ozmi_train.target_boxes import order_cost


def box(x, y, w=100, h=20):
    return [[x, y], [x + w, y], [x + w, y + h], [x, y + h]]


LINES = [{"text": "rrrr", "box": box(200, 0)}, {"text": "llll", "box": box(0, 10.5)}]


@pytest.mark.parametrize("left_y,edits", [
    (10.5, 0),  # as true: 10.5 px below the right-hand line, read after it
    (10.1, 0),  # still 10 px or more below
    (9.9, 8),   # within 10 px and further left: read first, "llll\nrrrr", 8 letters changed
])
def test_order_cost_of_a_line_moved_up(left_y, edits):
    found = [np.array(box(200, 0), np.float64), np.array(box(0, left_y), np.float64)]
    e, chars, pairs, dys = order_cost(LINES, found)
    assert (e, chars, pairs) == (edits, 9, 2)
    assert sorted(dys) == pytest.approx(sorted([0.0, left_y - 10.5]))


def test_an_unmatched_line_costs_nothing():
    e, chars, pairs, _ = order_cost(LINES, [np.array(box(200, 0), np.float64)])
    assert (e, chars, pairs) == (0, 4, 1)
