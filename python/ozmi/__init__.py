"""Command-line front end of the OCR engine in the extension module ``_ozmi_core``.

    ozmi page.png                     one line of text per detected region
    ozmi page.png --lang en --json    one JSON object per region
    ozmi doc.pdf --format text        every page, in reading order (ozmi.layout)
    python -m ozmi page.png           the same tool without the console script

ozmi.cli.read_document reads one input (image, PDF, TIFF) into an
ozmi.document.Document; ozmi.cli.Outputs writes documents in the formats of
ozmi.formats and ozmi.pdf.
Many inputs in parallel, one engine per worker process: ``ozmi.read_many``
(ozmi.batch); on a Dask cluster: ozmi.dask.
"""
from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version
from pathlib import Path

__all__ = ["WEIGHTS_DIR", "__version__", "bundled_weights_dir", "read_many"]

try:
    # Set once, by the build, from CMakeLists.txt's project() version.
    __version__ = version("ozmi")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

# Weights shipped inside the package (listed in weights/MANIFEST); an
# installation built without them has no such folder.
WEIGHTS_DIR = Path(__file__).resolve().parent / "weights"


def bundled_weights_dir() -> Path | None:
    """The package's own weights folder if it holds a detector model, else None."""
    return WEIGHTS_DIR if (WEIGHTS_DIR / "detection.onnx").is_file() else None


from ozmi.batch import read_many  # noqa: E402  (after bundled_weights_dir, which it uses)
