"""The Python twins of the engine's preprocessing against the engine's own output.

Needs the helper program built from training/tools (see its CMakeLists.txt);
its path is taken from OZMI_DUMP or build/training-tools/ozmi_dump. Skipped
when it has not been built. Not part of the engine's test run:

    python3 -m pytest training/tests
"""
from __future__ import annotations

import os
import subprocess

import cv2
import numpy as np
import pytest

from ozmi_train import preprocess as pp
from ozmi_train.lines import LineGenerator
from ozmi_train.repo import BUILD

TOOL = os.environ.get("OZMI_DUMP", str(BUILD / "training-tools" / "ozmi_dump"))

pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason="training/tools not built")


def _read_block(path):
    with open(path, "rb") as f:
        shape = np.frombuffer(f.read(16), np.int32)
        data = np.frombuffer(f.read(), np.float32)
    return data.reshape(shape)


def _images(tmp_path):
    """Seeded images of the sizes that exercise every branch, plus rendered line crops."""
    rng = np.random.default_rng(7)
    out = []
    for h, w in [(20, 20), (40, 10), (30, 40), (48, 100), (80, 80), (333, 517), (720, 1280), (961, 961),
                 (1000, 1500), (100, 3000)]:
        # Smooth content with some sharp edges, so resizing weights matter.
        small = rng.integers(0, 256, (max(2, h // 8), max(2, w // 8), 3), dtype=np.uint8)
        img = cv2.resize(small, (w, h), interpolation=cv2.INTER_NEAREST)
        img[h // 3:h // 3 + 2] = rng.integers(0, 256, 3, dtype=np.uint8)
        out.append(img)
    gen = LineGenerator("heldout", "en", seed=5)
    out.extend(gen.sample().crop for _ in range(6))
    paths = []
    for i, img in enumerate(out):
        p = str(tmp_path / f"img_{i}.png")
        cv2.imwrite(p, cv2.cvtColor(img, cv2.COLOR_RGB2BGR))
        paths.append(p)
    return paths


def _rgb(path):
    return cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


def test_detector_tensor_matches_engine(tmp_path):
    for p in _images(tmp_path):
        out = str(tmp_path / "det.bin")
        subprocess.run([TOOL, "det", p, out], check=True)
        engine = _read_block(out)
        mine = pp.detector_input(_rgb(p))
        assert engine.shape == mine.shape, p
        np.testing.assert_array_equal(engine, mine, err_msg=p)


def test_classifier_block_matches_engine(tmp_path):
    for p in _images(tmp_path):
        out = str(tmp_path / "cls.bin")
        subprocess.run([TOOL, "cls", p, out], check=True)
        engine = _read_block(out)[0]
        np.testing.assert_array_equal(engine, pp.classifier_block(_rgb(p)), err_msg=p)


def test_recognizer_block_matches_engine(tmp_path):
    for p in _images(tmp_path):
        img = _rgb(p)
        for columns in (320, pp.recognizer_batch_width([pp.aspect(img)]), 1000):
            out = str(tmp_path / "rec.bin")
            subprocess.run([TOOL, "rec", p, str(columns), out], check=True)
            engine = _read_block(out)[0]
            np.testing.assert_array_equal(engine, pp.recognizer_block(img, columns), err_msg=f"{p} {columns}")


@pytest.mark.parametrize("box", [
    [[10, 20], [110, 20], [110, 50], [10, 50]],          # translation
    [[12, 30], [300, 41], [297, 80], [9, 69]],           # rotated, slightly in perspective
    [[-5, -3], [200, 0], [205, 60], [0, 55]],            # reaching past the edges
    [[40, 10], [70, 10], [70, 200], [40, 200]],          # tall: turned a quarter
])
def test_crop_matches_engine(tmp_path, box):
    rng = np.random.default_rng(11)
    img = cv2.resize(rng.integers(0, 256, (30, 40, 3), dtype=np.uint8), (400, 300), interpolation=cv2.INTER_LINEAR)
    p = str(tmp_path / "page.png")
    cv2.imwrite(p, cv2.cvtColor(img, cv2.COLOR_RGB2BGR))
    out = str(tmp_path / "crop.png")
    subprocess.run([TOOL, "crop", p] + [str(v) for pt in box for v in pt] + [out], check=True)
    engine = _rgb(out)
    np.testing.assert_array_equal(engine, pp.crop_box(img, np.array(box, np.float32)))


def _stand_in_seq2seq(tmp_path):
    """Encoder and decoder that only have to open: Identity graphs with the right names."""
    import json

    import onnx
    from onnx import TensorProto, helper

    def save(graph, name):
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        path = str(tmp_path / name)
        onnx.save(model, path)
        return path

    enc = helper.make_graph([helper.make_node("Identity", ["input"], ["memory"])], "enc",
                            [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 32, None])],
                            [helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, 3, 32, None])])
    dec = helper.make_graph([helper.make_node("Identity", ["memory"], ["output"]),
                             helper.make_node("Identity", ["tgt_inp"], ["unused"])], "dec",
                            [helper.make_tensor_value_info("tgt_inp", TensorProto.INT64, [None, 1]),
                             helper.make_tensor_value_info("memory", TensorProto.FLOAT, None)],
                            [helper.make_tensor_value_info("output", TensorProto.FLOAT, None),
                             helper.make_tensor_value_info("unused", TensorProto.INT64, None)])
    vocab = tmp_path / "vocab.json"
    vocab.write_text(json.dumps({"chars": ["a", "b"], "total_vocab_size": 6}))
    return save(enc, "enc.onnx"), save(dec, "dec.onnx"), str(vocab)


def test_vietnamese_input_matches_engine(tmp_path):
    enc, dec, vocab = _stand_in_seq2seq(tmp_path)
    gen = LineGenerator("heldout", "vi", seed=9)
    crops = [gen.sample().crop for _ in range(4)]
    crops += [np.full((100, 20, 3), 90, np.uint8), np.full((10, 1000, 3), 200, np.uint8)]
    for i, crop in enumerate(crops):
        p = str(tmp_path / f"vi_{i}.png")
        cv2.imwrite(p, cv2.cvtColor(crop, cv2.COLOR_RGB2BGR))
        out = str(tmp_path / "vi.bin")
        subprocess.run([TOOL, "vi", enc, dec, vocab, p, out], check=True)
        engine = _read_block(out)
        mine = pp.vietnamese_input(_rgb(p))
        assert engine.shape == mine.shape, p
        np.testing.assert_array_equal(engine, mine, err_msg=p)


def _engine_boxes(tmp_path, prob_map, width, height):
    path = str(tmp_path / "map.bin")
    with open(path, "wb") as f:
        f.write(np.array([1, 1, *prob_map.shape], np.int32).tobytes())
        f.write(prob_map.astype(np.float32).tobytes())
    out = subprocess.run([TOOL, "boxes", path, str(width), str(height)], check=True, capture_output=True, text=True)
    return [np.array(line.split(), np.int64).reshape(4, 2) for line in out.stdout.splitlines() if line.strip()]


@pytest.mark.parametrize("value,found", [(1.0, True), (0.9, True), (0.8, False), (0.6, False)])
def test_boxes_of_a_map(tmp_path, value, found):
    # Cells 10..69 x 20..27 of a 96 x 64 map, for a 192 x 128 image. The outline
    # through the border cells' centres is 59 x 7; the engine grows it by
    # 1.5 x 413 / 132 = 4.69 on every side, to x 5.31..73.69 and y 15.31..31.69
    # in map cells, twice that in the image's pixels. Cells must be above 0.8.
    prob = np.zeros((64, 96), np.float32)
    prob[20:28, 10:70] = value
    boxes = _engine_boxes(tmp_path, prob, 192, 128)
    if not found:
        assert boxes == []
        return
    assert len(boxes) == 1
    want = 2 * np.array([[5.31, 15.31], [73.69, 15.31], [73.69, 31.69], [5.31, 31.69]])
    np.testing.assert_allclose(boxes[0], want, atol=1.0)


@pytest.mark.parametrize("top,height,tilt", [
    (10.4, 20.0, 0.0),   # plain: rows 15..25 fill, grown back to rows 8..32
    (10.6, 20.0, 0.0),
    (12.2, 13.0, 0.0),
    (20.3, 31.0, 0.0),
    (10.4, 20.0, 1.0),   # tilted by 1 degree: the other way of drawing
    (14.7, 16.0, -0.7),
])
def test_snapped_target_comes_back_on_the_nearest_rows(tmp_path, top, height, tilt):
    # Map and image of one size, so the engine's cells are its pixels. The
    # plain target's box lies more than a cell outside the line; the snapped
    # one's left corners lie within half a cell (upright) of the truth.
    from ozmi_train.det_target import make_target
    x0, width = 20.0, 400.0
    a = np.deg2rad(tilt)
    u, v = np.array([np.cos(a), np.sin(a)]), np.array([-np.sin(a), np.cos(a)])
    p0 = np.array([x0, top])
    quad = np.array([p0, p0 + width * u, p0 + width * u + height * v, p0 + height * v])
    errors = {}
    for snap in (False, True):
        target, _ = make_target((96, 480), [quad], snap=snap)
        (found,) = _engine_boxes(tmp_path, target, 480, 96)
        errors[snap] = max(abs(found[0][1] - quad[0][1]), abs(found[3][1] - quad[3][1]))
    assert errors[True] <= (0.5 if tilt == 0 else 1.0), errors
    assert errors[True] < errors[False], errors


@pytest.mark.parametrize("halo", [0.3, 0.6, 0.79])
def test_a_halo_leaves_the_engines_boxes_as_they_were(tmp_path, halo):
    # The halo only teaches the cells around the regions values below the
    # engine's 0.8 threshold: traced by the engine, the map gives the same
    # boxes as without it, for upright and tilted lines, snapped or not.
    from ozmi_train.det_target import make_target
    quads = []
    for x0, top, height, tilt in ((20.0, 10.4, 20.0, 0.0), (20.0, 40.6, 13.0, 0.0), (240.0, 12.2, 16.0, 1.0),
                                  (250.0, 50.3, 24.0, -0.7)):
        a = np.deg2rad(tilt)
        u, v = np.array([np.cos(a), np.sin(a)]), np.array([-np.sin(a), np.cos(a)])
        p0 = np.array([x0, top])
        quads.append(np.array([p0, p0 + 200 * u, p0 + 200 * u + height * v, p0 + height * v]))
    for snap in (False, True):
        plain, _ = make_target((96, 480), quads, snap=snap)
        haloed, _ = make_target((96, 480), quads, snap=snap, halo=halo)
        assert (haloed > plain).any()
        want = _engine_boxes(tmp_path, plain, 480, 96)
        assert len(want) == 4
        got = _engine_boxes(tmp_path, haloed, 480, 96)
        np.testing.assert_array_equal(np.array(got), np.array(want))


@pytest.mark.parametrize("top,height,tilt", [
    (821.86 * 0.5, 8.5, 0.0),  # shrunk to 4.4 cells, nearest 4 rows: the engine's rectangle 2.9999995
    (40.3, 8.2, 0.0),
    (40.7, 8.9, 0.0),
    (40.3, 8.5, 0.4),
    (40.6, 8.6, -0.8),
])
def test_snapped_target_of_a_small_line_is_kept_by_the_engine(tmp_path, top, height, tilt):
    # The engine drops a region whose outline's rectangle is under 3 cells
    # across; the snapped region of a line 8-9 cells high must not be one.
    from ozmi_train.det_target import make_target
    a = np.deg2rad(tilt)
    u, v = np.array([np.cos(a), np.sin(a)]), np.array([-np.sin(a), np.cos(a)])
    p0 = np.array([30.0, top])
    quad = np.array([p0, p0 + 250 * u, p0 + 250 * u + height * v, p0 + height * v])
    target, _ = make_target((448, 320), [quad], snap=True)
    found = _engine_boxes(tmp_path, target, 320, 448)
    assert len(found) == 1
    assert abs(found[0][0][1] - quad[0][1]) <= 2.5 and abs(found[0][3][1] - quad[3][1]) <= 2.5
