"""Files from strangers.

Each crafted file is opened on every road that reads its format, in a child
process whose address space is limited to what it uses plus 1 GiB and which
must finish within a time limit: a road that follows a file's data elsewhere,
allocates what a file declares, blocks on a FIFO or takes quadratic time fails
there instead of passing or hanging the suite.
"""

import json
import os
import subprocess
import sys
import zlib

import h5py
import numpy as np
import pytest

from _tarvik import ZEBDataset, ZEBHeader, ZEBLabels, io

TIME_LIMIT = 120  # seconds for all roads of one file, generous for the AddressSanitizer run

# Runs the roads named in argv[3] on the file argv[1] (argv[2]: the converter's
# output) under the memory limit; prints one JSON object: road -> None when it
# passed, else [exception type, message]. A road that returns a header also
# turns it into Python strings, as every user of it would.
CHILD = r"""
import json, resource, sys
from _tarvik import ZEBDataset, ZEBScan, io

path, out, roads = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])


def strings(header):
    str(header), header.to_json(), header.extra, header.mode


ROADS = {
    "ZEBScan": lambda: strings(ZEBScan(path).header),
    "from_file": lambda: strings(ZEBScan.from_file(path, mmap=False).header),
    "from_file mmap": lambda: strings(ZEBScan.from_file(path, mmap=True).header),
    "lazy load": lambda: ZEBScan.from_file(path, mmap=True).load(),
    "io.read_h5zeb": lambda: strings(io.read_h5zeb(path)[1]),
    "convert": lambda: io.convert_h5zeb_to_h5zebd([path], out),
    "ZEBDataset": lambda: ZEBDataset([ZEBScan.from_file(path, mmap=True)]),
    "ZEBDataset.load": lambda: ZEBDataset.load(path),
    "io.read_h5zebd": lambda: io.read_h5zebd(path),
}

with open("/proc/self/statm") as f:
    limit = int(f.read().split()[0]) * resource.getpagesize() + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

results = {}
for road in roads:
    try:
        ROADS[road]()
        results[road] = None
    except Exception as e:
        results[road] = [type(e).__name__, str(e)]
print(json.dumps(results))
"""

SCAN_ROADS = ["ZEBScan", "from_file", "from_file mmap", "lazy load", "io.read_h5zeb", "convert", "ZEBDataset"]
SET_ROADS = ["ZEBDataset.load", "io.read_h5zebd"]
# The operation named by the prefix of a file-level error on each road.
OPERATION = {"ZEBScan": "read_h5zeb", "from_file": "read_h5zeb", "from_file mmap": "read_h5zeb_lazy",
             "lazy load": "read_h5zeb_lazy",
             "io.read_h5zeb": "read_h5zeb", "convert": "read_h5zeb", "ZEBDataset": "read_h5zeb_lazy",
             "ZEBDataset.load": "read_h5zebd", "io.read_h5zebd": "read_h5zebd"}
HEADER_ROADS = ["ZEBScan", "from_file", "from_file mmap", "io.read_h5zeb"]

DATA = np.arange(600, dtype=np.int64).reshape(6, 100).astype(np.int8)
SECRET = b"root:x:0:0:root:/root:/bin/bash\n" * 100  # stands for a system file: 3,200 bytes


def run_roads(path, roads, out):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), str(out), json.dumps(roads)],
                          capture_output=True, text=True, timeout=TIME_LIMIT)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


# ---- crafting -----------------------------------------------------------------------------------


def scan_file(path):
    io.write_h5zeb(str(path), DATA, ZEBHeader(3, 2, 100, 50.0, 0, 10.0, mode="echo"),
                   ZEBLabels([0, 1, 0, 1, 0, 1], ["healthy", "crack"]), [0] * 6)
    return path


def set_file(path):
    tmp = path.with_suffix(".h5zeb")
    io.convert_h5zeb_to_h5zebd([str(scan_file(tmp))], str(path))
    tmp.unlink()
    return path


def secret_file(d):
    p = d / "secret.txt"
    p.write_bytes(SECRET)
    return p


def other_file(d, name, value):
    """A second HDF5 file holding a dataset `name`, or a group of that name
    when value is None."""
    p = d / "other.h5"
    with h5py.File(p, "w") as f:
        if value is None:
            f.create_group(name).attrs["nlines"] = np.int64(2)
        else:
            f.create_dataset(name, data=value)
    return p


def replaced(f, name, **kw):
    if name in f:
        del f[name]
    return f.create_dataset(name, **kw)


def external_storage(name, dtype, shape):
    """Raw data that lives in another file: without the check every road
    returned that file's bytes."""
    def craft(d, f):
        size = int(np.prod(shape)) * np.dtype(dtype).itemsize
        replaced(f, name, shape=shape, dtype=dtype, external=[(str(secret_file(d)), 0, size)])
    return craft


def external_link(name, value):
    def craft(d, f):
        del f[name]
        f[name] = h5py.ExternalLink(str(other_file(d, name, value)), "/" + name)
    return craft


def soft_link_through_external(name, value):
    def craft(d, f):
        del f[name]
        f["elsewhere"] = h5py.ExternalLink(str(other_file(d, name, value)), "/" + name)
        f[name] = h5py.SoftLink("/elsewhere")
    return craft


def virtual(name, value):
    def craft(d, f):
        source = other_file(d, name, value)
        layout = h5py.VirtualLayout(shape=value.shape, dtype=value.dtype)
        layout[...] = h5py.VirtualSource(str(source), "/" + name, shape=value.shape)
        del f[name]
        f.create_virtual_dataset(name, layout)
    return craft


def chunk_bomb(name, value):
    """A 1 GiB chunk holding the few bytes of a small dataset: the chunk is
    written directly, so crafting it allocates nothing."""
    def craft(d, f):
        side = 1 << 15 if value.itemsize == 1 else 1 << 14
        ds = replaced(f, name, shape=value.shape, dtype=value.dtype, maxshape=(None, None), chunks=(side, side),
                      compression="gzip")
        ds.id.write_direct_chunk((0, 0), zlib.compress(value.tobytes()), 0)
    return craft


def direct_chunk(name, stored, mask=0):
    """`name` rewritten as one deflate chunk of its own shape whose stored bytes
    are stored(values) (mask 1: stored as if deflate had been skipped), as only
    a crafted file would hold them."""
    def craft(d, f):
        value = f[name][...]
        ds = replaced(f, name, shape=value.shape, dtype=value.dtype, chunks=value.shape, compression="gzip")
        ds.id.write_direct_chunk((0,) * value.ndim, stored(value), mask)
    return craft


def short_stream(v):
    return zlib.compress(v.tobytes()[:v.nbytes // 2])


def long_stream(v):
    return zlib.compress(v.tobytes() + b"\x01" * 64)


def bad_checksum(v):
    z = bytearray(zlib.compress(v.tobytes()))
    z[-1] ^= 1
    return bytes(z)


def garbage(v):
    return bytes(range(7, 250))


def rewritten(name, value, **kw):
    def craft(d, f):
        replaced(f, name, data=value, **kw)
    return craft


def declared(name, shape, dtype, chunks):
    """A chunked dataset of that shape of which no chunk was ever written."""
    def craft(d, f):
        replaced(f, name, shape=shape, dtype=dtype, chunks=chunks)
    return craft


def many_attributes(n, **file_kw):
    """A header of n extra integer attributes (plus the fixed ones)."""
    def make(path):
        scan_file(path)
        with h5py.File(path, "r+", **file_kw) as f:
            g = f["header"]
            for i in range(n):
                g.attrs.create(f"k{i:06d}", np.int64(i))
        return path
    return make


def dense_header(n):
    """A file written from scratch whose header stores its n + 6 attributes
    densely (only files of the 1.8 format and later can), the fast way to make
    many of them."""
    def make(path):
        with h5py.File(path, "w", libver=("v108", "v108")) as f:
            g = f.create_group("header")
            for k, v in dict(scanspline=3, nlines=2, scanlen=100, samplerate=50.0, tzero=0, resolution=1.0).items():
                g.attrs[k] = v
            for i in range(n):
                g.attrs.create(f"k{i:06d}", np.int64(i))
            f.create_dataset("data", data=DATA)
        return path
    return make


def header_bytes(name, value):
    """A fixed-length string attribute of raw bytes (name and value)."""
    def craft(d, f):
        f["header"].attrs.create(name, np.bytes_(value))
    return craft


PARTLY_WRITTEN = 2  # rows written of a dataset of chunks of one row


def partly_written(f, name, shape, dtype):
    """Created by shape with chunks of one row and filled in part, as h5py users
    do: the chunks never written read as the fill value, 3."""
    ds = replaced(f, name, shape=shape, dtype=dtype, chunks=(1, shape[1]), compression="gzip", fillvalue=3)
    ds[:PARTLY_WRITTEN] = np.arange(PARTLY_WRITTEN * shape[1]).reshape(PARTLY_WRITTEN, shape[1]) % 100
    return ds


def partly_written_scan(path):
    """3,000 signals of 1,000 samples: 3 MB declared, far more than the two
    written chunks could hold even at deflate's best ratio."""
    scan_file(path)
    with h5py.File(path, "r+") as f:
        partly_written(f, "data", (3000, 1000), np.int8)
        for k, v in dict(nlines=60, scanspline=50, scanlen=1000).items():
            f["header"].attrs[k] = np.int64(v)
        del f["labels"], f["starts"]
    return path


def partly_written_set(path):
    """"X" alone, of 2,000 rows of 1,000 floats: 8 MB declared."""
    with h5py.File(path, "w") as f:
        partly_written(f, "X", (2000, 1000), np.float32)
    return path


def fifo(name):
    def make(path):
        os.mkfifo(path.parent / name)
        if name != path.name:
            path.symlink_to(path.parent / name)
        return path
    return make


def edited(base, craft):
    def make(path):
        base(path)
        with h5py.File(path, "r+") as f:
            craft(path.parent, f)
        return path
    return make


# ---- the table -------------------------------------------------------------------------------------

OP = "{op}({path}): "
OUTSIDE = OP + "'{name}' dataset is stored outside the file"
NOT_REGULAR = OP + "not a regular file"
X = (np.arange(600, dtype=np.float32) / 7).reshape(6, 100)


def signal_chunk(text):
    """A refused chunk of "data": every road that reads the signals refuses it
    (the lazy ones when they load), the lazy open alone passes."""
    loading = ("RuntimeError", "load({path}): " + text)
    return {road: None if road == "from_file mmap" else loading if road in ("lazy load", "ZEBDataset")
            else ("RuntimeError", OP + text) for road in SCAN_ROADS}


CHUNK = "'{}' dataset chunk at {} "
SHORT = "inflates to fewer bytes than the chunk holds"
LONG = "inflates to more bytes than the chunk holds"
CORRUPT = "is not a valid deflate stream"
LABELS_FLOATS = ("RuntimeError", OP + "'labels' dataset must hold integers")


def undecodable(where, byte, position, reason="invalid start byte"):
    """UnicodeDecodeError where the header reaches Python, the other roads pass."""
    text = f"'utf-8' codec can't decode byte {byte:#x} in position {position}: {reason} in {where}"
    return {road: ("UnicodeDecodeError", text) if road in HEADER_ROADS else None for road in SCAN_ROADS}


# (id, file maker, file name, expected): expected is None (every road reads the
# file), one (exception, message) for every road or a dict road -> either;
# "{op}" and "{path}" in a message stand for the road's operation and the path.
CASES = [
    ("external storage of data", edited(scan_file, external_storage("data", np.int8, (6, 100))), "scan.h5zeb",
     ("RuntimeError", OUTSIDE.replace("{name}", "data"))),
    ("external storage of labels", edited(scan_file, external_storage("labels", np.int8, (6,))), "scan.h5zeb",
     ("RuntimeError", OUTSIDE.replace("{name}", "labels"))),
    ("external link to data", edited(scan_file, external_link("data", DATA)), "scan.h5zeb",
     ("RuntimeError", OUTSIDE.replace("{name}", "data"))),
    ("external link to the header", edited(scan_file, external_link("header", None)), "scan.h5zeb",
     ("RuntimeError", OP + "'header' group is stored outside the file")),
    ("soft link through an external link", edited(scan_file, soft_link_through_external("data", DATA)),
     "scan.h5zeb", ("RuntimeError", OUTSIDE.replace("{name}", "data"))),
    ("virtual data", edited(scan_file, virtual("data", DATA)), "scan.h5zeb",
     ("RuntimeError", OP + "'data' dataset is a virtual dataset")),
    ("chunk bomb", edited(scan_file, chunk_bomb("data", DATA)), "scan.h5zeb",
     ("RuntimeError", OP + "'data' dataset has chunks larger than the dataset itself")),
    ("header of 20,000 attributes", dense_header(20_000), "scan.h5zeb",
     ("RuntimeError", OP + "'header' group has more than 4096 attributes")),
    ("header of 4,000 attributes", many_attributes(4_000), "scan.h5zeb", None),
    ("FIFO", fifo("scan.h5zeb"), "scan.h5zeb", ("RuntimeError", NOT_REGULAR)),
    ("symbolic link to a FIFO", fifo("pipe"), "scan.h5zeb", ("RuntimeError", NOT_REGULAR)),
    ("string not UTF-8", edited(scan_file, header_bytes("mode", b"ec\xffho")), "scan.h5zeb",
     undecodable("header field 'mode'", 0xff, 2)),
    ("extra value not UTF-8", edited(scan_file, header_bytes("gain", b"\xc3")), "scan.h5zeb",
     undecodable("header extra entry 'gain'", 0xc3, 0, "unexpected end of data")),
    ("extra key not UTF-8", edited(scan_file, header_bytes(b"g\xe9in", b"x")), "scan.h5zeb",
     undecodable("a key of header field 'extra'", 0xe9, 1, "invalid continuation byte")),
    ("partly written data", partly_written_scan, "scan.h5zeb", None),
    ("external storage of X", edited(set_file, external_storage("X", np.float32, (6, 100))), "set.h5zebd",
     ("RuntimeError", OUTSIDE.replace("{name}", "X"))),
    ("external link to labels", edited(set_file, external_link("labels", np.zeros(6, np.int8))), "set.h5zebd",
     ("RuntimeError", OUTSIDE.replace("{name}", "labels"))),
    ("virtual X", edited(set_file, virtual("X", X)), "set.h5zebd",
     ("RuntimeError", OP + "'X' dataset is a virtual dataset")),
    ("chunk bomb in X", edited(set_file, chunk_bomb("X", X)), "set.h5zebd",
     ("RuntimeError", OP + "'X' dataset has chunks larger than the dataset itself")),
    ("FIFO dataset file", fifo("set.h5zebd"), "set.h5zebd", ("RuntimeError", NOT_REGULAR)),
    ("partly written X alone", partly_written_set, "set.h5zebd", None),
    # Chunks that inflate to other than their size: HDF5 returned heap memory
    # for the missing bytes.
    ("short signal chunk", edited(scan_file, direct_chunk("data", short_stream)), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + SHORT)),
    ("long signal chunk", edited(scan_file, direct_chunk("data", long_stream)), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + LONG)),
    ("signal chunk with a wrong checksum", edited(scan_file, direct_chunk("data", bad_checksum)), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + CORRUPT)),
    ("signal chunk of garbage", edited(scan_file, direct_chunk("data", garbage)), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + CORRUPT)),
    ("short unfiltered signal chunk", edited(scan_file, direct_chunk("data", lambda v: v.tobytes()[:100], 1)),
     "scan.h5zeb", signal_chunk(CHUNK.format("data", "(0, 0)") + "stores 100 bytes for a chunk of 600")),
    ("short label chunk", edited(scan_file, direct_chunk("labels", short_stream)), "scan.h5zeb",
     ("RuntimeError", OP + CHUNK.format("labels", "(0)") + SHORT)),
    ("short starts chunk", edited(scan_file, direct_chunk("starts", short_stream)), "scan.h5zeb",
     ("RuntimeError", OP + CHUNK.format("starts", "(0)") + SHORT)),
    ("short X chunk", edited(set_file, direct_chunk("X", short_stream)), "set.h5zebd",
     ("RuntimeError", OP + CHUNK.format("X", "(0, 0)") + SHORT)),
    ("long label chunk of a dataset", edited(set_file, direct_chunk("labels", long_stream)), "set.h5zebd",
     ("RuntimeError", OP + CHUNK.format("labels", "(0)") + LONG)),
    # Stored values are never converted into labels nobody wrote.
    ("labels stored as floats",
     edited(scan_file, rewritten("labels", np.array([0, 1.5, np.nan, -1e300, 1, 0]))), "scan.h5zeb", LABELS_FLOATS),
    ("labels of 300 in int16", edited(scan_file, rewritten("labels", np.array([0, 1, 300, 1, 0, 1], np.int16))),
     "scan.h5zeb", ("RuntimeError", OP + "'labels' dataset holds 300, which is no int8 label")),
    ("labels of -129 in int64", edited(scan_file, rewritten("labels", np.array([0, -129, 0, 1, 0, 1], np.int64))),
     "scan.h5zeb", ("RuntimeError", OP + "'labels' dataset holds -129, which is no int8 label")),
    ("labels as booleans", edited(scan_file, rewritten("labels", np.array([True, False] * 3))), "scan.h5zeb",
     LABELS_FLOATS),
    ("int16 labels that fit", edited(scan_file, rewritten("labels", np.array([0, 1, -1, 1, 0, 1], np.int16))),
     "scan.h5zeb", None),
    ("labels of a dataset stored as floats", edited(set_file, rewritten("labels", np.zeros(6))), "set.h5zebd",
     LABELS_FLOATS),
    ("labels of 200 in uint8 in a dataset",
     edited(set_file, rewritten("labels", np.array([0, 1, 200, 1, 0, 1], np.uint8))), "set.h5zebd",
     ("RuntimeError", OP + "'labels' dataset holds 200, which is no int8 label")),
    # What is missing or cannot be decoded is named.
    ("no data", edited(scan_file, lambda d, f: f.__delitem__("data")), "scan.h5zeb",
     ("RuntimeError", OP + "'data' dataset is missing")),
    ("data in lzf", edited(scan_file, rewritten("data", DATA, compression="lzf")), "scan.h5zeb",
     ("RuntimeError", OP + "'data' dataset uses filter lzf (32000), which this build cannot decode")),
    ("X in lzf", edited(set_file, rewritten("X", X, compression="lzf")), "set.h5zebd",
     ("RuntimeError", OP + "'X' dataset uses filter lzf (32000), which this build cannot decode")),
    # A few KB that declare gigabytes of what the model bounds, refused before
    # anything of that size is allocated (the child's memory limit would fail it).
    ("10^8 unwritten label names", edited(scan_file, declared("label_names", (10**8,), "S1", (1,))), "scan.h5zeb",
     ("RuntimeError", OP + "'label_names' dataset holds more than 128 names")),
    ("10^9 unwritten scan lengths", edited(set_file, declared("scanlens", (10**9,), np.int32, (65536,))),
     "set.h5zebd", ("RuntimeError", OP + "the cube tables differ in length")),
    ("4 GB of unwritten X for 6 labels", edited(set_file, declared("X", (10**6, 1000), np.float32, (1000, 1000))),
     "set.h5zebd", ("RuntimeError", OP + "'labels' does not hold one value per row of 'X'")),
]


@pytest.mark.parametrize("make, name, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_road_refuses_cleanly(tmp_path, make, name, expected):
    path = make(tmp_path / name)
    roads = SET_ROADS if name.endswith(".h5zebd") else SCAN_ROADS
    out = tmp_path / "out.h5zebd"
    got = run_roads(path, roads, out)
    if not isinstance(expected, dict):
        expected = dict.fromkeys(roads, expected)
    for road in roads:
        want = expected[road]
        if want is not None:
            want = [want[0], want[1].format(op=OPERATION[road], path=path)]
        assert got[road] == want, road
    # The converter creates its output only from inputs it could read.
    assert out.exists() == (expected.get("convert", 0) is None)
