"""Inputs that used to destroy a file, hang the process, hide their own error
or read silently wrong, through both entry points of the module. The test
models are those of test_extract.py: English reads "AB", Vietnamese "Vệ"."""
from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Callable

import pytest

from _ozmi_core import OcrEngine, extract_text_cpp
from bindings.support import GREY_ALPHA, MODEL_FILES, RGBA, UPPER_BAR, UPPER_BOX, WHITE, write_png

LIMIT = 50_000_000


def via_method(weights: Path, path: Any, lang: Any = "en", save_annotated: bool = False,
               annotated_path: Any = "") -> Any:
    return OcrEngine(str(weights)).extract(path, lang, save_annotated, annotated_path)


def via_function(weights: Path, path: Any, lang: Any = "en", save_annotated: bool = False,
                 annotated_path: Any = "") -> Any:
    return extract_text_cpp(path, str(weights), save_annotated, annotated_path, lang)


Extract = Callable[..., Any]
ENTRY_POINTS = [pytest.param(via_method, id="method"), pytest.param(via_function, id="function")]


def error_text(call: Callable[[], Any]) -> str:
    with pytest.raises(RuntimeError) as error:
        call()
    return str(error.value)


# --- errors that name what the caller passed ----------------------------------

@pytest.mark.parametrize("extract", ENTRY_POINTS)
def test_undecodable_bytes_in_an_error_arrive_escaped(extract: Extract, engine_weights: Path, text_image: Path,
                                                      tmp_path: Path) -> None:
    missing = os.fsencode(tmp_path) + b"/\xff.png"
    assert error_text(lambda: extract(engine_weights, missing)) == f"Cannot read image: {tmp_path}/\\xff.png"
    assert error_text(lambda: extract(engine_weights, str(text_image), b"\xff")) == "Unsupported language: \\xff"
    weights = os.fsencode(tmp_path) + b"/w\xe9ights"  # Latin-1, not UTF-8; no such folder
    assert f"{tmp_path}/w\\xe9ights/detection.onnx" in error_text(
        lambda: extract_text_cpp(str(text_image), weights, False, "", "en"))


def test_a_vocabulary_of_random_bytes_reports_the_parse_error(copy_weights: Callable[..., Path],
                                                              text_image: Path) -> None:
    weights = copy_weights("weights")
    (weights / "vocab.json").write_bytes(b"\xff\xfe\x80 not json \xc3")
    text = error_text(lambda: OcrEngine(str(weights)).extract(str(text_image), "vi"))
    assert text.startswith("[json.exception.parse_error.101]")


@pytest.mark.parametrize(("width", "height"), [(40000, 40000), (30000, 30000), (10001, 5000)])
def test_an_oversized_image_is_refused_naming_it_and_the_limit(engine_weights: Path, tmp_path: Path,
                                                               width: int, height: int) -> None:
    # Only the header is real: the refusal comes before any decoding.
    page = tmp_path / "huge.png"
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    page.write_bytes(b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + header + b"\0" * 4
                     + struct.pack(">I", 4) + b"IDAT" + b"\x78\x9c\x03\x00" + b"\0" * 4)
    assert error_text(lambda: via_method(engine_weights, str(page))) == (
        f"Cannot read image: {page}: {height} x {width} pixels exceed the limit of {LIMIT} pixels")


# --- nothing that blocks -------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, _ozmi_core
    try:
        _ozmi_core.OcrEngine(sys.argv[1]).extract(sys.argv[2], sys.argv[3])
    except RuntimeError as error:
        print(error)
""")


@pytest.mark.parametrize(("fifo", "lang", "message"), [
    ("page.png", "en", "Cannot read image: {path}"),
    ("detection.onnx", "en", "Load model from {path} failed:{path} is not a regular file"),
    ("vocab.json", "vi", "Cannot open vocab file: {path}"),
])
def test_a_fifo_is_refused_instead_of_blocking(engine_weights: Path, text_image: Path, tmp_path: Path, fifo: str,
                                               lang: str, message: str) -> None:
    weights = tmp_path / "weights"
    weights.mkdir()
    for name in MODEL_FILES:
        shutil.copy(engine_weights / name, weights / name)
    page = tmp_path / "page.png"
    shutil.copy(text_image, page)
    target = (tmp_path if fifo == "page.png" else weights) / fifo
    target.unlink()
    os.mkfifo(target)
    # In a child process: a blocked open holds the interpreter lock, so no
    # thread of this process could end it.
    child = subprocess.run([sys.executable, "-c", CHILD, str(weights), str(page), lang], capture_output=True,
                           text=True, timeout=120)
    assert child.stdout == message.format(path=target) + "\n"


# --- no file is destroyed ------------------------------------------------------

@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize("name", ["c.png", "c.jpg"])
def test_an_output_that_is_the_input_is_refused(extract: Extract, engine_weights: Path, tmp_path: Path,
                                                monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    page = write_png(tmp_path / name, [UPPER_BAR])  # PNG content under either name
    before = page.read_bytes()
    (tmp_path / "link.png").symlink_to(page)
    monkeypatch.chdir(tmp_path)
    for output in [str(page), name, f"./{name}", f"../{tmp_path.name}/{name}", "link.png"]:
        assert error_text(lambda: extract(engine_weights, str(page), "en", True, output)) == (
            f"Cannot write annotated image: {output} is the input image")
    assert page.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, "link.png"])


def test_a_link_at_the_default_output_name_is_replaced_not_followed(engine_weights: Path, text_image: Path,
                                                                    tmp_path: Path) -> None:
    precious = tmp_path / "precious.txt"
    precious.write_text("keep me")
    output = text_image.parent / "text_annotated.png"
    output.symlink_to(precious)
    assert via_method(engine_weights, str(text_image), "en", True) == ["AB"]
    assert precious.read_text() == "keep me"
    assert not output.is_symlink() and output.read_bytes().startswith(b"\x89PNG")


# --- transparent images ---------------------------------------------------------

@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize(("colour_type", "ground", "ink"), [
    (RGBA, bytes([0, 0, 0, 0]), bytes([0, 0, 0, 255])),   # black text on transparent black
    (GREY_ALPHA, bytes([0, 0]), bytes([0, 255])),
    (RGBA, bytes([WHITE, WHITE, WHITE, 255]), bytes([0, 0, 0, 255])),  # opaque: as the grey page
], ids=["rgba-transparent", "grey-alpha-transparent", "rgba-opaque"])
def test_text_on_transparent_pixels_is_read_over_white(extract: Extract, engine_weights: Path, tmp_path: Path,
                                                       colour_type: int, ground: bytes, ink: bytes) -> None:
    page = write_png(tmp_path / "page.png", [UPPER_BAR], colour_type, ground, ink)
    assert extract(engine_weights, str(page)) == ["AB"]
    assert OcrEngine(str(engine_weights)).extract(str(page), "en", False, "", True) == [
        {"text": "AB", "confidence": 0.75, "box": UPPER_BOX}]
