"""The command's failures: each bad input is named and the others are still
read; wrong command lines stop before anything is read; outputs never
replace an input; a closed or full standard output ends it without a
traceback."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from python.documents import ONE_LINE, draw, run

VE = "V\u1ec7"


@pytest.mark.parametrize(("bad", "message"), [
    ("broken", "cannot read PDF {p}: the file is damaged or not a PDF"),
    ("encrypted", "cannot read PDF {p}: it is encrypted (a password is needed)"),
    ("empty image", "Cannot read image: {p}"),
    ("missing", "input not found: {p}"),
])
def test_one_bad_input_among_good_ones(capsys: pytest.CaptureFixture[str], engine_weights: Path, image_file: Path,
                                       two_page_pdf: Path, broken_pdf: Path, encrypted_pdf: Path, tmp_path: Path,
                                       bad: str, message: str) -> None:
    path = {"broken": broken_pdf, "encrypted": encrypted_pdf, "empty image": tmp_path / "zero.png",
            "missing": tmp_path / "gone.png"}[bad]
    if bad == "empty image":
        path.write_bytes(b"")
    status, out, err = run(capsys, image_file, path, two_page_pdf, "--weights", engine_weights, "--format", "text",
                           "--dpi", "72")
    assert status == 1
    assert out == f"{VE}\n\f{VE}\n\f{VE}\n{VE}\n"  # the first and the third input, every page
    (line,) = err.splitlines()
    assert line.startswith(f"ozmi: error: {message.format(p=path)}")


def test_every_failing_input_is_reported(capsys: pytest.CaptureFixture[str], engine_weights: Path, image_file: Path,
                                         broken_pdf: Path, tmp_path: Path) -> None:
    status, out, err = run(capsys, tmp_path / "gone.png", broken_pdf, image_file, "--weights", engine_weights)
    assert (status, out) == (1, f"{VE}\n")
    assert [line.split(":")[2].strip() for line in err.splitlines()] == ["input not found", "cannot read PDF " +
                                                                         str(broken_pdf)]


def test_a_folder_argument_is_read_as_a_folder(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                               tmp_path: Path) -> None:
    folder = tmp_path / "scans"
    folder.mkdir()
    for name, bars in [("b.png", ONE_LINE), ("a.png", [])]:
        draw(bars).save(folder / name)
    (folder / "readme.txt").write_text("not a scan")
    status, out, err = run(capsys, folder, "--weights", engine_weights, "--json")
    assert (status, err) == (0, "")
    assert out.count('"image": "' + str(folder / "b.png")) == 1 and "readme" not in out


USAGE = [
    # (extra arguments, the one error line); {o}: an output file, {i}: the input
    ("--format docx", "argument --format: unknown format: docx (choose from text, jsonl, tsv, hocr, alto, pdf)"),
    ("--format text,hocr -o {o}", "-o FILE takes one format; use --out-dir DIR for several"),
    ("--format text,hocr", "several formats need --out-dir DIR (or one -o FILE each)"),
    ("--format pdf", "--format pdf writes a file: give -o FILE or --out-dir DIR"),
    ("--json --format text", "--json is the plain list; with --format use jsonl"),
    ("--pages 3-1", "argument --pages: invalid page range: 3-1 (pages count from 1, ranges upwards)"),
    ("--pages x", "argument --pages: invalid page range: x (use e.g. 1-3,7,10-)"),
    ("--dpi 5", "argument --dpi: invalid resolution: 5 (give 10 to 1200 dpi)"),
    ("-o {o} --out-dir {o}", "argument --out-dir: not allowed with argument -o/--output"),
    ("--format text -o {i}", "-o {i} is one of the inputs; it would be overwritten"),
    ("--preview {i}", "--preview {i} is one of the inputs; it would be overwritten"),
    ("--annotate {i}", "--annotate {i} is one of the inputs; it would be overwritten"),
]


@pytest.mark.parametrize(("extra", "message"), USAGE)
def test_wrong_command_lines(capsys: pytest.CaptureFixture[str], engine_weights: Path, image_file: Path,
                             tmp_path: Path, extra: str, message: str) -> None:
    before = image_file.read_bytes()
    names = {"o": tmp_path / "out.txt", "i": image_file}
    argv = [image_file, "--weights", engine_weights] + [part.format(**names) for part in extra.split()]
    assert run(capsys, *argv) == (2, "", f"ozmi: error: {message.format(**names)}\n")
    assert image_file.read_bytes() == before


def test_an_output_folder_that_holds_the_input(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                               two_page_pdf: Path, image_file: Path) -> None:
    # doc.pdf into its own folder as --format pdf would be doc.pdf itself.
    before = two_page_pdf.read_bytes()
    status, _, err = run(capsys, two_page_pdf, image_file, "--weights", engine_weights, "--format", "pdf",
                         "--out-dir", two_page_pdf.parent)
    assert status == 1 and err == f"ozmi: error: output would replace an input: {two_page_pdf}\n"
    assert two_page_pdf.read_bytes() == before
    assert (image_file.parent / "one.pdf").is_file()  # the other input still written
    assert not [p for p in two_page_pdf.parent.iterdir() if p.name.endswith(".part")]


def test_outputs_keep_the_permissions_of_a_plain_file(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                                      image_file: Path, tmp_path: Path) -> None:
    out = tmp_path / "out.txt"
    umask = os.umask(0o022)
    try:
        assert run(capsys, image_file, "--weights", engine_weights, "--format", "text", "-o", out)[0] == 0
    finally:
        os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o644


def command() -> list:
    return [sys.executable, "-m", "ozmi"]


def test_a_closed_pipe_ends_quietly(engine_weights: Path, image_file: Path) -> None:
    # As `ozmi page.png | head -0`: the reader is gone before anything is written.
    with subprocess.Popen(command() + [str(image_file), "--weights", str(engine_weights)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        assert child.stdout is not None and child.stderr is not None
        child.stdout.close()
        err = child.stderr.read()
        assert (child.wait(timeout=120), err) == (141, b"")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_a_full_disk_is_one_error_line(engine_weights: Path, image_file: Path) -> None:
    with open("/dev/full", "w") as full:
        done = subprocess.run(command() + [str(image_file), "--weights", str(engine_weights)], stdout=full,
                              stderr=subprocess.PIPE, timeout=120)
    assert (done.returncode, done.stderr) == (1, b"ozmi: error: cannot write to standard output: "
                                                 b"No space left on device\n")


def test_an_interrupted_run_leaves_no_output(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                             image_file: Path, two_page_pdf: Path, tmp_path: Path,
                                             monkeypatch: pytest.MonkeyPatch) -> None:
    import ozmi.cli

    real = ozmi.cli.read_document
    calls = []

    def interrupted(*args: object, **kwargs: object) -> object:
        calls.append(args)
        if len(calls) == 2:
            raise KeyboardInterrupt  # Ctrl-C while the second input is read
        return real(*args, **kwargs)  # type: ignore[arg-type]

    monkeypatch.setattr(ozmi.cli, "read_document", interrupted)
    out = tmp_path / "out" / "all.hocr"
    status, _, _ = run(capsys, image_file, two_page_pdf, "--weights", engine_weights, "--format", "hocr", "-o", out)
    assert status == 130
    assert list(out.parent.iterdir()) == []  # neither the file nor its temporary


@pytest.mark.parametrize("where", ["-o", "--out-dir"])
def test_an_output_that_cannot_be_written(capsys: pytest.CaptureFixture[str], engine_weights: Path,
                                          image_file: Path, tmp_path: Path, where: str) -> None:
    blocker = tmp_path / "file"
    blocker.write_text("a file where a folder should be")
    target = blocker / ("out.txt" if where == "-o" else "results")
    status, out, err = run(capsys, image_file, "--weights", engine_weights, "--format", "text", where, target)
    shown = target if where == "-o" else target / "one.txt"
    assert (status, out) == (1, "")
    assert err.startswith(f"ozmi: error: cannot write {shown}: ") and err.count("\n") == 1
