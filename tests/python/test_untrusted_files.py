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

SCAN_ROADS = ["ZEBScan", "from_file", "from_file mmap", "io.read_h5zeb", "convert", "ZEBDataset"]
SET_ROADS = ["ZEBDataset.load", "io.read_h5zebd"]
# The operation named by the prefix of a file-level error on each road.
OPERATION = {"ZEBScan": "read_h5zeb", "from_file": "read_h5zeb", "from_file mmap": "read_h5zeb_lazy",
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
