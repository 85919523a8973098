"""The sequence classifier at 48 or 96 steps: the columns its LSTM reads, the
same parameters either way, and export_ckpt.py rebuilding the right one."""
from __future__ import annotations

import numpy as np
import onnxruntime as ort
import pytest
import torch

from commands import export_seq_classifier
from ozmi_train.models import CRNN_PRESETS, CRNNSeqAngleNet

WIDTHS = CRNN_PRESETS["small"]["widths"]


@pytest.mark.parametrize("steps,columns", [(48, 48), (96, 96)])
def test_columns_read_for_the_192_input(steps, columns):
    net = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=steps).eval()
    with torch.no_grad():
        f = net.cnn(torch.zeros(2, 3, 48, 192))
        logits = net(torch.zeros(2, 3, 48, 192))
    assert tuple(f.shape) == (2, WIDTHS[-1], 1, columns)
    assert tuple(logits.shape) == (2, 2)


def test_both_hold_the_same_parameters():
    a = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=48).state_dict()
    b = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=96).state_dict()
    assert {k: tuple(v.shape) for k, v in a.items()} == {k: tuple(v.shape) for k, v in b.items()}


@pytest.mark.parametrize("steps", [0, 24, 192])
def test_other_steps_are_refused(steps):
    with pytest.raises(ValueError, match="48 or 96"):
        CRNNSeqAngleNet(WIDTHS, hidden=8, steps=steps)


def test_export_ckpt_takes_the_checkpoints_steps(tmp_path):
    torch.manual_seed(0)
    net = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=96).eval()
    out = export_seq_classifier(net, tmp_path, steps=96)
    x = np.random.default_rng(3).normal(0, 1, (3, 3, 48, 192)).astype(np.float32)
    got = ort.InferenceSession(out).run(None, {"input": x})[0]
    fewer = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=48).eval()
    fewer.load_state_dict(net.state_dict())
    with torch.no_grad():
        want = net(torch.from_numpy(x)).numpy()
        at_48 = fewer(torch.from_numpy(x)).numpy()
    np.testing.assert_allclose(got, want, atol=1e-4)
    assert not np.allclose(at_48, want, atol=1e-3)  # the same weights read 48 steps otherwise
