"""The module in a fresh interpreter: silent on stderr from import to exit,
and a clean exit with the module-level engine still holding its models."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

UTF8 = {**os.environ, "PYTHONIOENCODING": "utf-8"}

SCRIPT = """
import sys
import _ozmi_core
image, weights = sys.argv[1], sys.argv[2]
print(_ozmi_core.OcrEngine(weights).extract(image, "vi"))
print(_ozmi_core.extract_text_cpp(image, weights, lang="en"))
"""


def test_import_and_first_extraction_write_nothing_to_stderr(engine_weights: Path, text_image: Path) -> None:
    # The first session a process opens makes Debian's runtime print hundreds
    # of schema re-registration lines; none of them may reach the user.
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(text_image), str(engine_weights)],
                          capture_output=True, encoding="utf-8", env=UTF8, timeout=300)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "['V\u1ec7']\n['AB']\n"


def test_import_alone_is_silent() -> None:
    done = subprocess.run([sys.executable, "-c", "import _ozmi_core"], capture_output=True, encoding="utf-8",
                          env=UTF8, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
