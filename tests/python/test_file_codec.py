"""The chunk codec of both formats, against h5py and against full disks.

tarvik compresses and inflates the chunks of its files itself; h5py (and the
HDF5 inside it) is the independent reader and writer: what one writes the
other reads, value for value, whatever chunking and filters h5py was given.
Writers that fail part-way (a full disk, a file size limit) report it, leave
the old file and no temporary behind, and the process exits cleanly.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

import factories
from _tarvik import ZEBDataset, ZEBLabels, ZEBScan, io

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


# ---- tarvik reads what h5py writes ------------------------------------------------------------

DATA = echo(37, 53, seed=5)
WIDE = DATA.astype(np.int16) * 3  # beyond int8: HDF5's conversion clamps

# (id, dataset keywords for h5py, stored values, values tarvik reads): other
# chunkings, other pipelines (HDF5 reads those itself), other file types.
LAYOUTS = [
    ("chunks across rows and columns", dict(chunks=(7, 33), compression="gzip", compression_opts=4), DATA, DATA),
    ("a chunk per row", dict(chunks=(1, 53), compression="gzip"), DATA, DATA),
    ("one chunk larger than the data", dict(chunks=(64, 64), maxshape=(None, None), compression="gzip"), DATA, DATA),
    ("gzip 9", dict(chunks=(37, 53), compression="gzip", compression_opts=9), DATA, DATA),
    ("shuffle and gzip", dict(chunks=(5, 53), compression="gzip", shuffle=True), DATA, DATA),
    ("chunks without a filter", dict(chunks=(8, 8)), DATA, DATA),
    ("contiguous", {}, DATA, DATA),
    ("big-endian int16, clamped", dict(chunks=(10, 53), compression="gzip", dtype=">i2"), WIDE,
     np.clip(WIDE, -128, 127).astype(np.int8)),
    ("float64 values", dict(chunks=(9, 20), compression="gzip", dtype="<f8"), DATA, DATA),
]


def h5py_scan(path, data_kw, stored, partial=False):
    """A scan file written by h5py: "data" as data_kw says, the rest as tarvik lays it out."""
    rows = len(stored)
    with h5py.File(path, "w") as f:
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
        f.create_dataset("label_names", data=np.array([n.encode() for n in NAMES]))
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


@pytest.mark.parametrize("x_kw", [dict(chunks=(7, 33), compression="gzip"), dict(chunks=(3, 53)),
                                  dict(chunks=(40, 60), maxshape=(None, None), compression="gzip", dtype=">f4")],
                         ids=["chunks across rows and columns", "no filter", "big-endian, chunk beyond the data"])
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


# ---- writers on a full disk -------------------------------------------------------------------

# A child that writes with every writer onto files that already exist, its file
# size limited to argv[2] bytes (RLIMIT_FSIZE: writes beyond fail with EFBIG, as
# on a full disk), and prints what each writer raised.
WRITER = textwrap.dedent(r"""
    import json, resource, sys
    import numpy as np
    sys.path.insert(0, sys.argv[3])
    import test_file_codec as t
    from _tarvik import ZEBDataset, ZEBScan, io

    d, limit = sys.argv[1], int(sys.argv[2])
    s = t.scan(t.echo(3000, 1000))
    ds = ZEBDataset([s])
    source = d + "/source.h5zeb"
    writers = {
        "ZEBScan.to_h5zeb": lambda: s.to_h5zeb(d + "/scan.h5zeb"),
        "io.write_h5zeb": lambda: io.write_h5zeb(d + "/io.h5zeb", s.data, s.header, s.zeblabels, s.starts.tolist()),
        "ZEBDataset.save": lambda: ds.save(d + "/set.h5zebd"),
        "io.convert_h5zeb_to_h5zebd": lambda: io.convert_h5zeb_to_h5zebd([source], d + "/conv.h5zebd"),
    }
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    out = {}
    for name, write in writers.items():
        try:
            write()
            out[name] = None
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
    print(json.dumps(out))
""")
TARGETS = {"ZEBScan.to_h5zeb": "scan.h5zeb", "io.write_h5zeb": "io.h5zeb", "ZEBDataset.save": "set.h5zebd",
           "io.convert_h5zeb_to_h5zebd": "conv.h5zebd"}
OPERATIONS = {"ZEBScan.to_h5zeb": "write_h5zeb", "io.write_h5zeb": "write_h5zeb", "ZEBDataset.save": "write_h5zebd",
              "io.convert_h5zeb_to_h5zebd": "convert_h5zeb_to_h5zebd"}


def existing_files(d):
    """The converter's input (the writers' scan), and small files at every
    target; the targets' bytes."""
    scan(echo(3000, 1000)).to_h5zeb(str(d / "source.h5zeb"))
    small = scan(echo(6, 40, 9))
    for name in TARGETS.values():
        if name.endswith(".h5zebd"):
            ZEBDataset([small]).save(str(d / name))
        else:
            small.to_h5zeb(str(d / name))
    return {name: (d / name).read_bytes() for name in TARGETS.values()}


def run_writers(d, limit):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", WRITER, str(d), str(limit), os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=300, env=env)
    # A crash, also one at exit, is a failure of its own.
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.splitlines()[-1])


def check_failed_writes(d, got, before, reason):
    failed = 0
    for writer, outcome in got.items():
        path = d / TARGETS[writer]
        if outcome is None:
            continue
        failed += 1
        exc, message = outcome
        assert exc == "RuntimeError", outcome
        assert message.startswith(f"{OPERATIONS[writer]}({path}): ") and message.endswith(reason), message
        assert path.read_bytes() == before[path.name], writer  # the old file stays whole
    assert sorted(os.listdir(d)) == sorted([*TARGETS.values(), "source.h5zeb"])  # no temporary is left
    return failed


# Limits that fail the writers at every stage: the file's creation, the
# metadata reserve, the first chunks, the last ones.
@pytest.mark.parametrize("limit", [0, 100_000, 1_500_000, 2_500_000, 3_000_000, 6_000_000])
def test_writers_that_exceed_the_file_size_limit(tmp_path, limit):
    before = existing_files(tmp_path)
    got = run_writers(tmp_path, limit)
    failed = check_failed_writes(tmp_path, got, before, "File too large")
    assert failed == 4 if limit < 2_500_000 else 0 < failed < 4 if limit < 6_000_000 else failed == 0


def small_tmpfs(tmp_path, size):
    mount = tmp_path / "disk"
    mount.mkdir()
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    return mount


@pytest.mark.parametrize("free", [200_000, 1_200_000, 2_500_000, 3_500_000])
def test_writers_on_a_full_disk(tmp_path, free):
    disk = small_tmpfs(tmp_path, "8m")
    try:
        before = existing_files(disk)
        used = sum(f.stat().st_size for f in disk.iterdir())
        (disk / "filler").write_bytes(b"\0" * max(0, 8 * 2**20 - used - free))
        got = run_writers(disk, 2**62)
        (disk / "filler").unlink()
        assert check_failed_writes(disk, got, before, "No space left on device") > 0
    finally:
        subprocess.run(["umount", str(disk)], check=False)


# ---- temporaries of killed writers ----------------------------------------------------------

def test_a_later_write_removes_the_temporary_of_a_killed_writer(tmp_path):
    target = tmp_path / "scan.h5zeb"
    # A writer killed with -9 while it writes: its temporary stays behind.
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_file_codec as t
        s = t.scan(t.echo(40000, 2000))
        while True:
            s.to_h5zeb({str(target)!r})
    """)])
    try:
        for _ in range(600):
            left = [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
            if left:
                break
            assert child.poll() is None
            time.sleep(0.05)
        child.send_signal(signal.SIGKILL)
        child.wait()
    finally:
        if child.poll() is None:
            child.kill()
    left = [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
    assert left and all(n.startswith(".scan.h5zeb.") for n in left)
    # A temporary of a writer that still runs (this process) stays, and so does
    # the killed writer's temporary of another target.
    own = tmp_path / f".scan.h5zeb.{os.getpid()}-{own_start_time()}.99.tmp"
    own.write_bytes(b"x")
    other = tmp_path / left[0].replace(".scan.h5zeb.", ".other.h5zeb.")
    shutil.copy(tmp_path / left[0], other)
    scan(echo(6, 40)).to_h5zeb(str(target))
    assert sorted(os.listdir(tmp_path)) == sorted([own.name, other.name, "scan.h5zeb"])
    np.testing.assert_array_equal(ZEBScan(str(target)).data, echo(6, 40))


def own_start_time():
    with open("/proc/self/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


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
