"""Generate the reference values of the preprocessing tests.

Run from the repository root with a Python that has numpy and scipy:

    python tests/cpp/gen_preprocessing_reference.py

It writes tests/cpp/data/preprocessing_reference.hpp, which
tests/cpp/test_preprocessing.cpp includes, so the C++ tests need neither
Python nor scipy.

The input matrix holds float32 values; the references are computed in float64
from those values, as the primitives do, and the tests compare the primitives'
float32 results with them.
"""

import sys
from pathlib import Path

import numpy as np
import scipy.ndimage as ndi
import scipy.signal as sig

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import savgol_exact  # noqa: E402
from reference_text import braced  # noqa: E402

OUT = Path(__file__).resolve().parent / "data" / "preprocessing_reference.hpp"


def fmt(v):
    # Twelve digits: far below the float32 precision the tests compare at.
    return f"{float(v):.12g}"


def vec(values):
    return braced(fmt(v) for v in np.ravel(values))


def ffmt(v):
    # Nine digits round-trip float32 exactly; a float literal needs a point.
    text = f"{float(v):.9g}"
    return (text if any(c in text for c in ".e") else text + ".0") + "f"


def fvec(values):
    return braced(ffmt(v) for v in np.ravel(values))


rng = np.random.default_rng(20240613)

# Eleven rows (enough to fork the row loops) of different character, so a row
# landing in the wrong place or a wrong per-row statistic shows.
COLS = 40
t = np.arange(COLS)
matrix = np.stack([
    rng.standard_normal(COLS),
    np.sin(2 * np.pi * 0.05 * t) + 0.3 * np.cos(2 * np.pi * 0.31 * t) + 0.1 * rng.standard_normal(COLS),
    100.0 + 0.5 * t + 0.2 * rng.standard_normal(COLS),
    np.full(COLS, 3.0),
    np.zeros(COLS),
    1e4 * rng.standard_normal(COLS),
    np.where(rng.random(COLS) < 0.15, 8.0, 0.0) + 0.1 * rng.standard_normal(COLS),
    np.eye(1, COLS, 17).ravel(),
    -5.0 + 0.01 * (t - 20.0) ** 2,
    np.cumsum(rng.standard_normal(COLS)),
    rng.integers(-128, 128, COLS).astype(float),
]).astype(np.float32)
X = matrix.astype(np.float64)
ROWS = X.shape[0]

LONG_T = np.arange(1024)
LONG = np.stack([
    rng.standard_normal(LONG_T.size),
    300.0 + 40.0 * np.sin(2 * np.pi * LONG_T / 700.0) + rng.standard_normal(LONG_T.size),
]).astype(np.float32)


def rows_of(fn, n=COLS):
    return np.stack([fn(X[r, :n]) for r in range(ROWS)])


def lstsq_value(xs, ys, order, at):
    """The least-squares polynomial of the points (xs, ys) at the positions at,
    on centred and scaled positions so that the fit itself is accurate."""
    c = (xs[0] + xs[-1]) / 2.0
    s = max((xs[-1] - xs[0]) / 2.0, 1.0)
    V = np.vander((xs - c) / s, order + 1, increasing=True)
    coef, *_ = np.linalg.lstsq(V, ys, rcond=None)
    return np.vander((np.asarray(at, float) - c) / s, order + 1, increasing=True) @ coef


def savgol_direct(x, w, p):
    """Savitzky-Golay by its definition: sample t of the interior is the value
    at t of the polynomial fitted to samples t - w//2 .. t - w//2 + w - 1; the
    first and last w//2 samples take the polynomial fitted to the first and last
    w samples."""
    n, half = len(x), w // 2
    y = np.empty(n)
    pos = np.arange(w, dtype=float)
    for i in range(half, n - half):
        y[i] = lstsq_value(pos, x[i - half:i - half + w], p, [half])[0]
    if half:
        y[:half] = lstsq_value(pos, x[:w], p, np.arange(half))
        y[n - half:] = lstsq_value(pos, x[n - w:], p, np.arange(w - half, w))
    return y


def moving_average_ref(x, w):
    if len(x) < w:
        return x.copy()
    if w == 0:
        return np.zeros_like(x)
    half = (w - 1) // 2
    full = np.convolve(x, np.full(w, 1.0 / w), mode="full")
    return full[w - 1 - half:w - 1 - half + len(x)]


def body():
    out = []
    out.append(f"inline constexpr std::size_t rows = {ROWS};\n")
    out.append(f"inline constexpr std::size_t cols = {COLS};\n")
    out.append("// rows x cols float32 values, row-major.\n")
    out.append("inline const std::vector<float> matrix = " + fvec(matrix) + ";\n\n")
    out.append("// Every case holds rows x len reference values for the first len columns.\n")

    # Butterworth filters: one causal pass of scipy's lfilter.
    out.append("struct lp_case { double cutoff, fs; std::vector<double> y; };\n")
    out.append("inline const std::vector<lp_case> lp_cases = {\n")
    for cutoff, fs in [(100.0, 1000.0), (0.05, 1.0), (45.0, 100.0)]:
        b, a = sig.butter(3, cutoff / (fs / 2))
        out.append(f"    {{{fmt(cutoff)}, {fmt(fs)}, {vec(rows_of(lambda x: sig.lfilter(b, a, x)))}}},\n")
    out.append("};\n\n")

    out.append("struct bp_case { double lo, hi, fs; std::vector<double> y; };\n")
    out.append("inline const std::vector<bp_case> bp_cases = {\n")
    for lo, hi, fs in [(100.0, 200.0, 1000.0), (0.02, 0.3, 1.0)]:
        b, a = sig.butter(3, [lo / (fs / 2), hi / (fs / 2)], btype="band")
        out.append(f"    {{{fmt(lo)}, {fmt(hi)}, {fmt(fs)}, {vec(rows_of(lambda x: sig.lfilter(b, a, x)))}}},\n")
    out.append("};\n\n")

    def zscore(x):
        s = x.std()
        return (x - x.mean()) / s if s != 0 else x - x.mean()

    def minmax(x):
        r = x.max() - x.min()
        return (x - x.min()) / r if r != 0 else x - x.min()

    def absmax(x):
        m = np.abs(x).max()
        return x / m if m != 0 else x.copy()

    out.append("struct normalize_case { const char* mode; std::vector<double> y; };\n")
    out.append("inline const std::vector<normalize_case> normalize_cases = {\n")
    for mode, fn in [("zscore", zscore), ("minmax", minmax), ("max", absmax)]:
        out.append(f"    {{\"{mode}\", {vec(rows_of(fn))}}},\n")
    out.append("};\n\n")

    # Odd windows: scipy's savgol_filter with mode 'interp'; the direct
    # definition above agrees with it, which vouches for its even-window values.
    out.append("struct savgol_case { std::size_t window, order, len; std::vector<double> y; };\n")
    out.append("inline const std::vector<savgol_case> savgol_scipy_cases = {\n")
    for w, p, n in [(5, 2, COLS), (7, 3, COLS), (11, 4, COLS), (3, 0, COLS), (1, 0, COLS),
                    (21, 2, COLS), (39, 5, COLS), (31, 4, 31), (5, 4, COLS)]:
        y = rows_of(lambda x: sig.savgol_filter(x, w, p, mode="interp"), n)
        assert np.allclose(y, rows_of(lambda x: savgol_direct(x, w, p), n), rtol=1e-9, atol=1e-9 * np.abs(y).max())
        out.append(f"    {{{w}, {p}, {n}, {vec(y)}}},\n")
    out.append("};\n\n")

    # Even windows, and high orders of either parity, where a fit on raw powers
    # of the positions loses its digits: the definition, solved accurately.
    out.append("inline const std::vector<savgol_case> savgol_lstsq_cases = {\n")
    for w, p, n in [(4, 1, COLS), (6, 2, COLS), (10, 3, COLS), (2, 0, COLS), (2, 1, COLS),
                    (40, 5, COLS), (16, 15, COLS), (20, 9, COLS), (25, 10, COLS), (31, 12, COLS),
                    (39, 11, COLS)]:
        out.append(f"    {{{w}, {p}, {n}, {vec(rows_of(lambda x: savgol_direct(x, w, p), n))}}},\n")
    out.append("};\n\n")

    # High orders up to window - 1 and windows up to 1001, against exact
    # arithmetic: a fit on powers of the positions loses its digits here. The
    # long cases run on two rows of long_cols samples (noise, and a slow wave
    # far from zero).
    out.append("inline const std::vector<savgol_case> savgol_exact_cases = {\n")
    for w, p, n in [(39, 32, COLS), (33, 32, COLS), (30, 25, COLS), (25, 24, COLS), (40, 39, COLS)]:
        out.append(f"    {{{w}, {p}, {n}, {vec(rows_of(lambda x: savgol_exact.savgol(x, w, p), n))}}},\n")
    out.append("};\n\n")
    out.append(f"inline constexpr std::size_t long_rows = {LONG.shape[0]};\n")
    out.append(f"inline constexpr std::size_t long_cols = {LONG.shape[1]};\n")
    out.append("inline const std::vector<float> long_matrix = " + fvec(LONG) + ";\n")
    out.append("// Every case holds long_rows x len reference values for the first len columns.\n")
    out.append("inline const std::vector<savgol_case> savgol_exact_long_cases = {\n")
    for w, p, n in [(101, 40, 160), (101, 60, 160), (200, 150, 260), (1001, 60, LONG.shape[1]),
                    (1001, 300, LONG.shape[1])]:
        y = np.stack([savgol_exact.savgol(row[:n], w, p) for row in LONG])
        out.append(f"    {{{w}, {p}, {n}, {vec(y)}}},\n")
    out.append("};\n\n")

    # Mirror mode without repeating the end sample. generic_filter is the
    # reference; median_filter, which is wrong for size 2n + 1 exactly, agrees
    # for every kernel up to 2n - 1.
    out.append("struct medfilt_case { std::size_t kernel, len; std::vector<double> y; };\n")
    out.append("inline const std::vector<medfilt_case> medfilt_cases = {\n")
    for k, n in [(1, COLS), (3, COLS), (5, COLS), (9, COLS), (39, COLS), (79, COLS), (5, 3), (3, 2), (1, 1)]:
        y = rows_of(lambda x: ndi.generic_filter(x, np.median, size=k, mode="mirror"), n)
        assert np.array_equal(y, rows_of(lambda x: ndi.median_filter(x, size=k, mode="mirror"), n))
        out.append(f"    {{{k}, {n}, {vec(y)}}},\n")
    out.append("};\n\n")

    out.append("struct plain_case { std::size_t len; std::vector<double> y; };\n")
    out.append("inline const std::vector<plain_case> detrend_cases = {\n")
    for n in [COLS, 2, 3, 39]:
        out.append(f"    {{{n}, {vec(rows_of(lambda x: sig.detrend(x, type='linear'), n))}}},\n")
    out.append("};\n\n")

    out.append("inline const std::vector<plain_case> envelope_cases = {\n")
    for n in [COLS, 39, 2, 1]:
        out.append(f"    {{{n}, {vec(rows_of(lambda x: np.abs(sig.hilbert(x)), n))}}},\n")
    out.append("};\n\n")

    out.append("struct moving_average_case { std::size_t window, len; std::vector<double> y; };\n")
    out.append("inline const std::vector<moving_average_case> moving_average_cases = {\n")
    for w in [1, 2, 3, 4, 5, 10, 39, 40]:
        out.append(f"    {{{w}, {COLS}, {vec(rows_of(lambda x: moving_average_ref(x, w)))}}},\n")
    out.append("};\n")
    return "".join(out)


# The moving-average reference by a direct loop over the taps, to vouch for the
# convolution slicing above (odd and even windows, ends included).
for w in range(0, 9):
    x = X[9, :8]
    direct = np.array([sum(x[i + j - (w - 1) // 2] / w for j in range(w) if 0 <= i + j - (w - 1) // 2 < 8)
                       for i in range(8)]) if 8 >= w else x
    assert np.allclose(moving_average_ref(x, w), direct, rtol=1e-14, atol=1e-14)


if __name__ == "__main__":
    OUT.parent.mkdir(exist_ok=True)
    OUT.write_text(
        "// Generated by tests/cpp/gen_preprocessing_reference.py; do not edit.\n"
        "#pragma once\n\n#include <cstddef>\n#include <vector>\n\n"
        "namespace tarvik_preprocessing_ref {\n\n" + body() + "\n}  // namespace tarvik_preprocessing_ref\n"
    )
