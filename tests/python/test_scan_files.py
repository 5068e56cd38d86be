"""The .h5zeb file checked from outside the module: files the module writes are
inspected with h5py, files h5py writes to the same layout are read by the
module, on the eager and on the lazy road."""

import os
from functools import partial

import h5py
import numpy as np
import pytest
from h5py import h5d, h5p, h5s, h5t, h5z

import factories
from _tarvik import ZEBLabels, ZEBScan

MMAP = pytest.mark.parametrize("mmap", [False, True], ids=["eager", "lazy"])

FIXED_ATTRS = [
    "scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
    "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
]
INT_ATTRS = {"scanspline", "nlines", "scanlen", "tzero", "downsample_factor"}
FLAG_ATTRS = {"interpolated", "quality"}
DOUBLE_ATTRS = {"samplerate", "resolution"}

LABELS_MSG = "Length of labels must match the number of scans (nlines * cols)."
STARTS_MSG = "Length of starts must match the number of scans (nlines * cols)."
MISMATCH_MSG = "Data mismatch with header."
ONE_VALUE_MSG = "Header attribute must hold one value: "
NOT_INTEGER_MSG = "Header attribute is not a valid integer: "


DATA = factories.int8_signals(6, 100, seed=7, extremes=True)
LABELS = [0, 1, 2, -1, 1, 0]
NAMES = ["healthy", "crack", "void"]
STARTS = [5, -1, 0, 3, 2, 1]

# The reference header as the module holds it (to_json form) ...
HEADER_JSON = {
    "scanspline": 3, "nlines": 2, "interpolated": True, "scanlen": 100, "samplerate": 250.0,
    "tzero": -40, "quality": False, "resolution": 12.5, "mode": "echo",
    "transducer_in": "\u00d8 10 mm", "transducer_through": "", "cellid": "cell-\u00e97",
    "downsample_factor": 2,
}
# ... and as the file stores it (numpy scalars carry the HDF5 type, str is
# written as a variable-length UTF-8 string).
HEADER_ATTRS = {
    "scanspline": np.int64(3), "nlines": np.int64(2), "interpolated": np.uint8(1),
    "scanlen": np.int64(100), "samplerate": np.float64(250.0), "tzero": np.int64(-40),
    "quality": np.uint8(0), "resolution": np.float64(12.5), "mode": "echo",
    "transducer_in": "\u00d8 10 mm", "transducer_through": "", "cellid": "cell-\u00e97",
    "downsample_factor": np.int64(2),
}


# The header and scan of the reference values above; keywords replace header
# fields, or (for the scan) its data, labels, names or starts.
make_header = partial(factories.make_header, HEADER_JSON)
make_scan = partial(factories.make_scan, data=DATA, fields=HEADER_JSON, labels=LABELS, names=NAMES, starts=STARTS)


def listing(directory):
    return sorted(os.listdir(directory))


# ---- h5py helpers -------------------------------------------------------------------


def put_attr(group, name, value):
    if isinstance(value, h5py.Empty):
        group.attrs[name] = value
    elif isinstance(value, str):
        group.attrs.create(name, value, dtype=h5py.string_dtype("utf-8"))
    else:
        group.attrs.create(name, value)


def replace_attr(group, name, value):
    if name in group.attrs:
        del group.attrs[name]
    put_attr(group, name, value)


def vector_dataset(f, name, values):
    values = np.asarray(values)
    if values.size:
        f.create_dataset(name, data=values, chunks=(min(values.size, 65536),), compression="gzip",
                         compression_opts=3)
    else:
        f.create_dataset(name, data=values)


def names_dataset(f, names):
    """Fixed-length, null-terminated C strings of the longest name's byte length."""
    enc = [n.encode() for n in names]
    size = max([1] + [len(n) for n in enc])
    tid = h5t.C_S1.copy()
    tid.set_size(size)
    dcpl = h5p.create(h5p.DATASET_CREATE)
    if enc:
        dcpl.set_chunk((1,))
        dcpl.set_deflate(3)
    dsid = h5d.create(f.id, b"label_names", tid, h5s.create_simple((len(enc),)), dcpl=dcpl)
    if enc:
        # Written with the file's own type: no conversion may cut a full-length name.
        dsid.write(h5s.ALL, h5s.ALL, np.array(enc, dtype=f"S{size}"), mtype=tid)


def data_dataset(f, data, name="data"):
    rows, cols = data.shape
    k = 1 if rows == 0 or cols == 0 or cols > 1048576 else min(1048576 // cols, rows)
    f.create_dataset(name, data=data, chunks=(k, cols), compression="gzip", compression_opts=3)


def craft(path, data=DATA, attrs=HEADER_ATTRS, labels=LABELS, names=NAMES, starts=STARTS):
    """A file laid out exactly as the module writes it; None leaves an object out."""
    with h5py.File(path, "w") as f:
        if attrs is not None:
            g = f.create_group("header")
            for k, v in attrs.items():
                put_attr(g, k, v)
        if data is not None:
            data_dataset(f, data)
        if labels is not None:
            vector_dataset(f, "labels", np.asarray(labels, dtype=np.int8))
        if names is not None:
            names_dataset(f, names)
        if starts is not None:
            vector_dataset(f, "starts", np.asarray(starts, dtype=np.int32))
    return path


def replace_dataset(f, name, value):
    if name in f:
        del f[name]
    f.create_dataset(name, data=value)


def storage(ds):
    """(layout, chunk, [(filter, parameters)], fill value status) of a dataset."""
    dcpl = ds.id.get_create_plist()
    layout = dcpl.get_layout()
    chunk = dcpl.get_chunk() if layout == h5d.CHUNKED else None
    filters = [tuple(dcpl.get_filter(i)[j] for j in (0, 2)) for i in range(dcpl.get_nfilters())]
    return layout, chunk, filters, dcpl.fill_value_defined()


def chunked(*chunk):
    return h5d.CHUNKED, tuple(chunk), [(h5z.FILTER_DEFLATE, (3,))], h5d.FILL_VALUE_DEFAULT


CONTIGUOUS = (h5d.CONTIGUOUS, None, [], h5d.FILL_VALUE_DEFAULT)


def attr_kind(group, name):
    """What an attribute is in HDF5 terms: scalar or not, and its type."""
    aid = group.attrs.get_id(name)
    scalar = aid.get_space().get_simple_extent_type() == h5s.SCALAR
    tid = aid.get_type()
    if isinstance(tid, h5t.TypeStringID):
        kind = ("vlen" if tid.is_variable_str() else "fixed", tid.get_cset(), tid.get_strpad())
    else:
        kind = next(k for k, t in (("int64", h5t.NATIVE_INT64), ("uint8", h5t.NATIVE_UINT8),
                                    ("double", h5t.NATIVE_DOUBLE)) if tid.equal(t))
    return scalar, kind


VLEN_UTF8 = ("vlen", h5t.CSET_UTF8, h5t.STR_NULLTERM)


def expected_attr_kind(name, value=None):
    if name in INT_ATTRS:
        return True, "int64"
    if name in FLAG_ATTRS:
        return True, "uint8"
    if name in DOUBLE_ATTRS:
        return True, "double"
    if name in FIXED_ATTRS:
        return True, VLEN_UTF8
    kinds = {bool: "uint8", int: "int64", float: "double", str: VLEN_UTF8, list: VLEN_UTF8, dict: VLEN_UTF8}
    return True, kinds[type(value)]


def assert_scan(s, data=DATA, header=HEADER_JSON, labels=LABELS, names=NAMES, starts=STARTS):
    assert s.header.to_json() == header
    assert s.labels.tolist() == list(labels) and s.labels.dtype == np.int8
    assert s.label_names == list(names)
    if starts is None:
        assert s.starts is None
    else:
        assert s.starts.dtype == np.int32 and s.starts.tolist() == list(starts)
    assert len(s) == data.shape[0]
    assert s.data.dtype == np.int8
    np.testing.assert_array_equal(s.data, data)
    assert s.loaded


# ---- files written by the module, read with h5py ----------------------------------------

EXTRA = {
    "a_int": -(2**40), "b_double": 2.5, "c_true": True, "d_false": False, "e_text": "\u00fcn\u00ef",
    "f_list": [1, {"k": 2}], "version": 3,
}
EXTRA_STORED = {
    "a_int": -(2**40), "b_double": 2.5, "c_true": 1, "d_false": 0, "e_text": "\u00fcn\u00ef",
    "f_list": '[1,{"k":2}]', "version": 3,
}


def test_written_layout(tmp_path):
    path = tmp_path / "scan.h5zeb"
    make_scan(extra=EXTRA).to_h5zeb(str(path))
    assert listing(tmp_path) == ["scan.h5zeb"]
    with h5py.File(path, "r") as f:
        assert set(f) == {"header", "data", "labels", "label_names", "starts"}
        g = f["header"]
        assert isinstance(g, h5py.Group) and len(g) == 0
        assert sorted(g.attrs) == sorted(FIXED_ATTRS + list(EXTRA))
        for name in FIXED_ATTRS:
            assert attr_kind(g, name) == expected_attr_kind(name), name
        for name, value in EXTRA.items():
            assert attr_kind(g, name) == expected_attr_kind(name, value), name
        stored = {k: g.attrs[k] for k in g.attrs}
        for name, value in HEADER_ATTRS.items():
            assert stored[name] == value and type(stored[name]) is type(value), name
        for name, value in EXTRA_STORED.items():
            assert stored[name] == value, name

        ds = f["data"]
        assert ds.dtype == np.int8 and ds.id.get_type().equal(h5t.NATIVE_INT8)
        assert ds.shape == (6, 100) and storage(ds) == chunked(6, 100)
        assert ds.compression == "gzip" and ds.compression_opts == 3 and not ds.shuffle and not ds.fletcher32
        np.testing.assert_array_equal(ds[()], DATA)

        ds = f["labels"]
        assert ds.id.get_type().equal(h5t.NATIVE_INT8) and ds.shape == (6,)
        assert storage(ds) == chunked(6) and ds[()].tolist() == LABELS

        ds = f["starts"]
        assert ds.id.get_type().equal(h5t.NATIVE_INT32) and ds.shape == (6,)
        assert storage(ds) == chunked(6) and ds[()].tolist() == STARTS

        ds = f["label_names"]
        tid = ds.id.get_type()
        assert isinstance(tid, h5t.TypeStringID) and not tid.is_variable_str()
        assert (tid.get_size(), tid.get_cset(), tid.get_strpad()) == (7, h5t.CSET_ASCII, h5t.STR_NULLTERM)
        assert ds.shape == (3,) and storage(ds) == chunked(1)
        # "healthy" fills its element without a terminating zero byte.
        raw = np.empty(3, dtype="S7")
        ds.id.read(h5s.ALL, h5s.ALL, raw, mtype=tid)
        assert raw.tobytes() == b"healthycrack\0\0void\0\0\0"


@MMAP
def test_written_file_reads_back(tmp_path, mmap):
    path = tmp_path / "scan.h5zeb"
    make_scan(extra=EXTRA).to_h5zeb(str(path))
    s = ZEBScan.from_file(str(path), mmap=mmap)
    assert s.loaded is (not mmap)
    extra = dict(EXTRA_STORED, f_list=[1, {"k": 2}])
    del extra["version"]  # written, but skipped when read
    assert s.header.extra == extra
    assert s.path == str(path)
    stored = dict(EXTRA_STORED)
    del stored["version"]
    assert_scan(s, header=dict(HEADER_JSON, **stored))


def test_written_label_names_element_size(tmp_path):
    # The element size counts bytes, and non-ASCII text is stored as its bytes.
    path = tmp_path / "scan.h5zeb"
    make_scan(labels=[0, 1, 0, 1, 0, 0], names=["healthy", "d\u00e9fauts"]).to_h5zeb(str(path))
    with h5py.File(path, "r") as f:
        tid = f["label_names"].id.get_type()
        assert (tid.get_size(), tid.get_cset()) == (8, h5t.CSET_ASCII)
        assert f["label_names"][()].tolist() == [b"healthy", "d\u00e9fauts".encode()]
    assert ZEBScan.from_file(str(path)).label_names == ["healthy", "d\u00e9fauts"]


def test_written_empty_name_list_and_no_starts(tmp_path):
    path = tmp_path / "scan.h5zeb"
    make_scan(labels=[-1] * 6, names=[], starts=None).to_h5zeb(str(path))
    with h5py.File(path, "r") as f:
        assert "starts" not in f
        ds = f["label_names"]
        assert ds.shape == (0,) and ds.id.get_type().get_size() == 1 and storage(ds) == CONTIGUOUS
    s = ZEBScan.from_file(str(path))
    assert s.starts is None and s.label_names == [] and s.labels.tolist() == [-1] * 6


def test_written_string_stops_at_zero_byte(tmp_path):
    path = tmp_path / "scan.h5zeb"
    make_scan(cellid="ab\0cd", mode="\0echo").to_h5zeb(str(path))
    with h5py.File(path, "r") as f:
        assert f["header"].attrs["cellid"] == "ab" and f["header"].attrs["mode"] == ""
    h = ZEBScan.from_file(str(path)).header
    assert (h.cellid, h.mode) == ("ab", "")


@pytest.mark.parametrize(
    "rows, cols, data_chunk, vector_chunk",
    [
        (6, 100, (6, 100), (6,)),
        (100, 2000, (100, 2000), (100,)),
        (10000, 2000, (524, 2000), (10000,)),
        (3, 1048576, (1, 1048576), (3,)),
        (2, 1048577, (1, 1048577), (2,)),
        (70000, 1, (70000, 1), (65536,)),
    ],
)
def test_written_chunk_shapes(tmp_path, rows, cols, data_chunk, vector_chunk):
    path = tmp_path / "scan.h5zeb"
    data = np.zeros((rows, cols), dtype=np.int8)
    data[-1, -1] = 9
    make_scan(data=data, labels=[0] * rows, names=["healthy"], starts=[-1] * rows, nlines=rows,
              scanspline=1).to_h5zeb(str(path))
    with h5py.File(path, "r") as f:
        assert f["data"].shape == (rows, cols) and storage(f["data"]) == chunked(*data_chunk)
        assert f["data"][-1, -1] == 9
        assert storage(f["labels"]) == chunked(*vector_chunk)
        assert storage(f["starts"]) == chunked(*vector_chunk)


def test_written_scan_without_signals(tmp_path):
    # Zero rows: "data" still chunked (1, cols), the empty vectors contiguous.
    path = tmp_path / "scan.h5zeb"
    s = ZEBScan.from_data(np.zeros((0, 2000), dtype=np.int8), make_header(nlines=0, scanlen=2000),
                          starts=[], zeblabels=ZEBLabels())
    s.to_h5zeb(str(path))
    with h5py.File(path, "r") as f:
        assert f["data"].shape == (0, 2000) and storage(f["data"]) == chunked(1, 2000)
        for name in ("labels", "starts", "label_names"):
            assert f[name].shape == (0,) and storage(f[name]) == CONTIGUOUS, name
        assert f["label_names"].id.get_type().get_size() == 1
    # Reading it back needs labels that cannot be built from nothing.
    for mmap in (False, True):
        with pytest.raises(ValueError) as e:
            ZEBScan.from_file(str(path), mmap=mmap)
        assert str(e.value) == "Labels array cannot be empty."


def test_most_and_longest_label_names_round_trip(tmp_path):
    # int8 labels name at most 128 values; a name holds at most 4096 bytes.
    names = ["healthy"] + [f"class{i}" for i in range(1, 127)] + ["x" * 4096]
    labels = [0, 1, 127, -1, 5, 0]
    path = tmp_path / "scan.h5zeb"
    make_scan(labels=labels, names=names).to_h5zeb(str(path))
    with h5py.File(path, "r") as f:
        assert f["label_names"].shape == (128,) and f["label_names"].id.get_type().get_size() == 4096
    for mmap in (False, True):
        s = ZEBScan.from_file(str(path), mmap=mmap)
        assert s.label_names == names and s.labels.tolist() == labels


@pytest.mark.parametrize("names, message", [
    (["healthy"] + [f"class{i}" for i in range(1, 129)], "label_names holds more than 128 names"),
    (["healthy", "x" * 4097], "label_names holds a name longer than 4096 bytes"),
])
def test_label_names_no_reader_takes_are_not_written(tmp_path, names, message):
    path = tmp_path / "scan.h5zeb"
    make_scan().to_h5zeb(str(path))
    before = path.read_bytes()
    with pytest.raises(ValueError) as e:
        make_scan(labels=[0, 1, 0, 1, 0, 1], names=names).to_h5zeb(str(path))
    assert str(e.value) == message
    assert path.read_bytes() == before and listing(tmp_path) == ["scan.h5zeb"]


# ---- files written by h5py, read by the module ------------------------------------------


@MMAP
def test_crafted_file_reads(tmp_path, mmap):
    path = craft(tmp_path / "scan.h5zeb")
    s = ZEBScan.from_file(str(path), mmap=mmap)
    assert s.loaded is (not mmap)
    assert len(s) == 6 and s.path == str(path)
    assert s.header.to_json() == HEADER_JSON and s.labels.tolist() == LABELS
    assert s.starts.tolist() == STARTS
    assert s.loaded is (not mmap)  # none of the above reads the signals
    assert_scan(s)
    # The constructor takes the same road.
    assert_scan(ZEBScan(str(path), mmap=mmap))


@MMAP
def test_crafted_file_equals_written_file(tmp_path, mmap):
    crafted = craft(tmp_path / "crafted.h5zeb")
    written = tmp_path / "written.h5zeb"
    make_scan().to_h5zeb(str(written))
    a = ZEBScan.from_file(str(crafted), mmap=mmap)
    b = ZEBScan.from_file(str(written), mmap=mmap)
    assert a.header == b.header and a.header_hash() == b.header_hash()
    np.testing.assert_array_equal(a.data, b.data)


@MMAP
@pytest.mark.parametrize("fillvalue", [0, -7])
def test_partly_written_data_reads_its_fill_value(tmp_path, mmap, fillvalue):
    # Created by shape and filled in part, as h5py users do: the 5 MB declared
    # are far more than the file stores, but every missing byte lies in a chunk
    # that was never written and reads as the fill value.
    rows, cols = 5000, 1000
    path = craft(tmp_path / "scan.h5zeb", data=None, labels=None, starts=None,
                 attrs={**HEADER_ATTRS, "nlines": np.int64(100), "scanspline": np.int64(50),
                        "scanlen": np.int64(cols)})
    with h5py.File(path, "r+") as f:
        ds = f.create_dataset("data", shape=(rows, cols), dtype=np.int8, chunks=(1, cols), compression="gzip",
                              fillvalue=fillvalue)
        ds[10:12] = factories.int8_signals(2, cols, seed=7, extremes=True)
        assert ds.id.get_storage_size() * 1100 + (1 << 20) < rows * cols
        expected = ds[()]
    s = ZEBScan.from_file(str(path), mmap=mmap)
    np.testing.assert_array_equal(s.data, expected)
    assert s.labels.tolist() == [-1] * rows


def small(dtype):
    return DATA.astype(np.int16).clip(0 if np.dtype(dtype).kind == "u" else -128, 127).astype(dtype)


# Each case rewrites objects of the reference file and names what reading it gives
# instead of the reference values.
CONVERSIONS = [
    ("data int16", {"data": small(np.int16)}, {"data": small(np.int16).astype(np.int8)}),
    ("data int32", {"data": small(np.int32)}, {"data": small(np.int32).astype(np.int8)}),
    ("data int64", {"data": small(np.int64)}, {"data": small(np.int64).astype(np.int8)}),
    ("data uint8", {"data": small(np.uint8)}, {"data": small(np.uint8).astype(np.int8)}),
    ("data float64", {"data": small(np.float64)}, {"data": small(np.float64).astype(np.int8)}),
    ("labels int32", {"labels": np.array(LABELS, np.int32)}, {}),
    ("labels int64 2-D", {"labels": np.array(LABELS, np.int64).reshape(2, 3)}, {}),
    ("starts int64", {"starts": np.array(STARTS, np.int64)}, {}),
    ("starts int16", {"starts": np.array(STARTS, np.int16)}, {}),
    ("starts int8 2-D", {"starts": np.array(STARTS, np.int8).reshape(3, 2)}, {}),
    ("starts uint16", {"starts": np.array([5, 7, 0, 3, 2, 1], np.uint16)}, {"starts": [5, 7, 0, 3, 2, 1]}),
    ("label_names variable-length", {"label_names": np.array(NAMES, dtype=h5py.string_dtype())}, {}),
    ("labels missing", {"labels": None}, {"labels": [-1] * 6, "label_names": ["healthy"]}),
    ("labels empty", {"labels": np.zeros(0, np.int8)}, {"labels": [-1] * 6, "label_names": ["healthy"]}),
    ("label_names missing", {"label_names": None}, {"label_names": []}),
    ("starts missing", {"starts": None}, {"starts": None}),
    ("grid as int32 and uint16", {"nlines": np.int32(2), "scanspline": np.uint16(3), "scanlen": np.int8(100)}, {}),
    ("grid as uint64", {"nlines": np.uint64(2), "scanlen": np.uint64(100)}, {}),
    ("integers as doubles", {"nlines": np.float64(2.9), "tzero": np.float64(-3.9),
                             "downsample_factor": np.float32(4.5)},
     {"header": {"tzero": -3, "downsample_factor": 4}}),
    ("doubles as integers", {"samplerate": np.int64(100), "resolution": np.uint8(7)},
     {"header": {"samplerate": 100.0, "resolution": 7.0}}),
    ("double as float32", {"samplerate": np.float32(0.25)}, {"header": {"samplerate": 0.25}}),
    ("flags as other numbers", {"interpolated": np.float64(0.5), "quality": np.int64(-7)},
     {"header": {"interpolated": False, "quality": True}}),
    ("flags as doubles beyond one", {"interpolated": np.float64(-1.5), "quality": np.float64(0.0)},
     {"header": {"interpolated": True, "quality": False}}),
    ("flag as a string", {"quality": "yes"}, {"header": {"quality": False}}),
    ("strings fixed-length and ASCII", {"mode": np.bytes_(b"echo"), "cellid": np.array(b"c\0 x \0\0", "S8")},
     {"header": {"cellid": "c\0 x "}}),
    ("string member as a number", {"mode": np.int64(5), "transducer_in": np.float64(1.5)},
     {"header": {"mode": "", "transducer_in": ""}}),
    ("skipped and case-differing names",
     {"version": np.int64(2), "bytes_p_sample": np.int64(1), "headerlen": "x", "Nlines": np.int64(7)},
     {"header": {"Nlines": 7}}),
    ("extra of every file type",
     {"e_u8": np.uint8(200), "e_i16": np.int16(-3), "e_f32": np.float32(0.5), "e_fixed": np.array(b"ab\0\0", "S4"),
      "e_spaces": np.array(b"ab  ", "S4"), "e_ascii": np.array("t", dtype=h5py.string_dtype("ascii")),
      "e_json": '{"a":[1]}'},
     {"header": {"e_u8": 200, "e_i16": -3, "e_f32": 0.5, "e_fixed": "ab", "e_spaces": "ab  ", "e_ascii": "t",
                 "e_json": {"a": [1]}}}),
]


def apply_changes(path, changes):
    with h5py.File(path, "r+") as f:
        for name, value in changes.items():
            if name in ("data", "labels", "starts", "label_names"):
                if value is None:
                    del f[name]
                elif name == "data":
                    del f[name]
                    data_dataset(f, value)
                else:
                    replace_dataset(f, name, value)
            else:
                replace_attr(f["header"], name, value)


@MMAP
@pytest.mark.parametrize("changes, expected", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_crafted_file_conversions(tmp_path, mmap, changes, expected):
    path = craft(tmp_path / "scan.h5zeb")
    apply_changes(path, changes)
    s = ZEBScan.from_file(str(path), mmap=mmap)
    want = dict(data=DATA, labels=LABELS, names=NAMES, starts=STARTS)
    want.update({("names" if k == "label_names" else k): v for k, v in expected.items() if k != "header"})
    header = dict(HEADER_JSON, **{k: v for k, v in expected.get("header", {}).items() if k in HEADER_JSON})
    extra = {k: v for k, v in expected.get("header", {}).items() if k not in HEADER_JSON}
    fixed = {k: v for k, v in s.header.to_json().items() if k in HEADER_JSON}
    assert fixed == header and s.header.extra == extra
    assert_scan(s, header=s.header.to_json(), **want)


# "data" stored as another type loads wherever int8 holds every value exactly,
# as h5py reads it, on every layout: HDF5 reads contiguous data and chunks
# without filters itself, the module decodes the others. (Values int8 does not
# hold are refused on every road: test_untrusted_files.)
@MMAP
@pytest.mark.parametrize("dtype", [np.int16, np.uint8, np.int64, np.float32, np.float64])
@pytest.mark.parametrize("layout", [{}, dict(chunks=(4, 30)), dict(chunks=(4, 30), compression="gzip"),
                                    dict(chunks=(4, 30), compression="gzip", shuffle=True, fletcher32=True)],
                         ids=["contiguous", "in chunks", "deflated", "behind shuffle and fletcher32"])
def test_data_of_another_type_loads_as_h5py_reads_it(tmp_path, mmap, dtype, layout):
    path = craft(tmp_path / "scan.h5zeb")
    with h5py.File(path, "r+") as f:
        del f["data"]
        stored = f.create_dataset("data", data=small(dtype), **layout)[()]
    assert (stored.astype(np.int8).astype(dtype) == stored).all() and stored.min() <= 0 and stored.max() == 127
    s = ZEBScan.from_file(str(path), mmap=mmap)
    np.testing.assert_array_equal(s.data, stored.astype(np.int8))


# ---- broken files -------------------------------------------------------------------------

HUGE = 2**62  # rows of a "data", "labels" or "starts" extent that was never written


def huge_dataset(f, name, shape, chunk, dtype=np.int8):
    if name in f:
        del f[name]
    f.create_dataset(name, shape=shape, chunks=chunk, dtype=dtype)


def drop(*names):
    def change(f):
        for n in names:
            del f[n]
    return change


def with_data(data, *, drop_vectors=False):
    def change(f):
        del f["data"]
        f.create_dataset("data", data=data)
        if drop_vectors:
            del f["labels"], f["starts"]
    return change


def with_attrs(**attrs):
    def change(f):
        for k, v in attrs.items():
            replace_attr(f["header"], k, v)
    return change


def with_dataset(name, value):
    return lambda f: replace_dataset(f, name, value)


def compound(*values):
    return np.array(tuple(values), dtype=[("a", "<i4"), ("b", "<f8")])


def huge_data(keep_vectors):
    def change(f):
        huge_dataset(f, "data", (HUGE, 100), (1, 100))
        if not keep_vectors:
            del f["labels"], f["starts"]
    return change


# (id, change of the reference file (None: no file at all), exception, message);
# "{op}" is the reader's name, "{path}" the path: every refusal of what a file
# holds names the file, the object and what is wrong.
OP = "{op}({path}): "
NOT_NUMBER_MSG = OP + "Header attribute is neither a number nor a string: "
BROKEN = [
    ("no file", None, RuntimeError, OP + "No such file or directory"),
    ("no data", drop("data"), RuntimeError, OP + "'data' dataset is missing"),
    ("no header", drop("header"), RuntimeError, OP + "'header' group is missing"),
    ("header is a dataset", lambda f: (drop("header")(f), f.create_dataset("header", data=[1])),
     RuntimeError, OP + "'header' group cannot be opened"),
    # These two messages pass through unchanged, without the reader's prefix.
    ("3-D data", with_data(DATA.reshape(6, 100, 1)), RuntimeError, "'data' dataset must be 2-D"),
    ("1-D data", with_data(DATA.reshape(600)), RuntimeError, "'data' dataset must be 2-D"),
    ("scalar data", with_data(np.int8(1)), RuntimeError, "'data' dataset must be 2-D"),
    ("numeric label_names", with_dataset("label_names", np.zeros(3, np.int8)), RuntimeError,
     "expected a string dataset"),
    ("string labels", with_dataset("labels", np.array([b"a"] * 6)), RuntimeError,
     OP + "'labels' dataset must hold integers"),
    ("string starts", with_dataset("starts", np.array([b"a"] * 6)), RuntimeError,
     OP + "'starts' dataset must hold integers"),
    ("compound grid attribute", with_attrs(nlines=compound(2, 0.0)), RuntimeError, NOT_NUMBER_MSG + "nlines"),
    ("compound extra attribute", with_attrs(gain=compound(1, 2.0)), RuntimeError, NOT_NUMBER_MSG + "gain"),
    ("five labels", with_dataset("labels", np.zeros(5, np.int8)), ValueError, LABELS_MSG),
    ("seven labels", with_dataset("labels", np.zeros(7, np.int8)), ValueError, LABELS_MSG),
    ("five starts", with_dataset("starts", np.zeros(5, np.int32)), ValueError, STARTS_MSG),
    ("empty starts", with_dataset("starts", np.zeros(0, np.int32)), ValueError, STARTS_MSG),
    ("rows differ from the grid", with_attrs(nlines=np.int64(3)), ValueError, MISMATCH_MSG),
    ("columns differ from scanlen", with_attrs(scanlen=np.int64(99)), ValueError, MISMATCH_MSG),
    ("huge data, no labels", huge_data(False), ValueError, MISMATCH_MSG),
    ("huge data, six labels", huge_data(True), ValueError, MISMATCH_MSG),
    ("huge labels", lambda f: huge_dataset(f, "labels", (HUGE,), (65536,)), ValueError, LABELS_MSG),
    ("huge starts", lambda f: huge_dataset(f, "starts", (HUGE,), (65536,), np.int32), ValueError, STARTS_MSG),
    ("huge label_names", lambda f: huge_dataset(f, "label_names", (HUGE,), (1,), "S7"), RuntimeError,
     OP + "'label_names' dataset holds more than 128 names"),
    ("huge contiguous label_names", lambda f: huge_dataset(f, "label_names", (2**28,), None, "S16"), RuntimeError,
     OP + "'label_names' dataset holds more than 128 names"),
    ("negative grid", with_attrs(nlines=np.int64(-2), scanspline=np.int64(-3)), ValueError, MISMATCH_MSG),
    ("grid product wraps to the rows", with_attrs(nlines=np.int64(2**61 + 3), scanspline=np.int64(2**62 + 2)),
     ValueError, MISMATCH_MSG),
    ("grid product wraps to zero",
     lambda f: (with_data(np.zeros((0, 100), np.int8), drop_vectors=True)(f),
                with_attrs(nlines=np.int64(2**32), scanspline=np.int64(2**32))(f)),
     ValueError, MISMATCH_MSG),
    ("no signals, no labels", lambda f: (with_data(np.zeros((0, 100), np.int8), drop_vectors=True)(f),
                                         with_attrs(nlines=np.int64(0))(f)),
     ValueError, "Labels array cannot be empty."),
    ("grid attribute of two values", with_attrs(nlines=np.array([2, 2], np.int64)), RuntimeError,
     OP + ONE_VALUE_MSG + "nlines"),
    ("string attribute of two values", with_attrs(mode=np.array(["a", "b"], dtype=h5py.string_dtype())),
     RuntimeError, OP + ONE_VALUE_MSG + "mode"),
    ("extra attribute of three values", with_attrs(gains=np.zeros(3)), RuntimeError, OP + ONE_VALUE_MSG + "gains"),
    ("attribute without a value", with_attrs(tzero=h5py.Empty("<i8")), RuntimeError, OP + ONE_VALUE_MSG + "tzero"),
    ("NaN grid", with_attrs(nlines=np.float64("nan")), RuntimeError, OP + NOT_INTEGER_MSG + "nlines"),
    ("infinite tzero", with_attrs(tzero=np.float64("inf")), RuntimeError, OP + NOT_INTEGER_MSG + "tzero"),
    ("-infinite scanlen", with_attrs(scanlen=np.float32("-inf")), RuntimeError, OP + NOT_INTEGER_MSG + "scanlen"),
    ("2^63 scanspline", with_attrs(scanspline=np.float64(2.0**63)), RuntimeError, OP + NOT_INTEGER_MSG + "scanspline"),
    ("1e19 downsample_factor", with_attrs(downsample_factor=np.float64(-1e19)), RuntimeError,
     OP + NOT_INTEGER_MSG + "downsample_factor"),
    ("NaN quality", with_attrs(quality=np.float64("nan")), RuntimeError, OP + NOT_INTEGER_MSG + "quality"),
    ("huge interpolated", with_attrs(interpolated=np.float64(1e300)), RuntimeError,
     OP + NOT_INTEGER_MSG + "interpolated"),
]


@MMAP
@pytest.mark.parametrize("change, exc, message", [c[1:] for c in BROKEN], ids=[c[0] for c in BROKEN])
def test_broken_file(tmp_path, mmap, change, exc, message):
    path = tmp_path / "scan.h5zeb"
    if change is not None:
        craft(path)
        with h5py.File(path, "r+") as f:
            change(f)
        before = path.read_bytes()
    message = message.format(op="read_h5zeb_lazy" if mmap else "read_h5zeb", path=path)
    with pytest.raises(exc) as e:
        ZEBScan.from_file(str(path), mmap=mmap)
    assert str(e.value) == message
    if change is not None:
        assert path.read_bytes() == before  # a failed read changes nothing on disk
    assert listing(tmp_path) == ([] if change is None else ["scan.h5zeb"])


def bitfield_attr(name):
    def change(f):
        attr = h5py.h5a.create(f["header"].id, name.encode(), h5t.STD_B8LE, h5s.create(h5s.SCALAR))
        attr.write(np.array(5, np.uint8), mtype=h5t.STD_B8LE)
    return change


# Refusals whose cause HDF5 reports as a failed call: the message is the only
# word of it, HDF5's error stack is not printed.
QUIET = [
    ("header is a dataset", lambda f: (drop("header")(f), f.create_dataset("header", data=[1])),
     "'header' group cannot be opened"),
    ("bitfield attribute", bitfield_attr("gain"), "Header attribute is neither a number nor a string: gain"),
    ("opaque attribute", lambda f: f["header"].attrs.create("gain", np.void(b"\x01\x02")),
     "Header attribute is neither a number nor a string: gain"),
]


@MMAP
@pytest.mark.parametrize("change, message", [c[1:] for c in QUIET], ids=[c[0] for c in QUIET])
def test_refusals_print_nothing(tmp_path, capfd, mmap, change, message):
    path = tmp_path / "scan.h5zeb"
    craft(path)
    with h5py.File(path, "r+") as f:
        change(f)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as e:
        ZEBScan.from_file(str(path), mmap=mmap)
    assert str(e.value) == f"{'read_h5zeb_lazy' if mmap else 'read_h5zeb'}({path}): {message}"
    assert capfd.readouterr() == ("", "")


# ---- writing never destroys an existing file ----------------------------------------------


# Writes that fail once the file is being written (a full disk): test_file_replacement.py.
def failing_scan(kind):
    return make_scan(extra={"nlines": 1})


@pytest.mark.parametrize("kind", ["extra key of a fixed attribute"])
def test_failed_write_keeps_existing_file(tmp_path, kind):
    path = tmp_path / "scan.h5zeb"
    make_scan().to_h5zeb(str(path))
    before = path.read_bytes()
    with pytest.raises(RuntimeError) as e:
        failing_scan(kind).to_h5zeb(str(path))
    assert str(e.value).startswith(f"write_h5zeb({path}): ")
    assert path.read_bytes() == before
    assert listing(tmp_path) == ["scan.h5zeb"]
    assert_scan(ZEBScan.from_file(str(path)))


@pytest.mark.parametrize("kind", ["extra key of a fixed attribute"])
def test_failed_write_creates_nothing(tmp_path, kind):
    path = tmp_path / "scan.h5zeb"
    with pytest.raises(RuntimeError) as e:
        failing_scan(kind).to_h5zeb(str(path))
    assert str(e.value).startswith(f"write_h5zeb({path}): ")
    assert listing(tmp_path) == []


# ---- extra keys HDF5 cannot store ------------------------------------------------------

# HDF5 stores an attribute's name, type and dataspace in one object header
# message of at most 64 KiB; the writer allows names of up to 65,000 bytes.
NAME_LIMIT = 65000


@pytest.mark.parametrize("value", [7, 2.5, True, "text"], ids=["int", "float", "bool", "str"])
def test_extra_key_of_the_longest_name_round_trips(tmp_path, value):
    path = tmp_path / "scan.h5zeb"
    key = "k" * NAME_LIMIT
    make_scan(extra={key: value}).to_h5zeb(str(path))
    with h5py.File(path, "r") as f:
        stored = f["header"].attrs[key]
    assert (stored.decode() if isinstance(stored, bytes) else stored) == value
    assert ZEBScan.from_file(str(path)).header.extra[key] == value


LONG_NAMES = [
    ("one byte too long", "k" * (NAME_LIMIT + 1), "k" * 40),
    ("as long as HDF5 refuses", "n" * 65507, "n" * 40),
    # The shown bytes end where a character starts: byte 40 is inside the 20th "é".
    ("cut inside a character", "a" + "\u00e9" * 40000, "a" + "\u00e9" * 19),
]


@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
@pytest.mark.parametrize("key, shown", [c[1:] for c in LONG_NAMES], ids=[c[0] for c in LONG_NAMES])
def test_extra_key_too_long_for_hdf5_is_refused_before_the_file_is_made(tmp_path, capfd, existing, key, shown):
    path = tmp_path / "scan.h5zeb"
    if existing:
        make_scan().to_h5zeb(str(path))
    before = path.read_bytes() if existing else None
    capfd.readouterr()
    with pytest.raises(ValueError) as e:
        make_scan(extra={"gain": 1, key: "v"}).to_h5zeb(str(path))
    assert str(e.value) == f"Header attribute name longer than {NAME_LIMIT} bytes: {shown}..."
    assert capfd.readouterr() == ("", "")
    assert listing(tmp_path) == (["scan.h5zeb"] if existing else [])
    if existing:
        assert path.read_bytes() == before


def test_write_onto_a_directory(tmp_path):
    target = tmp_path / "scan.h5zeb"
    target.mkdir()
    (target / "keep").write_bytes(b"x")
    with pytest.raises(RuntimeError) as e:
        make_scan().to_h5zeb(str(target))
    assert str(e.value).startswith(f"write_h5zeb({target}): ")
    assert listing(tmp_path) == ["scan.h5zeb"] and listing(target) == ["keep"]


def test_write_into_a_missing_directory(tmp_path):
    target = tmp_path / "missing" / "scan.h5zeb"
    with pytest.raises(RuntimeError) as e:
        make_scan().to_h5zeb(str(target))
    assert str(e.value).startswith(f"write_h5zeb({target}): ")
    assert listing(tmp_path) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="directory permissions do not bind root")
def test_write_into_a_read_only_directory(tmp_path):
    path = tmp_path / "scan.h5zeb"
    make_scan().to_h5zeb(str(path))
    before = path.read_bytes()
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(RuntimeError) as e:
            make_scan(data=DATA[::-1].copy()).to_h5zeb(str(path))
    finally:
        tmp_path.chmod(0o700)
    assert str(e.value).startswith(f"write_h5zeb({path}): ")
    assert path.read_bytes() == before and listing(tmp_path) == ["scan.h5zeb"]


def test_overwrite_replaces_every_object(tmp_path):
    # The old file had starts and three names; the new scan has neither.
    path = tmp_path / "scan.h5zeb"
    make_scan().to_h5zeb(str(path))
    other = factories.int8_signals(6, 100, seed=3, extremes=True)
    make_scan(data=other, labels=[0] * 6, names=[], starts=None, cellid="new").to_h5zeb(str(path))
    assert listing(tmp_path) == ["scan.h5zeb"]
    with h5py.File(path, "r") as f:
        assert set(f) == {"header", "data", "labels", "label_names"}
        assert f["label_names"].shape == (0,) and f["header"].attrs["cellid"] == "new"
    assert_scan(ZEBScan.from_file(str(path)), data=other, header=dict(HEADER_JSON, cellid="new"),
                labels=[0] * 6, names=[], starts=None)


@MMAP
def test_write_back_to_the_opened_file(tmp_path, mmap):
    path = craft(tmp_path / "scan.h5zeb")
    s = ZEBScan.from_file(str(path), mmap=mmap)
    s.header.cellid = "rewritten"
    assert s.loaded is (not mmap)
    s.to_h5zeb(str(path))
    assert s.loaded and listing(tmp_path) == ["scan.h5zeb"]
    for m in (False, True):
        assert_scan(ZEBScan.from_file(str(path), mmap=m), header=dict(HEADER_JSON, cellid="rewritten"))


def test_replacing_the_file_of_a_pending_lazy_scan(tmp_path):
    # The lazy scan keeps reading the file it opened, not its replacement.
    path = craft(tmp_path / "scan.h5zeb")
    lazy = ZEBScan.from_file(str(path), mmap=True)
    other = factories.int8_signals(6, 100, seed=11, extremes=True)
    make_scan(data=other).to_h5zeb(str(path))
    assert not lazy.loaded
    assert_scan(lazy)
    assert_scan(ZEBScan.from_file(str(path), mmap=True), data=other)
    assert listing(tmp_path) == ["scan.h5zeb"]


# ---- extensions ---------------------------------------------------------------------------


@MMAP
@pytest.mark.parametrize("name", ["scan.H5ZEB", "scan.H5zEb", "a.b.h5zeb"])
def test_extension_case_is_ignored(tmp_path, mmap, name):
    path = tmp_path / name
    make_scan().to_h5zeb(str(path))
    assert listing(tmp_path) == [name]
    with h5py.File(path, "r") as f:
        assert f["data"].shape == (6, 100)
    assert_scan(ZEBScan.from_file(str(path), mmap=mmap))


@MMAP
@pytest.mark.parametrize("name", ["scan.h5zebd", "scan", ".h5zeb", "scan.h5zeb.bak", "scan.h5", "scan.h5zeb "])
def test_other_extensions_are_refused(tmp_path, mmap, name):
    # A valid file under the name: only the extension decides, before anything is opened.
    path = craft(tmp_path / name)
    for read in (lambda: ZEBScan.from_file(str(path), mmap=mmap), lambda: ZEBScan(str(path), mmap=mmap)):
        with pytest.raises(ValueError) as e:
            read()
        assert str(e.value) == "File format not supported: " + str(path)
    missing = tmp_path / "missing" / name
    with pytest.raises(ValueError) as e:
        ZEBScan.from_file(str(missing), mmap=mmap)
    assert str(e.value) == "File format not supported: " + str(missing)


@MMAP
@pytest.mark.parametrize("name", ["out.txt", "out.h5zebd", "out", ".h5zeb"])
def test_write_refuses_other_extensions(tmp_path, mmap, name):
    path = craft(tmp_path / "scan.h5zeb")
    s = ZEBScan.from_file(str(path), mmap=mmap)
    with pytest.raises(ValueError) as e:
        s.to_h5zeb(str(tmp_path / name))
    assert str(e.value) == "Output path must end with .h5zeb"
    assert s.loaded  # loaded before the path was examined
    assert listing(tmp_path) == ["scan.h5zeb"]
