#!/usr/bin/env bash
# Set-up, build and install the package, then read the sample page with the
# bundled default weights (English, then Vietnamese where its models exist).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}
"$ROOT/scripts/setup.sh"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT"

WEIGHTS="$ROOT/python/ozmi/weights"
SAMPLE="$ROOT/samples/page.png"
if [ -f "$WEIGHTS/detection.onnx" ] && [ -f "$WEIGHTS/recognition.onnx" ]; then
  echo "== $SAMPLE (en)"
  "$PYTHON" -m ozmi "$SAMPLE" --lang en
else
  echo "The default English weights are not bundled yet (python/ozmi/weights/); the module loads:"
  "$PYTHON" -c "import _ozmi_core; print(_ozmi_core.__doc__)"
fi
if [ -f "$WEIGHTS/model_encoder.onnx" ] && [ -f "$ROOT/samples/page_vi.png" ]; then
  echo "== $ROOT/samples/page_vi.png (vi)"
  "$PYTHON" -m ozmi "$ROOT/samples/page_vi.png" --lang vi
fi
