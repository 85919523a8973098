"""Extraction through both entry points on the tiny test models: result forms,
languages, annotated images, argument forms and model loading.

The test recognisers ignore the picture: English always reads "AB" with
character probabilities 0.5 and 1.0 (confidence 0.75), Vietnamese always
reads "Vệ" with confidence 1.0. Boxes come from bindings/support.py."""
from __future__ import annotations

import re
import shutil
import struct
from pathlib import Path
from typing import Any, Callable

import pytest

from _ozmi_core import OcrEngine, extract_text_cpp
from bindings.support import LOWER_BOX, UPPER_BOX, read_bmp, remove_models, write_png


def via_method(weights: Path, path: Any, lang: Any = "vi", save_annotated: Any = False, annotated_path: Any = "",
               return_dict: Any = False) -> Any:
    # Positional order of the method: filepath, lang, save_annotated, annotated_path, return_dict.
    return OcrEngine(str(weights)).extract(path, lang, save_annotated, annotated_path, return_dict)


def via_function(weights: Path, path: Any, lang: Any = "vi", save_annotated: Any = False, annotated_path: Any = "",
                 return_dict: Any = False) -> Any:
    # Positional order of the function: filepath, weights_dir, save_annotated, annotated_path, lang, return_dict.
    return extract_text_cpp(path, str(weights), save_annotated, annotated_path, lang, return_dict)


Extract = Callable[..., Any]
ENTRY_POINTS = [pytest.param(via_method, id="method"), pytest.param(via_function, id="function")]
LANGUAGES = [pytest.param("en", "AB", 0.75, id="en"), pytest.param("vi", "V\u1ec7", 1.0, id="vi")]


def as_float32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize(("lang", "text", "confidence"), LANGUAGES)
def test_result_forms(extract: Extract, engine_weights: Path, two_line_image: Path, lang: str, text: str,
                      confidence: float) -> None:
    assert extract(engine_weights, str(two_line_image), lang) == [text, text]

    regions = extract(engine_weights, str(two_line_image), lang, False, "", True)
    assert type(regions) is list and len(regions) == 2
    for region in regions:
        assert type(region) is dict and list(region) == ["text", "confidence", "box"]
        assert type(region["text"]) is str and region["text"] == text
        assert type(region["confidence"]) is float and region["confidence"] == confidence
        assert type(region["box"]) is list
        assert all(type(point) is tuple and [type(v) for v in point] == [int, int] for point in region["box"])
    # Reading order: the upper line first although it was drawn second.
    assert [region["box"] for region in regions] == [UPPER_BOX, LOWER_BOX]


@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize(("model", "text", "check"), [
    pytest.param("bindings_recognition_blank.onnx", "", lambda c: c == 0.0, id="no-characters"),
    # 0.9 in float32 widened to double is 0.8999999761581421, not 0.9.
    pytest.param("bindings_recognition_a90.onnx", "A",
                 lambda c: c == as_float32(c) and c != 0.9 and abs(c - 0.9) < 1e-6, id="float32-widened"),
])
def test_english_confidence(extract: Extract, copy_weights: Callable[..., Path], model_dir: Path, text_image: Path,
                            model: str, text: str, check: Callable[[float], bool]) -> None:
    weights = copy_weights("weights", recognition=model_dir / model)
    assert extract(weights, str(text_image), "en") == [text]
    [region] = extract(weights, str(text_image), "en", False, "", True)
    assert region["text"] == text and check(region["confidence"])


@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize("return_dict", [False, True])
def test_blank_page_reads_nothing_writes_nothing(extract: Extract, copy_weights: Callable[..., Path],
                                                 blank_image: Path, return_dict: bool) -> None:
    # Only the detector is there: a page without text needs no other model,
    # does not look at the language and writes no annotated image.
    weights = copy_weights("detector_only", without=("classification.onnx", "recognition.onnx",
                                                     "model_encoder.onnx", "model_decoder.onnx", "vocab.json"))
    before = sorted(blank_image.parent.iterdir())
    assert extract(weights, str(blank_image), "fr", True, "", return_dict) == []
    assert extract(weights, str(blank_image), "fr", True, str(blank_image.parent / "out.png"), return_dict) == []
    assert sorted(blank_image.parent.iterdir()) == before


@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize("lang", ["EN", "Vi", "vi ", "", "fr"])
def test_unsupported_language(extract: Extract, engine_weights: Path, text_image: Path, lang: str) -> None:
    with pytest.raises(RuntimeError) as error:
        extract(engine_weights, str(text_image), lang, True, "", True)
    assert str(error.value) == "Unsupported language: " + lang
    assert not (text_image.parent / "text_annotated.png").exists()


@pytest.mark.parametrize(("flag", "truth"), [(None, False), (0, False), (False, False), (1, True), (2.5, True),
                                             (True, True)])
@pytest.mark.parametrize("extract", ENTRY_POINTS)
def test_flags_take_truth_values(extract: Extract, engine_weights: Path, text_image: Path, flag: object,
                                 truth: bool) -> None:
    out = text_image.parent / "out.png"
    result = extract(engine_weights, str(text_image), "en", flag, str(out), flag)
    assert result == ([{"text": "AB", "confidence": 0.75, "box": UPPER_BOX}] if truth else ["AB"])
    assert out.exists() == truth


@pytest.mark.parametrize("convert", [lambda s: s, str.encode, lambda s: bytearray(s.encode())],
                         ids=["str", "bytes", "bytearray"])
def test_string_arguments_take_str_bytes_and_bytearray(engine_weights: Path, text_image: Path,
                                                       convert: Callable[[str], Any]) -> None:
    out = text_image.parent / "out.png"
    engine = OcrEngine(convert(str(engine_weights)))
    assert engine.extract(convert(str(text_image)), convert("en"), True, convert(str(out))) == ["AB"]
    assert out.exists()
    out.unlink()
    assert extract_text_cpp(convert(str(text_image)), convert(str(engine_weights)), True, convert(str(out)),
                            convert("en")) == ["AB"]
    assert out.exists()


def test_keyword_arguments_in_any_order(engine_weights: Path, text_image: Path) -> None:
    expected = [{"text": "AB", "confidence": 0.75, "box": UPPER_BOX}]
    engine = OcrEngine(weights_dir=str(engine_weights))
    assert engine.extract(return_dict=True, lang="en", filepath=str(text_image)) == expected
    assert extract_text_cpp(lang="en", return_dict=True, weights_dir=str(engine_weights),
                            filepath=str(text_image)) == expected
    # Defaults: Vietnamese, plain strings.
    assert engine.extract(str(text_image)) == ["V\u1ec7"]
    assert extract_text_cpp(str(text_image), str(engine_weights)) == ["V\u1ec7"]


# --- annotated image ---------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize(("name", "written"), [("scan.v2.png", "scan.v2_annotated.png"),
                                               ("photo", "photo_annotated.png"),
                                               ("page.bmp", "page_annotated.png")])
def test_annotated_image_beside_the_input(extract: Extract, engine_weights: Path, tmp_path: Path, name: str,
                                          written: str) -> None:
    folder = tmp_path / "scans"
    folder.mkdir()
    page = write_png(folder / name, [(20, 20, 100, 30)])  # PNG content whatever the name says
    assert extract(engine_weights, str(page), "en", True) == ["AB"]
    assert sorted(p.name for p in folder.iterdir()) == sorted([name, written])
    assert (folder / written).read_bytes().startswith(PNG_SIGNATURE)


def test_annotated_image_at_a_custom_path_shows_outline_and_label(engine_weights: Path, text_image: Path) -> None:
    out = text_image.parent / "custom.bmp"  # BMP: the writer follows the extension
    assert OcrEngine(str(engine_weights)).extract(str(text_image), "en", True, str(out)) == ["AB"]
    assert not (text_image.parent / "text_annotated.png").exists()
    width, height, pixels = read_bmp(out)
    assert (width, height) == (128, 64)

    def bgr(x: int, y: int) -> tuple[int, ...]:
        return tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])

    assert bgr(60, 14) == (0, 255, 0)     # outline along the box's top edge (14, 14)-(105, 14)
    assert bgr(105, 25) == (0, 255, 0)    # and its right edge
    assert bgr(50, 25) == (0, 0, 0)       # the bar itself is untouched
    assert bgr(120, 60) == (255, 255, 255)
    # The label "AB" sits on a baseline at y = 14 - 2, starting at x = 14.
    label = {bgr(x, y) for x in range(14, 40) for y in range(0, 13)}
    assert label - {(255, 255, 255)}, "no label drawn above the box"


def test_no_annotated_image_unless_asked(engine_weights: Path, text_image: Path) -> None:
    out = text_image.parent / "out.png"
    assert OcrEngine(str(engine_weights)).extract(str(text_image), "en", False, str(out)) == ["AB"]
    assert sorted(p.name for p in text_image.parent.iterdir()) == ["text.png"]


@pytest.mark.parametrize("extract", ENTRY_POINTS)
@pytest.mark.parametrize(("target", "message"), [
    ("missing_dir/out.png", "Cannot write annotated image: {path}"),
    # The image library's own error for an extension it cannot encode.
    ("out.unknown", "for the specified extension"),
    ("out\0.png", "Invalid annotated_path: contains a zero byte"),
], ids=["no-such-folder", "no-encoder", "zero-byte"])
def test_annotated_write_failure_raises(extract: Extract, engine_weights: Path, text_image: Path, target: str,
                                       message: str) -> None:
    path = str(text_image.parent / target)
    with pytest.raises(RuntimeError, match=re.escape(message.format(path=path))):
        extract(engine_weights, str(text_image), "en", True, path)
    assert sorted(p.name for p in text_image.parent.iterdir()) == ["text.png"]


# --- models loaded on first need ----------------------------------------------

@pytest.mark.parametrize(("missing", "lang", "unaffected"), [
    ("classification.onnx", "en", None),
    ("recognition.onnx", "en", "vi"),
    ("model_encoder.onnx", "vi", "en"),
    ("model_decoder.onnx", "vi", "en"),
    ("vocab.json", "vi", "en"),
])
def test_missing_model_reported_when_needed_and_retried(copy_weights: Callable[..., Path], engine_weights: Path,
                                                        blank_image: Path, text_image: Path, missing: str,
                                                        lang: str, unaffected: str | None) -> None:
    weights = copy_weights("weights", without=(missing,))
    engine = OcrEngine(str(weights))
    assert engine.extract(str(blank_image), lang) == []  # only the detector needed
    with pytest.raises(RuntimeError, match=re.escape(str(weights / missing))):
        engine.extract(str(text_image), lang)
    if unaffected is not None:
        assert engine.extract(str(text_image), unaffected) == [{"en": "AB", "vi": "V\u1ec7"}[unaffected]]
    with pytest.raises(RuntimeError, match=re.escape(str(weights / missing))):
        engine.extract(str(text_image), lang)  # still missing: tried again, fails again
    shutil.copy(engine_weights / missing, weights / missing)
    assert engine.extract(str(text_image), lang) == [{"en": "AB", "vi": "V\u1ec7"}[lang]]


@pytest.mark.parametrize("extract", ENTRY_POINTS)
def test_missing_detector_fails_even_on_a_blank_page(extract: Extract, copy_weights: Callable[..., Path],
                                                     blank_image: Path) -> None:
    weights = copy_weights("weights", without=("detection.onnx",))
    with pytest.raises(RuntimeError, match=re.escape(str(weights / "detection.onnx"))):
        extract(weights, str(blank_image), "en")


def test_engine_keeps_its_models(copy_weights: Callable[..., Path], text_image: Path) -> None:
    weights = copy_weights("weights")
    engine = OcrEngine(str(weights))
    assert engine.extract(str(text_image), "en") == ["AB"]
    remove_models(weights)
    assert engine.extract(str(text_image), "en") == ["AB"]  # nothing is opened again
    with pytest.raises(RuntimeError, match="model_encoder.onnx"):
        engine.extract(str(text_image), "vi")  # never loaded, so now missing
    # A second engine on the same folder shares nothing with the first.
    with pytest.raises(RuntimeError, match="detection.onnx"):
        OcrEngine(str(weights)).extract(str(text_image), "en")
