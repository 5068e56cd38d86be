// Savitzky-Golay coefficients and the one-signal median filter.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarvik {

// Savitzky-Golay smoothing weights: the least-squares polynomial of degree
// polyorder fitted to a window of window_length samples, evaluated at the
// window's centre sample (index half = window_length / 2 of the window).
//
// The result is in convolution order. With w = window_length, half = w / 2 and
// c the result, weight c[j] multiplies the sample at offset (w - 1 - j) - half
// from the output sample:
//
//     y[t] = sum_{j=0}^{w-1} c[j] * x[t + (w - 1 - j) - half]
//
// so the window spans offsets -half .. w - 1 - half (-half .. half for odd w,
// -half .. half - 1 for even w), and c[w - 1] weighs the sample at -half. With
// this rule a polynomial of degree <= polyorder is reproduced exactly, for even
// windows as for odd ones. For odd w the weights are symmetric (up to rounding),
// so c[j] may equally be applied to x[t + j - half]; for even w it may not.
// The weights are accurate to a few roundings for every polyorder below
// window_length (polyorder = window_length - 1 gives the unit weight of the
// centre sample).
//
// Throws std::invalid_argument when polyorder >= window_length.
std::vector<double> savgol_coeffs(std::size_t window_length, std::size_t polyorder);

// Median of kernel_size (odd) centred samples for every sample of x. Outside the
// signal the samples are mirrored about the end samples without repeating them
// (x[-1] = x[1], x[n] = x[n-2]), reflected again as often as needed, so any
// kernel is safe on any non-empty signal. NaN samples order after every number.
// Throws std::invalid_argument when kernel_size is even.
std::vector<double> medfilt_1d(std::span<const double> x, std::size_t kernel_size);

}  // namespace tarvik
