"""ONNX export of the Vietnamese recogniser as the engine loads it: the files
"model_encoder.onnx", "model_decoder.onnx" and "vocab.json" in one folder.

The encoder takes the image under "image" and gives "memory"; the decoder
takes "tgt_inp" ([T, 1] int64) and "memory" and gives "output" ([1, T, V]).
Both are checked against PyTorch at widths and sequence lengths other than
the ones they were traced with, so the dynamic axes really are dynamic.
"""
from __future__ import annotations

import copy
import os
import warnings
from typing import Iterable, Tuple

import numpy as np
import torch

from . import vi_vocab
from .onnx_state import EXPORT_KWARGS
from .vi_model import DecoderExport, EncoderExport, VietRecognizer

ENCODER = "model_encoder.onnx"
DECODER = "model_decoder.onnx"
VOCAB = "vocab.json"


def export(model: VietRecognizer, outdir: str, check: bool = True, table=None) -> float:
    """Writes the three files; returns the largest difference from PyTorch seen in the check.
    table: the token table (vi_tokens.TokenTable) whose vocab.json is written; the
    one-character table of vi_vocab when None."""
    model = copy.deepcopy(model).float().eval()
    model.fix_batch(1)
    os.makedirs(outdir, exist_ok=True)
    enc_path, dec_path = os.path.join(outdir, ENCODER), os.path.join(outdir, DECODER)
    image = torch.rand(1, 3, 32, 200)
    # The TorchScript exporter is the one that keeps T and W dynamic through the
    # hand-written attention; its deprecation notice is expected.
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        # A decoder layer that reads every second memory column slices with a
        # step, which the exporter leaves to run in the graph; it says so.
        warnings.filterwarnings("ignore", message="Constant folding - Only steps=1")
        torch.onnx.export(EncoderExport(model), (image,), enc_path, input_names=["image"], output_names=["memory"],
                          dynamic_axes={"image": {3: "W"}, "memory": {2: "S"}}, opset_version=17,
                          dynamo=False, **EXPORT_KWARGS)
        # Exporting a wrapper leaves the wrapped modules in training mode, where
        # the next forward pass would update the batch-norm statistics.
        model.eval()
        memory = model.encode(image)[0]
        tokens = torch.randint(4, model.head.out_features, (7, 1))
        torch.onnx.export(DecoderExport(model), (tokens, memory), dec_path, input_names=["tgt_inp", "memory"],
                          output_names=["output"],
                          dynamic_axes={"tgt_inp": {0: "T"}, "memory": {2: "S"}, "output": {1: "T"}},
                          opset_version=17, dynamo=False, **EXPORT_KWARGS)
    model.eval()
    if table is None:
        vi_vocab.write_vocab(os.path.join(outdir, VOCAB))
    else:
        table.write(os.path.join(outdir, VOCAB))
    return check_export(model, outdir) if check else 0.0


def check_export(model: VietRecognizer, outdir: str,
                 cases: Iterable[Tuple[int, int]] = ((32, 1), (80, 5), (270, 30), (510, 80), (512, 130)),
                 tolerance: float = 1e-4) -> float:
    """Runs the exported pair next to PyTorch for (width, tokens) cases; raises on a mismatch."""
    import onnxruntime as ort

    model = model.float().eval()
    enc = ort.InferenceSession(os.path.join(outdir, ENCODER), providers=["CPUExecutionProvider"])
    dec = ort.InferenceSession(os.path.join(outdir, DECODER), providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(0)
    worst = 0.0
    for width, t in cases:
        image = rng.random((1, 3, 32, width), dtype=np.float32)
        tokens = np.concatenate([[vi_vocab.SOS], rng.integers(4, model.head.out_features, t - 1)]).astype(np.int64)[:, None]
        memory = enc.run(["memory"], {"image": image})[0]
        out = dec.run(["output"], {"tgt_inp": tokens, "memory": memory})[0]
        with torch.no_grad():
            want_mem = model.encode(torch.from_numpy(image))[0].numpy()
            want = model.decode(torch.from_numpy(tokens).T, torch.from_numpy(want_mem)[None]).numpy()
        if memory.shape != want_mem.shape or out.shape != want.shape:
            raise RuntimeError(f"export shapes differ at W={width}, T={t}: {memory.shape}/{want_mem.shape}, "
                               f"{out.shape}/{want.shape}")
        if model.last_only:  # only the last position's scores are meaningful (and read)
            out, want = out[:, -1], want[:, -1]
        err = max(float(np.abs(memory - want_mem).max()), float(np.abs(out - want).max()))
        if err > tolerance:
            raise RuntimeError(f"export differs from torch at W={width}, T={t}: {err}")
        worst = max(worst, err)
    return worst
