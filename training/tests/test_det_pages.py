"""The detector's training pages from the clean document maker: the target
lies on the page's own lines at the engine's input scale."""
from __future__ import annotations

import numpy as np

from ozmi_train import scan
from ozmi_train.det_target import ENGINE_THRESHOLD
from ozmi_train.train_det import page_tensors


def _pools():
    wiki = ["Hà Nội là thủ đô của nước Cộng hòa Xã hội chủ nghĩa Việt Nam.",
            "Sông Hồng chảy qua nhiều tỉnh phía bắc và đổ ra biển Đông."]
    return scan.TextPools(wiki=wiki, prose=wiki, items=["a) quyền và nghĩa vụ của công dân;"],
                          headings=["Điều 12. Phạm vi điều chỉnh"], addresses=["Xã Ea Tir, Tỉnh Đắk Lắk"])


def test_clean_training_page_targets_its_lines():
    page = scan.CleanPageMaker("train", seed=13, pools=_pools()).page(0)
    x, t, _ = page_tensors(page, snap=True)
    h0, w0 = page.image.shape[:2]
    th, tw = x.shape[1:]
    # The engine's input keeps the page's shape within its rounding to 32.
    assert max(th, tw) <= 960 and th % 32 == 0 and tw % 32 == 0
    sx, sy = tw / w0, th / h0
    for ln in page.lines:
        cx, cy = ln.box.mean(axis=0) * [sx, sy]
        assert t[int(cy), int(cx)] >= ENGINE_THRESHOLD, ln.text
    # Between the first two lines (their regions are shrunk) and in the left margin the map is empty.
    first, second = page.lines[0].box * [sx, sy], page.lines[1].box * [sx, sy]
    gap = int(round((first[:, 1].max() + second[:, 1].min()) / 2))
    assert t[gap, int(first[:, 0].min()):int(first[:, 0].max())].max() < ENGINE_THRESHOLD
    assert t[:, : int(first[:, 0].min()) - 2].max() == 0
