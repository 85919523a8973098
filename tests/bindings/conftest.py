"""Fixtures of the Python module's tests: pages to read and private copies of
the weights folder (drawing and box arithmetic in bindings/support.py)."""
from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from bindings.support import LOWER_BAR, MODEL_FILES, UPPER_BAR, write_png


@pytest.fixture
def blank_image(tmp_path: Path) -> Path:
    return write_png(tmp_path / "blank.png", [])


@pytest.fixture
def text_image(tmp_path: Path) -> Path:
    return write_png(tmp_path / "text.png", [UPPER_BAR])


@pytest.fixture
def two_line_image(tmp_path: Path) -> Path:
    # Lower bar first in the drawing order; the result must still start at the top.
    return write_png(tmp_path / "two_lines.png", [LOWER_BAR, UPPER_BAR])


@pytest.fixture
def copy_weights(tmp_path: Path, engine_weights: Path):
    """Makes a private copy of the weights folder that a test may change:
    copy_weights(name, without=(...), recognition=model) -> folder."""
    def make(name: str, without: tuple[str, ...] = (), recognition: Path | None = None) -> Path:
        folder = tmp_path / name
        folder.mkdir()
        for file in MODEL_FILES:
            if file not in without:
                shutil.copy(engine_weights / file, folder / file)
        if recognition is not None:
            shutil.copy(recognition, folder / "recognition.onnx")
        return folder
    return make
