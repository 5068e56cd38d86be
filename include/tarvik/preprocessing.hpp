// Row-wise preprocessing of a float signal matrix (rows = signals, columns =
// samples).
//
// Every primitive reads its input through the array2d access rule (a borrowed
// buffer works without a copy), never changes it, and returns a new matrix.
// Except for gate, each row is widened to double, processed in double and
// narrowed to float when stored (medfilt selects its medians among the float
// samples themselves, which gives the same values). All checks run before any
// work; the row loops fork an OpenMP team from parallel_min_rows rows (savgol
// from savgol_parallel_min_rows) when their work pays for waking it, and
// results do not depend on the number of threads.
//
// The messages of the checks (all std::invalid_argument):
//   "preprocessing: empty signal rows"   lp, bp, savgol, medfilt, envelope with 0 columns
//   "Unknown normalization mode: <mode>" normalize
//   "If mode is 'interp', window_length must be less than or equal to the size of x."
//   "polyorder must be less than window_length."                      savgol
//   "kernel_size must be odd", "kernel_size must be less than twice the signal length"
//   "Invalid gate range [<start>:<end>] for signal length <cols>."   gate
// plus those of butter_lowpass and butter_bandpass.
#pragma once

#include <cstddef>
#include <string>

#include "tarvik/array.hpp"

namespace tarvik {

// Third-order Butterworth low-pass (cutoff, fs in Hz), one causal pass per row
// through the design's sections (butter_lowpass_sos): the transfer function of
// butter_lowpass, without its rounding trouble for low cutoffs. The result is
// phase-delayed, not zero-phase.
array2d<float> lp(const array2d<float>& data, double cutoff, double fs);

// Sixth-order Butterworth band-pass, one causal pass per row through the
// sections of butter_bandpass_sos, sound for low and narrow bands too.
array2d<float> bp(const array2d<float>& data, double cutoff_low, double cutoff_high, double fs);

// Per-row scaling; mode is "zscore" (population variance), "minmax" (to [0, 1])
// or "max" (by the largest magnitude), matched exactly. A scale that would be
// zero or NaN is replaced by 1, so constant rows become zeros. NaN samples stay
// NaN; they spoil the whole row for "zscore" and are skipped when "minmax" and
// "max" look for their extremes.
array2d<float> normalize(const array2d<float>& data, const std::string& mode);

// Savitzky-Golay smoothing. Interior sample t gets
//     sum_j c[j] * x[t + (window_length - 1 - j) - window_length / 2]
// with c = savgol_coeffs(window_length, polyorder); the first and last
// window_length / 2 samples take the value of the least-squares polynomial
// fitted to the first and last window_length samples. A polynomial of degree
// <= polyorder passes unchanged, edges included, for odd and even windows.
array2d<float> savgol(const array2d<float>& data, std::size_t window_length, std::size_t polyorder);

// Median filter with an odd kernel and ends mirrored without repeating the end
// sample (medfilt_1d); the kernel must be shorter than twice the row length.
array2d<float> medfilt(const array2d<float>& data, std::size_t kernel_size);

// Columns [start, end) of every row, copied unchanged; end = 0 means the row length.
array2d<float> gate(const array2d<float>& data, std::size_t start, std::size_t end);

// Every row minus its least-squares straight line; rows of fewer than two
// samples are copied.
array2d<float> detrend(const array2d<float>& data);

// Hilbert envelope (magnitude of the analytic signal) of every row: the
// analytic signal of hilbert_envelope, its magnitude taken as sqrt(re^2 + im^2)
// in double (within about one unit in the last place of hypot's).
array2d<float> envelope(const array2d<float>& data);

// Centred mean of window samples with zero padding: the divisor stays window at
// the ends; for an even window the extra sample lies on the right. Rows shorter
// than window are copied; window 0 gives zeros. Each window sums exactly its own
// samples, in double (within (window - 1) * 2^-53 of the sum of their
// magnitudes), so a huge, NaN or infinite sample reaches only the windows that
// hold it.
array2d<float> moving_average(const array2d<float>& data, std::size_t window);

}  // namespace tarvik
