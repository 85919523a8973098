"""The English recogniser with its middle convolutions split in two: its
start from a trained recogniser with whole ones, what it learns from a
teacher, its export and the refusals of train_rec."""
from __future__ import annotations

import math

import numpy as np
import onnxruntime as ort
import pytest
import torch

from commands import export_ckpt, run
from ozmi_train.export import export_recognizer
from ozmi_train.models import CRNN, CRNN_PRESETS, crnn_widths, separable_convs, split_crnn
from ozmi_train.onnx_state import onnx_tensors
from ozmi_train.train_rec import distill_loss
from ozmi_train.trainutil import feature_loss
from ozmi_train.trainutil import save

SMALL = CRNN_PRESETS["small"]


def whole_and_split(seed: int = 0):
    torch.manual_seed(seed)
    return CRNN(**SMALL).eval(), CRNN(**SMALL, separable=True).eval()


def test_split_recogniser_reads_a_line_into_the_same_columns():
    whole, split = whole_and_split()
    x = torch.rand(2, 3, 48, 320)
    with torch.no_grad():
        assert split.features(x).shape == whole.features(x).shape == (2, 80, SMALL["widths"][-1])
        assert split(x).shape == whole(x).shape == (2, 80, 97)
    grouped = [m.groups for m in split.modules() if isinstance(m, torch.nn.Conv2d) and m.groups > 1]
    assert grouped == list(SMALL["widths"][:5])
    assert crnn_widths(split.state_dict()) == SMALL["widths"]
    assert separable_convs(split.state_dict()) and not separable_convs(whole.state_dict())


def test_split_start_keeps_the_trained_lstm_and_ends():
    whole, split = whole_and_split()
    fresh = split_crnn(whole.state_dict(), split)
    assert fresh == ["cnn.2", "cnn.4", "cnn.5", "cnn.7", "cnn.8"]
    # Given the whole model's columns, the split one reads them exactly as it does.
    x = torch.rand(2, 3, 48, 320)
    with torch.no_grad():
        torch.testing.assert_close(split.read(whole.features(x)), whole(x))
        # The first convolution is the trained one too.
        torch.testing.assert_close(split.cnn[0](x), whole.cnn[0](x))


@pytest.mark.parametrize("start, message", [
    (lambda: CRNN(**SMALL, separable=True), "whole convolutions"),
    (lambda: CRNN(**CRNN_PRESETS["base"]), "the start's widths"),
    (lambda: CRNN(widths=SMALL["widths"], hidden=64), "the start's widths"),
])
def test_split_start_refuses_what_it_cannot_copy(start, message):
    with pytest.raises(ValueError, match=message):
        split_crnn(start().state_dict(), CRNN(**SMALL, separable=True))


def kl(p, q):
    return sum(a * math.log(a / b) for a, b in zip(p, q))


def test_distill_loss_is_the_mean_kl_over_the_columns():
    # Column one agrees; in column two the teacher says 0.25 / 0.75 and the
    # student even odds: KL 0.1308, so 0.0654 over the two columns.
    teacher = torch.tensor([[[1.0, 1.0], [0.0, math.log(3)]]])
    student = torch.tensor([[[1.0, 1.0], [0.0, 0.0]]])
    assert distill_loss(student, teacher, 1.0).item() == pytest.approx(kl([0.25, 0.75], [0.5, 0.5]) / 2, abs=1e-6)
    assert distill_loss(teacher, teacher, 2.0).item() == pytest.approx(0.0, abs=1e-7)


@pytest.mark.parametrize("scale", [0.01, 1.0, 50.0])
def test_feature_loss_is_relative_to_the_teachers_scale(scale):
    taught = torch.randn(2, 5, 8) * scale
    assert feature_loss(torch.zeros_like(taught), taught).item() == pytest.approx(1.0)
    assert feature_loss(taught, taught).item() == 0.0
    assert feature_loss(taught * 0.5, taught).item() == pytest.approx(0.25)


def test_export_ckpt_rebuilds_the_split_recogniser_from_its_weights(tmp_path):
    _, split = whole_and_split(seed=3)
    ck = str(tmp_path / "last.pt")
    save(ck, split, torch.optim.SGD(split.parameters(), lr=0.1), 5, 30.0)
    out = str(tmp_path / "recognition.onnx")
    export_ckpt("rec", ck, out)   # no --size: the widths come off the weights
    x = np.random.default_rng(1).random((2, 3, 48, 488), dtype=np.float32)
    got = ort.InferenceSession(out).run(None, {"input": x})[0]
    with torch.no_grad():
        np.testing.assert_allclose(got, split(torch.from_numpy(x)).numpy(), atol=1e-4)
    tensors = onnx_tensors(out)
    assert separable_convs(tensors) and crnn_widths(tensors) == SMALL["widths"]


def test_train_rec_splits_a_trained_file_and_learns_from_it(tmp_path):
    whole, _ = whole_and_split()
    start = str(tmp_path / "whole.onnx")
    export_recognizer(whole, start)
    out = str(tmp_path / "split.onnx")
    done = run("train_rec", "--size", "small", "--split-from", start, "--teacher", start, "--feature-weight", "1",
               "--budget-steps", "1", "--val-lines", "2", "--batch", "2", "--threads", "1",
               "--dir", str(tmp_path / "d"), "--export", out)
    assert done.returncode == 0, done.stderr
    log = (tmp_path / "d" / "train.log").read_text()
    assert "cnn.2, cnn.4, cnn.5, cnn.7, cnn.8 split in two" in log and "taught by" in log
    tensors = onnx_tensors(out)
    assert separable_convs(tensors)
    # A later run from the split file is a split recogniser without being told.
    again = run("train_rec", "--size", "small", "--init-from-onnx", out, "--budget-steps", "1", "--val-lines", "2",
                "--batch", "2", "--threads", "1", "--dir", str(tmp_path / "e"))
    assert again.returncode == 0, again.stderr
    assert "middle convolutions split" in (tmp_path / "e" / "train.log").read_text()


@pytest.mark.parametrize("args, message", [
    (["--split-from", "a.onnx", "--init-from-onnx", "b.onnx"], "one start at most"),
    (["--widen-from", "a.onnx", "--separable"], "split the widened model with --split-from"),
    (["--feature-weight", "1"], "need a --teacher"),
])
def test_train_rec_refuses_options_that_do_not_go_together(tmp_path, args, message):
    done = run("train_rec", *args, "--dir", str(tmp_path / "d"), "--budget-steps", "1")
    assert done.returncode == 2
    assert message in done.stderr


def test_train_rec_refuses_a_teacher_of_another_width_for_its_features(tmp_path):
    torch.manual_seed(0)
    teacher = str(tmp_path / "base.onnx")
    export_recognizer(CRNN(**CRNN_PRESETS["base"]).eval(), teacher)
    done = run("train_rec", "--size", "small", "--teacher", teacher, "--feature-weight", "1", "--budget-steps", "1",
               "--val-lines", "2", "--batch", "2", "--threads", "1", "--dir", str(tmp_path / "d"))
    assert done.returncode != 0
    assert "the teacher's last convolution gives 256 channels, this recogniser's 192" in done.stderr
