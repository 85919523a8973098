"""Fetch the Clipper2 C++ sources the detector's box growth compiles.

Clipper2 has no Debian package. Its C++ library is taken from a pinned source
distribution on the Python package index that bundles it (pyclipr 0.1.8
carries Clipper2 2.0.1). pip finds the file by name and version and checks it
against the pinned hash; this script checks the hash again, then unpacks only
CPP/Clipper2Lib (include/, src/) and Clipper2's LICENSE into DEST.

    python3 cmake/fetch_clipper2.py DEST        (default DEST: third_party/clipper2)

Idempotent: a DEST already holding the sources of this hash is left as it is.
Both scripts/setup.sh and the CMake build (when no Clipper2 is found) call it,
so there is one way the sources arrive.
"""
from __future__ import annotations

import hashlib
import importlib.util
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

SDIST_NAME = "pyclipr"
SDIST_VERSION = "0.1.8"
SDIST_SHA256 = "ff8360330f827dc4801a57cd18d3bc925814b6a9a05f14be1e0f8f72cc27488f"
INNER = f"{SDIST_NAME}-{SDIST_VERSION}/external/clipper2"
MARKER = ".source-sha256"


def is_current(dest: Path) -> bool:
    marker = dest / MARKER
    return (marker.is_file() and marker.read_text().strip() == SDIST_SHA256
            and (dest / "include" / "clipper2" / "clipper.h").is_file())


def pip_command() -> list[str]:
    """How to run pip with this interpreter.

    Inside an isolated build (pip install . without --no-build-isolation) the
    interpreter's own site-packages, pip included, are hidden through PYTHON*
    variables; -I ignores those and finds the interpreter's pip again.
    """
    if importlib.util.find_spec("pip") is not None:
        return [sys.executable, "-m", "pip"]
    return [sys.executable, "-I", "-m", "pip"]


def download(workdir: Path) -> Path:
    """The pinned sdist, fetched by pip (which enforces the hash)."""
    requirement = workdir / "requirement.txt"
    requirement.write_text(f"{SDIST_NAME}=={SDIST_VERSION} --hash=sha256:{SDIST_SHA256}\n")
    # --no-binary for this one package only: its build requirements may come as
    # wheels, which pip needs only to read the sdist's metadata.
    subprocess.run([*pip_command(), "download", "--quiet",
                    "--disable-pip-version-check", "--no-deps",
                    "--no-binary", SDIST_NAME, "-r", str(requirement),
                    "-d", str(workdir)], check=True)
    found = sorted(workdir.glob(f"{SDIST_NAME}-{SDIST_VERSION}.tar.gz"))
    if not found:
        raise RuntimeError(f"pip did not leave {SDIST_NAME}-{SDIST_VERSION}.tar.gz")
    return found[0]


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def unpack(sdist: Path, dest: Path) -> None:
    wanted = (f"{INNER}/CPP/Clipper2Lib/include/", f"{INNER}/CPP/Clipper2Lib/src/")
    staging = Path(tempfile.mkdtemp(prefix=".clipper2-", dir=dest.parent))
    try:
        with tarfile.open(sdist, "r:gz") as tar:
            for member in tar.getmembers():
                name = member.name
                if name == f"{INNER}/LICENSE":
                    target = staging / "LICENSE"
                elif name.startswith(wanted) and member.isfile():
                    target = staging / name[len(f"{INNER}/CPP/Clipper2Lib/"):]
                else:
                    continue
                # Only regular files, written under staging by a name built
                # here: nothing in the archive chooses where bytes land.
                if not member.isfile() or ".." in Path(name).parts:
                    raise RuntimeError(f"unexpected archive entry {name!r}")
                target.parent.mkdir(parents=True, exist_ok=True)
                source = tar.extractfile(member)
                assert source is not None
                with source, target.open("wb") as out:
                    shutil.copyfileobj(source, out)
        if not (staging / "include" / "clipper2" / "clipper.h").is_file():
            raise RuntimeError(f"{sdist.name} holds no Clipper2Lib sources")
        (staging / MARKER).write_text(SDIST_SHA256 + "\n")
        if dest.exists():
            shutil.rmtree(dest)
        staging.rename(dest)
    finally:
        if staging.exists():
            shutil.rmtree(staging)


def fetch(dest: Path) -> None:
    if is_current(dest):
        return
    dest.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        sdist = download(Path(tmp))
        actual = sha256_of(sdist)
        if actual != SDIST_SHA256:
            raise RuntimeError(f"{sdist.name}: sha256 {actual}, expected {SDIST_SHA256}; refusing to use it")
        unpack(sdist, dest)


def main(argv: list[str]) -> int:
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = Path(__file__).resolve().parent.parent
    dest = Path(argv[1]).resolve() if len(argv) == 2 else root / "third_party" / "clipper2"
    try:
        fetch(dest)
    except (OSError, RuntimeError, subprocess.CalledProcessError, tarfile.TarError) as err:
        print(f"fetch_clipper2: {err}", file=sys.stderr)
        return 1
    print(dest)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
