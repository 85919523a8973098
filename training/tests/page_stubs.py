"""A stub page of known contrast, for the tests of page_contrast and of what
selects pages by it (test_lines.py, test_eval_set.py)."""
from __future__ import annotations

import numpy as np

from ozmi_train.pages import Page, PageLine


def two_level_page(gap: int, text: str = "line", layout: str = "document") -> Page:
    """A 20 x 40 page with one line over both halves, 120 and 120 + gap: its
    page contrast is gap / 2 (every pixel gap / 2 off the mean)."""
    image = np.full((20, 40, 3), 120, np.uint8)
    image[:, 20:] = 120 + gap
    return Page(image=image, layout=layout, lines=[PageLine(text, [[0, 0], [40, 0], [40, 20], [0, 20]])])
