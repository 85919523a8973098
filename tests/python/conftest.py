"""Fixtures of the command's tests (drawing in python/documents.py)."""
from __future__ import annotations

from pathlib import Path

import pytest

from python.documents import ONE_LINE, TWO_LINES, draw, make_pdf


@pytest.fixture
def two_page_pdf(tmp_path: Path) -> Path:
    """Page 1 with one line, page 2 with two."""
    return make_pdf(tmp_path / "doc.pdf", [ONE_LINE, TWO_LINES])


@pytest.fixture
def broken_pdf(tmp_path: Path) -> Path:
    path = tmp_path / "broken.pdf"
    path.write_bytes(b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nthis is not a PDF any more\n")
    return path


@pytest.fixture
def encrypted_pdf(tmp_path: Path) -> Path:
    return make_pdf(tmp_path / "secret.pdf", [ONE_LINE], password="secret")


@pytest.fixture
def image_file(tmp_path: Path) -> Path:
    path = tmp_path / "one.png"
    draw(ONE_LINE).save(path)
    return path
