"""Classifiers stored as float16 on disk, and the mean of two classifiers."""
from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper

from ozmi_train.export import HALF_CAST_SUFFIX, export_classifier, fold_logit_scale, store_half
from ozmi_train.models import CRNNSeqAngleNet, MeanLogits
from ozmi_train.onnx_state import load_from_onnx

WIDTHS = (8, 8, 16, 16, 16, 16, 24)


def _classifier(seed: int) -> torch.nn.Module:
    torch.manual_seed(seed)
    m = CRNNSeqAngleNet(WIDTHS, hidden=8)
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():  # distinct values everywhere, batch-norm statistics included
        for key, t in m.state_dict().items():
            if t.is_floating_point():
                t.copy_(torch.rand(t.shape, generator=g) * 0.5 + (0.5 if "running_var" in key else -0.25))
    return m.eval()


def _run(path: str, x: np.ndarray) -> np.ndarray:
    return ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(["output"], {"input": x})[0]


def _x(n: int = 3) -> np.ndarray:
    return np.random.default_rng(0).normal(0, 1, (n, 3, 48, 192)).astype(np.float32)


def test_half_file_is_half_the_size_and_reads_like_the_rounded_model(tmp_path):
    model = _classifier(1)
    full, half = str(tmp_path / "full.onnx"), str(tmp_path / "half.onnx")
    export_classifier(model, full)
    export_classifier(model, half, half=True)
    def stored(path):  # bytes of parameters on disk; the graph itself is the same size either way
        return sum(len(numpy_helper.to_array(i).tobytes()) for i in onnx.load(path).graph.initializer
                   if i.data_type in (TensorProto.FLOAT, TensorProto.FLOAT16))
    assert stored(half) * 2 == stored(full)
    assert os.path.getsize(half) < os.path.getsize(full)
    graph = onnx.load(half).graph
    kinds = {i.data_type for i in graph.initializer}
    assert TensorProto.FLOAT not in kinds and TensorProto.FLOAT16 in kinds
    # Inputs and outputs keep float32, which is what the engine feeds and reads.
    assert [i.type.tensor_type.elem_type for i in graph.input] == [TensorProto.FLOAT]
    assert [o.type.tensor_type.elem_type for o in graph.output] == [TensorProto.FLOAT]
    x = _x()
    with torch.no_grad():
        want = model(torch.from_numpy(x)).numpy()
    got = _run(half, x)
    # float16 keeps 11 significant bits: the logits move, by far less than
    # the engine's turn margin (3.89) could notice.
    assert np.abs(got - want).max() < 0.02 * max(1.0, np.abs(want).max())
    assert np.abs(got - want).max() > 0  # the rounding did happen


def test_half_file_loads_back_as_the_rounded_parameters(tmp_path):
    model = _classifier(2)
    path = str(tmp_path / "half.onnx")
    export_classifier(model, path, half=True)
    restored = CRNNSeqAngleNet(WIDTHS, hidden=8).eval()
    assert load_from_onnx(restored, [path]) == []
    for key, value in model.state_dict().items():
        if value.is_floating_point():
            back = restored.state_dict()[key]
            assert back.dtype == torch.float32, key
            assert torch.equal(back, value.half().float()), key


def test_mean_of_two_classifiers_is_the_mean_of_their_logits(tmp_path):
    a, b = _classifier(3), _classifier(4)
    x = torch.from_numpy(_x())
    with torch.no_grad():
        la, lb = a(x), b(x)
        mean = MeanLogits([a, b]).eval()
        assert torch.allclose(mean(x), (la + lb) / 2, atol=1e-6)
        # A scale and a shift folded into the mean act on the mean.
        folded = fold_logit_scale(mean, 2.0, 0.5)
        want = (la + lb)  # 2 x mean
        want[:, 1] += 0.5
        assert torch.allclose(folded(x), want, atol=1e-5)
    path = str(tmp_path / "mean.onnx")
    export_classifier(mean, path, half=True)
    got = _run(path, x.numpy())
    assert np.abs(got - ((la + lb) / 2).numpy()).max() < 0.05
    both = MeanLogits([CRNNSeqAngleNet(WIDTHS, hidden=8), CRNNSeqAngleNet(WIDTHS, hidden=8)]).eval()
    assert load_from_onnx(both, [path]) == []
    assert torch.equal(both.members[1].head[1].weight, b.head[1].weight.half().float())


def test_mean_needs_a_member():
    with pytest.raises(ValueError, match="at least one"):
        MeanLogits([])


def _graph_with(value: np.ndarray, path: str) -> None:
    w = numpy_helper.from_array(value.astype(np.float32), "w")
    node = helper.make_node("Add", ["input", "w"], ["output"])
    io = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2]) for n in ("input", "output")]
    onnx.save(helper.make_model(helper.make_graph([node], "g", io[:1], io[1:], [w]),
                                opset_imports=[helper.make_opsetid("", 17)]), path)


def test_store_half_casts_each_initializer_back_to_float(tmp_path):
    path = str(tmp_path / "add.onnx")
    _graph_with(np.array([1.0, 0.1]), path)
    store_half(path)
    graph = onnx.load(path).graph
    assert [n.op_type for n in graph.node] == ["Cast", "Add"]
    assert list(graph.node[1].input) == ["input", "w" + HALF_CAST_SUFFIX]
    # 0.1 is not a float16 number: the nearest one is 0.0999755859375.
    got = _run(path, np.zeros(2, np.float32))
    assert got.dtype == np.float32
    assert got.tolist() == [1.0, float(np.float16(0.1))]


def test_store_half_refuses_values_float16_cannot_hold(tmp_path):
    path = str(tmp_path / "big.onnx")
    _graph_with(np.array([1.0, 1e6]), path)
    before = Path(path).read_bytes()
    with pytest.raises(ValueError, match="beyond float16"):
        store_half(path)
    assert Path(path).read_bytes() == before
