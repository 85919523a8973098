"""Scaling the classifier's logits: the fold into the last layer, the exported
file the engine reads, and the turn rule that picks the scale; and the
detector's map shift, folded the same way."""
from __future__ import annotations

import math

import numpy as np
import pytest
import torch

from ozmi_train.eval_classifier import turned_at_scale
from ozmi_train.export import export_classifier, fold_logit_scale, fold_map_shift
from ozmi_train.models import CRNN_PRESETS, AngleNet, CRNNAngleNet, CRNNSeqAngleNet, DBNet


def crops(n=3, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).normal(0, 1, (n, 3, 48, 192)).astype(np.float32))


@pytest.mark.parametrize("make", [AngleNet, lambda: CRNNAngleNet(CRNN_PRESETS["small"]["widths"]),
                                  lambda: CRNNSeqAngleNet(CRNN_PRESETS["small"]["widths"])],
                         ids=["anglenet", "crnn", "crnn-seq"])
@pytest.mark.parametrize("scale", [0.5, 1.5, 3.0])
def test_fold_multiplies_logits_and_leaves_the_model_alone(make, scale):
    torch.manual_seed(1)
    model = make().eval()
    x = crops()
    with torch.no_grad():
        before = model(x)
        scaled = fold_logit_scale(model, scale).eval()(x)
        after = model(x)
    torch.testing.assert_close(scaled, before * scale, rtol=1e-5, atol=1e-5)
    # The original is a copy's source, not changed in place.
    torch.testing.assert_close(after, before)


@pytest.mark.parametrize("scale, shift", [(1.0, 0.5), (2.0, -1.0)])
def test_fold_shift_raises_the_180_logit_after_scaling(scale, shift):
    torch.manual_seed(4)
    model = CRNNAngleNet(CRNN_PRESETS["small"]["widths"]).eval()
    x = crops()
    with torch.no_grad():
        want = model(x) * scale + torch.tensor([0.0, shift])
        got = fold_logit_scale(model, scale, shift).eval()(x)
    torch.testing.assert_close(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("scale", [0.0, -1.0])
def test_fold_rejects_a_scale_that_is_not_positive(scale):
    with pytest.raises(ValueError, match="positive"):
        fold_logit_scale(AngleNet(), scale)


def test_exported_file_carries_the_scale(tmp_path):
    ort = pytest.importorskip("onnxruntime")
    torch.manual_seed(2)
    model = CRNNAngleNet(CRNN_PRESETS["small"]["widths"]).eval()
    path = str(tmp_path / "classification.onnx")
    export_classifier(fold_logit_scale(model, 2.0), path)
    x = crops(2, seed=3)
    got = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(["output"], {"input": x.numpy()})[0]
    with torch.no_grad():
        want = 2.0 * model(x).numpy()
    np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3)


def softmax_report(margin):
    """What the engine reports for logit(180) - logit(0) = margin: the winning label and its score."""
    p180 = 1.0 / (1.0 + math.exp(-margin))
    return ("180", p180) if p180 >= 0.5 else ("0", 1.0 - p180)


@pytest.mark.parametrize("margin, scale, shift, turned", [
    # ln(0.98 / 0.02) = 3.8918 is the margin the engine needs.
    (4.0, 1.0, 0.0, True),
    (3.8, 1.0, 0.0, False),
    (2.6, 1.5, 0.0, True),      # 3.90 after scaling
    (2.59, 1.5, 0.0, False),    # 3.885
    (2.0, 2.0, 0.0, True),      # 4.0
    (-5.0, 4.0, 0.0, False),    # "0" wins: never turned, however large the scale
    (0.0, 10.0, 0.0, False),
    (3.0, 1.0, 1.0, True),      # 4.0 with the bias
    (-0.5, 1.0, 4.5, True),     # "0" won by 0.5; the bias overturns it: 4.0
    (-0.5, 2.0, 4.5, False),    # -1.0 + 4.5 = 3.5
])
def test_turn_rule_at_a_scale_and_shift(margin, scale, shift, turned):
    label, score = softmax_report(margin)
    assert turned_at_scale(label, score, scale, shift) is turned


@pytest.mark.parametrize("label, score", [("180", 0.99), ("180", 0.98), ("180", 0.5), ("0", 0.99), ("0", 0.6)])
def test_scale_one_is_the_engine_rule(label, score):
    assert turned_at_scale(label, score, 1.0) == (label == "180" and score > 0.98)


@pytest.mark.parametrize("refine", [False, True], ids=["plain", "refined"])
@pytest.mark.parametrize("shift", [-0.5, 0.7])
def test_map_shift_adds_to_every_cells_logit(refine, shift):
    torch.manual_seed(2)
    model = DBNet((8, 8, 16, 16, 16), inner=8, refine=refine).eval()
    if refine:  # a branch that is no longer zero, so its path counts too
        torch.nn.init.normal_(model.refine[1].weight, std=0.1)
    x = torch.from_numpy(np.random.default_rng(3).normal(0, 1, (1, 3, 64, 96)).astype(np.float32))
    with torch.no_grad():
        before = model(x)
        shifted = fold_map_shift(model, shift).eval()(x)
        after = model(x)
    torch.testing.assert_close(shifted, before + shift, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(after, before)
    # At the engine's threshold: a cell at probability 0.85 (logit 1.735) stays
    # above 0.8 (logit 1.386) after +0.7 and falls below it after -0.5.
    assert (torch.sigmoid(torch.tensor(math.log(0.85 / 0.15) + shift)) > 0.8) == (shift > 0)


def test_map_shift_refuses_a_classifier():
    with pytest.raises(ValueError, match="map shift"):
        fold_map_shift(AngleNet(), -0.5)


def test_export_ckpt_shifts_an_exported_detector(tmp_path):
    # The shipped detector has no checkpoint beside it: the tool reads the
    # exported file (the net sits in it as "net."), and only the last bias moves.
    from commands import export_ckpt
    from ozmi_train.export import export_detector
    from ozmi_train.onnx_state import onnx_tensors
    torch.manual_seed(4)
    src, out = str(tmp_path / "detection.onnx"), str(tmp_path / "shifted.onnx")
    export_detector(DBNet().eval(), src)
    export_ckpt("det", src, out, "--map-shift", "-0.5")
    a, b = onnx_tensors(src), onnx_tensors(out)
    assert set(a) == set(b)
    for key in a:
        want = np.asarray(a[key]) - 0.5 if key == "net.head.4.bias" else np.asarray(a[key])
        np.testing.assert_allclose(np.asarray(b[key]), want, rtol=0, atol=1e-6, err_msg=key)
