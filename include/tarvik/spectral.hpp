// Fourier layer: batch spectral analyses of a float signal matrix (rows =
// signals, columns = samples) and one-signal transforms in double.
//
// The batch analyses frame every signal with a periodic Hann window of nperseg
// samples, hop nperseg - noverlap, without padding, detrending or boundary
// extension (samples after the last whole frame are unused). Frames are weighted
// and transformed in single precision; window, axes and density factor are
// computed in double. Signals are processed in batches of spectral_batch_rows;
// the framing and output loops of a batch fork from spectral_parallel_min_batch
// rows when their work pays for waking the team, the FFTs run on the calling
// thread. Results do not depend on the number of threads.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik {

// Signals per batch of the batch analyses.
inline constexpr std::size_t spectral_batch_rows = 256;
// A batch of at least this many signals runs its framing and output loops in parallel.
inline constexpr std::size_t spectral_parallel_min_batch = 5;

// One-sided short-time Fourier transform, scaled by 1 / sum(window).
struct stft_result {
    std::vector<float> freqs;          // n_freqs = nperseg / 2 + 1, k * fs / nperseg
    std::vector<float> time;           // n_frames frame centres, (nperseg / 2 + f * step) / fs
    array3d<std::complex<float>> zxx;  // (n_signals, n_freqs, n_frames)
};

// Welch power spectral density (mean over the frames), one-sided.
struct psd_result {
    std::vector<float> freqs;  // n_freqs
    array2d<float> psd;        // (n_signals, n_freqs)
};

// Power spectral density of every frame, one-sided.
struct spectrogram_result {
    std::vector<float> freqs;  // n_freqs
    std::vector<float> time;   // n_frames
    array3d<float> sxx;        // (n_signals, n_freqs, n_frames)
};

// Unscaled one-sided forward transform: n / 2 + 1 bins (one zero bin for n = 0).
std::vector<std::complex<double>> rfft(std::span<const double> x);

// Inverse of rfft for a signal of n samples: reads the first n / 2 + 1 bins of
// spectrum, scales by 1 / n, so irfft(rfft(x), x.size()) reproduces x.
// Throws std::invalid_argument when spectrum holds fewer bins.
std::vector<double> irfft(std::span<const std::complex<double>> spectrum, std::size_t n);

// Periodic Hann window of n samples: 0.5 - 0.5 cos(2 pi i / n).
std::vector<double> hann_window(std::size_t n);

// Magnitude of the analytic signal of x (the Hilbert envelope).
std::vector<double> hilbert_envelope(std::span<const double> x);

// Batch analyses. x is read through the array2d access rule, so a borrowed
// buffer works without a copy. fs is the sampling rate (freqs in its unit, time
// in its reciprocal) and is not checked. Throw std::invalid_argument when
// noverlap >= nperseg (also nperseg = 0) or when the signals are shorter than
// nperseg.
stft_result stft(const array2d<float>& x, double fs, std::size_t nperseg, std::size_t noverlap);
psd_result welch_psd(const array2d<float>& x, double fs, std::size_t nperseg, std::size_t noverlap);
spectrogram_result spectrogram_psd(const array2d<float>& x, double fs, std::size_t nperseg, std::size_t noverlap);

}  // namespace tarvik
