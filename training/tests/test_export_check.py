"""The export check: rounding noise at the logits' scale passes, a different model does not."""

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
