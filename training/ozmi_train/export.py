"""ONNX export of the three networks, opset 17, with the engine's tensor names.

Each export is checked against PyTorch on inputs of two shapes other than the
export shape, so the dynamic axes really are dynamic."""
from __future__ import annotations

import copy
import os
import warnings
from typing import Dict, List, Tuple

import numpy as np
import torch

from .models import Probability
from .onnx_state import EXPORT_KWARGS


def _export(model: torch.nn.Module, example: torch.Tensor, path: str, dynamic: Dict[str, Dict[int, str]],
            checks: List[Tuple[int, ...]]) -> None:
    model = copy.deepcopy(model).float().eval()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    # The TorchScript exporter keeps the axes dynamic and the parameters named;
    # its deprecation notice is expected, and so are its tracer warnings about
    # shapes read as numbers and about the LSTM's batch size: the check below
    # runs other shapes and batch sizes than the traced one.
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.simplefilter("ignore", torch.jit.TracerWarning)
        warnings.filterwarnings("ignore", "Exporting a model to ONNX with a batch_size other than 1")
        torch.onnx.export(model, (example,), path, input_names=["input"], output_names=["output"],
                          dynamic_axes=dynamic, opset_version=17, dynamo=False, **EXPORT_KWARGS)
    model.eval()
    try:
        import onnxruntime as ort
    except ImportError:
        print("onnxruntime not installed; export not checked")
        return
    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(0)
    for shape in checks:
        x = rng.normal(0, 1, shape).astype(np.float32)
        got = sess.run(["output"], {"input": x})[0]
        with torch.no_grad():
            want = model(torch.from_numpy(x)).numpy()
        err = float(np.abs(got - want).max())
        if got.shape != want.shape or err > 1e-3:
            raise RuntimeError(f"ONNX export of {path} differs from torch at {shape}: {got.shape} vs {want.shape}, {err}")


def export_recognizer(model: torch.nn.Module, path: str) -> None:
    _export(model, torch.zeros(1, 3, 48, 320), path,
            {"input": {0: "N", 3: "W"}, "output": {0: "N", 1: "T"}},
            [(2, 3, 48, 320), (3, 3, 48, 488), (1, 3, 48, 1000)])


def fold_logit_scale(model: torch.nn.Module, scale: float, shift: float = 0.0) -> torch.nn.Module:
    """A copy of a classifier whose logits are `scale` times the model's, and
    whose "180" logit is then raised by `shift`.

    The engine turns a crop only when "180" wins with a softmax score above
    0.98, that is when logit(180) - logit(0) > ln(0.98 / 0.02) = 3.89. A
    classifier that leans the right way on a hard crop but less firmly (a
    margin of 2.6, score 0.93) leaves it upside down. With scale 1.5 that
    margin becomes 3.9 and the crop is turned; the order of the two scores,
    and so which way the classifier leans, never changes. The scale is chosen
    on held-out crops of their own, weighing crops turned right against
    upright crops turned. A shift leans the rule towards turning: with shift
    0.5 a margin of 3.5 (score 0.971) becomes 4.0 and is turned, while an
    upright crop's margin of -2.0 stays far below. Both are folded into the
    last linear layer, so the exported graph stays the same."""
    if scale <= 0:
        raise ValueError(f"logit scale must be positive, got {scale}")
    scaled = copy.deepcopy(model)
    last = [m for m in scaled.modules() if isinstance(m, torch.nn.Linear)]
    if not last:
        raise ValueError("model has no linear layer to fold a logit scale into")
    with torch.no_grad():
        last[-1].weight.mul_(scale)
        if last[-1].bias is not None:
            last[-1].bias.mul_(scale)
        if shift:
            if last[-1].bias is None or last[-1].bias.shape != (2,):
                raise ValueError("a logit shift needs a last linear layer with two biases")
            last[-1].bias[1] += shift
    return scaled


def export_classifier(model: torch.nn.Module, path: str) -> None:
    _export(model, torch.zeros(1, 3, 48, 192), path,
            {"input": {0: "N"}, "output": {0: "N"}},
            [(1, 3, 48, 192), (6, 3, 48, 192)])


def export_detector(model: torch.nn.Module, path: str) -> None:
    _export(Probability(model), torch.zeros(1, 3, 320, 320), path,
            {"input": {2: "H", 3: "W"}, "output": {2: "H", 3: "W"}},
            [(1, 3, 64, 96), (1, 3, 544, 960)])
