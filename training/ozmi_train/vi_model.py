"""The Vietnamese line recogniser: convolutions over the line image, then a
small transformer encoder and an autoregressive transformer decoder.

Shapes (N lines, image 32 x W, S = W / col_pool columns (4 unless set), T tokens, d = model width,
H heads of dh = d / H, L decoder layers):

    image [N, 3, 32, W] -> CNN -> [N, S, d] -> encoder layer(s) -> [N, S, d]
    -> per decoder layer, its cross-attention keys and values
    -> memory [N, 2L, H, S, dh]
    tokens [N, T] + memory -> decoder -> scores [N, T, V]

The keys and values that the decoder's cross-attention reads are computed once
per line by the encoder and handed over as the memory, already split into
heads. The engine re-runs the decoder on the whole token sequence at every
step (up to 129 times per line), so whatever does not depend on the tokens is
kept out of the decoder: per step it only projects the tokens' queries.

Attention is written out with matrix products instead of using
nn.MultiheadAttention, so that T and W stay dynamic in the ONNX export.

In training only, a CTC head reads the encoder's columns (identifier 0, pad,
doubles as the blank). It makes the encoder place each character in its
columns early, which is what the decoder's cross-attention has to find; the
head is not exported.
"""
from __future__ import annotations

import math
from typing import Optional

import torch
import torch.nn as nn
import torch.nn.functional as F

from . import vi_vocab

MAX_TOKENS = 160  # the engine feeds at most 130 (start plus 129 generated)
NEG = -1e9


def sinusoid(n: int, d: int) -> torch.Tensor:
    """[n, d] sine/cosine position table: row p, columns 2i and 2i+1 hold
    sin and cos of p / 10000^(2i/d); row 0 is (0, 1, 0, 1, ...)."""
    pos = torch.arange(n, dtype=torch.float32)[:, None]
    freq = torch.exp(-math.log(10000.0) * torch.arange(0, d, 2, dtype=torch.float32) / d)
    table = torch.zeros(n, d)
    table[:, 0::2] = torch.sin(pos * freq)
    table[:, 1::2] = torch.cos(pos * freq)
    return table


def conv_bn(cin: int, cout: int, k=3, p=1, dilation=1) -> nn.Sequential:
    return nn.Sequential(nn.Conv2d(cin, cout, k, 1, p, dilation=dilation, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


def max_columns(col_pool: int) -> int:
    """Memory columns of the widest input (512 pixels)."""
    return 512 // col_pool


class SlidingPool(nn.Module):
    """[N, C, H, W] -> [N, C, H/2, W]: the maximum over 2 x 2 windows that step
    2 rows down and 1 column across, the window's two columns `step` apart.
    Column j holds the maximum of input columns j and j + step, so on a grid
    whose columns are `step` apart (the columns a coarser layout keeps) it is
    exactly a 2 x 2 pooling; the last columns, with no partner, keep their
    own maximum."""

    def __init__(self, step: int = 1):
        super().__init__()
        self.step = step

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        s = self.step
        if s == 1:
            # One pooling node, its own padding column on each side giving
            # W + 1 windows; the first (padding and column 0) is not wanted.
            # The shipped files were exported in this form.
            return F.max_pool2d(x, (2, 2), (2, 1), padding=(0, 1))[..., 1:]
        # A dilated pooling may pad less than its reach: the columns past the
        # end are padded by hand, with values that never win a maximum.
        return F.max_pool2d(F.pad(x, (0, s), value=float("-inf")), (2, 2), (2, 1), dilation=(1, s))


class FeedForward(nn.Module):
    def __init__(self, d: int, ff: int, dropout: float):
        super().__init__()
        self.net = nn.Sequential(nn.Linear(d, ff), nn.GELU(), nn.Dropout(dropout), nn.Linear(ff, d))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.net(x)


def _split_heads(x: torch.Tensor, heads: int, dh: int, batch: Optional[int]) -> torch.Tensor:
    # [N, T, d] -> [N, H, T, dh]. With a fixed batch (the export, N = 1) the
    # target shape is a constant, so the exported graph needs no shape arithmetic.
    n = x.shape[0] if batch is None else batch
    return x.reshape(n, -1, heads, dh).transpose(1, 2)


def _merge_heads(x: torch.Tensor, d: int, batch: Optional[int]) -> torch.Tensor:
    # [N, H, T, dh] -> [N, T, d]
    n = x.shape[0] if batch is None else batch
    return x.transpose(1, 2).reshape(n, -1, d)


def _attend(q, k, v, bias: Optional[torch.Tensor], drop: nn.Dropout) -> torch.Tensor:
    # q [N, H, T, dh] (already scaled), k and v [N, H, S, dh], bias broadcast to [N, H, T, S].
    scores = torch.matmul(q, k.transpose(-1, -2))
    if bias is not None:
        scores = scores + bias
    if scores.dtype == torch.float32:
        probs = torch.softmax(scores, -1)
    else:  # under bf16 autocast the normalisation still runs in float32
        probs = torch.softmax(scores.float(), -1).to(v.dtype)
    return torch.matmul(drop(probs), v)


class SelfAttention(nn.Module):
    def __init__(self, d: int, heads: int, dropout: float):
        super().__init__()
        self.heads, self.d, self.dh = heads, d, d // heads
        self.batch: Optional[int] = None
        self.qkv = nn.Linear(d, 3 * d)
        self.out = nn.Linear(d, d)
        self.drop = nn.Dropout(dropout)
        self.scale = 1.0 / math.sqrt(d // heads)

    def forward(self, x: torch.Tensor, bias: Optional[torch.Tensor]) -> torch.Tensor:
        q, k, v = self.qkv(x).chunk(3, dim=-1)
        split = lambda t: _split_heads(t, self.heads, self.dh, self.batch)  # noqa: E731
        y = _attend(split(q * self.scale), split(k), split(v), bias, self.drop)
        return self.out(_merge_heads(y, self.d, self.batch))


class EncoderLayer(nn.Module):
    def __init__(self, d: int, heads: int, ff: int, dropout: float):
        super().__init__()
        self.n1, self.n2 = nn.LayerNorm(d), nn.LayerNorm(d)
        self.att = SelfAttention(d, heads, dropout)
        self.ff = FeedForward(d, ff, dropout)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, bias):
        x = x + self.drop(self.att(self.n1(x), bias))
        return x + self.drop(self.ff(self.n2(x)))


class DecoderLayer(nn.Module):
    def __init__(self, d: int, heads: int, ff: int, dropout: float):
        super().__init__()
        self.heads, self.d, self.dh = heads, d, d // heads
        self.batch: Optional[int] = None
        self.n1, self.n2, self.n3 = nn.LayerNorm(d), nn.LayerNorm(d), nn.LayerNorm(d)
        self.self_att = SelfAttention(d, heads, dropout)
        self.q = nn.Linear(d, d)
        self.cross_out = nn.Linear(d, d)
        self.ff = FeedForward(d, ff, dropout)
        self.drop = nn.Dropout(dropout)
        self.att_drop = nn.Dropout(dropout)
        self.scale = 1.0 / math.sqrt(d // heads)

    def forward(self, x, causal, k, v, memory_bias):
        x = x + self.drop(self.self_att(self.n1(x), causal))
        q = _split_heads(self.q(self.n2(x)) * self.scale, self.heads, self.dh, self.batch)
        y = _attend(q, k, v, memory_bias, self.att_drop)
        x = x + self.drop(self.cross_out(_merge_heads(y, self.d, self.batch)))
        return x + self.drop(self.ff(self.n3(x)))

    def forward_last(self, x, k, v, memory_bias=None):
        """The layer's output at the last position only, [N, 1, d]: what the
        next token depends on. The last position sees every earlier one, so its
        self-attention needs no mask; the rows before it are not computed."""
        sa = self.self_att
        q, sk, sv = sa.qkv(self.n1(x)).chunk(3, dim=-1)
        split = lambda t: _split_heads(t, sa.heads, sa.dh, sa.batch)  # noqa: E731
        y = _attend(split(q[:, -1:] * sa.scale), split(sk), split(sv), None, sa.drop)
        x = x[:, -1:] + self.drop(sa.out(_merge_heads(y, sa.d, sa.batch)))
        q = _split_heads(self.q(self.n2(x)) * self.scale, self.heads, self.dh, self.batch)
        y = _attend(q, k, v, memory_bias, self.att_drop)
        x = x + self.drop(self.cross_out(_merge_heads(y, self.d, self.batch)))
        return x + self.drop(self.ff(self.n3(x)))


class VietRecognizer(nn.Module):
    def __init__(self, d: int = 128, heads: int = 4, ff: int = 512, enc_layers: int = 1, dec_layers: int = 2,
                 widths=(32, 64, 96, 128), dropout: float = 0.1, vocab: int = vi_vocab.VOCAB_SIZE,
                 wide: int = 0, wide_layers: int = 0, wide_heads: int = 4, wide_ff: int = 1024,
                 last_only: bool = False, col_pool: int = 4, early_stride: int = 1):
        """d, heads, ff, enc_layers: the convolutions' output width and the encoder
        layers at that width. wide > 0 adds a projection to width `wide` and
        `wide_layers` encoder layers there; the decoder then works at that width
        with `wide_heads` heads (the encoder runs once per line, so its width
        costs little; the decoder runs once per token). last_only: the exported
        decoder computes its last layer at the last position only and repeats
        those scores along T (the engine reads the last position alone).
        col_pool: input pixels per memory column, 4, 2 or 1; at 2 the memory
        of a long line keeps two columns where 4 gives one.
        early_stride: the decoder layers before the last read every
        early_stride-th memory column only. The first layers run at every
        position of the sequence at every step, the last one (with last_only)
        at one, so with col_pool 2 and early_stride 2 a decoder run costs about
        what it does at col_pool 4 while the last layer reads every column."""
        super().__init__()
        c = widths
        self.last_only = last_only
        self.early_stride = early_stride
        self.d_cnn = d
        if wide:
            d_dec, heads_dec, ff_dec = wide, wide_heads, wide_ff
        else:
            d_dec, heads_dec, ff_dec = d, heads, ff
        self.d, self.heads, self.dec_layers = d_dec, heads_dec, dec_layers
        if col_pool not in (1, 2, 4):
            raise ValueError(f"col_pool must be 1, 2 or 4, not {col_pool}")
        self.col_pool = col_pool

        def dilated(k):
            # Convolutions on a grid k times denser than the 4-pixel layout's
            # after its second pooling: dilated by k along the width, so that
            # at every k-th column they compute exactly what that layout's do
            # at its columns. A model grown from a trained one starts where it
            # was; the columns in between add the fractional steps.
            return dict(p=(1, k), dilation=(1, k)) if k > 1 else dict()
        if col_pool == 4:
            first, second, mid = nn.MaxPool2d(2, 2), nn.MaxPool2d(2, 2), dict()
        elif col_pool == 2:
            first, second, mid = nn.MaxPool2d(2, 2), SlidingPool(1), dict()
        else:
            first, second, mid = SlidingPool(1), SlidingPool(2), dilated(2)
        late = dilated(4 // col_pool)
        self.cnn = nn.Sequential(
            conv_bn(3, c[0]), first,                                                   # 16 x W/2 (col_pool 1: W)
            conv_bn(c[0], c[1], **mid), second,                                        # 8 x W/col_pool
            conv_bn(c[1], c[2], **late), conv_bn(c[2], c[2], **late), nn.MaxPool2d((2, 1), (2, 1)),  # 4
            conv_bn(c[2], c[3], **late), conv_bn(c[3], c[3], **late), nn.MaxPool2d((2, 1), (2, 1)),  # 2
            conv_bn(c[3], d, k=(2, 1), p=0),                                           # 1
        )
        self.enc_pos = nn.Parameter(torch.zeros(max_columns(col_pool) + 8, d))
        self.encoder = nn.ModuleList([EncoderLayer(d, heads, ff, dropout) for _ in range(enc_layers)])
        self.enc_norm = nn.LayerNorm(d)
        if wide:
            self.widen = nn.Linear(d, d_dec)
            self.wide = nn.ModuleList([EncoderLayer(d_dec, heads_dec, ff_dec, dropout) for _ in range(wide_layers)])
            self.wide_norm = nn.LayerNorm(d_dec)
        else:
            self.widen = None
        d = d_dec
        heads, ff = heads_dec, ff_dec
        self.kv = nn.Linear(d, 2 * d * dec_layers)
        self.embed = nn.Embedding(vocab, d)
        self.dec_pos = nn.Parameter(torch.zeros(MAX_TOKENS, d))
        self.decoder = nn.ModuleList([DecoderLayer(d, heads, ff, dropout) for _ in range(dec_layers)])
        self.dec_norm = nn.LayerNorm(d)
        self.head = nn.Linear(d, vocab)
        self.emb_drop = nn.Dropout(dropout)
        self.ctc = nn.Linear(d, vocab)
        # False while a fresh CTC head learns on a trained encoder: the head
        # then reads the columns without sending its (still random) gradient
        # back into them.
        self.ctc_reaches_encoder = True
        causal = torch.triu(torch.full((MAX_TOKENS, MAX_TOKENS), NEG), diagonal=1)
        self.register_buffer("causal", causal, persistent=False)
        # Learned positions that start as a sinusoid, so neighbouring positions
        # start out alike and positions that short lines never reach still
        # begin somewhere sensible.
        with torch.no_grad():
            self.enc_pos.copy_(sinusoid(max_columns(col_pool) + 8, self.d_cnn) * 0.5)
            self.dec_pos.copy_(sinusoid(MAX_TOKENS, d) * 0.1)
        nn.init.normal_(self.embed.weight, std=0.1)

    def columns(self, width: int) -> int:
        """Memory length S for an input width: 400 -> 100, 510 -> 127 (col_pool 2:
        200, 255; col_pool 1: 400, 510)."""
        return width // self.col_pool

    def features(self, image: torch.Tensor, key_bias: Optional[torch.Tensor] = None) -> torch.Tensor:
        """image [N, 3, 32, W] -> encoded columns [N, S, d]. key_bias [N, 1, 1, S] (0 or NEG)
        hides the columns of padding in a batch of lines of different widths."""
        f = self.cnn(image).squeeze(2).transpose(1, 2)        # N, S, d
        x = f + self.enc_pos[:f.shape[1]]
        for layer in self.encoder:
            x = layer(x, key_bias)
        x = self.enc_norm(x)
        if self.widen is not None:
            x = self.widen(x)
            for layer in self.wide:
                x = layer(x, key_bias)
            x = self.wide_norm(x)
        return x

    def memory(self, x: torch.Tensor) -> torch.Tensor:
        """Encoded columns [N, S, d] -> memory [N, 2L, H, S, dh]."""
        kv = self.kv(x)                                        # N, S, 2 L d
        n, s = kv.shape[0], kv.shape[1]
        dh = self.d // self.heads
        kv = kv.reshape(n, s, 2 * self.dec_layers, self.heads, dh)
        return kv.permute(0, 2, 3, 1, 4)                       # N, 2L, H, S, dh

    def encode(self, image: torch.Tensor, key_bias: Optional[torch.Tensor] = None) -> torch.Tensor:
        """image [N, 3, 32, W] -> memory [N, 2L, H, S, dh]."""
        return self.memory(self.features(image, key_bias))

    def decode(self, tokens: torch.Tensor, memory: torch.Tensor,
               key_bias: Optional[torch.Tensor] = None) -> torch.Tensor:
        """tokens [N, T] int64 -> scores [N, T, V]; position t sees tokens 0..t only."""
        t = tokens.shape[1]
        x = self.emb_drop(self.embed(tokens) + self.dec_pos[:t])
        causal = self.causal[:t, :t]
        for i, layer in enumerate(self.decoder):
            k, v, bias = self._cross(memory, i, key_bias)
            x = layer(x, causal, k, v, bias)
        return self.head(self.dec_norm(x))

    def _cross(self, memory, i, key_bias):
        """Layer i's cross-attention keys, values and padding bias: every
        early_stride-th column for the layers before the last."""
        k, v = memory[:, 2 * i], memory[:, 2 * i + 1]
        if i == len(self.decoder) - 1 or self.early_stride == 1:
            return k, v, key_bias
        step = self.early_stride
        return k[:, :, ::step], v[:, :, ::step], None if key_bias is None else key_bias[..., ::step]

    def decode_last(self, tokens: torch.Tensor, memory: torch.Tensor) -> torch.Tensor:
        """tokens [N, T] -> scores [N, T, V] whose every row holds the last
        position's scores, the only ones the engine reads: the last layer runs
        at the last position alone (see DecoderLayer.forward_last)."""
        t = tokens.shape[1]
        x = self.embed(tokens) + self.dec_pos[:t]
        causal = self.causal[:t, :t]
        last = len(self.decoder) - 1
        for i, layer in enumerate(self.decoder[:last]):
            k, v, _ = self._cross(memory, i, None)
            x = layer(x, causal, k, v, None)
        x = self.decoder[last].forward_last(x, memory[:, 2 * last], memory[:, 2 * last + 1])
        scores = self.head(self.dec_norm(x))
        return scores.expand(-1, t, -1)

    def silence_encoder_layers(self, start: int) -> None:
        """Zero the output projections of encoder layers start.. so that each
        adds nothing to its input: a model grown from a trained one with fewer
        layers then computes exactly what that one did, and training moves the
        new layers off zero. The layers are pre-norm, x + att(n1(x)) and
        x + ff(n2(x)), so with att and ff giving 0 the layer is the identity;
        e.g. "small" grown to "deep" keeps layer 0 and adds two such layers."""
        with torch.no_grad():
            for layer in self.encoder[start:]:
                for linear in (layer.att.out, layer.ff.net[-1]):
                    linear.weight.zero_()
                    linear.bias.zero_()

    def fix_batch(self, batch: Optional[int]) -> None:
        """Trace reshapes with a constant batch size (1 for the export) or, with None, the input's."""
        for m in self.modules():
            if isinstance(m, (SelfAttention, DecoderLayer)):
                m.batch = batch

    def forward(self, image, tokens, key_bias=None):
        """Training pass: decoder scores [N, T, V] and CTC scores of the columns [N, S, V]."""
        x = self.features(image, key_bias)
        return self.decode(tokens, self.memory(x), key_bias), self.ctc(x if self.ctc_reaches_encoder else x.detach())


PRESETS = {
    # About 1.3 M parameters, 5 MB as float32 ONNX.
    "small": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=2),
    # "small" with three encoder layers: more to read each line's image with,
    # at no cost per decoder step (the encoder runs once per line). Grown from
    # "small" weights by train_vi --init-from-onnx (silence_encoder_layers).
    "deep": dict(d=128, heads=4, ff=512, enc_layers=3, dec_layers=2),
    # "small" whose exported decoder computes its last layer at the last
    # position only: the same scores where the engine reads them, less work
    # per step (a re-export of "small" weights, train_vi --export-only
    # --init-from-onnx).
    "small-last": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=2, last_only=True),
    # One decoder layer: cheaper per step, for comparison.
    "fast": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=1),
    # One decoder layer, run at the last position only in the export: a
    # decoder run then costs one query against the sequence, and the second
    # encoder layer (silenced at the start) takes over capacity where it runs
    # once per line. Grown from "small" weights (decoder layer 0 kept).
    "fast-last": dict(d=128, heads=4, ff=512, enc_layers=2, dec_layers=1, last_only=True),
    # For a syllable table, grown from "small" weights: its convolutions,
    # encoder layer and decoder layers, a second encoder layer (silenced at
    # the start), and a decoder whose last layer runs at the last position only
    # in the export.
    "syllable": dict(d=128, heads=4, ff=512, enc_layers=2, dec_layers=2, last_only=True),
    # For a syllable table: the convolutions and first encoder layer of
    # "small" (so they can start from its weights), then three encoder layers
    # at width 256, and two decoder layers at 256 whose last one runs at the
    # last position only in the export.
    "wide": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=2, wide=256, wide_layers=3, wide_heads=4,
                 wide_ff=1024, last_only=True),
    # "small-last" with wider convolutions, the first ones most: the marks
    # stacked on a vowel are a few pixels at the full 32-row resolution, where
    # "small" has 32 channels before its first pooling. About twice the
    # convolutions' work (the encoder runs once per line: about 6 ms for a
    # 400-pixel line on two threads with "small"), nothing more per decoder
    # step. Grown from "small" weights (widen_conv_tensor) computing what
    # they computed.
    "broad-last": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=2, widths=(64, 96, 128, 160),
                       last_only=True),
    # "broad-last" with a memory column per 2 pixels instead of 4. Squeezed
    # into 512 pixels, a line of 100-120 characters otherwise gets about one
    # column per character, and such lines read at three times the error of
    # lines under 70 characters (thin letters and marks dropped or confused).
    # The convolutions after the second pooling do twice the work; the
    # decoder's cross-attention reads twice the columns. Grown from
    # "broad-last" weights (start_shapes_from_onnx) computing, at the even
    # columns, what they computed.
    "fine-last": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=2, widths=(64, 96, 128, 160),
                      last_only=True, col_pool=2),
    # "fine-last" whose first decoder layer reads every second column (the
    # columns of "broad-last"), the last layer all of them: the first layer
    # runs at every position at every step, the last at one, so a decoder
    # run costs what it does in "broad-last". Grown from "broad-last" weights
    # untrained it kept most of "fine-last"'s gain on the selection lines.
    "fine-quick-last": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=2, widths=(64, 96, 128, 160),
                            last_only=True, col_pool=2, early_stride=2),
    # "fine-quick-last" with three encoder layers: the pair reads the faces
    # it trained on better than Tesseract but unseen faces worse, and the
    # encoder, run once per line, is where capacity is cheap (a decoder run
    # costs what it did). Grown from "fine-quick-last" weights, the two new
    # layers silenced, so it starts reading as they do.
    "fine-quick-deep-last": dict(d=128, heads=4, ff=512, enc_layers=3, dec_layers=2, widths=(64, 96, 128, 160),
                                 last_only=True, col_pool=2, early_stride=2),
    # A memory column per input pixel, the first decoder layer reading every
    # fourth: the convolutions after the first pooling do twice the work of
    # "fine-quick-last" (the encoder about twice its time), a decoder run
    # about the same. Grown from "broad-last" or "fine-quick-last" weights.
    "finer-quick-last": dict(d=128, heads=4, ff=512, enc_layers=1, dec_layers=2, widths=(64, 96, 128, 160),
                             last_only=True, col_pool=1, early_stride=4),
}


def widen_conv_tensor(fresh: torch.Tensor, trained: torch.Tensor) -> Optional[torch.Tensor]:
    """A trained convolution's tensor (weight [out, in, kh, kw] or a batch
    norm's [out]) grown into the shape of `fresh`, a freshly initialised
    tensor of a model with more channels; None when it does not fit.

    The trained tensor fills the leading block. A trained output channel reads
    nothing from the new input channels (zeros there), so the trained channels
    compute exactly what they did, whatever the new ones hold; the new output
    channels keep their fresh weights and read every input. The last
    convolution keeps its outputs (the model width), so the grown net's
    columns are the trained net's at the start. The weights that read the new
    channels are zero at first but receive gradients from the first step,
    since those channels' outputs are not zero; their own weights follow."""
    if fresh.dim() != trained.dim() or any(t > f for t, f in zip(trained.shape, fresh.shape)):
        return None
    if fresh.dim() not in (1, 4) or fresh.shape[2:] != trained.shape[2:]:
        return None
    out = fresh.clone()
    if fresh.dim() == 1:
        out[: trained.shape[0]] = trained
        return out
    o, i = trained.shape[:2]
    out[:o] = 0.0
    out[:o, :i] = trained
    return out


# ---------------------------------------------------------------------------
# The two exported graphs, in the engine's tensor layout (one line at a time)

class EncoderExport(nn.Module):
    """image [1, 3, 32, W] -> memory [2L, H, S, dh]."""

    def __init__(self, model: VietRecognizer):
        super().__init__()
        self.model = model

    def forward(self, image):
        return self.model.encode(image)[0]


class DecoderExport(nn.Module):
    """tgt_inp [T, 1] int64, memory [2L, H, S, dh] -> output [1, T, V]."""

    def __init__(self, model: VietRecognizer):
        super().__init__()
        self.model = model

    def forward(self, tgt_inp, memory):
        if self.model.last_only:
            return self.model.decode_last(tgt_inp.transpose(0, 1), memory.unsqueeze(0))
        return self.model.decode(tgt_inp.transpose(0, 1), memory.unsqueeze(0))


def greedy(model: VietRecognizer, image: torch.Tensor, max_steps: int = 129,
           key_bias: Optional[torch.Tensor] = None) -> torch.Tensor:
    """Batched greedy decoding as the engine does it (whole sequence re-run each
    step); returns [N, 1 + steps] token identifiers starting with the start token.
    Lines that have ended keep producing tokens; decode() stops at their first end."""
    memory = model.encode(image, key_bias)
    n = image.shape[0]
    tokens = torch.full((n, 1), vi_vocab.SOS, dtype=torch.long)
    done = torch.zeros(n, dtype=torch.bool)
    for _ in range(max_steps):
        nxt = model.decode(tokens, memory, key_bias)[:, -1].float().argmax(-1)
        tokens = torch.cat([tokens, nxt[:, None]], 1)
        done |= nxt == vi_vocab.EOS
        if bool(done.all()):
            break
    return tokens


def count_params(m: nn.Module) -> int:
    return sum(p.numel() for p in m.parameters())
