"""The detector map's row-wise opening: what it takes and keeps, that the
exported file holds it, and that export_ckpt.py finds it in a checkpoint."""
from __future__ import annotations

import numpy as np
import onnxruntime as ort
import pytest
import torch

from commands import export_ckpt
from ozmi_train.export import export_detector
from ozmi_train.models import DBNet
from ozmi_train.trainutil import save

TINY = dict(widths=(8, 8, 16, 16, 16), inner=8)


def opened(rows, width):
    x = torch.tensor(rows, dtype=torch.float32)[None, None]
    return DBNet(**TINY, opening=width).opened(x)[0, 0].numpy()


@pytest.mark.parametrize("rows,width,want", [
    # A one-cell bump on a region's top edge goes, the region stays.
    ([[0, 0, 1, 0, 0, 0], [1, 1, 1, 1, 1, 1]], 3, [[0, 0, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1]]),
    # So does a two-cell one; a three-cell bump stays at width 3 and goes at 5.
    ([[0, 1, 1, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1]], 3, [[0, 0, 0, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1]]),
    ([[0, 1, 1, 1, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1]], 3, [[0, 1, 1, 1, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1]]),
    ([[0, 1, 1, 1, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1]], 5, [[0, 0, 0, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1]]),
    # A run as wide as the window keeps its ends; the map's border is no edge.
    ([[0, 0.9, 0.9, 0.9, 0, 0]], 3, [[0, 0.9, 0.9, 0.9, 0, 0]]),
    ([[0.9, 0.9, 0.2, 0.2, 0.9, 0.9]], 3, [[0.9, 0.9, 0.2, 0.2, 0.9, 0.9]]),
    # Greys: each cell the largest of the minima of the windows that hold it;
    # minima 0.5 0.5 0.7 0.1 0.1, so the second cell (0.9) and the fourth
    # (0.8) come down to 0.7, and the others keep their values.
    ([[0.5, 0.9, 0.7, 0.8, 0.1]], 3, [[0.5, 0.7, 0.7, 0.7, 0.1]]),
])
def test_opening_table(rows, width, want):
    np.testing.assert_allclose(opened(rows, width), want, atol=1e-7)


def test_no_opening_leaves_the_map():
    x = torch.rand(1, 1, 5, 9)
    assert torch.equal(DBNet(**TINY).opened(x), x)


@pytest.mark.parametrize("width", [2, -1])
def test_even_or_negative_width_is_refused(width):
    with pytest.raises(ValueError, match="odd"):
        DBNet(**TINY, opening=width)


def _net(width, seed=3):
    torch.manual_seed(seed)
    return DBNet(**TINY, opening=width).eval()


def test_exported_file_holds_the_opening(tmp_path):
    path = str(tmp_path / "detection.onnx")
    net = _net(3)
    export_detector(net, path)
    x = torch.from_numpy(np.random.default_rng(1).normal(0, 1, (1, 3, 64, 96)).astype(np.float32))
    got = ort.InferenceSession(path).run(None, {"input": x.numpy()})[0]
    with torch.no_grad():
        plain = torch.sigmoid(_plain_logits(net, x))
        want = torch.sigmoid(net(x)).numpy()
    np.testing.assert_allclose(got, want, atol=1e-5)
    assert not np.allclose(plain.numpy(), want, atol=1e-3)  # the opening does change this map


def _plain_logits(net, x):
    """The same parameters without the opening."""
    plain = DBNet(**TINY).eval()
    plain.load_state_dict(net.state_dict())
    return plain(x)


def test_export_ckpt_takes_the_checkpoints_opening(tmp_path):
    # export_ckpt.py builds the default-size net, so the checkpoint is one.
    torch.manual_seed(0)
    net = DBNet(opening=3).eval()
    opt = torch.optim.SGD(net.parameters(), lr=0.1)
    ck = str(tmp_path / "last.pt")
    save(ck, net, opt, 10, 60.0, {"opening": 3})
    out = str(tmp_path / "detection.onnx")
    assert "opened over 3 cells" in export_ckpt("det", ck, out)
    x = np.random.default_rng(2).normal(0, 1, (1, 3, 64, 96)).astype(np.float32)
    got = ort.InferenceSession(out).run(None, {"input": x})[0]
    with torch.no_grad():
        want = torch.sigmoid(net(torch.from_numpy(x))).numpy()
    np.testing.assert_allclose(got, want, atol=1e-5)
