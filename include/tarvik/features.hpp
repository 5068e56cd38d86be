// Per-signal features: one number per row of a float signal or power-spectrum
// matrix, a linear time axis and the magnitude spectrum of one signal.
//
// Matrices are read through the array2d access rule, so a borrowed buffer is
// read in place. Every value is widened to double before any arithmetic (the
// centroid's frequency-times-power product is the one float step) and all sums
// accumulate in double. The row loops fork from parallel_min_rows rows when the
// work pays for waking the team; their results do not depend on the number of
// threads. Rows whose guard fails (a silent spectrum) report 0.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik {

// Magnitude spectrum of one signal of n samples: n / 2 + 1 bins.
struct fft_spec_result {
    std::vector<double> magnitude;  // |X[k]| of the unscaled one-sided transform
    std::vector<double> freqs;      // k / (d * n), cycles per unit of d
};

// Pearson kurtosis m4 / m2^2 of every row with the biased central moments (3 for
// a normal distribution, not the excess). A constant or empty row gives NaN.
std::vector<double> kurt(const array2d<float>& data);

// num points from tzero to tzero + delta_t inclusive, spaced delta_t / (num - 1);
// num = 1 gives the single value tzero, num = 0 an empty vector.
std::vector<double> time_index(double tzero, double delta_t, std::size_t num);

// Unscaled one-sided magnitude spectrum of signal and its frequency axis for the
// sample spacing d (not checked). An empty signal gives one bin of magnitude 0 at
// frequency 0.
fft_spec_result fft_spec(std::span<const float> signal, double d);

// Shannon entropy of every row normalised to sum 1, in units of log(base) (bits
// for base 2); bins <= 0 contribute nothing. base is not checked.
std::vector<double> spectral_entropy(const array2d<float>& psd, double base);

// Geometric mean of p + 1e-10 over the arithmetic mean of p, per row.
std::vector<double> spectral_flatness(const array2d<float>& psd);

// Power-weighted mean frequency of every row. Throws std::invalid_argument when
// freqs does not hold one value per column.
std::vector<double> spectral_centroid(std::span<const float> freqs, const array2d<float>& psd);

// Energy at or above critical_freq over the energy below it, per row; 0 when
// there is no energy below. Throws std::invalid_argument when freqs does not hold
// one value per column.
std::vector<double> spectral_energy_ratio(std::span<const float> freqs, const array2d<float>& psd,
                                          double critical_freq);

}  // namespace tarvik
