"""Generate the reference values of the spectral tests.

Run from the repository root with a Python that has numpy and scipy:

    python tests/cpp/gen_spectral_reference.py

It writes tests/cpp/data/spectral_reference.hpp, which tests/cpp/test_spectral.cpp
includes, so the C++ tests need neither Python nor scipy.

The batch inputs are float32 values; scipy gets them widened to float64 so the
references are computed in double (with float32 input scipy would itself work
in single precision).
"""

from pathlib import Path

import numpy as np
import scipy.signal as sig

from reference_text import braced  # beside this script

OUT = Path(__file__).resolve().parent / "data" / "spectral_reference.hpp"


def fmt(v):
    return repr(float(v))


def vec(values):
    return braced(fmt(v) for v in np.ravel(values))


def cvec(values):
    z = np.ravel(np.asarray(values, dtype=np.complex128))
    return vec(np.column_stack([z.real, z.imag]))


rng = np.random.default_rng(20240612)

# Three signals with different content, so a row landing in the wrong place shows.
N = 64
t = np.arange(N)
batch = np.stack([
    rng.standard_normal(N),
    3.0 * np.sin(2 * np.pi * 0.125 * t) + 0.1 * rng.standard_normal(N),
    np.cos(2 * np.pi * 0.3 * t + 0.4) - 0.5 + 0.05 * t,
]).astype(np.float32)

# (samples used, nperseg, noverlap, fs)
batch_cases = [
    (64, 16, 8, 1000.0),
    (64, 15, 5, 1000.0),
    (64, 64, 0, 2.0),
    (20, 2, 1, 1.0),
    (24, 5, 4, 1e8),
    (50, 12, 0, 44100.0),
    (11, 4, 1, 1.0),
    (30, 3, 0, 10.0),
]


def batch_refs():
    out = []
    out.append(f"inline constexpr std::size_t batch_rows = {batch.shape[0]};\n")
    out.append(f"inline constexpr std::size_t batch_cols = {batch.shape[1]};\n")
    out.append("// Row-major float32 values (exact as doubles).\n")
    out.append("inline const std::vector<double> batch_signals = " + vec(batch) + ";\n\n")
    out.append(
        "struct batch_case {\n"
        "    std::size_t n, nperseg, noverlap;\n"
        "    double fs;\n"
        "    std::size_t n_freqs, n_frames;\n"
        "    std::vector<double> freqs, time;\n"
        "    std::vector<double> zxx;  // (rows, n_freqs, n_frames), re/im interleaved\n"
        "    std::vector<double> psd;  // (rows, n_freqs)\n"
        "    std::vector<double> sxx;  // (rows, n_freqs, n_frames)\n"
        "};\n"
    )
    out.append("inline const std::vector<batch_case> batch_cases = {\n")
    for n, nperseg, noverlap, fs in batch_cases:
        x = batch[:, :n].astype(np.float64)
        f, tt, zxx = sig.stft(x, fs=fs, window="hann", nperseg=nperseg, noverlap=noverlap,
                              detrend=False, return_onesided=True, boundary=None,
                              padded=False, scaling="spectrum")
        fw, pxx = sig.welch(x, fs=fs, window="hann", nperseg=nperseg, noverlap=noverlap,
                            detrend=False, return_onesided=True, scaling="density",
                            average="mean")
        fs_, ts, sxx = sig.spectrogram(x, fs=fs, window="hann", nperseg=nperseg,
                                       noverlap=noverlap, detrend=False, return_onesided=True,
                                       scaling="density", mode="psd")
        assert np.allclose(f, fw) and np.allclose(f, fs_) and np.allclose(tt, ts)
        assert zxx.shape == sxx.shape == (x.shape[0], len(f), len(tt))
        out.append(f"    {{{n}, {nperseg}, {noverlap}, {fmt(fs)}, {len(f)}, {len(tt)},\n")
        out.append(f"     {vec(f)},\n     {vec(tt)},\n")
        out.append(f"     {cvec(zxx)},\n     {vec(pxx)},\n     {vec(sxx)}}},\n")
    out.append("};\n\n")
    return "".join(out)


def one_signal_refs():
    out = []
    out.append("struct hann_case { std::size_t n; std::vector<double> w; };\n")
    out.append("inline const std::vector<hann_case> hann_cases = {\n")
    # scipy returns [1.0] for n = 1 (its one-point special case); here w[0] is always 0.
    for n in [2, 3, 4, 5, 8, 9, 16, 33]:
        out.append(f"    {{{n}, {vec(sig.get_window('hann', n, fftbins=True))}}},\n")
    out.append("};\n\n")

    out.append("struct rfft_case { std::vector<double> x, spectrum; };  // spectrum re/im interleaved\n")
    out.append("inline const std::vector<rfft_case> rfft_cases = {\n")
    for n in [1, 2, 3, 7, 16, 33]:
        x = rng.standard_normal(n)
        out.append(f"    {{{vec(x)},\n     {cvec(np.fft.rfft(x))}}},\n")
    out.append("};\n\n")

    # numpy ignores the imaginary parts of bin 0 and (even n) of the Nyquist bin,
    # as a real inverse transform must; the inputs keep them non-zero on purpose.
    out.append("struct irfft_case { std::size_t n; std::vector<double> spectrum, x; };\n")
    out.append("inline const std::vector<irfft_case> irfft_cases = {\n")
    for n in [1, 2, 5, 8, 13]:
        m = n // 2 + 1
        spec = rng.standard_normal(m) + 1j * rng.standard_normal(m)
        out.append(f"    {{{n}, {cvec(spec)},\n     {vec(np.fft.irfft(spec, n))}}},\n")
    out.append("};\n\n")

    out.append("struct envelope_case { std::vector<double> x, env; };\n")
    out.append("inline const std::vector<envelope_case> envelope_cases = {\n")
    for n in [1, 2, 3, 4, 8, 13, 64]:
        x = rng.standard_normal(n)
        out.append(f"    {{{vec(x)},\n     {vec(np.abs(sig.hilbert(x)))}}},\n")
    # A burst under a smooth envelope: the classic use.
    tt = np.arange(100)
    x = np.exp(-(((tt - 50) / 12.0) ** 2)) * np.cos(2 * np.pi * 0.2 * tt)
    out.append(f"    {{{vec(x)},\n     {vec(np.abs(sig.hilbert(x)))}}},\n")
    out.append("};\n")
    return "".join(out)


def main():
    body = batch_refs() + one_signal_refs()
    text = (
        "// Generated by tests/cpp/gen_spectral_reference.py; do not edit.\n"
        "#pragma once\n\n#include <cstddef>\n#include <vector>\n\n"
        "namespace tarvik_spectral_ref {\n\n" + body + "\n}  // namespace tarvik_spectral_ref\n"
    )
    OUT.write_text(text)


if __name__ == "__main__":
    main()
