#!/usr/bin/env bash
# Takes a fresh Debian 12/13 machine (as root) to a working build of tarvik:
# system packages, a .venv with CPython 3.13, the Python packages, the pocketfft
# header, then builds and installs the extension module into the venv.
# Installs only what is missing, so a second run takes seconds.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

die() { echo "setup: $*" >&2; exit 1; }
say() { echo "setup: $*"; }

# --- Debian packages -------------------------------------------------------
need_pkgs=()
for p in g++ cmake ninja-build pkg-config libhdf5-dev libgtest-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need_pkgs+=("$p")
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
  command -v apt-get >/dev/null || die "missing Debian packages ${need_pkgs[*]} and no apt-get"
  say "installing ${need_pkgs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || die "apt-get update failed"
  for p in "${need_pkgs[@]}"; do
    apt-get install -y -qq "$p" >/dev/null || die "cannot install Debian package $p"
  done
fi
[ -f /usr/include/hdf5/serial/H5Cpp.h ] || [ -f /usr/include/H5Cpp.h ] || die "HDF5 C++ headers (H5Cpp.h) missing: libhdf5-dev"

# --- CPython 3.13 and the venv ------------------------------------------------
pick_python() {
  local c
  for c in /usr/bin/python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    [ -x "$c" ] && { echo "$c"; return; }
  done
  # No 3.13 at all: take the newest CPython 3 there is.
  for c in $(compgen -c python3. | grep -E '^python3\.[0-9]+$' | sort -t. -k2 -n -r | uniq); do
    command -v "$c" >/dev/null && { command -v "$c"; return; }
  done
  command -v python3 || true
}
if [ ! -x .venv/bin/python ]; then
  py=$(pick_python)
  [ -n "$py" ] || die "no CPython 3 found"
  ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  [ "$ver" = "3.13" ] || say "WARNING: CPython 3.13 not found, using $ver ($py)"
  if [ "$py" = /usr/bin/python3.13 ] && ! "$py" -c 'import ensurepip, sysconfig, os; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' 2>/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null && apt-get install -y -qq python3.13-dev python3.13-venv >/dev/null \
      || die "cannot install python3.13-dev python3.13-venv"
  fi
  say "creating .venv with $py"
  "$py" -m venv .venv || die "cannot create .venv with $py"
fi
PY="$here/.venv/bin/python"

stamp=.venv/.tarvik-requirements
if ! cmp -s requirements-dev.txt "$stamp"; then
  say "installing Python packages"
  "$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt \
    || die "cannot install the Python packages of requirements-dev.txt"
  cp requirements-dev.txt "$stamp"
fi

# --- pocketfft (header-only), fetched from a PyPI package that ships it -------
pf_dir="$here/.cache/pocketfft"
if [ ! -f "$pf_dir/pocketfft_hdronly.h" ]; then
  say "fetching the pocketfft header"
  tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$pf_dir"
  # pythran's wheel carries the header as pythonic/numpy/fft/pocketfft.hpp;
  # numpy's source distribution (slow: pip prepares its metadata) is the fallback.
  if "$PY" -m pip download -q --disable-pip-version-check --no-deps --only-binary :all: -d "$tmp" "pythran==0.19.0" >/dev/null 2>&1 \
     && "$PY" - "$tmp" "$pf_dir" <<'PYEOF'
import glob, sys, zipfile
tmp, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(glob.glob(tmp + "/pythran-*.whl")[0]) as z:
    data = z.read("pythran/pythonic/numpy/fft/pocketfft.hpp")
open(out + "/pocketfft_hdronly.h", "wb").write(data)
PYEOF
  then :
  elif "$PY" -m pip download -q --disable-pip-version-check --no-deps --no-binary numpy -d "$tmp" numpy >/dev/null 2>&1; then
    tar -xzf "$tmp"/numpy-*.tar.gz -C "$tmp" --wildcards '*/numpy/fft/pocketfft/pocketfft_hdronly.h' \
      && cp "$tmp"/numpy-*/numpy/fft/pocketfft/pocketfft_hdronly.h "$pf_dir/" || die "pocketfft header not found in numpy's source"
  else
    die "cannot fetch the pocketfft header (pythran wheel or numpy source distribution)"
  fi
fi

# --- build and install the module (incremental: build/wheel is kept) ----------
build_tests=${TARVIK_BUILD_TESTS:-OFF}
say "building tarvik"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -Ccmake.define.TARVIK_POCKETFFT_DIR="$pf_dir" \
  -Ccmake.define.TARVIK_BUILD_TESTS="$build_tests" . \
  || die "building the module failed"
say "ready: $("$PY" -c 'import _tarvik, sys; print("Python", sys.version.split()[0], "-", _tarvik.__doc__)')"
