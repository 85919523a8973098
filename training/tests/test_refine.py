"""The detector's refining branch: a refined net made from a trained detector
file computes that file's map, and the branch then learns."""
from __future__ import annotations

import numpy as np
import onnxruntime as ort
import torch

from ozmi_train.export import export_detector
from ozmi_train.models import DBNet
from ozmi_train.onnx_state import load_from_onnx

TINY = dict(widths=(8, 8, 16, 16, 16), inner=8)


def trained_like(seed=5):
    """A tiny detector with random parameters and statistics, as if trained."""
    torch.manual_seed(seed)
    net = DBNet(**TINY)
    with torch.no_grad():
        for name, t in list(net.named_parameters()) + list(net.named_buffers()):
            if "running_var" in name:
                t.copy_(torch.rand_like(t) + 0.5)
            elif t.is_floating_point():
                t.add_(0.1 * torch.randn_like(t))
    return net.eval()


def page(seed=0, h=64, w=96):
    return torch.from_numpy(np.random.default_rng(seed).normal(0, 1, (1, 3, h, w)).astype(np.float32))


def test_refined_net_from_a_plain_file_computes_its_map(tmp_path):
    path = str(tmp_path / "detection.onnx")
    export_detector(trained_like(), path)
    refined = DBNet(**TINY, refine=True)
    fresh = load_from_onnx(refined, [path], prefix="net.", optional=("refine.",))
    assert fresh and all(k.startswith("refine.") for k in fresh)
    refined.eval()
    x = page()
    want = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"input": x.numpy()})[0]
    with torch.no_grad():
        got = torch.sigmoid(refined(x)).numpy()
    np.testing.assert_allclose(got, want, atol=1e-5)
    # And the refined file exports with the same contract: [1, 1, H, W] probabilities.
    out = str(tmp_path / "refined.onnx")
    export_detector(refined, out)
    again = ort.InferenceSession(out, providers=["CPUExecutionProvider"]).run(None, {"input": x.numpy()})[0]
    assert again.shape == (1, 1, 64, 96)
    np.testing.assert_allclose(again, want, atol=1e-5)


def test_branch_learns_from_zero():
    net = DBNet(**TINY, refine=True).train()
    opt = torch.optim.SGD(net.parameters(), lr=0.1)
    x, target = page(1), torch.zeros(1, 1, 64, 96)
    target[..., 20:30, 10:80] = 1.0
    loss = torch.nn.functional.binary_cross_entropy_with_logits(net(x), target)
    loss.backward()
    # The zero last convolution still gets a gradient, so the branch can grow.
    assert net.refine[1].weight.grad.abs().sum() > 0
    opt.step()
    with torch.no_grad():
        assert net.refine[1].weight.abs().sum() > 0
