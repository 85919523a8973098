"""The Vietnamese recogniser as the engine runs it, through training/tools/vi.

Needs vi_read (see training/tools/vi/CMakeLists.txt); its path is taken from
OZMI_VI_READ or build/training-vi/vi_read. Skipped when it has not been built.
"""
from __future__ import annotations

import os
import subprocess

import cv2
import numpy as np
import pytest
import torch

from ozmi_train import preprocess as pp, vi_tokens, vi_vocab
from ozmi_train.repo import BUILD
from ozmi_train.vi_data import VietLineGenerator
from ozmi_train.vi_model import VietRecognizer

TOOL = os.environ.get("OZMI_VI_READ", str(BUILD / "training-vi" / "vi_read"))

pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason="training/tools/vi not built")


# The one-character table with a full decoder, and a syllable table (entries of
# several characters) whose decoder computes its last layer at the last
# position only and repeats those scores along T.
TABLES = {
    "chars": lambda: (vi_tokens.CharTable(), dict(dec_layers=1)),
    "syllables": lambda: (vi_tokens.TokenTable(vi_tokens.CHARS + [" xin", " chào", "Việt", " Nam", " người"]),
                          dict(dec_layers=2, last_only=True)),
}


@pytest.fixture(scope="module", params=sorted(TABLES))
def weights(request, tmp_path_factory):
    from ozmi_train import vi_export

    table, kw = TABLES[request.param]()
    torch.manual_seed(5)
    m = VietRecognizer(d=32, heads=2, ff=64, enc_layers=1, widths=(8, 8, 16, 16), dropout=0.0,
                       vocab=table.size, **kw).eval()
    # Make the end token unlikely, so the engine runs many steps, and the
    # table's longer entries likely, so that they are read.
    with torch.no_grad():
        m.head.bias[vi_vocab.EOS] -= 3.0
        if isinstance(table, vi_tokens.TokenTable):
            m.head.bias[vi_tokens.SPECIALS + len(vi_tokens.CHARS):] += 2.0
    out = tmp_path_factory.mktemp("vi_weights")
    vi_export.export(m, str(out), table=None if request.param == "chars" else table)
    return str(out), table


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """Seeded images of every width class (32, multiples of 10, 512) and rendered crops."""
    d = tmp_path_factory.mktemp("vi_images")
    rng = np.random.default_rng(9)
    out = []
    for h, w in [(40, 100), (33, 100), (48, 400), (100, 20), (10, 1000), (21, 37), (64, 1333)]:
        small = rng.integers(0, 256, (max(2, h // 4), max(2, w // 4), 3), dtype=np.uint8)
        out.append(cv2.resize(small, (w, h), interpolation=cv2.INTER_NEAREST))
    gen = VietLineGenerator("heldout", seed=3)
    out.extend(gen.sample().crop for _ in range(5))
    paths = []
    for i, img in enumerate(out):
        p = str(d / f"crop_{i}.png")
        cv2.imwrite(p, cv2.cvtColor(img, cv2.COLOR_RGB2BGR))
        paths.append(p)
    return paths


def _rgb(path):
    return cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


def test_encoder_input_matches_engine(weights, images, tmp_path):
    weights, _ = weights
    widths = []
    for p in images:
        out = str(tmp_path / "in.bin")
        subprocess.run([TOOL, "prep", weights, p, out], check=True, capture_output=True)
        with open(out, "rb") as f:
            shape = tuple(np.frombuffer(f.read(16), np.int32))
            engine = np.frombuffer(f.read(), np.float32).reshape(shape)
        mine = pp.vietnamese_input(_rgb(p))
        np.testing.assert_array_equal(engine, mine, err_msg=p)
        widths.append(shape[3])
    # The width rule, worked by hand: 40x100 -> 80, 33x100 -> 100, 48x400 -> 270,
    # 100x20 -> 32 (raised), 10x1000 -> 512 (lowered), 21x37 -> 56.38 -> 60, 64x1333 -> 512.
    assert widths[:7] == [80, 100, 270, 32, 512, 60, 512]


def _greedy_onnx(weights, table, image):
    """The engine's decoding loop written again with onnxruntime: whole sequence
    each step, softmax of the last position, first maximum, up to 129 steps."""
    import onnxruntime as ort

    enc = ort.InferenceSession(os.path.join(weights, "model_encoder.onnx"), providers=["CPUExecutionProvider"])
    dec = ort.InferenceSession(os.path.join(weights, "model_decoder.onnx"), providers=["CPUExecutionProvider"])
    memory = enc.run(["memory"], {enc.get_inputs()[0].name: image})[0]
    tokens, probs = [1], [1.0]
    for _ in range(129):
        if 2 in tokens:
            break
        scores = dec.run(["output"], {"tgt_inp": np.array(tokens, np.int64)[:, None], "memory": memory})[0][0, -1]
        e = np.exp(scores - scores.max())
        p = e / e.sum()
        tokens.append(int(np.argmax(p)))
        probs.append(float(p[tokens[-1]]))
    symbols = [q for t, q in zip(tokens, probs) if t > 3]
    return table.decode(tokens), (sum(symbols) / len(symbols) if symbols else 0.0), len(tokens)


def test_engine_reads_like_reference_loop(weights, images):
    weights, table = weights
    res = subprocess.run([TOOL, "read", weights] + images, check=True, capture_output=True)
    rows = res.stdout.decode("utf-8").rstrip("\n").split("\n")
    assert len(rows) == len(images)
    long_runs = 0
    for p, row in zip(images, rows):
        text, conf, _ms = row.split("\t")
        want_text, want_conf, n = _greedy_onnx(weights, table, pp.vietnamese_input(_rgb(p)))
        assert text == want_text, p
        assert abs(float(conf) - want_conf) < 1e-4, p
        long_runs += n == 130
    # The end token was made unlikely: some lines run the full 129 steps.
    assert long_runs > 0
    if isinstance(table, vi_tokens.TokenTable):  # entries of several characters were read
        assert any(e in "".join(rows) for e in table.entries[len(vi_tokens.CHARS):])
