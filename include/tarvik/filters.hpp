// IIR filter design, filtering and decimation of one signal held in doubles,
// and the cascade of sections over every row of a float matrix.
//
// Designs are pure functions of their parameters; the filters read a signal
// view (std::span<const double>) and return a new vector. Everything computes
// in double.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik {

// Transfer function H(z) = sum b[k] z^-k / sum a[k] z^-k, highest power first; a[0] = 1.
struct filter_coeffs {
    std::vector<double> b;
    std::vector<double> a;
};

// One second-order section (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2); a0 = 1.
struct sos_section {
    double b0 = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a0 = 1.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

// Samples that decimate() adds at each end: 3 * (2 * 4 + 1) for its four sections.
// A signal must be longer than this to be decimated.
inline constexpr std::size_t decimate_edge = 27;

// Third-order Butterworth low-pass, unit gain at DC. cutoff and fs in Hz.
filter_coeffs butter_lowpass(double cutoff, double fs);

// Sixth-order Butterworth band-pass from the third-order prototype, unit gain at
// the pre-warped geometric centre frequency. lo, hi and fs in Hz.
filter_coeffs butter_bandpass(double lo, double hi, double fs);

// The same two designs as cascades of sections, built from their poles and
// zeros. The transfer-function form loses low and narrow bands to rounding (at
// fs = 1e8 a band of 1e4 to 2e4 Hz rounds a pole outside the unit circle); the
// sections stay accurate. The low-pass is a first-order section (b2 = a2 = 0)
// holding the gain, then a conjugate pair; the band-pass three sections, the
// poles nearest the unit circle last. Both throw the messages of the
// transfer-function designs, also when a design overflows.
std::vector<sos_section> butter_lowpass_sos(double cutoff, double fs);
std::vector<sos_section> butter_bandpass_sos(double lo, double hi, double fs);

// Chebyshev type I low-pass of the given order as ceil(order / 2) cascaded
// sections; rp is the passband ripple in dB, wn the cutoff relative to Nyquist.
// The DC gain of the cascade is 10^(-rp/20) and the whole gain sits in section 0.
// For an odd order the last section holds the single real pole.
std::vector<sos_section> cheby1_sos(std::size_t order, double rp, double wn);

// Direct form II transposed filtering. The state has max(len(a), len(b)) - 1
// values; a shorter b or a counts as zero-padded to the longer length. zi, when
// given, is the initial state. a[0] is taken to be 1 and never read.
std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, std::span<const double> x,
                            const std::vector<double>* zi);
std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, std::span<const double> x);

// Zero-phase forward-backward filtering with odd extension of 3 * max(len(a), len(b))
// samples at each end and steady-state initial conditions.
std::vector<double> filtfilt(const std::vector<double>& b, const std::vector<double>& a, std::span<const double> x);

// x extended at both ends by n samples, point-symmetric about the end samples.
// Needs n < len(x) (n = 0 gives a copy).
std::vector<double> odd_ext(std::span<const double> x, std::size_t n);

// Gaussian elimination with partial pivoting: solves A x = rhs for the row-major
// n x n matrix A. Throws std::runtime_error on a zero or NaN pivot.
std::vector<double> solve_linear(const std::vector<double>& A, std::size_t n, const std::vector<double>& rhs);

// Per-section filter state (z0, z1), in section order.
using sos_state = std::vector<std::array<double, 2>>;

// Runs x through the sections in order; state holds one pair per section and is
// updated in place to the state after the last sample.
std::vector<double> sosfilt(const std::vector<sos_section>& sections, std::span<const double> x, sos_state& state);

// Every row of x through the sections from a zero state, computed in double and
// narrowed to float: a new x.rows x x.cols matrix. For sections with a0 = 1 (all
// the designs above) each value is sosfilt's, narrowed; a section with
// b2 = a2 = 0 runs as a first-order one, which differs from sosfilt only in the
// sign of a zero and after an infinite sample. The rows are filtered side by side in blocks with per-thread buffers; a
// row's result does not depend on its neighbours or on the number of threads.
array2d<float> sosfilt_rows(const array2d<float>& x, const std::vector<sos_section>& sections);

// Zero-phase Chebyshev I (order 8, 0.05 dB, cutoff 0.8/q) filtering, then every
// q-th sample from the first: ceil(len(x) / q) values. q <= 1 returns a copy.
std::vector<double> decimate(std::span<const double> x, std::size_t q);

}  // namespace tarvik
