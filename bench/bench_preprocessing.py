"""Preprocessing primitives on float32 signal matrices: tarvik against scipy/numpy.

Every row times the same computation in both (checked before timing: the
results must agree within float tolerance) and prints tarvik's and the peer's
median times, the ratio peer / tarvik (above 1: tarvik faster), cold and warm
(see timing.py), the target ratio for this core count and whether it is met.

Peers (the call a user would make instead):
  lp, bp            scipy.signal.lfilter with the same Butterworth (b, a)
  savgol            scipy.signal.savgol_filter(mode="interp")
  medfilt           scipy.ndimage.median_filter(size=(1, k), mode="mirror")
  envelope          abs(scipy.signal.hilbert(x))
  moving_average    scipy.ndimage.uniform_filter1d(mode="constant", cval=0): the
                    same zero-padded mean over `window` samples whose divisor
                    stays `window` at the ends; origin -1 for an even window puts
                    the extra sample on the right, as tarvik does
  normalize         the numpy formulas of each mode, row by row
  detrend           scipy.signal.detrend (linear)
  gate              x[:, a:b].copy()

The (256, 2048) rows sleep before every cold tarvik call, so the OpenMP team
has gone to sleep and each call pays for waking it: the case of a small batch
processed now and then.

Copy floor: most of these routines read the matrix once and write one of the
same size, so their time cannot drop below that of a copy into a fresh array
on the same cores.  The floor is measured as numpy copying the rows into a
fresh np.empty array in one Python thread per core (numpy releases the GIL
while it copies, so the threads run in parallel and the fresh pages are first
touched in parallel, as tarvik's output is).  The "copy floor" row times
tarvik's full-width gate (a copy) against it; the "x floor" column of every
(4096, 2048) row gives tarvik's cold time as a multiple of the floor: near 1
the routine runs at the machine's copy bandwidth, far above it is compute-bound.

Run from the repository root after scripts/setup.sh (bench/run_all.py runs this
on all cores and on 2 cores and prints both tables):
    .venv/bin/python bench/bench_preprocessing.py [--quick] [--rounds N] [--only TEXT] [--json]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import bench_args, blas_environment, check_same, cold_and_warm, cores, emit, measure, row  # noqa: E402

blas_environment()

from concurrent.futures import ThreadPoolExecutor  # noqa: E402

import numpy as np  # noqa: E402
from scipy import ndimage, signal  # noqa: E402

import _tarvik  # noqa: E402

pp = _tarvik.preprocessing

FS, CUTOFF, LOW, HIGH = 100e6, 5e6, 2e6, 8e6

# Target ratios peer / tarvik, cold, on (4096, 2048): (2 cores, all cores).
TARGETS = {
    "lp": (3, 8), "bp": (3, 8),
    "savgol 11/3": (2.5, 5), "savgol 31/3": (2.5, 5),
    "medfilt 5": (2, 5),
    "envelope": (1.0, 3),
    "moving_average 5": (2.5, 5), "moving_average 51": (2.5, 5),
    "normalize zscore": (1.5, 4), "normalize minmax": (1.5, 4), "normalize max": (1.5, 4),
    "detrend": (1.5, 4),
    "gate full width": (0.9, 2),
}
# On (256, 2048) with the team idle before each call: at least even, on 2 cores.
SMALL_TARGETS = {op: (1.0, None) for op in (
    "lp", "savgol 11/3", "savgol 31/3", "normalize zscore", "normalize minmax", "normalize max",
    "moving_average 5", "moving_average 51")}


def zscore(x):
    m = x.mean(axis=1, keepdims=True)
    return (x - m) / x.std(axis=1, keepdims=True)


def minmax(x):
    lo = x.min(axis=1, keepdims=True)
    return (x - lo) / (x.max(axis=1, keepdims=True) - lo)


def maxabs(x):
    return x / np.abs(x).max(axis=1, keepdims=True)


def uniform_mean(x, window):
    return ndimage.uniform_filter1d(x, window, axis=1, mode="constant", cval=0.0,
                                    origin=-1 if window % 2 == 0 else 0)


def cases(x):
    """(op, tarvik call, peer call, tolerance of the scaled difference)."""
    b, a = signal.butter(3, CUTOFF / (FS / 2))
    bb, ba = signal.butter(3, [LOW / (FS / 2), HIGH / (FS / 2)], btype="band")
    return [
        ("lp", lambda: pp.lp(x, CUTOFF, FS), lambda: signal.lfilter(b, a, x, axis=1), 1e-5),
        ("bp", lambda: pp.bp(x, LOW, HIGH, FS), lambda: signal.lfilter(bb, ba, x, axis=1), 1e-5),
        ("savgol 11/3", lambda: pp.savgol(x, 11, 3),
         lambda: signal.savgol_filter(x, 11, 3, axis=1, mode="interp"), 1e-5),
        ("savgol 31/3", lambda: pp.savgol(x, 31, 3),
         lambda: signal.savgol_filter(x, 31, 3, axis=1, mode="interp"), 1e-5),
        ("medfilt 5", lambda: pp.medfilt(x, 5), lambda: ndimage.median_filter(x, size=(1, 5), mode="mirror"), 0),
        ("envelope", lambda: pp.envelope(x), lambda: np.abs(signal.hilbert(x, axis=1)), 1e-5),
        ("moving_average 5", lambda: pp.moving_average(x, 5), lambda: uniform_mean(x, 5), 1e-6),
        ("moving_average 51", lambda: pp.moving_average(x, 51), lambda: uniform_mean(x, 51), 1e-6),
        ("normalize zscore", lambda: pp.normalize(x, "zscore"), lambda: zscore(x), 1e-5),
        ("normalize minmax", lambda: pp.normalize(x, "minmax"), lambda: minmax(x), 1e-6),
        ("normalize max", lambda: pp.normalize(x, "max"), lambda: maxabs(x), 1e-6),
        ("detrend", lambda: pp.detrend(x), lambda: signal.detrend(x, axis=1), 1e-5),
        ("gate full width", lambda: pp.gate(x, 0, 0), lambda: x[:, 0:x.shape[1]].copy(), 0),
    ]


class ParallelCopy:
    """x copied into a fresh array by one numpy copy per core, each in its own thread."""

    def __init__(self, x):
        self.x = x
        self.n = cores()
        self.pool = ThreadPoolExecutor(self.n)
        self.bounds = np.linspace(0, len(x), self.n + 1).astype(int)

    def _part(self, out, i):
        lo, hi = self.bounds[i], self.bounds[i + 1]
        np.copyto(out[lo:hi], self.x[lo:hi])

    def __call__(self):
        out = np.empty_like(self.x)
        for f in [self.pool.submit(self._part, out, i) for i in range(self.n)]:
            f.result()
        return out


def shaped(x):
    """The cases of x as the rows of timing.measure: with x's shape, one call a sample."""
    shape = f"{x.shape[0]}x{x.shape[1]}"
    return [(op, shape, ours, peer, tol, 1) for op, ours, peer, tol in cases(x)]


def main(argv=None):
    args = bench_args(__doc__, argv)
    rounds = args.rounds

    rng = np.random.default_rng(0)
    big = rng.standard_normal((4096, 2048)).astype(np.float32)
    small = np.ascontiguousarray(big[:256])

    copy = ParallelCopy(big)
    gate = lambda: pp.gate(big, 0, 0)  # noqa: E731
    check_same("copy floor", gate(), copy(), 0)
    gate_cold, floor, gate_warm = cold_and_warm(gate, copy, rounds)
    rows = [row("copy floor: gate vs numpy copy, a thread a core", "4096x2048", gate_cold, floor, gate_warm)]
    rows += measure(shaped(big), rounds, args.only, TARGETS, floor=floor)
    rows += measure(shaped(small), rounds, args.only, SMALL_TARGETS, idle=0.03)
    emit(rows, args.json, f"preprocessing, float32, {cores()} cores")


if __name__ == "__main__":
    main()
