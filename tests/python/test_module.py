import importlib
import re
import shutil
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


def test_only_the_entry_point_is_exported():
    # The rest (the core, pocketfft, nanobind, the standard library's templates)
    # is bound inside the module: an exported symbol goes through the PLT and can
    # be interposed by another module's copy of it.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", "--format=posix", _tarvik.__file__],
                         capture_output=True, text=True, check=True)
    assert [line.split()[0] for line in out.stdout.splitlines()] == ["PyInit__tarvik"]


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



@pytest.fixture(scope="module")
def result_sources(tmp_path_factory):
    """The objects whose members hand result vectors out."""
    from _tarvik import ZEBDataset, ZEBHeader, ZEBLabels, ZEBScan

    labels = ZEBLabels([0, 1, 1, -1], ["healthy", "a"])
    data = np.arange(4 * 16, dtype=np.int8).reshape(4, 16)
    scan = ZEBScan.from_data(data, ZEBHeader(2, 2, 16, 100.0, 0, 1.0), starts=[0, 1, 2, 3], zeblabels=labels)
    path = str(tmp_path_factory.mktemp("results") / "s.h5zeb")
    scan.to_h5zeb(path)
    return {"labels": labels, "scan": scan, "dataset": ZEBDataset([scan]), "path": path,
            "signals": np.ones((3, 16), np.float32)}


# One result vector from each binding that hands vectors out, by the road it takes.
VECTOR_RESULTS = {
    "ZEBHeader.time": (lambda o: o["scan"].header.time(), np.float64),
    "ZEBScan.time": (lambda o: o["scan"].time(1), np.float64),
    "ZEBScan.timescale": (lambda o: o["scan"].timescale, np.float64),
    "ZEBScan.starts": (lambda o: o["scan"].starts, np.int32),
    "ZEBScan.psd freqs": (lambda o: o["scan"].psd(8, 4)[0], np.float32),
    "ZEBLabels._healthy_mask": (lambda o: o["labels"]._healthy_mask(), np.uint8),
    "ZEBLabels.to_binary": (lambda o: o["labels"].to_binary("a"), np.int8),
    "ZEBDataset.to_binary": (lambda o: o["dataset"].to_binary("a"), np.int8),
    "ZEBDataset.train_indices": (lambda o: o["dataset"].train_indices, np.int64),
    "ZEBDataset.handler_ids": (lambda o: o["dataset"].handler_ids, np.int32),
    "utils.kurt": (lambda o: _tarvik.utils.kurt(o["signals"]), np.float64),
    "utils.time_index": (lambda o: _tarvik.utils.time_index(0.0, 1.0, 5), np.float64),
    "utils.fft_spec": (lambda o: _tarvik.utils.fft_spec(o["signals"][0])[1], np.float64),
    "io.read_h5zeb starts": (lambda o: _tarvik.io.read_h5zeb(o["path"])[3], np.int32),
}


@pytest.mark.parametrize("name", VECTOR_RESULTS)
def test_every_vector_result_is_exported_without_a_copy(result_sources, name):
    # A copy on the way out would make numpy own the elements; the exported
    # array shows the buffer its capsule owns instead, a fresh one per call.
    make, dtype = VECTOR_RESULTS[name]
    a, b = make(result_sources), make(result_sources)
    assert isinstance(a, np.ndarray) and a.dtype == dtype and a.ndim == 1
    assert not a.flags.owndata and a.flags.writeable and a.flags.c_contiguous
    assert a.size > 0 and not np.shares_memory(a, b)


# ---- bools are no indices ------------------------------------------------------------
#
# Python's bool is an int and numpy's bool has __index__ up to numpy 2.2, yet
# True is no row, start or label.  Every argument that takes one refuses a bool
# exactly as it refuses bytes in its place (bytes being no integer either);
# where the argument converts in overload resolution, the error names the
# bool's type instead.


def _bool_roads(tmp_path):
    """Each road by which an index, a list of indices, starts or labels enter, as a call of one value."""
    from _tarvik import ZEBDataset, ZEBHeader, ZEBLabels, ZEBScan

    data = np.zeros((2, 8), np.int8)
    header = ZEBHeader(2, 1, 8, 100.0, 0, 1.0)  # one line of two A-scans

    def scan():
        return ZEBScan.from_data(data, header, zeblabels=ZEBLabels([0, 1], ["healthy", "a"]))

    def dataset():
        return ZEBDataset([scan(), scan()])

    def labels():
        return ZEBLabels([0, 1, 0], ["healthy", "a"])

    return {
        "ZEBLabels.__init__ labels": lambda v: ZEBLabels(v, ["healthy", "a"]),
        "ZEBLabels.from_dict labels": lambda v: ZEBLabels.from_dict({"labels": v}),
        "ZEBLabels.__getitem__": lambda v: labels()[v],
        "ZEBLabels.label_name": lambda v: labels().label_name(v),
        "ZEBLabels.take": lambda v: labels().take(v),
        "ZEBScan.from_data starts": lambda v: ZEBScan.from_data(data, header, starts=v),
        "ZEBScan.handler_from_data starts": lambda v: ZEBScan.handler_from_data(data, header, starts=v),
        "ZEBScan.starts": lambda v: setattr(scan(), "starts", v),
        "ZEBScan.set_labels": lambda v: scan().set_labels(v, ["healthy", "a"]),
        "ZEBScan.__getitem__ index": lambda v: scan()[v],
        "ZEBScan.__getitem__ column": lambda v: scan()[0, v],
        "ZEBScan.scan index": lambda v: scan().scan(v),
        "ZEBScan.scan column": lambda v: scan().scan(0, v),
        "ZEBScan.time": lambda v: scan().time(v),
        "ZEBScan._rectangle_select": lambda v: scan()._rectangle_select(0, 1, v, 2),
        "ZEBScan._rectangle_select_ip": lambda v: scan()._rectangle_select_ip(0, 1, v, 2),
        "ZEBHeader.time": lambda v: header.time(v, 4),
        "ZEBDataset.train_indices": lambda v: setattr(dataset(), "train_indices", v),
        "ZEBDataset.test_indices": lambda v: setattr(dataset(), "test_indices", v),
        "ZEBDataset.get_cube_X": lambda v: dataset().get_cube_X(v),
        "ZEBDataset.get_cube_Z": lambda v: dataset().get_cube_Z(v),
        "ZEBDataset.get_cube_V": lambda v: dataset().get_cube_V(v),
        "ZEBDataset.get_cube_labels": lambda v: dataset().get_cube_labels(v),
        "ZEBDataset._preprocess start": lambda v: dataset()._preprocess("gate", start=v, end=4),
        "preprocessing.gate start": lambda v: _tarvik.preprocessing.gate(np.zeros((2, 8), np.float32), v, 4),
        "io.write_h5zeb starts": lambda v: _tarvik.io.write_h5zeb(
            str(tmp_path / "s.h5zeb"), data, header, scan().zeblabels, starts=v),
    }


BOOL_ROADS = list(_bool_roads(None))
BOOL_VALUES = {
    "True": True,
    "numpy True": np.True_,
    "bool list": [True, False],
    "bool array": np.array([True, False]),
    "bool among ints": [0, True],
}


def _bytes_like(value):
    """`value` with every bool as bytes, in the same kind of container."""
    if isinstance(value, np.ndarray):
        return value.astype(bytes)
    if isinstance(value, list):
        return [_bytes_like(v) for v in value]
    if isinstance(value, np.bool_):
        return np.bytes_(b"%d" % value)
    return b"%d" % value if isinstance(value, bool) else value


def _raised(call, value):
    with pytest.raises(Exception) as info:
        call(value)
    return info.type, str(info.value)


# set_labels converts its labels in the body, where bytes are "bad cast"; a
# bool is refused in overload resolution, as ZEBLabels refuses one.
SET_LABELS_REFUSAL = (
    "set_labels(): incompatible function arguments. The following argument types are supported:\n"
    "    1. set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: collections.abc.Sequence[str]"
    " = []) -> None\n\nInvoked with types: _tarvik.ZEBScan, {}, list"
)


@pytest.mark.parametrize("value", BOOL_VALUES.values(), ids=BOOL_VALUES.keys())
@pytest.mark.parametrize("road", BOOL_ROADS)
def test_bools_are_refused_wherever_an_index_is_taken(tmp_path, road, value):
    call = _bool_roads(tmp_path)[road]
    got = _raised(call, value)
    if road == "ZEBScan.set_labels":
        assert got == (TypeError, SET_LABELS_REFUSAL.format(type(value).__name__))
        return
    like = _bytes_like(value)
    kind, message = _raised(call, like)
    head, sep, types = message.rpartition("Invoked with types: ")
    if sep:
        message = head + sep + re.sub(rf"\b{type(like).__name__}\b", type(value).__name__, types)
    assert got == (kind, message)
