"""Batches of the Vietnamese recogniser's training: token layout, padding, texts."""
from __future__ import annotations

import numpy as np
import pytest

from ozmi_train import preprocess as pp, vi_vocab
from ozmi_train.lines import LineSample
from ozmi_train.vi_data import VietText, tensor_batch, token_batch


def test_token_batch_layout():
    inp, tgt = token_batch(["ab", "c"])
    a, b, c = vi_vocab.encode("abc")
    # Input: start then the symbols; target: the symbols then end; 0 pads both.
    np.testing.assert_array_equal(inp, [[1, a, b], [1, c, 0]])
    np.testing.assert_array_equal(tgt, [[a, b, 2], [c, 2, 0]])


def test_tensor_batch_pads_by_repeating_the_last_column():
    rng = np.random.default_rng(1)
    crops = [rng.integers(0, 256, (40, 100, 3), dtype=np.uint8),   # width 80 -> 20 columns
             rng.integers(0, 256, (48, 400, 3), dtype=np.uint8)]   # width 270 -> 67 columns
    x, cols, texts = tensor_batch([LineSample(crop=c, text=t) for c, t in zip(crops, ["x", "y"])])
    assert x.shape == (2, 3, 32, 270) and texts == ["x", "y"]
    np.testing.assert_array_equal(cols, [20, 67])
    alone = pp.vietnamese_input(crops[0])[0]
    np.testing.assert_array_equal(x[0, :, :, :80], alone)
    np.testing.assert_array_equal(x[0, :, :, 80:], np.repeat(alone[:, :, 79:80], 190, axis=2))
    # A model with a column per 2 pixels sees twice the columns of each line.
    _, cols2, _ = tensor_batch([LineSample(crop=c, text=t) for c, t in zip(crops, ["x", "y"])], col_pool=2)
    np.testing.assert_array_equal(cols2, [40, 135])


def test_texts_fit_the_table_and_splits_differ():
    train, held = VietText("train", seed=3), VietText("heldout", seed=3)
    lines = [train.line(40) for _ in range(300)]
    assert all(vi_vocab.normalise(t) == t and 0 < len(t) <= 40 for t in lines)
    # Some lines carry Vietnamese marks, some digits, some capitals with marks.
    assert any(any(ord(ch) > 126 for ch in t) for t in lines)
    assert any(any(ch.isdigit() for ch in t) for t in lines)
    assert any(any(ord(ch) > 126 and ch.isupper() for ch in t) for t in lines)
    assert not set(train.wiki) & set(held.wiki)
    assert not set(train.packages) & set(held.packages)


def test_the_face_set_reaches_the_rendered_and_the_page_lines():
    from ozmi_train import fonts
    from ozmi_train.vi_data import syllable_source

    for face_set in fonts.FACE_SETS:
        src = syllable_source(5, page_share=0.3, face_set=face_set)
        want = {f.path for f in fonts.split_faces("train", vietnamese=True, face_set=face_set)}
        assert {f.path for f in src.lines.faces} == want
        assert {f.path for f in src.pages.pages.faces} == want


def test_a_document_face_share_swaps_faces_only():
    from ozmi_train import fonts
    from ozmi_train.vi_data import syllable_source

    def draw(share):
        src = syllable_source(7, page_share=0.0, document_face_share=share)
        faces = []
        real = src.lines.document_rng.choice if share > 0 else None
        if real:
            src.lines.document_rng.choice = lambda seq: faces.append(real(seq)) or faces[-1]
        return [src.sample(max_chars=40) for _ in range(8)], faces

    (plain, _), (again, _), (docs, picked) = draw(0.0), draw(0.0), draw(1.0)
    assert [s.text for s in docs] == [s.text for s in plain]
    assert all(np.array_equal(a.crop, b.crop) for a, b in zip(plain, again))
    assert len(picked) == 8 and all(f.family in fonts.DOCUMENT_FAMILIES and f.vietnamese for f in picked)


def test_reshaped_lines_keep_their_texts_and_the_other_draws():
    from ozmi_train.vi_data import syllable_source

    def draw(shape_share):
        src = syllable_source(5, page_share=0.0, shape_share=shape_share)
        return [src.sample(max_chars=40) for _ in range(8)]

    plain, again, shaped = draw(0.0), draw(0.0), draw(1.0)
    assert [s.text for s in shaped] == [s.text for s in plain]
    assert all(np.array_equal(a.crop, b.crop) for a, b in zip(plain, again))
    # Each of slant, width and weight is drawn for about half the lines, so
    # nearly every one of eight lines changes.
    changed = sum(a.crop.shape != b.crop.shape or not np.array_equal(a.crop, b.crop) for a, b in zip(plain, shaped))
    assert changed >= 5



OWN_MO = {f"Open {i}": f"Mở tệp tin số {i}" for i in range(30)}
STRAY_MO = {f"Close {i}": f"Đóng cửa sổ số {i}" for i in range(30)}


@pytest.mark.parametrize("owned, read", [
    (None, ("own.mo", "stray.mo")),   # every catalogue of the machine
    ({"own.mo"}, ("own.mo",)),        # those of the set-up's packages alone
    (set(), ()),
])
def test_package_strings_read_only_the_catalogues_asked_for(tmp_path, monkeypatch, owned, read):
    from catalogues import write_mo
    from ozmi_train import vi_data

    files = {"own.mo": OWN_MO, "stray.mo": STRAY_MO}
    for name, messages in files.items():
        write_mo(tmp_path / name, messages)
    monkeypatch.setattr(vi_data, "MO_GLOB", str(tmp_path / "*.mo"))
    owned = None if owned is None else {str(tmp_path / name) for name in owned}
    # A tenth of the strings is held out, by a hash of the text.
    want = sorted(s for name in read for s in files[name].values() if not vi_data._held_out_text(s))
    assert len(want) >= 20 * len(read) and vi_data.package_strings("train", owned) == want
