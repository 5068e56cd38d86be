#!/usr/bin/env bash
# Sets up (scripts/setup.sh, with the C++ tests built) and runs every test:
# CTest for the C++ core, then pytest for the Python module.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

TARVIK_BUILD_TESTS=ON bash scripts/setup.sh

echo "== C++ core tests (CTest)"
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"

echo "== Python tests (pytest)"
set +e
.venv/bin/python -m pytest -q tests/python
rc=$?
set -e
# pytest's "no tests collected" is not a failure of the suite.
[ "$rc" -eq 5 ] && rc=0
exit "$rc"
