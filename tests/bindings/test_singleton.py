"""The engine extract_text_cpp keeps between calls, observed through the
files it needs: a reused engine no longer needs its files, a new one does.

Every test works on folders of its own, whose paths no earlier call has used,
so the first call of each test always builds a new engine."""
from __future__ import annotations

import os
from pathlib import Path
from typing import Callable

import pytest

from _ozmi_core import OcrEngine, extract_text_cpp
from bindings.support import remove_models


def read(image: Path, weights: Path | str) -> list[str]:
    return extract_text_cpp(str(image), str(weights), lang="en")


def test_reused_for_the_same_folder_replaced_for_another(copy_weights: Callable[..., Path],
                                                         text_image: Path) -> None:
    first, second = copy_weights("first"), copy_weights("second")
    assert read(text_image, first) == ["AB"]
    remove_models(first)
    assert read(text_image, first) == ["AB"]   # same string: the loaded engine is reused
    assert read(text_image, second) == ["AB"]  # another string: a new engine
    with pytest.raises(RuntimeError, match="detection.onnx"):
        read(text_image, first)                # back again: rebuilt, so the files are needed


def test_models_follow_the_folder(copy_weights: Callable[..., Path], model_dir: Path, text_image: Path) -> None:
    plain = copy_weights("plain")
    other = copy_weights("other", recognition=model_dir / "bindings_recognition_a90.onnx")
    assert [read(text_image, folder) for folder in (plain, other, plain, other)] == [["AB"], ["A"], ["AB"], ["A"]]


def test_trailing_separator_is_another_engine(copy_weights: Callable[..., Path], text_image: Path) -> None:
    weights = copy_weights("weights")
    assert read(text_image, weights) == ["AB"]
    remove_models(weights)
    with pytest.raises(RuntimeError, match="detection.onnx"):
        read(text_image, str(weights) + os.sep)


def test_failed_call_keeps_the_engine_and_retries_missing_models(copy_weights: Callable[..., Path],
                                                                  engine_weights: Path, text_image: Path) -> None:
    weights = copy_weights("weights", without=("recognition.onnx",))
    with pytest.raises(RuntimeError, match="recognition.onnx"):
        read(text_image, weights)
    # The detector and classifier loaded by the failed call stay loaded.
    (weights / "detection.onnx").unlink()
    (weights / "classification.onnx").unlink()
    (weights / "recognition.onnx").write_bytes((engine_weights / "recognition.onnx").read_bytes())
    assert read(text_image, weights) == ["AB"]


def test_refused_folder_leaves_the_engine_in_place(copy_weights: Callable[..., Path], text_image: Path) -> None:
    weights = copy_weights("weights")
    assert read(text_image, weights) == ["AB"]
    remove_models(weights)
    with pytest.raises(RuntimeError, match="^Invalid weights_dir: contains a zero byte$"):
        read(text_image, str(weights) + "\0")
    assert read(text_image, weights) == ["AB"]


def test_independent_of_engine_objects(copy_weights: Callable[..., Path], text_image: Path) -> None:
    weights = copy_weights("weights")
    engine = OcrEngine(str(weights))
    assert engine.extract(str(text_image), "en") == ["AB"]
    remove_models(weights)
    with pytest.raises(RuntimeError, match="detection.onnx"):
        read(text_image, weights)
    assert engine.extract(str(text_image), "en") == ["AB"]
