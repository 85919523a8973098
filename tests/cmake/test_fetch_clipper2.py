"""cmake/fetch_clipper2.py: what it takes out of the pinned archive, what it
refuses, and that a finished folder is left alone."""
from __future__ import annotations

import importlib.util
import io
import tarfile
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "cmake" / "fetch_clipper2.py"


@pytest.fixture(scope="module")
def fetch():
    found = importlib.util.spec_from_file_location("fetch_clipper2", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def make_sdist(path: Path, inner: str, extra=()) -> Path:
    """A stand-in for the sdist: Clipper2Lib's layout under INNER, plus EXTRA
    (name, bytes or None for a symlink) entries."""
    lib = f"{inner}/CPP/Clipper2Lib"
    files = {f"{lib}/include/clipper2/clipper.h": b"// header\n",
             f"{lib}/src/clipper.engine.cpp": b"// engine\n",
             f"{inner}/LICENSE": b"Boost\n",
             f"{inner}/CPP/Tests/test.cpp": b"// not wanted\n",
             "pyclipr-0.1.8/setup.py": b"# not wanted\n"}
    with tarfile.open(path, "w:gz") as tar:
        for name, data in list(files.items()) + list(extra):
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return path


def test_only_the_library_and_its_licence_are_unpacked(fetch, tmp_path):
    dest = tmp_path / "clipper2"
    fetch.unpack(make_sdist(tmp_path / "s.tar.gz", fetch.INNER), dest)
    got = sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file())
    assert got == [".source-sha256", "LICENSE", "include/clipper2/clipper.h", "src/clipper.engine.cpp"]
    assert fetch.is_current(dest)


@pytest.mark.parametrize("extra, message", [
    # A link where a source file should be would let the archive pick what the build reads.
    ([(f"pyclipr-0.1.8/external/clipper2/CPP/Clipper2Lib/src/evil.cpp", None)], None),
    ([("pyclipr-0.1.8/external/clipper2/CPP/Clipper2Lib/src/../../../../../escape.cpp", b"x")],
     "unexpected archive entry"),
])
def test_entries_that_could_write_elsewhere_are_refused_or_skipped(fetch, tmp_path, extra, message):
    dest = tmp_path / "clipper2"
    sdist = make_sdist(tmp_path / "s.tar.gz", fetch.INNER, extra)
    if message is None:
        fetch.unpack(sdist, dest)
        assert not (dest / "src" / "evil.cpp").exists()
    else:
        with pytest.raises(RuntimeError, match=message):
            fetch.unpack(sdist, dest)
        assert not dest.exists()
    assert not (tmp_path / "escape.cpp").exists()


def test_an_archive_without_the_library_leaves_no_folder(fetch, tmp_path):
    dest = tmp_path / "clipper2"
    with pytest.raises(RuntimeError, match="no Clipper2Lib sources"):
        fetch.unpack(make_sdist(tmp_path / "s.tar.gz", "other-1.0"), dest)
    assert not dest.exists() and list(tmp_path.glob(".clipper2-*")) == []


def test_a_download_with_another_hash_is_refused(fetch, tmp_path, monkeypatch):
    def fake_download(workdir):
        return make_sdist(workdir / "pyclipr-0.1.8.tar.gz", fetch.INNER)
    monkeypatch.setattr(fetch, "download", fake_download)
    with pytest.raises(RuntimeError, match="refusing to use it"):
        fetch.fetch(tmp_path / "clipper2")
    assert not (tmp_path / "clipper2").exists()


def test_a_finished_folder_is_not_fetched_again(fetch, tmp_path, monkeypatch):
    dest = tmp_path / "clipper2"
    fetch.unpack(make_sdist(tmp_path / "s.tar.gz", fetch.INNER), dest)
    monkeypatch.setattr(fetch, "download", lambda workdir: pytest.fail("fetched again"))
    fetch.fetch(dest)
    (dest / fetch.MARKER).write_text("0" * 64 + "\n")  # sources of another pin: replaced
    with pytest.raises(pytest.fail.Exception):
        fetch.fetch(dest)
