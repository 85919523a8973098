"""What the module shows before any model runs: names, doc strings and
signatures, argument conversion, and the errors raised before a model is
touched. Engines here point at folders without models, so any model access
would fail with a load error instead of the error a test expects."""
from __future__ import annotations

import copy
import os
from pathlib import Path

import pytest

import _ozmi_core
from _ozmi_core import OcrEngine, extract_text_cpp
from bindings.support import UPPER_BAR, write_png

# The signature lines pybind11 generates from the registrations: parameter
# names, order, types and defaults are the module's interface.
SIGNATURES = [
    (OcrEngine.__init__, "__init__(self: _ozmi_core.OcrEngine, weights_dir: str) -> None"),
    (OcrEngine.extract,
     "extract(self: _ozmi_core.OcrEngine, filepath: str, lang: str = 'vi', save_annotated: bool = False, "
     "annotated_path: str = '', return_dict: bool = False) -> object"),
    (extract_text_cpp,
     "extract_text_cpp(filepath: str, weights_dir: str, save_annotated: bool = False, annotated_path: str = '', "
     "lang: str = 'vi', return_dict: bool = False) -> object"),
]


@pytest.mark.parametrize(("function", "signature"), SIGNATURES, ids=["init", "extract", "function"])
def test_signatures(function: object, signature: str) -> None:
    assert function.__doc__.split("\n")[0] == signature


def documented_arguments(doc: str) -> list[str]:
    """The names listed under "Args:", in order."""
    args = doc.split("Args:\n", 1)[1]
    return [line.split()[0] for line in args.splitlines() if line.startswith("    ") and line.strip()]


def signature_parameters(signature: str) -> list[str]:
    inside = signature[signature.index("(") + 1:signature.rindex(")")]
    return [p.split(":")[0].strip() for p in inside.split(", ") if not p.startswith("self")]


@pytest.mark.parametrize("function", [OcrEngine.extract, extract_text_cpp], ids=["extract", "function"])
def test_doc_strings_describe_every_parameter_in_order(function: object) -> None:
    doc = function.__doc__
    assert documented_arguments(doc) == signature_parameters(doc.split("\n")[0])


def test_class_and_module_doc_strings() -> None:
    # The arrows are UTF-8 in the source; a wrongly encoded doc string would
    # show other characters.
    assert OcrEngine.__doc__.startswith("Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.")
    assert documented_arguments(OcrEngine.__doc__) == ["weights_dir"]
    assert _ozmi_core.__doc__ == "OZMI C++ OCR engine with ONNX Runtime backend"


def test_module_registers_only_the_class_and_the_function() -> None:
    assert {name for name in vars(_ozmi_core) if not name.startswith("__")} == {"OcrEngine", "extract_text_cpp"}
    assert OcrEngine.__module__ == "_ozmi_core"
    own = {name for name in vars(OcrEngine) if not name.startswith("__")}
    assert own - {"_pybind11_conduit_v1_"} == {"extract"}  # the second one is pybind11's own


def test_engine_takes_no_attributes_and_is_not_copyable(tmp_path: Path) -> None:
    engine = OcrEngine(str(tmp_path))
    with pytest.raises(AttributeError):
        engine.weights_dir = "elsewhere"  # type: ignore[attr-defined]
    with pytest.raises(TypeError):
        copy.deepcopy(engine)


@pytest.mark.parametrize("weights_dir", ["", "no/such/folder", b"bytes/folder", bytearray(b"bytearray/folder"),
                                         "th\u01b0 m\u1ee5c", "broken"])
def test_constructor_accepts_any_string_without_touching_files(weights_dir: object, tmp_path: Path,
                                                               monkeypatch: pytest.MonkeyPatch) -> None:
    # "broken" holds a detector that is no model at all and a FIFO as the
    # classifier: opening either would fail or block.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "detection.onnx").write_bytes(b"not a model")
    os.mkfifo(tmp_path / "broken" / "classification.onnx")
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    assert isinstance(OcrEngine(weights_dir), OcrEngine)  # type: ignore[arg-type]
    assert isinstance(OcrEngine(weights_dir=weights_dir), OcrEngine)  # type: ignore[arg-type]
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before  # nothing made
    # The broken detector is found only by the first extract that needs it.
    page = write_png(tmp_path / "page.png", [UPPER_BAR])
    with pytest.raises(RuntimeError, match="detection.onnx"):
        OcrEngine("broken").extract(str(page))


@pytest.mark.parametrize("args", [(), (None,), (3,), (Path("w"),), ("\ud800",), ("w", "x")],
                         ids=["no-argument", "None", "int", "Path", "lone-surrogate", "two-arguments"])
def test_constructor_refuses_what_is_not_a_string(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        OcrEngine(*args)  # type: ignore[arg-type]


def test_constructor_refuses_a_zero_byte() -> None:
    with pytest.raises(RuntimeError, match="^Invalid weights_dir: contains a zero byte$"):
        OcrEngine("weights\0dir")


# Wrong arguments are refused by the binding before any engine code runs: the
# image does not exist and the folder holds no model, yet the error is TypeError.
BAD_EXTRACT_ARGS = [
    ({"filepath": None}, "filepath None"),
    ({"filepath": Path("page.png")}, "filepath Path"),
    ({"filepath": "page.png", "lang": None}, "lang None"),
    ({"filepath": "page.png", "lang": 1}, "lang int"),
    ({"filepath": "page.png", "save_annotated": "yes"}, "flag str"),
    ({"filepath": "page.png", "return_dict": []}, "flag list"),
    ({"filepath": "page.png", "annotated_path": 0}, "annotated_path int"),
    ({"filepath": "page.png", "language": "en"}, "unknown keyword"),
    ({}, "no filepath"),
]


@pytest.mark.parametrize("kwargs", [case for case, _ in BAD_EXTRACT_ARGS], ids=[i for _, i in BAD_EXTRACT_ARGS])
def test_extract_refuses_bad_arguments(tmp_path: Path, kwargs: dict[str, object]) -> None:
    engine = OcrEngine(str(tmp_path))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.extract(**kwargs)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        extract_text_cpp(weights_dir=str(tmp_path), **kwargs)  # type: ignore[arg-type]


@pytest.mark.parametrize("args", [("page.png",), ("page.png", 3), ("page.png", None), ("page.png", "w", False, "",
                                                                                    "en", False, "extra")],
                         ids=["no-weights", "weights int", "weights None", "seven-arguments"])
def test_extract_text_cpp_refuses_bad_arguments(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        extract_text_cpp(*args)  # type: ignore[arg-type]


UNREADABLE = ["missing.png", "", "folder", "notes.txt", "half.png"]


def _unreadable(tmp_path: Path, name: str) -> str:
    if name == "folder":
        (tmp_path / name).mkdir()
    elif name == "notes.txt":
        (tmp_path / name).write_text("not an image\n")
    elif name == "half.png":
        (tmp_path / name).write_bytes(b"\x89PNG\r\n\x1a\n")  # signature only
    return str(tmp_path / name) if name else ""


@pytest.mark.parametrize("name", UNREADABLE)
def test_unreadable_image_is_reported_before_any_model(tmp_path: Path, name: str) -> None:
    path = _unreadable(tmp_path, name)
    no_models = str(tmp_path / "no_models")
    # An unsupported language and save_annotated do not change the error either.
    with pytest.raises(RuntimeError) as error:
        OcrEngine(no_models).extract(path, "fr", True, "", True)
    assert str(error.value) == "Cannot read image: " + path
    with pytest.raises(RuntimeError) as error:
        extract_text_cpp(path, no_models, True, "", "fr", True)
    assert str(error.value) == "Cannot read image: " + path


def test_zero_byte_in_filepath_is_an_unreadable_image(tmp_path: Path) -> None:
    # The image reader would stop at the zero byte and read the page (and then
    # fail to load the detector from this empty folder); the engine refuses
    # the path instead, and the message shows the zero byte rather than ending
    # at it, so that it names the path passed and not the existing page.
    page = write_png(tmp_path / "page.png", [UPPER_BAR])
    with pytest.raises(RuntimeError) as error:
        OcrEngine(str(tmp_path)).extract(str(page) + "\0.jpg")
    assert str(error.value) == "Cannot read image: " + str(page) + "\\x00.jpg"


def test_zero_byte_in_weights_dir_of_the_function(tmp_path: Path) -> None:
    with pytest.raises(RuntimeError, match="^Invalid weights_dir: contains a zero byte$"):
        extract_text_cpp(str(tmp_path / "missing.png"), "weights\0dir")
