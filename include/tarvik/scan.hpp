// One ZEB acquisition in memory: the int8 signal matrix (one row per grid
// point, lines outer), its header, one label per signal and optional start
// indices. A scan opened lazily keeps its file open and reads the signals at
// the first member that needs them.
//
// Invariants kept by every member: the matrix (or the pending lazy source) has
// nlines x scanspline rows and scanlen columns, labels and starts (when
// present) hold one value per signal, and a lazy source has one owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik/array.hpp"
#include "tarvik/header.hpp"
#include "tarvik/labels.hpp"
#include "tarvik/spectral.hpp"

namespace tarvik {

struct lazy_source;  // the open file behind a lazy scan (tarvik/h5zeb.hpp)

// How downsample() reduces each segment of `factor` samples.
enum class downsample_mode : int {
    decimate = 0,  // anti-alias filter, then every factor-th sample (tarvik::decimate)
    mean = 1,      // mean of the segment, truncated toward zero
    median = 2,    // median of the segment, truncated toward zero
    sample = 3,    // first sample of the segment
};

// Which way mirror() flips the grid.
enum class mirror_axis : int {
    x = 0,  // reverse the columns within every grid line
    y = 1,  // reverse the order of the grid lines
};

struct zeb_scan {
    array2d<std::int8_t> data;  // empty while the signals are still on disk
    zeb_header header;
    zeb_labels labels;
    std::optional<std::vector<std::int32_t>> starts;  // -1 marks an unaligned signal
    std::string path;                                 // empty for a scan built from data
    std::unique_ptr<lazy_source> lazy;                // null once the signals are in memory

    // No signals, default header, empty labels, no starts, empty path.
    zeb_scan();
    // from_file of the path converted to a filesystem path.
    zeb_scan(const std::string& path, bool mmap);
    // Reads a .h5zeb file; with mmap the signals stay on disk until first use.
    // Throws std::invalid_argument "File format not supported: " + path for
    // another extension, before anything is opened.
    static zeb_scan from_file(const std::filesystem::path& path, bool mmap);
    // data must own its elements. No labels means every signal unlabeled.
    static zeb_scan from_data(array2d<std::int8_t> data, zeb_header header,
                              std::optional<std::vector<std::int32_t>> starts, std::optional<zeb_labels> labels);

    // Copies load the source first (so its signals are read once and kept),
    // also through a const reference; the copy is never lazy.
    zeb_scan(const zeb_scan& other);
    zeb_scan& operator=(const zeb_scan& other);
    zeb_scan(zeb_scan&& other) noexcept;
    zeb_scan& operator=(zeb_scan&& other) noexcept;
    ~zeb_scan();

    zeb_scan copy() const;
    // Deep copy of other into this scan; nothing happens for other == this.
    // This scan is unchanged when it throws.
    void assign(const zeb_scan& other);

    // Reads pending signals; on failure the scan stays lazy and unchanged.
    void load();
    bool loaded() const noexcept { return lazy == nullptr; }
    // Never loads.
    std::uint64_t n_signals() const noexcept;

    // One row of the signals, after loading; std::out_of_range
    // "scan index out of range". Valid until data is next replaced.
    std::span<std::int8_t> scan(std::uint64_t index);
    std::span<std::int8_t> scan(std::uint64_t line, std::uint64_t col);

    // Time axis in ns of the whole scan, or of one signal shifted by its start
    // index (when the scan has starts). Never loads.
    std::vector<double> time(std::optional<std::uint64_t> index) const;

    // The header, labels and starts are public and can be changed directly:
    // every member that indexes by them calls this first. Throws
    // std::invalid_argument "Data mismatch with header." or the label or start
    // length message when they no longer describe the signals. Never loads.
    void check_consistent() const;

    // Loads, then writes a .h5zeb file ("Output path must end with .h5zeb").
    void to_h5zeb(const std::filesystem::path& path);

    // Load, check against the signals, verify, replace; unchanged on failure.
    void set_labels(zeb_labels new_labels);
    void set_labels(std::vector<std::int8_t> values, std::vector<std::string> names);

    // ---- transformations (scan_transform.cpp) ----
    // Each loads the signals, then calls check_consistent(), then makes every
    // check before its first change; a failed call leaves the scan as it was
    // (apart from loading). The copying forms load this scan and leave its
    // contents unchanged. Grid order: signal i is at line i / scanspline,
    // column i % scanspline.

    // Cuts every signal into scanlen / factor segments of factor samples (the
    // rest is dropped) and keeps one value per segment; samplerate is divided
    // and downsample_factor multiplied by factor, starts s >= 0 become
    // s / factor and negative ones -1.
    void downsample(std::uint64_t factor, downsample_mode mode);
    zeb_scan downsampled(std::uint64_t factor, downsample_mode mode) const;
    // Clockwise quarter turns of the grid (degrees taken mod 360); labels and
    // starts follow the signals.
    void rotate(std::int32_t degrees);
    zeb_scan rotated(std::int32_t degrees) const;
    void mirror(mirror_axis axis);
    zeb_scan mirrored(mirror_axis axis) const;
    // Row k of the new matrix is row perm[k] of the old one (rows beyond the
    // permutation stay zero); labels, starts and header are not touched, nor
    // read. Loads; a permutation longer than the matrix is std::invalid_argument,
    // an entry outside it std::out_of_range "scan index out of range". The
    // reordering step of rotate and mirror.
    void permute_signals(const std::vector<std::uint64_t>& perm);
    // Lines [line_start, line_end) and columns [col_start, col_end); the result
    // is built by from_data (empty path).
    zeb_scan rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                              std::int64_t col_end) const;
    void rectangle_select_ip(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                             std::int64_t col_end);
    // Samples from start_time up to (not including) end_time, in ns; the result
    // has no starts and an empty path.
    zeb_scan time_range_select(double start_time, double end_time) const;
    void time_range_select_ip(double start_time, double end_time);
    // Keeps `length` samples from the first one whose magnitude reaches
    // threshold * 127 (pulled back to fit) and accumulates the start indices.
    void zgate_ip(double threshold, std::int64_t length);
    zeb_scan zgate_copy(double threshold, std::int64_t length) const;
    // Combines the starts found by a gate (one per signal, -1 for none) with
    // the existing ones; new_length is the gated scan length.
    void accumulate_starts(const std::vector<std::int32_t>& relative_starts, std::int64_t new_length);

    // ---- images and spectral views (scan_images.cpp) ----
    // Each loads the signals and returns a new array; the scan is otherwise
    // left unchanged, also when a call fails.

    // C-scan images of nlines x scanspline, one value per signal in grid
    // order; they call check_consistent() first. Largest sample; largest
    // magnitude limited to 127 (so -128 gives 127); sum of the squared samples
    // (exact in double, then rounded to float). A signal without samples gives 0.
    array2d<std::int8_t> image_max();
    array2d<std::int8_t> image_absmax();
    array2d<float> image_power();
    // Every sample times 1/128, in the shape of the signal matrix.
    array2d<float> normalized_data();
    // stft, welch_psd and spectrogram_psd of the raw samples as float, with
    // fs = samplerate * 1e6 Hz. The STFT frame times are shifted by the first
    // value of time() in seconds (0 for an empty axis), so they are absolute;
    // the spectrogram's stay relative to the first sample.
    stft_result compute_stft(std::uint64_t nperseg, std::uint64_t noverlap);
    psd_result psd(std::uint64_t nperseg, std::uint64_t noverlap);
    spectrogram_result power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap);
};

}  // namespace tarvik
