"""ZEBScan: construction, properties, views and copies, row access, lazy
opening, time axes, label replacement, and the order of its members."""

import math
from functools import partial

import numpy as np
import pytest

import factories
from _tarvik import ZEBHeader, ZEBLabels, ZEBScan

NLINES, COLS, SCANLEN = 2, 3, 4
N = NLINES * COLS
# Every sample tells its row and column, so a wrong row cannot pass unnoticed.
DATA = (np.arange(N)[:, None] * 10 + np.arange(SCANLEN)[None, :] - 30).astype(np.int8)
LABELS = [0, 1, 2, -1, 1, 0]
NAMES = ["healthy", "crack", "void"]
STARTS = [5, -1, 0, 3, 2, 1]

LABELS_MSG = "Length of labels must match the number of scans (nlines * cols)."
STARTS_MSG = "Length of starts must match the number of scans (nlines * cols)."
MISMATCH_MSG = "Data mismatch with header."
INDEX_MSG = "scan index out of range"
NAMES_MSG = "Length of label_names must be greater than the maximum label index."
INT8_MSG = "{}: values must be integers from -128 to 127"

HEADER = dict(scanspline=COLS, nlines=NLINES, scanlen=SCANLEN, samplerate=250.0, tzero=-8, resolution=1.5,
              cellid="c1", downsample_factor=2)

# The header and scan of the reference values above; keywords replace header
# fields, or (for the scan) its data, starts, labels or names.
make_header = partial(factories.make_header, HEADER)
make_scan = partial(factories.make_scan, data=DATA, fields=HEADER, starts=STARTS, labels=LABELS, names=NAMES)


def raises(exc, message, call):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    assert str(e.value) == message
    return e.value


def state(s):
    """Everything a scan holds, as plain values (reads the signals)."""
    return (s.data.copy(), s.header.to_json(), s.labels.copy(), s.label_names,
            None if s.starts is None else s.starts.tolist(), s.path)


def assert_state(s, expected):
    data, header, labels, names, starts, path = expected
    np.testing.assert_array_equal(s.data, data)
    assert s.header.to_json() == header
    np.testing.assert_array_equal(s.labels, labels)
    assert s.label_names == names
    assert (None if s.starts is None else s.starts.tolist()) == starts
    assert s.path == path


@pytest.fixture
def scan_file(tmp_path):
    path = tmp_path / "scan.h5zeb"
    make_scan().to_h5zeb(str(path))
    return str(path)


@pytest.fixture
def lazy(scan_file):
    s = ZEBScan(scan_file, mmap=True)
    assert not s.loaded
    return s


# ---- the default scan ----------------------------------------------------------------------------


def test_default_scan():
    s = ZEBScan()
    assert len(s) == 0 and s.loaded and s.path == "" and s.starts is None
    assert s.data.shape == (0, 0) and s.data.dtype == np.int8
    assert s.labels.shape == (0,) and s.labels.dtype == np.int8
    assert s.label_names == [] and len(s.zeblabels) == 0
    assert s.header == ZEBHeader()
    assert s.shape == (0, 0) and s.nlines == 0 and s.cols == 0 and s.scanlen == 0
    assert s.samplerate == 0.0 and s.downsample_factor == 1
    assert math.isinf(s.samplespacing) and s.samplespacing > 0
    ts = s.timescale
    assert ts.dtype == np.float64 and ts.shape == (0,)
    assert s.time(3).shape == (0,)
    raises(IndexError, INDEX_MSG, lambda: s[0])
    raises(IndexError, INDEX_MSG, lambda: s[-1])
    assert s[0:3].shape == (0, 0)


# ---- from_data and handler_from_data -------------------------------------------------------------

FACTORIES = pytest.mark.parametrize("factory", ["from_data", "handler_from_data"])


@FACTORIES
def test_from_data_builds_the_scan(factory):
    data = DATA.copy()
    zl = ZEBLabels(LABELS, NAMES)
    s = getattr(ZEBScan, factory)(data, make_header(), starts=STARTS, zeblabels=zl)
    assert s.loaded and s.path == "" and len(s) == N
    np.testing.assert_array_equal(s.data, DATA)
    assert s.header == make_header()
    np.testing.assert_array_equal(s.labels, LABELS)
    assert s.label_names == NAMES and s.starts.tolist() == STARTS
    # Everything was copied in: the caller's objects stay independent.
    data[:] = 0
    zl.labels[:] = 1
    np.testing.assert_array_equal(s.data, DATA)
    np.testing.assert_array_equal(s.labels, LABELS)
    assert not np.shares_memory(s.data, data)


@FACTORIES
def test_from_data_default_labels(factory):
    s = getattr(ZEBScan, factory)(data=DATA, header=make_header())
    np.testing.assert_array_equal(s.labels, [-1] * N)
    assert s.label_names == ["healthy"] and s.starts is None and s.path == ""


@pytest.mark.parametrize(
    "data",
    [np.asfortranarray(DATA), DATA[:, ::-1].copy()[:, ::-1], DATA.tolist()],
    ids=["fortran", "reversed columns", "nested list"],
)
def test_from_data_any_layout(data):
    np.testing.assert_array_equal(ZEBScan.from_data(data, make_header()).data, DATA)


@FACTORIES
@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(data=DATA[:5]), MISMATCH_MSG),
        (dict(data=DATA[:, :3]), MISMATCH_MSG),
        (dict(header=make_header(nlines=3)), MISMATCH_MSG),
        (dict(header=make_header(scanspline=2)), MISMATCH_MSG),
        # The grid is checked first, then the labels, then the starts.
        (dict(data=DATA[:5], zeblabels=ZEBLabels([0] * 5), starts=[0]), MISMATCH_MSG),
        (dict(zeblabels=ZEBLabels([0] * 5), starts=[0]), LABELS_MSG),
        (dict(zeblabels=ZEBLabels([0] * 7)), LABELS_MSG),
        (dict(starts=[0] * 5), STARTS_MSG),
        (dict(starts=np.zeros(7, np.int32)), STARTS_MSG),
    ],
    ids=["rows", "cols", "nlines", "scanspline", "grid first", "labels before starts", "labels", "starts",
         "starts array"],
)
def test_from_data_mismatch(factory, kw, message):
    args = dict(data=DATA, header=make_header())
    args.update(kw)
    raises(ValueError, message, lambda: getattr(ZEBScan, factory)(**args))


def test_from_data_without_signals():
    # Zero signals have no default labels to give.
    h = make_header(nlines=0)
    raises(ValueError, "Labels array cannot be empty.",
           lambda: ZEBScan.from_data(np.zeros((0, SCANLEN), np.int8), h))


@pytest.mark.parametrize(
    "data",
    [
        DATA.astype(np.int64),
        DATA.astype(np.int16),
        np.full((N, SCANLEN), 127, np.uint8),
        np.full((N, SCANLEN), -128, np.int32),
        (DATA.astype(np.float64)),
    ],
    ids=["int64", "int16", "uint8 127", "int32 -128", "float 1.0-like"],
)
def test_from_data_value_preserving_conversion(data):
    s = ZEBScan.from_data(data, make_header())
    assert s.data.dtype == np.int8
    np.testing.assert_array_equal(s.data, data)


@FACTORIES
@pytest.mark.parametrize(
    "data",
    [
        np.full((N, SCANLEN), 300, np.int64),
        np.full((N, SCANLEN), -129, np.int64),
        np.full((N, SCANLEN), 200, np.uint8),
        np.full((N, SCANLEN), 1.5),
        np.full((N, SCANLEN), np.nan),
        np.full((N, SCANLEN), np.inf),
    ],
    ids=["int64 300", "int64 -129", "uint8 200", "float 1.5", "nan", "inf"],
)
def test_from_data_rejects_value_changing_conversion(factory, data):
    # One bad sample is enough.
    ok = DATA.astype(data.dtype)
    ok[4, 2] = data[0, 0]
    raises(ValueError, INT8_MSG.format("data"), lambda: getattr(ZEBScan, factory)(ok, make_header()))


@pytest.mark.parametrize(
    "kw",
    [
        dict(data=DATA.ravel()),
        dict(data=DATA[None]),
        dict(data=np.array([["a"] * SCANLEN] * N)),
        dict(header=None),
        dict(header=make_header().to_json()),
        dict(zeblabels=LABELS),
        dict(starts=[2**31] + [0] * (N - 1)),
        dict(starts=[-2**31 - 1] + [0] * (N - 1)),
        dict(starts=[1.0] * N),
        dict(starts="abcdef"),
    ],
    ids=["1-D data", "3-D data", "str data", "no header", "dict header", "list labels", "starts int32 max+1",
         "starts int32 min-1", "float starts", "str starts"],
)
def test_from_data_arguments_that_do_not_convert(kw):
    args = dict(data=DATA, header=make_header())
    args.update(kw)
    with pytest.raises(TypeError):
        ZEBScan.from_data(**args)


def test_from_data_starts_forms():
    for starts in (np.array(STARTS, np.int32), tuple(STARTS), np.array(STARTS, np.int32).reshape(2, 3),
                   [np.int32(v) for v in STARTS], [2**31 - 1, -2**31, 0, 0, 0, 0]):
        s = ZEBScan.from_data(DATA, make_header(), starts=starts)
        assert s.starts.tolist() == np.asarray(starts).ravel().tolist()


# ---- properties -----------------------------------------------------------------------------------


def test_header_derived_properties():
    s = make_scan()
    values = {"nlines": NLINES, "rows": NLINES, "cols": COLS, "scanlen": SCANLEN, "samplerate": 250.0,
              "shape": (NLINES, COLS), "downsample_factor": 2, "samplespacing": 4.0}
    for name, value in values.items():
        got = getattr(s, name)
        assert got == value and type(got) is type(value), name
    # They are the header's numbers, not the matrix's.
    s.header.nlines, s.header.scanspline, s.header.scanlen = 5, 7, 9
    s.header.samplerate, s.header.downsample_factor = 0.5, 8
    assert (s.nlines, s.rows, s.cols, s.scanlen, s.shape) == (5, 5, 7, 9, (5, 7))
    assert s.samplerate == 0.5 and s.downsample_factor == 8 and s.samplespacing == 2000.0
    assert len(s) == N and s.data.shape == (N, SCANLEN)


@pytest.mark.parametrize("rate, spacing", [(1000.0, 1.0), (3.0, 1e3 / 3.0), (0.0, math.inf), (-0.0, -math.inf)])
def test_samplespacing(rate, spacing):
    assert make_scan(samplerate=rate).samplespacing == spacing


def test_read_only_properties():
    s = make_scan()
    for name in ("data", "labels", "label_names", "timescale", "downsample_factor", "loaded", "nlines", "rows",
                 "cols", "scanlen", "samplerate", "shape", "samplespacing"):
        with pytest.raises(AttributeError):
            setattr(s, name, getattr(s, name))


def test_label_names_is_a_copy():
    s = make_scan()
    names = s.label_names
    names.append("x")
    assert s.label_names == NAMES and s.zeblabels.label_names == NAMES


def test_path_is_read_write():
    s = make_scan()
    for p in ("some/where.h5zeb", "", "\u00fcml\u00e4ut \u6f22.txt"):
        s.path = p
        assert s.path == p and s.loaded
    with pytest.raises(TypeError):
        s.path = None
    assert s.path == "\u00fcml\u00e4ut \u6f22.txt"


# ---- views and copies -----------------------------------------------------------------------------

# name -> (view of the signal matrix, the rows it shows)
SIGNAL_VIEWS = {
    "data": (lambda s: s.data, slice(0, N)),
    "int": (lambda s: s[4], 4),
    "negative int": (lambda s: s[-2], 4),
    "slice 1:3": (lambda s: s[1:3], slice(1, 3)),
    "slice 2:": (lambda s: s[2:], slice(2, N)),
    "slice step 1": (lambda s: s[0:5:1], slice(0, 5)),
    "pair": (lambda s: s[(1, 1)], 4),
    "scan int": (lambda s: s.scan(4), 4),
    "scan pair": (lambda s: s.scan(1, 1), 4),
}


@pytest.mark.parametrize("name", sorted(SIGNAL_VIEWS))
def test_signal_views_are_zero_copy_and_writable(name):
    get, rows = SIGNAL_VIEWS[name]
    s = make_scan()
    v = get(s)
    np.testing.assert_array_equal(v, DATA[rows])
    assert v.dtype == np.int8 and v.shape == DATA[rows].shape
    assert v.flags.c_contiguous and v.flags.writeable
    assert np.shares_memory(v, s.data) and np.shares_memory(v, get(s))
    v[...] = 77
    expected = DATA.copy()
    expected[rows] = 77
    np.testing.assert_array_equal(s.data, expected)
    np.testing.assert_array_equal(s[4], expected[4])


def test_label_view_is_zero_copy_and_writable():
    s = make_scan()
    v = s.labels
    assert v.dtype == np.int8 and v.shape == (N,) and v.flags.writeable and v.flags.c_contiguous
    assert np.shares_memory(v, s.labels) and np.shares_memory(v, s.zeblabels.labels)
    v[3] = 2
    assert s.zeblabels[3] == 2 and s.labels[3] == 2


# name -> (fresh array, expected values)
COPIES = {
    "starts": (lambda s: s.starts, np.array(STARTS, np.int32)),
    "timescale": (lambda s: s.timescale, -8.0 + 4.0 * np.arange(SCANLEN)),
    "time": (lambda s: s.time(), -8.0 + 4.0 * np.arange(SCANLEN)),
    "time index": (lambda s: s.time(0), -8.0 + 4.0 * np.arange(5, 5 + SCANLEN)),
    "slice step 2": (lambda s: s[::2], DATA[::2]),
    "slice step -1": (lambda s: s[::-1], DATA[::-1]),
    "slice 4:0:-2": (lambda s: s[4:0:-2], DATA[4:0:-2]),
    "slice 1:6:3": (lambda s: s[1:6:3], DATA[1:6:3]),
}


@pytest.mark.parametrize("name", sorted(COPIES))
def test_fresh_arrays_are_independent(name):
    get, expected = COPIES[name]
    s = make_scan()
    a = get(s)
    assert a.dtype == expected.dtype and a.shape == expected.shape and a.flags.c_contiguous
    np.testing.assert_array_equal(a, expected)
    assert not np.shares_memory(a, s.data) and not np.shares_memory(a, get(s))
    a[...] = 1
    np.testing.assert_array_equal(get(s), expected)
    np.testing.assert_array_equal(s.data, DATA)


def test_header_is_a_reference_object():
    s = make_scan()
    ref = s.header
    ref.cellid = "edited"
    ref.nlines = 9
    assert s.header.cellid == "edited" and s.nlines == 9
    before = s.header_hash()
    s.header.tzero = 100
    assert ref.tzero == 100 and s.header_hash() != before
    assert s.timescale[0] == 100.0


def test_header_setter_copies():
    s = make_scan()
    earlier = s.header
    new = make_header(cellid="new", samplerate=500.0)
    s.header = new
    assert earlier.cellid == "new" and earlier.samplerate == 500.0 and s.samplerate == 500.0
    new.cellid = "later"
    new.samplerate = 1.0
    assert s.header.cellid == "new" and earlier.cellid == "new" and s.samplerate == 500.0
    for bad in (None, new.to_json(), "x"):
        with pytest.raises(TypeError):
            s.header = bad
    assert s.header == make_header(cellid="new", samplerate=500.0)


def test_zeblabels_is_a_reference_object():
    s = make_scan()
    ref = s.zeblabels
    ref.relabel({"void": "crack"})
    np.testing.assert_array_equal(s.labels, [0, 1, 1, -1, 1, 0])
    ref.labels[0] = 2
    assert s.labels[0] == 2
    ref.clean_labels()
    assert s.label_names == ref.label_names


def test_zeblabels_setter_copies():
    s = make_scan()
    earlier = s.zeblabels
    new = ZEBLabels([1, 1, 0, 0, 1, 1], ["healthy", "dent"])
    s.zeblabels = new
    np.testing.assert_array_equal(earlier.labels, [1, 1, 0, 0, 1, 1])
    assert earlier.label_names == ["healthy", "dent"] and s.label_names == ["healthy", "dent"]
    new.labels[:] = 0
    new.relabel({0: 1})
    np.testing.assert_array_equal(s.labels, [1, 1, 0, 0, 1, 1])
    assert not np.shares_memory(s.labels, new.labels)
    for bad in (None, [0] * N):
        with pytest.raises(TypeError):
            s.zeblabels = bad
    np.testing.assert_array_equal(s.labels, [1, 1, 0, 0, 1, 1])


def test_zeblabels_setter_takes_any_length():
    # The length is not compared with the signals here (writing checks it).
    s = make_scan()
    s.zeblabels = ZEBLabels([0, 1], ["healthy", "x"])
    assert len(s.zeblabels) == 2 and s.labels.shape == (2,)


# ---- starts ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ([4, 3, 2, 1, 0, -1], [4, 3, 2, 1, 0, -1]),
        ((7, 8), [7, 8]),
        ([], []),
        (np.array([[1, 2], [3, 4]], np.int32), [1, 2, 3, 4]),
        (np.arange(6, dtype=np.int32)[::-1], [5, 4, 3, 2, 1, 0]),
        (np.arange(12, dtype=np.int32).reshape(3, 4)[:, ::2], [0, 2, 4, 6, 8, 10]),
        (np.asfortranarray(np.array([[1, 2, 3], [4, 5, 6]], np.int32)), [1, 2, 3, 4, 5, 6]),
        (np.array(3, np.int32), [3]),
        ([2**31 - 1, -2**31], [2**31 - 1, -2**31]),
        (None, None),
    ],
    ids=["list", "tuple", "empty", "2-D row-major", "reversed view", "strided", "fortran", "0-D", "int32 limits",
         "None"],
)
def test_starts_setter(value, expected):
    s = make_scan()
    s.starts = value
    got = s.starts
    assert (None if got is None else got.tolist()) == expected
    if got is not None:
        assert got.dtype == np.int32 and got.ndim == 1
    assert len(s) == N  # nothing is compared with the signals


@pytest.mark.parametrize(
    "value", [[2**31], [-2**31 - 1], [1, 2**40], [1.0], [1, "2"], "ab", 5, np.array([1.5], np.float64)],
    ids=["int32 max+1", "int32 min-1", "int64 value", "float", "str item", "str", "int", "float array"])
def test_starts_setter_rejects(value):
    s = make_scan()
    with pytest.raises(TypeError):
        s.starts = value
    assert s.starts.tolist() == STARTS


def test_starts_setter_takes_a_copy():
    s = make_scan()
    a = np.array([9, 8, 7, 6, 5, 4], np.int32)
    s.starts = a
    a[:] = 0
    assert s.starts.tolist() == [9, 8, 7, 6, 5, 4]


# ---- indexing -------------------------------------------------------------------------------------


@pytest.mark.parametrize("index, row", [(0, 0), (5, 5), (-1, 5), (-6, 0), (-3, 3), (np.int64(2), 2)])
def test_int_index(index, row):
    np.testing.assert_array_equal(make_scan()[index], DATA[row])


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda s: s[6], IndexError),
        (lambda s: s[-7], IndexError),
        (lambda s: s[2**62], IndexError),
        (lambda s: s[-2**63], IndexError),
        (lambda s: s[2**63], TypeError),
        (lambda s: s[-2**63 - 1], TypeError),
        (lambda s: s[1.0], TypeError),
        (lambda s: s["0"], TypeError),
        (lambda s: s[(-1, 0)], IndexError),
        (lambda s: s[(0, -1)], IndexError),
        (lambda s: s[(NLINES, 0)], IndexError),
        (lambda s: s[(0, COLS)], IndexError),
        (lambda s: s[(0, 2**63)], TypeError),
        (lambda s: s[(0, 1, 2)], TypeError),
        (lambda s: s.scan(6), IndexError),
        (lambda s: s.scan(2**64 - 1), IndexError),
        (lambda s: s.scan(-1), TypeError),
        (lambda s: s.scan(2**64), TypeError),
        (lambda s: s.scan(-1, 0), IndexError),
        (lambda s: s.scan(0, -1), IndexError),
        (lambda s: s.scan(NLINES, 0), IndexError),
        (lambda s: s.scan(0, COLS), IndexError),
        (lambda s: s.scan(0, 0, 0), TypeError),
        (lambda s: s.scan(index=0), TypeError),
    ],
    ids=["n", "-n-1", "2**62", "int64 min", "int64 max+1", "int64 min-1", "float", "str", "pair (-1,0)",
         "pair (0,-1)", "pair line=nlines", "pair col=cols", "pair beyond int64", "triple", "scan n",
         "scan u64 max", "scan -1", "scan beyond u64", "scan (-1,0)", "scan (0,-1)", "scan line=nlines",
         "scan col=cols", "scan three args", "scan keyword"],
)
def test_bad_index(call, exc):
    s = make_scan()
    if exc is IndexError:
        raises(IndexError, INDEX_MSG, lambda: call(s))
    else:
        with pytest.raises(TypeError):
            call(s)
    np.testing.assert_array_equal(s.data, DATA)


@pytest.mark.parametrize(
    "sl",
    [slice(1, 3), slice(5, 2), slice(None, None, 2), slice(None, None, -1), slice(-2, None), slice(1, 100),
     slice(-100, 2), slice(4, 0, -2), slice(100, None), slice(6, 6), slice(None, None, 7), slice(None, None, -7),
     slice(2**70, -2**70, -2**65)],
    ids=str,
)
def test_slices_follow_python_rules(sl):
    got = make_scan()[sl]
    expected = DATA[sl]
    assert got.dtype == np.int8 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_slice_step_zero():
    raises(ValueError, "slice step cannot be zero", lambda: make_scan()[::0])


def test_pair_and_two_argument_scan_equal_the_flat_index():
    s = make_scan()
    for line in range(NLINES):
        for col in range(COLS):
            flat = s[line * COLS + col]
            np.testing.assert_array_equal(s[(line, col)], flat)
            np.testing.assert_array_equal(s[line, col], flat)
            np.testing.assert_array_equal(s.scan(line, col), flat)
            np.testing.assert_array_equal(s.scan(line * COLS + col), flat)
            assert np.shares_memory(s[(line, col)], flat)


# The header can be made to disagree with the matrix through its reference
# object or setter; the grid accesses must still stay inside the matrix.
@pytest.mark.parametrize(
    "change, line, col",
    [
        (lambda s: setattr(s.header, "nlines", 3), 2, 0),
        (lambda s: setattr(s.header, "nlines", 3), 2, 2),
        (lambda s: setattr(s.header, "scanspline", 4), 1, 2),
        (lambda s: setattr(s, "header", make_header(nlines=3, scanspline=3)), 2, 1),
        (lambda s: setattr(s, "header", make_header(nlines=1, scanspline=7)), 0, 6),
        (lambda s: setattr(s, "header", make_header(nlines=2**62, scanspline=2**62)), 2**62 - 1, 2**62 - 1),
        (lambda s: setattr(s, "header", make_header(nlines=2**40, scanspline=2**40)), 1, 0),
    ],
    ids=["nlines+1 first col", "nlines+1 last col", "scanspline+1", "setter 3x3", "setter 1x7", "setter huge",
         "setter huge small index"],
)
def test_grid_access_stays_inside_the_matrix(change, line, col):
    s = make_scan()
    change(s)
    raises(IndexError, INDEX_MSG, lambda: s[(line, col)])
    raises(IndexError, INDEX_MSG, lambda: s.scan(line, col))


def test_grid_access_uses_the_header_grid():
    s = make_scan()
    s.header.scanspline = 2
    s.header.nlines = 3
    np.testing.assert_array_equal(s[(1, 1)], DATA[3])
    np.testing.assert_array_equal(s.scan(2, 1), DATA[5])
    s.header.nlines = -1
    raises(IndexError, INDEX_MSG, lambda: s[(0, 0)])
    np.testing.assert_array_equal(s[5], DATA[5])  # the flat index follows the matrix


# ---- time -----------------------------------------------------------------------------------------


def test_time_example():
    s = ZEBScan.from_data(np.zeros((3, 3), np.int8), ZEBHeader(3, 1, 3, 1000.0, 0, 1.0), starts=[5, -1, 0])
    np.testing.assert_array_equal(s.timescale, [0, 1, 2])
    np.testing.assert_array_equal(s.time(), [0, 1, 2])
    np.testing.assert_array_equal(s.time(None), [0, 1, 2])
    np.testing.assert_array_equal(s.time(0), [5, 6, 7])
    np.testing.assert_array_equal(s.time(index=1), [0, 1, 2])
    np.testing.assert_array_equal(s.time(2), [0, 1, 2])
    raises(IndexError, INDEX_MSG, lambda: s.time(3))
    raises(IndexError, INDEX_MSG, lambda: s.time(2**64 - 1))
    for bad in (-1, 2**64, 1.0):
        with pytest.raises(TypeError):
            s.time(bad)


def test_time_with_starts_matches_the_sample_formula():
    s = make_scan(tzero=-40, samplerate=3.0)
    for i, start in enumerate(STARTS):
        first = max(start, 0)
        expected = -40.0 + np.arange(first, first + SCANLEN) * 1000.0 / 3.0
        np.testing.assert_allclose(s.time(i), expected, rtol=0, atol=1e-9)


def test_time_without_starts_ignores_the_index():
    s = make_scan(starts=None)
    for index in (0, 5, 6, 10**6, 2**64 - 1):
        np.testing.assert_array_equal(s.time(index), s.timescale)


def test_time_follows_starts_not_signals():
    # Starts that no longer match the signals: the index is checked against the starts.
    s = make_scan()
    s.starts = [7]
    np.testing.assert_array_equal(s.time(0), -8.0 + 4.0 * np.arange(7, 7 + SCANLEN))
    raises(IndexError, INDEX_MSG, lambda: s.time(1))


def test_header_hash():
    s = make_scan()
    assert s.header_hash() == s.header.__hash__() == make_header().__hash__()
    assert isinstance(s.header_hash(), int) and 0 <= s.header_hash() < 2**64
    s.header.mode = "through"
    assert s.header_hash() == s.header.__hash__() != make_header().__hash__()


# ---- set_labels -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, names",
    [
        ([1, 0, 0, 1, -1, 0], ["healthy", "dent"]),
        (np.array([1, 0, 0, 1, -1, 0], np.int64), ["healthy", "dent"]),
        (np.array([1, 0, 0, 1, -1, 0], np.int8), ("healthy", "dent")),
        (np.array([[1, 0, 0, 1, -1, 0]], np.int8)[0, ::-1][::-1], ["healthy", "dent"]),
        (np.array([1, 0, 0, 1, -1, 0], np.int16), ["healthy", "dent"]),
        (([1.0, 0.0, 0.0, 1.0, -1.0, 0.0], ["healthy", "dent"])),
    ],
    ids=["list", "int64", "int8 tuple names", "reversed view", "int16", "floats 1.0"],
)
def test_set_labels_accepts(labels, names):
    s = make_scan()
    view = s.labels
    s.set_labels(labels, names)
    np.testing.assert_array_equal(s.labels, [1, 0, 0, 1, -1, 0])
    assert s.label_names == ["healthy", "dent"] and s.zeblabels.label_names == ["healthy", "dent"]
    np.testing.assert_array_equal(view, LABELS)  # the old view kept the old values


def test_set_labels_keyword_and_default_names():
    s = make_scan()
    s.set_labels(labels=[0, 0, 3, 3, 0, -1])
    np.testing.assert_array_equal(s.labels, [0, 0, 3, 3, 0, -1])
    assert s.label_names == []


@pytest.mark.parametrize(
    "labels, names, exc, message",
    [
        ([], [], ValueError, "Labels array cannot be empty."),
        (np.zeros(0, np.int8), ["Healthy", "x", "x"], ValueError, "Labels array cannot be empty."),
        ([0] * 5, [], ValueError, LABELS_MSG),
        ([0] * 7, ["healthy"], ValueError, LABELS_MSG),
        ([0, 5, 0, 0, 0], ["healthy"], ValueError, LABELS_MSG),
        ([0, 2, 0, 0, 0, 0], ["healthy"], ValueError, NAMES_MSG),
        ([0, 3, 0, 0, 0, 0], ["healthy", "x", "x"], ValueError, NAMES_MSG),
        ([-2] * 6, ["healthy"], ValueError, NAMES_MSG),
        ([-2, 0, 0, 0, 0, 0], ["healthy"], ValueError, "Labels array contains invalid values (less than -1)."),
        ([-2] * 6, [], ValueError, "Labels array contains invalid values (less than -1)."),
        ([0, 1, 0, 0, 0, 0], ["Healthy", "x"], ValueError,
         "First label name must be 'healthy' if label names are provided."),
        ([0, 1, 0, 0, 0, 0], ["healthy", "x", "x"], ValueError, "Duplicate label name found: x"),
        ([0, 1, 0, 0, 0, 0], ["healthy", "x", "healthy"], ValueError, "Duplicate label name found: healthy"),
        (np.full(6, 300, np.int64), [], ValueError, INT8_MSG.format("labels")),
        (np.full(6, -129, np.int32), [], ValueError, INT8_MSG.format("labels")),
        ([0, 1.5, 0, 0, 0, 0], [], ValueError, INT8_MSG.format("labels")),
        ([0, np.nan, 0, 0, 0, 0], [], ValueError, INT8_MSG.format("labels")),
        (["a"] * 6, [], RuntimeError, "bad cast"),
        (np.zeros((2, 3), np.int8), [], RuntimeError, "bad cast"),
        (5, [], RuntimeError, "bad cast"),
        ({"a": 1}, [], RuntimeError, "bad cast"),
    ],
    ids=["empty", "empty before names", "short", "long", "length before names", "names short",
         "names before duplicates", "all below -1 with names", "below -1", "below -1 without names",
         "capital healthy", "duplicate", "duplicate healthy", "int64 300", "int32 -129", "float 1.5", "nan",
         "str items", "2-D", "scalar", "dict"],
)
def test_set_labels_rejects(labels, names, exc, message):
    s = make_scan()
    view = s.labels
    before = state(s)
    raises(exc, message, lambda: s.set_labels(labels, names))
    assert_state(s, before)
    assert np.shares_memory(view, s.labels)


@pytest.mark.parametrize("names", [None, "healthy", ["healthy", 1], [b"healthy"]])
def test_set_labels_names_must_be_strs(names):
    s = make_scan()
    with pytest.raises(TypeError):
        s.set_labels([0] * N, names)
    assert s.label_names == NAMES


def test_set_labels_replaces_the_first_name(c_stdout):
    s = make_scan()
    s.set_labels([0, 1, 0, 1, 0, 1], ["good", "bad"])
    assert s.label_names == ["healthy", "bad"]
    assert c_stdout() == ("Warning: label_names provided but label 0 name is not 'healthy'. "
                          "Changing first label name to 'healthy'.\n")


# ---- writing an inconsistent scan ------------------------------------------------------------------


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s: setattr(s.header, "nlines", 3), MISMATCH_MSG),
        (lambda s: setattr(s.header, "scanlen", 5), MISMATCH_MSG),
        (lambda s: setattr(s, "header", make_header(nlines=3, scanspline=3)), MISMATCH_MSG),
        (lambda s: setattr(s, "zeblabels", ZEBLabels([0] * 5)), LABELS_MSG),
        (lambda s: setattr(s, "zeblabels", ZEBLabels([0] * 7)), LABELS_MSG),
        (lambda s: setattr(s, "starts", [0] * 5), STARTS_MSG),
        (lambda s: setattr(s, "starts", []), STARTS_MSG),
        (lambda s: (setattr(s.header, "nlines", 1), setattr(s, "starts", [0])), MISMATCH_MSG),
        (lambda s: (setattr(s, "zeblabels", ZEBLabels([0])), setattr(s, "starts", [0])), LABELS_MSG),
    ],
    ids=["nlines", "scanlen", "header setter", "labels short", "labels long", "starts short", "starts empty",
         "grid before starts", "labels before starts"],
)
@pytest.mark.parametrize("mmap", [None, False, True], ids=["from data", "eager", "lazy"])
def test_to_h5zeb_refuses_an_inconsistent_scan(tmp_path, scan_file, change, message, mmap):
    s = make_scan() if mmap is None else ZEBScan(scan_file, mmap=mmap)
    change(s)
    out = tmp_path / "out.h5zeb"
    raises(ValueError, message, lambda: s.to_h5zeb(str(out)))
    assert s.loaded
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.h5zeb"]


def test_to_h5zeb_after_consistent_edits(tmp_path):
    s = make_scan()
    s.starts = None
    s.zeblabels = ZEBLabels([1] * N, ["healthy", "x"])
    s.header = make_header(cellid="rewritten")
    out = str(tmp_path / "out.h5zeb")
    s.to_h5zeb(out)
    back = ZEBScan.from_file(out)
    assert back.starts is None and back.header.cellid == "rewritten" and back.label_names == ["healthy", "x"]
    np.testing.assert_array_equal(back.data, DATA)


# ---- lazy opening ---------------------------------------------------------------------------------

# Members that answer from the header, labels and starts alone.
NO_LOAD = {
    "header": (lambda s: s.header.to_json(), make_header().to_json()),
    "zeblabels": (lambda s: s.zeblabels.label_names, NAMES),
    "labels": (lambda s: s.labels.tolist(), LABELS),
    "label_names": (lambda s: s.label_names, NAMES),
    "starts": (lambda s: s.starts.tolist(), STARTS),
    "len": (lambda s: len(s), N),
    "timescale": (lambda s: s.timescale.tolist(), [-8.0, -4.0, 0.0, 4.0]),
    "time": (lambda s: s.time().tolist(), [-8.0, -4.0, 0.0, 4.0]),
    "time index": (lambda s: s.time(3).tolist(), [4.0, 8.0, 12.0, 16.0]),
    "header_hash": (lambda s: s.header_hash(), make_header().__hash__()),
    "shape": (lambda s: (s.shape, s.nlines, s.rows, s.cols, s.scanlen), ((2, 3), 2, 2, 3, SCANLEN)),
    "rate": (lambda s: (s.samplerate, s.samplespacing, s.downsample_factor), (250.0, 4.0, 2)),
    "path": (lambda s: s.path.endswith("scan.h5zeb"), True),
    "bad int index": (lambda s: pytest.raises(IndexError, s.__getitem__, N).type, IndexError),
    "bad pair index": (lambda s: pytest.raises(IndexError, s.__getitem__, (NLINES, 0)).type, IndexError),
    "bad scan index": (lambda s: pytest.raises(IndexError, s.scan, N).type, IndexError),
    "bad time index": (lambda s: pytest.raises(IndexError, s.time, N).type, IndexError),
    "starts setter": (lambda s: (setattr(s, "starts", [1] * N), s.starts.tolist())[1], [1] * N),
    "header setter": (lambda s: (setattr(s, "header", make_header(cellid="z")), s.header.cellid)[1], "z"),
    "zeblabels setter": (lambda s: (setattr(s, "zeblabels", ZEBLabels([0] * N)), s.labels.tolist())[1], [0] * N),
    "path setter": (lambda s: (setattr(s, "path", "p"), s.path)[1], "p"),
    "self assign": (lambda s: s._assign(s), None),
    "empty set_labels": (lambda s: pytest.raises(ValueError, s.set_labels, []).type, ValueError),
}


@pytest.mark.parametrize("name", sorted(NO_LOAD))
def test_lazy_members_that_do_not_load(lazy, name):
    get, expected = NO_LOAD[name]
    assert get(lazy) == expected
    assert not lazy.loaded


def test_lazy_scan_stays_lazy_through_all_of_them(lazy):
    for name in sorted(NO_LOAD):
        if "setter" not in name:
            NO_LOAD[name][0](lazy)
    assert not lazy.loaded
    np.testing.assert_array_equal(lazy[0], DATA[0])
    assert lazy.loaded and len(lazy) == N


# Members that read the signals first.
LOADS = {
    "data": lambda s: np.testing.assert_array_equal(s.data, DATA),
    "load": lambda s: s.load(),
    "int index": lambda s: np.testing.assert_array_equal(s[-1], DATA[-1]),
    "unit slice": lambda s: np.testing.assert_array_equal(s[1:3], DATA[1:3]),
    "stepped slice": lambda s: np.testing.assert_array_equal(s[::2], DATA[::2]),
    "empty slice": lambda s: s[3:3],
    "pair": lambda s: np.testing.assert_array_equal(s[(1, 2)], DATA[5]),
    "scan": lambda s: np.testing.assert_array_equal(s.scan(2), DATA[2]),
    "scan pair": lambda s: np.testing.assert_array_equal(s.scan(0, 1), DATA[1]),
    "copy": lambda s: np.testing.assert_array_equal(s.copy().data, DATA),
    "set_labels": lambda s: s.set_labels([0] * N, ["healthy"]),
    "set_labels refused": lambda s: pytest.raises(ValueError, s.set_labels, [0] * 5),
    "to_h5zeb": lambda s: s.to_h5zeb(s.path + ".copy.h5zeb"),
    "to_h5zeb bad extension": lambda s: pytest.raises(ValueError, s.to_h5zeb, s.path + ".txt"),
}


@pytest.mark.parametrize("name", sorted(LOADS))
def test_lazy_members_that_load(lazy, name):
    LOADS[name](lazy)
    assert lazy.loaded
    np.testing.assert_array_equal(lazy.data, DATA)
    assert len(lazy) == N and lazy.header == make_header()


def test_lazy_copy(lazy, scan_file):
    c = lazy.copy()
    assert lazy.loaded and c.loaded
    assert c.path == scan_file == lazy.path
    assert_state(c, state(lazy))
    c.data[0, 0] = 99
    c.header.cellid = "copy"
    c.zeblabels.labels[0] = -1
    c.starts = None
    assert_state(lazy, (DATA, make_header().to_json(), LABELS, NAMES, STARTS, scan_file))


def test_lazy_to_h5zeb_writes_the_signals(lazy, tmp_path):
    out = str(tmp_path / "again.H5ZEB")
    lazy.to_h5zeb(out)
    assert lazy.loaded
    assert_state(ZEBScan.from_file(out), (DATA, make_header().to_json(), LABELS, NAMES, STARTS, out))


def test_load_is_idempotent(lazy):
    lazy.load()
    v = lazy.data
    lazy.load()
    assert lazy.loaded and np.shares_memory(v, lazy.data)


def test_opening_forms(scan_file):
    expected = (DATA, make_header().to_json(), LABELS, NAMES, STARTS, scan_file)
    for s, lazy in [(ZEBScan(scan_file), False), (ZEBScan(path=scan_file, mmap=True), True),
                    (ZEBScan(scan_file, False), False), (ZEBScan.from_file(scan_file), False),
                    (ZEBScan.from_file(path=scan_file, mmap=True), True), (ZEBScan.from_file(scan_file, True), True)]:
        assert s.loaded is not lazy and len(s) == N
        assert_state(s, expected)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: ZEBScan(p, 1),
        lambda p: ZEBScan(p, mmap=1),
        lambda p: ZEBScan(p, mmap=None),
        lambda p: ZEBScan.from_file(p, 1),
        lambda p: ZEBScan.from_file(p, np.bool_(True)),
        lambda p: ZEBScan(None),
        lambda p: ZEBScan.from_file(bytearray(p.encode())),
        lambda p: ZEBScan(p, True, True),
    ],
    ids=["mmap 1", "mmap=1", "mmap None", "from_file mmap 1", "numpy bool", "None path", "bytearray path",
         "three args"],
)
def test_opening_arguments_that_do_not_convert(scan_file, call):
    with pytest.raises(TypeError):
        call(scan_file)


# ---- copy, _assign, _load_file -------------------------------------------------------------------


def test_copy_is_deep():
    s = make_scan()
    c = s.copy()
    assert c is not s and c.loaded
    assert_state(c, state(s))
    assert not np.shares_memory(c.data, s.data) and not np.shares_memory(c.labels, s.labels)
    c.data[:] = 0
    c.header.nlines = 99
    c.labels[:] = 0
    assert_state(s, (DATA, make_header().to_json(), LABELS, NAMES, STARTS, ""))


def test_assign_self_changes_nothing():
    s = make_scan()
    s.path = "keep"
    data, labels = s.data, s.labels
    before = state(s)
    s._assign(s)
    assert_state(s, before)
    # No buffer was replaced: earlier views still show the scan.
    assert np.shares_memory(data, s.data) and np.shares_memory(labels, s.labels)
    data[0, 0] = 5
    assert s.data[0, 0] == 5


def test_assign_self_on_a_lazy_scan(lazy, scan_file):
    lazy._assign(lazy)
    assert not lazy.loaded and lazy.path == scan_file and len(lazy) == N


@pytest.mark.parametrize("target", ["default", "from data", "lazy"])
def test_assign_copies_everything_from_a_lazy_other(lazy, scan_file, target):
    if target == "default":
        s = ZEBScan()
    elif target == "from data":
        s = make_scan(data=np.zeros((1, 2), np.int8), starts=None, labels=[1], names=["healthy", "x"], nlines=1,
                      scanspline=1, scanlen=2, cellid="old")
    else:
        s = ZEBScan(scan_file, mmap=True)
        s.header.cellid = "old"
    s._assign(lazy)
    assert lazy.loaded and s.loaded
    expected = (DATA, make_header().to_json(), LABELS, NAMES, STARTS, scan_file)
    assert_state(s, expected)
    assert_state(lazy, expected)
    assert not np.shares_memory(s.data, lazy.data)
    s.data[:] = 1
    np.testing.assert_array_equal(lazy.data, DATA)


def test_assign_removes_absent_starts():
    s = make_scan()
    s._assign(make_scan(starts=None, cellid="other"))
    assert s.starts is None and s.header.cellid == "other" and s.path == ""


@pytest.mark.parametrize("other", [None, make_header(), "x"], ids=["None", "header", "str"])
def test_assign_needs_a_scan(other):
    s = make_scan()
    with pytest.raises(TypeError):
        s._assign(other)
    assert_state(s, (DATA, make_header().to_json(), LABELS, NAMES, STARTS, ""))


@pytest.mark.parametrize("target", ["default", "from data", "lazy"])
def test_load_file_replaces_everything(scan_file, tmp_path, target):
    other = str(tmp_path / "other.h5zeb")
    make_scan(data=np.full((2, 5), 3, np.int8), starts=None, labels=[1, 0], names=["healthy", "x"], nlines=1,
              scanspline=2, scanlen=5, cellid="other").to_h5zeb(other)
    if target == "default":
        s = ZEBScan()
    elif target == "from data":
        s = make_scan()
    else:
        s = ZEBScan(scan_file, mmap=True)
    s._load_file(other)
    assert s.loaded and len(s) == 2
    h = make_header(nlines=1, scanspline=2, scanlen=5, cellid="other").to_json()
    assert_state(s, (np.full((2, 5), 3, np.int8), h, [1, 0], ["healthy", "x"], None, other))


@pytest.mark.parametrize(
    "name, exc, message",
    [
        ("scan.txt", ValueError, "File format not supported: {}"),
        ("missing.h5zeb", RuntimeError, None),
    ],
    ids=["extension", "missing"],
)
def test_load_file_failure_leaves_the_scan(tmp_path, name, exc, message):
    s = make_scan()
    s.path = "mine"
    before = state(s)
    path = str(tmp_path / name)
    with pytest.raises(exc) as e:
        s._load_file(path)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message.format(path)
    else:
        assert str(e.value).startswith(f"read_h5zeb({path}): ")
    assert_state(s, before)


def test_load_file_argument():
    s = make_scan()
    for bad in (None, bytearray(b"x.h5zeb"), 1):
        with pytest.raises(TypeError):
            s._load_file(bad)


# ---- member order and keywords ------------------------------------------------------------------

MEMBER_ORDER = [
    "__init__", "from_file", "from_data", "handler_from_data", "data", "header", "zeblabels", "labels",
    "label_names", "starts", "timescale", "downsample_factor", "path", "loaded", "load", "nlines", "rows", "cols",
    "scanlen", "samplerate", "shape", "__len__", "__getitem__", "scan", "time", "samplespacing", "header_hash",
    "image", "normalized_data", "set_labels", "_downsample", "_downsampled", "_rotate", "_rotated", "_mirror",
    "_mirrored", "_rectangle_select", "_rectangle_select_ip", "_time_range_select", "_time_range_select_ip",
    "_zgate_copy", "_zgate_ip", "_compute_stft", "psd", "power_spectrogram", "to_h5zeb", "copy", "_assign",
    "_load_file",
]
TRANSFORM_MEMBERS = set(MEMBER_ORDER[MEMBER_ORDER.index("image"):MEMBER_ORDER.index("to_h5zeb")]) - {"set_labels"}


def test_member_registration_order():
    registered = [n for n in ZEBScan.__dict__ if n in MEMBER_ORDER]
    assert registered == [n for n in MEMBER_ORDER if n in ZEBScan.__dict__]
    assert set(MEMBER_ORDER) - TRANSFORM_MEMBERS <= set(registered)
    assert ZEBScan.__name__ == "ZEBScan" and ZEBScan.__module__ == "_tarvik" and ZEBScan.__bases__ == (object,)


def test_keywords():
    s = make_scan()
    s.set_labels(labels=[0] * N, label_names=["healthy"])
    assert s.time(index=0).shape == (SCANLEN,)
    with pytest.raises(TypeError):
        s.to_h5zeb(path="x.h5zeb")
    with pytest.raises(TypeError):
        s._load_file(path="x.h5zeb")
