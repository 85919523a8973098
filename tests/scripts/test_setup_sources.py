"""scripts/setup.sh takes the Debian archive for the release that carries
ONNX Runtime from the machine's own apt sources: the URI of the entry for the
release itself, in either of apt's two formats."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

SETUP = Path(__file__).resolve().parents[2] / "scripts" / "setup.sh"


def archive_uri(apt_dir: Path, codename: str) -> subprocess.CompletedProcess:
    text = SETUP.read_text(encoding="utf-8")
    function = re.search(r"^debian_archive_uri\(\) \{\n.*?^\}\n", text, re.S | re.M).group(0)
    return subprocess.run(["bash", "-c", f'{function}\ndebian_archive_uri "$1"', "-", codename],
                          env={"OZMI_APT_DIR": str(apt_dir), "PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True)


ONE_LINE = """\
# deb http://commented.example/debian bookworm main
deb-src http://sources.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://mirror.example/debian bookworm main contrib
"""
DEB822 = """\
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
# a comment inside the stanza
URIs: http://deb822.example/debian http://second.example/debian
Suites: bookworm bookworm-updates
Components: main
"""
DISABLED = """\
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Enabled: no
"""


@pytest.mark.parametrize("files, expected", [
    ({"sources.list": ONE_LINE}, "http://mirror.example/debian"),
    ({"sources.list.d/debian.sources": DEB822}, "http://deb822.example/debian"),
    ({"sources.list.d/a.sources": DISABLED, "sources.list.d/b.sources": DEB822}, "http://deb822.example/debian"),
    ({"sources.list.d/x.list": "deb http://security.example/d bookworm-security main\n"}, None),
    ({}, None),
])
def test_the_archive_of_the_release_itself(tmp_path, files, expected):
    (tmp_path / "sources.list.d").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    done = archive_uri(tmp_path, "bookworm")
    if expected is None:
        assert done.returncode != 0 and done.stdout == ""
    else:
        assert (done.returncode, done.stdout) == (0, expected + "\n")
