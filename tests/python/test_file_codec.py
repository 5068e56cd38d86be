"""The chunk codec of both formats, against h5py.

tarvik compresses and inflates the chunks of its files itself; h5py (and the
HDF5 inside it) is the independent reader and writer: what one writes the
other reads, value for value, whatever chunking and filters h5py was given.
Writers that fail part-way (a full disk, a file size limit) are tested in
test_file_replacement.py.
"""

import ctypes
import struct

import h5py
import numpy as np
import pytest

import factories
from _tarvik import ZEBDataset, ZEBScan, io

NAMES = ["healthy", "crack"]


def echo(rows, cols, seed=0):
    """Signals that compress as ultrasonic ones do: a wave packet and a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols)
    depth = 40 + (np.arange(rows) % 17)[:, None]
    v = 90 * np.exp(-((t - depth) / 9.0) ** 2) * np.sin(0.6 * t) + rng.normal(0, 1.5, (rows, cols))
    return np.clip(np.rint(v), -128, 127).astype(np.int8)


def scan(data, nlines=None):
    nlines = nlines or len(data)
    fields = factories.grid_fields(nlines, len(data) // nlines)
    labels = np.arange(len(data)) % 2
    return factories.make_scan(data, fields, labels=labels, names=NAMES, starts=list(range(len(data))))


def stored_chunks(ds):
    """(offset, filter mask) of every stored chunk, as HDF5 records them."""
    return [(i.chunk_offset, i.filter_mask) for i in (ds.id.get_chunk_info(k) for k in range(ds.id.get_num_chunks()))]


# ---- h5py reads what tarvik writes ----------------------------------------------------------

# (id, signals): echo-like ones compress; random bytes do not, and are stored
# as they are with deflate skipped in the chunk's mask, as HDF5 itself does.
SIGNALS = [
    ("echo, chunks of 524 rows and a partial last one", echo(1200, 2000)),
    ("random bytes", factories.int8_signals(700, 2000, seed=4)),
    ("one long signal per chunk", echo(3, 1 << 20)),
]


@pytest.mark.parametrize("signals", [s[1] for s in SIGNALS], ids=[s[0] for s in SIGNALS])
def test_h5py_reads_every_file_tarvik_writes(tmp_path, signals):
    s = scan(signals)
    s.to_h5zeb(str(tmp_path / "s.h5zeb"))
    ZEBDataset([s]).save(str(tmp_path / "d.h5zebd"))
    io.convert_h5zeb_to_h5zebd([str(tmp_path / "s.h5zeb")], str(tmp_path / "c.h5zebd"), pad_value=3.5)
    x = signals.astype(np.float32)
    compressible = not np.array_equal(signals, SIGNALS[1][1])
    for path, name, want in [("s.h5zeb", "data", signals), ("d.h5zebd", "X", x), ("c.h5zebd", "X", x)]:
        with h5py.File(tmp_path / path, "r") as f:
            ds = f[name]
            np.testing.assert_array_equal(ds[...], want)
            assert (ds.compression, ds.compression_opts, ds.shuffle, ds.fletcher32) == ("gzip", 3, False, False)
            rows = min(len(want), max(1, (1 << 20) // want[0].nbytes))
            assert ds.chunks == (rows, want.shape[1])
            # A chunk of random bytes is stored as it is (the padding of a last
            # one compresses); floats of int8 values always shrink.
            masks = {m for _, m in stored_chunks(ds)}
            assert masks == ({0} if compressible or name == "X" else {0, 1}), path
            assert f["labels"][...].tolist() == [k % 2 for k in range(len(want))]
            assert f["labels"].compression == "gzip" and f["label_names"].compression == "gzip"
            if name == "data":
                assert f["starts"][...].tolist() == list(range(len(want)))


def test_converter_chunks_span_its_inputs(tmp_path):
    # Chunks of 131 rows over inputs of 100, 250 and 7 rows and two lengths:
    # rows of one chunk come from up to three files.
    parts = [echo(100, 2000, 1), echo(250, 1500, 2), echo(7, 2000, 3)]
    paths = []
    for k, d in enumerate(parts):
        paths.append(str(tmp_path / f"in{k}.h5zeb"))
        scan(d).to_h5zeb(paths[-1])
    out = tmp_path / "out.h5zebd"
    io.convert_h5zeb_to_h5zebd(paths, str(out), pad_value=-2.0)
    want = np.full((357, 2000), -2.0, np.float32)
    at = 0
    for d in parts:
        want[at:at + len(d), :d.shape[1]] = d
        at += len(d)
    with h5py.File(out, "r") as f:
        assert f["X"].chunks == (131, 2000)
        np.testing.assert_array_equal(f["X"][...], want)
    np.testing.assert_array_equal(io.read_h5zebd(str(out)).X, want)


def stored_bytes(ds):
    return sum(ds.id.get_chunk_info(k).size for k in range(ds.id.get_num_chunks()))


LOW_PASS = ("lp", dict(cutoff=1e7, fs=1e8))
# (id, preprocessing steps of the dataset saved): X as pooled and normalized,
# which compresses well, and after a low-pass filter, which barely does.
SAVED_X = [
    ("as pooled", []),
    ("zscore", [("normalize", dict(mode="zscore"))]),
    ("minmax", [("normalize", dict(mode="minmax"))]),
    ("lp + zscore", [LOW_PASS, ("normalize", dict(mode="zscore"))]),
    ("lp", [LOW_PASS]),
]


def echoes(rows, cols=2000, seed=6):
    """Signals of a scan over a grid: two echoes whose depths vary from signal
    to signal, a ring-down and noise, as the benchmark's scans."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols)
    i = np.arange(rows)[:, None]
    first, second = 300 + 40 * np.sin(i / 17), 1200 + 80 * np.sin(i / 29)
    phase = 2 * np.pi * 0.05 * t
    v = (100 * np.exp(-((t - first) / 25) ** 2) * np.sin(phase) + 40 * np.exp(-((t - second) / 40) ** 2)
         * np.sin(phase + 1) + 8 * np.exp(-t / 600) * np.sin(phase + 2) + rng.normal(0, 1.5, (rows, cols)))
    return np.clip(np.rint(v), -128, 127).astype(np.int8)


@pytest.mark.parametrize("steps", [c[1] for c in SAVED_X], ids=[c[0] for c in SAVED_X])
def test_no_file_is_larger_than_zlib_level_3_makes_it(tmp_path, steps):
    # Against h5py writing the same values in the same chunks at gzip level 3
    # (zlib's level 3, as HDF5's filter runs it).
    s = scan(echoes(600))
    d = ZEBDataset([s])
    for step, kw in steps:
        d._preprocess(step, **kw)
    s.to_h5zeb(str(tmp_path / "s.h5zeb"))
    d.save(str(tmp_path / "d.h5zebd"))
    for path, name, values in [("s.h5zeb", "data", s.data), ("d.h5zebd", "X", d.X)]:
        with h5py.File(tmp_path / path, "r") as f:
            ours, chunks = stored_bytes(f[name]), f[name].chunks
        with h5py.File(tmp_path / "peer.h5", "w") as f:
            theirs = stored_bytes(f.create_dataset(name, data=values, chunks=chunks, compression="gzip",
                                                   compression_opts=3))
        assert ours <= theirs, (path, ours / theirs)


# ---- tarvik reads what h5py writes ------------------------------------------------------------

DATA = echo(37, 53, seed=5)

# (id, dataset keywords for h5py, stored values, values tarvik reads): other
# chunkings, the other pipelines h5py writes (shuffle before and fletcher32
# after deflate; tarvik decodes them too), other file types (of values int8
# holds: any other is refused, test_untrusted_files).
LAYOUTS = [
    ("chunks across rows and columns", dict(chunks=(7, 33), compression="gzip", compression_opts=4), DATA, DATA),
    ("a chunk per row", dict(chunks=(1, 53), compression="gzip"), DATA, DATA),
    ("one chunk larger than the data", dict(chunks=(64, 64), maxshape=(None, None), compression="gzip"), DATA, DATA),
    ("gzip 9", dict(chunks=(37, 53), compression="gzip", compression_opts=9), DATA, DATA),
    ("shuffle and gzip", dict(chunks=(5, 53), compression="gzip", shuffle=True), DATA, DATA),
    ("gzip and fletcher32", dict(chunks=(5, 53), compression="gzip", fletcher32=True), DATA, DATA),
    ("shuffle, gzip and fletcher32 across rows and columns",
     dict(chunks=(7, 33), compression="gzip", shuffle=True, fletcher32=True), DATA, DATA),
    ("shuffle alone", dict(chunks=(5, 53), shuffle=True), DATA, DATA),
    ("fletcher32 alone, chunks of an odd size", dict(chunks=(5, 53), fletcher32=True), DATA, DATA),
    ("big-endian int16 behind shuffle and gzip", dict(chunks=(10, 53), compression="gzip", shuffle=True, dtype=">i2"),
     DATA, DATA),
    ("chunks without a filter", dict(chunks=(8, 8)), DATA, DATA),
    ("contiguous", {}, DATA, DATA),
    # The chunk indices of the 1.10 format: an extensible array (an unlimited
    # dimension) and a fixed array, as h5py writes them with libver "v110".
    ("a chunk per row, extensible array", dict(chunks=(1, 53), compression="gzip", maxshape=(None, 53),
                                                libver=("v110", "v110")), DATA, DATA),
    ("a chunk per row, fixed array", dict(chunks=(1, 53), compression="gzip", libver=("v110", "v110")), DATA, DATA),
    ("big-endian int16", dict(chunks=(10, 53), compression="gzip", dtype=">i2"), DATA, DATA),
    ("float64 values", dict(chunks=(9, 20), compression="gzip", dtype="<f8"), DATA, DATA),
]


def h5py_scan(path, data_kw, stored, partial=False, names=None):
    """A scan file written by h5py: "data" as data_kw says (with "libver", the
    file's format), the rest as tarvik lays it out; label names stored as
    names(f) writes them."""
    rows = len(stored)
    data_kw = dict(data_kw)
    with h5py.File(path, "w", libver=data_kw.pop("libver", None)) as f:
        g = f.create_group("header")
        for k, v in dict(scanspline=1, nlines=rows, scanlen=stored.shape[1], downsample_factor=1, tzero=0).items():
            g.attrs[k] = np.int64(v)
        g.attrs["samplerate"] = 100.0
        if partial:  # created by shape, every other row block left unwritten
            ds = f.create_dataset("data", shape=stored.shape, **data_kw)
            for r in range(0, rows, 2 * data_kw["chunks"][0]):
                ds[r:r + data_kw["chunks"][0]] = stored[r:r + data_kw["chunks"][0]]
        else:
            f.create_dataset("data", data=stored, **data_kw)
        f.create_dataset("labels", data=(np.arange(rows) % 2).astype(np.int8), chunks=(5,), compression="gzip")
        if names is None:
            f.create_dataset("label_names", data=np.array([n.encode() for n in NAMES]))
        else:
            names(f)
    return path


def every_scan_road(path):
    """The signals as each road that reads them returns them."""
    lazy = ZEBScan.from_file(str(path), mmap=True)
    lazy.load()
    out = str(path) + ".h5zebd"
    io.convert_h5zeb_to_h5zebd([str(path)], out)
    return {
        "eager": ZEBScan.from_file(str(path), mmap=False).data,
        "lazy": lazy.data,
        "io.read_h5zeb": io.read_h5zeb(str(path))[0],
        "dataset of a lazy scan": ZEBDataset([ZEBScan.from_file(str(path), mmap=True)]).X,
        "converter": io.read_h5zebd(out).X,
    }


@pytest.mark.parametrize("data_kw, stored, want", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_every_road_reads_what_h5py_writes(tmp_path, data_kw, stored, want):
    path = h5py_scan(tmp_path / "s.h5zeb", data_kw, stored)
    for road, got in every_scan_road(path).items():
        np.testing.assert_array_equal(got, want.astype(got.dtype), err_msg=road)


@pytest.mark.parametrize("fillvalue", [0, -7])
def test_chunks_never_written_read_as_the_fill_value(tmp_path, fillvalue):
    path = h5py_scan(tmp_path / "s.h5zeb", dict(chunks=(4, 53), compression="gzip", dtype=np.int8,
                                                 fillvalue=fillvalue), DATA, partial=True)
    with h5py.File(path, "r") as f:
        want = f["data"][...]
        assert (want == fillvalue).any() and f["data"].id.get_num_chunks() < 10
    for road, got in every_scan_road(path).items():
        np.testing.assert_array_equal(got, want.astype(got.dtype), err_msg=road)


# A large grid of which few chunks were written, in each chunk index: the
# chunks the index lists are read, all others are the fill value.
@pytest.mark.parametrize("libver, maxshape", [(None, None), (("v110", "v110"), (None, 64)),
                                              (("v110", "v110"), None)],
                         ids=["B-tree", "extensible array", "fixed array"])
def test_few_written_chunks_of_a_large_grid(tmp_path, libver, maxshape):
    path = h5py_scan(tmp_path / "s.h5zeb", dict(chunks=(37, 53), compression="gzip"), DATA)
    with h5py.File(path, "r+", libver=libver) as f:
        del f["data"]
        ds = f.create_dataset("data", shape=DATA.shape, dtype=np.int8, chunks=(1, 1), compression="gzip",
                              fillvalue=-7, maxshape=maxshape)
        rng = np.random.default_rng(3)
        for r, c in zip(rng.integers(0, DATA.shape[0], 60), rng.integers(0, DATA.shape[1], 60)):
            ds[r, c] = DATA[r, c]
    with h5py.File(path, "r") as f:
        want = f["data"][...]
        assert 0 < f["data"].id.get_num_chunks() <= 60 and (want == -7).sum() > 1800
    for road, got in every_scan_road(path).items():
        np.testing.assert_array_equal(got, want.astype(got.dtype), err_msg=road)


def fixed_names(names, size, pad, fill):
    """Label names of `size` bytes each, padded as `pad` declares."""
    def write(f):
        t = h5py.h5t.C_S1.copy()
        t.set_size(size)
        t.set_strpad(pad)
        ds = h5py.h5d.create(f.id, b"label_names", t, h5py.h5s.create_simple((len(names),)))
        raw = np.frombuffer(b"".join(n.encode().ljust(size, fill) for n in names), dtype=f"S{size}")
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, raw, mtype=t)
    return write


# Names are read as HDF5 reads them, without the padding their type declares
# (Fortran writes space-padded ones), and bounded by their own length, not by
# the size of their type: a space-padded "crack" and a null-padded one are one
# class when scans are pooled.
@pytest.mark.parametrize("names", [fixed_names(NAMES, 10, h5py.h5t.STR_SPACEPAD, b" "),
                                   fixed_names(NAMES, 5000, h5py.h5t.STR_NULLPAD, b"\0"),
                                   fixed_names(NAMES, 7, h5py.h5t.STR_NULLTERM, b"\0")],
                         ids=["space-padded", "5,000 bytes each", "null-terminated"])
def test_label_names_as_hdf5_reads_them(tmp_path, names):
    path = h5py_scan(tmp_path / "s.h5zeb", dict(chunks=(37, 53), compression="gzip"), DATA, names=names)
    other = tmp_path / "t.h5zeb"
    scan(DATA).to_h5zeb(str(other))
    out = tmp_path / "c.h5zebd"
    io.convert_h5zeb_to_h5zebd([str(path), str(other)], str(out))
    got = {
        "eager": ZEBScan.from_file(str(path), mmap=False).label_names,
        "lazy": ZEBScan.from_file(str(path), mmap=True).label_names,
        "io.read_h5zeb": io.read_h5zeb(str(path))[2].label_names,
        "dataset of two scans": ZEBDataset([ZEBScan(str(path)), ZEBScan(str(other))]).labels.label_names,
        "converter": io.read_h5zebd(str(out)).labels.label_names,
    }
    for road, names_read in got.items():
        assert names_read == NAMES, road
    with h5py.File(out, "r+") as f:
        names(f.__delitem__("label_names") or f)
    assert io.read_h5zebd(str(out)).labels.label_names == NAMES


@pytest.mark.parametrize("x_kw", [dict(chunks=(7, 33), compression="gzip"), dict(chunks=(3, 53)),
                                  dict(chunks=(40, 60), maxshape=(None, None), compression="gzip", dtype=">f4"),
                                  dict(chunks=(7, 33), compression="gzip", shuffle=True),
                                  dict(chunks=(7, 53), compression="gzip", fletcher32=True),
                                  dict(chunks=(7, 53), compression="gzip", shuffle=True, fletcher32=True),
                                  dict(chunks=(7, 53), shuffle=True),
                                  dict(chunks=(7, 53), fletcher32=True),
                                  dict(chunks=(5, 11), shuffle=True, dtype="<f8"),
                                  dict(chunks=(40, 60), maxshape=(None, None), compression="gzip", shuffle=True,
                                       fletcher32=True, dtype=">f4")],
                         ids=["chunks across rows and columns", "no filter", "big-endian, chunk beyond the data",
                              "shuffle and gzip across rows and columns", "gzip and fletcher32",
                              "shuffle, gzip and fletcher32", "shuffle alone", "fletcher32 alone",
                              "float64 behind shuffle", "big-endian behind every filter, chunk beyond the data"])
def test_datasets_that_h5py_writes_load(tmp_path, x_kw):
    x = DATA.astype(np.float32) / 4
    path = tmp_path / "d.h5zebd"
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=x, **x_kw)
        f.create_dataset("labels", data=np.zeros(len(x), np.int16), chunks=(10,), compression="gzip")
        f.create_dataset("cube_shapes", data=np.array([[len(x), 1]], np.int32))
        f.create_dataset("cube_resolutions", data=[1.0])
        f.create_dataset("Z", data=x[:, :3].astype(np.float64), chunks=(2, 3), compression="gzip")
    for ds in (ZEBDataset.load(str(path)), io.read_h5zebd(str(path))):
        np.testing.assert_array_equal(ds.X, x)
        np.testing.assert_array_equal(ds.Z, x[:, :3])
        assert ds.labels.labels.tolist() == [0] * len(x)


# ---- partial edge chunks stored without filters --------------------------------------------------

def h5py_hdf5():
    """The HDF5 library h5py runs on, which h5py loaded: h5py does not expose
    H5Pset_chunk_opts."""
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "/libhdf5" in line}
    paths = {p for p in paths if "_hl" not in p and "_cpp" not in p}
    own = {p for p in paths if "h5py" in p}
    (path,) = own or paths
    lib = ctypes.CDLL(path)
    lib.H5Pset_chunk_opts.argtypes = [ctypes.c_int64, ctypes.c_uint]
    return lib


DONT_FILTER_PARTIAL_CHUNKS = 2  # H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS


def raw_edges(f, name, value, chunks, shuffle=False, gzip=False, fletcher32=False):
    """`name` holding value in chunks of `chunks` behind the pipeline h5py makes
    of the keywords, created with H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS: HDF5
    stores the chunks that reach past the extent as they are, with mask 0."""
    if name in f:
        del f[name]
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk(chunks)
    if shuffle:
        dcpl.set_shuffle()
    if gzip:
        dcpl.set_deflate(4)
    if fletcher32:
        dcpl.set_fletcher32()
    assert h5py_hdf5().H5Pset_chunk_opts(dcpl.id, DONT_FILTER_PARTIAL_CHUNKS) == 0
    ds = h5py.h5d.create(f.id, name.encode(), h5py.h5t.py_create(value.dtype), h5py.h5s.create_simple(value.shape),
                         dcpl=dcpl)
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(value))
    # The layout the test means: the last chunk, an edge one, stored raw.
    last = ds.get_chunk_info(ds.get_num_chunks() - 1)
    assert (last.size, last.filter_mask) == (int(np.prod(chunks)) * value.itemsize, 0)


EDGE_PIPELINES = [dict(shuffle=True), dict(gzip=True), dict(fletcher32=True), dict(shuffle=True, gzip=True),
                  dict(gzip=True, fletcher32=True), dict(shuffle=True, gzip=True, fletcher32=True)]
EDGE_IDS = ["shuffle", "gzip", "fletcher32", "shuffle and gzip", "gzip and fletcher32", "every filter"]


# Chunks of 5 x 20 over 37 x 53 values: the last chunk row and column reach
# past the extent. h5py reads such files; so does every road, for int8 and
# int16 signals, their labels and starts, and float X.
@pytest.mark.parametrize("pipeline", EDGE_PIPELINES, ids=EDGE_IDS)
@pytest.mark.parametrize("dtype", [np.int8, np.int16])
def test_partial_edge_chunks_stored_raw_read_as_h5py_reads_them(tmp_path, pipeline, dtype):
    path = h5py_scan(tmp_path / "s.h5zeb", dict(chunks=(37, 53), compression="gzip"), DATA)
    labels = (np.arange(len(DATA)) % 2).astype(np.int8)
    starts = np.arange(len(DATA), dtype=np.int32) * 3
    with h5py.File(path, "r+") as f:
        raw_edges(f, "data", DATA.astype(dtype), (5, 20), **pipeline)
        raw_edges(f, "labels", labels, (5,), **pipeline)
        raw_edges(f, "starts", starts, (5,), **pipeline)
        assert np.array_equal(f["data"][...], DATA) and np.array_equal(f["starts"][...], starts)
    for road, got in every_scan_road(path).items():
        np.testing.assert_array_equal(got, DATA.astype(got.dtype), err_msg=road)
    for road, (got_labels, got_starts) in {
            "eager": (lambda s: (s.labels, s.starts))(ZEBScan.from_file(str(path), mmap=False)),
            "lazy": (lambda s: (s.labels, s.starts))(ZEBScan.from_file(str(path), mmap=True)),
            "io.read_h5zeb": (lambda r: (r[2].labels, r[3]))(io.read_h5zeb(str(path)))}.items():
        np.testing.assert_array_equal(got_labels, labels, err_msg=road)
        np.testing.assert_array_equal(got_starts, starts, err_msg=road)

    x = DATA.astype(np.float32) / 7
    dataset = tmp_path / "d.h5zebd"
    with h5py.File(dataset, "w") as f:
        raw_edges(f, "X", x, (5, 20), **pipeline)
        raw_edges(f, "labels", labels, (5,), **pipeline)
        assert np.array_equal(f["X"][...], x)
    roads = {"ZEBDataset.load": ZEBDataset.load(str(dataset)), "io.read_h5zebd": io.read_h5zebd(str(dataset))}
    for road, ds in roads.items():
        np.testing.assert_array_equal(ds.X, x, err_msg=road)
        np.testing.assert_array_equal(ds.labels.labels, labels, err_msg=road)


# HDF5 runs every shuffle of a pipeline by the element size its parameter
# records. Listed twice by H5Pset_shuffle, only the first gets it when the
# dataset is made, and every chunk skips the second; listed twice with sizes
# (4 and 2 for float32 X), every chunk goes through both.
@pytest.mark.parametrize("second", [None, 2], ids=["second without its size", "both with sizes"])
def test_shuffle_listed_twice_reads_as_h5py_reads_it(tmp_path, second):
    x = DATA.astype(np.float32) / 7
    path = tmp_path / "d.h5zebd"
    with h5py.File(path, "w") as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((7, 53))
        if second is None:
            dcpl.set_shuffle()
            dcpl.set_deflate(3)
            dcpl.set_shuffle()
        else:
            dcpl.set_filter(h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FLAG_OPTIONAL, (4,))
            dcpl.set_filter(h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FLAG_OPTIONAL, (second,))
            dcpl.set_deflate(3)
        ds = h5py.h5d.create(f.id, b"X", h5py.h5t.IEEE_F32LE, h5py.h5s.create_simple(x.shape), dcpl=dcpl)
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, x)
        masks = {ds.get_chunk_info(k).filter_mask for k in range(ds.get_num_chunks())}
        assert masks == ({4} if second is None else {0})
        f.create_dataset("labels", data=np.zeros(len(x), np.int8))
        assert np.array_equal(f["X"][...], x)
    for got in (ZEBDataset.load(str(path)), io.read_h5zebd(str(path))):
        np.testing.assert_array_equal(got.X, x)


# HDF5 reads a chunk without filters that its chunk cache takes into a buffer
# of the bytes its index records, and copies the whole chunk out of it: a
# record of 10 bytes for a chunk of 371 gave heap memory as values (h5py reads
# them still). Every road reads the chunk's own size at its address, as HDF5
# reads a chunk it does not cache: here the values written.
def test_a_chunk_without_filters_is_read_from_the_file_whatever_its_record(tmp_path):
    path = h5py_scan(tmp_path / "s.h5zeb", dict(chunks=(7, 53)), DATA)
    with h5py.File(path, "r") as f:
        info = f["data"].id.get_chunk_info(0)
    # The key of the 1.8 format's B-tree: size, filter mask and offset, then
    # the address of the chunk.
    b = bytearray(path.read_bytes())
    key = struct.pack("<II3QQ", info.size, info.filter_mask, 0, 0, 0, info.byte_offset)
    assert info.size == 371 and b.count(key) == 1
    i = b.find(key)
    b[i:i + 4] = struct.pack("<I", 10)
    path.write_bytes(bytes(b))
    with h5py.File(path, "r") as f:
        assert f["data"].id.get_chunk_info(0).size == 10
    for road, got in every_scan_road(path).items():
        np.testing.assert_array_equal(got, DATA, err_msg=road)


# ---- what HDF5 itself refuses is named too ------------------------------------------------------

def test_a_truncated_file_is_named_as_such(tmp_path):
    whole = tmp_path / "whole.h5zeb"
    scan(echo(3000, 1000)).to_h5zeb(str(whole))
    path = tmp_path / "cut.h5zeb"
    path.write_bytes(whole.read_bytes()[:100_000])
    for road, op in [(lambda: ZEBScan(str(path)), "read_h5zeb"),
                     (lambda: ZEBScan.from_file(str(path), mmap=True), "read_h5zeb_lazy"),
                     (lambda: io.read_h5zeb(str(path)), "read_h5zeb")]:
        with pytest.raises(RuntimeError) as e:
            road()
        assert str(e.value).startswith(f"{op}({path}): H5Fopen failed: truncated file: eof = 100000"), e.value
