"""The ozmi command: output forms, annotated images, bundled weights and its
one-line errors. Most cases call ozmi.cli.main in-process; the last ones run
the installed console script and `python -m ozmi`."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable

import pytest

import ozmi
import ozmi.cli
from bindings.support import UPPER_BOX


def run(capsys: pytest.CaptureFixture[str], *argv: object) -> tuple[int, str, str]:
    """(exit status, stdout, stderr) of one command line."""
    try:
        status = ozmi.cli.main([str(arg) for arg in argv])
    except SystemExit as stop:
        status = stop.code if isinstance(stop.code, int) else 1
    out, err = capsys.readouterr()
    return status, out, err


def test_text_output_one_line_per_region(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                         two_line_image: Path, text_image: Path) -> None:
    assert run(capsys, two_line_image, text_image, "--weights", engine_weights, "--lang", "en") == \
        (0, "AB\nAB\nAB\n", "")
    assert run(capsys, text_image, "--weights", engine_weights) == (0, "V\u1ec7\n", "")  # Vietnamese by default


def test_json_output(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_line_image: Path,
                     text_image: Path) -> None:
    status, out, err = run(capsys, text_image, two_line_image, "--weights", engine_weights, "--json")
    assert (status, err) == (0, "")
    records = [json.loads(line) for line in out.splitlines()]
    assert [list(record) for record in records] == \
        [["image", "page", "block", "paragraph", "line", "text", "confidence", "box"]] * 3
    assert [record["image"] for record in records] == [str(text_image)] + [str(two_line_image)] * 2
    assert records[0] == {"image": str(text_image), "page": 1, "block": 1, "paragraph": 1, "line": 1,
                          "text": "V\u1ec7", "confidence": 1.0, "box": [list(point) for point in UPPER_BOX]}
    # The plain list: every region is its own block, numbered in the engine's order.
    assert [(r["block"], r["line"]) for r in records[1:]] == [(1, 1), (2, 2)]
    assert "V\u1ec7" in out  # written as the letter, not as an escape


def test_annotate(capsys: pytest.CaptureFixture[str], engine_weights: Path, two_line_image: Path,
                  text_image: Path) -> None:
    folder = text_image.parent
    assert run(capsys, text_image, two_line_image, "--weights", engine_weights, "--annotate")[0] == 0
    assert (folder / "text_annotated.png").is_file() and (folder / "two_lines_annotated.png").is_file()
    assert run(capsys, text_image, "--weights", engine_weights, "--annotate", folder / "mine.png")[0] == 0
    assert (folder / "mine.png").is_file()


@pytest.mark.parametrize("form", ["text", "json", "annotate"])
def test_names_that_are_not_utf8(capsys: pytest.CaptureFixture[str], engine_weights: Path, text_image: Path,
                                 tmp_path: Path, form: str) -> None:
    # Linux file names are bytes; b"\xff" is no UTF-8 and reaches argv as "\udcff".
    folder = tmp_path / os.fsdecode(b"w\xff")
    shutil.copytree(engine_weights, folder)
    image = tmp_path / os.fsdecode(b"page\xff.png")
    shutil.copy(text_image, image)
    extra = {"text": [], "json": ["--json"], "annotate": ["--annotate", tmp_path / os.fsdecode(b"out\xff.png")]}[form]
    status, out, err = run(capsys, image, "--weights", folder, "--lang", "en", *extra)
    assert (status, err) == (0, "")
    if form == "json":
        record = json.loads(out)
        assert (record["image"], record["text"]) == (str(tmp_path / "page\ufffd.png"), "AB")
    else:
        assert out == "AB\n"
    if form == "annotate":
        assert os.path.isfile(os.fsencode(tmp_path) + b"/out\xff.png")


@pytest.fixture
def bundled(monkeypatch: pytest.MonkeyPatch) -> Callable[[Path | None], None]:
    def use(folder: Path | None) -> None:
        monkeypatch.setattr(ozmi.cli, "bundled_weights_dir", lambda: folder)
    return use


def test_bundled_weights_are_the_default(capsys: pytest.CaptureFixture[str], bundled: Callable[[Path | None], None],
                                         engine_weights: Path, text_image: Path) -> None:
    bundled(engine_weights)
    assert run(capsys, text_image, "--lang", "en") == (0, "AB\n", "")


def test_bundled_weights_need_a_detector(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.setattr(ozmi, "WEIGHTS_DIR", tmp_path)
    assert ozmi.bundled_weights_dir() is None
    (tmp_path / "detection.onnx").write_bytes(b"")
    assert ozmi.bundled_weights_dir() == tmp_path


ERRORS = [
    # (command line with {w} weights, {t} text image, {x} a missing file, {d} a folder without recognition.onnx,
    #  exit status, the one error line)
    ("{x} --weights {w}", 1, "input not found: {x}"),
    ("{n} --weights {w}", 1, "Cannot read image: {n}"),
    ("{t} --weights {d} --lang en", 1, "missing model file: {d}/recognition.onnx"),
    ("{t} --weights {x}", 1, "missing model file: {x}/detection.onnx"),
    ("{t} --weights {w} --lang fr", 2, "unsupported language: fr (choose vi or en)"),
    ("{t} --weights {w} --lang EN", 2, "unsupported language: EN (choose vi or en)"),
    ("{t}", 2, "no bundled weights in this installation; give the model folder with --weights DIR"),
    ("{t} {t} --weights {w} --annotate {o}", 2,
     "--annotate PATH takes a single image; use --annotate without PATH for several images"),
    ("{t} --weights {w} --annotate {x}/out.png", 1, "Cannot write annotated image: {x}/out.png"),
    ("--weights {w}", 2, "the following arguments are required: INPUT"),
]


@pytest.mark.parametrize(("command", "status", "message"), ERRORS)
def test_errors_are_one_line_with_a_failure_status(capsys: pytest.CaptureFixture[str],
                                                   bundled: Callable[[Path | None], None],
                                                   copy_weights: Callable[..., Path], engine_weights: Path,
                                                   text_image: Path, tmp_path: Path, command: str, status: int,
                                                   message: str) -> None:
    bundled(None)
    not_an_image = tmp_path / "notes.png"
    not_an_image.write_text("not an image\n")
    names = {"w": engine_weights, "t": text_image, "x": tmp_path / "missing", "n": not_an_image,
             "d": copy_weights("no_english", without=("recognition.onnx",)), "o": tmp_path / "out.png"}
    argv = [part.format(**names) for part in command.split()]
    assert run(capsys, *argv) == (status, "", f"ozmi: error: {message.format(**names)}\n")


@pytest.mark.parametrize("launcher", [
    pytest.param(lambda: [sys.executable, "-m", "ozmi"], id="python -m ozmi"),
    pytest.param(lambda: [shutil.which("ozmi", path=os.path.dirname(sys.executable)) or "ozmi"], id="console script"),
])
def test_installed_entry_points(launcher: Callable[[], list[str]], engine_weights: Path, text_image: Path) -> None:
    command = launcher()
    env = {**os.environ, "PYTHONIOENCODING": "utf-8"}
    done = subprocess.run(command + [str(text_image), "--weights", str(engine_weights), "--lang", "en"],
                          capture_output=True, encoding="utf-8", env=env, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "AB\n", "")
    done = subprocess.run(command + [str(text_image) + ".missing", "--weights", str(engine_weights)],
                          capture_output=True, encoding="utf-8", env=env, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"ozmi: error: input not found: {text_image}.missing\n"
