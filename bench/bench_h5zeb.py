"""The file roads: tarvik against h5py, side by side, on echo-like scans.

Four scans of 10,000 x 2,000 int8 A-scans (100 x 100 grid points) that look
like ultrasonic echoes: two gated wave packets whose depth varies smoothly
over the grid, a decaying ring-down and about one and a half units of noise
(random bytes would not compress and would hide the codec).  Every h5py peer
writes or reads the same arrays with the same chunks and gzip level 3 that
tarvik's files use, and every pair is checked to hold or give the same values
before anything is timed:

  write .h5zeb       ZEBScan.to_h5zeb (which also flushes the file to disk)
                     against h5py writing "header" (13 attributes), "data",
                     "labels" and "label_names"
  read .h5zeb        ZEBScan(path) (header, labels and signals) against h5py
                     reading the same objects
  read .h5zeb behind shuffle alone
                     the same, of the scans as h5py writes them with
                     shuffle=True and no compression
  save .h5zebd       ZEBDataset.save of the four scans' dataset (X is 40,000 x
                     2,000 float32) against h5py writing X, labels, names and
                     the cube tables
  save .h5zebd after lp + zscore
                     the same after ZEBDataset._preprocess "lp" (10 MHz at
                     100 MHz) and "normalize" zscore, the X users save most,
                     which barely compresses
  load .h5zebd       ZEBDataset.load against h5py reading them
  convert .h5zeb     io.convert_h5zeb_to_h5zebd of the four files against h5py
                     reading each file and writing its rows, padded, into X
  whole road         read the four .h5zeb files (ZEBScan), build the dataset,
                     lp + zscore, save it and load it again, against h5py
                     reading them, numpy pooling them, scipy.signal.lfilter
                     with the same Butterworth filter and numpy's zscore, h5py
                     saving and loading; target: tarvik within 1.0 s on 8
                     cores
  crowded folder     a small scan's ZEBScan.to_h5zeb into a folder of 100,000
                     files against the same write into an empty folder (the
                     peer): a write never lists its folder, target at most 1.5x
  * peak RSS         the peak resident memory of one load and one save above
                     what the process held before, as a multiple of X's size,
                     each in a fresh subprocess

Times are medians of alternating rounds (tarvik, then h5py; at most 3, as a
round of the slowest rows takes h5py some 10 s), ratio h5py / tarvik.  Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/bench_h5zeb.py [--quick] [--rounds N] [--only TEXT] [--json]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (bench_args, blas_environment, check_same, cores, emit, peak_since, pick_target,  # noqa: E402
                    row, run_child, start_peak)

blas_environment()

NSCANS, NLINES, COLS, SCANLEN = 4, 100, 100, 2000
NAMES = ["healthy", "crack", "void"]
# h5py / tarvik, (2 cores, all cores).
TARGETS = {
    "write .h5zeb": (4, 10),
    "read .h5zeb": (2.5, 6),
    # int8 signals behind shuffle alone, which keeps their bytes in place: as
    # fast as h5py at least.
    "read .h5zeb behind shuffle alone": (1, 1),
    "save .h5zebd": (5, 12),
    "save .h5zebd after lp + zscore": (5, 12),
    "load .h5zebd": (2.5, 6),
    "convert .h5zeb to .h5zebd": (4, 10),
}


ROAD = "whole road: read, dataset, lp + zscore, save, load"
ROAD_WITHIN = 1.0  # seconds, on all cores
CUTOFF, FS = 1e7, 1e8


def preprocess(ds):
    """lp + zscore in place, as users run them before saving."""
    ds._preprocess("lp", cutoff=CUTOFF, fs=FS)
    ds._preprocess("normalize", mode="zscore")
    return ds


def echo_scan(seed):
    """(int8 signals of NLINES x COLS A-scans, int8 labels) of one echo-like scan."""
    import numpy as np

    rng = np.random.default_rng(seed)
    t = np.arange(SCANLEN, dtype=np.float32)
    line, col = np.divmod(np.arange(NLINES * COLS, dtype=np.float32), COLS)
    first = 300 + 40 * np.sin(col / 17 + seed) + 20 * np.cos(line / 9)
    second = 1200 + 80 * np.sin(col / 29 + line / 13)
    phase = 2 * np.pi * 0.05 * t
    out = np.empty((NLINES * COLS, SCANLEN), np.int8)
    ring = 8 * np.exp(-t / 600) * np.sin(phase + 2)
    for i in range(0, len(out), 1000):  # in blocks: a float matrix of the whole scan is 80 MB
        d1, d2 = first[i:i + 1000, None], second[i:i + 1000, None]
        v = (100 * np.exp(-((t - d1) / 25) ** 2) * np.sin(phase)
             + 40 * np.exp(-((t - d2) / 40) ** 2) * np.sin(phase + 1) + ring
             + rng.normal(0, 1.5, (len(d1), SCANLEN)))
        out[i:i + 1000] = np.clip(np.rint(v), -128, 127)
    labels = rng.integers(0, len(NAMES), size=len(out), dtype=np.int8)
    return out, labels


def make_scans():
    import _tarvik

    scans = []
    for k in range(NSCANS):
        data, labels = echo_scan(k)
        header = _tarvik.ZEBHeader(COLS, NLINES, SCANLEN, 100.0, 0, 10.0, mode="echo")
        scans.append(_tarvik.ZEBScan.from_data(data, header, zeblabels=_tarvik.ZEBLabels(labels, NAMES)))
    return scans


# ---- the h5py peers ---------------------------------------------------------------------------

def chunks_of(path, name):
    import h5py

    with h5py.File(path, "r") as f:
        return f[name].chunks


def h5py_write_scan(path, scan, chunks, **data_kw):
    import h5py
    import numpy as np

    h = scan.header
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for k in ("scanspline", "nlines", "scanlen", "tzero", "downsample_factor"):
            g.attrs[k] = np.int64(getattr(h, k))
        for k in ("samplerate", "resolution"):
            g.attrs[k] = np.float64(getattr(h, k))
        for k in ("interpolated", "quality"):
            g.attrs[k] = np.uint8(getattr(h, k))
        for k in ("mode", "transducer_in", "transducer_through", "cellid"):
            g.attrs[k] = getattr(h, k)
        f.create_dataset("data", data=scan.data, chunks=chunks,
                         **(data_kw or dict(compression="gzip", compression_opts=3)))
        write_labels(f, scan.labels, scan.label_names)


def write_labels(f, labels, names):
    import numpy as np

    f.create_dataset("labels", data=labels, chunks=(min(len(labels), 65536),), compression="gzip",
                     compression_opts=3)
    f.create_dataset("label_names", data=np.array([n.encode() for n in names]), chunks=(1,), compression="gzip",
                     compression_opts=3)


def h5py_read_scan(path):
    import h5py

    with h5py.File(path, "r") as f:
        header = dict(f["header"].attrs)
        return f["data"][...], f["labels"][...], list(f["label_names"][...]), header


def h5py_write_tables(f, ds):
    import numpy as np

    f.create_dataset("cube_shapes", data=np.array(ds.cube_shapes, np.int32).reshape(-1, 2))
    f.create_dataset("cube_resolutions", data=np.array(ds.cube_resolutions, np.float64))
    f.create_dataset("scanlens", data=np.array(ds.scanlens, np.int32))
    f.create_dataset("unsupervised", data=np.uint8(0))


def h5py_save(path, ds, chunks):
    import h5py

    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=ds.X, chunks=chunks, compression="gzip", compression_opts=3)
        write_labels(f, ds.labels, ds.dataset_label_names)
        h5py_write_tables(f, ds)


def h5py_load(path):
    import h5py

    with h5py.File(path, "r") as f:
        return (f["X"][...], f["labels"][...], list(f["label_names"][...]), f["cube_shapes"][...],
                f["cube_resolutions"][...], f["scanlens"][...], f["unsupervised"][()])


def h5py_convert(inputs, out, chunks, like):
    import h5py
    import numpy as np

    parts = []
    for p in inputs:
        with h5py.File(p, "r") as f:
            parts.append((len(f["data"]), f["data"].shape[1], f["labels"][...]))
    rows = sum(n for n, _, _ in parts)
    width = max(c for _, c, _ in parts)
    with h5py.File(out, "w") as f:
        x = f.create_dataset("X", shape=(rows, width), dtype=np.float32, chunks=chunks, compression="gzip",
                             compression_opts=3)
        at = 0
        for p, (n, c, _) in zip(inputs, parts):
            with h5py.File(p, "r") as src:
                band = np.zeros((n, width), np.float32)
                band[:, :c] = src["data"][...]
            x[at:at + n] = band
            at += n
        write_labels(f, np.concatenate([labels for _, _, labels in parts]), NAMES)
        h5py_write_tables(f, like)


def tarvik_road(inputs, out):
    import _tarvik

    ds = preprocess(_tarvik.ZEBDataset([_tarvik.ZEBScan(p) for p in inputs]))
    ds.save(out)
    return _tarvik.ZEBDataset.load(out)


def h5py_road(inputs, out, chunks, like):
    """The road with h5py, numpy and scipy: X and labels as loaded again."""
    import h5py
    import numpy as np
    from scipy import signal

    read = [h5py_read_scan(p) for p in inputs]
    x = np.concatenate([d for d, _, _, _ in read]).astype(np.float32)
    b, a = signal.butter(3, CUTOFF / (FS / 2))
    x = signal.lfilter(b, a, x, axis=1).astype(np.float32)
    x = (x - x.mean(axis=1, keepdims=True)) / x.std(axis=1, keepdims=True)
    with h5py.File(out, "w") as f:
        f.create_dataset("X", data=x, chunks=chunks, compression="gzip", compression_opts=3)
        write_labels(f, np.concatenate([labels for _, labels, _, _ in read]), NAMES)
        h5py_write_tables(f, like)
    return h5py_load(out)


# ---- timing -----------------------------------------------------------------------------------

def alternate(ours, peer, rounds):
    """Median seconds of (ours, peer) over alternating rounds, after one call of each."""
    ours()
    peer()
    mine, theirs = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        ours()
        mine.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        peer()
        theirs.append(time.perf_counter() - t0)
    return statistics.median(mine), statistics.median(theirs)


def same_scan(path, scan):
    """The file at path holds the scan's signals and labels, as h5py reads it."""
    import numpy as np

    data, labels, names, _ = h5py_read_scan(path)
    assert np.array_equal(data, scan.data) and np.array_equal(labels, scan.labels), path
    assert [n.decode() for n in names] == list(scan.label_names), path


def same_set(path, ds):
    import numpy as np

    x, labels, names, shapes, resolutions, scanlens, unsupervised = h5py_load(path)
    assert np.array_equal(x, ds.X) and np.array_equal(labels, ds.labels), path
    assert [n.decode() for n in names] == list(ds.dataset_label_names), path
    assert shapes.tolist() == [list(s) for s in ds.cube_shapes] and scanlens.tolist() == list(ds.scanlens), path


def child_time(rounds, only):
    import numpy as np

    import _tarvik

    scans = make_scans()
    ds = _tarvik.ZEBDataset(scans)
    tmp = tempfile.mkdtemp(prefix="tarvik-bench-")
    try:
        ours = [os.path.join(tmp, f"scan{k}.h5zeb") for k in range(NSCANS)]
        theirs = [os.path.join(tmp, f"peer{k}.h5zeb") for k in range(NSCANS)]
        for s, p in zip(scans, ours):
            s.to_h5zeb(p)
        data_chunks = chunks_of(ours[0], "data")
        for s, p in zip(scans, theirs):
            h5py_write_scan(p, s, data_chunks)
        shuffled = [os.path.join(tmp, f"shuffled{k}.h5zeb") for k in range(NSCANS)]
        for s, p in zip(scans, shuffled):
            h5py_write_scan(p, s, data_chunks, shuffle=True)
        set_ours, set_theirs = os.path.join(tmp, "set.h5zebd"), os.path.join(tmp, "peer.h5zebd")
        ds.save(set_ours)
        x_chunks = chunks_of(set_ours, "X")
        h5py_save(set_theirs, ds, x_chunks)
        conv_ours, conv_theirs = os.path.join(tmp, "conv.h5zebd"), os.path.join(tmp, "conv-peer.h5zebd")

        # Every pair holds or gives the same values.
        for s, a, b in zip(scans, ours, theirs):
            same_scan(a, s)
            same_scan(b, s)
            assert np.array_equal(_tarvik.ZEBScan(b).data, s.data), b
        for s, p in zip(scans, shuffled):
            same_scan(p, s)
            assert np.array_equal(_tarvik.ZEBScan(p).data, s.data), p
        same_set(set_ours, ds)
        same_set(set_theirs, ds)
        _tarvik.io.convert_h5zeb_to_h5zebd(ours, conv_ours)
        h5py_convert(ours, conv_theirs, x_chunks, ds)
        same_set(conv_ours, ds)
        same_set(conv_theirs, ds)
        loaded = _tarvik.ZEBDataset.load(set_theirs)
        assert np.array_equal(loaded.X, ds.X) and np.array_equal(loaded.labels, ds.labels)
        del loaded
        pre = preprocess(_tarvik.ZEBDataset(scans))
        pre_ours, pre_theirs = os.path.join(tmp, "pre.h5zebd"), os.path.join(tmp, "pre-peer.h5zebd")
        pre.save(pre_ours)
        h5py_save(pre_theirs, pre, x_chunks)
        same_set(pre_ours, pre)
        same_set(pre_theirs, pre)
        road_ours, road_theirs = os.path.join(tmp, "road.h5zebd"), os.path.join(tmp, "road-peer.h5zebd")
        if not only or only in ROAD:
            road, peer_road = tarvik_road(ours, road_ours), h5py_road(ours, road_theirs, x_chunks, ds)
            assert np.array_equal(road.X, pre.X) and np.array_equal(road.labels, peer_road[1])
            check_same(ROAD, road.X, peer_road[0], 1e-4)
            del road, peer_road

        cases = [
            ("write .h5zeb", lambda: [s.to_h5zeb(p) for s, p in zip(scans, ours)],
             lambda: [h5py_write_scan(p, s, data_chunks) for s, p in zip(scans, theirs)]),
            ("read .h5zeb", lambda: [_tarvik.ZEBScan(p) for p in ours], lambda: [h5py_read_scan(p) for p in ours]),
            ("read .h5zeb behind shuffle alone", lambda: [_tarvik.ZEBScan(p) for p in shuffled],
             lambda: [h5py_read_scan(p) for p in shuffled]),
            ("save .h5zebd", lambda: ds.save(set_ours), lambda: h5py_save(set_theirs, ds, x_chunks)),
            ("save .h5zebd after lp + zscore", lambda: pre.save(pre_ours),
             lambda: h5py_save(pre_theirs, pre, x_chunks)),
            ("load .h5zebd", lambda: _tarvik.ZEBDataset.load(set_ours), lambda: h5py_load(set_ours)),
            ("convert .h5zeb to .h5zebd", lambda: _tarvik.io.convert_h5zeb_to_h5zebd(ours, conv_ours),
             lambda: h5py_convert(ours, conv_theirs, x_chunks, ds)),
            (ROAD, lambda: tarvik_road(ours, road_ours), lambda: h5py_road(ours, road_theirs, x_chunks, ds)),
        ]
        out = []
        for op, a, b in cases:
            if only and only not in op:
                continue
            mine, peer = alternate(a, b, rounds)
            out.append({"op": op, "tarvik": mine, "peer": peer})
        return out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


CROWD = 100_000


def child_crowded(rounds):
    """Median seconds of a small write into a folder of CROWD files and into an
    empty one, alternating."""
    import numpy as np

    import _tarvik

    data, labels = echo_scan(7)
    header = _tarvik.ZEBHeader(3, 2, 40, 100.0, 0, 10.0, mode="echo")
    scan = _tarvik.ZEBScan.from_data(np.ascontiguousarray(data[:6, :40]), header,
                                     zeblabels=_tarvik.ZEBLabels(labels[:6].copy(), NAMES))
    tmp = tempfile.mkdtemp(prefix="tarvik-bench-")
    try:
        empty, crowded = os.path.join(tmp, "empty"), os.path.join(tmp, "crowded")
        os.mkdir(empty)
        os.mkdir(crowded)
        for i in range(CROWD):
            os.close(os.open(os.path.join(crowded, f"f{i:06d}.dat"), os.O_CREAT | os.O_WRONLY, 0o644))
        # The new files' metadata goes to disk now, not during the rounds: the
        # durable writes timed wait for the journal that carries it.
        os.sync()
        mine, peer = alternate(lambda: scan.to_h5zeb(os.path.join(crowded, "s.h5zeb")),
                               lambda: scan.to_h5zeb(os.path.join(empty, "s.h5zeb")), rounds)
        return {"tarvik": mine, "peer": peer}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def child_memory(kind, op, path):
    """Peak bytes one load or save of the dataset file at path adds, and X's size."""
    import _tarvik

    ds = _tarvik.ZEBDataset.load(path) if op == "save" else None
    x_bytes = os.path.getsize(path) if ds is None else ds.X.nbytes
    chunks = chunks_of(path, "X")
    base = start_peak()
    out = path + ".out.h5zebd"
    if op == "load":
        result = _tarvik.ZEBDataset.load(path) if kind == "tarvik" else h5py_load(path)
        x_bytes = (result.X if kind == "tarvik" else result[0]).nbytes
    elif kind == "tarvik":
        ds.save(out)
    else:
        h5py_save(out, ds, chunks)
    peak = peak_since(base)
    if os.path.exists(out):
        os.unlink(out)
    return {"peak": peak, "x": x_bytes}


def main(argv=None):
    args = bench_args(__doc__, argv, more=lambda ap: ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS))
    if args.child:
        kind, *rest = args.child
        if kind == "time":
            print(json.dumps(child_time(int(rest[0]), rest[1] if len(rest) > 1 else "")))
        elif kind == "crowded":
            print(json.dumps(child_crowded(int(rest[0]))))
        elif kind == "make":
            import _tarvik

            _tarvik.ZEBDataset(make_scans()).save(rest[0])
            print(json.dumps(None))
        else:
            print(json.dumps(child_memory(kind, *rest)))
        return
    # A round of the slowest rows takes h5py some 10 s: at most 3 rounds.
    rounds = min(args.rounds, 3)
    shape = f"{NSCANS}x({NLINES * COLS}x{SCANLEN}) int8"
    rows = [row(r["op"], shape, r["tarvik"], r["peer"], None, pick_target(TARGETS.get(r["op"])),
                within=ROAD_WITHIN if r["op"] == ROAD and cores() > 2 else None)
            for r in run_child(__file__, "time", str(rounds), args.only)]
    crowded_op = f"write .h5zeb into a crowded folder ({CROWD:,} files) vs an empty one"
    if not args.only or args.only in crowded_op:
        r = run_child(__file__, "crowded", "31")
        rows.append(row(crowded_op, "6x40 int8", r["tarvik"], r["peer"], None, 1 / 1.5))
    memory_rows = [f"{op} .h5zebd peak RSS" for op in ("load", "save")]
    if not args.only or any(args.only in name for name in memory_rows):
        tmp = tempfile.mkdtemp(prefix="tarvik-bench-")
        try:
            path = os.path.join(tmp, "set.h5zebd")
            run_child(__file__, "make", path)
            for op in ("load", "save"):
                mine, theirs = run_child(__file__, "tarvik", op, path), run_child(__file__, "h5py", op, path)
                rows.append(row(f"{op} .h5zebd peak RSS", shape, mine["peak"] / mine["x"],
                                theirs["peak"] / theirs["x"], None, None, unit="X"))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    emit(rows, args.json, f"file roads, {cores()} cores")


if __name__ == "__main__":
    main()
