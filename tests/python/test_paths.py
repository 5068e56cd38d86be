"""Path arguments: every member that takes a file path accepts what the standard library
takes (str, bytes, os.PathLike), names that are not valid UTF-8 included."""
import os
import pathlib
from functools import partial

import h5py
import numpy as np
import pytest

import factories
from _tarvik import ZEBDataset, ZEBLabels, ZEBScan, io

DATA = factories.int8_signals(6, 16, seed=6)
LABELS = [0, 1, 1, 0, -1, 1]
NAMES = ["healthy", "crack"]
STARTS = [3, -1, 0, 2, 1, 5]
HEADER = {**factories.grid_fields(2, 3), "scanlen": 16}

# The header and scan of the reference values above.
make_header = partial(factories.make_header, HEADER)
make_scan = partial(factories.make_scan, data=DATA, fields=HEADER, labels=LABELS, names=NAMES, starts=STARTS)


class FsPath:
    """An os.PathLike that is neither str, bytes nor pathlib."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# How a caller may spell the path that the str p names.
FORMS = {
    "str": str,
    "pathlib": pathlib.Path,
    "bytes": os.fsencode,
    "PathLike of str": FsPath,
    "PathLike of bytes": lambda p: FsPath(os.fsencode(p)),
}

# File names: ASCII, UTF-8 text, and bytes that are no UTF-8 (as os.listdir returns them, surrogate-escaped).
STEMS = {"ascii": "scan", "utf-8": "sc\u00e4n \u6f22", "not utf-8": os.fsdecode(b"sc\xffan\xfe")}

FORM_AND_STEM = pytest.mark.parametrize(
    "form, stem", [(FORMS[f], STEMS[s]) for f in FORMS for s in STEMS], ids=[f"{f}-{s}" for f in FORMS for s in STEMS]
)


def on_disk(tmp_path):
    return sorted(os.listdir(os.fsencode(tmp_path)))


def assert_scan(s, path):
    np.testing.assert_array_equal(s.data, DATA)
    assert s.labels.tolist() == LABELS and s.label_names == NAMES and s.starts.tolist() == STARTS
    assert s.path == path


@FORM_AND_STEM
def test_scan_members_take_every_path_form(tmp_path, form, stem):
    path = str(tmp_path / stem) + ".h5zeb"
    make_scan().to_h5zeb(form(path))
    assert on_disk(tmp_path) == [os.fsencode(stem + ".h5zeb")]  # the caller's bytes name the file
    with h5py.File(os.fsencode(path), "r") as f:
        np.testing.assert_array_equal(f["data"][()], DATA)
    for opened in (ZEBScan(form(path)), ZEBScan(path=form(path), mmap=True), ZEBScan.from_file(form(path)),
                   ZEBScan.from_file(path=form(path), mmap=True)):
        assert_scan(opened, path)
    reloaded = ZEBScan()
    reloaded._load_file(form(path))
    assert_scan(reloaded, path)


@FORM_AND_STEM
def test_io_and_dataset_members_take_every_path_form(tmp_path, form, stem):
    scan_path = str(tmp_path / stem) + ".h5zeb"
    io.write_h5zeb(form(scan_path), DATA, make_header(), ZEBLabels(LABELS, NAMES), STARTS)
    data, _, labels, starts = io.read_h5zeb(form(scan_path))
    np.testing.assert_array_equal(data, DATA)
    assert labels.labels.tolist() == LABELS and starts.tolist() == STARTS

    expected = ZEBDataset([make_scan()])
    converted = str(tmp_path / stem) + ".h5zebd"
    io.convert_h5zeb_to_h5zebd([form(scan_path)], output_path=form(converted))
    by_static = str(tmp_path / stem) + "-2.h5zebd"
    saved = str(tmp_path / stem) + "-3.h5zebd"
    datasets = [io.read_h5zebd(form(converted)), ZEBDataset.load(path=form(converted)),
                ZEBDataset.convert_from_paths((form(scan_path),), form(by_static))]
    expected.save(form(saved))
    datasets.append(ZEBDataset.load(form(saved)))
    for ds in datasets:
        np.testing.assert_array_equal(ds.X, expected.X)
        assert ds.labels.labels.tolist() == LABELS
    ends = (".h5zeb", ".h5zebd", "-2.h5zebd", "-3.h5zebd")
    assert on_disk(tmp_path) == sorted(os.fsencode(stem + end) for end in ends)
    with h5py.File(os.fsencode(converted), "r") as f:  # what h5py reads under the caller's bytes
        np.testing.assert_array_equal(f["X"][()], expected.X)


def test_a_listed_name_that_is_not_utf8_reopens_its_file(tmp_path):
    make_scan().to_h5zeb(os.path.join(os.fsencode(tmp_path), b"\xe9t\xe9.h5zeb"))  # a Latin-1 name
    (name,) = os.listdir(tmp_path)
    assert name == "\udce9t\udce9.h5zeb"
    path = os.path.join(tmp_path, name)
    assert_scan(ZEBScan(path), path)


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_path_property_takes_every_form_and_round_trips(form):
    s = make_scan()
    for p in ("some/where.h5zeb", STEMS["not utf-8"] + ".h5zeb"):
        s.path = form(p)
        assert s.path == p


MISSING = os.fsdecode(b"gone\xff")


# Messages that quote a name that is not valid UTF-8 keep their exception type and show the caller's str.
@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda d: ZEBScan(d + "/m.h5zeb"), RuntimeError, "read_h5zeb({d}/m.h5zeb): "),
        (lambda d: ZEBScan(d + "/m.h5zeb", mmap=True), RuntimeError, "read_h5zeb_lazy({d}/m.h5zeb): "),
        (lambda d: ZEBScan.from_file(d + ".txt"), ValueError, "File format not supported: {d}.txt"),
        (lambda d: make_scan().to_h5zeb(d + "/m.h5zeb"), RuntimeError, "write_h5zeb({d}/m.h5zeb): "),
        (lambda d: io.read_h5zeb(d + ".h5"), ValueError, "Unsupported file extension for path: {d}.h5"),
        (lambda d: io.write_h5zeb(d + "/m.h5zeb", DATA, make_header(), ZEBLabels(LABELS, NAMES)),
         RuntimeError, "write_h5zeb({d}/m.h5zeb): "),
        (lambda d: io.read_h5zebd(d + "/m.h5zebd"), RuntimeError, "read_h5zebd({d}/m.h5zebd): "),
        (lambda d: ZEBDataset.load(d + "/m.h5zebd"), RuntimeError, "read_h5zebd({d}/m.h5zebd): "),
        (lambda d: ZEBDataset([make_scan()]).save(d + "/m.h5zebd"), RuntimeError, "write_h5zebd({d}/m.h5zebd): "),
        (lambda d: io.convert_h5zeb_to_h5zebd([d + ".h5"], d + ".h5zebd"), ValueError,
         "Input path must be a .h5zeb file: {d}.h5"),
        (lambda d: io.convert_h5zeb_to_h5zebd([d + "/m.h5zeb"], d + ".h5zebd"), RuntimeError,
         "read_h5zeb({d}/m.h5zeb): "),
    ],
    ids=["scan", "lazy scan", "scan extension", "to_h5zeb", "read extension", "write_h5zeb", "read_h5zebd",
         "load", "save", "convert extension", "convert input"],
)
def test_errors_quoting_undecodable_names_keep_their_type(tmp_path, call, exc, message):
    d = os.path.join(str(tmp_path), MISSING)
    with pytest.raises(Exception) as info:
        call(d)
    assert type(info.value) is exc
    assert str(info.value).startswith(message.format(d=d))
    assert os.listdir(tmp_path) == []


# The file layer opens a C string: a NUL would end the name early and open another file.
@pytest.mark.parametrize("spell", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "pathlib"])
@pytest.mark.parametrize(
    "call",
    [
        lambda p: ZEBScan(p),
        lambda p: ZEBScan.from_file(p, mmap=True),
        lambda p: ZEBScan()._load_file(p),
        lambda p: make_scan().to_h5zeb(p),
        lambda p: io.read_h5zeb(p),
        lambda p: io.write_h5zeb(p, DATA, make_header(), ZEBLabels(LABELS, NAMES)),
        lambda p: io.convert_h5zeb_to_h5zebd([p], "out.h5zebd"),
    ],
    ids=["ZEBScan", "from_file", "_load_file", "to_h5zeb", "read_h5zeb", "write_h5zeb", "convert input"],
)
def test_embedded_nul_is_refused(tmp_path, monkeypatch, spell, call):
    monkeypatch.chdir(tmp_path)
    make_scan().to_h5zeb("a.h5zeb")  # the file that the name up to its NUL would open
    before = pathlib.Path("a.h5zeb").read_bytes()
    with pytest.raises(ValueError) as info:
        call(spell("a.h5zeb\0.h5zeb"))
    assert str(info.value) == "embedded null byte"
    assert os.listdir(".") == ["a.h5zeb"] and pathlib.Path("a.h5zeb").read_bytes() == before


@pytest.mark.parametrize(
    "call",
    [
        lambda: ZEBScan(None),
        lambda: ZEBScan.from_file(1),
        lambda: make_scan().to_h5zeb(bytearray(b"x.h5zeb")),
        lambda: ZEBDataset.load(["x.h5zebd"]),
        lambda: ZEBDataset([make_scan()]).save(memoryview(b"x.h5zebd")),
        lambda: io.read_h5zebd(None),
        lambda: io.convert_h5zeb_to_h5zebd("a.h5zeb", "o.h5zebd"),
        lambda: io.convert_h5zeb_to_h5zebd(pathlib.Path("a.h5zeb"), "o.h5zebd"),
        lambda: ZEBDataset.convert_from_paths(["a.h5zeb", None], "o.h5zebd"),
        lambda: setattr(make_scan(), "path", None),
    ],
)
def test_objects_that_are_no_paths_do_not_convert(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("bad", [FsPath(1), FsPath(None)], ids=["int", "None"])
def test_fspath_results_that_are_no_paths_raise_as_os_fspath_does(bad):
    with pytest.raises(TypeError) as expected:
        os.fspath(bad)
    for call in (lambda: ZEBScan(bad), lambda: io.read_h5zebd(bad),
                 lambda: io.convert_h5zeb_to_h5zebd([bad], "o.h5zebd")):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == str(expected.value)


# ---- extensions ---------------------------------------------------------------------------
# Scan files are known by their extension in any letter case, wherever a scan is
# read or written; the converter takes only inputs named exactly ".h5zeb", and a
# dataset file must end exactly in ".h5zebd". Each name below is that of a valid
# file, so that only the name decides.

SCAN_NAMES = ["UP.H5ZEB", "mixed.H5zEb"]
CONVERTERS = {
    "io.convert_h5zeb_to_h5zebd": lambda inputs, out: io.convert_h5zeb_to_h5zebd(inputs, out),
    "ZEBDataset.convert_from_paths": lambda inputs, out: ZEBDataset.convert_from_paths(inputs, out),
}


@pytest.mark.parametrize("name", SCAN_NAMES)
def test_scan_roads_ignore_the_extension_case(tmp_path, name):
    path = str(tmp_path / name)
    io.write_h5zeb(path, DATA, make_header(), ZEBLabels(LABELS, NAMES), starts=STARTS)
    np.testing.assert_array_equal(io.read_h5zeb(path)[0], DATA)
    for mmap in (False, True):
        assert_scan(ZEBScan.from_file(path, mmap=mmap), path)
    again = str(tmp_path / ("again" + name[name.index("."):]))
    make_scan().to_h5zeb(again)
    assert_scan(ZEBScan(again), again)


@pytest.mark.parametrize("convert", CONVERTERS.values(), ids=CONVERTERS.keys())
@pytest.mark.parametrize("name", SCAN_NAMES)
def test_the_converter_takes_inputs_named_exactly_h5zeb(tmp_path, name, convert):
    good = str(tmp_path / "good.h5zeb")
    make_scan().to_h5zeb(good)
    path = str(tmp_path / name)
    make_scan().to_h5zeb(path)
    out = str(tmp_path / "out.h5zebd")
    with pytest.raises(ValueError) as e:
        convert([good, path], out)
    assert type(e.value) is ValueError
    assert str(e.value) == "Input path must be a .h5zeb file: " + path
    assert not os.path.exists(out)


@pytest.mark.parametrize("name", ["set.H5ZEBD", "set.h5zebD"])
def test_dataset_files_are_named_exactly_h5zebd(tmp_path, name):
    scan = str(tmp_path / "scan.h5zeb")
    make_scan().to_h5zeb(scan)
    good = str(tmp_path / "set.h5zebd")
    dataset = ZEBDataset.convert_from_paths([scan], good)
    path = str(tmp_path / name)
    os.link(good, path)
    refusals = {
        "Path must end with .h5zebd": [lambda: ZEBDataset.load(path), lambda: io.read_h5zebd(path),
                                       lambda: dataset.save(str(tmp_path / ("new" + name[3:])))],
        "Output path must end with .h5zebd": [
            lambda: convert([scan], str(tmp_path / ("new" + name[3:]))) for convert in CONVERTERS.values()],
    }
    for message, calls in refusals.items():
        for call in calls:
            with pytest.raises(ValueError) as e:
                call()
            assert type(e.value) is ValueError
            assert str(e.value) == message
    assert sorted(os.listdir(tmp_path)) == sorted(["scan.h5zeb", "set.h5zebd", name])
