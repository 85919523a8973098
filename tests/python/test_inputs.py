"""Inputs: page ranges, folders and patterns, and the page images made from
PDFs, multi-page TIFFs and turned or transparent images."""
from __future__ import annotations

import os
from pathlib import Path
from typing import List

import pytest
from PIL import Image

from ozmi.inputs import InputError, expand, pages, parse_pages, selected
from python.documents import ONE_LINE, TWO_LINES, draw, make_pdf


@pytest.mark.parametrize(("text", "ranges", "chosen"), [
    ("1", [(1, 1)], [0]),
    ("1-3,7", [(1, 3), (7, 7)], [0, 1, 2]),
    ("2-", [(2, None)], [1, 2, 3, 4]),
    (" 4 - 5 , 1 ", [(4, 5), (1, 1)], [0, 3, 4]),
    ("9", [(9, 9)], []),
])
def test_page_ranges(text: str, ranges: list, chosen: List[int]) -> None:
    assert parse_pages(text) == ranges
    assert selected(5, ranges) == chosen  # of a 5-page document, in document order


@pytest.mark.parametrize("text", ["", "0", "3-1", "a", "1-2-3", "1,,2", "-2"])
def test_invalid_page_ranges(text: str) -> None:
    with pytest.raises(ValueError, match="invalid page range"):
        parse_pages(text)


def test_folders_and_patterns_in_natural_order(tmp_path: Path) -> None:
    folder = tmp_path / "scans"
    folder.mkdir()
    for name in ["p10.png", "p2.jpg", "p1.pdf", "notes.txt", "P3.TIF"]:
        (folder / name).write_bytes(b"x")
    (folder / "sub.png").mkdir()  # a folder is not an input, whatever its name
    found = [(arg, p.name if p else None, problem) for arg, p, problem in expand([str(folder)])]
    assert found == [(str(folder), name, None) for name in ["P3.TIF", "p1.pdf", "p2.jpg", "p10.png"]]
    pattern = str(folder / "p*")
    assert [p.name for _, p, _ in expand([pattern])] == ["p1.pdf", "p2.jpg", "p10.png"]
    # A named file is read whatever its name says.
    assert [p.name for _, p, _ in expand([str(folder / "notes.txt")])] == ["notes.txt"]


def test_arguments_that_give_no_file(tmp_path: Path) -> None:
    empty = tmp_path / "empty"
    empty.mkdir()
    problems = [problem for _, _, problem in expand([str(empty), str(tmp_path / "*.png"), str(tmp_path / "gone.png")])]
    assert problems == [f"no PDF or image file in folder: {empty}", f"no PDF or image file matches: {tmp_path}/*.png",
                        f"input not found: {tmp_path}/gone.png"]


def test_pdf_pages_at_the_chosen_resolution(tmp_path: Path) -> None:
    pdf = make_pdf(tmp_path / "doc.pdf", [ONE_LINE, TWO_LINES, []])
    out = tmp_path / "out"
    out.mkdir()
    got = list(pages(pdf, out, dpi=144))
    assert [(p.number, p.width, p.height, p.dpi, p.count) for p in got] == [(n, 256, 128, 144, 3) for n in (1, 2, 3)]
    # Lossless: the bar is pure black, the page around it pure white, at twice the size.
    with Image.open(got[0].path) as image:
        assert image.format == "PNG" and image.size == (256, 128)
        assert image.convert("L").getpixel((2 * 30, 2 * 25)) == 0 and image.convert("L").getpixel((5, 5)) == 255
    assert [p.number for p in pages(pdf, out, parse_pages("3,1"))] == [1, 3]


@pytest.mark.parametrize(("kind", "message"), [
    ("broken", "cannot read PDF {p}: the file is damaged or not a PDF"),
    ("encrypted", "cannot read PDF {p}: it is encrypted (a password is needed)"),
    ("empty", "cannot read PDF {p}: the file is damaged or not a PDF"),
    ("range", "no selected page in {p} (it has 1)"),
])
def test_pdfs_that_cannot_be_read(tmp_path: Path, kind: str, message: str) -> None:
    path = tmp_path / f"{kind}.pdf"
    if kind == "broken":
        path.write_bytes(b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nthis is not a PDF any more\n")
    elif kind == "empty":
        path.write_bytes(b"")
    else:
        make_pdf(path, [ONE_LINE], password="secret" if kind == "encrypted" else None)
    with pytest.raises(InputError) as error:
        list(pages(path, tmp_path, parse_pages("2") if kind == "range" else None))
    assert str(error.value).startswith(message.format(p=path))


def test_every_frame_of_a_tiff(tmp_path: Path) -> None:
    path = tmp_path / "scan.tif"
    frames = [draw(ONE_LINE), draw(TWO_LINES), draw([], size=(64, 32))]
    frames[0].save(path, save_all=True, append_images=frames[1:], compression="tiff_lzw", dpi=(200, 200))
    got = list(pages(path, tmp_path))
    assert [(p.number, p.width, p.height, p.dpi) for p in got] == [(1, 128, 64, 200), (2, 128, 64, 200),
                                                                   (3, 64, 32, 200)]
    for page, frame in zip(got, frames):
        with Image.open(page.path) as image:
            assert image.convert("L").tobytes() == frame.tobytes()
    assert [p.number for p in pages(path, tmp_path, parse_pages("2-"))] == [2, 3]


def test_a_plain_image_goes_to_the_engine_as_it_is(image_file: Path, tmp_path: Path) -> None:
    out = tmp_path / "out"
    out.mkdir()
    (page,) = pages(image_file, out)
    assert (page.path, page.width, page.height, page.count) == (image_file, 128, 64, 1)
    assert os.listdir(out) == []


def test_exif_orientation_is_applied(tmp_path: Path) -> None:
    # Stored 64 wide and 128 high with a mark at the top-left; orientation 6
    # means "turn 90 degrees clockwise to view", so the viewer sees 128 x 64
    # with the mark at the top-right.
    stored = Image.new("RGB", (64, 128), "white")
    stored.paste((0, 0, 0), (0, 0, 10, 10))
    exif = Image.Exif()
    exif[0x0112] = 6
    path = tmp_path / "photo.jpg"
    stored.save(path, exif=exif, quality=95)
    (page,) = pages(path, tmp_path)
    assert page.path != path and (page.width, page.height) == (128, 64)
    with Image.open(page.path) as upright:
        assert upright.convert("L").getpixel((123, 4)) < 60 and upright.convert("L").getpixel((4, 4)) > 200


def test_transparent_pixels_are_composed_over_white(tmp_path: Path) -> None:
    # Black text on a transparent black page, as many tools export it: read as
    # stored, the page is black all over and the text vanishes.
    image = Image.new("RGBA", (128, 64), (0, 0, 0, 0))
    image.paste((0, 0, 0, 255), (20, 20, 100, 30))
    path = tmp_path / "clip.png"
    image.save(path)
    (first,) = pages(path, tmp_path)
    assert first.path == path  # the file itself: the engine's own reading of it is the engine's
    tiff = tmp_path / "clip.tif"
    image.save(tiff, save_all=True, append_images=[image])
    with Image.open(next(pages(tiff, tmp_path)).path) as page:
        grey = page.convert("L")
        assert (grey.getpixel((5, 5)), grey.getpixel((50, 25))) == (255, 0)


@pytest.mark.parametrize("kind", ["fifo", "folder", "unreadable"])
def test_what_is_not_a_readable_file(tmp_path: Path, kind: str) -> None:
    path = tmp_path / "page.png"
    if kind == "fifo":
        os.mkfifo(path)  # no writer: opening it would block
        expected = f"not a regular file: {path}"
    elif kind == "folder":
        path.mkdir()
        expected = f"not a regular file: {path}"
    else:
        path.symlink_to(tmp_path / "nowhere.png")
        expected = f"cannot read {path}: No such file or directory"
    with pytest.raises(InputError, match="^" + expected.replace("(", r"\(").replace(")", r"\)") + "$"):
        list(pages(path, tmp_path))


def test_a_page_too_large_is_refused_before_rendering(tmp_path: Path) -> None:
    pdf = make_pdf(tmp_path / "poster.pdf", [[]], size=(14400, 14400))  # 200 x 200 inches
    with pytest.raises(InputError, match=r"page 1 of .*poster.pdf is too large: 60000 x 60000 pixels \(limit 100,000,000"):
        list(pages(pdf, tmp_path))
