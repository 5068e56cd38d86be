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
[ "$rc" -eq 0 ] || exit "$rc"

# View safety under AddressSanitizer: the module is built a second time with
# -fsanitize=address and the view tests run with the sanitizer runtime
# preloaded into the (uninstrumented) interpreter, so a view that reads or
# writes released memory aborts the run.
echo "== View safety under AddressSanitizer"
asan_dir=build/asan
cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=address \
  -DTARVIK_POCKETFFT_DIR="$here/.cache/pocketfft" -DPython_EXECUTABLE="$here/.venv/bin/python" >/dev/null
cmake --build "$asan_dir" -j "$(nproc)" --target _tarvik >/dev/null
# libstdc++ is preloaded too, so the sanitizer finds the real __cxa_throw.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 TARVIK_EXPECT_ASAN=1 \
  PYTHONPATH="$here/$asan_dir" .venv/bin/python -m pytest -q -p no:cacheprovider --capture=sys \
  tests/python/test_views.py
