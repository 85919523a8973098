"""The classifier's reading loss: the targets it spells, the rows it skips,
checkpoints with a reader exporting as plain classifiers, and the reader's
vote on the orientation."""
from __future__ import annotations

import random

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch

from commands import export_ckpt, run
from ozmi_train.cls_reading import (CLASSES, SPACE, TURNED, ctc_frames, fold, reading_labels, reading_loss,
                                    vote_signs)
from ozmi_train.lines import LineSample
from ozmi_train.models import CRNN_PRESETS, CRNNSeqAngleNet
from ozmi_train.trainutil import save
from ozmi_train.train_cls import pair_batch

WIDTHS = CRNN_PRESETS["small"]["widths"]
# Classes worked out from the table by hand: "0"-"~" are 1-79 (ord - 47), space 95.
T, I, P, FOUR, TWO, SPACE = 37, 58, 65, 5, 3, 95


@pytest.mark.parametrize("text,turned,steps,want", [
    ("Tip 42", False, 48, [T, I, P, SPACE, FOUR, TWO]),
    # Backwards, each character in its turned form; the space stays itself.
    ("Tip 42", True, 48, [TWO + 95, FOUR + 95, SPACE, P + 95, I + 95, T + 95]),
    ("  Tip   42 ", False, 48, [T, I, P, SPACE, FOUR, TWO]),       # spaces as the recogniser reads them
    ("Đi", False, 48, [ord("D") - 47, I]),                         # Vietnamese folded to bare letters
    ("ườ", False, 48, [ord("u") - 47, ord("o") - 47]),
    ("Tip €5", False, 48, None),                                   # a character outside the table
    ("", False, 48, None),
    ("x" * 49, False, 96, None),                                   # 49 + 48 blanks between repeats > 96
    ("x" * 48, False, 96, [ord("x") - 47] * 48),                   # 48 + 47 = 95 columns: fits
    ("xy" * 24, False, 48, [ord("x") - 47, ord("y") - 47] * 24),   # 48 labels, no repeats: fits exactly
    ("xy" * 24 + "z", False, 48, None),
])
def test_reading_labels(text, turned, steps, want):
    assert reading_labels(text, turned, steps) == want


def test_tables_agree():
    assert TURNED == 95 and CLASSES == 191
    assert fold("Ánh sáng") == "Anh sang"
    assert ctc_frames([1, 1, 2, 2, 2]) == 8


def test_loss_skips_rows_without_target_and_prefers_the_spelled_line():
    steps = 8
    target = [T, I, P]
    right = torch.full((1, steps, CLASSES), -10.0)
    for t, k in enumerate([T, 0, I, 0, P, 0, 0, 0]):   # a path that spells "Tip"
        right[0, t, k] = 10.0
    turned = right.clone()
    turned[0, :, T], turned[0, :, T + TURNED] = right[0, :, T + TURNED], right[0, :, T]   # "T" read turned
    noise = torch.randn(1, steps, CLASSES) * 50   # what the skipped row holds must not matter
    good = reading_loss(torch.cat([right, noise]), [target, None])
    bad = reading_loss(torch.cat([turned, noise]), [target, None])
    assert good.item() < 0.01 < 5 < bad.item()
    assert reading_loss(torch.cat([right, noise]), [None, None]) is None


def test_pair_batch_targets_follow_the_rows():
    rng = np.random.default_rng(0)
    wide = LineSample(crop=rng.integers(0, 255, (20, 200, 3), dtype=np.uint8), text="Tip")
    short = LineSample(crop=rng.integers(0, 255, (20, 30, 3), dtype=np.uint8), text="42")
    x, y, targets = pair_batch([wide, short], random.Random(1), reading_steps=48)
    # wide: itself, turned, a stretch, turned (no text known); short: itself, turned.
    assert y.tolist() == [0, 1, 0, 1, 0, 1]
    assert targets == [[T, I, P], [P + 95, I + 95, T + 95], None, None, [FOUR, TWO], [TWO + 95, FOUR + 95]]
    assert len(pair_batch([short])) == 2


def test_reader_is_left_out_of_the_export(tmp_path):
    torch.manual_seed(0)
    net = CRNNSeqAngleNet(WIDTHS, hidden=8, reader=CLASSES).eval()
    x = torch.randn(3, 3, 48, 192)
    with torch.no_grad():
        f = net.columns(x)
        assert tuple(net.reader(f).shape) == (3, 48, CLASSES)
        want = net(x).numpy()
    ck = str(tmp_path / "last.pt")
    save(ck, net, torch.optim.SGD(net.parameters(), lr=0.1), 10, 60.0, {"best": (0.9, 0), "steps": 48})
    out = str(tmp_path / "classification.onnx")
    export_ckpt("cls-seq", ck, out)
    got = ort.InferenceSession(out).run(None, {"input": x.numpy()})[0]
    np.testing.assert_allclose(got, want, atol=1e-4)
    names = [t.name for t in onnx.load(out).graph.initializer]
    assert "head.1.weight" in names and not any(n.startswith("reader") for n in names)


@pytest.mark.parametrize("alone", [False, True])
def test_reader_alone_leaves_the_classifier_gradients_as_without_it(alone):
    from ozmi_train.train_cls import batch_loss
    torch.manual_seed(1)
    net = CRNNSeqAngleNet(WIDTHS, hidden=8, reader=CLASSES).eval()   # no dropout: the two passes agree
    x, y = torch.randn(2, 3, 48, 192), torch.tensor([0, 1])
    targets = [[T, I, P], [P + 95, I + 95, T + 95]]

    def grads(*args, **kw):
        net.zero_grad()
        loss, reading = batch_loss(net, x, y, *args, **kw)
        loss.backward()
        return loss, reading, {k: p.grad.clone() for k, p in net.named_parameters() if p.grad is not None}

    plain, none, g_plain = grads()
    loss, reading, g = grads(targets, 0.5, alone=alone)
    assert none is None and reading.item() > 0
    torch.testing.assert_close(loss, plain + 0.5 * reading)
    assert g["reader.weight"].abs().sum() > 0
    cnn_same = torch.allclose(g["cnn.0.0.weight"], g_plain["cnn.0.0.weight"])
    assert cnn_same == alone   # alone, the reading reaches the reader only


def test_vote_signs():
    signs = vote_signs()
    assert signs.shape == (CLASSES,)
    assert signs[0] == 0 and signs[SPACE] == 0                  # blank and space: no way up
    assert signs[T] == -1 and signs[T + TURNED] == 1
    assert int((signs == -1).sum()) == 94 and int((signs == 1).sum()) == 95   # 95 characters less the space


def _voting_checkpoint(tmp_path, reader=CLASSES):
    torch.manual_seed(2)
    net = CRNNSeqAngleNet(WIDTHS, hidden=8, reader=reader).eval()
    ck = str(tmp_path / "last.pt")
    save(ck, net, torch.optim.SGD(net.parameters(), lr=0.1), 10, 60.0, {"best": (0.9, 0), "steps": 48})
    return net, ck


def test_the_vote_moves_only_the_180_logit(tmp_path):
    net, _ = _voting_checkpoint(tmp_path)
    x = torch.randn(4, 3, 48, 192)
    with torch.no_grad():
        plain = net(x).numpy()
        reads = torch.softmax(net.reader(net.columns(x)), -1).numpy()    # N, 48, CLASSES
        voted = net.with_vote(0.7)(x).numpy()
    turned, upright = reads[:, :, TURNED + 1:].sum((1, 2)), reads[:, :, 1:TURNED].sum((1, 2))
    np.testing.assert_allclose(voted[:, 0], plain[:, 0], atol=1e-6)
    np.testing.assert_allclose(voted[:, 1], plain[:, 1] + 0.7 * (turned - upright), atol=1e-4)
    with pytest.raises(ValueError, match="no vote"):
        CRNNSeqAngleNet(WIDTHS, hidden=8).with_vote(0.7)


def test_export_ckpt_keeps_a_voting_reader(tmp_path):
    net, ck = _voting_checkpoint(tmp_path)
    out = str(tmp_path / "classification.onnx")
    assert "the reader's vote x 0.7" in export_ckpt("cls-seq", ck, out, "--reader-vote", "0.7")
    x = torch.randn(3, 3, 48, 192)
    with torch.no_grad():
        want = net.with_vote(0.7)(x).numpy()
    np.testing.assert_allclose(ort.InferenceSession(out).run(None, {"input": x.numpy()})[0], want, atol=1e-4)
    _, plain_ck = _voting_checkpoint(tmp_path, reader=0)
    done = run("export_ckpt", "cls-seq", plain_ck, out, "--reader-vote", "0.7")
    assert done.returncode != 0 and "holds no reader" in done.stderr


@pytest.mark.parametrize("detach", [False, True])
def test_training_with_the_vote(detach):
    """Trained with a vote, the loss is the cross-entropy of the voted logits,
    the same forward() gives; detached, the reader learns from its reading
    alone, exactly as in a model without a vote."""
    from ozmi_train.train_cls import batch_loss
    torch.manual_seed(3)
    net = CRNNSeqAngleNet(WIDTHS, hidden=8, reader=CLASSES).eval()
    x, y = torch.randn(2, 3, 48, 192), torch.tensor([0, 1])
    targets = [[T, I, P], [P + 95, I + 95, T + 95]]

    def reader_grad(**kw):
        net.zero_grad()
        loss, reading = batch_loss(net, x, y, targets, 0.5, **kw)
        loss.backward()
        return loss, reading, net.reader.weight.grad.clone()

    _, _, plain = reader_grad()
    net.with_vote(0.7)
    loss, reading, voted = reader_grad(detach_vote=detach)
    with torch.no_grad():
        want = torch.nn.functional.cross_entropy(net(x), y) + 0.5 * reading
    torch.testing.assert_close(loss.detach(), want)
    assert torch.allclose(voted, plain) == detach


def test_export_ckpt_keeps_the_vote_a_head_was_trained_with(tmp_path):
    net, _ = _voting_checkpoint(tmp_path)
    ck = str(tmp_path / "voted.pt")
    save(ck, net, torch.optim.SGD(net.parameters(), lr=0.1), 10, 60.0, {"best": (0.9, 0), "steps": 48, "vote": 0.5})
    out = str(tmp_path / "classification.onnx")
    done = run("export_ckpt", "cls-seq", ck, out)
    assert done.returncode != 0 and "trained with a vote of 0.5" in done.stderr
    assert "the reader's vote x 0.5" in export_ckpt("cls-seq", ck, out, "--reader-vote", "0.5")


def test_a_logit_scale_and_shift_reach_the_head_and_the_vote_not_the_reader(tmp_path):
    from ozmi_train.export import fold_logit_scale
    net, _ = _voting_checkpoint(tmp_path)
    net.with_vote(0.7)
    x = torch.randn(3, 3, 48, 192)
    with torch.no_grad():
        want = 1.5 * net(x) + torch.tensor([0.0, 0.5])
        folded = fold_logit_scale(net, 1.5, 0.5)
        got = folded(x)
        reads = folded.reader(folded.columns(x))
        torch.testing.assert_close(reads, net.reader(net.columns(x)))
    torch.testing.assert_close(got, want, atol=1e-4, rtol=1e-4)
