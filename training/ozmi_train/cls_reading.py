"""A reading loss for the sequence classifier, used in training only.

The classifier's LSTM reads the squeezed 192-column block; besides the two
orientation logits, a linear reader on its columns is trained with CTC to
spell the line, each character in one of two forms: upright, or turned by
180 degrees. A turned line is spelled backwards in the turned forms, so

    "Tip 42" upright      -> T  i  p  ' '  4  2
    "Tip 42" turned       -> 2' 4' ' '  p' i' T'

(x' is x's class + TURNED; a space looks the same both ways up and keeps
its one class). Telling a turned "p" from an upright "d", letter by letter,
is the evidence the orientation needs, and the loss asks for it at every
column instead of once per line. An export either drops the reader or lets
it vote on the orientation (CRNNSeqAngleNet.with_vote).

Characters are those of the English recogniser's table; Vietnamese ones are
folded to their bare letters ("Đường" -> "Duong"), since the marks are a
few pixels the squeezed block barely holds. A line with any other character,
or too long to spell in the columns the LSTM reads, gives no reading target.
"""
from __future__ import annotations

import unicodedata
from typing import List, Optional, Sequence

import torch
import torch.nn.functional as F

from . import preprocess as pp

TURNED = 95                   # the recogniser's table has 95 characters, classes 1-95
SPACE = pp.char_to_class(" ")
CLASSES = 1 + 2 * TURNED      # blank, the upright forms, the turned forms


def vote_signs(classes: int = CLASSES) -> torch.Tensor:
    """Per reader class, its vote for "turned": +1 for the turned forms, -1 for
    the upright ones, 0 for the blank and the space, which look the same
    either way up. A column read as "p" with probability 0.7 and as a turned
    "d" with 0.2 votes -0.5."""
    if classes != CLASSES:
        raise ValueError(f"a reader spells {CLASSES} classes, not {classes}")
    signs = torch.zeros(CLASSES)
    signs[1:TURNED + 1] = -1.0
    signs[TURNED + 1:] = 1.0
    signs[SPACE] = 0.0
    return signs


def fold(text: str) -> Optional[str]:
    """`text` in the table's characters, or None if it holds any other."""
    bare = unicodedata.normalize("NFD", text.replace("đ", "d").replace("Đ", "D"))
    bare = "".join(c for c in bare if unicodedata.category(c) != "Mn")
    if any(not (c == " " or 33 <= ord(c) <= 126) for c in bare):
        return None
    return bare


def ctc_frames(labels: Sequence[int]) -> int:
    """Columns CTC needs to spell `labels`: one per label and a blank between repeats."""
    return len(labels) + sum(a == b for a, b in zip(labels, labels[1:]))


def reading_labels(text: str, turned: bool, steps: int) -> Optional[List[int]]:
    """The reader's target for a crop of `text`, upright or turned; None when
    there is none (see the module's doc)."""
    bare = fold(" ".join(text.split()))
    if not bare:
        return None
    labels = pp.encode(bare)
    if turned:
        labels = [k if k == SPACE else k + TURNED for k in reversed(labels)]
    return labels if ctc_frames(labels) <= steps else None


def reading_loss(reads: torch.Tensor, targets: Sequence[Optional[List[int]]]) -> Optional[torch.Tensor]:
    """Mean CTC loss over the rows of `reads` ([N, T, CLASSES] logits) that have
    a target; None when none has."""
    rows = [i for i, t in enumerate(targets) if t]
    if not rows:
        return None
    logp = F.log_softmax(reads[rows].float(), -1).permute(1, 0, 2)   # T, n, C
    flat = torch.tensor([k for i in rows for k in targets[i]], dtype=torch.long)
    lengths = torch.tensor([len(targets[i]) for i in rows], dtype=torch.long)
    frames = torch.full((len(rows),), logp.shape[0], dtype=torch.long)
    return F.ctc_loss(logp, flat, frames, lengths, blank=0, zero_infinity=True)
