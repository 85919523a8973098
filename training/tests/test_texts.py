"""Which files the held-out English prose may come from."""
from __future__ import annotations

import json
import os
import re
import subprocess

import pytest

from ozmi_train import fonts, texts

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def _apt_words(script: str) -> set:
    """Package names on the apt-get install lines of a set-up script."""
    with open(os.path.join(ROOT, script), encoding="utf-8") as f:
        src = f.read()
    m = re.search(r"APT_PACKAGES=\((.*?)\)", src, re.S)
    if m:
        body = m.group(1)
    else:
        body = re.search(r"apt-get install[^\n]*\\\n(.*?)>/dev/null", src, re.S).group(1)
    return {w for w in body.replace("\\", " ").split() if not w.startswith("-")}


def test_setup_packages_are_the_ones_the_setup_scripts_install():
    installed = _apt_words("scripts/setup.sh") | _apt_words("training/setup.sh")
    assert "libopencv-dev" in installed and "wamerican" in installed  # the parsing found both lists
    # Text comes from SETUP_PACKAGES only; the extra font packages add faces, not
    # prose, and the command's test tools nothing to training.
    assert not set(texts.SETUP_PACKAGES) & (set(fonts.EXTRA_FONT_PACKAGES) | set(texts.COMMAND_PACKAGES))
    assert set(texts.SETUP_PACKAGES) | set(fonts.EXTRA_FONT_PACKAGES) | set(texts.COMMAND_PACKAGES) == installed


def test_closure_keeps_package_lines_and_drops_dependencies_and_virtual_names(monkeypatch):
    out = ("wamerican\n  Depends: dictionaries-common\n  Depends: <debconf-2.0>\n"
           "dictionaries-common\n  PreDepends: debconf\n<debconf-2.0>\ndebconf\n")

    def fake_run(cmd, **kw):
        assert cmd[:3] == ["apt-cache", "depends", "--recurse"] and cmd[-1] == "wamerican"
        return subprocess.CompletedProcess(cmd, 0, stdout=out, stderr="")

    monkeypatch.setattr(texts.subprocess, "run", fake_run)
    assert texts._package_closure(["wamerican"]) == ["debconf", "dictionaries-common", "wamerican"]


def test_closure_is_empty_without_apt(monkeypatch):
    def missing(cmd, **kw):
        raise FileNotFoundError(cmd[0])

    monkeypatch.setattr(texts.subprocess, "run", missing)
    assert texts._package_closure(["wamerican"]) == []


def test_owned_files_read_plain_and_architecture_qualified_lists(tmp_path):
    (tmp_path / "a.list").write_text("/.\n/usr/share/doc/a/README\n")
    (tmp_path / "b:amd64.list").write_text("/usr/share/doc/b/changelog.gz\n/usr/share/man/man1/b.1.gz\n")
    (tmp_path / "other.list").write_text("/usr/share/doc/other/README\n")
    owned = texts._owned_files(["a", "b", "not-installed"], info_dir=str(tmp_path))
    assert owned == {"/.", "/usr/share/doc/a/README", "/usr/share/doc/b/changelog.gz", "/usr/share/man/man1/b.1.gz"}


class _Unserialisable:
    pass


def test_cache_write_replaces_whole_files_and_keeps_the_old_one_on_failure(tmp_path):
    path = str(tmp_path / "corpus.json")
    texts.write_json_atomic(path, {"train": ["a b c d"], "heldout": []})
    with open(path) as f:
        assert json.load(f) == {"train": ["a b c d"], "heldout": []}
    # json.dump fails half-way (after writing the first key): the reader must
    # still see the complete earlier file, and no temporary file is left over.
    with pytest.raises(TypeError):
        texts.write_json_atomic(path, {"train": ["x"], "heldout": _Unserialisable()})
    with open(path) as f:
        assert json.load(f) == {"train": ["a b c d"], "heldout": []}
    assert os.listdir(tmp_path) == ["corpus.json"]
