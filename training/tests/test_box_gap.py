"""The kinds of box fault box_gap.py splits the recogniser's losses by."""
from __future__ import annotations

import numpy as np
import pytest

from ozmi_train.box_gap import box_fault

TRUE = np.array([[0, 0], [400, 0], [400, 20], [0, 20]], np.float64)   # 20 px high


def moved(left=0.0, top=0.0, right=0.0, bottom=0.0):
    """The true box with each side moved outwards by the given pixels."""
    return TRUE + np.array([[-left, -top], [right, -top], [right, bottom], [-left, bottom]])


@pytest.mark.parametrize("found, kind", [
    (moved(), "within"),
    (moved(left=3, right=-5, top=1.4, bottom=-1.4), "within"),
    (moved(left=3, right=-5, top=2), "edge long 1.5-2.5"),
    (moved(top=3), "edge long 2.5-4"),
    (moved(bottom=4.5), "edge long 4+"),
    (moved(right=-5, bottom=-2), "edge short"),
    (moved(top=5, bottom=-2), "edge short"),               # a short edge counts before a long one
    (moved(right=-10, top=5), "end short"),                # 0.5 x 20 px inside: the ends count first
    (moved(left=13), "end long"),
])
def test_box_fault(found, kind):
    assert box_fault(TRUE, found) == kind
    # The line's own frame: the same faults on a line tilted by 5 degrees.
    a = np.deg2rad(5)
    r = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
    assert box_fault(TRUE @ r.T + 50, found @ r.T + 50) == kind
