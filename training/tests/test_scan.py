"""The clean-print measuring sets: splits, typesetting, determinism, and the
set commands end to end on a small data folder."""
from __future__ import annotations

import json

import numpy as np
import pytest

from commands import run
from ozmi_train import scan


@pytest.mark.parametrize("index, split", [
    (0, "heldout"), (10, "heldout"), (120, "heldout"),
    (5, "selection"), (15, "selection"), (95, "selection"),
    (1, "train"), (4, "train"), (6, "train"), (9, "train"), (11, "train"), (99, "train"),
])
def test_split_of_follows_the_line_number_rule(index, split):
    assert scan.split_of(index) == split


def test_read_split_keeps_each_line_in_its_split(tmp_path):
    # Line i reads "dòng i"; line 15 has a Han character and is dropped, but
    # the lines after it keep their split (25 is still selection).
    lines = [f"dòng {i}" for i in range(30)]
    lines[15] = "dòng 15 漢"
    path = tmp_path / "d.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    assert scan.read_split(str(path), "heldout") == ["dòng 0", "dòng 10", "dòng 20"]
    assert scan.read_split(str(path), "selection") == ["dòng 5", "dòng 25"]
    train = scan.read_split(str(path), "train")
    assert len(train) == 24 and "dòng 1" in train and "dòng 5" not in train
    with pytest.raises(ValueError):
        scan.read_split(str(path), "test")


def test_clean_text_is_nfc_and_refuses_foreign_characters():
    decomposed = "Vie\u0323\u0302t  Nam"  # ệ as e + dot below + circumflex, two spaces
    assert scan.clean_text(decomposed) == "Việt Nam"
    assert scan.clean_text("“Hà Nội” – 1.000…") == "“Hà Nội” – 1.000…"
    assert scan.clean_text("α và β") is None
    assert scan.clean_text("   ") is None


@pytest.mark.parametrize("typed, printed", [
    ('Ông nói "xin chào" rồi đi.', "Ông nói “xin chào” rồi đi."),
    ('("Cô hàng xén").', "(“Cô hàng xén”)."),
    ("Huyện Ea H'leo", "Huyện Ea H’leo"),
    ("chữ 'Nôm' cổ", "chữ ‘Nôm’ cổ"),
    ("kinh tế - xã hội", "kinh tế – xã hội"),
    ("1945 -- 1954", "1945 – 1954"),
    ("- mục một", "– mục một"),
    ("vân vân...", "vân vân…"),
    ("1946-1950 và Jiu-Jitsu", "1946-1950 và Jiu-Jitsu"),  # hyphens inside words stay
    ("không có gì", "không có gì"),
])
def test_typeset_turns_typed_punctuation_into_typographic(typed, printed):
    assert scan.typeset(typed) == printed


# A line cut out of a quoted passage holds one quote of its pair.
@pytest.mark.parametrize("typed, printed", [
    ('gọi là "Thị xã Tam', "gọi là “Thị xã Tam"),
    ('phát triển", Ban tổ chức', "phát triển”, Ban tổ chức"),
    ('"Hà Nội', "“Hà Nội"),
    ("'Ezana, khiến", "‘Ezana, khiến"),
])
def test_a_quote_without_its_partner_is_curled(typed, printed):
    assert scan.curl_quotes(typed) == printed
    assert scan.typeset(typed) == printed


def test_training_families_are_the_training_faces():
    train = {f.name for f in scan.families("train")}
    faces = {f.family for f in scan.fonts.split_faces("train", vietnamese=True)}
    held = {f.family for f in scan.fonts.split_faces("heldout", vietnamese=True)}
    assert train and train <= faces and not train & held
    # The selection families are common document faces among them.
    assert {f.name for f in scan.families("selection")} <= train
    # The narrow selection set has every one of its families, all condensed.
    narrow = scan.families("selection-condensed")
    assert {f.name for f in narrow} == set(scan.SELECTION_CONDENSED_FAMILIES) and {f.name for f in narrow} <= train
    assert all(f.regular.condensed and f.kind == "condensed" for f in narrow)
    # The unseen selection families are no training faces in any face set.
    unseen = {f.name for f in scan.families("selection-unseen")}
    assert unseen == set(scan.fonts.UNSEEN_FAMILIES)
    assert not unseen & {f.family for f in scan.fonts.split_faces("train", face_set=2)}
    with pytest.raises(ValueError):
        scan.families("test")


def _pools():
    wiki = ['Ông nói "xin chào" rồi đi... về nhà - ngay hôm đó.',
            "Hà Nội là thủ đô của nước Cộng hòa Xã hội chủ nghĩa Việt Nam.",
            "Sông Hồng chảy qua nhiều tỉnh phía bắc và đổ ra biển Đông."]
    prose = ['Cơ quan nhà nước có trách nhiệm "công khai" thông tin - theo quy định.']
    return scan.TextPools(wiki=wiki, prose=prose, items=["a) quyền và nghĩa vụ của công dân;"],
                          headings=["Điều 12. Phạm vi điều chỉnh"],
                          addresses=["Xã Ea Tir, Huyện Ea H'leo, Tỉnh Đắk Lắk"])


@pytest.fixture(scope="module")
def maker_pages():
    maker = scan.CleanPageMaker("heldout", seed=3, pools=_pools())
    return maker, [maker.page(i) for i in range(6)]


def test_pages_are_the_same_for_the_same_seed(maker_pages):
    maker, pages = maker_pages
    again = scan.CleanPageMaker("heldout", seed=3, pools=_pools()).page(1)
    assert np.array_equal(again.image, pages[1].image)
    assert [ln.text for ln in again.lines] == [ln.text for ln in pages[1].lines]
    other = scan.CleanPageMaker("heldout", seed=4, pools=_pools()).page(1)
    assert not (other.image.shape == pages[1].image.shape and np.array_equal(other.image, pages[1].image))


def test_pages_are_light_scans_in_the_splits_faces(maker_pages):
    _, pages = maker_pages
    held = {f.family for f in scan.fonts.split_faces("heldout", vietnamese=True)}
    for p in pages:
        assert 150 <= p.dpi <= 300 and p.family in held
        h, w = p.image.shape[:2]
        assert w == pytest.approx(8.27 * p.dpi, abs=1) and h == pytest.approx(11.69 * p.dpi, abs=1)
        assert p.lines and all(0 <= ln.box[:, 0].min() and ln.box[:, 0].max() <= w for ln in p.lines)
        # Paper white or off-white, ink dark: the brightest and darkest tenths of the page.
        grey = p.image.mean(axis=2)
        assert np.percentile(grey, 90) > 225 and np.percentile(grey, 0.5) < 110
    assert {f.name for f in scan.families("selection")} & held == set()


def test_typographic_punctuation_survives_into_the_truth(maker_pages):
    _, pages = maker_pages
    typo = [p for p in pages if p.typographic]
    assert typo, "no typeset page among six; the share is 80 %"
    for p in typo:
        text = "\n".join(ln.text for ln in p.lines)
        assert '"' not in text and "..." not in text and " - " not in text
    joined = "".join(ln.text for p in typo for ln in p.lines)
    assert {"“", "”", "…", "–"} <= set(joined)


def test_line_crop_holds_its_box_with_a_margin(maker_pages):
    import random

    _, pages = maker_pages
    page = pages[0]
    line = max(page.lines, key=lambda ln: len(ln.text))
    crop = scan.cut_line(random.Random(0), page, line)
    bh = float(np.linalg.norm(line.box[3] - line.box[0]))
    bw = float(np.linalg.norm(line.box[1] - line.box[0]))
    assert bh * 1.1 <= crop.shape[0] <= bh * 1.4 + 2
    assert bw + 0.2 * bh <= crop.shape[1] <= bw + 0.7 * bh + 2


def _data_dir(tmp_path):
    """A data folder whose selection lines (5, 15) carry typed quotes, an ellipsis and a dash."""
    d = tmp_path / "data"
    d.mkdir()
    wiki = [f"Câu số {i} nói về lịch sử của vùng đất này qua nhiều thế kỷ." for i in range(20)]
    wiki[5] = 'Người dân gọi nơi này là "làng gốm" từ lâu... và vẫn gọi - đến nay.'
    wiki[15] = 'Ông viết "Truyện Kiều" bằng chữ Nôm - một thứ chữ cổ.'
    more = [f"Điều {i}. Quy định chung về quyền và nghĩa vụ của công dân." for i in range(20)]
    more[5] = 'Cơ quan có trách nhiệm "công khai" thông tin theo quy định của luật này.'
    more[15] = 'Người lao động được hưởng lương... theo "thỏa thuận" - trừ trường hợp khác.'
    (d / scan.WIKI_FILE).write_text("\n".join(wiki) + "\n", encoding="utf-8")
    (d / scan.MORE_FILE).write_text("\n".join(more) + "\n", encoding="utf-8")
    return d


def test_clean_set_commands_write_selection_texts(tmp_path):
    data = _data_dir(tmp_path)
    out_l, out_p = tmp_path / "lines", tmp_path / "pages"
    for cmd in (["clean-lines", "--out", str(out_l), "--lines", "12"], ["clean-pages", "--out", str(out_p), "--pages", "2"]):
        run("eval_vi", *cmd, "--split", "selection", "--seed", "8", "--data", str(data), check=True)
    recs = [json.loads(x) for x in (out_l / "lines.jsonl").read_text(encoding="utf-8").splitlines()]
    assert len(recs) == 12 and all((out_l / r["image"]).is_file() for r in recs)
    pages = [json.loads(x) for x in (out_p / "manifest.jsonl").read_text(encoding="utf-8").splitlines()]
    assert len(pages) == 2 and all((out_p / p["image"]).is_file() for p in pages)
    words = set(" ".join(r["text"] for r in recs).split()) | {w for p in pages for ln in p["lines"] for w in ln["text"].split()}
    # Only lines 5 and 15 of each file are selection lines: "Câu"/"Điều" lines never appear.
    assert "Câu" not in words and "Điều" not in words
    for p in pages:
        text = "\n".join(ln["text"] for ln in p["lines"])
        if p["typographic"]:
            assert '"' not in text and "“" in text and "…" in text
        else:
            assert '"' in text and "“" not in text
