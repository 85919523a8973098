"""The sequence classifier with its convolutions split in two: what it reads,
how its widths are read back off its weights, its export, and the refusals
of the tools that only know whole convolutions."""
from __future__ import annotations

import numpy as np
import onnxruntime as ort
import pytest
import torch

from commands import export_seq_classifier, run
from ozmi_train.export import export_classifier
from ozmi_train.models import (CRNN_PRESETS, CRNNSeqAngleNet, conv_widths, narrow_seq_classifier, separable_convs,
                               split_crnn, widen_seq_classifier)
from ozmi_train.onnx_state import onnx_tensors
from ozmi_train.train_cls import seq_classifier_state

WIDTHS = CRNN_PRESETS["small"]["widths"]


def grouped_convs(net: torch.nn.Module) -> list:
    return [m for m in net.modules() if isinstance(m, torch.nn.Conv2d) and m.groups > 1]


@pytest.mark.parametrize("steps", [48, 96])
def test_reads_the_crop_as_the_whole_one_does(steps):
    whole = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=steps).eval()
    split = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=steps, separable=True).eval()
    x = torch.rand(2, 3, 48, 192)
    with torch.no_grad():
        assert split.cnn(x).shape == whole.cnn(x).shape == (2, WIDTHS[-1], 1, steps)
        assert split(x).shape == (2, 2)
    # Five of the seven convolutions are split: one 3 x 3 filter per channel each.
    assert [m.groups for m in grouped_convs(split)] == list(WIDTHS[:5])
    assert grouped_convs(whole) == []


@pytest.mark.parametrize("separable", [False, True])
def test_widths_and_kind_are_read_back_off_the_weights(separable):
    widths = (16, 32, 48, 64, 96, 96, 160)
    state = CRNNSeqAngleNet(widths, hidden=8, separable=separable).state_dict()
    assert conv_widths(state) == widths
    assert separable_convs(state) is separable


def test_export_ckpt_rebuilds_the_split_classifier(tmp_path):
    torch.manual_seed(0)
    net = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=96, separable=True).eval()
    out = export_seq_classifier(net, tmp_path, steps=96)
    x = np.random.default_rng(3).normal(0, 1, (6, 3, 48, 192)).astype(np.float32)
    got = ort.InferenceSession(out).run(None, {"input": x})[0]
    with torch.no_grad():
        want = net(torch.from_numpy(x)).numpy()
    np.testing.assert_allclose(got, want, atol=1e-4)
    # The exported file starts a run (or a teacher) as the same classifier.
    again = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=96, separable=True).eval()
    again.load_state_dict(seq_classifier_state(out))
    with torch.no_grad():
        np.testing.assert_allclose(again(torch.from_numpy(x)).numpy(), want, atol=1e-5)
    assert separable_convs(onnx_tensors(out))


def test_narrowing_and_widening_refuse_split_convolutions():
    split = CRNNSeqAngleNet(WIDTHS, hidden=8, separable=True)
    whole = CRNNSeqAngleNet(WIDTHS, hidden=8)
    with pytest.raises(ValueError, match="split in two"):
        narrow_seq_classifier(split.state_dict(), CRNNSeqAngleNet(WIDTHS, hidden=8))
    with pytest.raises(ValueError, match="split in two"):
        narrow_seq_classifier(whole.state_dict(), CRNNSeqAngleNet(WIDTHS, hidden=8, separable=True))
    with pytest.raises(ValueError, match="split in two"):
        widen_seq_classifier(split.state_dict(), CRNNSeqAngleNet(WIDTHS, hidden=16, separable=True))


@pytest.mark.parametrize("extra, message", [
    (["--separable", "--arch", "crnn-seq", "--narrow-from", "x.onnx"], "--separable applies to --arch crnn-seq"),
    (["--separable", "--arch", "crnn"], "--separable applies to --arch crnn-seq"),
    (["--arch", "crnn-seq", "--split-from", "x.onnx"], "--split-from makes a --separable classifier"),
    (["--arch", "crnn-seq", "--steps", "96", "--feature-weight", "1"], "--feature-weight needs a --teacher"),
    (["--arch", "crnn-seq", "--feature-weight", "1", "--teacher", "x.onnx"], "--feature-weight needs a --teacher"),
])
def test_train_cls_refuses_a_split_start_it_cannot_make(tmp_path, extra, message):
    done = run("train_cls", "--dir", str(tmp_path / "d"), "--budget-steps", "1", *extra)
    assert done.returncode == 2
    assert message in done.stderr


def test_split_classifier_keeps_the_trained_lstm_and_head():
    torch.manual_seed(0)
    whole = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=96).eval()
    split = CRNNSeqAngleNet(WIDTHS, hidden=8, steps=96, reader=5, separable=True).eval()
    assert split_crnn(whole.state_dict(), split) == ["cnn.2", "cnn.4", "cnn.5", "cnn.7", "cnn.8"]
    x = torch.rand(3, 3, 48, 192)
    with torch.no_grad():
        # Given the whole classifier's convolutions' output, the split one answers as it does.
        columns = split.rnn(whole.cnn(x).squeeze(2).permute(0, 2, 1))[0]
        torch.testing.assert_close(split.logits(columns), whole(x))


def test_train_cls_splits_a_trained_classifier_and_learns_its_features(tmp_path):
    torch.manual_seed(0)
    start = str(tmp_path / "whole.onnx")
    export_classifier(CRNNSeqAngleNet(WIDTHS, hidden=48, steps=96).eval(), start)
    out = str(tmp_path / "split.onnx")
    done = run("train_cls", "--arch", "crnn-seq", "--steps", "96", "--separable", "--split-from", start,
               "--teacher", start, "--feature-weight", "1", "--read-weight", "0.5", "--budget-steps", "1",
               "--val-lines", "4", "--batch", "4", "--threads", "1", "--dir", str(tmp_path / "d"), "--export", out)
    assert done.returncode == 0, done.stderr
    assert "cnn.2, cnn.4, cnn.5, cnn.7, cnn.8 split in two" in (tmp_path / "d" / "train.log").read_text()
    assert separable_convs(onnx_tensors(out))
