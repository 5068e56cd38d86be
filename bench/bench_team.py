"""The file roads with a team against one thread, quiet or beside busy processes.

Users run tarvik in pools of worker processes, in data loaders and next to
other jobs, where the cores are busy or oversubscribed; a team must pay there
too, or not be used.  Each road is timed with a team of as many threads as
this process has cores (OMP_NUM_THREADS set to that) and with one thread
(OMP_NUM_THREADS=1), and each read against h5py reading the same objects.
The OpenMP runtime reads the thread count when it loads, so every sample is a
process of its own, timing one call after its imports (and, for a save, after
loading what it saves): a worker's call, the team started by it.  The rounds
alternate team, one thread and h5py; times are the medians.

The files (written once, before anything is timed and before any busy
process starts; every road's result is checked against the values written):
  read 65,536 x 64       a scan of 65,536 int8 signals of 64 samples written
                         by h5py in chunks of one signal (1, 64), gzip 3, as
                         acquisition software writes it, A-scan by A-scan:
                         ZEBScan(path) against h5py reading header, data,
                         labels and label_names
  read 10,000 x 2,000    the same with 10,000 signals of 2,000, chunks
                         (1, 2000)
  lazy read              that file through ZEBScan.from_file(path,
                         mmap=True).data, against the same h5py read
  convert                io.convert_h5zeb_to_h5zebd of four such files of
                         2,500 signals each (written by h5py, chunks (1, 2000))
  load / save .h5zebd    ZEBDataset.load and ZEBDataset.save of a dataset
                         whose X is 16,000 x 2,000 float32 (128 MB), in
                         tarvik's own chunks
The signals are echo-like (bench_h5zeb.py's), so that gzip has real work.

Targets: with --busy (twice as many busy-looping processes as cores beside
the bench, pinned to its cores) every road takes a team at most 1.5x its one
thread and no read is slower than h5py (h5py / team at least 1); quiet, no
road is slower with a team than with one thread (team / one thread at most 1).
A sample that runs past --timeout seconds (default 120) is killed and its
side reported as timed out (a miss for the team), and not run again for that
road.

Run from the repository root after scripts/setup.sh (add `taskset -c 0,1` in
front for 2 cores):
    .venv/bin/python bench/bench_team.py [--busy] [--quick] [--rounds N] [--only TEXT] [--timeout S] [--json]
--json prints the rows run_all.py tabulates: per road "team vs 1 thread" (the
1-thread time in the peer column, so the ratio there is 1 thread / team, with
the target 1/1.5 or 1) and, for reads, "team vs h5py".
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import bench_args, blas_environment, busy_processes, cores, machine, row, run_json  # noqa: E402

blas_environment()

NAMES = ["healthy", "crack", "void"]
SMALL = (65536, 64)        # signals x samples, one signal a chunk
WIDE = (10000, 2000)
PARTS, PART_ROWS = 4, 2500  # the converter's inputs: WIDE's signals, four files
SET_SCANS, SET_ROWS = 4, 4000  # 16,000 x 2,000 float32: 128 MB
BUSY_TARGET = 1.5  # team / one thread, at most
QUIET_TARGET = 1.0
H5PY_TARGET = 1.0  # h5py / team, at least, busy

# key: (road, whether h5py reads the same)
ROADS = {
    "small": ("read 65,536 x 64 int8, chunks (1, 64), gzip", True),
    "wide": ("read 10,000 x 2,000 int8, chunks (1, 2000), gzip", True),
    "lazy": ("lazy read 10,000 x 2,000 int8 (from_file(mmap=True).data)", True),
    "convert": ("convert four 2,500 x 2,000 int8 files, chunks (1, 2000)", False),
    "load": ("load a 128 MB .h5zebd (tarvik's chunks)", False),
    "save": ("save a 128 MB .h5zebd (tarvik's chunks)", False),
}
SHAPES = {"small": "65536x64 int8", "wide": "10000x2000 int8", "lazy": "10000x2000 int8",
          "convert": f"{PARTS}x({PART_ROWS}x2000) int8", "load": "16000x2000 float32",
          "save": "16000x2000 float32"}
KINDS = ("team", "one", "h5py")


def paths(folder):
    return {"small": os.path.join(folder, "small.h5zeb"), "wide": os.path.join(folder, "wide.h5zeb"),
            "parts": [os.path.join(folder, f"part{k}.h5zeb") for k in range(PARTS)],
            "set": os.path.join(folder, "set.h5zebd")}


# ---- the files --------------------------------------------------------------------------------

def scan_of(data, nlines, scanspline, labels):
    import _tarvik

    header = _tarvik.ZEBHeader(scanspline, nlines, data.shape[1], 100.0, 0, 10.0, mode="echo")
    return _tarvik.ZEBScan.from_data(data, header, zeblabels=_tarvik.ZEBLabels(labels, NAMES))


def child_make(folder):
    """Write the files into folder and check that every road gives back what was written."""
    import numpy as np

    import _tarvik
    from bench_h5zeb import echo_scan, h5py_write_scan, same_scan, same_set

    p = paths(folder)
    wide, wide_labels = echo_scan(0)
    assert wide.shape == WIDE
    # The small file's signals are the wide scan's samples cut into 64-sample rows: echoes still.
    small = np.ascontiguousarray(wide.reshape(-1)[:SMALL[0] * SMALL[1]].reshape(SMALL))
    small_labels = np.resize(wide_labels, SMALL[0])
    small_scan = scan_of(small, 256, 256, small_labels)
    wide_scan = scan_of(wide, 100, 100, wide_labels)
    h5py_write_scan(p["small"], small_scan, (1, SMALL[1]))
    h5py_write_scan(p["wide"], wide_scan, (1, WIDE[1]))
    parts = []
    for k, path in enumerate(p["parts"]):
        rows = slice(k * PART_ROWS, (k + 1) * PART_ROWS)
        parts.append(scan_of(np.ascontiguousarray(wide[rows]), PART_ROWS // 100, 100, wide_labels[rows].copy()))
        h5py_write_scan(path, parts[-1], (1, WIDE[1]))
    scans = []
    for k in range(SET_SCANS):
        data, labels = (wide, wide_labels) if k == 0 else echo_scan(k)
        scans.append(scan_of(np.ascontiguousarray(data[:SET_ROWS]), SET_ROWS // 100, 100, labels[:SET_ROWS].copy()))
    ds = _tarvik.ZEBDataset(scans)
    assert ds.X.nbytes == SET_SCANS * SET_ROWS * WIDE[1] * 4
    ds.save(p["set"])

    # Every road gives back what was written.
    for scan, path in [(small_scan, p["small"]), (wide_scan, p["wide"]), *zip(parts, p["parts"])]:
        same_scan(path, scan)
        assert np.array_equal(_tarvik.ZEBScan(path).data, scan.data), path
    assert np.array_equal(_tarvik.ZEBScan.from_file(p["wide"], mmap=True).data, wide)
    converted = os.path.join(folder, "check.h5zebd")
    _tarvik.io.convert_h5zeb_to_h5zebd(p["parts"], converted)
    same_set(converted, _tarvik.ZEBDataset(parts))
    os.unlink(converted)
    same_set(p["set"], ds)
    loaded = _tarvik.ZEBDataset.load(p["set"])
    assert np.array_equal(loaded.X, ds.X) and np.array_equal(loaded.labels, ds.labels)


# ---- one sample -------------------------------------------------------------------------------

def child_time(road, kind, folder):
    """Seconds of one call of road by kind ("team", "one": tarvik; "h5py") in this process."""
    p = paths(folder)
    if kind == "h5py":
        from bench_h5zeb import h5py_read_scan

        path = p["small" if road == "small" else "wide"]
        t0 = time.perf_counter()
        h5py_read_scan(path)
        return time.perf_counter() - t0
    import _tarvik

    calls = {
        "small": lambda: _tarvik.ZEBScan(p["small"]),
        "wide": lambda: _tarvik.ZEBScan(p["wide"]),
        "lazy": lambda: _tarvik.ZEBScan.from_file(p["wide"], mmap=True).data,
        "convert": lambda: _tarvik.io.convert_h5zeb_to_h5zebd(p["parts"], os.path.join(folder, f"conv-{kind}.h5zebd")),
        "load": lambda: _tarvik.ZEBDataset.load(p["set"]),
    }
    if road == "save":
        ds = _tarvik.ZEBDataset.load(p["set"])
        out = os.path.join(folder, f"save-{kind}.h5zebd")
        calls["save"] = lambda: ds.save(out)
    call = calls[road]
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0


# ---- the rounds -------------------------------------------------------------------------------

def environment(kind):
    env = blas_environment(dict(os.environ))
    env["OMP_NUM_THREADS"] = str(cores()) if kind == "team" else "1"
    return env


def measure(road, folder, rounds, timeout):
    """{kind: (median seconds, or the timeout if a sample ran past it; timed out)}."""
    kinds = KINDS if ROADS[road][1] else KINDS[:2]
    times = {kind: [] for kind in kinds}
    timed_out = set()
    for _ in range(rounds):
        for kind in kinds:
            if kind in timed_out:
                continue
            cmd = [sys.executable, os.path.abspath(__file__), "--child", "time", road, kind, folder]
            try:
                times[kind].append(run_json(cmd, environment(kind), timeout=timeout))
            except subprocess.TimeoutExpired:
                timed_out.add(kind)
    return {kind: (timeout if kind in timed_out else statistics.median(times[kind]), kind in timed_out)
            for kind in kinds}


def json_rows(results, busy):
    """The rows run_all.py tabulates (timing.row: the peer column holds 1 thread or h5py)."""
    rows = []
    for road, m in results.items():
        op, _ = ROADS[road]
        team, team_out = m["team"]
        for kind, name, target in [("one", "1 thread", 1 / (BUSY_TARGET if busy else QUIET_TARGET)),
                                   ("h5py", "h5py", H5PY_TARGET if busy else None)]:
            if kind not in m:
                continue
            peer, peer_out = m[kind]
            out = [side for side, gone in (("tarvik", team_out), ("peer", peer_out)) if gone]
            rows.append(row(f"{op}: team vs {name}", SHAPES[road], team, peer, None, target, timed_out=out))
    return rows


def _s(seconds, out):
    return f">{seconds:g} s (timed out)" if out else f"{seconds:.3f}" if seconds < 1 else f"{seconds:.2f}"


def table(results, busy, title):
    """The issue's table: team, 1 thread and h5py seconds, team / 1 thread and h5py / team with targets."""
    limit = BUSY_TARGET if busy else QUIET_TARGET
    head = ["road", "team s", "1 thread s", "h5py s", "team / 1 thread", "target", "met", "h5py / team",
            "target", "met"]
    body = []
    for road, m in results.items():
        (team, team_out), (one, one_out) = m["team"], m["one"]
        ratio = None if team_out or one_out else team / one
        if team_out:
            mark = "missed"
        elif one_out:
            mark = "met"  # one thread ran past the limit that the team kept
        else:
            mark = "met" if ratio <= limit else "missed"
        cells = [ROADS[road][0], _s(team, team_out), _s(one, one_out)]
        if "h5py" in m:
            peer, peer_out = m["h5py"]
            versus = None if team_out or peer_out else peer / team
            peer_mark = ""
            if busy:
                peer_mark = "missed" if team_out else "met" if peer_out or versus >= H5PY_TARGET else "missed"
            cells += [_s(peer, peer_out), "-" if ratio is None else f"{ratio:.2f}", f"<={limit:g}", mark,
                      "-" if versus is None else f"{versus:.2f}", f">={H5PY_TARGET:g}" if busy else "-", peer_mark]
        else:
            cells += ["", "-" if ratio is None else f"{ratio:.2f}", f"<={limit:g}", mark, "", "", ""]
        body.append(cells)
    widths = [max(len(line[i]) for line in [head, *body]) for i in range(len(head))]
    lines = [title]
    for line in [head, *body]:
        lines.append("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(line, widths))).rstrip())
    return "\n".join(lines)


def options(ap):
    ap.add_argument("--busy", action="store_true",
                    help="run twice as many busy-looping processes as cores beside the bench")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds a sample may take (default 120)")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)


def main(argv=None):
    args = bench_args(__doc__, argv, more=options)
    if args.child:
        kind, *rest = args.child
        if kind == "make":
            child_make(*rest)
            print(json.dumps(None))
        else:
            print(json.dumps(child_time(*rest)))
        return
    roads = [road for road in ROADS if not args.only or args.only in ROADS[road][0]]
    if not args.json:
        print(machine(), flush=True)
    if not roads:
        if args.json:
            print(json.dumps([]))
        return
    n = cores()
    folder = tempfile.mkdtemp(prefix="tarvik-bench-")
    try:
        run_json([sys.executable, os.path.abspath(__file__), "--child", "make", folder], environment("team"))
        results = {}
        if args.busy:
            with busy_processes(2 * n) as spinning:
                setting = f"{spinning} busy processes beside, on the same {n} cores"
                for road in roads:
                    results[road] = measure(road, folder, args.rounds, args.timeout)
        else:
            setting = "quiet"
            for road in roads:
                results[road] = measure(road, folder, args.rounds, args.timeout)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if args.json:
        print(json.dumps(json_rows(results, args.busy)))
    else:
        print(table(results, args.busy, f"file roads, a team of {n} against one thread, {n} cores, {setting}, "
                                        f"medians of {args.rounds} rounds"))


if __name__ == "__main__":
    main()
