"""Dataset construction from four 4096 x 2048 int8 scans: tarvik against numpy pooling.

The peer is what a user would write to pool the scans with numpy: one
np.full((rows, longest scanlen), pad_value, float32) matrix, each scan's int8
signals assigned into its block of rows (converted to float32 on the way), and
the label arrays concatenated.  The result is checked to equal tarvik's X and
merged labels before anything is timed.

Two rows:
  dataset time      median times, cold (tarvik and numpy alternating) and warm
                    (tarvik back to back), ratio numpy / tarvik; target: tarvik
                    within 1.5x of numpy, i.e. a ratio of at least 1/1.5
  dataset peak RSS  the peak resident memory a construction adds above the
                    inputs, as a multiple of X's size (X is float32,
                    16384 x 2048, 128 MiB); target: at most 1.3 for tarvik.
                    Each is measured in a fresh subprocess: build the inputs,
                    reset the peak (VmHWM, through /proc/self/clear_refs) and
                    note VmRSS, construct once, then read VmHWM.  Where the
                    reset is not allowed, VmHWM minus the VmRSS after the
                    inputs is used (the inputs are built without temporaries
                    larger than themselves, so the earlier peak is theirs).

Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/bench_dataset.py [--quick] [--rounds N] [--only TEXT] [--json]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (bench_args, blas_environment, check_same, cold_and_warm, cores, emit, peak_since,  # noqa: E402
                    row, run_child, start_peak)

blas_environment()

NSCANS, NLINES, COLS, SCANLEN = 4, 64, 64, 2048
NAMES = ["healthy", "crack", "void"]
PAD = 0.0
TIME_TARGET = 1 / 1.5
MEMORY_TARGET = 1.3


def inputs(kind):
    """The four scans: ZEBScan objects for tarvik, (int8 data, labels) pairs for numpy."""
    import numpy as np

    import _tarvik

    rng = np.random.default_rng(2)
    out = []
    for _ in range(NSCANS):
        data = rng.integers(-128, 128, size=(NLINES * COLS, SCANLEN), dtype=np.int8)
        labels = rng.integers(0, len(NAMES), size=NLINES * COLS, dtype=np.int8)
        if kind == "numpy":
            out.append((data, labels))
            continue
        header = _tarvik.ZEBHeader(COLS, NLINES, SCANLEN, 100.0, 0, 10.0, mode="echo")
        out.append(_tarvik.ZEBScan.from_data(data, header, zeblabels=_tarvik.ZEBLabels(labels, NAMES)))
        del data
    return out


def pool_numpy(pairs, pad_value=PAD):
    import numpy as np

    rows = sum(len(d) for d, _ in pairs)
    maxlen = max(d.shape[1] for d, _ in pairs)
    x = np.full((rows, maxlen), pad_value, np.float32)
    at = 0
    for d, _ in pairs:
        x[at:at + len(d), :d.shape[1]] = d
        at += len(d)
    return x, np.concatenate([labels for _, labels in pairs])


def pool_tarvik(scans, pad_value=PAD):
    import _tarvik

    return _tarvik.ZEBDataset(scans, pad_value=pad_value)


def child_memory(kind):
    """Peak bytes one construction adds above the inputs, and X's size."""
    given = inputs(kind)
    base = start_peak()
    result = pool_numpy(given) if kind == "numpy" else pool_tarvik(given)
    peak = peak_since(base)
    x = result[0] if kind == "numpy" else result.X
    return {"peak": peak, "x": x.nbytes}


def child_time(rounds):
    import numpy as np

    scans = inputs("tarvik")
    pairs = [(s.data, s.labels) for s in scans]
    ds = pool_tarvik(scans)
    x, labels = pool_numpy(pairs)
    check_same("dataset X", ds.X, x, 0)
    assert np.array_equal(np.concatenate([ds.get_cube_labels(i).ravel() for i in range(NSCANS)]), labels), \
        "dataset labels differ"
    del ds, x, labels
    cold, peer, warm = cold_and_warm(lambda: pool_tarvik(scans), lambda: pool_numpy(pairs), rounds)
    return {"cold": cold, "peer": peer, "warm": warm}


def main(argv=None):
    args = bench_args(__doc__, argv, more=lambda ap: ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS))
    if args.child:
        kind, *rest = args.child
        print(json.dumps(child_time(int(rest[0])) if kind == "time" else child_memory(kind)))
        return
    rounds = args.rounds
    title = f"dataset construction, {cores()} cores"
    if args.only and not any(args.only in op for op in ("dataset time", "dataset peak RSS")):
        emit([], args.json, title)
        return
    shape = f"{NSCANS}x({NLINES * COLS}x{SCANLEN}) int8"
    t = run_child(__file__, "time", str(rounds))
    mine, theirs = run_child(__file__, "tarvik"), run_child(__file__, "numpy")
    rows = [row("dataset time", shape, t["cold"], t["peer"], t["warm"], TIME_TARGET),
            row("dataset peak RSS", shape, mine["peak"] / mine["x"], theirs["peak"] / theirs["x"], None,
                MEMORY_TARGET, unit="X")]
    emit(rows, args.json, title)


if __name__ == "__main__":
    main()
