"""Writes small stand-in models for wrappers_bench into a folder:

    python3 benchmarks/wrappers_standins.py OUTDIR

classification.onnx, recognition.onnx, model_encoder.onnx, model_decoder.onnx
and vocab.json, with the inputs and outputs the wrappers expect and seeded
random weights. They are a few convolutions deep, so the timings they give
are dominated by the wrappers' own work (resizing, layout, decoding) rather
than by a real network; pass a real weights folder to wrappers_bench to time
the models as well.
"""
from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 8
OPSET = 17
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64

rng = np.random.default_rng(2024)


def _weights(name: str, *shape: int, scale: float = 0.3):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def _ints(name: str, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def _save(path: Path, nodes, inputs, outputs, inits) -> None:
    graph = helper.make_graph(nodes, path.stem, inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    path.write_bytes(model.SerializeToString())


def classification(path: Path) -> None:
    # [N, 3, 48, 192] -> two convolutions -> global pooling -> [N, 2]
    _save(path,
          [helper.make_node("Conv", ["x", "w1"], ["c1"], strides=[2, 2], pads=[1, 1, 1, 1]),
           helper.make_node("Relu", ["c1"], ["r1"]),
           helper.make_node("Conv", ["r1", "w2"], ["c2"], strides=[2, 2], pads=[1, 1, 1, 1]),
           helper.make_node("Relu", ["c2"], ["r2"]),
           helper.make_node("GlobalAveragePool", ["r2"], ["g"]),
           helper.make_node("Flatten", ["g"], ["f"]),
           helper.make_node("Gemm", ["f", "wf"], ["output"])],
          [helper.make_tensor_value_info("x", FLOAT, [None, 3, 48, 192])],
          [helper.make_tensor_value_info("output", FLOAT, [None, 2])],
          [_weights("w1", 8, 3, 3, 3), _weights("w2", 16, 8, 3, 3), _weights("wf", 16, 2)])


def recognition(path: Path) -> None:
    # [N, 3, 48, W] -> convolutions -> mean over rows -> one step per 4 columns -> [N, W/4, 97]
    _save(path,
          [helper.make_node("Conv", ["x", "w1"], ["c1"], strides=[2, 2], pads=[1, 1, 1, 1]),
           helper.make_node("Relu", ["c1"], ["r1"]),
           helper.make_node("Conv", ["r1", "w2"], ["c2"], strides=[2, 2], pads=[1, 1, 1, 1]),
           helper.make_node("Relu", ["c2"], ["r2"]),
           helper.make_node("ReduceMean", ["r2"], ["m"], axes=[2], keepdims=0),  # [N, 32, T]
           helper.make_node("Transpose", ["m"], ["t"], perm=[0, 2, 1]),
           helper.make_node("MatMul", ["t", "wc"], ["output"])],
          [helper.make_tensor_value_info("x", FLOAT, [None, 3, 48, None])],
          [helper.make_tensor_value_info("output", FLOAT, [None, None, 97])],
          [_weights("w1", 16, 3, 3, 3), _weights("w2", 32, 16, 3, 3), _weights("wc", 32, 97, scale=1.0)])


def seq2seq(encoder: Path, decoder: Path, vocab: Path) -> None:
    chars = list("aăâbcdđeêghiklmnoôơpqrstuưvxy ")
    width = 4 + len(chars)
    hidden = 32
    # [1, 3, 32, W] -> convolution -> mean over rows -> memory [W/4, 1, hidden]
    _save(encoder,
          [helper.make_node("Conv", ["img", "w1"], ["c1"], strides=[4, 4], pads=[1, 1, 1, 1]),
           helper.make_node("Relu", ["c1"], ["r1"]),
           helper.make_node("ReduceMean", ["r1"], ["m"], axes=[2], keepdims=0),  # [1, hidden, S]
           helper.make_node("Transpose", ["m"], ["memory"], perm=[2, 0, 1])],
          [helper.make_tensor_value_info("img", FLOAT, [1, 3, 32, None])],
          [helper.make_tensor_value_info("memory", FLOAT, [None, 1, hidden])],
          [_weights("w1", hidden, 3, 3, 3)])
    # scores[t] = (embed(token_t) + mean(memory)) @ W + T * end_bias: the end
    # token gains with every step, so a line decodes to a few dozen tokens.
    end_bias = np.zeros(width, dtype=np.float32)
    end_bias[2] = 0.25
    _save(decoder,
          [helper.make_node("Gather", ["embed", "tgt_inp"], ["e"], axis=0),  # [T, 1, hidden]
           helper.make_node("ReduceMean", ["memory"], ["mm"], axes=[0], keepdims=1),  # [1, 1, hidden]
           helper.make_node("Add", ["e", "mm"], ["h"]),
           helper.make_node("MatMul", ["h", "wo"], ["logits"]),  # [T, 1, V]
           helper.make_node("Shape", ["tgt_inp"], ["shape"]),
           helper.make_node("Slice", ["shape", "zero", "one"], ["steps_i"]),
           helper.make_node("Cast", ["steps_i"], ["steps"], to=FLOAT),
           helper.make_node("Mul", ["steps", "end_bias"], ["bias"]),
           helper.make_node("Add", ["logits", "bias"], ["output"])],
          [helper.make_tensor_value_info("tgt_inp", INT64, [None, 1]),
           helper.make_tensor_value_info("memory", FLOAT, [None, 1, hidden])],
          [helper.make_tensor_value_info("output", FLOAT, [None, 1, width])],
          [_weights("embed", width, hidden), _weights("wo", hidden, width), _ints("zero", [0]), _ints("one", [1]),
           numpy_helper.from_array(end_bias, "end_bias")])
    vocab.write_text(json.dumps({"chars": chars, "total_vocab_size": width}, ensure_ascii=False), encoding="utf-8")


def main(outdir: Path) -> None:
    outdir.mkdir(parents=True, exist_ok=True)
    classification(outdir / "classification.onnx")
    recognition(outdir / "recognition.onnx")
    seq2seq(outdir / "model_encoder.onnx", outdir / "model_decoder.onnx", outdir / "vocab.json")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python3 wrappers_standins.py OUTDIR")
    main(Path(sys.argv[1]))
