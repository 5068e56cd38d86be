// Arrays derived from a zeb_scan without changing it: the C-scan images, the
// normalised signals and the spectra of every signal.
//
// Every member loads the signals first. The images index their result by the
// header's grid, which is public and may have been changed since the scan was
// built, so they check it against the signals before writing anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/scan.hpp"
#include "tarvik/spectral.hpp"

namespace tarvik {

namespace {

// The grid of a consistent scan: (nlines, scanspline), whose product is the
// number of signals, so signal i is element i of the row-major image.
template <typename T>
array2d<T> grid_image(const zeb_header& h) {
    return array2d<T>(static_cast<std::size_t>(h.nlines), static_cast<std::size_t>(h.scanspline));
}

// The raw samples as float (not scaled), for the spectral routines.
array2d<float> samples_as_float(const array2d<std::int8_t>& m) {
    array2d<float> out = array2d<float>::uninitialized(m.rows, m.cols);
    const std::size_t cols = m.cols;
    parallel_rows(m.rows, per_sample(cols, row_costs::widen_int8), [&](std::size_t i) {
        const std::int8_t* src = m.row(i);
        float* dst = out.row(i);
        for (std::size_t t = 0; t < cols; ++t) dst[t] = static_cast<float>(src[t]);
    });
    return out;
}

// One value per signal in grid order: loads, checks the grid against the
// signals, then reduces each row at ns_per_sample (a scan without samples
// gives zeros).
template <typename T, typename Reduce>
array2d<T> per_signal_image(zeb_scan& scan, double ns_per_sample, Reduce reduce) {
    scan.load();
    scan.check_consistent();
    array2d<T> out = grid_image<T>(scan.header);
    const std::size_t cols = scan.data.cols;
    if (cols == 0) return out;
    T* img = out.data();
    parallel_rows(scan.data.rows, per_sample(cols, ns_per_sample),
                  [&](std::size_t i) { img[i] = reduce(scan.data.row(i), cols); });
    return out;
}

// fs in Hz of a sampling rate in MHz.
double sampling_hz(const zeb_header& h) { return h.samplerate * 1e6; }

}  // namespace

array2d<std::int8_t> zeb_scan::image_max() {
    return per_signal_image<std::int8_t>(*this, row_costs::image_max, [](const std::int8_t* s, std::size_t cols) {
        return *std::max_element(s, s + cols);
    });
}

array2d<std::int8_t> zeb_scan::image_absmax() {
    return per_signal_image<std::int8_t>(*this, row_costs::image_absmax, [](const std::int8_t* s, std::size_t cols) {
        int m = 0;
        for (std::size_t t = 0; t < cols; ++t) m = std::max(m, s[t] < 0 ? -static_cast<int>(s[t]) : s[t]);
        // |-128| does not fit in int8.
        return static_cast<std::int8_t>(std::min(m, 127));
    });
}

array2d<float> zeb_scan::image_power() {
    return per_signal_image<float>(*this, row_costs::image_power, [](const std::int8_t* s, std::size_t cols) {
        // Every partial sum is an integer below 2^53, so the double sum is exact
        // and the float is its correctly rounded value.
        double sum = 0.0;
        for (std::size_t t = 0; t < cols; ++t) {
            const double v = static_cast<double>(s[t]);
            sum += v * v;
        }
        return static_cast<float>(sum);
    });
}

array2d<float> zeb_scan::normalized_data() {
    load();
    array2d<float> out = array2d<float>::uninitialized(data.rows, data.cols);
    const std::size_t cols = data.cols;
    parallel_rows(data.rows, per_sample(cols, row_costs::widen_int8), [&](std::size_t i) {
        const std::int8_t* src = data.row(i);
        float* dst = out.row(i);
        for (std::size_t t = 0; t < cols; ++t) dst[t] = static_cast<float>(src[t]) * 0.0078125f;
    });
    return out;
}

stft_result zeb_scan::compute_stft(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    stft_result r = stft(samples_as_float(data), sampling_hz(header), nperseg, noverlap);
    // The first value of the scan's time axis (ns), taken without building the
    // whole axis: time(0, 1) computes it exactly as time(0, -1) does.
    double first_ns = 0.0;
    if (header.scanlen > 0) first_ns = header.time(0, 1).front();
    const float offset = static_cast<float>(first_ns * 1e-9);
    for (float& t : r.time) t += offset;
    return r;
}

psd_result zeb_scan::psd(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    return welch_psd(samples_as_float(data), sampling_hz(header), nperseg, noverlap);
}

spectrogram_result zeb_scan::power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    return spectrogram_psd(samples_as_float(data), sampling_hz(header), nperseg, noverlap);
}

}  // namespace tarvik
