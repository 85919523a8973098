"""The English measuring sets: determinism, boxes that hold their text's ink,
truth texts the faces can draw, disjoint splits, the writer and the page
figures of the bench."""
from __future__ import annotations

import json
import os

import cv2
import numpy as np
import pytest

from ozmi_train import docsets, eval_en, fonts, texts

# Small text pools keep the pages fast; the real pools are checked on their own below.
PARAS = ["The quick brown fox jumps over the lazy dog near the river bank today.",
         "Install the package with the usual command and read the manual page for the options.",
         "Reports of bugs go to the project's tracker, with the version and the steps that show them."]
WORDS = ["Springfield", "Ashton", "Morrow", "Kendal", "apple", "window", "garden", "silver", "market", "harbor"]


def small_texts(split: str) -> docsets.EnglishTexts:
    return docsets.EnglishTexts(split, PARAS, WORDS)


SMALL = {s: small_texts(s) for s in docsets.SPLITS}


@pytest.fixture(scope="module")
def pages():
    """Pages 0 and 1 of every kind in the selection split (drawn in turn),
    page 1 again from a fresh maker, and page 0 of the held-out split."""
    out = {}
    for kind in docsets.KINDS:
        a = docsets.DocSetMaker(kind, "selection", 11, text=small_texts("selection"))
        first, second = a.page(0), a.page(1)
        alone = docsets.DocSetMaker(kind, "selection", 11, text=small_texts("selection")).page(1)
        held = docsets.DocSetMaker(kind, "heldout", 11, text=small_texts("heldout")).page(0)
        out[kind] = {"first": first, "second": second, "alone": alone, "held": held}
    return out


def _all_pages(pages):
    return [(kind, name, p) for kind, d in pages.items() for name, p in d.items() if name != "alone"]


# ---------------------------------------------------------------------------
# Determinism


@pytest.mark.parametrize("kind", docsets.KINDS)
def test_page_depends_on_seed_and_index_alone(pages, kind):
    a, b = pages[kind]["second"], pages[kind]["alone"]
    # Page 1 drawn after page 0 and page 1 drawn first are the same page.
    assert np.array_equal(a.image, b.image)
    assert [(ln.text, ln.box.tolist()) for ln in a.lines] == [(ln.text, ln.box.tolist()) for ln in b.lines]
    # ... and pages 0 and 1 are not.
    assert [ln.text for ln in pages[kind]["first"].lines] != [ln.text for ln in a.lines]


def test_another_seed_gives_another_page():
    a = docsets.DocSetMaker("screenshot", "selection", 1, text=small_texts("selection")).page(0)
    b = docsets.DocSetMaker("screenshot", "selection", 2, text=small_texts("selection")).page(0)
    assert a.image.shape != b.image.shape or not np.array_equal(a.image, b.image)


# ---------------------------------------------------------------------------
# Boxes and their ink


def _fill(shape, boxes) -> np.ndarray:
    """The union of the boxes as a mask."""
    m = np.zeros(shape, np.uint8)
    cv2.fillPoly(m, [np.round(b).astype(np.int32) for b in boxes], 1)
    return m.astype(bool)


def _density(ink: np.ndarray, box: np.ndarray) -> float:
    """Mean ink inside one box, on the patch of its bounding rectangle."""
    x0, y0 = np.floor(box.min(axis=0)).astype(int).clip(0)
    x1, y1 = np.ceil(box.max(axis=0)).astype(int) + 1
    patch = ink[y0:y1, x0:x1]
    m = _fill(patch.shape, [box - (x0, y0)])
    return float(patch[m].mean()) if m.any() else 0.0


def test_boxes_hold_their_texts_ink(pages):
    for kind, name, p in _all_pages(pages):
        ink = p.text_mask.astype(np.float64) / 255
        assert ink.shape == p.image.shape[:2], (kind, name)
        for ln in p.lines:
            # Every box holds ink: at least 3 % of its area (letters fill 10-25 %).
            assert _density(ink, ln.box) > 0.03, (kind, name, ln.text)
        # Nearly all of the truth text's ink lies in some box (warps and dots blur edges by a pixel).
        inside = _fill(ink.shape, [ln.box for ln in p.lines])
        assert ink[~inside].sum() <= 0.01 * ink.sum(), (kind, name)


def test_the_text_ink_is_where_the_image_shows_it(pages):
    # The mask follows the image through every warp: where it says ink, the
    # picture differs from the paper beside the letters inside the same boxes.
    for kind, name, p in _all_pages(pages):
        grey = cv2.cvtColor(p.image, cv2.COLOR_RGB2GRAY).astype(np.float64)
        boxes = _fill(grey.shape, [ln.box for ln in p.lines])
        ink = p.text_mask > 200
        paper = boxes & (cv2.dilate(p.text_mask, np.ones((3, 3), np.uint8)) == 0)
        assert abs(np.median(grey[ink]) - np.median(grey[paper])) > 25, (kind, name)


@pytest.mark.parametrize("kind", docsets.KINDS)
def test_segments_of_a_row_stand_apart(pages, kind):
    # An item and its amount, two cells, or a list entry and its count are
    # separate truth lines, drawn apart: no two boxes of a page share more
    # than a sliver of the smaller one.
    for name in ("first", "second", "held"):
        boxes = [ln.box.astype(np.float32) for ln in pages[kind][name].lines if ln.role != "stamp"]
        for i, a in enumerate(boxes):
            for b in boxes[i + 1:]:
                if (a[:, 0].max() < b[:, 0].min() or b[:, 0].max() < a[:, 0].min()
                        or a[:, 1].max() < b[:, 1].min() or b[:, 1].max() < a[:, 1].min()):
                    continue
                inter, _ = cv2.intersectConvexConvex(a, b)
                assert inter <= 0.1 * min(cv2.contourArea(a), cv2.contourArea(b)), (kind, name)


# ---------------------------------------------------------------------------
# Truth texts


@pytest.fixture(scope="module")
def face_paths():
    return {os.path.basename(f.path): f.path for f in fonts.catalogue()}


def test_truth_lines_are_clean_and_in_their_faces(pages, face_paths):
    for kind, name, p in _all_pages(pages):
        assert p.lines, (kind, name)
        for ln in p.lines:
            assert ln.text and ln.text == " ".join(ln.text.split()), (kind, ln.text)
            assert all(32 <= ord(c) < 127 for c in ln.text), (kind, ln.text)
            path = face_paths[ln.face]
            # Compared with the face's .notdef box, drawn independently of the page.
            assert fonts._covers(fonts.load(path, 24), "".join(sorted(set(ln.text) - {" "}))), (kind, ln.text)


def test_receipt_amounts_add_up(pages):
    # The subtotal is the sum of the item amounts, as on a real receipt (a
    # reader's arithmetic check would otherwise be measured on nonsense).
    for name in ("first", "second", "held"):
        lines = pages["receipt"][name].lines
        texts = [ln.text for ln in lines]
        k = next(i for i, t in enumerate(texts) if t.lower() == "subtotal")
        subtotal = float(texts[k + 1].replace(",", ""))
        items = [t for t, ln in zip(texts[:k], lines[:k]) if ln.role == "item"]
        amounts = []
        for t, ln in zip(texts[:k], lines[:k]):
            if ln.role == "item" and ln.box[1, 0] > 0.8 * max(b.box[1, 0] for b in lines[:k]):
                amounts.append(float(t.split(" ")[0].replace(",", "")))
        assert items and abs(sum(amounts) - subtotal) < 0.011 * max(1, len(amounts))


# ---------------------------------------------------------------------------
# Splits


@pytest.mark.parametrize("kind", ["mono", "condensed", "sans", "serif", "ui"])
def test_font_splits_never_share_a_family(kind):
    sel = {f.name for f in docsets.families("selection", kind)}
    held = {f.name for f in docsets.families("heldout", kind)}
    assert sel and held and not sel & held
    assert held <= set(fonts.HELD_OUT_FAMILIES) and not sel & set(fonts.HELD_OUT_FAMILIES)


@pytest.mark.parametrize("path, bold, rank, italic", [
    ("/f/Roboto-Regular.ttf", False, 0, False),
    ("/f/DejaVuSans.ttf", False, 0, False),
    ("/f/Roboto-Light.ttf", False, 2, False),
    ("/f/Roboto-Medium.ttf", False, 1, False),
    ("/f/SourceSans3-It.otf", False, None, True),       # the catalogue's name rule misses "It"
    ("/f/OpenSans-CondBoldItalic.ttf", True, None, True),
    ("/f/Roboto-Bold.ttf", True, 0, False),
    ("/f/OpenSans-SemiBold.ttf", True, 1, False),
    ("/f/Roboto-Black.ttf", True, 2, False),
])
def test_families_take_the_plain_weights_upright(path, bold, rank, italic):
    assert (docsets._style(path) == "italic") == italic
    if rank is not None:
        assert docsets._weight_rank(path, bold) == rank


def test_family_faces_are_upright_and_plain():
    for kind in ("mono", "condensed", "sans", "serif", "ui"):
        for split in docsets.SPLITS:
            for fam in docsets.families(split, kind):
                for face in (fam.regular, fam.bold):
                    assert not face.italic and docsets._style(face.path) != "italic", face.path
                assert "light" not in os.path.basename(fam.regular.path).lower() or fam.name == "OpenSansCond"


def test_held_out_pages_are_drawn_in_held_out_faces(pages):
    held_files = {os.path.basename(f.path) for f in fonts.split_faces("heldout")}
    for kind in docsets.KINDS:
        for ln in pages[kind]["held"].lines:
            assert ln.face in held_files, (kind, ln.face)
        for ln in pages[kind]["first"].lines:
            assert ln.face not in held_files, (kind, ln.face)


def test_text_splits_never_share_a_text():
    sel_paras, sel_words = docsets._sampler_pools("selection")
    held_paras, held_words = docsets._sampler_pools("heldout")
    assert len(sel_paras) > 1000 and len(held_paras) > 1000
    assert not set(sel_paras) & set(held_paras)
    assert not set(sel_words) & set(held_words)
    sel, held = small_texts("selection").products, small_texts("heldout").products
    assert len(sel) > 50 and len(held) > 50 and not set(sel) & set(held)
    # The training split shares no text with either measuring split.
    train_paras, train_words = docsets._sampler_pools(docsets.TRAIN)
    train = small_texts(docsets.TRAIN).products
    assert len(train_paras) > 5 * len(sel_paras) and len(train) > 5 * len(sel)
    for a, b in ((train_paras, sel_paras), (train_paras, held_paras), (train_words, sel_words),
                 (train_words, held_words), (train, sel), (train, held)):
        assert not set(a) & set(b)


def test_selection_prose_is_the_set_up_packages_training_prose_of_bucket_5(monkeypatch):
    """A training paragraph from a file no set-up package owns may be trained
    on, but never reaches a selection page, whatever its bucket."""
    paras = [f"Paragraph {i} of a manual page that explains the options." for i in range(100)]
    five = [p for p in paras if docsets._bucket(p) == 5]
    rest = [p for p in paras if docsets._bucket(p) not in (0, 5)]
    assert len(five) >= 4 and len(rest) >= 4
    owned, stray = five[:2] + rest[:2], five[2:4] + rest[2:4]
    lists = {"train": stray + owned, texts.SETUP_TRAIN: owned}
    monkeypatch.setattr(texts, "english_paragraphs", lambda split: lists[split])
    docsets._sampler_pools.cache_clear()
    try:
        selection, train = docsets._sampler_pools("selection")[0], docsets._sampler_pools(docsets.TRAIN)[0]
    finally:
        docsets._sampler_pools.cache_clear()  # the other tests' pools are the machine's
    assert selection == tuple(five[:2])
    assert train == tuple(rest[2:4] + rest[:2])


def test_an_unknown_split_is_refused():
    with pytest.raises(ValueError, match="'selection', 'heldout' or 'train'"):
        docsets.DocSetMaker("receipt", "validation", 1)


# ---------------------------------------------------------------------------
# The writer and the crops


def test_make_writes_a_manifest_benchmarks_eval_reads_and_the_crops(tmp_path, monkeypatch):
    monkeypatch.setattr(docsets, "EnglishTexts", lambda split, *a: SMALL[split])
    out = tmp_path / "set"
    eval_en.main(["make", "--kind", "screenshot", "--split", "selection", "--pages", "2", "--seed", "3",
                  "--out", str(out), "--line-crops"])
    recs = eval_en.bench_eval().load_manifest(str(out / "manifest.jsonl"))
    assert len(recs) == 2 and all(r["layout"] == "screenshot" for r in recs)
    n_lines = sum(len(r["lines"]) for r in recs)
    plain = [json.loads(x) for x in (out / "lines.jsonl").read_text().splitlines()]
    framed = [json.loads(x) for x in (out / "lines_border8.jsonl").read_text().splitlines()]
    assert len(plain) == len(framed) == n_lines
    assert [r["text"] for r in plain] == [ln["text"] for r in recs for ln in r["lines"]]
    for a, b in zip(plain[:5], framed[:5]):
        ia, ib = cv2.imread(str(out / a["image"])), cv2.imread(str(out / b["image"]))
        assert ib.shape[0] == ia.shape[0] + 16 and ib.shape[1] == ia.shape[1] + 16
        assert (ib[:8] == 255).all() and (ib[:, -8:] == 255).all()
        assert np.array_equal(ib[8:-8, 8:-8], ia)


def test_cut_takes_the_box_upright_and_keeps_a_tall_one_upright():
    img = np.zeros((40, 60, 3), np.uint8)
    img[10:30, 20:28] = 200  # a tall single "digit"
    box = np.array([[20, 10], [28, 10], [28, 30], [20, 30]], np.float64)
    crop = docsets.cut(img, box)
    assert crop.shape[:2] == (20, 8) and (crop > 150).mean() > 0.9
    assert docsets.cut(img, box, border=8).shape[:2] == (36, 24)


def test_dot_matrix_prints_dots_on_its_grid():
    a = np.zeros((60, 90), np.float32)
    a[10:50, 10:80] = 1.0
    dots = docsets.dot_matrix(a, 6.0)
    assert dots[:5].max() == 0 and dots[:, 85:].max() == 0  # nothing far from the ink
    inner = dots[15:45, 15:75]
    assert 0.4 < inner.mean() < 0.95  # dots with gaps between them, not a solid block
    # Gaps repeat with the grid: the column profile has its period at 6 pixels.
    profile = inner.mean(axis=0) - inner.mean()
    ac = [float(np.dot(profile[:-k], profile[k:])) for k in range(1, 10)]
    assert int(np.argmax(ac)) + 1 == 6


# ---------------------------------------------------------------------------
# The bench's page figures


def _rec(*lines):
    return {"image": "p.png", "lines": [{"text": t, "box": b} for t, b in lines]}


def _box(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


ITEM, AMOUNT, TOTAL = ("MILK", _box(0, 0, 40, 10)), ("3.49", _box(200, 0, 240, 10)), ("TOTAL", _box(0, 20, 50, 30))


@pytest.mark.parametrize("pred, cer, recall", [
    # Read as boxed: no error, every line found.
    ([("MILK", _box(0, 0, 40, 10)), ("3.49", _box(200, 0, 240, 10)), ("TOTAL", _box(0, 20, 50, 30))], 0.0, 1.0),
    # The same lines in another order come back to the truth's order.
    ([("TOTAL", _box(0, 20, 50, 30)), ("3.49", _box(200, 0, 240, 10)), ("MILK", _box(0, 0, 40, 10))], 0.0, 1.0),
    # The row boxed whole: the same characters, but only TOTAL's box is found.
    ([("MILK 3.49", _box(0, 0, 240, 10)), ("TOTAL", _box(0, 20, 50, 30))], 0.0, 1 / 3),
    # The amount missed: 4 characters and its space of "MILK 3.49 TOTAL" (15) lost.
    ([("MILK", _box(0, 0, 40, 10)), ("TOTAL", _box(0, 20, 50, 30))], 5 / 15, 2 / 3),
    # A false box along the bottom edge read as a string of e's: 5 insertions.
    ([("MILK", _box(0, 0, 40, 10)), ("3.49", _box(200, 0, 240, 10)), ("TOTAL", _box(0, 20, 50, 30)),
      ("eeee", _box(0, 90, 240, 99))], 5 / 15, 1.0),
])
def test_page_figures(pred, cer, recall):
    rec = _rec(ITEM, AMOUNT, TOTAL)
    fig = eval_en.page_figures([rec], [[(t, np.array(b, np.float64)) for t, b in pred]])
    assert fig["cer"] == pytest.approx(cer)
    assert fig["recall"] == pytest.approx(recall)


def test_case_folded_cer_forgives_case_only():
    rec = _rec(("Fresh Milk", _box(0, 0, 100, 10)))
    fig = eval_en.page_figures([rec], [[("FRESH MILK", np.array(_box(0, 0, 100, 10), np.float64))]])
    assert fig["cer"] == pytest.approx(7 / 10) and fig["cer_folded"] == 0.0  # r, e, s, h, i, l, k


@pytest.mark.parametrize("pairs, f1", [
    ([("a b c", "a b c")], 1.0),
    ([("c b a", "a b c")], 1.0),          # order does not count
    ([("a b", "a b c d")], 2 * (1.0 * 0.5) / 1.5),
    ([("", "a")], 0.0),
])
def test_word_f1(pairs, f1):
    assert eval_en.word_f1(pairs) == pytest.approx(f1)


def test_the_recogniser_alone_reads_a_clean_line_crop(tmp_path):
    # The shipped English recogniser on a plain black-on-white line, through
    # the bench's own reading of a crop (the engine's preparation, greedy CTC).
    from ozmi_train import render, repo

    face = next(f for f in fonts.split_faces("train") if f.family == "DejaVuSans" and not f.bold and not f.italic)
    lm = render.render_line("Total 12.50", face, 32, pad=6)
    img = np.full(lm.mask.shape + (3,), 255, np.uint8)
    img[lm.mask > 0] = (255 - lm.mask[lm.mask > 0, None]).astype(np.uint8)
    path = str(tmp_path / "line.png")
    cv2.imwrite(path, img)
    text, wall, cpu = eval_en.RecAlone(str(repo.WEIGHTS)).read_line(path)
    assert text == "Total 12.50" and wall > 0


def test_the_table_sets_each_reading_beside_tesseract():
    row = lambda name, cer: {"system": name, "cer": cer, "cer_folded": cer, "word_f1": 0.5,  # noqa: E731
                             "seconds": 1.0, "cpu": 1.0}
    out = eval_en.table([("set", "lines", 3, [row("ozmi", 0.1), row("ozmi-rec", 0.05), row("tesseract", 0.2)])])
    ratios = {ln.split()[0]: ln.split()[1] for ln in out.splitlines() if ln.split()[0].startswith("ratio")}
    assert ratios == {"ratio": "0.50", "ratio-rec": "0.25"}


def test_training_pages_draw_kinds_by_weight_and_repeat_for_a_seed(monkeypatch):
    monkeypatch.setattr(docsets, "EnglishTexts", lambda split, *a: SMALL["selection"])
    monkeypatch.setattr(docsets.DocSetMaker, "page", lambda self, i: (self.kind, i))
    pages = docsets.TrainingPages(5, (("receipt", 3.0), ("screenshot", 1.0)))
    kinds = [pages.sample() for _ in range(400)]
    # Every page index once, in turn, whatever its kind.
    assert [i for _, i in kinds] == list(range(400))
    share = sum(k == "receipt" for k, _ in kinds) / 400
    assert 0.68 < share < 0.82
    again = docsets.TrainingPages(5, (("receipt", 3.0), ("screenshot", 1.0)))
    assert [again.sample() for _ in range(400)] == kinds
