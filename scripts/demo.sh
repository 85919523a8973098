#!/usr/bin/env bash
# Set-up, build and install the module, then show that it loads.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}
"$ROOT/scripts/setup.sh"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT"
"$PYTHON" -c "import _ozmi_core; print(_ozmi_core.__doc__)"
