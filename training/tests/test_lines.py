"""Line crops for the recognisers: box jitter and lines cut out of generated pages."""
from __future__ import annotations

import os
import random

import cv2
import numpy as np
import pytest

from ozmi_train.lines import (DocLineSource, EngineBoxes, LineGenerator, PageLineSource, add_margin,
                              jitter_box, page_contrast, same_line)
from ozmi_train import fonts, render
from ozmi_train.pages import Page, PageGenerator, PageLine
from ozmi_train.vi_data import VietLineGenerator

from page_stubs import two_level_page


@pytest.mark.parametrize("seed", range(20))
def test_jitter_stays_within_its_fractions_of_the_line_height(seed):
    lh = 20.0
    box = np.array([[100, 50], [300, 50], [300, 70], [100, 70]], np.float64)
    out = jitter_box(random.Random(seed), box, lh)
    # Outwards positive: ends by -0.1 .. 0.5 x lh, top and bottom by -0.1 .. 0.2 x lh.
    left = box[[0, 3], 0] - out[[0, 3], 0]
    right = out[[1, 2], 0] - box[[1, 2], 0]
    top = box[[0, 1], 1] - out[[0, 1], 1]
    bottom = out[[2, 3], 1] - box[[2, 3], 1]
    for moved, lo, hi in ((left, -2, 10), (right, -2, 10), (top, -2, 4), (bottom, -2, 4)):
        assert np.all(moved >= lo - 1e-9) and np.all(moved <= hi + 1e-9)


def test_page_lines_come_from_the_page_and_respect_the_limit():
    page = PageGenerator("train", "en", seed=11).sample()
    texts = {" ".join(ln.text.split()) for ln in page.lines}
    src = PageLineSource("train", "en", seed=11, max_chars=30)
    got = [src.sample() for _ in range(5)]
    assert all(s.text in texts and 0 < len(s.text) <= 30 for s in got)
    assert all(s.crop.ndim == 3 and s.crop.shape[2] == 3 and s.crop.shape[0] >= 1 for s in got)
    # Deterministic for a seed.
    again = PageLineSource("train", "en", seed=11, max_chars=30)
    for a, b in zip(got, (again.sample() for _ in range(5))):
        assert a.text == b.text and np.array_equal(a.crop, b.crop)


def test_page_hard_share_damages_whole_pages_and_keeps_the_lines():
    # Share 0 leaves the stream as the plain source's; share 1 hands out the
    # same lines in the same order, each cut from a page flattened or blurred
    # as a whole, so every crop comes out flatter than its plain twin (its
    # spread of levels once smoothed, which the added grain hardly moves).
    plain = PageLineSource("train", "en", seed=11, max_chars=60)
    zero = PageLineSource("train", "en", seed=11, max_chars=60)
    zero.set_hard_share(0.0, 11)
    full = PageLineSource("train", "en", seed=11, max_chars=60)
    full.set_hard_share(1.0, 11, min_fade=0.06)
    a, b, c = ([s.sample() for _ in range(6)] for s in (plain, zero, full))
    assert all(x.text == y.text and np.array_equal(x.crop, y.crop) for x, y in zip(a, b))
    assert [x.text for x in a] == [z.text for z in c]
    assert all(x.crop.shape == z.crop.shape for x, z in zip(a, c))
    spread = lambda im: cv2.GaussianBlur(im.astype(np.float32), (0, 0), 1.5).std()
    assert all(spread(z.crop) < spread(x.crop) for x, z in zip(a, c))


class _Pages:
    """Hands out pages of the given level gaps in turn, tagged by source and draw."""
    def __init__(self, name, gaps):
        self.name, self.gaps, self.drawn = name, list(gaps), 0

    def sample(self):
        page = two_level_page(self.gaps[self.drawn % len(self.gaps)], f"{self.name}{self.drawn}")
        self.drawn += 1
        return page


def test_faint_share_draws_pages_below_the_contrast_from_their_own_generator():
    src = PageLineSource("train", "en", seed=5)
    src.pages = _Pages("plain", [60])
    src.set_faint_share(0.5, 5, below=20)
    src.faint_pages = _Pages("faint", [60, 100, 30, 80])   # contrasts 30, 50, 15, 40
    got = [src._next_page() for _ in range(40)]
    faint = [p for p in got if p.lines[0].text.startswith("faint")]
    plain = [p for p in got if p.lines[0].text.startswith("plain")]
    assert 8 <= len(faint) <= 32
    # Every faint page handed out is the one in four below 20 (contrast 15);
    # the three above it were drawn and passed over.
    assert {page_contrast(p) for p in faint} == {15.0}
    assert [p.lines[0].text for p in faint] == [f"faint{4 * i + 2}" for i in range(len(faint))]
    # The ordinary pages are the plain generator's own, in order, none skipped.
    assert [p.lines[0].text for p in plain] == [f"plain{i}" for i in range(len(plain))]


def test_faint_share_of_zero_never_draws_a_faint_page_and_a_generator_without_one_still_gives_pages():
    src = PageLineSource("train", "en", seed=5)
    src.pages = _Pages("plain", [60])
    src.set_faint_share(0.0, 5)
    src.faint_pages = _Pages("faint", [4])
    assert [src._next_page().lines[0].text for _ in range(5)] == [f"plain{i}" for i in range(5)]
    assert src.faint_pages.drawn == 0
    # No page of the faint generator is faint enough: after FAINT_TRIES draws
    # the last one is taken rather than drawing for ever.
    src.set_faint_share(1.0, 5, below=20)
    src.faint_pages = _Pages("faint", [60])
    assert src._next_page().lines[0].text == f"faint{PageLineSource.FAINT_TRIES - 1}"


class _OnePage:
    def __init__(self, page):
        self.page = page

    def sample(self):
        return self.page


@pytest.mark.parametrize("upside_down, left_is_dark", [(False, True), (True, False)])
def test_lines_printed_upside_down_are_turned_upright(upside_down, left_is_dark):
    # A "line" whose left half is dark and right half light, on a 400 x 60 page.
    image = np.full((60, 400, 3), 230, np.uint8)
    image[20:40, 100:200] = 20
    box = np.array([[100, 20], [300, 20], [300, 40], [100, 40]], np.float64)
    src = PageLineSource("train", "en", seed=0)
    src.pages = _OnePage(Page(image=image, lines=[PageLine("abc", box, upside_down)]))
    crop = src.sample().crop
    w = crop.shape[1]
    left, right = crop[:, : w // 3].mean(), crop[:, -w // 3:].mean()
    assert (left < right) == left_is_dark


def _capitals(text):
    return any(c.isalpha() for c in text) and text == text.upper()


def test_upper_share_sets_lines_in_capitals_and_leaves_the_rest_of_the_stream_alone():
    base = LineGenerator("train", "en", seed=5, max_chars=30)
    zero = LineGenerator("train", "en", seed=5, max_chars=30, upper_share=0.0)
    a, b = [base.sample() for _ in range(12)], [zero.sample() for _ in range(12)]
    assert [s.text for s in a] == [s.text for s in b]
    assert all(np.array_equal(x.crop, y.crop) for x, y in zip(a, b))
    # With every line in capitals, the same texts come back upper-cased.
    allcaps = LineGenerator("train", "en", seed=5, max_chars=30, upper_share=1.0)
    c = [allcaps.sample() for _ in range(12)]
    assert all(_capitals(s.text) or not any(ch.isalpha() for ch in s.text) for s in c)
    assert [s.text.upper() for s in a] == [s.text for s in c]


def _one_line_page(x0, x1, y0=80, y1=110, w=300, h=200):
    image = np.full((h, w, 3), 255, np.uint8)
    image[y0:y1, x0:x1] = 0  # the line's ink fills its box
    box = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], np.float64)
    return Page(image=image, lines=[PageLine("ink", box)]), box


@pytest.mark.parametrize("x0, x1", [(1, 299), (100, 200)])
def test_warping_a_page_never_drops_a_visible_line_from_the_truth(x0, x1):
    # A line that spans the page to within a pixel of both edges leaves the
    # page under almost any rotation: the warp must then be weakened or left
    # out, never the line. A line in the middle is warped at full strength.
    gen = PageGenerator("train", "en", seed=1)
    moved = 0
    for seed in range(40):
        page, box = _one_line_page(x0, x1)
        gen.rng = random.Random(seed)
        gen._finish(page)
        assert len(page.lines) == 1, f"seed {seed}: the line left the truth"
        b = page.lines[0].box
        assert b[:, 0].min() >= 0 and b[:, 0].max() <= 300 and b[:, 1].min() >= 0 and b[:, 1].max() <= 200
        moved += not np.allclose(b, box)
    # Half the pages are warped; some warps must have kept the line (weakened
    # for the edge-to-edge line), or the test would show nothing.
    assert moved >= 5


class _Words:
    """A text sampler whose paragraphs hold one word far wider than a column."""
    LONG = "<marie-christine.dupont@lists.devel.example.org>"

    def paragraph(self):
        return f"the next release notes say {self.LONG} and more"

    everyday = paragraph


def test_a_word_wider_than_its_column_is_left_out_not_run_into_the_next():
    # Two columns 200 px apart: a line that ran past its column would sit on
    # the neighbour's ink at the same height, with both in the truth.
    gen = PageGenerator("train", "en", seed=5)
    gen.text = _Words()
    page = Page(image=np.full((400, 600, 3), 255, np.uint8))
    face = gen.faces[0]
    gen._paragraphs(page, 20, 20, 220, 380, face, 14, (0, 0, 0), headings=False)
    assert page.lines, "the short words must still be drawn"
    assert all(_Words.LONG not in ln.text for ln in page.lines)
    assert max(ln.box[:, 0].max() for ln in page.lines) <= 220 + 7
    ink = np.argwhere(page.image.min(axis=2) < 128)
    assert ink[:, 1].max() <= 220 + 7, "the long word was drawn although left out of the truth"
    assert any("release" in ln.text for ln in page.lines) and any("more" in ln.text for ln in page.lines)


@pytest.mark.parametrize("seed", range(6))
def test_specks_are_single_pixels_of_one_extreme_at_the_stated_density(seed):
    img = np.full((200, 300, 3), 128, np.uint8)
    render.add_specks(img, random.Random(seed), np.random.default_rng(seed))
    hit = (img != 128).any(axis=2)
    values = np.unique(img[hit])
    assert len(values) == 1 and values[0] in (0, 255)
    # 0.05 % to 0.3 % of 60,000 pixels are drawn, some on the same pixel twice
    assert 1 <= hit.sum() <= 180
    assert (img[hit] == values[0]).all()  # all three channels of a speck


@pytest.mark.parametrize("make", [
    lambda share: LineGenerator("train", "en", seed=9, small_share=share),
    lambda share: VietLineGenerator("train", seed=9, small_share=share),
])
def test_small_share_draws_fine_print_without_moving_the_main_stream(make):
    base, zero, small = make(0.0), make(0.0), make(1.0)
    sizes = [base._size() for _ in range(200)]
    assert [zero._size() for _ in range(200)] == sizes
    assert 0.15 < sum(s <= 16 for s in sizes) / len(sizes) < 0.4  # the distribution's own fine print
    fine = [small._size() for _ in range(200)]
    lo, hi = LineGenerator.SMALL_SIZES
    assert all(lo <= s <= hi for s in fine) and len(set(fine)) == hi - lo + 1
    # The main generator made the same draws, so later lines are unchanged.
    assert small.rng.getstate() == base.rng.getstate()


@pytest.mark.parametrize("seed", range(8))
def test_harsh_damage_flattens_what_the_ink_stands_out_by(seed):
    # Stripes two pixels wide, black on white: fading keeps at most 45 % of
    # the swing; the narrowest blur (sigma 0.8) keeps exp(-2 pi^2 0.8^2 / 16),
    # about 45 %, of a period-4 pattern; the added noise is at most 5 levels.
    img = np.full((40, 80, 3), 255, np.uint8)
    img[:, ::4] = img[:, 1::4] = 0
    out = render.harsh(img, random.Random(seed), line_height=20.0)
    assert out.shape == img.shape and out.dtype == np.uint8
    assert out[:, 8:-8].std() < 0.6 * img.std()


@pytest.mark.parametrize("min_fade", [0.18, 0.06])
def test_harsh_fade_depth_stays_within_its_range(min_fade):
    # Black left half, white right half: 30 pixels from the edge even the
    # widest blur (sigma 0.14 x 20 = 2.8) leaves the levels alone, so the
    # gap between the halves' means is what the fade kept of 255 (noise of
    # at most 5 levels averages out over 1,200 pixels per half).
    img = np.zeros((40, 160, 3), np.uint8)
    img[:, 80:] = 255
    kept = []
    for seed in range(120):
        out = render.harsh(img, random.Random(seed), line_height=20.0, min_fade=min_fade).astype(float)
        kept.append((out[:, 110:140].mean() - out[:, 20:50].mean()) / 255)
    faded = [k for k in kept if k < 0.9]
    assert all(k > 0.98 or min_fade - 0.01 <= k <= 0.46 for k in kept)
    assert len(faded) > 50 and min(faded) < min_fade + 0.03


def test_harsh_texture_comes_back_on_faded_lines_only():
    # On flat grey paper the fade changes nothing, so with the same seed the
    # only difference texture=1 makes is the texture added on top: on faded
    # lines (the first draw below 0.65) blotches that survive a blur wider
    # than the grain, on blurred-only lines nothing at all.
    img = np.full((64, 256, 3), 128, np.uint8)
    faded_seen = 0
    for seed in range(40):
        plain = render.harsh(img, random.Random(seed), line_height=20.0).astype(np.float32)
        again = render.harsh(img, random.Random(seed), line_height=20.0, texture=0.0).astype(np.float32)
        assert np.array_equal(plain, again)
        textured = render.harsh(img, random.Random(seed), line_height=20.0, texture=1.0).astype(np.float32)
        diff = (textured - plain)[..., 0]
        if random.Random(seed).random() < 0.65:
            faded_seen += 1
            low = cv2.GaussianBlur(diff, (0, 0), 6)
            assert 0.5 < low.std() and diff.std() < 25
        else:
            assert not diff.any()
    assert faded_seen > 15


def test_harsh_dark_turns_faded_lines_to_light_ink_on_mid_dark_paper():
    # Paper 240 with a block of ink 20 at the right, 25 pixels clear of
    # the boundary: wider than any blur reaches. Faded lines (the first
    # draw below 0.65) come out light on a paper level of 60-170, each
    # channel up to 30 off it; blurred-only lines keep dark ink on light
    # paper; dark=0 gives exactly the default output.
    img = np.full((40, 160, 3), 240, np.uint8)
    img[:, 120:] = 20
    faded_seen = 0
    for seed in range(40):
        plain = render.harsh(img, random.Random(seed), line_height=20.0, min_fade=0.06)
        assert np.array_equal(plain, render.harsh(img, random.Random(seed), line_height=20.0, min_fade=0.06, dark=0.0))
        out = render.harsh(img, random.Random(seed), line_height=20.0, min_fade=0.06, dark=1.0).astype(float)
        paper, ink = out[:, 20:90].mean(axis=(0, 1)), out[:, 145:].mean(axis=(0, 1))
        if random.Random(seed).random() < 0.65:
            faded_seen += 1
            assert (ink > paper).all(), f"seed {seed}: ink {ink} not lighter than paper {paper}"
            assert ((paper > 60 - 30 - 6) & (paper < 170 + 30 + 6)).all()  # noise and grain: a few levels
        else:
            assert (ink < paper).all()
    assert faded_seen > 15


def _with_share(setter, seed, n=10):
    """Ten lines from a generator without the share, with it set to 0 and to 1.
    Both must leave the main stream exactly where the plain generator leaves it."""
    made = []
    for share in (None, 0.0, 1.0):
        g = LineGenerator("train", "en", seed=seed, max_chars=30)
        if share is not None:
            getattr(g, setter)(share, seed)
        made.append(([g.sample() for _ in range(n)], g.rng.getstate()))
    (a, state), (b, _), (c, full_state) = made
    assert all(np.array_equal(x.crop, y.crop) for x, y in zip(a, b))
    assert [s.text for s in c] == [s.text for s in a]
    assert full_state == state
    return a, c


def test_hard_share_damages_the_same_lines_and_leaves_the_main_stream_alone():
    a, c = _with_share("set_hard_share", 5)
    # Every crop is damaged, and on the whole they are flatter than before.
    assert all(not np.array_equal(x.crop, y.crop) for x, y in zip(a, c))
    assert np.mean([y.crop.std() for y in c]) < np.mean([x.crop.std() for x in a])


def test_margin_share_widens_the_same_lines_and_leaves_the_main_stream_alone():
    a, c = _with_share("set_margin_share", 9)
    assert all(y.crop.shape[0] > x.crop.shape[0] and y.crop.shape[1] > x.crop.shape[1] for x, y in zip(a, c))


@pytest.mark.parametrize("seed", range(12))
def test_a_wide_margin_keeps_the_text_at_its_size_inside_a_larger_box(seed):
    # A dark bar 20 px high filling its box on white paper: whichever way the
    # margin comes (the box grown into the page or a flat border), the bar
    # keeps its size and gets 0.1-0.8 x 20 (+ up to 4) pixels of light around it.
    img = np.full((200, 400, 3), 255, np.uint8)
    img[90:110, 100:300] = 20
    box = np.array([[100, 90], [300, 90], [300, 110], [100, 110]], np.float64)
    crop = add_margin(random.Random(seed), img, box, 20.0)
    ys, xs = np.nonzero(crop[..., 0] < 128)
    assert ys.max() - ys.min() + 1 in (19, 20, 21) and xs.max() - xs.min() + 1 in (199, 200, 201)
    above, below = ys.min(), crop.shape[0] - 1 - ys.max()
    left, right = xs.min(), crop.shape[1] - 1 - xs.max()
    for side in (above, below):
        assert 1 <= side <= 0.8 * 20 + 5
    for side in (left, right):
        assert 1 <= side <= 2.0 * 20 + 5
    assert (crop[ys.min():ys.max() + 1, :left - 1] > 128).all()


def test_document_lines_come_from_training_pages_and_respect_the_limit():
    from ozmi_train import docsets

    src = DocLineSource(seed=4, max_chars=25, weights=(("receipt", 1.0),))
    got = [src.sample() for _ in range(30)]
    page = docsets.DocSetMaker("receipt", docsets.TRAIN, 4).page(0)
    truth = {" ".join(ln.text.split()) for ln in page.lines}
    assert got[0].text in truth and all(0 < len(s.text) <= 25 for s in got)
    # Deterministic for a seed; a margin share draws from its own generator,
    # so the same lines come in the same order, in larger crops.
    wide = DocLineSource(seed=4, max_chars=25, weights=(("receipt", 1.0),), margin_share=1.0)
    again = [wide.sample() for _ in range(30)]
    assert [s.text for s in again] == [s.text for s in got]
    assert all(b.crop.shape[0] > a.crop.shape[0] for a, b in zip(got, again))


def _bar_mask(h=40, w=60, x0=20, x1=26, pad=4):
    # A vertical bar from the top of the line box to its bottom.
    mask = np.zeros((h, w), np.uint8)
    mask[pad:h - pad, x0:x1] = 255
    return render.LineMask(mask=mask, box=(float(x0), float(pad), float(x1), float(h - pad)))


def _ink_centre(row):
    xs = np.arange(row.size)
    return float((xs * row).sum() / row.sum())


def test_reshape_with_no_change_gives_the_same_glyphs():
    lm = _bar_mask()
    out = render.reshape(lm)
    assert np.array_equal(out.mask, lm.mask) and out.box == lm.box


@pytest.mark.parametrize("slant", [-0.1, 0.2, 0.25])
def test_reshape_slant_leans_a_bar_by_the_shear_over_its_height(slant):
    lm = _bar_mask()
    out = render.reshape(lm, slant=slant)
    top, bottom = out.mask[5], out.mask[34]   # rows 29 apart inside the bar
    assert _ink_centre(top) - _ink_centre(bottom) == pytest.approx(slant * 29, abs=0.5)
    assert out.mask.shape[0] == lm.mask.shape[0] and out.box[1:4:2] == lm.box[1:4:2]
    cols = np.nonzero(out.mask.max(axis=0))[0]
    assert out.box[0] == cols[0] and out.box[2] == cols[-1] + 1 and cols[0] > 0


@pytest.mark.parametrize("scale", [0.8, 1.2])
def test_reshape_scale_stretches_the_width_only(scale):
    mask = np.zeros((30, 120), np.uint8)
    mask[5:25, 10:110] = 255
    lm = render.LineMask(mask=mask, box=(10.0, 5.0, 110.0, 25.0))
    out = render.reshape(lm, scale=scale)
    assert out.box[2] - out.box[0] == pytest.approx(100 * scale, abs=1.5)
    assert out.mask.shape[0] == 30


@pytest.mark.parametrize("weight, wider", [(1, True), (-1, False)])
def test_reshape_weight_grows_or_thins_strokes(weight, wider):
    lm = _bar_mask()
    ink = (lm.mask > 0).sum()
    out = render.reshape(lm, weight=weight)
    assert ((out.mask > 0).sum() > ink) == wider
    assert ((out.mask > 0).sum() < ink) == (not wider)


def test_shape_share_reshapes_the_same_lines_and_leaves_the_main_stream_alone():
    a, c = _with_share("set_shape_share", 6)
    # Slant or width alone changes three lines in four (1 - 0.5 * 0.5).
    assert sum(x.crop.shape != y.crop.shape or not np.array_equal(x.crop, y.crop) for x, y in zip(a, c)) >= 5


def _stroke_mask(dot_rows, stem_from=20, h=32, xheight=20.0):
    # An i: a dot on `dot_rows` and a stem from the x-height line down; a
    # second column holds a colon whose gap lies well below that line.
    mask = np.zeros((h, 20), np.uint8)
    mask[dot_rows[0]:dot_rows[1], 4:6] = 255
    mask[stem_from:28, 4:6] = 255
    mask[22:24, 12:14] = mask[26:28, 12:14] = 255
    return render.LineMask(mask=mask, box=(4.0, 2.0, 14.0, 28.0), xheight=xheight)


def _gap_in(col):
    rows = np.nonzero(col)[0]
    return bool((np.diff(rows) > 1).any())


@pytest.mark.parametrize("dot_rows, reach, merged", [
    ((15, 18), 1, True),    # gap of 2 rows (18-19), reach 1 bridges up to 2
    ((14, 17), 1, False),   # gap of 3 rows
    ((14, 17), 2, True),    # reach 2 bridges up to 4
    ((12, 15), 2, False),   # gap of 5 rows
    ((12, 15), 3, True),
    ((12, 15), 0, False),   # reach 0 changes nothing
])
def test_merge_dots_closes_the_gap_under_a_dot_up_to_twice_its_reach(dot_rows, reach, merged):
    lm = _stroke_mask(dot_rows)
    out = render.merge_dots(lm, reach)
    assert _gap_in(out.mask[:, 4]) == (not merged)
    # The colon below the band keeps its gap, and no ink is lost anywhere.
    assert _gap_in(out.mask[:, 12])
    assert (out.mask >= lm.mask).all() and out.box == lm.box
    if merged:
        assert (out.mask[dot_rows[0]:28, 4:6] == 255).all()


def test_merge_dots_needs_the_x_height_line():
    lm = _stroke_mask((15, 18), xheight=None)
    assert render.merge_dots(lm, 2) is lm


def _parts(mask):
    return cv2.connectedComponents((mask > 100).astype(np.uint8), connectivity=8)[0] - 1


@pytest.mark.parametrize("size", [16, 24, 40])
def test_merge_dots_joins_the_dots_of_real_faces_and_nothing_else(size):
    # Over every fifth training face: "ij" is four pieces (two dots, two
    # stems) where the face draws its dots apart, and two after at the
    # widest reach the generator draws; a line without dots keeps all of
    # its pieces, colons, "=" and "?" included.
    faces = fonts.split_faces("train", vietnamese=False)[::5]
    reach = max(1, round(0.08 * size))
    apart, joined, kept = 0, 0, 0
    for face in faces:
        dots = render.render_line("ij", face, size, pad=2)
        plain = render.render_line("Hx: B = ?", face, size, pad=2)
        if _parts(dots.mask) == 4:
            apart += 1
            joined += _parts(render.merge_dots(dots, reach).mask) == 2
        kept += _parts(render.merge_dots(plain, reach).mask) == _parts(plain.mask)
    assert apart >= 0.9 * len(faces) and joined >= 0.9 * apart
    assert kept == len(faces)


def test_dot_share_merges_the_same_lines_and_leaves_the_main_stream_alone():
    a, c = _with_share("set_dot_share", 12)
    # Every line with a dotted letter is redrawn; lines without one may
    # change too, in the corners of counters. How many of the seed's ten
    # lines have one depends on the texts the set-up installed (four to six
    # on the machines seen so far).
    changed = [not np.array_equal(x.crop, y.crop) for x, y in zip(a, c)]
    with_dots = [ch for ch, x in zip(changed, a) if "i" in x.text or "j" in x.text]
    assert len(with_dots) >= 3 and all(with_dots)


# ---------------------------------------------------------------------------
# Lines cut on the engine's own boxes

LINE = np.array([[0, 0], [400, 0], [400, 20], [0, 20]], np.float64)   # 20 px high, 400 long


def _turned(box, degrees, about=(200, 10)):
    a = np.deg2rad(degrees)
    r = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
    return (box - about) @ r.T + about


@pytest.mark.parametrize("found, same", [
    (LINE, True),
    (LINE + [[-8, -3], [5, -3], [5, 2], [-8, 2]], True),         # ends -8/+5, top -3, bottom +2: within
    (LINE + [[-11, 0], [0, 0], [0, 0], [-11, 0]], False),        # left end 11 px out, more than 0.5 x 20
    (LINE * [0.5, 1], False),                                    # the left half of the line
    (LINE * [1, 2], False),                                      # this line and the next run together
    (LINE + [0, 8], False),                                      # 8 px low: the top 40 % of the line cut off
])
def test_same_line(found, same):
    assert same_line(LINE, np.asarray(found, np.float64)) == same
    # The rule lives in the line's own frame: tilting both boxes together changes nothing.
    assert same_line(_turned(LINE, 7), _turned(np.asarray(found, np.float64), 7)) == same


def _two_line_page():
    # Noise, so that crops cut on different boxes differ.
    image = np.random.default_rng(3).integers(0, 255, (100, 500, 3), dtype=np.uint8)
    a = np.array([[50, 10], [450, 10], [450, 30], [50, 30]], np.float64)
    b = a + [0, 50]
    return Page(image=image, lines=[PageLine("first line", a, False), PageLine("second line", b, False)]), a, b


def test_engine_boxes_cut_the_lines_they_cover_and_leave_the_rest_jittered():
    from ozmi_train.preprocess import crop_box
    page, a, b = _two_line_page()
    low = a + [0, 1]                     # the engine's box of the first line, 1 px low
    half = b * [0.5, 1] + [25, 0]        # only the left half of the second line: not the same line
    src = PageLineSource("train", "en", seed=0)
    src.pages = _OnePage(page)
    src.set_engine_boxes(1.0, 0, lambda image: [half, low])
    got = {s.text: s.crop for s in (src.sample(), src.sample())}
    assert np.array_equal(got["first line"], crop_box(page.image, low.astype(np.float32)))
    # The second keeps the jittered cut of its whole length: ends move by -0.1 to +0.5 x 20 px.
    assert 396 <= got["second line"].shape[1] <= 420


def test_engine_box_share_of_zero_hands_out_the_plain_samples():
    plain = PageLineSource("train", "en", seed=11, max_chars=60)
    zero = PageLineSource("train", "en", seed=11, max_chars=60)
    zero.set_engine_boxes(0.0, 11, lambda image: pytest.fail("no page may be detected at share 0"))
    for x, y in zip((plain.sample() for _ in range(6)), (zero.sample() for _ in range(6))):
        assert x.text == y.text and np.array_equal(x.crop, y.crop)


TOOL = os.environ.get("OZMI_DUMP", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                                                "training-tools", "ozmi_dump"))


def test_engine_boxes_name_what_is_missing(tmp_path):
    model = tmp_path / "detection.onnx"
    model.write_bytes(b"")
    with pytest.raises(FileNotFoundError, match="ozmi_dump"):
        EngineBoxes(str(model), str(tmp_path / "no-tool"))
    if os.access(TOOL, os.X_OK):
        with pytest.raises(FileNotFoundError, match="no detector file"):
            EngineBoxes(str(tmp_path / "none.onnx"), TOOL)


@pytest.mark.skipif(not os.access(TOOL, os.X_OK), reason="training/tools not built")
def test_engine_boxes_find_a_dark_bar_through_a_tiny_detector(tmp_path):
    # A detector that calls a pixel text where its normalised red is below
    # zero, i.e. darker than the ImageNet mean: sigmoid(-40 x red). On a
    # light 320 x 96 page (tensor size as is) with a dark bar from x = 40 to
    # 280 and y = 40 to 56, the engine's post-processing grows the 240 x 16
    # region by 1.5 x area / perimeter = 1.5 x 3840 / 512 = 11.25 px on every
    # side: a box from about (28.75, 28.75) to (291.25, 67.25).
    from onnx import TensorProto, helper, numpy_helper
    import onnx
    k = numpy_helper.from_array(np.array([-40.0], np.float32), "k")
    nodes = [helper.make_node("Slice", ["input", "s0", "s1", "ax"], ["red"]),
             helper.make_node("Mul", ["red", "k"], ["z"]),
             helper.make_node("Sigmoid", ["z"], ["output"])]
    consts = [numpy_helper.from_array(np.array(v, np.int64), n) for n, v in (("s0", [0]), ("s1", [1]), ("ax", [1]))]
    io = [helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, c, None, None])
          for name, c in (("input", 3), ("output", 1))]
    graph = helper.make_graph(nodes, "bar", io[:1], io[1:], [k] + consts)
    path = tmp_path / "detection.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), str(path))
    image = np.full((96, 320, 3), 235, np.uint8)
    image[40:56, 40:280] = 20
    found = EngineBoxes(str(path), TOOL)(image)
    assert len(found) == 1
    xs, ys = found[0][:, 0], found[0][:, 1]
    assert xs.min() == pytest.approx(28.75, abs=1.5) and xs.max() == pytest.approx(291.25, abs=1.5)
    assert ys.min() == pytest.approx(28.75, abs=1.5) and ys.max() == pytest.approx(67.25, abs=1.5)


@pytest.mark.parametrize("face_set", fonts.FACE_SETS)
def test_the_english_training_lines_draw_in_the_faces_of_their_face_set(face_set):
    from ozmi_train.train_rec import line_source

    src = line_source(3, max_chars=40, page_max_chars=60, page_share=0.5, hard_share=0.0, hard_min_fade=0.1,
                      hard_texture=0.0, page_hard_share=0.0, shape_share=0.0, face_set=face_set)
    want = {f.path for f in fonts.split_faces("train", face_set=face_set)}
    assert {f.path for f in src.lines.faces} == want
    assert {f.path for f in src.pages.pages.faces} == want
    assert src.sample(max_chars=40).text
