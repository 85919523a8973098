"""Which files the held-out, training and selection English prose may come from."""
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


# ---------------------------------------------------------------------------
# Which files each list of prose reads: a machine's own documentation (files
# no set-up package owns) may add training prose, but never held-out or
# selection prose.

STRAY = "A stray manual from this image alone tells of its own tools."
SHARED = "Both an owned and a stray file carry this very paragraph word for word."
OWNED = "The owned training file describes the options of the command."
HELD = "The held out file explains how the configuration is read."
HELD_TOO = "This paragraph sits in a held out file and in a training file."
STRAY_HELD = "A stray held out note that no set-up package installs."


def _doc_file(folder, stem: str, held: bool, paras) -> str:
    """A prose file under `folder` whose path falls in the held-out split or
    not, as asked (texts decides by a hash of the path)."""
    for i in range(1000):
        path = os.path.join(str(folder), f"{stem}{i}", "README")
        if texts._held_out(path) == held:
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write("\n\n".join(paras) + "\n")
            return path
    raise AssertionError("no path of that split")


@pytest.fixture
def doc_tree(tmp_path):
    """Prose files in reading order: a stray training file first (so its copy
    of SHARED is the one training keeps), an owned training file, an owned
    held-out file and a stray held-out file; and the owned set."""
    files = {
        "stray": _doc_file(tmp_path, "a-stray", False, [STRAY, SHARED]),
        "owned": _doc_file(tmp_path, "b-owned", False, [OWNED, SHARED, HELD_TOO]),
        "held": _doc_file(tmp_path, "c-held", True, [HELD, HELD_TOO]),
        "stray-held": _doc_file(tmp_path, "d-stray", True, [STRAY_HELD]),
    }
    return files, {files["owned"], files["held"]}


@pytest.mark.parametrize("present, train", [
    # A machine whose image carries the stray files, and one without them.
    (("stray", "owned", "held", "stray-held"), [STRAY, SHARED, OWNED]),
    (("owned", "held"), [OWNED, SHARED]),
])
def test_stray_files_add_training_prose_but_leave_held_out_and_selection_prose(doc_tree, present, train):
    files, owned = doc_tree
    paths = [files[k] for k in present]
    corpus = texts.split_corpus(paths, owned)
    # Held-out prose comes first and is never trained on, nor selected on.
    assert corpus == {"train": train, "heldout": [HELD, HELD_TOO]}
    assert texts.setup_training_paragraphs(paths, owned, corpus["heldout"]) == [OWNED, SHARED]


def test_without_dpkg_lists_held_out_prose_takes_every_held_out_file(doc_tree):
    files, _ = doc_tree
    corpus = texts.split_corpus(list(files.values()), set())
    assert corpus == {"train": [STRAY, SHARED, OWNED], "heldout": [HELD, HELD_TOO, STRAY_HELD]}


def _fake_machine(monkeypatch, tmp_path, files, owned):
    """texts' cache folder in tmp_path, holding a corpus as an earlier run left
    it, and the machine's prose files and owned set as given."""
    cache = tmp_path / "cache"
    cache.mkdir()
    corpus_file = cache / "corpus_en-2.json"
    corpus_file.write_text(json.dumps({"train": [STRAY, SHARED, OWNED], "heldout": [HELD, HELD_TOO]}))
    monkeypatch.setattr(texts, "CACHE_DIR", str(cache))
    monkeypatch.setattr(texts, "prose_files", lambda: list(files.values()))
    monkeypatch.setattr(texts, "setup_files", lambda: frozenset(owned))
    return cache, corpus_file


def test_selection_prose_is_cached_beside_the_corpus_which_it_leaves_alone(doc_tree, tmp_path, monkeypatch):
    files, owned = doc_tree
    cache, corpus_file = _fake_machine(monkeypatch, tmp_path, files, owned)
    before = corpus_file.read_bytes()
    assert texts.setup_corpus() == [OWNED, SHARED]
    assert sorted(os.listdir(cache)) == ["corpus_en-2.json", "corpus_en_setup-1.json"]
    assert corpus_file.read_bytes() == before
    # Read back from its cache, not from the files again.
    monkeypatch.setattr(texts, "prose_files", lambda: [])
    assert texts.setup_corpus() == [OWNED, SHARED]
    # The samplers: training draws on the whole training list, the set-up's
    # list is a split of its own, and both take the training words.
    train, setup = texts.TextSampler("train", "en"), texts.TextSampler(texts.SETUP_TRAIN, "en")
    assert train.paras == [STRAY, SHARED, OWNED] and setup.paras == [OWNED, SHARED]
    assert setup.words == train.words and len(setup.words) > 1000


def test_without_dpkg_lists_selection_prose_is_the_training_list_and_says_so(doc_tree, tmp_path, monkeypatch, capsys):
    files, _ = doc_tree
    cache, _ = _fake_machine(monkeypatch, tmp_path, files, set())
    assert texts.setup_corpus() == [STRAY, SHARED, OWNED]
    assert "selection sets depend on this machine" in capsys.readouterr().err
    # Not cached: a later run that has the lists builds the real one.
    assert os.listdir(cache) == ["corpus_en-2.json"]
