"""The weights installed with the package: every file is the one its MANIFEST
line names, within its size budget, and together they read the project's two
sample pages. Skipped only where an installation carries no weights."""
from __future__ import annotations

import hashlib
import json
from pathlib import Path

import pytest

import _ozmi_core
import ozmi

SAMPLES = Path(__file__).resolve().parents[2] / "samples"

# Largest size each file may have, in bytes: a file over its budget is not the
# small network the engine's speed figures were measured with.
BUDGETS = {
    "detection.onnx": 8 * 1024 * 1024,
    "classification.onnx": 2 * 1024 * 1024,
    "recognition.onnx": 12 * 1024 * 1024,
}
VIETNAMESE_BUDGET = 30 * 1024 * 1024  # encoder and decoder together

# The worst page character error rate each sample may be read with. The
# weights now shipped read the English page without an error (868
# characters) and the Vietnamese one at 0.2 % (benchmarks/eval.py against
# the pages' own truth files); a change to the weights or the engine that
# reads clearly worse fails here.
SAMPLE_FLOORS = [("page.jsonl", "en", 0.03), ("page_vi.jsonl", "vi", 0.08)]


@pytest.fixture(scope="module")
def weights() -> Path:
    folder = ozmi.bundled_weights_dir()
    if folder is None:
        pytest.skip("this installation carries no weights")
    return folder


def manifest(folder: Path) -> dict[str, tuple[str, int]]:
    """file name -> (sha256, size) from the MANIFEST's tab-separated lines."""
    entries = {}
    for line in (folder / "MANIFEST").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            name, sha, size = line.split("\t")[:3]
            entries[name] = (sha, int(size))
    return entries


def test_every_file_matches_its_manifest_line(weights: Path) -> None:
    entries = manifest(weights)
    shipped = {p.name for p in weights.iterdir() if p.suffix in (".onnx", ".json")}
    assert shipped == set(entries)
    for name, (sha, size) in entries.items():
        data = (weights / name).read_bytes()
        assert (hashlib.sha256(data).hexdigest(), len(data)) == (sha, size), name


def test_sizes_within_budget(weights: Path) -> None:
    for name, budget in BUDGETS.items():
        if (weights / name).exists():
            assert (weights / name).stat().st_size <= budget, name
    pair = [weights / "model_encoder.onnx", weights / "model_decoder.onnx"]
    if all(p.exists() for p in pair):
        assert sum(p.stat().st_size for p in pair) <= VIETNAMESE_BUDGET


@pytest.mark.parametrize("truth,lang,floor", SAMPLE_FLOORS, ids=[lang for _, lang, _ in SAMPLE_FLOORS])
def test_sample_pages_read(ev, weights: Path, truth: str, lang: str, floor: float) -> None:
    record = json.loads((SAMPLES / truth).read_text(encoding="utf-8"))
    expected = "\n".join(line["text"] for line in record["lines"])
    got = "\n".join(_ozmi_core.OcrEngine(str(weights)).extract(str(SAMPLES / record["image"]), lang=lang))
    assert ev.edit_distance(got, expected) / len(expected) <= floor, got
