"""Generate the reference values of the feature tests.

Run from the repository root with a Python that has numpy and scipy:

    python tests/cpp/gen_features_reference.py

It writes tests/cpp/data/features_reference.hpp, which tests/cpp/test_features.cpp
includes, so the C++ tests need neither Python nor scipy.

Inputs are float32 values; the references widen them to float64 first, as the
features do (with float32 input numpy and scipy would work in single precision).
"""

from pathlib import Path

import numpy as np
import scipy.stats as stats

from reference_text import braced  # beside this script

OUT = Path(__file__).resolve().parent / "data" / "features_reference.hpp"


def fmt(v):
    v = float(v)
    assert np.isfinite(v), v
    return repr(v)


def vec(values):
    return braced(fmt(v) for v in np.ravel(values))


rng = np.random.default_rng(20240613)


def signal_matrix():
    # Rows of different shapes of distribution: heavy and light tails, skew,
    # outliers, a large offset (cancellation in the moments).
    n = 37
    rows = [
        rng.standard_normal(n),
        rng.uniform(-1, 1, n),
        rng.exponential(2.0, n),
        rng.standard_t(3, n),
        np.where(np.arange(n) == 5, 40.0, rng.standard_normal(n)),
        1000.0 + rng.standard_normal(n),
        np.sign(rng.standard_normal(n)),
        100.0 * rng.standard_normal(n),
        rng.integers(-128, 128, n).astype(np.float64),
        np.sin(np.arange(n) * 0.3),
    ]
    return np.stack(rows).astype(np.float32)


def psd_matrix():
    n = 24
    rows = [
        rng.exponential(1.0, n),
        rng.uniform(0, 1, n) ** 4,
        np.where(np.arange(n) == 7, 3.0, 0.0),  # one bin
        np.zeros(n),  # silent
        1e-6 * rng.exponential(1.0, n),  # near the flatness offset
        1e4 * rng.exponential(1.0, n),
        np.where(np.arange(n) < 12, 0.0, rng.exponential(1.0, n)),  # nothing low
        np.where(np.arange(n) >= 6, 0.0, rng.exponential(1.0, n)),  # nothing high
        np.ones(n),
        np.exp(-0.5 * ((np.arange(n) - 9) / 2.5) ** 2),
    ]
    return np.stack(rows).astype(np.float32)


def features_refs():
    out = []
    x = signal_matrix()
    k = stats.kurtosis(x.astype(np.float64), axis=1, fisher=False, bias=True)
    out.append(f"inline constexpr std::size_t signal_rows = {x.shape[0]};\n")
    out.append(f"inline constexpr std::size_t signal_cols = {x.shape[1]};\n")
    out.append("// Row-major float32 values (exact as doubles).\n")
    out.append("inline const std::vector<double> signals = " + vec(x) + ";\n")
    out.append("// scipy.stats.kurtosis(fisher=False, bias=True) per row.\n")
    out.append("inline const std::vector<double> kurt = " + vec(k) + ";\n\n")

    p = psd_matrix()
    p64 = p.astype(np.float64)
    n = p.shape[1]
    freqs = np.linspace(0.0, 575.0, n).astype(np.float32)  # 25 Hz apart, exact in float32
    f64 = freqs.astype(np.float64)
    totals = p64.sum(axis=1)
    silent = totals == 0

    out.append(f"inline constexpr std::size_t psd_rows = {p.shape[0]};\n")
    out.append(f"inline constexpr std::size_t psd_cols = {n};\n")
    out.append("inline const std::vector<double> psd = " + vec(p) + ";\n")
    out.append("inline const std::vector<double> freqs = " + vec(freqs) + ";\n\n")

    # scipy.stats.entropy normalises the row itself; silent rows (NaN there) are 0 here.
    out.append("struct entropy_case { double base; std::vector<double> want; };\n")
    out.append("inline const std::vector<entropy_case> entropy_cases = {\n")
    for base in [2.0, np.e, 10.0, 0.5]:
        with np.errstate(invalid="ignore", divide="ignore"):
            h = stats.entropy(p64, base=base, axis=1)
        h[silent] = 0.0
        out.append(f"    {{{fmt(base)}, {vec(h)}}},\n")
    out.append("};\n\n")

    mean = p64.mean(axis=1)
    flat = np.exp(np.mean(np.log(p64 + 1e-10), axis=1)) / np.where(silent, 1.0, mean)
    flat[silent] = 0.0
    out.append("// exp(mean(log(p + 1e-10))) / mean(p); silent rows 0.\n")
    out.append("inline const std::vector<double> flatness = " + vec(flat) + ";\n\n")

    # The product of frequency and power is formed in float32.
    weighted = (freqs[None, :] * p).astype(np.float64).sum(axis=1)
    cent = weighted / np.where(silent, 1.0, totals)
    cent[silent] = 0.0
    out.append("// sum(float32(f * p)) / sum(p); silent rows 0.\n")
    out.append("inline const std::vector<double> centroid = " + vec(cent) + ";\n\n")

    out.append("struct ratio_case { double critical_freq; std::vector<double> want; };\n")
    out.append("inline const std::vector<ratio_case> ratio_cases = {\n")
    # Between bins, exactly on a bin (that bin counts as above), below and above the axis.
    for fc in [137.5, 150.0, 0.0, -1.0, 575.0, 575.5, 300.0]:
        low = f64 < fc
        below = (p64 * low).sum(axis=1)
        above = (p64 * ~low).sum(axis=1)
        r = above / np.where(below == 0, 1.0, below)
        r[below == 0] = 0.0
        out.append(f"    {{{fmt(fc)}, {vec(r)}}},\n")
    out.append("};\n\n")
    return "".join(out)


def one_signal_refs():
    out = []
    out.append("struct fft_spec_case { double d; std::vector<double> x, magnitude, freqs; };\n")
    out.append("inline const std::vector<fft_spec_case> fft_spec_cases = {\n")
    for n, d in [(1, 1.0), (2, 0.5), (3, 1.0), (5, 1e-8), (8, 2.0), (17, 0.001), (64, 1.0 / 3.0)]:
        x = rng.standard_normal(n).astype(np.float32)
        x64 = x.astype(np.float64)
        out.append(f"    {{{fmt(d)}, {vec(x)},\n     {vec(np.abs(np.fft.rfft(x64)))},\n")
        out.append(f"     {vec(np.fft.rfftfreq(n, d))}}},\n")
    out.append("};\n\n")

    out.append("struct time_index_case { double tzero, delta_t; std::size_t num; std::vector<double> want; };\n")
    out.append("inline const std::vector<time_index_case> time_index_cases = {\n")
    for tzero, delta_t, num in [(0.0, 1.0, 3), (5.0, 2.0, 1), (5.0, 2.0, 0), (-3.25, 10.0, 11),
                                (1e-6, 2.5e-6, 7), (100.0, -4.0, 9), (0.0, 1.0, 1000)]:
        want = np.linspace(tzero, tzero + delta_t, num)
        out.append(f"    {{{fmt(tzero)}, {fmt(delta_t)}, {num}, {vec(want)}}},\n")
    out.append("};\n")
    return "".join(out)


def main():
    body = features_refs() + one_signal_refs()
    text = (
        "// Generated by tests/cpp/gen_features_reference.py; do not edit.\n"
        "#pragma once\n\n#include <cstddef>\n#include <vector>\n\n"
        "namespace tarvik_features_ref {\n\n" + body + "\n}  // namespace tarvik_features_ref\n"
    )
    OUT.write_text(text)


if __name__ == "__main__":
    main()
