"""The Vietnamese recogniser's network: causality, padding, and the ONNX pair."""
from __future__ import annotations

import numpy as np
import pytest
import torch

from ozmi_train import vi_vocab
from ozmi_train.vi_model import NEG, VietRecognizer

TINY = dict(d=32, heads=2, ff=64, enc_layers=1, dec_layers=2, widths=(8, 8, 16, 16), dropout=0.0)


def _model(seed=0):
    torch.manual_seed(seed)
    m = VietRecognizer(**TINY)
    # Non-trivial batch-norm statistics, so a wrong mode or a stale copy shows.
    g = torch.Generator().manual_seed(seed)
    for mod in m.modules():
        if isinstance(mod, torch.nn.BatchNorm2d):
            mod.running_mean.copy_(torch.rand(mod.running_mean.shape, generator=g) - 0.5)
            mod.running_var.copy_(torch.rand(mod.running_var.shape, generator=g) + 0.5)
    return m.eval()


def _assert_reads_as(grown, small, seed, enc_atol=1e-6):
    """`grown` (in eval mode) computes what `small` does: the encoder's
    memory and the decoder's scores on a random image and fixed tokens."""
    image = torch.rand(2, 3, 32, 96, generator=torch.Generator().manual_seed(seed))
    tokens = torch.tensor([[1, 7, 9, 12], [1, 30, 4, 5]])
    with torch.no_grad():
        torch.testing.assert_close(grown.encode(image), small.encode(image), rtol=1e-5, atol=enc_atol)
        torch.testing.assert_close(grown.decode(tokens, grown.encode(image)),
                                   small.decode(tokens, small.encode(image)), rtol=1e-5, atol=1e-5)
    return image, tokens


@pytest.mark.parametrize("col_pool, width", [(4, 120), (4, 510), (2, 120), (2, 510), (2, 512), (1, 510)])
def test_shapes(col_pool, width):
    torch.manual_seed(0)
    m = VietRecognizer(**dict(TINY, col_pool=col_pool)).eval()
    s = width // col_pool
    assert m.columns(width) == s
    memory = m.encode(torch.rand(3, 3, 32, width))
    assert memory.shape == (3, 4, 2, s, 16)  # N, 2L, H, S, dh
    out = m.decode(torch.ones(3, 5, dtype=torch.long), memory)
    assert out.shape == (3, 5, vi_vocab.VOCAB_SIZE)
    scores, columns = m(torch.rand(2, 3, 32, width), torch.ones(2, 4, dtype=torch.long))
    assert scores.shape == (2, 4, vi_vocab.VOCAB_SIZE) and columns.shape == (2, s, vi_vocab.VOCAB_SIZE)


def test_decoder_is_causal():
    # Changing token 3 must leave the scores of positions 0..2 alone and change position 3.
    m = _model()
    memory = m.encode(torch.rand(1, 3, 32, 80))
    a = torch.tensor([[1, 10, 20, 30, 40, 50]])
    b = a.clone()
    b[0, 3] = 99
    with torch.no_grad():
        sa, sb = m.decode(a, memory), m.decode(b, memory)
    assert torch.allclose(sa[0, :3], sb[0, :3], atol=1e-6)
    assert not torch.allclose(sa[0, 3], sb[0, 3], atol=1e-3)


def test_padding_is_hidden_from_attention():
    # A memory padded with junk columns behind a NEG bias scores like the memory alone.
    m = _model()
    with torch.no_grad():
        memory = m.encode(torch.rand(1, 3, 32, 80))               # 20 columns
        junk = torch.randn(1, 4, 2, 12, 16) * 5
        padded = torch.cat([memory, junk], 3)
        bias = torch.zeros(1, 1, 1, 32)
        bias[..., 20:] = NEG
        tokens = torch.tensor([[1, 7, 8, 9]])
        want = m.decode(tokens, memory)
        got = m.decode(tokens, padded, bias)
        unmasked = m.decode(tokens, padded)
    assert torch.allclose(want, got, atol=1e-5)
    assert not torch.allclose(want, unmasked, atol=1e-3)


def test_export_matches_torch(tmp_path):
    pytest.importorskip("onnxruntime")
    import onnx
    from ozmi_train import vi_export

    m = _model(3)
    m.train()  # export must work from a model left in training mode
    err = vi_export.export(m, str(tmp_path))
    assert err < 1e-4
    enc = onnx.load(str(tmp_path / "model_encoder.onnx"))
    dec = onnx.load(str(tmp_path / "model_decoder.onnx"))
    assert [o.name for o in enc.graph.output] == ["memory"]
    assert [i.name for i in dec.graph.input] == ["tgt_inp", "memory"]
    assert [o.name for o in dec.graph.output] == ["output"]
    assert dec.graph.input[0].type.tensor_type.elem_type == onnx.TensorProto.INT64
    # The export did not disturb the caller's model.
    assert m.training


@pytest.mark.parametrize("reaches, encoder_moves", [(True, True), (False, False)])
def test_ctc_head_gradient_reaches_the_encoder_only_when_allowed(reaches, encoder_moves):
    m = _model()
    m.train()
    m.ctc_reaches_encoder = reaches
    _, columns = m(torch.rand(2, 3, 32, 64), torch.ones(2, 3, dtype=torch.long))
    columns.logsumexp(-1).sum().backward()
    # The head itself always learns; the convolutions only when allowed.
    assert m.ctc.weight.grad.abs().sum() > 0
    conv_grad = m.cnn[0][0].weight.grad
    assert (conv_grad is not None and conv_grad.abs().sum() > 0) == encoder_moves


def test_a_model_grown_from_exported_files_starts_as_they_do(tmp_path):
    pytest.importorskip("onnxruntime")
    from ozmi_train import vi_export
    from ozmi_train.train_vi import start_from_onnx

    small = _model(5)
    vi_export.export(small, str(tmp_path))
    grown = VietRecognizer(**dict(TINY, enc_layers=3))
    assert start_from_onnx(grown, str(tmp_path)) == 1
    grown.eval()
    # New layers: their output projections are zero, the rest of them trainable weights.
    for layer in grown.encoder[1:]:
        assert not layer.att.out.weight.any() and not layer.ff.net[-1].bias.any()
        assert layer.att.qkv.weight.abs().sum() > 0
    image, _ = _assert_reads_as(grown, small, seed=1)
    # Loaded as many layers as it has, nothing is silenced.
    same = VietRecognizer(**TINY)
    assert start_from_onnx(same, str(tmp_path)) == 1
    same.eval()
    with torch.no_grad():
        torch.testing.assert_close(same.encode(image), small.encode(image), rtol=1e-5, atol=1e-6)


def test_more_encoder_layers_grown_with_the_shipped_token_table_start_as_the_files_do(tmp_path):
    # The path of --init-shapes-from-onnx into a deeper preset: the layers the
    # files lack are silenced, the ones they hold are not, and the new layers
    # learn from the first step.
    pytest.importorskip("onnxruntime")
    from ozmi_train import vi_export
    from ozmi_train.train_vi import start_shapes_from_onnx

    small = _model(8)
    vi_export.export(small, str(tmp_path))
    torch.manual_seed(9)
    deep = VietRecognizer(**dict(TINY, enc_layers=3))
    start_shapes_from_onnx(deep, str(tmp_path), None)
    torch.testing.assert_close(deep.encoder[0].att.out.weight, small.encoder[0].att.out.weight)
    deep.eval()
    image, tokens = _assert_reads_as(deep, small, seed=3)
    deep.train()
    scores, _ = deep(image, tokens)
    scores.sum().backward()
    assert deep.encoder[2].att.out.weight.grad.abs().sum() > 0


def test_wider_convolutions_grown_from_exported_files_start_as_they_do(tmp_path):
    pytest.importorskip("onnxruntime")
    from ozmi_train import vi_export
    from ozmi_train.train_vi import start_shapes_from_onnx

    small = _model(6)
    vi_export.export(small, str(tmp_path))
    torch.manual_seed(7)
    broad = VietRecognizer(**dict(TINY, widths=(16, 12, 24, 20)))
    with open(tmp_path / "log.txt", "w") as fh:
        start_shapes_from_onnx(broad, str(tmp_path), fh)
    broad.eval()
    image, tokens = _assert_reads_as(broad, small, seed=2, enc_atol=1e-5)
    # The new channels are live: fresh weights in, and one training step moves
    # the weights that read them off zero.
    first, second = broad.cnn[0][0].weight, broad.cnn[2][0].weight
    assert first[8:].abs().sum() > 0 and not second[:8, 8:].any()
    broad.train()
    scores, _ = broad(image, tokens)
    scores.sum().backward()
    assert second.grad[:8, 8:].abs().sum() > 0
    assert "widened" in (tmp_path / "log.txt").read_text()


@pytest.mark.parametrize("col_pool", [2, 1])
def test_denser_columns_grown_from_exported_files_keep_theirs_at_every_kth_column(tmp_path, col_pool):
    pytest.importorskip("onnxruntime")
    from ozmi_train import vi_export
    from ozmi_train.train_vi import start_shapes_from_onnx

    small = _model(8)
    vi_export.export(small, str(tmp_path))
    fine = VietRecognizer(**dict(TINY, col_pool=col_pool))
    with open(tmp_path / "log.txt", "w") as fh:
        start_shapes_from_onnx(fine, str(tmp_path), fh)
    fine.eval()
    k = 4 // col_pool
    # At 250 and 510 pixels the first pooling leaves an odd number of
    # columns, whose last one the 4-pixel layout drops: the convolutions
    # after it carry that difference a few columns in from the end.
    for width, inexact in ((96, 0), (250, 5), (510, 5), (512, 0)):
        image = torch.rand(2, 3, 32, width, generator=torch.Generator().manual_seed(width))
        with torch.no_grad():
            want, got = small.cnn(image), fine.cnn(image)
        assert got.shape[3] == width // col_pool
        keep = want.shape[3] - inexact
        torch.testing.assert_close(got[..., 0::k][..., :keep], want[..., :keep], rtol=1e-5, atol=1e-5)
        # The columns in between are the fractional steps, not copies of their neighbours.
        assert not torch.allclose(got[..., 1::k][..., :want.shape[3]], want, atol=1e-3)
    # Positions: the files' rows at every k-th column, interpolated between them.
    pos = small.enc_pos.detach()
    kept = fine.enc_pos.detach()[0::k]
    torch.testing.assert_close(kept, pos[:kept.shape[0]])
    torch.testing.assert_close(fine.enc_pos.detach()[1], pos[0] + (pos[1] - pos[0]) / k)
    # The export of such a model matches PyTorch at every width it is checked at.
    assert vi_export.export(fine, str(tmp_path / "fine")) < 1e-4


def test_early_decoder_layers_read_every_second_column_the_last_reads_all(tmp_path):
    pytest.importorskip("onnxruntime")
    from ozmi_train import vi_export

    torch.manual_seed(9)
    m = VietRecognizer(**dict(TINY, col_pool=2, early_stride=2, last_only=True)).eval()
    tokens = torch.tensor([[1, 7, 9, 12, 30]])
    with torch.no_grad():
        memory = m.encode(torch.rand(1, 3, 32, 120))                # 60 columns
        want = m.decode(tokens, memory)
        for layer, changes in ((0, False), (1, True)):
            for cols in (slice(1, None, 2), slice(0, None, 2)):
                other = memory.clone()
                other[:, 2 * layer:2 * layer + 2, :, cols] += torch.randn_like(other[:, 2 * layer:2 * layer + 2, :, cols])
                got = m.decode(tokens, other)
                # Layer 0 sees only the even columns; layer 1 sees all.
                assert torch.allclose(got, want, atol=1e-5) is (not changes and cols.start == 1)
        # The export's last-position decoder agrees with the full one.
        torch.testing.assert_close(m.decode_last(tokens, memory)[:, -1], want[:, -1], rtol=1e-5, atol=1e-5)
        # So does a padded batch: the padding bias is thinned with the columns.
        bias = torch.zeros(1, 1, 1, 64)
        bias[..., 60:] = NEG
        padded = torch.cat([memory, torch.randn(1, 4, 2, 4, 16) * 5], 3)
        torch.testing.assert_close(m.decode(tokens, padded, bias), want, rtol=1e-5, atol=1e-5)
    assert vi_export.export(m, str(tmp_path)) < 1e-4


@pytest.mark.parametrize("fresh, trained", [((8, 4, 3, 3), (8, 6, 3, 3)),   # fewer inputs than trained
                                            ((8, 4, 3, 3), (8, 4, 2, 1)),   # another kernel
                                            ((8, 4), (4, 4))])              # not a convolution
def test_tensors_that_cannot_grow_are_refused(fresh, trained):
    from ozmi_train.vi_model import widen_conv_tensor
    assert widen_conv_tensor(torch.zeros(fresh), torch.ones(trained)) is None


def test_a_run_refuses_lines_longer_than_the_decoders_positions(tmp_path):
    import subprocess
    import sys

    from ozmi_train.vi_model import MAX_TOKENS

    out = subprocess.run([sys.executable, "-m", "ozmi_train.train_vi", "--max-chars", str(MAX_TOKENS),
                          "--dir", str(tmp_path / "run")], capture_output=True, text=True)
    assert out.returncode == 2
    assert f"at most {MAX_TOKENS - 1} characters" in out.stderr
    assert not (tmp_path / "run").exists()
