"""ZEBDataset: pooling scans, tables, views, preprocessing, cube views, labels and files."""
import gc
import os

import h5py
import numpy as np
import pytest

import _tarvik
from _tarvik import ZEBDataset, ZEBScan
from _tarvik import preprocessing as pp
from factories import grid_fields, int8_signals, make_scan

UNSUPERVISED = "This dataset is unsupervised. Labels are not available."
# The grid of most scans here: 2 x 3 A-scans at 100 um per pixel.
GRID = grid_fields(2, 3, resolution=100.0)


@pytest.fixture
def pair():
    # Two cubes of different grids and lengths; "crack" has a different value in each.
    a = make_scan(int8_signals(6, 8, seed=1), GRID, labels=[0, 1, 0, 1, 1, 0])
    b = make_scan(int8_signals(2, 5, seed=2), grid_fields(1, 2, resolution=250.0), labels=[2, 1],
                  names=("healthy", "void", "crack"))
    return a, b


@pytest.fixture
def ds(pair):
    return ZEBDataset(list(pair), pad_value=-3.0)


def test_construction_pads_pools_and_fills_tables(pair, ds):
    a, b = pair
    assert ds.num_samples == 8 and ds.maxlen == 8
    assert ds.X.dtype == np.float32 and ds.X.shape == (8, 8)
    np.testing.assert_array_equal(ds.X[:6], a.data.astype(np.float32))
    np.testing.assert_array_equal(ds.X[6:, :5], b.data.astype(np.float32))
    assert (ds.X[6:, 5:] == -3.0).all()
    assert ds.pad_value == -3.0
    assert ds.cube_shapes == [(2, 3), (1, 2)]
    assert ds.cube_resolutions == [100.0, 250.0]
    assert ds.scanlens == [8, 5]
    assert ds.unsupervised is False
    np.testing.assert_array_equal(ds.train_indices, np.arange(8))
    assert ds.train_indices.dtype == np.int64
    assert ds.test_indices.shape == (0,) and ds.test_indices.dtype == np.int64
    assert ds.shuffled is False
    assert ds.num_features is None and ds.Z is None and ds.V is None


def test_labels_are_merged_by_name(ds):
    expected = ["healthy", "crack", "healthy", "crack", "crack", "healthy", "crack", "void"]
    assert [ds.labels.label_name(i) for i in range(8)] == expected
    assert sorted(ds.dataset_label_names) == ["crack", "healthy", "void"]
    assert ds.dataset_label_names[0] == "healthy"
    assert ds.class_distribution() == {"crack": 4, "healthy": 3, "void": 1}
    assert ds.num_classes == 3


def test_keywords_and_lazy_scans_join(tmp_path, pair):
    path = str(tmp_path / "a.h5zeb")
    pair[0].to_h5zeb(path)
    lazy = ZEBScan(path, mmap=True)
    d = ZEBDataset(handlers=(lazy, pair[1]), pad_value=1.5, unsupervised=None)
    np.testing.assert_array_equal(d.X[:6], pair[0].data.astype(np.float32))
    assert d.pad_value == 1.5


@pytest.mark.parametrize(
    "flag, labeled, unsupervised",
    [
        (None, (True, True), False),
        (None, (True, False), True),
        (None, (False, False), True),
        (True, (True, True), True),
        (False, (True, True), False),
    ],
)
def test_supervision_rule(flag, labeled, unsupervised):
    scans = [make_scan(int8_signals(6, 8), GRID, labels=[0, 1, 0, 1, 0, 1] if l else None) for l in labeled]
    d = ZEBDataset(scans, unsupervised=flag)
    assert d.unsupervised is unsupervised
    assert (d.labels is None) == unsupervised


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (([],), {}, ValueError, "ZEBDataset must be initialized with at least one ZEBHandler."),
        ((None,), {"unsupervised": False}, ValueError,
         "Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels."),
        ((None,), {"unsupervised": 1}, TypeError, "incompatible function arguments"),
        (([1],), {}, TypeError, "incompatible function arguments"),
        ((5,), {}, TypeError, "incompatible function arguments"),
        ((None,), {"pad_value": "x"}, TypeError, "incompatible function arguments"),
    ],
)
def test_construction_errors(args, kwargs, exc, message):
    if args == (None,):
        args = ([make_scan(int8_signals(6, 8), GRID, labels=[0, 1, 0, 1, 0, 1]), make_scan(int8_signals(6, 8), GRID)],)
    with pytest.raises(exc) as info:
        ZEBDataset(*args, **kwargs)
    if exc is TypeError:
        assert message in str(info.value)
    else:
        assert str(info.value) == message


def test_unsupervised_label_members_raise(pair):
    d = ZEBDataset(list(pair), unsupervised=True)
    assert d.labels is None
    calls = [
        lambda: d.dataset_label_names,
        lambda: d.num_classes,
        d.class_distribution,
        lambda: d.to_binary(1),
        d.to_one_hot,
        lambda: d._relabel({1: 0}),
        lambda: d.get_cube_labels(0),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == UNSUPERVISED


def test_x_view_is_writable_zero_copy_and_keeps_dataset_alive(ds):
    v = ds.X
    assert v.flags.writeable and v.flags.c_contiguous
    assert np.shares_memory(v, ds.X)
    v[7, 0] = 99.0
    assert ds.get_cube_X(1)[0, 1, 0] == 99.0
    w = ZEBDataset([make_scan(int8_signals(6, 8), GRID)]).X
    gc.collect()
    assert w.shape == (6, 8)
    w[...] = 1.0  # the dataset is still alive behind the view


def test_writes_through_x_reach_preprocess(ds):
    ds.X[...] = 2.0
    ds._preprocess("normalize", mode="max")
    assert (ds.X == 1.0).all()


def test_preprocess_replaces_x_and_old_view_keeps_old_values(ds):
    old = ds.X
    before = old.copy()
    ds._preprocess("gate", start=2, end=6)
    assert ds.maxlen == 4 and ds.X.shape == (8, 4)
    np.testing.assert_array_equal(ds.X, before[:, 2:6])
    np.testing.assert_array_equal(old, before)
    assert not np.shares_memory(old, ds.X)
    old[...] = 5.0
    np.testing.assert_array_equal(ds.X, before[:, 2:6])


STRATEGIES = [
    ("lp", {"cutoff": 10.0, "fs": 100.0}, lambda x: pp.lp(x, 10.0, 100.0)),
    ("bp", {"cutoff_low": 5.0, "cutoff_high": 20.0, "fs": 100.0}, lambda x: pp.bp(x, 5.0, 20.0, 100.0)),
    ("normalize", {}, lambda x: pp.normalize(x, "minmax")),
    ("normalize", {"mode": "zscore"}, lambda x: pp.normalize(x, "zscore")),
    ("savgol", {"window_length": 7, "polyorder": 3}, lambda x: pp.savgol(x, 7, 3)),
    ("medfilt", {"kernel_size": 5}, lambda x: pp.medfilt(x, 5)),
    ("gate", {"start": 10, "end": 60}, lambda x: pp.gate(x, 10, 60)),
    ("detrend", {}, pp.detrend),
    ("envelope", {}, pp.envelope),
    ("moving_average", {"window": 3}, lambda x: pp.moving_average(x, 3)),
]


@pytest.mark.parametrize("strategy, kwargs, direct", STRATEGIES, ids=[f"{s}-{k}" for s, k, _ in STRATEGIES])
def test_each_strategy_equals_the_primitive(strategy, kwargs, direct):
    d = ZEBDataset([make_scan(int8_signals(6, 96, seed=4), GRID)])
    expected = direct(d.X.copy())
    d._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(d.X, expected)
    assert d.maxlen == expected.shape[1]


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("lp",), {}, ValueError, "'cutoff' and 'fs' are required for 'lp'."),
        (("bp",), {"cutoff_low": 1.0, "fs": 10.0}, ValueError,
         "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."),
        (("sharpen",), {}, ValueError, "Unknown preprocess strategy: sharpen"),
        (("medfilt",), {"kernel_size": -1}, TypeError, None),
        ((1,), {}, TypeError, None),
    ],
)
def test_preprocess_errors_leave_x(ds, args, kwargs, exc, message):
    view = ds.X
    before = view.copy()
    with pytest.raises(exc) as info:
        ds._preprocess(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    np.testing.assert_array_equal(ds.X, before)
    assert np.shares_memory(view, ds.X)


@pytest.mark.parametrize("name", ["Z", "V"])
def test_z_and_v_setters_copy_and_views_survive(ds, name):
    source = np.arange(24, dtype=np.float32).reshape(8, 3)
    setattr(ds, name, source)
    first = getattr(ds, name)
    np.testing.assert_array_equal(first, source)
    assert not np.shares_memory(first, source)
    source[...] = -1.0
    assert first[0, 1] == 1.0
    first[0, 0] = 42.0  # writable, and the dataset sees it
    assert getattr(ds, name)[0, 0] == 42.0
    assert np.shares_memory(first, getattr(ds, name))
    if name == "Z":
        assert ds.num_features == 3
    # Replacing keeps the old view on its own buffer.
    setattr(ds, name, np.full((8, 2), 7.0, dtype=np.float32))
    assert first[0, 0] == 42.0 and first.shape == (8, 3)
    assert not np.shares_memory(first, getattr(ds, name))
    first[...] = 0.0
    assert (getattr(ds, name) == 7.0).all()
    setattr(ds, name, None)
    assert getattr(ds, name) is None
    assert first[1, 0] == 0.0


def test_z_setter_accepts_read_only_and_converts_other_arrays(ds):
    ro = np.ones((8, 2), dtype=np.float32)
    ro.flags.writeable = False
    ds.Z = ro
    np.testing.assert_array_equal(ds.Z, ro)
    ds.Z = np.arange(16, dtype=np.float64).reshape(2, 8).T  # float64, not C-contiguous
    np.testing.assert_array_equal(ds.Z, np.arange(16).reshape(2, 8).T)
    assert ds.Z.dtype == np.float32
    for other in (np.arange(16, dtype=">f4").reshape(8, 2), np.arange(16, dtype=np.longdouble).reshape(8, 2)):
        ds.V = other  # big-endian as h5py reads it, longdouble
        assert ds.V.dtype == np.float32
        np.testing.assert_array_equal(ds.V, np.arange(16).reshape(8, 2))
    with pytest.raises(TypeError):
        ds.V = np.ones((8, 2), dtype=np.complex64)
    with pytest.raises(TypeError):
        ds.Z = np.ones(8, dtype=np.float32)
    ds.Z = None
    assert ds.num_features is None
    with pytest.raises(RuntimeError) as info:
        ds.get_cube_Z(0)
    assert str(info.value) == "Z has not been built yet."


def test_cube_getters_follow_grid_order(ds):
    ds.Z = np.arange(16, dtype=np.float32).reshape(8, 2)
    ds.V = np.arange(8, dtype=np.float32).reshape(8, 1) * 10
    X = ds.X
    labels = ds.labels.labels
    for c, (offset, (nlines, cols)) in enumerate(zip([0, 6], ds.cube_shapes)):
        cx, cz, cv, cl = ds.get_cube_X(c), ds.get_cube_Z(c), ds.get_cube_V(c), ds.get_cube_labels(c)
        assert cx.shape == (nlines, cols, 8) and cx.dtype == np.float32
        assert cz.shape == (nlines, cols, 2) and cv.shape == (nlines, cols, 1)
        assert cl.shape == (nlines, cols) and cl.dtype == np.int8
        for line in range(nlines):
            for col in range(cols):
                row = offset + line * cols + col
                np.testing.assert_array_equal(cx[line, col], X[row])
                np.testing.assert_array_equal(cz[line, col], ds.Z[row])
                np.testing.assert_array_equal(cv[line, col], ds.V[row])
                assert cl[line, col] == labels[row]
    cube = ds.get_cube_X(0)
    cube[...] = 0.0  # a fresh copy
    assert not (ds.X[:6] == 0.0).all()


TO_BINARY_REFUSAL = (
    "to_binary(): incompatible function arguments. The following argument types are supported:\n"
    "    1. to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]\n\n"
    "Invoked with types: _tarvik.ZEBDataset, {}"
)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda d: d.get_cube_X(2), IndexError, "cube index out of range"),
        (lambda d: d.get_cube_labels(-1), IndexError, "cube index out of range"),
        (lambda d: d.get_cube_Z(0), RuntimeError, "Z has not been built yet."),
        (lambda d: d.get_cube_V(0), RuntimeError, "V has not been set."),
        (lambda d: d.get_cube_X(2**31), TypeError, None),
        (lambda d: d.get_cube_X(idx=0), TypeError, None),
        (lambda d: d.save(path="x.h5zebd"), TypeError, None),
        (lambda d: d.save("x.h5zeb"), ValueError, "Path must end with .h5zebd"),
        (lambda d: setattr(d, "shuffled", 1), TypeError, None),
        (lambda d: setattr(d, "train_indices", None), TypeError, None),
        (lambda d: d._relabel([(1, 0)]), TypeError, None),
        (lambda d: d._relabel({"nope": 0}), IndexError, "Label name not found: nope"),
        (lambda d: d._relabel({1.5: 0}), RuntimeError, "bad cast"),
        (lambda d: d._relabel({1: None}), RuntimeError, "bad cast"),
        (lambda d: d._relabel({2**70: 0}), RuntimeError, "bad cast"),
        (lambda d: d.to_binary(1.5), TypeError, None),
        (lambda d: d.to_binary(300), TypeError, None),
        # A bool is no label value, although Python counts it as an int.
        (lambda d: d._relabel({True: 0}), RuntimeError, "bad cast"),
        (lambda d: d._relabel({2: False}), RuntimeError, "bad cast"),
        (lambda d: d._relabel({np.True_: 0}), RuntimeError, "bad cast"),
        (lambda d: d.to_binary(True), TypeError, TO_BINARY_REFUSAL.format("bool")),
        (lambda d: d.to_binary(np.True_), TypeError, TO_BINARY_REFUSAL.format("bool")),
        (lambda d: d.to_binary(positive_label=False), TypeError,
         TO_BINARY_REFUSAL.format("kwargs = { positive_label: bool }")),
    ],
)
def test_member_errors(ds, call, exc, message):
    before_labels = ds.labels.labels.copy()
    with pytest.raises(exc) as info:
        call(ds)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    np.testing.assert_array_equal(ds.labels.labels, before_labels)
    assert ds.shuffled is False


def test_spatial_records_and_cube_tables():
    d = ZEBDataset([make_scan(int8_signals(20, 8), grid_fields(4, 5, resolution=100.0)),
                    make_scan(int8_signals(6, 8), grid_fields(2, 3, resolution=500.0))])
    sp = d.spatial
    assert isinstance(sp, np.recarray)
    assert sp.dtype.names == ("idx", "x", "y")
    assert sp.dtype["idx"] == np.int32 and sp.dtype["x"] == np.float32 and sp.dtype["y"] == np.float32
    assert len(sp) == d.num_samples == 26
    j = np.arange(20)
    np.testing.assert_allclose(sp.x[:20], (j % 5) * 0.1, rtol=1e-6)
    np.testing.assert_allclose(sp.y[:20], (j // 5) * 0.1, rtol=1e-6)
    j = np.arange(6)
    np.testing.assert_allclose(sp.x[20:], (j % 3) * 0.5, rtol=1e-6)
    np.testing.assert_allclose(sp.y[20:], (j // 3) * 0.5, rtol=1e-6)
    np.testing.assert_array_equal(sp.idx, [0] * 20 + [1] * 6)
    ids = d.handler_ids
    assert ids.dtype == np.int32
    np.testing.assert_array_equal(ids, sp.idx)
    assert d.cube_counts == {0: 20, 1: 6}


def test_label_operations(ds):
    np.testing.assert_array_equal(ds.to_binary("crack"), ds.to_binary(ds.labels.name_to_value("crack")))
    crack = ds.labels.name_to_value("crack")
    expected = np.where(ds.labels.labels == crack, 1, 0).astype(np.int8)
    np.testing.assert_array_equal(ds.to_binary("crack"), expected)
    one_hot = ds.to_one_hot()
    assert one_hot.dtype == np.float32 and one_hot.shape == (8, 3)
    np.testing.assert_array_equal(one_hot.argmax(axis=1), ds.labels.labels)


def test_relabel_and_reference_labels_change_the_dataset(ds):
    ref = ds.labels
    view = ref.labels
    ds._relabel({"void": "crack"})
    assert ds.class_distribution() == {"crack": 5, "healthy": 3}
    assert ref.class_distribution() == ds.class_distribution()
    np.testing.assert_array_equal(view, ds.labels.labels)  # edited in place
    ref.clean_labels()
    assert ds.dataset_label_names == ["healthy", "crack"]
    assert ds.num_classes == 2


def test_labels_reference_keeps_dataset_alive(pair):
    ref = ZEBDataset(list(pair)).labels
    gc.collect()
    assert ref.label_name(0) == "healthy"


def test_indices_setters(ds):
    ds.train_indices = [5, 1, 5]
    np.testing.assert_array_equal(ds.train_indices, [5, 1, 5])
    got = ds.train_indices
    got[0] = 0
    np.testing.assert_array_equal(ds.train_indices, [5, 1, 5])
    ds.test_indices = np.arange(6, dtype=np.int64)[::-1]
    np.testing.assert_array_equal(ds.test_indices, [5, 4, 3, 2, 1, 0])
    ds.test_indices = np.arange(12, dtype=np.int64).reshape(3, 4).T  # rank 2, not contiguous
    np.testing.assert_array_equal(ds.test_indices, np.arange(12).reshape(3, 4).T.ravel())
    ds.train_indices = [-7, 100]  # stored unchecked
    np.testing.assert_array_equal(ds.train_indices, [-7, 100])
    ds.shuffled = True
    assert ds.shuffled is True


def read_only(a):
    a.flags.writeable = False
    return a


def memory_mapped(tmp_path, values):
    np.save(tmp_path / "i.npy", np.array(values, dtype=np.int64))
    return np.load(tmp_path / "i.npy", mmap_mode="r")


I64_MAX, I64_MIN = 2**63 - 1, -(2**63)

# Every integer form numpy users pass, with the values it stands for.
INDEX_FORMS = [
    ("read-only int64", lambda t: read_only(np.array([4, 0, 7])), [4, 0, 7]),
    ("broadcast_to", lambda t: np.broadcast_to(np.int64(3), (4,)), [3, 3, 3, 3]),
    ("memory-mapped np.load", lambda t: memory_mapped(t, [2, 9, 1]), [2, 9, 1]),
    ("int32", lambda t: np.array([5, -1, 2], np.int32), [5, -1, 2]),
    ("uint8", lambda t: np.array([255, 0], np.uint8), [255, 0]),
    (">i8 reversed", lambda t: np.arange(5, dtype=">i8")[::-1], [4, 3, 2, 1, 0]),
    ("int16 rank 2 Fortran", lambda t: np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)),
     [0, 1, 2, 3, 4, 5]),
    ("uint64 at int64 max", lambda t: np.array([I64_MAX, 0], np.uint64), [I64_MAX, 0]),
    ("rank 0", lambda t: np.array(6, np.int32), [6]),
    ("empty int array", lambda t: np.zeros(0, np.int64), []),
    ("numpy integers", lambda t: [np.int64(5), np.int32(1), np.uint16(7)], [5, 1, 7]),
    ("mixed list", lambda t: [np.uint64(I64_MAX), I64_MIN, 0], [I64_MAX, I64_MIN, 0]),
    ("range", lambda t: range(2, 5), [2, 3, 4]),
    ("object array", lambda t: np.array([1, 2**40], dtype=object), [1, 2**40]),
    ("empty tuple", lambda t: (), []),
]


@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
@pytest.mark.parametrize("make, expected", [f[1:] for f in INDEX_FORMS], ids=[f[0] for f in INDEX_FORMS])
def test_index_setters_take_every_integer_form(tmp_path, ds, name, make, expected):
    value = make(tmp_path)
    setattr(ds, name, value)
    got = getattr(ds, name)
    assert got.dtype == np.int64 and got.tolist() == expected
    np.testing.assert_array_equal(got, np.ravel(np.asarray(value, dtype=object)).astype(np.int64))


RANGE_MSG = "{}: values must be integers from -9223372036854775808 to 9223372036854775807"


@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
@pytest.mark.parametrize(
    "value, exc",
    [
        ([1.0, 2.0], TypeError),
        ([1, np.float64(2.0)], TypeError),
        (np.array([1.0, 2.0]), TypeError),
        (np.array([], dtype=np.float64), TypeError),
        ([True, False], TypeError),
        (np.array([True, False]), TypeError),
        ([np.True_], TypeError),
        ([1, np.False_], TypeError),
        (np.array([2, np.True_], dtype=object), TypeError),
        (np.array([1 + 0j]), TypeError),
        (["1"], TypeError),
        ("12", TypeError),
        (np.array([1, None], dtype=object), TypeError),
        ([I64_MAX + 1], OverflowError),
        ([0, I64_MIN - 1], OverflowError),
        ([np.uint64(I64_MAX + 1)], OverflowError),
        (np.array([0, I64_MAX + 1], np.uint64), OverflowError),
    ],
    ids=["floats", "numpy float", "float array", "empty float array", "bools", "bool array", "numpy bool",
         "numpy bool among ints", "numpy bool in object array",
         "complex array", "str items", "str", "object None", "int64 max+1", "int64 min-1", "numpy uint64 max+1",
         "uint64 array"],
)
def test_index_setters_refuse_floats_and_out_of_range_values(ds, name, value, exc):
    setattr(ds, name, [1, 2])
    with pytest.raises(exc) as info:
        setattr(ds, name, value)
    if exc is OverflowError:
        assert str(info.value) == RANGE_MSG.format(name)
    else:
        assert "incompatible function arguments" in str(info.value)
    assert getattr(ds, name).tolist() == [1, 2]


def test_copy_is_deep(ds):
    ds.Z = np.zeros((8, 2), dtype=np.float32)
    c = ds.copy()
    assert isinstance(c, ZEBDataset)
    c.X[...] = 0.0
    c.Z[...] = 1.0
    c._relabel({"void": "crack"})
    assert not (ds.X == 0.0).all() and (ds.Z == 0.0).all()
    assert "void" in ds.class_distribution()


def test_save_load_round_trip_and_file_layout(tmp_path, ds):
    ds.Z = np.arange(16, dtype=np.float32).reshape(8, 2)
    ds.V = np.ones((8, 3), dtype=np.float32)
    ds.train_indices = [1, 2]
    ds.shuffled = True
    path = str(tmp_path / "set.h5zebd")
    ds.save(path)
    with h5py.File(path, "r") as f:
        expected = {
            "X": (np.float32, (8, 8)),
            "labels": (np.int8, (8,)),
            "cube_shapes": (np.int32, (2, 2)),
            "cube_resolutions": (np.float64, (2,)),
            "scanlens": (np.int32, (2,)),
            "unsupervised": (np.uint8, ()),
            "Z": (np.float32, (8, 2)),
            "V": (np.float32, (8, 3)),
        }
        for name, (dtype, shape) in expected.items():
            assert f[name].dtype == dtype and f[name].shape == shape, name
        np.testing.assert_array_equal(f["X"][...], ds.X)
        np.testing.assert_array_equal(f["labels"][...], ds.labels.labels)
        np.testing.assert_array_equal(f["cube_shapes"][...], [[2, 3], [1, 2]])
        assert [n.decode() if isinstance(n, bytes) else n for n in f["label_names"][...]] == ds.dataset_label_names
    back = ZEBDataset.load(path=path)
    np.testing.assert_array_equal(back.X, ds.X)
    np.testing.assert_array_equal(back.Z, ds.Z)
    np.testing.assert_array_equal(back.V, ds.V)
    np.testing.assert_array_equal(back.labels.labels, ds.labels.labels)
    assert back.dataset_label_names == ds.dataset_label_names
    assert back.cube_shapes == ds.cube_shapes and back.scanlens == ds.scanlens
    assert back.cube_resolutions == ds.cube_resolutions
    assert back.pad_value == 0.0 and back.shuffled is False
    np.testing.assert_array_equal(back.train_indices, np.arange(8))
    assert back.test_indices.size == 0


NO_TABLES = "This dataset has no cube tables. Spatial records are not available."


def file_x_alone(f):
    f["X"] = np.arange(24, dtype=np.float32).reshape(6, 4)


def file_x_and_labels(f):
    file_x_alone(f)
    f["labels"] = np.array([0, 1, 1, 0, -1, 1], dtype=np.int8)
    f["label_names"] = np.array([b"healthy", b"crack"], dtype="S7")


def file_x_partly_written(f):
    # Created by shape and filled in part: 8 MB declared, two chunks written; the
    # others read as the fill value.
    x = f.create_dataset("X", shape=(2000, 1000), dtype=np.float32, chunks=(1, 1000), compression="gzip",
                         fillvalue=-1.5)
    x[3:5] = np.arange(2000, dtype=np.float32).reshape(2, 1000) % 10
    f["cube_shapes"] = np.array([[40, 50]], dtype=np.int32)
    f["cube_resolutions"] = np.array([10.0])
    f["scanlens"] = np.array([1000], dtype=np.int32)


@pytest.mark.parametrize("read", [ZEBDataset.load, _tarvik.io.read_h5zebd], ids=["load", "io.read_h5zebd"])
@pytest.mark.parametrize(
    "write, labels, shapes",
    [(file_x_alone, None, []), (file_x_and_labels, [0, 1, 1, 0, -1, 1], []),
     (file_x_partly_written, None, [(40, 50)])],
    ids=["X alone", "X and labels", "X partly written"],
)
def test_load_accepts_every_file_shape_the_format_allows(tmp_path, read, write, labels, shapes):
    path = tmp_path / "set.h5zebd"
    with h5py.File(path, "w") as f:
        write(f)
    with h5py.File(path, "r") as f:
        expected = f["X"][()]
    d = read(str(path))
    np.testing.assert_array_equal(d.X, expected)
    assert (d.labels is None) == (labels is None) and d.unsupervised is False
    if labels is not None:
        assert d.labels.labels.tolist() == labels and d.dataset_label_names == ["healthy", "crack"]
    assert d.cube_shapes == shapes
    np.testing.assert_array_equal(d.train_indices, np.arange(len(expected)))
    if shapes:
        assert d.get_cube_X(0).shape == (40, 50, 1000) and len(d.spatial) == 2000
        return
    # Without cube tables the members that need them refuse.
    assert d.cube_resolutions == [] and d.scanlens == [] and d.cube_counts == {}
    for member in ("spatial", "handler_ids"):
        with pytest.raises(RuntimeError) as e:
            getattr(d, member)
        assert str(e.value) == NO_TABLES
    labels_error = (IndexError, "cube index out of range") if labels else (RuntimeError, UNSUPERVISED)
    for call, (exc, msg) in [(d.get_cube_X, (IndexError, "cube index out of range")),
                             (d.get_cube_labels, labels_error)]:
        with pytest.raises(exc) as e:
            call(0)
        assert str(e.value) == msg


# X, Z and V stored as float64 load each value as numpy rounds it to float32
# when that is finite (HDF5 made every value beyond the largest float32
# infinite, also those that round to it); NaN and infinities stay what they
# are, values below the smallest float32 become 0 or a subnormal, as in numpy.
# (Finite values beyond float32 are refused: test_untrusted_files.)
FLOAT64_MATRIX = np.array([[1 / 3, -2.5e-40, 3.4028235e38, -3.4028235e38], [np.nan, np.inf, -np.inf, 1e-320],
                           [0.1, -0.0, 2.0**-149, 6.0]] * 2)


@pytest.mark.parametrize("read", [ZEBDataset.load, _tarvik.io.read_h5zebd], ids=["load", "io.read_h5zebd"])
@pytest.mark.parametrize("layout", [{}, dict(chunks=(4, 3)), dict(chunks=(4, 3), compression="gzip"),
                                    dict(chunks=(4, 3), compression="gzip", shuffle=True, fletcher32=True)],
                         ids=["contiguous", "in chunks", "deflated", "behind shuffle and fletcher32"])
def test_float64_matrices_load_as_numpy_rounds_them(tmp_path, read, layout):
    path = tmp_path / "set.h5zebd"
    with h5py.File(path, "w") as f:
        stored = {name: f.create_dataset(name, data=FLOAT64_MATRIX, **layout)[()] for name in ("X", "Z", "V")}
    d = read(str(path))
    for name, got in [("X", d.X), ("Z", d.Z), ("V", d.V)]:
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, stored[name].astype(np.float32), err_msg=name)


FILE_LABELS = [0, 1, 2, 1]

# Every member of a dataset by which a stored name becomes a str.
NAME_SURFACES = {
    "dataset_label_names": lambda d: d.dataset_label_names,
    "class_distribution": lambda d: d.class_distribution(),
}


@pytest.mark.parametrize("surface", NAME_SURFACES)
@pytest.mark.parametrize("read", [ZEBDataset.load, _tarvik.io.read_h5zebd], ids=["load", "io.read_h5zebd"])
@pytest.mark.parametrize(
    "k, bad, detail",
    [
        (1, b"c\xffk", "byte 0xff in position 1: invalid start byte"),
        (2, b"\xc3(", "byte 0xc3 in position 0: invalid continuation byte"),
    ],
)
def test_stored_names_that_are_not_utf8_raise_a_decode_error_naming_the_entry(tmp_path, surface, read, k, bad,
                                                                              detail):
    names = [b"healthy", b"a", b"b"]
    names[k] = bad
    path = tmp_path / "names.h5zebd"
    with h5py.File(path, "w") as f:
        f["X"] = np.zeros((4, 3), dtype=np.float32)
        f["labels"] = np.array(FILE_LABELS, dtype=np.int8)
        f["label_names"] = np.array(names, dtype="S")
    d = read(str(path))
    with pytest.raises(UnicodeDecodeError) as e:
        NAME_SURFACES[surface](d)
    assert type(e.value) is UnicodeDecodeError
    assert str(e.value) == f"'utf-8' codec can't decode {detail} in label_names[{k}]"
    assert e.value.object == bad
    # The dataset is intact and the names that decode still convert.
    good = 3 - k
    assert d.labels.labels.tolist() == FILE_LABELS and d.num_samples == 4
    assert d.labels.label_name_val(good) == names[good].decode()


def test_load_errors(tmp_path):
    with pytest.raises(ValueError) as info:
        ZEBDataset.load(str(tmp_path / "x.h5"))
    assert str(info.value) == "Path must end with .h5zebd"
    with pytest.raises(RuntimeError):
        ZEBDataset.load(str(tmp_path / "missing.h5zebd"))


def test_convert_from_paths_reads_back_what_it_wrote(tmp_path, pair):
    paths = []
    for i, s in enumerate(pair):
        paths.append(str(tmp_path / f"s{i}.h5zeb"))
        s.to_h5zeb(paths[-1])
    out = str(tmp_path / "all.h5zebd")
    d = ZEBDataset.convert_from_paths(input_paths=paths, output_path=out, pad_value=-1.0, unsupervised=None)
    assert os.path.exists(out)
    assert d.pad_value == 0.0
    assert d.num_samples == 8 and d.maxlen == 8
    assert (d.X[6:, 5:] == -1.0).all()
    direct = ZEBDataset(list(pair), pad_value=-1.0)
    np.testing.assert_array_equal(d.X, direct.X)
    assert d.class_distribution() == direct.class_distribution()
    with pytest.raises(ValueError) as info:
        ZEBDataset.convert_from_paths(paths, str(tmp_path / "all.h5"))
    assert str(info.value) == "Output path must end with .h5zebd"
    with pytest.raises(TypeError):
        ZEBDataset.convert_from_paths("abc", out)


def test_class_surface():
    assert ZEBDataset.__mro__[1:] == (object,) or ZEBDataset.__bases__[0].__name__ == "nb_object"
    members = ["__init__", "load", "save", "copy", "X", "labels", "Z", "V", "unsupervised", "pad_value",
               "num_samples", "num_features", "maxlen", "num_classes", "cube_shapes", "cube_resolutions",
               "scanlens", "train_indices", "test_indices", "shuffled", "spatial", "dataset_label_names",
               "handler_ids", "cube_counts", "convert_from_paths", "_preprocess", "get_cube_X", "get_cube_Z",
               "get_cube_V", "get_cube_labels", "class_distribution", "to_binary", "to_one_hot", "_relabel"]
    own = [n for n in ZEBDataset.__dict__ if not n.startswith("__") or n == "__init__"]
    assert [n for n in own if n in members] == members
