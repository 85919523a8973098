"""The export check: rounding noise at the logits' scale passes, a different model does not; export_ckpt's weight mean."""

import numpy as np
import pytest
import torch

from ozmi_train import export


class Scaled(torch.nn.Module):
    def __init__(self, scale: float, nudge: float = 0.0):
        super().__init__()
        self.scale, self.nudge = scale, nudge

    def forward(self, x):
        return x.mean(dim=(1, 2)) * self.scale + self.nudge


@pytest.mark.parametrize("scale, nudge, ok", [
    (1.0, 0.0, True),
    (1000.0, 0.004, True),   # 4e-3 off logits near 1000: rounding at that scale
    (1.0, 0.004, False),     # the same 4e-3 off logits near 1: a real difference
    (1000.0, 20.0, False),   # 2 % off: a wrong file
])
def test_check_tolerance_follows_the_logits_scale(tmp_path, scale, nudge, ok):
    path = str(tmp_path / "m.onnx")
    x = torch.zeros(1, 3, 8, 16)
    export._export(Scaled(scale), x, path, {"input": {0: "n"}, "output": {0: "n"}}, checks=[])
    # The file holds the un-nudged model; the check compares it with the nudged one.
    want = Scaled(scale, nudge)
    if ok:
        export._check(want, path, [(2, 3, 8, 16)])
    else:
        with pytest.raises(RuntimeError, match="differs from torch"):
            export._check(want, path, [(2, 3, 8, 16)])


def test_weight_mean_exports_one_recogniser_with_the_mean_of_a_checkpoint_and_an_export(tmp_path):
    # Member A as an exported file (a shipped start), member B as a checkpoint.
    import onnxruntime as ort
    from commands import export_ckpt, run
    from ozmi_train.models import CRNN, CRNN_PRESETS
    from ozmi_train.trainutil import save

    nets = []
    for seed in (0, 1):
        torch.manual_seed(seed)
        net = CRNN(**CRNN_PRESETS["small"]).eval()
        path = str(tmp_path / f"m{seed}.pt")
        save(path, net, torch.optim.SGD(net.parameters(), lr=0.1), 5, 30.0)
        nets.append((net, path))
    start = str(tmp_path / "start.onnx")
    export_ckpt("rec", nets[0][1], start, "--size", "small")
    out = str(tmp_path / "recognition.onnx")
    export_ckpt("rec", nets[1][1], out, "--size", "small", "--also", start, "--weight-mean")
    a, b = nets[0][0].state_dict(), nets[1][0].state_dict()
    mean = CRNN(**CRNN_PRESETS["small"]).eval()
    mean.load_state_dict({k: (a[k] + b[k]) / 2 if a[k].is_floating_point() else b[k] for k in a})
    x = torch.rand(2, 3, 48, 320)
    with torch.no_grad():
        want = mean(x).numpy()
    got = ort.InferenceSession(out).run(None, {"input": x.numpy()})[0]
    np.testing.assert_allclose(got, want, atol=1e-4)
    # The members' logits alone are for the classifiers; a mean needs members.
    assert "applies to the classifiers only" in run("export_ckpt", "rec", nets[1][1], out, "--also", start).stderr
    assert "needs the other members" in run("export_ckpt", "rec", nets[1][1], out, "--weight-mean").stderr
