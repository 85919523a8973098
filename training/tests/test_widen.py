"""Widening a trained recogniser's LSTM: the wider model starts out computing
exactly what the trained one computed, and it can learn from there. Narrowing
a classifier's convolutions: the channels that carry its logits are kept."""
from __future__ import annotations

import numpy as np
import pytest
import torch

from ozmi_train.models import (CRNN, CRNN_PRESETS, CRNNSeqAngleNet, conv_widths, narrow_seq_classifier, widen_crnn,
                               widen_seq_classifier)

WIDTHS = CRNN_PRESETS["small"]["widths"]


def lines(n=2, width=96, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).normal(0, 1, (n, 3, 48, width)).astype(np.float32))


def trained_like(hidden, seed=3, make=lambda h: CRNN(widths=WIDTHS, hidden=h)):
    """A small model whose every parameter and running statistic is random, so
    no weight that the widening copies is a default (zero bias, unit norm)."""
    torch.manual_seed(seed)
    model = make(hidden)
    with torch.no_grad():
        for name, t in list(model.named_parameters()) + list(model.named_buffers()):
            if "running_var" in name:
                t.copy_(torch.rand_like(t) + 0.5)
            elif t.is_floating_point():
                t.add_(0.1 * torch.randn_like(t))
    return model.eval()


WIDER_CONVS = (16, 32, 64, 96, 160, 160, 256)   # the middle and last layers grown, as "broad" does


@pytest.mark.parametrize("old_h, new_h, new_widths", [
    (8, 8, WIDTHS), (8, 13, WIDTHS), (96, 160, WIDTHS),   # the LSTM alone
    (8, 8, WIDER_CONVS),                                 # the convolutions alone
    (8, 13, (17, 32, 65, 64, 129, 128, 193)),            # one channel more in every other layer, and both
])
def test_widened_model_reads_like_the_trained_one(old_h, new_h, new_widths):
    small = trained_like(old_h)
    wide = CRNN(widths=new_widths, hidden=new_h)
    widen_crnn(small.state_dict(), wide)
    wide.eval()
    for width in (32, 200):
        x = lines(width=width, seed=width)
        with torch.no_grad():
            torch.testing.assert_close(wide(x), small(x), rtol=1e-4, atol=1e-4)


def test_new_units_receive_gradients():
    small = trained_like(8)
    wide = CRNN(widths=WIDTHS, hidden=12)
    widen_crnn(small.state_dict(), wide)
    wide.train()
    wide(lines()).logsumexp(-1).sum().backward()
    # The output layer's columns for the new forward units (8..11) start at zero
    # and must move; so must the second layer's recurrent weights into old units
    # from new ones.
    assert wide.fc.weight.grad[:, 8:12].abs().sum() > 0
    assert wide.rnn.weight_hh_l1.grad[:8, 8:12].abs().sum() > 0


def test_new_channels_receive_gradients():
    # A new channel starts out read with zero weight by every old channel of
    # the layer above; those weights must move, or the channel stays dead.
    small = trained_like(8)
    wide = CRNN(widths=WIDER_CONVS, hidden=8)
    widen_crnn(small.state_dict(), wide)
    wide.train()
    wide(lines()).logsumexp(-1).sum().backward()
    # cnn.7 reads the 64 -> 96 channels of cnn.5; the LSTM reads 192 -> 256
    assert wide.cnn[7][0].weight.grad[:128, 64:96].abs().sum() > 0
    assert wide.rnn.weight_ih_l0.grad[:, 192:].abs().sum() > 0


@pytest.mark.parametrize("other, message", [
    (dict(widths=(16, 32, 48, 64, 128, 128, 192), hidden=8), "cannot widen the convolution cnn.4.0.weight"),
    (dict(widths=WIDTHS, hidden=4), "cannot widen an LSTM"),
])
def test_widening_refuses_models_that_do_not_fit(other, message):
    with pytest.raises(ValueError, match=message):
        widen_crnn(trained_like(8).state_dict(), CRNN(**other))


def test_widening_from_an_exported_onnx_file(tmp_path):
    # The shipped recognition.onnx is the only copy of a trained model that is
    # sure to survive to the next machine: widening must start from it and
    # still read exactly like it.
    pytest.importorskip("onnx")
    from ozmi_train.export import export_recognizer
    from ozmi_train import train_rec

    small = trained_like(8)
    path = str(tmp_path / "recognition.onnx")
    export_recognizer(small, path)
    small.eval()
    state = train_rec.narrower_state(path)   # widths read off the file
    wide = CRNN(widths=WIDER_CONVS, hidden=13)
    widen_crnn(state, wide)
    wide.eval()
    x = lines(width=120, seed=5)
    with torch.no_grad():
        torch.testing.assert_close(wide(x), small(x), rtol=1e-4, atol=1e-4)


def test_runs_with_one_init_seed_widen_into_one_model():
    # Runs averaged after widening must share their new units' starting
    # weights; their own seeds must still drive everything else they draw.
    from ozmi_train import train_rec

    small = trained_like(8).state_dict()
    preset = dict(widths=WIDTHS, hidden=13)

    def widened(run_seed, init_seed):
        torch.manual_seed(run_seed)
        model = train_rec.new_model(preset, init_seed)
        widen_crnn(small, model)
        return model.state_dict(), torch.rand(3)

    a, next_a = widened(84, 7)
    b, next_b = widened(85, 7)
    c, _ = widened(85, None)
    for name in a:
        torch.testing.assert_close(a[name], b[name], rtol=0, atol=0)
    # Without an init seed the run's seed picks the new units: rows 8-12 of
    # each gate block are new.
    assert not torch.equal(a["rnn.weight_ih_l0"][8:13], c["rnn.weight_ih_l0"][8:13])
    torch.manual_seed(85)
    torch.testing.assert_close(next_b, torch.rand(3), rtol=0, atol=0)
    assert not torch.equal(next_a, next_b)


def trained_like_classifier(hidden, seed=4):
    return trained_like(hidden, seed, make=lambda h: CRNNSeqAngleNet(WIDTHS, hidden=h))


@pytest.mark.parametrize("old_h, new_h", [(6, 6), (6, 11), (48, 96)])
def test_widened_classifier_gives_the_trained_logits(old_h, new_h):
    # The head pools the LSTM's outputs by mean and by maximum: four runs of
    # units, each of which must keep its trained columns.
    small = trained_like_classifier(old_h)
    wide = CRNNSeqAngleNet(WIDTHS, hidden=new_h)
    widen_seq_classifier(small.state_dict(), wide)
    wide.eval()
    x = lines(n=3, width=192, seed=new_h)
    with torch.no_grad():
        torch.testing.assert_close(wide(x), small(x), rtol=1e-4, atol=1e-4)
    # and the new units learn: their head columns get gradients
    wide.train()
    wide(x).sum().backward()
    if new_h > old_h:
        assert wide.head[1].weight.grad[:, old_h:new_h].abs().sum() > 0


def test_widened_classifier_from_an_exported_onnx_file(tmp_path):
    pytest.importorskip("onnx")
    from ozmi_train.export import export_classifier
    from ozmi_train import train_cls

    small = trained_like_classifier(6)
    path = str(tmp_path / "classification.onnx")
    export_classifier(small, path)
    state = train_cls.seq_classifier_state(path)
    assert state["rnn.weight_hh_l0"].shape[1] == 6
    wide = CRNNSeqAngleNet(WIDTHS, hidden=10)
    widen_seq_classifier(state, wide)
    wide.eval()
    x = lines(n=2, width=192, seed=9)
    with torch.no_grad():
        torch.testing.assert_close(wide(x), small(x), rtol=1e-4, atol=1e-4)
    with pytest.raises(ValueError, match="cannot widen"):
        widen_seq_classifier(state, CRNNSeqAngleNet(WIDTHS, hidden=4))


SLIM = (9, 20, 40, 33, 70, 64, 100)   # every layer narrowed, some by one channel only


def with_dead_channels(model: CRNNSeqAngleNet, widths) -> CRNNSeqAngleNet:
    """`model` with, in every layer beyond the first `widths` channels' worth,
    channels whose batch norm outputs zero (gamma = beta = 0): they pass on
    nothing, so a model without them computes the same logits. The dead ones
    are spread over each layer, not kept at its end, and the live ones have
    |gamma| of at least 0.5."""
    g = torch.Generator().manual_seed(5)
    with torch.no_grad():
        for i, keep in zip((0, 2, 4, 5, 7, 8, 10), widths):
            bn = model.cnn[i][1]
            n = bn.weight.numel()
            dead = torch.randperm(n, generator=g)[:n - keep]
            bn.weight.copy_(torch.sign(bn.weight) * (bn.weight.abs() + 0.5))
            bn.weight[dead] = 0.0
            bn.bias[dead] = 0.0
    return model


def test_narrowed_classifier_keeps_the_channels_that_carry_the_logits():
    big = with_dead_channels(trained_like_classifier(6), SLIM)
    slim = CRNNSeqAngleNet(SLIM, hidden=6)
    narrow_seq_classifier(big.state_dict(), slim)
    slim.eval()
    assert conv_widths(slim.state_dict()) == SLIM
    x = lines(n=3, width=192, seed=11)
    with torch.no_grad():
        torch.testing.assert_close(slim(x), big(x), rtol=1e-4, atol=1e-4)


def test_narrowing_to_the_same_widths_is_the_identity_and_wider_or_other_lstms_are_refused():
    big = trained_like_classifier(6)
    same = CRNNSeqAngleNet(WIDTHS, hidden=6)
    narrow_seq_classifier(big.state_dict(), same)
    same.eval()
    x = lines(n=2, width=192, seed=12)
    with torch.no_grad():
        torch.testing.assert_close(same(x), big(x), rtol=0, atol=0)
    with pytest.raises(ValueError, match="cannot narrow"):
        narrow_seq_classifier(big.state_dict(), CRNNSeqAngleNet(WIDER_CONVS, hidden=6))
    with pytest.raises(ValueError, match="keeps the LSTM"):
        narrow_seq_classifier(big.state_dict(), CRNNSeqAngleNet(SLIM, hidden=7))


def test_narrowed_classifier_from_an_exported_file_exports_and_reloads(tmp_path):
    # A slim file must load back as slim (the trainer's ONNX start and the
    # export read the widths off the weights).
    pytest.importorskip("onnx")
    from ozmi_train.export import export_classifier
    from ozmi_train import train_cls

    big = with_dead_channels(trained_like_classifier(6), SLIM)
    path = str(tmp_path / "big.onnx")
    export_classifier(big, path)
    slim = CRNNSeqAngleNet(SLIM, hidden=6)
    narrow_seq_classifier(train_cls.seq_classifier_state(path), slim)
    slim.eval()
    slim_path = str(tmp_path / "slim.onnx")
    export_classifier(slim, slim_path)
    state = train_cls.seq_classifier_state(slim_path)
    assert conv_widths(state) == SLIM
    again = CRNNSeqAngleNet(SLIM, hidden=6)
    again.load_state_dict(state)
    again.eval()
    x = lines(n=2, width=192, seed=13)
    with torch.no_grad():
        torch.testing.assert_close(again(x), big(x), rtol=1e-4, atol=1e-4)
