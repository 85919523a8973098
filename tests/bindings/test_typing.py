"""The installed type information: the stub package of _ozmi_core and the
typed ozmi package, checked by mypy as a user's code would be."""
from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

GOOD = """
    import _ozmi_core
    from ozmi.cli import main

    engine = _ozmi_core.OcrEngine("weights")
    engine = _ozmi_core.OcrEngine(weights_dir="weights")
    engine = _ozmi_core.OcrEngine(b"weights")  # names that are not UTF-8 go as bytes
    texts_b: list[str] = engine.extract(b"page.png", bytearray(b"en"), annotated_path=b"out.png")
    texts: list[str] = engine.extract("page.png")
    texts = engine.extract("page.png", "en", False, "", False)
    regions = engine.extract("page.png", return_dict=True)
    regions = engine.extract("page.png", "en", True, "out.png", True)
    confidence: float = regions[0]["confidence"]
    box: list[tuple[int, int]] = regions[0]["box"]
    text: str = regions[0]["text"]
    texts = _ozmi_core.extract_text_cpp("page.png", "weights")
    regions = _ozmi_core.extract_text_cpp("page.png", "weights", True, "", "en", True)
    regions = _ozmi_core.extract_text_cpp("page.png", "weights", lang="en", return_dict=True)
    either = engine.extract("page.png", return_dict=bool(len(texts)))
    status: int = main(["page.png"])
"""

# line of the snippet -> what mypy must report there
BAD = {
    "_ozmi_core.OcrEngine(3)": "arg-type",
    "_ozmi_core.OcrEngine()": "call-arg",
    "_ozmi_core.OcrEngine('w').extract('page.png', lang=None)": "call-overload",
    "_ozmi_core.OcrEngine('w').extract('page.png', 'en', 'yes')": "call-overload",
    "_ozmi_core.extract_text_cpp('page.png')": "call-overload",
    "_ozmi_core.extract_text_cpp('page.png', 'w', 'en')": "call-overload",
    "t: list[str] = _ozmi_core.OcrEngine('w').extract('page.png', return_dict=True)": "assignment",
    "_ozmi_core.OcrEngine('w').extract('page.png', return_dict=True)[0]['score']": "typeddict-item",
}


def mypy(tmp_path: Path, source: str | None = None) -> subprocess.CompletedProcess[str]:
    """mypy --strict on a snippet, or on the installed ozmi package when there is none."""
    if source is None:
        target = ["-p", "ozmi"]
    else:
        (tmp_path / "snippet.py").write_text(source)
        target = [str(tmp_path / "snippet.py")]
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                           "--cache-dir", str(tmp_path / "cache"), *target],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)


def test_ozmi_package_type_checks(tmp_path: Path) -> None:
    done = mypy(tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_correct_use_type_checks(tmp_path: Path) -> None:
    done = mypy(tmp_path, textwrap.dedent(GOOD))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_wrong_calls_are_reported(tmp_path: Path) -> None:
    lines = list(BAD)
    done = mypy(tmp_path, "import _ozmi_core\n" + "\n".join(lines) + "\n")
    assert done.returncode == 1, done.stdout
    reported = {}
    for line in done.stdout.splitlines():
        if ": error: " in line:
            number = int(line.split(":")[1])
            reported.setdefault(number, set()).add(line.rsplit("[", 1)[1].rstrip("]"))
    assert reported == {number: {BAD[code]} for number, code in enumerate(lines, start=2)}
