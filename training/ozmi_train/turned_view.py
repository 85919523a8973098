"""A classifier that also looks at each crop turned by 180 degrees.

The engine turns a crop only when "180" wins with a softmax score above 0.98,
that is when logit(180) - logit(0) > ln(0.98 / 0.02) = 3.89. The trained
classifier's misses are mostly upside-down crops where "180" wins below that.
Shown the same crop turned upright, it is usually much surer ("0" by a margin
of 6 or more) than it was about the upside-down view. `add_turned_view`
rewrites a classification.onnx so that it runs each crop twice, as it comes
and turned, and reports the mean of the two readings, the turned one with its
classes swapped:

    logit(0)   = scale * (a0 + b180) / 2
    logit(180) = scale * (a180 + b0) / 2

with a the logits of the crop and b those of the turned crop. Example: an
upside-down crop with a "180" margin of 2.6 (score 0.93, left as it is),
whose turned view reads upright by a margin of 6.0, gets (2.6 + 6.0) / 2 =
4.3 and is turned. `scale` then stretches the mean, as fold_logit_scale does
for a single view; it is chosen on crop sets of their own.

Turning the crop inside the graph has to undo the engine's padding first. A
crop fills the first w of the 192 columns and the rest is zeros; turning the
whole block would put the padding on the left, a view the classifier never
saw. Its channel 0 holds (v / 255 - 0.5) / 0.5 for an 8-bit value v, which is
never 0, so the content ends at the last column whose channel 0 is not zero
everywhere. Column j < w of the turned view is column w - 1 - j of the crop
(w = 5: columns 0..4 read 4, 3, 2, 1, 0; columns 5..191 stay padding), and
its rows run bottom to top.

The parameters keep their names, so the file still loads as a checkpoint
(onnx_state.load_from_onnx) of the single-view classifier, without the scale.
"""
from __future__ import annotations

import numpy as np

# Metadata key marking a file that already holds the turned view: wrapping it
# again would run every crop four times and gain nothing.
MARK = "ozmi.turned_view_scale"
PREFIX = "turned_view/"
ROWS, COLUMNS = 48, 192


def turn_block(x: np.ndarray) -> np.ndarray:
    """The numpy reference of the turned view: each crop of a [N, 3, 48, 192]
    block turned by 180 degrees within its own columns, the padding left where it is."""
    out = x.copy()
    for i in range(x.shape[0]):
        filled = np.nonzero(np.any(x[i, 0] != 0, axis=0))[0]
        w = int(filled[-1]) + 1 if filled.size else 0
        if w:
            out[i, :, :, :w] = x[i, :, ::-1, w - 1::-1]
    return out


def add_turned_view(model, scale: float = 1.0):
    """Returns a copy of the onnx.ModelProto `model` (input "input" [N, 3, 48, 192],
    output "output" [N, 2]) that reads each crop both ways, as described above."""
    import copy

    import onnx
    from onnx import helper, numpy_helper

    if scale <= 0:
        raise ValueError(f"scale must be positive, got {scale}")
    if any(p.key == MARK for p in model.metadata_props):
        raise ValueError("the classifier already reads the turned view")
    graph = model.graph
    if [i.name for i in graph.input] != ["input"] or [o.name for o in graph.output] != ["output"]:
        raise ValueError("expected one input \"input\" and one output \"output\", got "
                         f"{[i.name for i in graph.input]} -> {[o.name for o in graph.output]}")
    dims = graph.input[0].type.tensor_type.shape.dim
    if [d.dim_value for d in dims[1:]] != [3, ROWS, COLUMNS]:
        raise ValueError(f"expected an input of [N, 3, {ROWS}, {COLUMNS}], got "
                         f"{[d.dim_param or d.dim_value for d in dims]}")
    opset = max((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), default=0)
    if opset < 13 or opset >= 18:
        # ReduceMax takes its axes as an attribute below 18, Squeeze and
        # Unsqueeze take theirs as an input from 13.
        raise ValueError(f"opset {opset} not handled (13 to 17)")

    out = copy.deepcopy(model)
    g = out.graph
    p = lambda name: PREFIX + name  # noqa: E731
    inner_in, inner_out = p("both"), p("both_logits")
    for node in g.node:
        node.input[:] = [inner_in if n == "input" else n for n in node.input]
        node.output[:] = [inner_out if n == "output" else n for n in node.output]
    consts = {
        "axis0": np.array([0], np.int64), "axis1": np.array([1], np.int64),
        "zero": np.array([0], np.int64), "one": np.array([1], np.int64),
        "zero_scalar": np.array(0, np.int64), "one_scalar": np.array(1, np.int64),
        "zero_float": np.array(0.0, np.float32),
        "columns": np.arange(COLUMNS, dtype=np.int64),
        "columns_plus_one": np.arange(1, COLUMNS + 1, dtype=np.int64),
        "back": np.array([-1], np.int64), "far_back": np.array([-(2 ** 62)], np.int64),
        "far": np.array([2 ** 62], np.int64),
        "rows_axis": np.array([2], np.int64),
        "half_scale": np.array(0.5 * scale, np.float32),
    }
    g.initializer.extend(numpy_helper.from_array(v, p(k)) for k, v in consts.items())
    n = lambda op, ins, outs, **kw: helper.make_node(op, [p(i) if i != "input" else i for i in ins],  # noqa: E731
                                                     [p(o) if o != "output" else o for o in outs], **kw)
    before = [
        # w per crop: one past the last column whose channel 0 is not zero.
        n("Slice", ["input", "zero", "one", "axis1"], ["channel0"]),
        n("Abs", ["channel0"], ["channel0_abs"]),
        n("ReduceMax", ["channel0_abs"], ["column_peak"], axes=[1, 2], keepdims=0),   # [N, 192]
        n("Greater", ["column_peak", "zero_float"], ["filled"]),
        n("Where", ["filled", "columns_plus_one", "zero_scalar"], ["filled_end"]),
        n("ReduceMax", ["filled_end"], ["width"], axes=[1], keepdims=1),               # [N, 1]
        # source column of each turned column: w - 1 - j inside, j in the padding
        n("Less", ["columns", "width"], ["inside"]),
        n("Sub", ["width", "one_scalar"], ["last"]),
        n("Sub", ["last", "columns"], ["mirrored"]),
        n("Where", ["inside", "mirrored", "columns"], ["source"]),                    # [N, 192]
        n("Unsqueeze", ["source", "axis1"], ["source_3d"]),
        n("Unsqueeze", ["source_3d", "axis1"], ["source_4d"]),                        # [N, 1, 1, 192]
        n("Shape", ["input"], ["input_shape"]),
        n("Expand", ["source_4d", "input_shape"], ["source_full"]),
        n("GatherElements", ["input", "source_full"], ["mirrored_columns"], axis=3),
        n("Slice", ["mirrored_columns", "back", "far_back", "rows_axis", "back"], ["turned"]),  # rows reversed
        # one pass over [crops; turned crops]
        n("Concat", ["input", "turned"], ["both"], axis=0),
    ]
    after = [
        n("Shape", ["input"], ["input_shape_again"]),
        n("Gather", ["input_shape_again", "zero_scalar"], ["count"]),
        n("Unsqueeze", ["count", "axis0"], ["count_1d"]),
        n("Slice", ["both_logits", "zero", "count_1d", "axis0"], ["as_given"]),
        n("Slice", ["both_logits", "count_1d", "far", "axis0"], ["as_turned"]),
        n("Slice", ["as_turned", "back", "far_back", "axis1", "back"], ["as_turned_swapped"]),
        n("Add", ["as_given", "as_turned_swapped"], ["sum"]),
        n("Mul", ["sum", "half_scale"], ["output"]),
    ]
    nodes = before + list(g.node) + after
    del g.node[:]
    g.node.extend(nodes)
    helper.set_model_props(out, {**{q.key: q.value for q in model.metadata_props}, MARK: f"{scale:g}"})
    onnx.checker.check_model(out)
    return out


def check_turned_view(original_path: str, wrapped_path: str, scale: float, seed: int = 0) -> float:
    """Runs both files on crops of several widths (padding included) and
    returns the largest difference between the wrapped file's logits and the
    mean computed from the original file's two readings; raises when it is
    not rounding noise."""
    import onnxruntime as ort

    from .preprocess import classifier_block

    rng = np.random.default_rng(seed)
    widths = [1, 7, 96, 191, COLUMNS, 40]
    # 8-bit crops of 48 rows through the engine's own preprocessing
    x = np.stack([classifier_block(rng.integers(0, 256, (ROWS, w, 3), dtype=np.uint8)) for w in widths])
    plain = ort.InferenceSession(original_path, providers=["CPUExecutionProvider"])
    both = ort.InferenceSession(wrapped_path, providers=["CPUExecutionProvider"])
    a = plain.run(["output"], {"input": x})[0]
    b = plain.run(["output"], {"input": turn_block(x)})[0]
    want = scale * (a + b[:, ::-1]) / 2
    got = both.run(["output"], {"input": x})[0]
    err = float(np.abs(got - want).max())
    if err > 1e-4 * max(1.0, float(np.abs(want).max())):
        raise RuntimeError(f"{wrapped_path} differs from the two readings of {original_path} by {err}")
    return err
