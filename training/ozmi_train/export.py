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

from .models import MeanLogits, Probability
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
    _check(model, path, checks)


def _check(model: torch.nn.Module, path: str, checks: List[Tuple[int, ...]]) -> None:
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
        # Relative to the size of the logits: a recogniser's logits on random
        # input reach 30 or more, where float32 rounding alone differs by 5e-3
        # between the two runtimes over 120 LSTM steps (1.7e-4 of 30), while a
        # wrong export differs by the logits' own size.
        err = float(np.abs(got - want).max()) if got.shape == want.shape else float("inf")
        if err > 1e-3 * max(1.0, float(np.abs(want).max())):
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
    if isinstance(model, MeanLogits):  # the mean of scaled, shifted logits is the scaled, shifted mean
        return MeanLogits([fold_logit_scale(m, scale, shift) for m in model.members])
    scaled = copy.deepcopy(model)
    # The head's last layer: a sequence classifier's reader is a linear layer
    # too, declared after the head, and scaling its logits would change what it
    # reads rather than the orientation's logits. Its vote is scaled instead.
    head = getattr(scaled, "head", None)
    if isinstance(head, torch.nn.Sequential) and isinstance(head[-1], torch.nn.Linear):
        last = head[-1]
    else:
        linears = [m for m in scaled.modules() if isinstance(m, torch.nn.Linear)]
        if not linears:
            raise ValueError("model has no linear layer to fold a logit scale into")
        last = linears[-1]
    if getattr(scaled, "vote", 0.0):
        scaled.vote *= scale
    with torch.no_grad():
        last.weight.mul_(scale)
        if last.bias is not None:
            last.bias.mul_(scale)
        if shift:
            if last.bias is None or last.bias.shape != (2,):
                raise ValueError("a logit shift needs a last linear layer with two biases")
            last.bias[1] += shift
    return scaled


def fold_map_shift(model: torch.nn.Module, shift: float) -> torch.nn.Module:
    """A copy of a detector whose text logits are `shift` higher at every cell.

    The engine keeps the cells whose probability is above 0.8 (logit 1.386)
    and keeps a region when its mean probability is 0.8 or more. A negative
    shift moves both rules inward without retraining: with shift -0.5 a cell
    is kept only where the trained net gives more than sigmoid(1.886) = 0.868,
    so each region's edge comes in to where the net is surer, and the
    expansion then grows a slightly smaller region back. It is folded into
    the bias of the last transposed convolution, so the graph stays the same."""
    shifted = copy.deepcopy(model)
    head = getattr(shifted, "head", None)
    last = head[-1] if isinstance(head, torch.nn.Sequential) else None
    if not isinstance(last, torch.nn.ConvTranspose2d) or last.bias is None or last.bias.shape != (1,):
        raise ValueError("a map shift needs a detector whose head ends in a one-channel transposed convolution")
    with torch.no_grad():
        last.bias += shift
    return shifted


def export_classifier(model: torch.nn.Module, path: str, half: bool = False) -> None:
    """With `half`, the parameters are stored as 16-bit floats (see store_half):
    rounded to float16 first, so that the export check compares the file
    with the very model it holds."""
    if half:
        model = copy.deepcopy(model)
        with torch.no_grad():
            for t in list(model.parameters()) + list(model.buffers()):
                if t.is_floating_point():
                    t.copy_(t.half().float())
    checks = [(1, 3, 48, 192), (6, 3, 48, 192)]
    # A file to be rewritten in float16 is checked once, as rewritten.
    _export(model, torch.zeros(1, 3, 48, 192), path, {"input": {0: "N"}, "output": {0: "N"}},
            [] if half else checks)
    if half:
        store_half(path)
        _check(model, path, checks)


# The suffix of the float32 copy that a float16 initializer is read through.
HALF_CAST_SUFFIX = "::float"


def store_half(path: str) -> None:
    """Rewrites an ONNX file's float32 initializers as float16, each read
    through a Cast back to float32 at the start of the graph, so that every
    operator still computes in float32 and the file's inputs and outputs keep
    their types. ONNX Runtime folds the casts when it loads the file: in
    memory and in speed the model is the float32 one, on disk half its size
    (a 1.8 MB classifier becomes 0.9 MB; two of them fit the 2 MB budget).

    Each initializer keeps its name (the PyTorch name, which onnx_state reads);
    the operators take the cast copy, named with HALF_CAST_SUFFIX:
    cnn.0.0.weight (float16) -> Cast -> cnn.0.0.weight::float (float32).
    A value beyond float16's range (65504) is refused rather than stored as
    infinity."""
    import onnx
    from onnx import helper, numpy_helper, TensorProto

    model = onnx.load(path)
    graph = model.graph
    if any(a.type in (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS) for n in graph.node for a in n.attribute):
        raise ValueError(f"{path}: graphs with subgraphs are not rewritten")
    listed = {i.name for i in graph.input}
    casts, renamed = [], {}
    for init in graph.initializer:
        if init.data_type != TensorProto.FLOAT or init.name in listed:
            continue
        value = numpy_helper.to_array(init)
        finite = value[np.isfinite(value)]
        if finite.size and np.abs(finite).max() > np.finfo(np.float16).max:
            raise ValueError(f"{path}: {init.name} holds values beyond float16's range")
        half = value.astype(np.float16)
        init.CopyFrom(numpy_helper.from_array(half, init.name))
        renamed[init.name] = init.name + HALF_CAST_SUFFIX
        casts.append(helper.make_node("Cast", [init.name], [renamed[init.name]], to=TensorProto.FLOAT,
                                      name="half_" + init.name))
    for node in graph.node:
        for i, name in enumerate(node.input):
            if name in renamed:
                node.input[i] = renamed[name]
    for out in graph.output:
        if out.name in renamed:
            raise ValueError(f"{path}: output {out.name} is an initializer")
    nodes = casts + list(graph.node)
    del graph.node[:]
    graph.node.extend(nodes)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def export_detector(model: torch.nn.Module, path: str) -> None:
    _export(Probability(model), torch.zeros(1, 3, 320, 320), path,
            {"input": {2: "H", 3: "W"}, "output": {2: "H", 3: "W"}},
            [(1, 3, 64, 96), (1, 3, 544, 960)])
