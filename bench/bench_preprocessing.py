"""Preprocessing primitives over a float32 signal matrix: tarvik against scipy.

Each row runs the same work on the same matrix in both and prints the median
times and their ratio (tarvik / scipy; below 1 means tarvik is faster).
Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/bench_preprocessing.py [signals] [samples]
"""
import sys

import numpy as np
from scipy import ndimage, signal

import _tarvik
from timing import median_time, print_rows

pp = _tarvik.preprocessing



def main(rows=2000, cols=2000):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    fs, cutoff = 100e6, 5e6
    b, a = signal.butter(3, cutoff / (fs / 2))
    bb, ba = signal.butter(3, [2e6 / (fs / 2), 8e6 / (fs / 2)], btype="band")
    cases = [
        ("lp (one lfilter pass)", lambda: pp.lp(x, cutoff, fs), lambda: signal.lfilter(b, a, x, axis=1)),
        ("bp (one lfilter pass)", lambda: pp.bp(x, 2e6, 8e6, fs), lambda: signal.lfilter(bb, ba, x, axis=1)),
        ("savgol 11/3", lambda: pp.savgol(x, 11, 3), lambda: signal.savgol_filter(x, 11, 3, axis=1)),
        ("medfilt 5", lambda: pp.medfilt(x, 5), lambda: ndimage.median_filter(x, size=(1, 5), mode="mirror")),
        ("envelope", lambda: pp.envelope(x), lambda: np.abs(signal.hilbert(x, axis=1))),
        ("detrend", lambda: pp.detrend(x), lambda: signal.detrend(x, axis=1)),
        ("moving_average 5", lambda: pp.moving_average(x, 5),
         lambda: ndimage.uniform_filter1d(x, 5, axis=1, mode="nearest")),
    ]
    timed = [(name, median_time(ours), median_time(theirs)) for name, ours, theirs in cases]
    print_rows(f"{rows} signals x {cols} samples, float32", timed, "scipy")


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
