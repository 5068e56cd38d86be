import importlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarvik


# Names that grow as classes and submodules are registered.
EXPECTED_PUBLIC = {"ZEBHeader", "ZEBLabels", "merge_labels", "ZEBScan", "ZEBDataset", "preprocessing", "utils", "io"}
OPTIONAL_PUBLIC = {"ZEBLabels", "merge_labels", "ZEBScan", "ZEBDataset", "preprocessing", "utils", "io"}


def test_module_surface_and_doc():
    public = {n for n in dir(_tarvik) if not n.startswith("_")}
    assert EXPECTED_PUBLIC <= public
    assert public <= EXPECTED_PUBLIC | OPTIONAL_PUBLIC
    assert not hasattr(_tarvik, "__version__")
    doc = _tarvik.__doc__
    assert "\n" not in doc and "libtarvik" in doc and "ZEB data processing" in doc


@pytest.mark.parametrize("name", ["preprocessing", "utils", "io"])
def test_submodules_are_entered_in_sys_modules(name):
    sub = getattr(_tarvik, name)
    assert sub.__name__ == "_tarvik." + name
    assert sys.modules["_tarvik." + name] is sub
    assert importlib.import_module("_tarvik." + name) is sub


def test_submodule_outlives_its_sys_modules_entry():
    # The parent holds its own reference to each submodule: dropping the
    # sys.modules entry must leave a live module behind.
    code = textwrap.dedent(
        """
        import gc, sys, _tarvik
        del sys.modules["_tarvik.utils"]
        gc.collect()
        print(_tarvik.utils.__name__, _tarvik.utils.__doc__)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "_tarvik.utils Utility functions for signal analysis."


def test_entry_point_returns_cached_definition():
    # Importing the same file again under importlib runs PyInit__tarvik a second
    # time; the definition it returns must be the cached one.
    code = textwrap.dedent(
        """
        import ctypes, _tarvik
        lib = ctypes.PyDLL(_tarvik.__file__)
        f = lib.PyInit__tarvik
        f.restype = ctypes.py_object
        a, b = f(), f()
        assert a is b, (a, b)
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ok"


@pytest.mark.skipif(
    sys.version_info < (3, 12),
    reason="before CPython 3.12 a module has no multiple-interpreters slot to refuse a second interpreter with",
)
def test_second_interpreter_refused():
    # 3.13 has _interpreters, whose run_string returns the exception it met;
    # 3.12 has _xxsubinterpreters, whose run_string raises it.  A plain
    # multi-interpreter module (math) must import in the same kind of
    # interpreter, so that the refusal is _tarvik's own.
    code = textwrap.dedent(
        """
        import sys
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters

            def run(interp, src):
                err = interpreters.run_string(interp, src)
                return "ok" if err is None else err.formatted
        else:
            import _xxsubinterpreters as interpreters

            def run(interp, src):
                try:
                    interpreters.run_string(interp, src)
                except interpreters.RunFailedError as e:
                    return str(e)
                return "ok"

        for name in ("math", "_tarvik"):
            interp = interpreters.create()
            try:
                print(name, "|", run(interp, "import " + name))
            finally:
                interpreters.destroy(interp)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stdout + out.stderr
    assert lines[0] == "math | ok"
    name, err = lines[1].split(" | ")
    assert name == "_tarvik"
    assert "ImportError" in err and err.endswith("module _tarvik does not support loading in subinterpreters")


def test_vector_results_are_capsule_owned_arrays():
    h = _tarvik.ZEBHeader(1, 1, 3, 1000.0, 0, 1.0)
    t = h.time()
    assert t.dtype == np.float64 and t.shape == (3,) and t.flags.c_contiguous and t.flags.writeable
    t[0] = 42.0  # writes only that buffer
    assert h.time()[0] == 0.0
    empty = h.time(2, 2)
    assert empty.dtype == np.float64 and empty.shape == (0,)
