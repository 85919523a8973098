"""Averaging the weights of checkpoints of one run."""
from __future__ import annotations

import pytest
import torch

from ozmi_train import average_ckpt
from ozmi_train.models import CRNN, CRNN_PRESETS
from ozmi_train.trainutil import save


def test_floats_are_averaged_and_counters_taken_from_the_last():
    a = {"w": torch.tensor([1.0, -2.0]), "bn.num_batches_tracked": torch.tensor(10)}
    b = {"w": torch.tensor([3.0, 4.0]), "bn.num_batches_tracked": torch.tensor(30)}
    out = average_ckpt.average_states([a, b])
    assert torch.equal(out["w"], torch.tensor([2.0, 1.0]))
    assert out["bn.num_batches_tracked"].item() == 30
    assert out["w"].dtype == torch.float32


@pytest.mark.parametrize("other, message", [
    ({"w": torch.zeros(2), "extra": torch.zeros(1)}, "other tensors"),
    ({"w": torch.zeros(3)}, "shape"),
])
def test_checkpoints_of_different_models_are_refused(other, message):
    with pytest.raises(ValueError, match=message):
        average_ckpt.average_states([{"w": torch.zeros(2)}, other])


def test_nothing_to_average_is_refused():
    with pytest.raises(ValueError):
        average_ckpt.average_states([])


def test_averaged_file_loads_like_a_training_checkpoint(tmp_path):
    torch.manual_seed(0)
    models = [CRNN(**CRNN_PRESETS["small"]) for _ in range(2)]
    paths = []
    for i, m in enumerate(models):
        opt = torch.optim.AdamW(m.parameters())
        paths.append(str(tmp_path / f"c{i}.pt"))
        save(paths[-1], m, opt, step=100 * (i + 1), elapsed=60.0 * (i + 1))
    out = tmp_path / "avg" / "best.pt"
    average_ckpt.average_files(paths, str(out))

    ck = torch.load(out, map_location="cpu", weights_only=False)
    assert ck["step"] == 200 and ck["elapsed"] == 120.0 and ck["extra"]["averaged"] == paths
    merged = CRNN(**CRNN_PRESETS["small"])
    merged.load_state_dict(ck["model"])  # the trainers' own loader path
    s0, s1 = models[0].state_dict(), models[1].state_dict()
    differing = [k for k in s0 if s0[k].is_floating_point() and not torch.equal(s0[k], s1[k])]
    assert differing  # two random initialisations
    for k in differing:
        assert torch.allclose(merged.state_dict()[k], (s0[k] + s1[k]) / 2)
