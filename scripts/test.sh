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

# Memory safety under AddressSanitizer: the module is built a second time with
# -fsanitize=address and the Python tests run again with the sanitizer runtime
# preloaded into the (uninstrumented) interpreter, so that a view reading or
# writing released memory (tests/python/test_views.py) or any other memory
# error aborts the run.  Reports go to build/asan/report.*.
echo "== Python tests under AddressSanitizer"
asan_dir=build/asan
cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=address \
  -DTARVIK_POCKETFFT_DIR="$here/.cache/pocketfft" -DPython_EXECUTABLE="$here/.venv/bin/python" >/dev/null
cmake --build "$asan_dir" -j "$(nproc)" --target _tarvik >/dev/null
rm -f "$asan_dir"/report.*
# libstdc++ is preloaded too, so the sanitizer finds the real __cxa_throw.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
set +e
LD_PRELOAD="$preload" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$here/$asan_dir/report" \
  TARVIK_EXPECT_ASAN=1 PYTHONPATH="$here/$asan_dir" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  cat "$asan_dir"/report.* 2>/dev/null || true
  exit "$rc"
fi
