import os
import sys
from functools import partial

import h5py
import numpy as np
import pytest
from h5py import h5t

import _tarvik
import factories
from _tarvik import ZEBDataset, ZEBHeader, ZEBLabels, ZEBScan, io

DATA = factories.int8_signals(6, 40, seed=3)
LABELS = [0, 1, 2, -1, 1, 0]
NAMES = ["healthy", "crack", "void"]
STARTS = [5, -1, 0, 3, 2, 1]
HEADER = {
    "scanspline": 3, "nlines": 2, "interpolated": True, "scanlen": 40, "samplerate": 250.0,
    "tzero": -4, "quality": False, "resolution": 12.5, "mode": "echo",
    "transducer_in": "\u00d8 10 mm", "transducer_through": "", "cellid": "cell-\u00e97",
    "downsample_factor": 1,
}
# The header of the fields above; keywords replace fields.
make_header = partial(factories.make_header, HEADER)


def describe(path):
    """Everything h5py sees of a file: groups, attributes, datasets with their
    types, shapes, storage and contents."""
    out = {}

    def visit(name, obj):
        attrs = {k: (str(obj.attrs.get_id(k).get_type().dtype), repr(obj.attrs[k])) for k in obj.attrs}
        if isinstance(obj, h5py.Dataset):
            dcpl = obj.id.get_create_plist()
            tid = obj.id.get_type()
            kind = (tid.get_class(), tid.get_size(),
                    tid.get_cset() if isinstance(tid, h5t.TypeStringID) else None)
            out[name] = ("dataset", kind, obj.shape, obj.chunks, obj.compression, obj.compression_opts,
                         dcpl.get_layout(), attrs, obj[()].tobytes())
        else:
            out[name] = ("group", attrs)

    with h5py.File(path, "r") as f:
        visit("/", f)
        f.visititems(visit)
    return out


# ---- read_h5zeb ---------------------------------------------------------------------


@pytest.mark.parametrize("starts", [STARTS, None], ids=["starts", "no-starts"])
def test_read_h5zeb_of_scan_file(tmp_path, starts):
    path = str(tmp_path / "s.h5zeb")
    ZEBScan.from_data(DATA, make_header(), starts=starts, zeblabels=ZEBLabels(LABELS, NAMES)).to_h5zeb(path)
    result = io.read_h5zeb(path)
    assert type(result) is tuple and len(result) == 4
    data, h, labels, st = result
    assert data.dtype == np.int8 and data.shape == DATA.shape
    np.testing.assert_array_equal(data, DATA)
    assert isinstance(h, ZEBHeader) and h.to_json() == HEADER
    assert isinstance(labels, ZEBLabels)
    assert labels.labels.tolist() == LABELS and labels.label_names == NAMES
    if starts is None:
        assert st is None
        with h5py.File(path, "r") as f:
            assert "starts" not in f
    else:
        assert st.dtype == np.int32 and st.tolist() == STARTS


def test_read_h5zeb_data_owns_its_buffer(tmp_path):
    path = str(tmp_path / "s.h5zeb")
    ZEBScan.from_data(DATA, make_header(), zeblabels=ZEBLabels(LABELS, NAMES)).to_h5zeb(path)
    first = io.read_h5zeb(path)[0]
    assert first.flags.writeable and first.flags.c_contiguous
    first[:] = 7
    second = io.read_h5zeb(path)[0]
    np.testing.assert_array_equal(second, DATA)
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["data"][()], DATA)
    assert not np.shares_memory(first, second)


# ---- write_h5zeb ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "starts", [None, STARTS, tuple(STARTS), np.array(STARTS, dtype=np.int32)], ids=["none", "list", "tuple", "int32"]
)
def test_write_h5zeb_layout_equals_scan_writer(tmp_path, starts):
    by_io = str(tmp_path / "io.h5zeb")
    by_scan = str(tmp_path / "scan.h5zeb")
    h = make_header(extra={"operator": "x\u00e9", "n": 3, "nested": [1, {"k": 2.5}]})
    zl = ZEBLabels(LABELS, NAMES)
    io.write_h5zeb(by_io, DATA, h, zl, starts)
    ZEBScan.from_data(DATA, h, starts=None if starts is None else list(starts), zeblabels=zl).to_h5zeb(by_scan)
    assert describe(by_io) == describe(by_scan)
    with h5py.File(by_io, "r") as f:
        assert ("starts" in f) == (starts is not None)
        if starts is not None:
            assert f["starts"].dtype == np.int32 and f["starts"][()].tolist() == STARTS
    s = ZEBScan(by_io)
    np.testing.assert_array_equal(s.data, DATA)
    assert s.header == h and s.label_names == NAMES and s.labels.tolist() == LABELS


def test_write_h5zeb_round_trip_through_read_and_keywords(tmp_path):
    path = str(tmp_path / "r.h5zeb")
    io.write_h5zeb(path=path, data=DATA, header=make_header(), zeblabels=ZEBLabels(LABELS, NAMES), starts=STARTS)
    data, h, labels, st = io.read_h5zeb(path=path)
    np.testing.assert_array_equal(data, DATA)
    assert h == make_header() and labels.labels.tolist() == LABELS and st.tolist() == STARTS


def test_write_h5zeb_converts_other_dtypes_and_layouts(tmp_path):
    path = str(tmp_path / "c.h5zeb")
    source = np.asfortranarray(DATA.astype(np.float64))
    io.write_h5zeb(path, source, make_header(), ZEBLabels(LABELS, NAMES))
    np.testing.assert_array_equal(io.read_h5zeb(path)[0], DATA)


def test_write_h5zeb_empty_data_and_no_header_check(tmp_path):
    # Nothing ties the data to the header: a grid of 2 x 3 over no signals.
    path = str(tmp_path / "e.h5zeb")
    io.write_h5zeb(path, np.zeros((0, 5), dtype=np.int8), make_header(), ZEBLabels())
    with h5py.File(path, "r") as f:
        assert f["data"].shape == (0, 5) and f["data"].dtype == np.int8
        assert f["labels"].shape == (0,)
        assert f["header"].attrs["nlines"] == 2


def test_write_h5zeb_upper_case_extension(tmp_path):
    path = str(tmp_path / "UP.H5ZEB")
    io.write_h5zeb(path, DATA, make_header(), ZEBLabels(LABELS, NAMES))
    assert os.listdir(tmp_path) == ["UP.H5ZEB"]
    np.testing.assert_array_equal(io.read_h5zeb(path)[0], DATA)


def test_write_h5zeb_copies_its_inputs(tmp_path):
    path = str(tmp_path / "k.h5zeb")
    h = make_header()
    zl = ZEBLabels(LABELS, NAMES)
    data = DATA.copy()
    io.write_h5zeb(path, data, h, zl, STARTS)
    assert h == make_header() and zl.labels.tolist() == LABELS and zl.label_names == NAMES
    np.testing.assert_array_equal(data, DATA)
    h.mode = "through"
    h.nlines = 9
    zl.labels[0] = 2
    data[:] = 0
    got_data, got_h, got_l, _ = io.read_h5zeb(path)
    np.testing.assert_array_equal(got_data, DATA)
    assert got_h == make_header() and got_l.labels.tolist() == LABELS


def test_write_h5zeb_replaces_existing_file(tmp_path):
    path = str(tmp_path / "x.h5zeb")
    io.write_h5zeb(path, DATA, make_header(), ZEBLabels(LABELS, NAMES), STARTS)
    io.write_h5zeb(path, DATA[:2], make_header(nlines=1, scanspline=2), ZEBLabels([0, 1], ["healthy", "a"]))
    data, h, labels, st = io.read_h5zeb(path)
    assert data.shape == (2, 40) and h.nlines == 1 and labels.label_names == ["healthy", "a"] and st is None
    assert os.listdir(tmp_path) == ["x.h5zeb"]


# ---- .h5zeb inputs for the converter ---------------------------------------------------


def small_file(path, rows, cols, labels, names, seed, resolution=10.0, nlines=None):
    data = factories.int8_signals(rows, cols, seed)
    nlines = nlines or 1
    h = make_header(nlines=nlines, scanspline=rows // nlines, scanlen=cols, resolution=resolution)
    io.write_h5zeb(str(path), data, h, ZEBLabels(labels, names))
    return data


def test_convert_pads_and_merges_labels(tmp_path):
    a = small_file(tmp_path / "a.h5zeb", 4, 10, [0, 1, 1, 0], ["healthy", "crack"], 1, resolution=5.0, nlines=2)
    b = small_file(tmp_path / "b.h5zeb", 3, 6, [2, 1, 0], ["healthy", "Void", "CRACK"], 2, resolution=7.5)
    out = str(tmp_path / "d.h5zebd")
    io.convert_h5zeb_to_h5zebd([str(tmp_path / "a.h5zeb"), str(tmp_path / "b.h5zeb")], out, pad_value=2.5)
    assert sorted(os.listdir(tmp_path)) == ["a.h5zeb", "b.h5zeb", "d.h5zebd"]
    with h5py.File(out, "r") as f:
        X = f["X"][()]
        assert X.dtype == np.float32 and X.shape == (7, 10)
        np.testing.assert_array_equal(X[:4], a.astype(np.float32))
        np.testing.assert_array_equal(X[4:, :6], b.astype(np.float32))
        assert np.all(X[4:, 6:] == np.float32(2.5))
        assert f["cube_shapes"][()].tolist() == [[2, 2], [1, 3]]
        assert f["cube_resolutions"][()].tolist() == [5.0, 7.5]
        assert f["scanlens"][()].tolist() == [10, 6]
        assert not f["unsupervised"][()]
        labels = f["labels"][()].tolist()
        names = [n.decode() for n in f["label_names"][()]]
    # Classes are matched by name regardless of case.
    source = [["healthy", "crack"][v] for v in [0, 1, 1, 0]] + [["healthy", "void", "crack"][v] for v in [2, 1, 0]]
    assert [names[v].lower() for v in labels] == source
    merged = _tarvik.merge_labels([ZEBLabels([0, 1, 1, 0], ["healthy", "crack"]),
                                   ZEBLabels([2, 1, 0], ["healthy", "Void", "CRACK"])])
    assert labels == merged.labels.tolist() and names == merged.label_names


def test_convert_one_file_and_read_h5zebd(tmp_path):
    a = small_file(tmp_path / "one.h5zeb", 4, 8, [0, 1, 0, 1], ["healthy", "crack"], 5, nlines=2)
    out = str(tmp_path / "one.h5zebd")
    io.convert_h5zeb_to_h5zebd(input_paths=(str(tmp_path / "one.h5zeb"),), output_path=out)
    ds = io.read_h5zebd(out)
    assert type(ds) is ZEBDataset
    with h5py.File(out, "r") as f:
        np.testing.assert_array_equal(ds.X, f["X"][()])
        np.testing.assert_array_equal(ds.X, a.astype(np.float32))
        assert ds.labels.labels.tolist() == f["labels"][()].tolist() == [0, 1, 0, 1]
        assert ds.labels.label_names == [n.decode() for n in f["label_names"][()]]
        assert [list(s) for s in ds.cube_shapes] == f["cube_shapes"][()].tolist()
        assert list(ds.scanlens) == f["scanlens"][()].tolist()
    assert ds.unsupervised is False and ds.pad_value == 0.0 and ds.shuffled is False
    assert ds.train_indices.tolist() == [0, 1, 2, 3] and ds.test_indices.tolist() == []
    ref = ZEBDataset.load(out)
    np.testing.assert_array_equal(ds.X, ref.X)
    assert ds.labels.labels.tolist() == ref.labels.labels.tolist()
    assert ds.train_indices.tolist() == ref.train_indices.tolist()


@pytest.mark.parametrize("unsupervised, flag", [(None, True), (True, True)])
def test_convert_unlabeled_input(tmp_path, unsupervised, flag):
    small_file(tmp_path / "a.h5zeb", 2, 5, [0, 1], ["healthy", "crack"], 1)
    small_file(tmp_path / "b.h5zeb", 2, 5, [-1, -1], ["healthy"], 2)
    out = str(tmp_path / "u.h5zebd")
    io.convert_h5zeb_to_h5zebd([str(tmp_path / "a.h5zeb"), str(tmp_path / "b.h5zeb")], out, 0.0, unsupervised)
    with h5py.File(out, "r") as f:
        assert bool(f["unsupervised"][()]) is flag
    ds = io.read_h5zebd(out)
    assert ds.unsupervised is flag and ds.labels is None


def test_convert_supervised_with_unlabeled_input_fails_before_writing(tmp_path):
    small_file(tmp_path / "a.h5zeb", 2, 5, [0, 1], ["healthy", "crack"], 1)
    small_file(tmp_path / "b.h5zeb", 2, 5, [-1, -1], ["healthy"], 2)
    with pytest.raises(ValueError) as e:
        io.convert_h5zeb_to_h5zebd([str(tmp_path / "a.h5zeb"), str(tmp_path / "b.h5zeb")],
                                   str(tmp_path / "u.h5zebd"), unsupervised=False)
    assert str(e.value) == ("Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true "
                            "or ensure all cubes have labels.")
    assert sorted(os.listdir(tmp_path)) == ["a.h5zeb", "b.h5zeb"]


# ---- failures -------------------------------------------------------------------------

STARTS_MSG = "write_h5zeb: starts must be None or a sequence of int32 values"
DATA_MSG = "data must be a two-dimensional int8 array"


def good_write(**kw):
    args = {"data": DATA, "header": make_header(), "zeblabels": ZEBLabels(LABELS, NAMES), "starts": None}
    args.update(kw)
    return args


@pytest.mark.parametrize(
    "kw, exc, msg",
    [
        ({"starts": [0, 2**31]}, TypeError, STARTS_MSG),
        ({"starts": [0, -(2**31) - 1]}, TypeError, STARTS_MSG),
        ({"starts": [0, 1.5]}, TypeError, STARTS_MSG),
        ({"starts": "ab"}, TypeError, STARTS_MSG),
        ({"starts": 3}, TypeError, STARTS_MSG),
        ({"data": "abc"}, TypeError, DATA_MSG),
        ({"data": np.zeros(4, dtype=np.int8)}, TypeError, DATA_MSG),
        ({"data": np.zeros((1, 2, 2), dtype=np.int8)}, TypeError, DATA_MSG),
        ({"data": np.array([[1, 300]])}, ValueError, "data: values must be integers from -128 to 127"),
        ({"data": np.array([[1.5, 0.0]])}, ValueError, "data: values must be integers from -128 to 127"),
    ],
    ids=["starts-high", "starts-low", "starts-float", "starts-str", "starts-int", "data-str", "data-1d",
         "data-3d", "data-range", "data-fraction"],
)
def test_write_h5zeb_argument_errors_touch_no_file(tmp_path, kw, exc, msg):
    with pytest.raises(exc) as e:
        io.write_h5zeb(str(tmp_path / "w.h5zeb"), **good_write(**kw))
    assert str(e.value) == msg
    assert os.listdir(tmp_path) == []


def write_through_scan(path, data, zeblabels, starts):
    # The scan's setters take labels and starts of any length.
    s = ZEBScan.from_data(data, make_header())
    s.zeblabels = zeblabels
    s.starts = starts
    s.to_h5zeb(path)


@pytest.mark.parametrize("write", [io.write_h5zeb, lambda p, d, h, zl, st: write_through_scan(p, d, zl, st)],
                         ids=["io.write_h5zeb", "ZEBScan.to_h5zeb"])
@pytest.mark.parametrize(
    "labels, starts, msg",
    [
        (LABELS[:3], None, "Length of labels must match the number of scans (nlines * cols)."),
        (LABELS + [0], STARTS, "Length of labels must match the number of scans (nlines * cols)."),
        (LABELS, STARTS[:2], "Length of starts must match the number of scans (nlines * cols)."),
    ],
    ids=["3 labels", "7 labels", "2 starts"],
)
def test_write_h5zeb_refuses_counts_the_readers_refuse(tmp_path, write, labels, starts, msg):
    # What io.read_h5zeb would refuse is never written, and the file there stays.
    path = tmp_path / "w.h5zeb"
    io.write_h5zeb(str(path), DATA, make_header(), ZEBLabels(LABELS, NAMES), STARTS)
    before = path.read_bytes()
    with pytest.raises(ValueError) as e:
        write(str(path), DATA, make_header(), ZEBLabels(labels, NAMES), starts)
    assert str(e.value) == msg
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["w.h5zeb"]


@pytest.mark.parametrize(
    "call",
    [
        lambda p: io.write_h5zeb(None, DATA, make_header(), ZEBLabels(LABELS, NAMES)),
        lambda p: io.write_h5zeb(str(p / "w.h5zeb"), DATA, {"nlines": 2}, ZEBLabels(LABELS, NAMES)),
        lambda p: io.write_h5zeb(str(p / "w.h5zeb"), DATA, make_header(), LABELS),
        lambda p: io.read_h5zeb(bytearray(os.fsencode(p / "r.h5zeb"))),
        lambda p: io.read_h5zebd(1),
        lambda p: io.convert_h5zeb_to_h5zebd(str(p / "a.h5zeb"), str(p / "o.h5zebd")),
        lambda p: io.convert_h5zeb_to_h5zebd([str(p / "a.h5zeb"), 1], str(p / "o.h5zebd")),
        lambda p: io.convert_h5zeb_to_h5zebd([str(p / "a.h5zeb")], str(p / "o.h5zebd"), unsupervised=1),
        lambda p: io.convert_h5zeb_to_h5zebd([str(p / "a.h5zeb")], str(p / "o.h5zebd"), pad_value="0"),
    ],
    ids=["path-none", "header-dict", "labels-list", "read-path-bytearray", "zebd-path", "inputs-str",
         "inputs-int", "unsupervised-int", "pad-str"],
)
def test_unconvertible_arguments_list_the_signature(tmp_path, call):
    with pytest.raises(TypeError) as e:
        call(tmp_path)
    name = str(e.value).split("(", 1)[0]
    assert str(e.value).startswith(name + "(): incompatible function arguments.")
    # The one accepted signature is listed, as documented.
    assert "    1. " + getattr(io, name).__doc__.split("\n", 1)[0] + "\n" in str(e.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        (lambda p: io.read_h5zeb(f"{p}/x.h5"), ValueError, "Unsupported file extension for path: {p}/x.h5"),
        (lambda p: io.write_h5zeb(f"{p}/x.h5", DATA, make_header(), ZEBLabels(LABELS, NAMES)), ValueError,
         "Unsupported file extension for path: {p}/x.h5"),
        (lambda p: io.read_h5zebd(f"{p}/x.h5zeb"), ValueError, "Path must end with .h5zebd"),
        (lambda p: io.convert_h5zeb_to_h5zebd([], f"{p}/o.h5zebd"), ValueError,
         "At least one input path is required."),
        (lambda p: io.convert_h5zeb_to_h5zebd([f"{p}/a.h5zeb"], f"{p}/o.h5"), ValueError,
         "Output path must end with .h5zebd"),
        (lambda p: io.convert_h5zeb_to_h5zebd([f"{p}/a.h5"], f"{p}/o.h5zebd"), ValueError,
         "Input path must be a .h5zeb file: {p}/a.h5"),
    ],
    ids=["read-ext", "write-ext", "zebd-ext", "no-inputs", "output-ext", "input-ext"],
)
def test_file_layer_messages(tmp_path, call, exc, msg):
    with pytest.raises(exc) as e:
        call(tmp_path)
    assert str(e.value) == msg.format(p=tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda p: io.read_h5zeb(f"{p}/missing.h5zeb"), "read_h5zeb({p}/missing.h5zeb): "),
        (lambda p: io.read_h5zebd(f"{p}/missing.h5zebd"), "read_h5zebd({p}/missing.h5zebd): "),
        (lambda p: io.write_h5zeb(f"{p}/no/dir.h5zeb", DATA, make_header(), ZEBLabels(LABELS, NAMES)),
         "write_h5zeb({p}/no/dir.h5zeb): "),
    ],
    ids=["read", "read-zebd", "write"],
)
def test_hdf5_failures_are_runtime_errors_with_the_operation(tmp_path, call, prefix):
    with pytest.raises(RuntimeError) as e:
        call(tmp_path)
    assert str(e.value).startswith(prefix.format(p=tmp_path))
    assert len(str(e.value)) > len(prefix.format(p=tmp_path))


def test_convert_missing_input_is_a_runtime_error(tmp_path):
    with pytest.raises(RuntimeError) as e:
        io.convert_h5zeb_to_h5zebd([f"{tmp_path}/missing.h5zeb"], f"{tmp_path}/o.h5zebd")
    assert f"{tmp_path}/missing.h5zeb" in str(e.value)
    assert os.listdir(tmp_path) == []


# ---- surface ------------------------------------------------------------------------------


def test_io_submodule_is_registered():
    assert io.__name__ == "_tarvik.io"
    assert sys.modules["_tarvik.io"] is io
    assert io.__doc__ == "Reading and writing .h5zeb / .h5zebd files."
    assert [n for n in dir(io) if not n.startswith("_")] == sorted(
        ["read_h5zeb", "write_h5zeb", "read_h5zebd", "convert_h5zeb_to_h5zebd"])
