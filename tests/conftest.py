"""Shared set-up of the Python tests: `fixtures` importable, the tiny
weights folder the end-to-end tests run the engine on, and the scoring
module of benchmarks/."""
from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The engine's weights folder ("engine_weights/") and the bindings' extra
    models, built once per session.

    The builders run in a child interpreter: the onnx package carries its own
    copy of the ONNX and protobuf libraries, and the test process, which loads
    the engine's ONNX Runtime, should not hold two of them.
    """
    out = tmp_path_factory.mktemp("models")
    code = ("import sys; from pathlib import Path; from fixtures import models_engine, models_bindings; "
            "models_engine.build(Path(sys.argv[1])); models_bindings.build(Path(sys.argv[1]))")
    subprocess.run([sys.executable, "-c", code, str(out)], cwd=TESTS_DIR, check=True)
    return out


@pytest.fixture(scope="session")
def engine_weights(model_dir: Path) -> Path:
    """A complete weights folder; shared by the session, so never modify it."""
    return model_dir / "engine_weights"


@pytest.fixture(scope="session")
def ev():
    """benchmarks/eval.py, the scoring every shipped figure comes from."""
    found = importlib.util.spec_from_file_location("ozmi_eval", TESTS_DIR.parent / "benchmarks" / "eval.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
