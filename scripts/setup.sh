#!/usr/bin/env bash
# Takes a fresh Debian 12/13 machine (as root) to a working build of tarvik:
# system packages, a .venv with CPython 3.13, the Python packages, then builds
# (CMake fetches the pocketfft header) and installs the extension module into
# the venv.
# Installs only what is missing, so a second run takes seconds.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

die() { echo "setup: $*" >&2; exit 1; }
say() { echo "setup: $*"; }

# --- Debian packages -------------------------------------------------------
# apt_install WHAT PACKAGE...: install them (apt-get updated once per run), or
# die naming WHAT.
apt_updated=
apt_install() {
  local what=$1; shift
  command -v apt-get >/dev/null || die "missing $what and no apt-get"
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "$apt_updated" ]; then
    apt-get update -qq >/dev/null || die "apt-get update failed"
    apt_updated=1
  fi
  apt-get install -y -qq "$@" >/dev/null || die "cannot install $what"
}

need_pkgs=()
# libdeflate-dev: libdeflate, the file codec. libomp-dev: LLVM's OpenMP runtime
# and its Archer tool, for the test command's ThreadSanitizer build. e2fsprogs:
# mkfs.ext2, for the writers' tests on a file system without fallocate;
# btrfs-progs: mkfs.btrfs, for those on one that copies on write.
for p in g++ cmake ninja-build pkg-config libhdf5-dev libdeflate-dev libgtest-dev libomp-dev e2fsprogs btrfs-progs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need_pkgs+=("$p")
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
  command -v apt-get >/dev/null || die "missing Debian packages ${need_pkgs[*]} and no apt-get"
  say "installing ${need_pkgs[*]}"
  for p in "${need_pkgs[@]}"; do apt_install "Debian package $p" "$p"; done
fi
[ -f /usr/include/hdf5/serial/H5Cpp.h ] || [ -f /usr/include/H5Cpp.h ] || die "HDF5 C++ headers (H5Cpp.h) missing: libhdf5-dev"

# --- CPython and the venv ----------------------------------------------------
# TARVIK_PYTHON picks the interpreter (default: CPython 3.13, else the newest
# CPython 3 found), TARVIK_VENV the venv (default .venv) and TARVIK_BUILD_DIR
# the build folder (default build/wheel), so that a second interpreter gets a
# build of its own beside the first.
venv=${TARVIK_VENV:-.venv}
build_dir=${TARVIK_BUILD_DIR:-build/wheel}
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
if [ ! -x "$venv/bin/python" ]; then
  py=${TARVIK_PYTHON:-$(pick_python)}
  [ -n "$py" ] && [ -x "$(command -v "$py")" ] || die "no CPython 3 found${TARVIK_PYTHON:+ at $TARVIK_PYTHON}"
  ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  "$py" -c 'import sys; sys.exit(sys.version_info < (3, 10))' || die "CPython $ver at $py: 3.10 or newer needed"
  [ -n "${TARVIK_PYTHON:-}" ] || [ "$ver" = "3.13" ] || say "WARNING: CPython 3.13 not found, using $ver ($py)"
  # Debian's own interpreters keep their headers and venv in separate packages.
  case "$(readlink -f "$(command -v "$py")")" in
    /usr/bin/python3*)
      if ! "$py" -c 'import ensurepip, sysconfig, os; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' 2>/dev/null; then
        say "installing python$ver-dev python$ver-venv"
        apt_install "python$ver-dev python$ver-venv" "python$ver-dev" "python$ver-venv"
      fi ;;
  esac
  say "creating $venv with $py"
  "$py" -m venv "$venv" || die "cannot create $venv with $py"
fi
PY="$here/$venv/bin/python"

# TARVIK_CONSTRAINTS names a pip constraints file over requirements-dev.txt
# (scripts/test.sh: constraints-oldest.txt, the oldest numpy supported).  The
# stamp holds both files, so a changed constraint reinstalls.
constraints=${TARVIK_CONSTRAINTS:-}
[ -z "$constraints" ] || [ -f "$constraints" ] || die "no constraints file $constraints"
stamp=$venv/.tarvik-requirements
wanted=$(cat requirements-dev.txt ${constraints:+"$constraints"})
if [ "$wanted" != "$(cat "$stamp" 2>/dev/null)" ]; then
  say "installing Python packages into $venv${constraints:+ (constraints: $constraints)}"
  "$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt ${constraints:+-c "$constraints"} \
    || die "cannot install the Python packages of requirements-dev.txt${constraints:+ with $constraints}"
  printf '%s\n' "$wanted" >"$stamp"
fi

# --- build and install the module (incremental: the build folder is kept) -----
# CMake takes the pocketfft header from .cache/pocketfft or fetches it there.
# TARVIK_CORE_FROM names another build folder whose core library this build
# links instead of compiling its own (scripts/test.sh: the second interpreter's
# build links build/wheel's); it is passed every time, empty or not, so that the
# folder's cache never keeps an earlier run's choice.
build_tests=${TARVIK_BUILD_TESTS:-OFF}
core_from=${TARVIK_CORE_FROM:-}
say "building tarvik in $build_dir${core_from:+ (the core of $core_from)}"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --config-settings=build-dir="$build_dir" \
  --config-settings=cmake.define.TARVIK_BUILD_TESTS="$build_tests" \
  --config-settings=cmake.define.TARVIK_CORE_FROM="$core_from" . \
  || die "building the module failed"
say "ready: $("$PY" -c 'import _tarvik, sys; print("Python", sys.version.split()[0], "-", _tarvik.__doc__)')"
