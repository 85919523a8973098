#!/usr/bin/env bash
# Runs every test of the project on a fresh machine: set-up, the C++ unit tests
# (a normal build, then one under AddressSanitizer and UndefinedBehaviorSanitizer),
# the Python package build and the Python tests.
#
#   scripts/test.sh               everything
#   scripts/test.sh --no-sanitize skip the sanitizer build (quicker while developing)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}
SANITIZE=1
[ "${1:-}" = "--no-sanitize" ] && SANITIZE=0

"$ROOT/scripts/setup.sh"

run_cpp_tests() {  # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DOZMI_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
}

echo "== C++ tests"
run_cpp_tests "$ROOT/build/tests" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "$SANITIZE" = 1 ]; then
  echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  # The runtime library is not instrumented; its own allocations at exit are
  # not the engine's, so leak reports come only from what the tests build.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    run_cpp_tests "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DOZMI_SANITIZE=ON
fi

echo "== Python package and tests"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT"
(cd "$ROOT" && "$PYTHON" -m pytest -q tests)
