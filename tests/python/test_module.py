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


@pytest.mark.parametrize("name", ["preprocessing", "utils"])
def test_submodules_are_entered_in_sys_modules(name):
    sub = getattr(_tarvik, name)
    assert sub.__name__ == "_tarvik." + name
    assert sys.modules["_tarvik." + name] is sub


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


def test_second_interpreter_refused():
    interpreters = pytest.importorskip("_interpreters")
    code = textwrap.dedent(
        """
        import _interpreters
        interp = _interpreters.create()
        try:
            err = _interpreters.run_string(interp, "import _tarvik")
        finally:
            _interpreters.destroy(interp)
        print("refused" if err is not None else "imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert "refused" in out.stdout, out.stdout + out.stderr


def test_vector_results_are_capsule_owned_arrays():
    h = _tarvik.ZEBHeader(1, 1, 3, 1000.0, 0, 1.0)
    t = h.time()
    assert t.dtype == np.float64 and t.shape == (3,) and t.flags.c_contiguous and t.flags.writeable
    t[0] = 42.0  # writes only that buffer
    assert h.time()[0] == 0.0
    empty = h.time(2, 2)
    assert empty.dtype == np.float64 and empty.shape == (0,)
