"""The three networks: line recogniser, angle classifier and text detector.

All three are small enough to train from scratch on two CPU cores in about an
hour or two and to stay within their file-size budgets (recognition 12 MB,
classification 2 MB, detection 8 MB as float32 ONNX).
"""
from __future__ import annotations

import re

import torch
import torch.nn as nn
import torch.nn.functional as F

from .cls_reading import vote_signs
from .onnx_state import lstm_width

NUM_CLASSES = 97


def conv_bn(cin: int, cout: int, k=3, s=1, p=1) -> nn.Sequential:
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, p, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


def sep_conv_bn(cin: int, cout: int) -> nn.Sequential:
    """A 3 x 3 convolution split in two: one 3 x 3 filter per input channel,
    then a 1 x 1 mix of the channels, each with its batch norm and ReLU. From
    64 channels on it does about an eighth of conv_bn's multiply-adds."""
    return nn.Sequential(nn.Conv2d(cin, cin, 3, 1, 1, groups=cin, bias=False), nn.BatchNorm2d(cin), nn.ReLU(inplace=True),
                         nn.Conv2d(cin, cout, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


CRNN_PRESETS = {
    # About 0.82 M parameters and 0.5 GFLOP per 448-column line: the size that
    # trains on a shared two-core machine.
    "small": dict(widths=(16, 32, 64, 64, 128, 128, 192), hidden=96),
    # About 1.47 M parameters and 1.2 GFLOP per line.
    "base": dict(widths=(32, 64, 96, 96, 160, 160, 256), hidden=128),
    # The small convolutions with a wider LSTM: about 1.46 M parameters, but
    # the LSTM's share of the work per line is small, so it costs little more
    # time than "small". It starts from a trained small model (widen_crnn).
    "wide": dict(widths=(16, 32, 64, 64, 128, 128, 192), hidden=160),
    # Wider again, about 2.3 M parameters (9 MB of the 12 MB budget); it
    # starts from a trained "wide" model the same way.
    "wider": dict(widths=(16, 32, 64, 64, 128, 128, 192), hidden=224),
    # The wide LSTM over wider middle and last convolutions: about 1.75 M
    # parameters and a third more work per line than "wide", for the blurred
    # and faint small print that the wide model still misreads. It starts
    # from a trained "wide" model (widen_crnn widens the convolutions too).
    "broad": dict(widths=(16, 32, 64, 96, 160, 160, 256), hidden=160),
}


class CRNN(nn.Module):
    """[N, 3, 48, W] -> [N, W/4, 97] logits: convolutions to height 1 and a quarter
    of the width, then a two-layer bidirectional LSTM over the columns."""

    def __init__(self, widths=(32, 64, 96, 96, 160, 160, 256), hidden: int = 128, separable: bool = False):
        super().__init__()
        c = widths
        self.cnn = nn.Sequential(
            conv_bn(3, c[0]), nn.MaxPool2d(2, 2),              # 24 x W/2
            conv_bn(c[0], c[1]), nn.MaxPool2d(2, 2),           # 12 x W/4
            conv_bn(c[1], c[2]), conv_bn(c[2], c[3]), nn.MaxPool2d((2, 1), (2, 1)),  # 6
            conv_bn(c[3], c[4]), conv_bn(c[4], c[5]), nn.MaxPool2d((2, 1), (2, 1)),  # 3
            conv_bn(c[5], c[6], k=(3, 1), p=0),                # 1
        )
        if separable:
            # The five middle convolutions split in two (sep_conv_bn), as in the
            # sequence classifier: the first reads three image channels and the
            # last is 3 x 1, so splitting either saves little.
            for i, (cin, cout) in zip(CONV_BLOCKS[1:-1], zip(c[:-2], c[1:-1])):
                self.cnn[i] = sep_conv_bn(cin, cout)
        self.rnn = nn.LSTM(c[6], hidden, num_layers=2, bidirectional=True, batch_first=True)
        self.fc = nn.Linear(2 * hidden, NUM_CLASSES)

    def features(self, x: torch.Tensor) -> torch.Tensor:
        """[N, T, C]: the last convolution's output, a column per LSTM step."""
        return self.cnn(x).squeeze(2).permute(0, 2, 1)

    def read(self, f: torch.Tensor) -> torch.Tensor:
        """[N, T, 97] logits of the columns `f` (features)."""
        return self.fc(self.rnn(f)[0])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.read(self.features(x))


def _widen_lstm(small: dict, state: dict, new_h: int) -> int:
    """Copy the trained LSTM "rnn.*" of state `small` into `state`, whose LSTM
    has new_h >= the trained width units per direction; returns the trained
    width. Each gate block keeps the trained units first and its own (randomly
    initialised) new units after them. The new units run, but every weight that
    reads them is zero: the old units' recurrent and second-layer input
    columns. Example with hidden 2 -> 3: the first layer's input gate rows
    [i0, i1] become [i0, i1, new]; a second-layer row that read
    [fwd0, fwd1, bwd0, bwd1] reads [fwd0, fwd1, 0, bwd0, bwd1, 0]. Whatever
    reads the LSTM's output must zero the new units' columns too."""
    old_h = small["rnn.weight_hh_l0"].shape[1]
    if new_h < old_h:
        raise ValueError(f"cannot widen an LSTM of {old_h} units to {new_h}")
    old_c = small["rnn.weight_ih_l0"].shape[1]   # channels of the last convolution

    def rows(q: int, h: int) -> slice:          # the q-th gate block of h units
        return slice(q * h, q * h + old_h)

    for name, w in small.items():
        if not name.startswith("rnn."):
            continue
        new = state[name]
        layer0 = "_l0" in name
        with torch.no_grad():
            if name.startswith("rnn.bias"):
                for q in range(4):
                    new[rows(q, new_h)] = w[rows(q, old_h)]
            elif name.startswith("rnn.weight_hh"):
                for q in range(4):
                    new[rows(q, new_h)] = 0.0
                    new[rows(q, new_h), :old_h] = w[rows(q, old_h), :]
            elif layer0:                          # weight_ih_l0: input is the convolution's output
                for q in range(4):
                    new[rows(q, new_h), old_c:] = 0.0   # new channels of a widened last convolution
                    new[rows(q, new_h), :old_c] = w[rows(q, old_h)]
            else:                                 # weight_ih_l1: input is the first layer's 2h outputs
                for q in range(4):
                    new[rows(q, new_h)] = 0.0
                    for dst, src in zip(_unit_blocks(2, new_h, old_h), _unit_blocks(2, old_h, old_h)):
                        new[rows(q, new_h), dst] = w[rows(q, old_h), src]
    return old_h


def _unit_blocks(blocks: int, h: int, old_h: int):
    """Where the trained units sit in a vector of `blocks` runs of h units each
    (forward then backward outputs; for a pooled head also mean then maximum)."""
    return [slice(b * h, b * h + old_h) for b in range(blocks)]


def _widen_reader(small: dict, state: dict, name: str, blocks: int, new_h: int, old_h: int) -> None:
    """The linear layer `name` reads `blocks` runs of LSTM units: it keeps its
    trained columns and gives the new units zero weight."""
    with torch.no_grad():
        state[name + ".weight"].zero_()
        for dst, src in zip(_unit_blocks(blocks, new_h, old_h), _unit_blocks(blocks, old_h, old_h)):
            state[name + ".weight"][:, dst] = small[name + ".weight"][:, src]
        state[name + ".bias"] = small[name + ".bias"].clone()


# Where the convolutions of CRNN.cnn sit: conv_bn blocks between the pools.
CONV_BLOCKS = (0, 2, 4, 5, 7, 8, 10)


def crnn_widths(tensors) -> tuple:
    """Output channels of each of a CRNN's seven convolutions, read off its
    state or an ONNX file's tensors (conv weights are [out, in, kh, kw])."""
    return tuple(int(tensors.get(f"cnn.{i}.3.weight", tensors[f"cnn.{i}.0.weight"]).shape[0]) for i in CONV_BLOCKS)


def crnn_for(tensors) -> CRNN:
    """A fresh CRNN shaped like a trained one's state or ONNX tensors: its
    convolution widths, LSTM width and whether its convolutions are split."""
    return CRNN(widths=crnn_widths(tensors), hidden=lstm_width(tensors), separable=separable_convs(tensors))


def split_crnn(whole: dict, split: nn.Module) -> list:
    """Start `split`, a CRNN or sequence classifier whose middle convolutions
    are split in two (separable), from the trained state `whole` of one with
    whole convolutions and the same widths: the first and last convolutions,
    the LSTM and the output layers are copied, the split blocks keep their
    fresh weights (and so do layers `whole` lacks, a classifier's reader).
    Returns the blocks left fresh ("cnn.2", ...). What the copied LSTM reads
    is then noise until the split blocks learn to give it the features the
    whole ones gave (--teacher with --feature-weight)."""
    if separable_convs(whole):
        raise ValueError("the start must have whole convolutions, not ones split in two")
    state = {k: v.clone() for k, v in split.state_dict().items()}
    fresh = sorted({".".join(k.split(".")[:2]) for k in state if re.fullmatch(r"cnn\.\d+\.3\.weight", k)})
    for key, value in whole.items():
        if key.startswith(tuple(b + "." for b in fresh)):
            continue
        if key not in state:
            raise ValueError(f"{key} of the start has no place in the split network")
        if tuple(state[key].shape) != tuple(value.shape):
            raise ValueError(f"{key}: {tuple(value.shape)} in the start, {tuple(state[key].shape)} here; "
                             "the split network must have the start's widths")
        state[key] = value.clone()
    split.load_state_dict(state)
    return fresh


def _widen_convs(small: dict, state: dict) -> None:
    """Copy the trained convolutions "cnn.*" of `small` into `state`, whose
    convolutions have at least as many channels each. A layer's trained
    channels come first and its new (randomly initialised) ones after them;
    the new channels run, but every trained channel of the next layer reads
    them with zero weight, and their batch norms start as the identity. Example
    with channels 2 -> 3 in one layer: the next layer's kernel for an old
    output channel reads inputs [a0, a1] as [a0, a1, 0], and a new output
    channel of its own reads all three with its fresh weights."""
    for k, v in small.items():
        if not k.startswith("cnn."):
            continue
        new = state[k]
        if new.dim() != v.dim() or any(n < o for n, o in zip(new.shape, v.shape)):
            raise ValueError(f"cannot widen the convolution {k} of {tuple(v.shape)} to {tuple(new.shape)}")
        with torch.no_grad():
            if v.dim() == 4:                      # conv kernel [out, in, kh, kw]
                new[:v.shape[0], v.shape[1]:] = 0.0
                new[:v.shape[0], :v.shape[1]] = v
            elif v.dim() == 1:                    # batch norm over the output channels
                new[:v.shape[0]] = v
            else:                                 # num_batches_tracked
                new.copy_(v)


def widen_crnn(small: dict, wide: CRNN) -> None:
    """Load a trained CRNN's state `small` into `wide`, whose convolutions have
    at least as many channels and whose LSTM at least as many units, so that
    `wide` computes exactly what the small model computed (see _widen_convs
    and _widen_lstm). The new units' and channels' gradients are not zero
    (their outputs are not), so they join in from the first step."""
    state = {k: v.clone() for k, v in wide.state_dict().items()}
    _widen_convs(small, state)
    new_h = wide.rnn.hidden_size
    old_h = _widen_lstm(small, state, new_h)
    _widen_reader(small, state, "fc", 2, new_h, old_h)
    wide.load_state_dict(state)


class AngleNet(nn.Module):
    """[N, 3, 48, 192] -> [N, 2] logits for 0 and 180 degrees."""

    def __init__(self, widths=(16, 32, 64, 96)):
        super().__init__()
        c = widths
        self.body = nn.Sequential(
            conv_bn(3, c[0]), nn.MaxPool2d(2, 2),       # 24 x 96
            conv_bn(c[0], c[1]), nn.MaxPool2d(2, 2),    # 12 x 48
            conv_bn(c[1], c[2]), conv_bn(c[2], c[2]), nn.MaxPool2d(2, 2),  # 6 x 24
            conv_bn(c[2], c[3]), conv_bn(c[3], c[3]),
        )
        # Keep a coarse layout (2 x 8 cells) rather than pooling everything:
        # where the ink sits within the line height is the strongest cue.
        self.pool = nn.AdaptiveAvgPool2d((2, 8))
        self.fc = nn.Sequential(nn.Flatten(), nn.Dropout(0.2), nn.Linear(c[3] * 16, 2))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.fc(self.pool(self.body(x)))


class CRNNAngleNet(nn.Module):
    """[N, 3, 48, 192] -> [N, 2] logits, on the convolutional part of the line
    recogniser (same input preparation: 48 rows, same normalisation). Starting
    from a trained recogniser's convolutions, it already knows what letters look
    like, and only has to learn which way up they stand."""

    def __init__(self, widths=(16, 32, 64, 64, 128, 128, 192)):
        super().__init__()
        self.cnn = CRNN(widths=widths, hidden=8).cnn   # N, C, 1, 48 for 192 columns
        self.pool = nn.AdaptiveAvgPool2d((1, 8))
        self.fc = nn.Sequential(nn.Flatten(), nn.Dropout(0.2), nn.Linear(widths[-1] * 8, 2))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.fc(self.pool(self.cnn(x)))

    def init_from_recogniser(self, state: dict) -> None:
        own = {k[len("cnn."):]: v for k, v in state.items() if k.startswith("cnn.")}
        self.cnn.load_state_dict(own)


class CRNNSeqAngleNet(nn.Module):
    """[N, 3, 48, 192] -> [N, 2] logits: CRNNAngleNet's convolutions, then a
    small bidirectional LSTM over the 48 columns, pooled by mean and maximum.

    Upside down, a line is also read backwards: "TOTAL" turned shows the
    column sequence "⅃ATO⊥". Capitals and digits carry no ascender or
    descender to go by, so the order of the shapes is most of the evidence,
    and an LSTM can weigh it along the whole line where eight pooled cells
    cannot. The convolutions (and their names) are CRNNAngleNet's, so a
    trained one starts it; the LSTM and the head start fresh. With hidden 48
    it adds about 93,000 parameters: 0.45 M, 1.8 MB as float.

    `steps` is the number of columns the LSTM reads. At 48 the convolutions
    halve the columns twice, as the recogniser's do. At 96 the second pool
    halves the rows only, so the later convolutions see twice the columns.
    That is for long lines squeezed into the 192 columns: a line 25 times as
    wide as high is squeezed 6 times, its capitals to about 4 columns each,
    a quarter step of a 48-step LSTM. The parameters and their names stay the
    same, so either model starts the other; a training step of the 96-step
    one takes about 1.5 times as long (0.82 against 0.54 s for 64 crops on
    two threads)."""

    def __init__(self, widths=(16, 32, 64, 64, 128, 128, 192), hidden: int = 48, steps: int = 48,
                 reader: int = 0, separable: bool = False):
        super().__init__()
        if steps not in (48, 96):
            raise ValueError(f"a sequence classifier reads 48 or 96 columns, not {steps}")
        self.steps = steps
        self.cnn = CRNN(widths=widths, hidden=8).cnn
        if separable:
            # Every convolution but the first (three image channels) and the
            # last (3 x 1, to one row) split in two: at 96 steps the crop costs
            # about 45 M multiply-adds instead of 213 M, for one bit per line.
            for i, (cin, cout) in zip(CONV_BLOCKS[1:-1], zip(widths[:-2], widths[1:-1])):
                self.cnn[i] = sep_conv_bn(cin, cout)
        if steps == 96:
            self.cnn[3] = nn.MaxPool2d((2, 1), (2, 1))   # 12 x 96 instead of 12 x 48
        self.rnn = nn.LSTM(widths[-1], hidden, num_layers=1, bidirectional=True, batch_first=True)
        self.head = nn.Sequential(nn.Dropout(0.2), nn.Linear(4 * hidden, 2))
        # See cls_reading: `reader` classes per column, read off the LSTM. It is
        # trained beside the head; forward() uses it only with a `vote`.
        self.reader = nn.Linear(2 * hidden, reader) if reader else None
        self.vote = 0.0

    def columns(self, x: torch.Tensor) -> torch.Tensor:
        """[N, steps, 2 * hidden]: the LSTM's output for every column read."""
        return self.read_columns(self.cnn(x))

    def read_columns(self, conv: torch.Tensor) -> torch.Tensor:
        """columns() of the convolutions' output `conv` [N, C, 1, steps]."""
        return self.rnn(conv.squeeze(2).permute(0, 2, 1))[0]

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.logits(self.columns(x))

    def logits(self, f: torch.Tensor, detach_vote: bool = False) -> torch.Tensor:
        """[N, 2] from the columns `f`: the head's logits, and with a vote, the
        reader's vote added to the "180" one: vote x reading_vote. With
        `detach_vote` no gradient flows back through the vote, so a head
        trained with it learns what to add to the reader's count, and the
        reader stays trained by its reading loss alone."""
        logits = self.classify(f)
        if not self.vote:
            return logits
        v = self.reading_vote(f)
        if detach_vote:
            v = v.detach()
        return torch.stack([logits[:, 0], logits[:, 1] + self.vote * v], dim=1)

    def with_vote(self, vote: float) -> "CRNNSeqAngleNet":
        if self.reader is None:
            raise ValueError("a classifier without a reader has no vote")
        self.register_buffer("vote_signs", vote_signs(self.reader.out_features), persistent=False)
        self.vote = float(vote)
        return self

    def reading_vote(self, f: torch.Tensor) -> torch.Tensor:
        """[N]: turned - upright characters the reader reads in the columns
        `f`, summed over them (see cls_reading.vote_signs). A line read as 20
        turned characters and 2 upright ones votes 18; a lone "*" read as 0.3
        of a turned one votes 0.3. The count, not the share: on the selection
        crops the count did better at every vote that turns no upright crop
        (41 against 45 left upside down, for one checkpoint), since a long
        line's many characters are that much more evidence."""
        return (torch.softmax(self.reader(f), dim=-1) * self.vote_signs).sum(dim=(1, 2))

    def classify(self, f: torch.Tensor) -> torch.Tensor:
        return self.head(torch.cat([f.mean(dim=1), f.amax(dim=1)], dim=1))


# Convolution widths of the sequence classifier. "small" is the recogniser's
# own (CRNN_PRESETS), about 213 M multiply-adds per 48 x 192 crop at 96
# steps; "slim" keeps the layout with fewer channels in every layer but the
# first, about 87 M: on a page of receipt lines the classifier cost 0.58 of
# the recogniser's time with "small", for one bit per line. It starts from a
# trained "small" one (narrow_seq_classifier).
CLS_WIDTHS = {
    "small": CRNN_PRESETS["small"]["widths"],
    "slim": (16, 24, 48, 48, 64, 64, 128),
    # Between the two, about 146 M: the slim one left more long capital lines
    # upside down than "small", even distilled from it.
    "mid": (16, 32, 48, 64, 96, 96, 160),
}

def _conv_blocks(state: dict) -> list:
    """Indices i of the conv_bn blocks "cnn.<i>" in a state, in order (the
    pooling layers between them hold no weights)."""
    return sorted(int(k.split(".")[1]) for k in state if re.fullmatch(r"cnn\.\d+\.0\.weight", k))


def conv_widths(state: dict) -> tuple:
    """Output channels of each convolution block "cnn.<i>" in a state or an
    ONNX file's tensors, in order: its "cnn.<i>.0.weight", or for a block split
    in two (sep_conv_bn) its 1 x 1 mix "cnn.<i>.3.weight"."""
    return tuple(int(state.get(f"cnn.{i}.3.weight", state[f"cnn.{i}.0.weight"]).shape[0])
                 for i in _conv_blocks(state))


def separable_convs(state: dict) -> bool:
    """Whether the convolutions of a sequence classifier's state (or ONNX
    tensors) are split in two (CRNNSeqAngleNet with separable)."""
    return any(re.fullmatch(r"cnn\.\d+\.3\.weight", k) for k in state)


def _whole_convs(state: dict, what: str) -> None:
    if separable_convs(state):
        raise ValueError(f"{what} takes whole convolutions, not ones split in two (separable)")


def narrow_seq_classifier(big: dict, slim: CRNNSeqAngleNet) -> None:
    """Load a trained CRNNSeqAngleNet's state `big` into `slim`, whose
    convolutions have at most as many channels each and whose LSTM is as
    wide. Each layer keeps the channels whose batch norm scales them most
    (|gamma|): a channel scaled near zero passes on a near-constant, and the
    next layer reads only the kept ones. The LSTM reads the last layer's kept
    channels; its recurrent weights and the head are copied as they are. The
    narrowed model is a start for fine-tuning, not the same classifier: it
    computes the trained logits exactly only where every dropped channel was
    scaled to zero (gamma and beta)."""
    _whole_convs(big, "narrowing")
    _whole_convs(slim.state_dict(), "narrowing")
    state = {k: v.clone() for k, v in slim.state_dict().items()}
    old_h, new_h = big["rnn.weight_hh_l0"].shape[1], slim.rnn.hidden_size
    if old_h != new_h:
        raise ValueError(f"narrowing keeps the LSTM: {old_h} units, not {new_h}")
    kept = torch.arange(3)                    # the image's channels
    for i in _conv_blocks(state):
        conv, bn = f"cnn.{i}.0", f"cnn.{i}.1"
        have, want = big[f"{conv}.weight"].shape[0], state[f"{conv}.weight"].shape[0]
        if want > have:
            raise ValueError(f"cannot narrow the convolution {conv} of {have} channels to {want}")
        order = torch.argsort(big[f"{bn}.weight"].abs(), descending=True, stable=True)
        out = torch.sort(order[:want]).values
        state[f"{conv}.weight"] = big[f"{conv}.weight"][out][:, kept].clone()
        for name in ("weight", "bias", "running_mean", "running_var"):
            state[f"{bn}.{name}"] = big[f"{bn}.{name}"][out].clone()
        state[f"{bn}.num_batches_tracked"] = big[f"{bn}.num_batches_tracked"].clone()
        kept = out
    for k in state:
        if k.startswith(("rnn.", "head.")):
            v = big[k]
            state[k] = (v[:, kept] if k.startswith("rnn.weight_ih_l0") else v).clone()
    slim.load_state_dict(state)


def widen_seq_classifier(small: dict, wide: CRNNSeqAngleNet) -> None:
    """Load a trained CRNNSeqAngleNet's state `small` into `wide`, which has a
    wider LSTM, so that `wide` gives exactly the trained logits at first. The
    head reads four runs of units, [mean fwd, mean bwd, max fwd, max bwd]: with
    48 -> 96 units the trained columns 0-47, 48-95, 96-143 and 144-191 move to
    0-47, 96-143, 192-239 and 288-335, and the rest start at zero."""
    _whole_convs(small, "widening")
    _whole_convs(wide.state_dict(), "widening")
    state = {k: v.clone() for k, v in wide.state_dict().items()}
    _widen_convs(small, state)
    new_h = wide.rnn.hidden_size
    old_h = _widen_lstm(small, state, new_h)
    _widen_reader(small, state, "head.1", 4, new_h, old_h)
    wide.load_state_dict(state)


class DBNet(nn.Module):
    """[1, 3, H, W] (H, W multiples of 32) -> [1, 1, H, W] text logits.

    A small encoder to 1/32 and a feature pyramid back to 1/4, then two
    transposed convolutions to full resolution (with refine, a residual
    branch between them that also reads the stem's half-resolution features)."""

    def __init__(self, widths=(16, 32, 64, 96, 128), inner: int = 64, refine: bool = False, opening: int = 0):
        super().__init__()
        if opening < 0 or (opening and opening % 2 == 0):
            raise ValueError(f"DBNet: the opening's width must be an odd number of cells or 0, not {opening}")
        # Cells of the row-wise opening applied to the map (0: none); it has
        # no parameters, so the state dict is the same either way.
        self.opening = opening
        c = widths
        self.stem = nn.Sequential(conv_bn(3, c[0], s=2), conv_bn(c[0], c[0]))                         # /2
        self.s2 = nn.Sequential(conv_bn(c[0], c[1], s=2), conv_bn(c[1], c[1]))                        # /4
        self.s3 = nn.Sequential(conv_bn(c[1], c[2], s=2), conv_bn(c[2], c[2]), conv_bn(c[2], c[2]))   # /8
        self.s4 = nn.Sequential(conv_bn(c[2], c[3], s=2), conv_bn(c[3], c[3]), conv_bn(c[3], c[3]))   # /16
        self.s5 = nn.Sequential(conv_bn(c[3], c[4], s=2), conv_bn(c[4], c[4]), conv_bn(c[4], c[4]))   # /32
        self.lat = nn.ModuleList([nn.Conv2d(ci, inner, 1) for ci in (c[1], c[2], c[3], c[4])])
        self.smooth = nn.ModuleList([conv_bn(inner, inner // 4) for _ in range(4)])
        self.head = nn.Sequential(
            conv_bn(inner, inner // 2),
            nn.ConvTranspose2d(inner // 2, inner // 4, 2, 2), nn.BatchNorm2d(inner // 4), nn.ReLU(inplace=True),
            nn.ConvTranspose2d(inner // 4, 1, 2, 2),
        )
        # With refine, the head's half-resolution features also see the stem's,
        # computed at that resolution from the page itself: without them every
        # 4 x 4 block of the map comes from one quarter-resolution cell, and a
        # line's edge can wander with where it falls in that grid.
        # The engine's expansion multiplies such a wander about 2.5 times
        # (a 1000 x 20 line is found as 1000 x 8 and grown by 6 px per side),
        # enough to swap two cells of a table row. The last convolution starts
        # at zero, so a refined net made from a trained one computes the same map.
        self.refine = None
        if refine:
            q = inner // 4
            self.refine = nn.Sequential(conv_bn(q + c[0], q), nn.Conv2d(q, q, 3, 1, 1))
            nn.init.zeros_(self.refine[1].weight)
            nn.init.zeros_(self.refine[1].bias)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.stem(x)
        half = x
        c2 = self.s2(x)
        c3 = self.s3(c2)
        c4 = self.s4(c3)
        c5 = self.s5(c4)
        p5 = self.lat[3](c5)
        p4 = self.lat[2](c4) + F.interpolate(p5, scale_factor=2.0, mode="nearest")
        p3 = self.lat[1](c3) + F.interpolate(p4, scale_factor=2.0, mode="nearest")
        p2 = self.lat[0](c2) + F.interpolate(p3, scale_factor=2.0, mode="nearest")
        feats = [self.smooth[0](p2),
                 F.interpolate(self.smooth[1](p3), scale_factor=2.0, mode="nearest"),
                 F.interpolate(self.smooth[2](p4), scale_factor=4.0, mode="nearest"),
                 F.interpolate(self.smooth[3](p5), scale_factor=8.0, mode="nearest")]
        if self.refine is None:
            return self.opened(self.head(torch.cat(feats, 1)))
        h = self.head[:4](torch.cat(feats, 1))  # half resolution, after the first transposed convolution
        h = h + self.refine(torch.cat([h, half], 1))
        return self.opened(self.head[4](h))

    def opened(self, logits: torch.Tensor) -> torch.Tensor:
        """The map's grey-level opening along its rows: the minimum over
        `opening` cells, then the maximum over as many. The engine's box is the
        rectangle around a whole region, so one cell standing out of a line's
        top edge lifts the box's top along the full length of the line; the
        opening takes away whatever is narrower than the window and leaves
        wider shapes as they were. With a width of 3, a top row of
        0 0 1 0 0 0 over a full row becomes 0 0 0 0 0 0, while a run of
        1 1 1 stays. Padding counts as neither minimum nor maximum (max
        pooling pads with minus infinity), so the map's borders keep their
        values."""
        if not self.opening:
            return logits
        k, p = (1, self.opening), (0, self.opening // 2)
        low = -F.max_pool2d(-logits, k, stride=1, padding=p)
        return F.max_pool2d(low, k, stride=1, padding=p)


class Probability(nn.Module):
    """Export wrapper: the detector's ONNX output is a probability, not a logit."""

    def __init__(self, net: nn.Module):
        super().__init__()
        self.net = net

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return torch.sigmoid(self.net(x))


class MeanLogits(nn.Module):
    """Several classifiers read as one: the mean of their logits.

    Two runs fine-tuned from the same weights on different data disagree
    mostly on the hard crops, and there their mean is less sure of a wrong
    answer than either alone. Example: one member gives an upside-down crop a
    "180" margin of 5.0 (turned), the other 2.0 (left, below the engine's
    3.89); their mean, 3.5, is still left, while a crop at 6.0 and 3.0 (mean
    4.5) is turned. The members' parameters are named members.0..., members.1...
    in the export."""

    def __init__(self, members) -> None:
        super().__init__()
        if len(members) < 1:
            raise ValueError("MeanLogits needs at least one member")
        self.members = nn.ModuleList(members)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        out = self.members[0](x)
        for m in self.members[1:]:
            out = out + m(x)
        return out / len(self.members)


def count_params(m: nn.Module) -> int:
    return sum(p.numel() for p in m.parameters())
