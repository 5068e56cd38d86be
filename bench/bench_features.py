"""Per-signal features and the ZEBScan spectral views: tarvik against scipy/numpy.

Every row times the same computation in both (checked before timing: the
results must agree within float tolerance) and prints the median times and the
ratio peer / tarvik (above 1: tarvik faster), cold and warm (see timing.py).
Only kurt has a target; the other rows are printed for reference.

Peers (the call a user would make instead):
  kurt                   scipy.stats.kurtosis(x, axis=1, fisher=False)
  spectral_entropy       scipy.stats.entropy(p, base=2, axis=1)
  spectral_flatness      exp(mean(log(p + 1e-10))) / mean(p), per row
  spectral_centroid      sum(f * p) / sum(p), per row
  spectral_energy_ratio  sum(p[f >= fc]) / sum(p[f < fc]), per row
  fft_spec               abs(numpy.fft.rfft(x)), numpy.fft.rfftfreq(n, d) of one signal
  psd                    scipy.signal.welch(hann, density, mean, no detrend)
  stft                   scipy.signal.stft(hann, no boundary, no padding, no detrend)
  power_spectrogram      scipy.signal.spectrogram(hann, density, mode "psd", no detrend)
The spectral peers get the scan's int8 matrix and its sampling rate in Hz, as a
user holding the scan would pass them.

Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/bench_features.py [--quick] [--rounds N] [--only TEXT] [--json]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import bench_args, blas_environment, cores, emit, measure  # noqa: E402

blas_environment()

import numpy as np  # noqa: E402
import scipy.signal as ss  # noqa: E402
import scipy.stats  # noqa: E402

import _tarvik  # noqa: E402

ut = _tarvik.utils

# Target ratios peer / tarvik, cold, on (4096, 2048): (2 cores, all cores).
TARGETS = {"kurt": (1.5, 4)}

NPERSEG, NOVERLAP = 256, 128


def feature_cases(x, p, f, one):
    """(op, shape, tarvik call, peer call, tolerance, calls per sample)."""
    shape = f"{x.shape[0]}x{x.shape[1]}"
    pshape = f"{p.shape[0]}x{p.shape[1]}"
    fc = float(f[len(f) // 3])
    return [
        ("kurt", shape, lambda: ut.kurt(x), lambda: scipy.stats.kurtosis(x, axis=1, fisher=False), 1e-5, 1),
        ("spectral_entropy", pshape, lambda: ut.spectral_entropy(p),
         lambda: scipy.stats.entropy(p, base=2, axis=1), 1e-5, 1),
        ("spectral_flatness", pshape, lambda: ut.spectral_flatness(p),
         lambda: np.exp(np.log(p + 1e-10).mean(axis=1)) / p.mean(axis=1), 1e-5, 1),
        ("spectral_centroid", pshape, lambda: ut.spectral_centroid(f, p),
         lambda: (f * p).sum(axis=1) / p.sum(axis=1), 1e-5, 1),
        ("spectral_energy_ratio", pshape, lambda: ut.spectral_energy_ratio(f, p, fc),
         lambda: p[:, f >= fc].sum(axis=1) / p[:, f < fc].sum(axis=1), 1e-5, 1),
        ("fft_spec", f"{len(one)}", lambda: ut.fft_spec(one, 0.01),
         lambda: (np.abs(np.fft.rfft(one)), np.fft.rfftfreq(len(one), 0.01)), 1e-5, 200),
    ]


def scan_cases(scan):
    data = scan.data
    fs = scan.samplerate * 1e6
    shape = f"{data.shape[0]}x{data.shape[1]} int8"
    common = dict(fs=fs, window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False, axis=-1)
    return [
        ("psd", shape, lambda: scan.psd(NPERSEG, NOVERLAP),
         lambda: ss.welch(data, scaling="density", average="mean", **common), 1e-5, 1),
        ("stft", shape, lambda: scan._compute_stft(NPERSEG, NOVERLAP),
         lambda: ss.stft(data, boundary=None, padded=False, **common), 1e-5, 1),
        ("power_spectrogram", shape, lambda: scan.power_spectrogram(NPERSEG, NOVERLAP),
         lambda: ss.spectrogram(data, scaling="density", mode="psd", **common), 1e-5, 1),
    ]


def main(argv=None):
    args = bench_args(__doc__, argv)

    rng = np.random.default_rng(1)
    x = rng.standard_normal((4096, 2048)).astype(np.float32)
    # One-sided power spectra of 2048-sample signals: positive, no silent rows.
    p = (rng.random((4096, 1025)) + 1e-3).astype(np.float32)
    f = np.linspace(0.0, 50e6, p.shape[1]).astype(np.float32)
    one = np.ascontiguousarray(x[0])
    data = rng.integers(-128, 128, size=(4096, 2048), dtype=np.int8)
    header = _tarvik.ZEBHeader(64, 64, 2048, 100.0, 0, 10.0, mode="echo")
    scan = _tarvik.ZEBScan.from_data(data, header)

    rows = measure(feature_cases(x, p, f, one) + scan_cases(scan), args.rounds, args.only, TARGETS)
    emit(rows, args.json, f"features and spectral views, {cores()} cores")


if __name__ == "__main__":
    main()
