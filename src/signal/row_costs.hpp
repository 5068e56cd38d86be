// Estimated single-thread time per sample (ns) of the core's row loops, for
// their fork rule (parallel.hpp). Measured on rows of 2048 samples with the
// first touch of fresh result pages included; they only decide whether a loop
// forks, never what it computes.
#pragma once

#include <cstddef>

namespace tarvik::row_costs {

inline constexpr double normalize = 1.5;
inline constexpr double detrend = 2.0;
inline constexpr double gate = 1.25;  // 1.0 to 1.8 measured, as the memory the copy lands in varies
inline constexpr double moving_average = 1.6;
// Kernels 3 and 5 go through sorting networks; other kernels slide a sorted
// window: a base cost and a part per kernel sample.
inline constexpr double medfilt(std::size_t kernel_size) {
    return kernel_size <= 5 ? 2.0 : 20.0 + 0.5 * static_cast<double>(kernel_size);
}
// Savitzky-Golay, per tap (a row has (cols - 2 half) * window interior taps
// and per edge polyorder + 1 fits over window + half samples).
inline constexpr double savgol_tap = 0.125;
// Second-order sections: widening and narrowing a sample, and each section's
// step of it.
inline constexpr double sos_widen = 0.6;
inline constexpr double sos_first_order = 0.3;
inline constexpr double sos_second_order = 0.45;
inline constexpr double envelope = 8.5;

inline constexpr double kurt = 1.0;
inline constexpr double log_feature = 11.0;  // one logarithm per value: entropy, flatness
inline constexpr double sum_feature = 1.0;   // plain sums: centroid, energy ratio

// Batch analyses, per frame value: framing, and turning spectra into output.
inline constexpr double framing = 0.4;
inline constexpr double spectrum_output = 0.8;

// Dataset construction, per element of X: int8 conversion and padding.
inline constexpr double pooling = 0.8;

// Scan routines, per int8 sample of a signal. Widening to float: the
// normalised signals and the input of the spectral views.
inline constexpr double widen_int8 = 0.8;
// The C-scan images' reductions.
inline constexpr double image_max = 0.07;
inline constexpr double image_absmax = 0.2;
inline constexpr double image_power = 0.65;
// Downsampling, per input sample: segment means, segment medians (6.6 for
// segments of 2 to 13.5 for 16 measured), and the decimating filter (with its
// design, once per row).
inline constexpr double downsample_mean = 1.0;
inline constexpr double downsample_median = 10.0;
inline constexpr double downsample_decimate = 35.0;
// Threshold gating: the search for the first loud sample and the copy after
// it, 0.07 when the first sample is loud to 0.9 when none is.
inline constexpr double zgate = 0.5;

// The file codec, per byte of a chunk before compression: deflating it
// (libdeflate: 5.3 on int8 scans at level 1, 5.6 to 6.3 on float X at level
// 2, 8.5 on float X that barely compresses, at level 1, where level 2 took 11)
// and inflating it (0.9 to 2.1).
inline constexpr double deflate_byte = 6.0;
inline constexpr double inflate_byte = 1.5;

// What only the calling thread does for a chunk of a file, per chunk (ns):
// finding it in the chunk index and reading its stored bytes
// (H5Dget_chunk_storage_size and H5Dread_chunk: 2.8 to 3.3 us a chunk of
// files of 10,000 and 65,536 chunks, HDF5 1.10, on a quiet machine; up to 10
// on a busy one) or writing them (H5Dwrite_chunk), plus the copy of the stored
// bytes through the kernel, per byte.
inline constexpr double chunk_fetch = 3000.0;
inline constexpr double chunk_store = 4000.0;
inline constexpr double chunk_io_byte = 0.1;
// Handing a chunk made by another thread: the calling thread's look at its
// record and the cache lines it brings over.
inline constexpr double chunk_handoff = 300.0;
// The work a thread of the team takes at a time, in chunks of about this
// many ns, so that one handoff serves them all.
inline constexpr double chunk_run = 100000.0;

}  // namespace tarvik::row_costs
