"""The classifier rewritten to read each crop both ways: the turned view must
be the crop turned within its own columns, the padding left on the right."""
from __future__ import annotations

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from commands import run as run_command
from ozmi_train.preprocess import classifier_block as block
from ozmi_train.turned_view import MARK, add_turned_view, turn_block

ort = pytest.importorskip("onnxruntime")

ROWS, COLUMNS = 48, 192


def tiny_classifier(seed=0, opset=17, columns=COLUMNS):
    """Flatten + Gemm with random weights: every pixel position weighs
    differently, so a turned view with its padding in the wrong place, or
    its rows or columns the wrong way, gives other logits."""
    rng = np.random.default_rng(seed)
    w = numpy_helper.from_array(rng.normal(0, 0.01, (3 * ROWS * columns, 2)).astype(np.float32), "fc.weight")
    b = numpy_helper.from_array(np.array([0.1, -0.2], np.float32), "fc.bias")
    graph = helper.make_graph(
        [helper.make_node("Flatten", ["input"], ["flat"], axis=1),
         helper.make_node("Gemm", ["flat", "fc.weight", "fc.bias"], ["output"])],
        "tiny", [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, ROWS, columns])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["N", 2])], [w, b])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def run(model, x):
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(["output"], {"input": x})[0]


def crops(widths, seed=1):
    # 48 rows already, so the engine's resize leaves them as they are.
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, (ROWS, w, 3), dtype=np.uint8) for w in widths]


# One column, a few, part of the block, one short of it, and the whole block.
WIDTHS = [1, 5, 96, 191, COLUMNS]


@pytest.mark.parametrize("scale", [1.0, 3.0])
def test_logits_are_the_scaled_mean_of_the_crop_and_the_turned_crop_read_with_classes_swapped(scale):
    plain = tiny_classifier()
    both = add_turned_view(plain, scale)
    cs = crops(WIDTHS)
    x = np.stack([block(c) for c in cs])
    # The turned crops are made from the 8-bit pixels, apart from the graph's
    # own way of turning the block.
    turned = np.stack([block(np.rot90(c, 2)) for c in cs])
    a, b = run(plain, x), run(plain, turned)
    want = scale * (a + b[:, ::-1]) / 2
    np.testing.assert_allclose(run(both, x), want, rtol=1e-5, atol=1e-6)
    # Read both ways, a crop and the crop turned get the same logits swapped.
    np.testing.assert_allclose(run(both, turned), run(both, x)[:, ::-1], rtol=1e-5, atol=1e-6)


def test_a_black_pixel_in_the_last_column_still_counts_as_crop():
    # Black is (-1, 0, 0) after normalisation: channels 1 and 2 are zero
    # there, channel 0 is not, so the crop's width is still found.
    c = crops([20])[0]
    c[:, -1, :] = 0
    x = block(c)[None]
    np.testing.assert_array_equal(turn_block(x)[0], block(np.rot90(c, 2)))
    plain = tiny_classifier()
    want = (run(plain, x) + run(plain, turn_block(x))[:, ::-1]) / 2
    np.testing.assert_allclose(run(add_turned_view(plain), x), want, rtol=1e-5, atol=1e-6)


def test_an_empty_block_reads_the_same_both_ways():
    # Nothing to turn: the turned view is the block itself, so the logits
    # are the mean of the two classes' logits.
    plain = tiny_classifier()
    x = np.zeros((1, 3, ROWS, COLUMNS), np.float32)
    a = run(plain, x)
    np.testing.assert_allclose(run(add_turned_view(plain), x), (a + a[:, ::-1]) / 2, rtol=1e-5, atol=1e-6)


def test_parameters_keep_their_names_and_values():
    plain = tiny_classifier()
    both = add_turned_view(plain, 2.0)
    before = {t.name: numpy_helper.to_array(t) for t in plain.graph.initializer}
    after = {t.name: numpy_helper.to_array(t) for t in both.graph.initializer}
    for name, value in before.items():
        np.testing.assert_array_equal(after[name], value)
    assert {p.key: p.value for p in both.metadata_props}[MARK] == "2"


@pytest.mark.parametrize("make, scale, message", [
    (lambda: add_turned_view(tiny_classifier()), 1.0, "already reads the turned view"),
    (lambda: tiny_classifier(columns=160), 1.0, "[N, 3, 48, 192]"),
    (lambda: tiny_classifier(opset=18), 1.0, "opset 18"),
    (lambda: tiny_classifier(), 0.0, "scale must be positive"),
], ids=["twice", "other-width", "opset", "scale"])
def test_refused(make, scale, message):
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]")):
        add_turned_view(make(), scale)


def test_command_writes_a_checked_file_and_refuses_to_overwrite_its_input(tmp_path):
    src = tmp_path / "classification.onnx"
    onnx.save(tiny_classifier(), str(src))
    out = tmp_path / "out" / "classification.onnx"
    done = run_command("add_turned_view", str(src), str(out), "--scale", "3")
    assert done.returncode == 0, done.stderr
    assert "mean x 3" in done.stdout
    assert {p.key: p.value for p in onnx.load(str(out)).metadata_props}[MARK] == "3"
    same = run_command("add_turned_view", str(src), str(src))
    assert same.returncode == 2 and "another file" in same.stderr
    again = run_command("add_turned_view", str(out), str(tmp_path / "x.onnx"))
    assert again.returncode == 2 and "already reads the turned view" in again.stderr
