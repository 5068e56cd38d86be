"""Files from strangers.

Each crafted file is opened on every road that reads its format, in a child
process whose address space is limited to what it uses plus 1 GiB and which
must finish within a time limit: a road that follows a file's data elsewhere,
allocates what a file declares, blocks on a FIFO or takes quadratic time fails
there instead of passing or hanging the suite.
"""

import json
import os
import struct
import subprocess
import sys
import zlib

import h5py
import numpy as np
import pytest

from _tarvik import ZEBDataset, ZEBHeader, ZEBLabels, io

TIME_LIMIT = 300  # seconds for all roads of one file: a hang guard, generous for the AddressSanitizer run

# Runs the roads named in argv[3] on the file argv[1] (argv[2]: the converter's
# output) under the memory limit; prints one JSON object: road -> None when it
# passed, else [exception type, message], and under "peak MiB" how far the
# roads raised the child's peak resident memory. A road that returns a header
# also turns it into Python strings, as every user of it would.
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
    "lazy data": lambda: ZEBScan.from_file(path, mmap=True).data,
    "io.read_h5zeb": lambda: strings(io.read_h5zeb(path)[1]),
    "convert": lambda: io.convert_h5zeb_to_h5zebd([path], out),
    "convert_from_paths": lambda: ZEBDataset.convert_from_paths([path], out.replace(".h5zebd", "-2.h5zebd")),
    "ZEBDataset": lambda: ZEBDataset([ZEBScan.from_file(path, mmap=True)]),
    "ZEBDataset.load": lambda: ZEBDataset.load(path),
    "io.read_h5zebd": lambda: io.read_h5zebd(path),
}

with open("/proc/self/statm") as f:
    limit = int(f.read().split()[0]) * resource.getpagesize() + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
results = {}
for road in roads:
    try:
        ROADS[road]()
        results[road] = None
    except Exception as e:
        results[road] = [type(e).__name__, str(e)]
results["peak MiB"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
print(json.dumps(results))
"""

SCAN_ROADS = ["ZEBScan", "from_file", "from_file mmap", "lazy load", "lazy data", "io.read_h5zeb", "convert",
              "convert_from_paths", "ZEBDataset"]
SET_ROADS = ["ZEBDataset.load", "io.read_h5zebd"]
# The operation named by the prefix of a file-level error on each road.
OPERATION = {"ZEBScan": "read_h5zeb", "from_file": "read_h5zeb", "from_file mmap": "read_h5zeb_lazy",
             "lazy load": "read_h5zeb_lazy", "lazy data": "read_h5zeb_lazy",
             "io.read_h5zeb": "read_h5zeb", "convert": "read_h5zeb", "convert_from_paths": "read_h5zeb",
             "ZEBDataset": "read_h5zeb_lazy",
             "ZEBDataset.load": "read_h5zebd", "io.read_h5zebd": "read_h5zebd"}
HEADER_ROADS = ["ZEBScan", "from_file", "from_file mmap", "io.read_h5zeb"]

DATA = np.arange(600, dtype=np.int64).reshape(6, 100).astype(np.int8)
SECRET = b"root:x:0:0:root:/root:/bin/bash\n" * 100  # stands for a system file: 3,200 bytes


def run_roads(path, roads, out, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), str(out), json.dumps(roads)],
                          capture_output=True, text=True, timeout=TIME_LIMIT, env=env)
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


def direct_chunk(name, stored, skip_deflate=False, spoil_fletcher32=False, **pipeline):
    """`name` rewritten as one chunk of its own shape behind deflate and the
    filters h5py adds for `pipeline` (shuffle, fletcher32), whose deflate
    stream is stored(bytes that deflate was given), as only a crafted file
    would hold it; with skip_deflate, stored as if deflate had been skipped.
    HDF5 itself writes the chunk first: what it gave deflate and what it made
    of the stream (a fletcher32 checksum) are HDF5's own."""
    def craft(d, f):
        value = f[name][...]
        ds = replaced(f, name, data=value, chunks=value.shape, compression="gzip", **pipeline)
        zero = (0,) * value.ndim
        _, written = ds.id.read_direct_chunk(zero)
        given = zlib.decompressobj().decompress(written)
        chunk = stored(given)
        if pipeline.get("fletcher32"):
            chunk = with_fletcher32(f, chunk)
            if spoil_fletcher32:
                chunk = chunk[:-1] + bytes([chunk[-1] ^ 1])
        dcpl = ds.id.get_create_plist()
        deflate = [dcpl.get_filter(i)[0] for i in range(dcpl.get_nfilters())].index(h5py.h5z.FILTER_DEFLATE)
        ds.id.write_direct_chunk(zero, chunk, (1 << deflate) if skip_deflate else 0)
    return craft


def vlen_names(stored=None, skip_deflate=False, **pipeline):
    """label_names as variable-length strings in one chunk of both names behind
    deflate and the filters h5py adds for `pipeline`, as h5py writes them; with
    `stored`, that chunk's deflate stream is stored(the 32 bytes of references
    to the global heap that HDF5 gave deflate), as in direct_chunk."""
    def craft(d, f):
        replaced(f, "label_names", data=["healthy", "crack"], dtype=h5py.string_dtype(), chunks=(2,),
                 compression="gzip", **pipeline)
        if stored is not None:
            direct_chunk("label_names", stored, skip_deflate, dtype=h5py.string_dtype(), **pipeline)(d, f)
    return craft


def with_fletcher32(f, stream):
    """stream and the fletcher32 checksum that HDF5 appends to it: a chunk of
    its bytes behind fletcher32 alone, as HDF5 stores it."""
    ds = f.create_dataset("sum", data=np.frombuffer(stream, np.uint8), chunks=(len(stream),), fletcher32=True)
    _, chunk = ds.id.read_direct_chunk((0,))
    del f["sum"]
    return chunk


def short_stream(b):
    return zlib.compress(b[:len(b) // 2])


def long_stream(b):
    return zlib.compress(b + b"\x01" * 64)


def bad_checksum(b):
    z = bytearray(zlib.compress(b))
    z[-1] ^= 1
    return bytes(z)


def garbage(b):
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


def header_text(name, value):
    """A variable-length string attribute, as the writers make them."""
    def craft(d, f):
        f["header"].attrs.create(name, value, dtype=h5py.string_dtype())
    return craft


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


def one_row_chunks(rows, cols=64, **file_kw):
    """A scan of `rows` signals whose "data" another writer stored in chunks of
    one row each: as many chunks as signals."""
    def make(path):
        data = (np.arange(rows * cols) % 251 - 125).astype(np.int8).reshape(rows, cols)
        with h5py.File(path, "w", **file_kw) as f:
            grid_header(f, 1, rows, cols)
            f.create_dataset("data", data=data, chunks=(1, cols), compression="gzip",
                             maxshape=(None, cols) if file_kw else None)
        return path
    return make


def grid_header(f, nlines, scanspline, scanlen):
    g = f.create_group("header")
    for k, v in dict(nlines=nlines, scanspline=scanspline, scanlen=scanlen, tzero=0).items():
        g.attrs[k] = np.int64(v)
    g.attrs["samplerate"] = 50.0


def sparse_grid(path):
    """62 KB: 4,096 signals of 4,096 samples in a grid of 2^24 chunks of one
    sample, of which 1,000 were written."""
    side = 1 << 12
    with h5py.File(path, "w") as f:
        grid_header(f, 1, side, side)
        ds = f.create_dataset("data", shape=(side, side), dtype=np.int8, chunks=(1, 1), compression="gzip")
        for i in range(1000):
            ds[(i * 40503) % side, (i * 7919) % side] = 7
    return path


def declared_set(shapes):
    """A dataset file of datasets declared by shape and never written; shapes:
    name -> (shape, dtype, chunks[, fill value])."""
    def make(path):
        with h5py.File(path, "w") as f:
            for name, (shape, dtype, chunks, *fill) in shapes.items():
                f.create_dataset(name, shape=shape, dtype=dtype, chunks=chunks, fillvalue=fill[0] if fill else None)
        return path
    return make


def declared_scan(rows):
    """2.4 KB: "data" of `rows` signals of one sample, never written."""
    def make(path):
        with h5py.File(path, "w") as f:
            grid_header(f, rows, 1, 1)
            f.create_dataset("data", shape=(rows, 1), dtype=np.int8, chunks=(1 << 16, 1))
        return path
    return make


BIG = 16_000_000  # bytes of one stored string, below the bound of a header string


def vlen_elements(b, length):
    """Where the file stores a variable-length element of `length` bytes: its
    length, then the address of the global heap collection that holds it."""
    found = []
    collection = b.find(b"GCOL")
    while collection >= 0:
        pattern = struct.pack("<IQ", length, collection)
        i = b.find(pattern)
        while i >= 0:
            found.append(i)
            i = b.find(pattern, i + 1)
        collection = b.find(b"GCOL", collection + 1)
    return found


def all_at_one_string(path, small_len):
    """Points every variable-length element of small_len bytes at the one of
    BIG bytes: many strings, stored once."""
    b = bytearray(path.read_bytes())
    (big,) = vlen_elements(b, BIG)
    small = vlen_elements(b, small_len)
    assert small
    for i in small:
        b[i:i + 16] = b[big:big + 16]
    path.write_bytes(bytes(b))


def names_at_one_string(d, f):
    """128 label names that all point at one 16 MB string."""
    replaced(f, "label_names", data=["a" * BIG] + [f"n{k:03d}" for k in range(127)], dtype=h5py.string_dtype())


def header_at_one_string(path):
    """300 header attributes that all point at one 16 MB string."""
    scan_file(path)
    with h5py.File(path, "r+") as f:
        g = f["header"]
        g.attrs.create("s000", "a" * BIG, dtype=h5py.string_dtype())
        for k in range(1, 300):
            g.attrs.create(f"s{k:03d}", f"x{k:03d}", dtype=h5py.string_dtype())
    all_at_one_string(path, 4)
    return path


def patched(base, patch):
    def make(path):
        base(path)
        patch(path)
        return path
    return make


def empty_chunk(name):
    """The index entry of the first chunk of `name` records its address with a
    stored size of 0 (HDF5's chunk index of the 1.8 format: a B-tree whose keys
    hold size, filter mask and offset)."""
    def patch(path):
        with h5py.File(path, "r") as f:
            info = f[name].id.get_chunk_info(0)
            rank = len(info.chunk_offset)
        b = bytearray(path.read_bytes())
        key = struct.pack("<II", info.size, info.filter_mask) + struct.pack(f"<{rank + 1}Q", *([0] * (rank + 1)))
        assert b.count(key) == 1
        i = b.find(key)
        b[i:i + 4] = struct.pack("<I", 0)
        path.write_bytes(bytes(b))
    return patch


def space_padded(d, f):
    """Names of a fixed length of 10 padded with spaces, as Fortran writes them."""
    write_fixed_names(f, [b"healthy", b"crack"], 10, h5py.h5t.STR_SPACEPAD, b" ")


def wide_names(d, f):
    """Short names in elements of 5,000 bytes."""
    write_fixed_names(f, [b"healthy", b"crack"], 5000, h5py.h5t.STR_NULLPAD, b"\0")


def write_fixed_names(f, names, size, pad, fill):
    if "label_names" in f:
        del f["label_names"]
    t = h5py.h5t.C_S1.copy()
    t.set_size(size)
    t.set_strpad(pad)
    space = h5py.h5s.create_simple((len(names),))
    ds = h5py.h5d.create(f.id, b"label_names", t, space)
    raw = np.frombuffer(b"".join(n.ljust(size, fill) for n in names), dtype=f"S{size}")
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, raw, mtype=t)


def skipped_filter(name):
    """`name` behind the optional lzf filter, every chunk of it stored as it is
    with the filter skipped, as h5py stores a chunk lzf cannot shrink."""
    def craft(d, f):
        value = f[name][...]
        ds = replaced(f, name, shape=value.shape, dtype=value.dtype, chunks=value.shape, compression="lzf")
        ds.id.write_direct_chunk((0,) * value.ndim, value.tobytes(), 1)
    return craft


def deflate_twice(d, f):
    """"data" behind deflate listed twice, as HDF5 lets a pipeline list it."""
    value = f["data"][...]
    del f["data"]
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk(value.shape)
    dcpl.set_deflate(3)
    dcpl.set_deflate(3)
    ds = h5py.h5d.create(f.id, b"data", h5py.h5t.NATIVE_INT8, h5py.h5s.create_simple(value.shape), dcpl=dcpl)
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, value)


def shuffle_twice(second_used):
    """"data" behind shuffle, deflate and shuffle again, as H5Pset_shuffle lists
    them: HDF5 gives only the first its element size, fails the second for
    every chunk and so skips it (mask 4); with second_used, the chunk claims
    the second too (mask 0), which no reader can undo."""
    def craft(d, f):
        value = f["data"][...]
        del f["data"]
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk(value.shape)
        dcpl.set_shuffle()
        dcpl.set_deflate(3)
        dcpl.set_shuffle()
        space = h5py.h5s.create_simple(value.shape)
        ds = h5py.h5d.create(f.id, b"written", h5py.h5t.NATIVE_INT8, space, dcpl=dcpl)
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, value)
        mask, stored = ds.read_direct_chunk((0, 0))
        assert mask == 4
        if second_used:
            # HDF5 keeps the mask of a chunk it rewrites: the chunk goes to a
            # dataset of which none was written.
            ds = h5py.h5d.create(f.id, b"data", h5py.h5t.NATIVE_INT8, space, dcpl=dcpl)
            ds.write_direct_chunk((0, 0), stored, 0)
            assert ds.read_direct_chunk((0, 0))[0] == 0
            del f["written"]
        else:
            f.move("written", "data")
    return craft


def renamed_filter(old, new):
    """The name a filter pipeline message records, replaced by one of as many bytes."""
    def patch(path):
        b = path.read_bytes()
        assert len(old) == len(new) and b.count(old + b"\0") == 1
        path.write_bytes(b.replace(old + b"\0", new + b"\0"))
    return patch


THIN_ROWS, THIN_COLS = 1025, 1 << 16  # one chunk of 67 MB, above 64 MiB


def thin_chunk(**pipeline):
    """A scan whose "data" of 67 MB is one chunk that stores 10 bytes, in a
    file whose budget covers the data: only the check that so large a chunk
    is backed by its stored bytes refuses it before it is allocated."""
    def make(path):
        with h5py.File(path, "w") as f:
            grid_header(f, 1, THIN_ROWS, THIN_COLS)
            ds = f.create_dataset("data", shape=(THIN_ROWS, THIN_COLS), dtype=np.int8, chunks=(THIN_ROWS, THIN_COLS),
                                  compression="gzip", **pipeline)
            ds.id.write_direct_chunk((0, 0), zlib.compress(b"\0\0"), 0)
            assert ds.id.get_storage_size() == 10
        assert read_budget(path) > THIN_ROWS * THIN_COLS
        return path
    return make


def read_budget(path):
    """What one read of the file may allocate: 1100 times its size plus 64 MiB."""
    return 1100 * path.stat().st_size + (64 << 20)


def x_of_budget(share):
    """A dataset file of "X" alone, declared by shape and never written, whose
    float32 values take `share` times the file's read budget."""
    def make(path):
        cols = 1000
        with h5py.File(path, "w") as f:
            f.create_dataset("X", shape=(1, cols), maxshape=(None, cols), dtype=np.float32, chunks=(64, cols))
        rows = int(share * read_budget(path) / (4 * cols))
        with h5py.File(path, "r+") as f:
            f["X"].resize((rows, cols))
        assert abs(rows * 4 * cols / read_budget(path) - share) < 0.01
        return path
    return make


def label_names(n):
    """n label names: "healthy" and n - 1 others."""
    def craft(d, f):
        replaced(f, "label_names", data=["healthy"] + [f"n{k:03d}" for k in range(1, n)], dtype=h5py.string_dtype())
    return craft


PEAK_MIB = {}  # case -> the most its roads may raise the child's peak memory


# ---- the table -------------------------------------------------------------------------------------

OP = "{op}({path}): "
OUTSIDE = OP + "'{name}' dataset is stored outside the file"
NOT_REGULAR = OP + "not a regular file"
X = (np.arange(600, dtype=np.float32) / 7).reshape(6, 100)


def signal_chunk(text):
    """A refused chunk of "data": every road that reads the signals refuses it
    (the lazy ones when they load), the lazy open alone passes."""
    loading = ("RuntimeError", "load({path}): " + text)
    return {road: None if road == "from_file mmap" else loading if road in ("lazy load", "lazy data", "ZEBDataset")
            else ("RuntimeError", OP + text) for road in SCAN_ROADS}


CHUNK = "'{}' dataset chunk at {} "
SHORT = "inflates to fewer bytes than the chunk holds"
LONG = "inflates to more bytes than the chunk holds"
CORRUPT = "is not a valid deflate stream"
LABELS_FLOATS = ("RuntimeError", OP + "'labels' dataset must hold integers")


def vlen_name_cases():
    """Variable-length label names, which HDF5 reads itself (it follows them into
    the global heap): their chunks are checked by the own decoder first, on
    every road of both formats, and named as every other chunk."""
    cases = []
    at = CHUNK.format("label_names", "(0)")
    for what, base, file in [("", scan_file, "scan.h5zeb"), (" in a dataset", set_file, "set.h5zebd")]:
        for how, craft, text in [
                ("short", vlen_names(short_stream), SHORT),
                ("long", vlen_names(long_stream), LONG),
                ("of garbage", vlen_names(garbage), CORRUPT),
                ("short, deflate skipped", vlen_names(lambda b: b[:16], skip_deflate=True),
                 "stores 16 bytes for a chunk of 32")]:
            cases.append((f"variable-length label names{what}, chunk {how}", edited(base, craft), file,
                          ("RuntimeError", OP + at + text)))
        # HDF5 puts fletcher32 on no variable-length type.
        for pipeline in [{}, dict(shuffle=True)]:
            cases.append((f"variable-length label names{what}, {sorted(pipeline) or 'deflate'}",
                          edited(base, vlen_names(**pipeline)), file, None))
    return cases


def undecodable(where, byte, position, reason="invalid start byte"):
    """UnicodeDecodeError where the header reaches Python, the other roads pass."""
    text = f"'utf-8' codec can't decode byte {byte:#x} in position {position}: {reason} in {where}"
    return {road: ("UnicodeDecodeError", text) if road in HEADER_ROADS else None for road in SCAN_ROADS}


def filtered_chunk_cases():
    """The damaged chunks of the deflate-only table behind the pipelines h5py
    writes for shuffle=True and fletcher32=True, in int8 signals and float X."""
    cases = []
    for pipeline, kw in [("shuffle and deflate", dict(shuffle=True)), ("deflate and fletcher32", dict(fletcher32=True))]:
        sums = 4 if "fletcher32" in kw else 0
        for what, base, name, value, file, refused in [
                ("signal", scan_file, "data", DATA, "scan.h5zeb", signal_chunk),
                ("X", set_file, "X", X, "set.h5zebd", lambda text: ("RuntimeError", OP + text))]:
            at = CHUNK.format(name, "(0, 0)")
            size = value.nbytes
            damaged = [
                ("short", dict(stored=short_stream), SHORT),
                ("long", dict(stored=long_stream), LONG),
                ("with a wrong checksum", dict(stored=bad_checksum), CORRUPT),
                ("of garbage", dict(stored=garbage), CORRUPT),
                ("short, deflate skipped", dict(stored=lambda b: b[:100], skip_deflate=True),
                 f"stores {100 + sums} bytes for a chunk of {size}"),
            ]
            if sums:
                damaged.append(("with a wrong fletcher32 checksum", dict(stored=zlib.compress, spoil_fletcher32=True),
                                "does not match its fletcher32 checksum"))
            for how, craft, text in damaged:
                cases.append((f"{what} chunk {how}, {pipeline}", edited(base, direct_chunk(name, **craft, **kw)), file,
                              refused(at + text)))
            cases.append((f"{what} chunk of no stored bytes, {pipeline}",
                          patched(edited(base, rewritten(name, value, chunks=value.shape, compression="gzip", **kw)),
                                  empty_chunk(name)), file, refused(at + f"stores 0 bytes for a chunk of {size}")))
            cases.append((f"{what} chunks well formed, {pipeline}",
                          edited(base, rewritten(name, value, chunks=value.shape, compression="gzip", **kw)), file,
                          None))
    return cases


# How a rewritten dataset is stored: HDF5 reads the first two itself, the
# chunk decoder the other two.
VALUE_LAYOUTS = [("contiguous", {}), ("in chunks", dict(chunks=(4, 30))),
                 ("deflated", dict(chunks=(4, 30), compression="gzip")),
                 ("behind shuffle and fletcher32", dict(chunks=(4, 30), compression="gzip", shuffle=True,
                                                        fletcher32=True))]


def holding(value, dtype, at, v):
    """value as dtype, with v at `at`."""
    out = value.astype(dtype)
    out[at] = v
    return out


def stored_value_cases():
    """"data" stored as another type loads the values int8 holds exactly and
    nothing else (HDF5 made 300 127, 200 127 and 1.7 1); X, Z and V stored as
    float64 load the values that stay finite as float32 (HDF5 made 1e300
    infinite); on every layout. The first value refused in the order of the
    read is named; a fit value before it changes nothing."""
    sig = DATA & 0x7f  # no negative values, for uint8
    matrix = np.arange(18, dtype=np.float64).reshape(6, 3) / 7
    cases = []
    for layout, kw in VALUE_LAYOUTS:
        for what, value, text in [
                ("300 in int16", holding(DATA, np.int16, (2, 7), 300), "300"),
                ("384 in big-endian int16", holding(DATA, ">i2", (5, 0), 384), "384"),
                ("-129 in int64", holding(DATA, np.int64, (5, 99), -129), "-129"),
                ("200 in uint8", holding(sig, np.uint8, (0, 40), 200), "200"),
                ("1.7 in float32", holding(DATA, np.float32, (3, 3), 1.7), "1.7"),
                ("-0.5 in float64", holding(DATA, np.float64, (1, 0), -0.5), "-0.5"),
                ("NaN in float64", holding(DATA, np.float64, (4, 50), np.nan), "nan"),
                ("infinity in float32", holding(DATA, np.float32, (4, 50), -np.inf), "-inf")]:
            cases.append((f"data of {what}, {layout}", edited(scan_file, rewritten("data", value, **kw)), "scan.h5zeb",
                          signal_chunk(f"'data' dataset holds {text}, which is no int8 value")))
        for what, value in [("int16", DATA.astype(np.int16)), ("uint8", sig.astype(np.uint8)),
                            ("float32", DATA.astype(np.float32)), ("float64", DATA.astype(np.float64))]:
            cases.append((f"data in {what} that int8 holds, {layout}",
                          edited(scan_file, rewritten("data", value, **kw)), "scan.h5zeb", None))
        mkw = {k: (min(v[0], 6), min(v[1], 3)) if k == "chunks" else v for k, v in kw.items()}
        for name, base, v, text in [("X", X.astype(np.float64), 1e300, "1e+300"),
                                    ("Z", matrix, -3.5e38, "-3.5e+38"), ("V", matrix, 2.0**128, "3.402823669209385e+38")]:
            cases.append((f"{name} of {text} in float64, {layout}",
                          edited(set_file, rewritten(name, holding(base, np.float64, (1, 2), v),
                                                     **(kw if name == "X" else mkw))),
                          "set.h5zebd", ("RuntimeError", OP + f"'{name}' dataset holds {text}, which is no float32 value")))
        # A float64 that rounds to a finite float32 is one; NaN and infinities
        # stay what they are.
        edge = holding(matrix, np.float64, (0, 0), 3.4028235e38)  # above the largest float32, rounds to it
        edge[1, :] = [np.nan, np.inf, -np.inf]
        cases.append((f"Z and V in float64 that float32 holds, {layout}",
                      edited(edited(set_file, rewritten("Z", edge, **mkw)), rewritten("V", matrix, **mkw)),
                      "set.h5zebd", None))
    return cases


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
    ("short unfiltered signal chunk", edited(scan_file, direct_chunk("data", lambda b: b[:100], True)),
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
    # lzf is optional (h5py skips it for a chunk it cannot shrink): a chunk
    # that was read and used it is refused, one that skipped it is read.
    ("data in lzf", edited(scan_file, rewritten("data", DATA, compression="lzf")), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + "uses filter lzf (32000), which this build cannot decode")),
    ("X in lzf", edited(set_file, rewritten("X", np.tile(X[:, :4], 25), compression="lzf")), "set.h5zebd",
     ("RuntimeError", OP + CHUNK.format("X", "(0, 0)") + "uses filter lzf (32000), which this build cannot decode")),
    ("data in lzf that every chunk skipped", edited(scan_file, skipped_filter("data")), "scan.h5zeb", None),
    ("labels in lzf that every chunk skipped", edited(scan_file, skipped_filter("labels")), "scan.h5zeb", None),
    ("X in lzf that every chunk skipped", edited(set_file, skipped_filter("X")), "set.h5zebd", None),
    # A few KB that declare gigabytes of what the model bounds, refused before
    # anything of that size is allocated (the child's memory limit would fail it).
    ("10^8 unwritten label names", edited(scan_file, declared("label_names", (10**8,), "S1", (1,))), "scan.h5zeb",
     ("RuntimeError", OP + "'label_names' dataset holds more than 128 names")),
    ("10^9 unwritten scan lengths", edited(set_file, declared("scanlens", (10**9,), np.int32, (65536,))),
     "set.h5zebd", ("RuntimeError", OP + "the cube tables differ in length")),
    ("4 GB of unwritten X for 6 labels", edited(set_file, declared("X", (10**6, 1000), np.float32, (1000, 1000))),
     "set.h5zebd", ("RuntimeError", OP + "'X' dataset is larger than the data the file holds")),
    # What one file may make a reader allocate is bounded by what it holds,
    # checked before anything is allocated.
    ("1.9 KB declaring X, Z and V of 2^28 x 1",
     declared_set({n: ((1 << 28, 1), np.float32, (1 << 16, 1)) for n in ("X", "Z", "V")}), "set.h5zebd",
     ("RuntimeError", OP + "'X' dataset is larger than the data the file holds")),
    ("2.6 KB declaring 2^27 cubes",
     declared_set({"X": ((1 << 27, 0), np.float32, None),
                   "cube_shapes": ((1 << 27, 2), np.int32, (1 << 16, 2), 1),
                   "cube_resolutions": ((1 << 27,), np.float64, (1 << 16,)),
                   "scanlens": ((1 << 27,), np.int32, (1 << 16,))}), "set.h5zebd",
     ("RuntimeError", OP + "'cube_shapes' dataset is larger than the data the file holds")),
    ("2.4 KB of 2^31 signals", declared_scan(1 << 31), "scan.h5zeb",
     ("RuntimeError", OP + "'data' dataset is larger than the data the file holds")),
    # Strings are bounded by their length before they are read: 128 names or
    # 300 header strings that all point at one stored string of 16 MB.
    ("label names that all point at one 16 MB string",
     patched(edited(scan_file, names_at_one_string), lambda p: all_at_one_string(p, 4)), "scan.h5zeb",
     ("RuntimeError", OP + "'label_names' dataset holds a name longer than 4096 bytes")),
    ("header strings that all point at one 16 MB string", header_at_one_string, "scan.h5zeb",
     {road: ("RuntimeError", OP + "'header' group is larger than the data the file holds") for road in SCAN_ROADS}),
    ("a header string of 17 MB", edited(scan_file, header_text("mode", "m" * 17_000_000)), "scan.h5zeb",
     ("RuntimeError", OP + "Header attribute holds a string longer than 16777216 bytes: mode")),
    # Messages that pass through unchanged, on every road.
    ("3-D data", edited(scan_file, rewritten("data", DATA.reshape(6, 100, 1))), "scan.h5zeb",
     ("RuntimeError", "'data' dataset must be 2-D")),
    ("label_names of integers", edited(scan_file, rewritten("label_names", np.zeros(2, np.int8))), "scan.h5zeb",
     ("RuntimeError", "expected a string dataset")),
    ("label_names of integers in a dataset", edited(set_file, rewritten("label_names", np.zeros(2, np.int8))),
     "set.h5zebd", ("RuntimeError", "expected a string dataset")),
    ("3-D X", edited(set_file, rewritten("X", X.reshape(6, 100, 1))), "set.h5zebd",
     ("RuntimeError", "expected a 2-D dataset")),
    ("1-D Z", edited(set_file, rewritten("Z", X[:, 0])), "set.h5zebd", ("RuntimeError", "expected a 2-D dataset")),
    ("scalar V", edited(set_file, rewritten("V", np.float32(1))), "set.h5zebd",
     ("RuntimeError", "expected a 2-D dataset")),
    ("1-D cube_shapes", edited(set_file, rewritten("cube_shapes", np.array([6, 1], np.int32))), "set.h5zebd",
     ("RuntimeError", "'cube_shapes' dataset must be 2-D")),
    # Stored integers are never converted: floats are refused, values beyond
    # int32 too (HDF5 clamps 2^40 to 2147483647 and truncates 2.9 to 2).
    ("starts stored as floats", edited(scan_file, rewritten("starts", np.array([0, 1.5, np.nan, 3, 4, 5]))),
     "scan.h5zeb", ("RuntimeError", OP + "'starts' dataset must hold integers")),
    ("starts of 2^40", edited(scan_file, rewritten("starts", np.array([0, 1, 2**40, 3, 4, 5], np.int64))),
     "scan.h5zeb", ("RuntimeError", OP + "'starts' dataset holds 1099511627776, which is no int32 value")),
    ("starts of 2^63 in uint64",
     edited(scan_file, rewritten("starts", np.array([0, 1, 2**63, 3, 4, 5], np.uint64))), "scan.h5zeb",
     ("RuntimeError", OP + "'starts' dataset holds 9223372036854775808, which is no int32 value")),
    ("int16 starts that fit", edited(scan_file, rewritten("starts", np.array([0, -1, 2, 3, 4, 5], np.int16))),
     "scan.h5zeb", None),
    ("cube_shapes of 2.9", edited(set_file, rewritten("cube_shapes", np.array([[6, 1]]) + 0.9)), "set.h5zebd",
     ("RuntimeError", OP + "'cube_shapes' dataset must hold integers")),
    ("cube_shapes beyond int32",
     edited(set_file, rewritten("cube_shapes", np.array([[2**32 + 6, 1]], np.int64))), "set.h5zebd",
     ("RuntimeError", OP + "'cube_shapes' dataset holds 4294967302, which is no int32 value")),
    ("scanlens of 3.99", edited(set_file, rewritten("scanlens", np.array([3.99]))), "set.h5zebd",
     ("RuntimeError", OP + "'scanlens' dataset must hold integers")),
    ("unsupervised of 0.5", edited(set_file, rewritten("unsupervised", np.float64(0.5))), "set.h5zebd",
     ("RuntimeError", OP + "'unsupervised' dataset must hold integers")),
    # A chunk that the index records with no stored bytes is no chunk of fill values.
    ("signal chunk of no stored bytes", patched(scan_file, empty_chunk("data")), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + "stores 0 bytes for a chunk of 600")),
    ("label chunk of no stored bytes", patched(scan_file, empty_chunk("labels")), "scan.h5zeb",
     ("RuntimeError", OP + CHUNK.format("labels", "(0)") + "stores 0 bytes for a chunk of 6")),
    ("X chunk of no stored bytes", patched(set_file, empty_chunk("X")), "set.h5zebd",
     ("RuntimeError", OP + CHUNK.format("X", "(0, 0)") + "stores 0 bytes for a chunk of 2400")),
    # Chunks behind the filters HDF5 decodes besides deflate are decoded by
    # tarvik too (HDF5 ran shuffle and fletcher32 over whatever inflate made);
    # any other filter is refused by name.
    *filtered_chunk_cases(),
    *stored_value_cases(),
    *vlen_name_cases(),
    # A filter's name is shown escaped: it comes from the file as it is.
    ("data in lzf of a name of a newline and bytes of no text",
     patched(edited(scan_file, rewritten("data", DATA, compression="lzf")), renamed_filter(b"lzf", b"\xff\n\xfe")),
     "scan.h5zeb", signal_chunk(CHUNK.format("data", "(0, 0)") +
                                "uses filter \\xff\\x0a\\xfe (32000), which this build cannot decode")),
    ("data behind shuffle listed twice", edited(scan_file, shuffle_twice(False)), "scan.h5zeb", None),
    ("data chunk through a shuffle without its element size", edited(scan_file, shuffle_twice(True)), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") +
                  "uses filter shuffle (2) without its element size, which this build cannot decode")),
    ("data behind deflate twice", edited(scan_file, deflate_twice), "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + "uses filter deflate (1) twice, which this build cannot decode")),
    ("data behind scaleoffset", edited(scan_file, rewritten("data", DATA, chunks=DATA.shape, scaleoffset=0)),
     "scan.h5zeb",
     signal_chunk(CHUNK.format("data", "(0, 0)") + "uses filter scaleoffset (6), which this build cannot decode")),
    # A chunk above 64 MiB must be backed by the bytes it stores, whatever the
    # pipeline: one of 10 stored bytes is refused before it is allocated.
    ("67 MB chunk of 10 bytes", thin_chunk(), "scan.h5zeb",
     ("RuntimeError", OP + "'data' dataset has chunks larger than the data the file holds")),
    ("67 MB chunk of 10 bytes behind shuffle", thin_chunk(shuffle=True), "scan.h5zeb",
     ("RuntimeError", OP + "'data' dataset has chunks larger than the data the file holds")),
    # X is charged 4 bytes a float.
    ("X of 0.9 times the budget", x_of_budget(0.9), "set.h5zebd", None),
    ("X of 1.5 times the budget", x_of_budget(1.5), "set.h5zebd",
     ("RuntimeError", OP + "'X' dataset is larger than the data the file holds")),
    # int8 labels name at most 128 classes.
    ("128 label names", edited(scan_file, label_names(128)), "scan.h5zeb", None),
    ("129 label names", edited(scan_file, label_names(129)), "scan.h5zeb",
     ("RuntimeError", OP + "'label_names' dataset holds more than 128 names")),
    ("129 label names in a dataset", edited(set_file, label_names(129)), "set.h5zebd",
     ("RuntimeError", OP + "'label_names' dataset holds more than 128 names")),
    # Names as HDF5 reads them: without the padding the type declares, bounded
    # by their own length and not by the size of the type.
    ("space-padded label names", edited(scan_file, space_padded), "scan.h5zeb", None),
    ("short label names of 5,000 bytes each", edited(scan_file, wide_names), "scan.h5zeb", None),
    ("short label names of 5,000 bytes each in a dataset", edited(set_file, wide_names), "set.h5zebd", None),
    # Chunk after chunk in time linear in their number (HDF5 1.10 finds a chunk
    # by its coordinates in time linear in the chunks of the dataset).
    ("65,536 chunks of one signal", one_row_chunks(65536), "scan.h5zeb", None),
    ("16,384 chunks of one signal in an extensible array",
     one_row_chunks(16384, libver=("v110", "v110")), "scan.h5zeb", None),
    ("a grid of 2^24 chunks of which 1,000 were written", sparse_grid, "scan.h5zeb", None),
]

PEAK_MIB.update({
    "67 MB chunk of 10 bytes": 40,
    "67 MB chunk of 10 bytes behind shuffle": 40,
    "1.9 KB declaring X, Z and V of 2^28 x 1": 100,
    "2.6 KB declaring 2^27 cubes": 100,
    "2.4 KB of 2^31 signals": 100,
    "label names that all point at one 16 MB string": 150,
    "header strings that all point at one 16 MB string": 150,
})


@pytest.mark.parametrize("make, name, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_road_refuses_cleanly(request, tmp_path, make, name, expected):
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
    assert got["peak MiB"] < PEAK_MIB.get(request.node.callspec.id, float("inf")), got["peak MiB"]


def damaged_chunks(path):
    """Ten chunks of 699 signals: the second inflates to more bytes than it
    holds, the sixth stores more bytes than deflate makes of any chunk."""
    rows, cols = 6990, 100
    data = (np.arange(rows * cols) % 253 - 126).astype(np.int8).reshape(rows, cols)
    with h5py.File(path, "w") as f:
        grid_header(f, 1, rows, cols)
        ds = f.create_dataset("data", data=data, chunks=(699, cols), compression="gzip")
        ds.id.write_direct_chunk((699, 0), long_stream(data[699:1398].tobytes()), 0)
        ds.id.write_direct_chunk((3495, 0), np.random.default_rng(1).bytes(841_913), 0)
    return path


# The first damaged chunk in the order of the read is named, whatever the size
# of the team (which decides how many chunks are fetched before any of them is
# inflated).
@pytest.mark.parametrize("threads", [1, 4])
def test_the_first_damaged_chunk_is_named_whatever_the_team(tmp_path, threads):
    path = damaged_chunks(tmp_path / "scan.h5zeb")
    got = run_roads(path, SCAN_ROADS, tmp_path / "out.h5zebd", threads=threads)
    expected = signal_chunk(CHUNK.format("data", "(699, 0)") + LONG)
    for road in SCAN_ROADS:
        want = expected[road] and [expected[road][0], expected[road][1].format(op=OPERATION[road], path=path)]
        assert got[road] == want, road


# ---- what decoding holds ---------------------------------------------------------------------------

# Runs the roads of argv[2] on the file argv[1], each with the child's peak
# resident memory reset to what it holds; prints road -> [None or [exception
# type, message], MiB the road raised the peak by].
MEMORY_CHILD = r"""
import json, sys
from _tarvik import ZEBScan, io

path = sys.argv[1]
ROADS = {"ZEBScan": lambda: ZEBScan(path).data, "io.read_h5zeb": lambda: io.read_h5zeb(path),
         "lazy data": lambda: ZEBScan.from_file(path, mmap=True).data}


def mib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key)) / 1024


results = {}
for road in json.loads(sys.argv[2]):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = mib("VmRSS")
    try:
        ROADS[road]()
        error = None
    except Exception as e:
        error = [type(e).__name__, str(e)]
    results[road] = [error, mib("VmHWM") - before]
print(json.dumps(results))
"""


def zero_chunks(shape, chunk):
    """A scan of zeros in chunks of `chunk` behind shuffle, deflate and
    fletcher32, each storing about a thousandth of its bytes: the decoder's
    scratch of a chunk is then far larger than what the file holds."""
    def make(path):
        with h5py.File(path, "w") as f:
            grid_header(f, 1, shape[0], shape[1])
            ds = f.create_dataset("data", shape=shape, dtype=np.int8, chunks=chunk, compression="gzip", shuffle=True,
                                  fletcher32=True)
            stored = with_fletcher32(f, zlib.compress(bytes(chunk[0] * chunk[1]), 9))
            for r in range(0, shape[0], chunk[0]):
                for c in range(0, shape[1], chunk[1]):
                    ds.id.write_direct_chunk((r, c), stored, 0)
        return path
    return make


# Each decoding thread holds scratch of a chunk besides the values read: it is
# charged to the file's budget before it is allocated, for the team that may
# hold it. Four chunks of 64 MiB not of whole rows (a chunk of values and one
# of scratch a thread) are refused whatever the team; four of 32 MiB of whole
# rows (decoded in place: one of scratch a thread) are read, by the calling
# thread alone where the budget does not cover the team. Before, the first
# file raised the peak by 384 MiB on one thread and 512 MiB on four, over a
# budget of 343 MiB.
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("shape, chunk, refused", [((16384, 16384), (8192, 8192), True),
                                                   ((16384, 8192), (4096, 8192), False)],
                         ids=["4 chunks of 64 MiB", "4 chunks of 32 MiB of whole rows"])
def test_decode_scratch_is_charged_to_the_file_budget(tmp_path, threads, shape, chunk, refused):
    path = zero_chunks(shape, chunk)(tmp_path / "scan.h5zeb")
    budget_mib = read_budget(path) / (1 << 20)
    roads = ["ZEBScan", "io.read_h5zeb", "lazy data"]
    proc = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path), json.dumps(roads)], capture_output=True,
                          text=True, timeout=TIME_LIMIT, env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    for road in roads:
        error, peak = got[road]
        prefix = "load" if road == "lazy data" else "read_h5zeb"
        assert error == (["RuntimeError", f"{prefix}({path}): 'data' dataset is larger than the data the file holds"]
                         if refused else None), road
        # A refusal allocates none of a chunk's 64 MiB: what it holds is the
        # message and its exception (some 35 MiB under AddressSanitizer, whose
        # allocator keeps freed memory in quarantine).
        assert peak < (48 if refused else budget_mib), (road, peak, budget_mib)
