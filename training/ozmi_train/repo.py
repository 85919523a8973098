"""The checkout around the package: its root, the engine's scoring module in
benchmarks/, and the command line of this package's own commands.

The package is used from the project's checkout (`pip install -e training`),
so paths to the bundled weights, the benchmarks and the build folder are
taken from where this file lies."""
from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path
from types import ModuleType
from typing import Dict, List, Optional

REPO_ROOT = Path(__file__).resolve().parents[2]
WEIGHTS = REPO_ROOT / "python" / "ozmi" / "weights"
BUILD = REPO_ROOT / "build"

_BENCHMARK_EVAL = "ozmi_benchmarks_eval"


def benchmark_eval() -> ModuleType:
    """benchmarks/eval.py, the module that scores the engine: training's error
    rates and the page figures are counted by the same code as the shipped
    figures. Loaded by file, once, since benchmarks/ is no package."""
    if _BENCHMARK_EVAL not in sys.modules:
        found = importlib.util.spec_from_file_location(_BENCHMARK_EVAL, REPO_ROOT / "benchmarks" / "eval.py")
        module = importlib.util.module_from_spec(found)
        sys.modules[_BENCHMARK_EVAL] = module
        found.loader.exec_module(module)
    return sys.modules[_BENCHMARK_EVAL]


def command(name: str, *args: str, python: str = sys.executable) -> List[str]:
    """The argument list that runs the package's command `name` (a module of
    ozmi_train) with `python`."""
    return [python, "-m", f"{__package__}.{name}", *args]


def command_env(env: Optional[Dict[str, str]] = None) -> Dict[str, str]:
    """`env` (default: this process's environment) with the folder holding this
    package first on PYTHONPATH: another interpreter, or one where the package
    is not installed, then runs this very checkout's commands."""
    env = dict(os.environ if env is None else env)
    here = str(Path(__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env
