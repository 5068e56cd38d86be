// ZEBScan: images, transformations and spectral views of the signals.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/bind_zeb_scan.hpp"
#include "module/convert.hpp"
#include "module/numpy.hpp"

namespace tarvik::py {

namespace {

// A line or column bound of a grid selection.
using grid_bound = strict_int<std::int64_t>;

// Used by the in-place _downsample. Only these four exact, lowercase names pass; anything else is
// a ValueError raised before the scan is touched.
downsample_mode strict_downsample_mode(const std::string& mode) {
    if (mode == "decimate") return downsample_mode::decimate;
    if (mode == "mean") return downsample_mode::mean;
    if (mode == "median") return downsample_mode::median;
    if (mode == "sample") return downsample_mode::sample;
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

// The copying form takes every other string as decimation.
downsample_mode lenient_downsample_mode(const std::string& mode) {
    if (mode == "mean") return downsample_mode::mean;
    if (mode == "median") return downsample_mode::median;
    if (mode == "sample") return downsample_mode::sample;
    return downsample_mode::decimate;
}

mirror_axis parse_orientation(const std::string& orientation) {
    // Only ASCII capitals are folded, so "X" and "Y" are accepted; any other string, padded ones
    // included, raises ValueError.
    std::string o(orientation);
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (o == "y") return mirror_axis::y;
    if (o == "x") return mirror_axis::x;
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

// A spectral result record as a tuple of fresh arrays, in the record's member
// order.
nb::tuple record_arrays(stft_result&& r) {
    // Each overload consumes its record and moves every field into a new array. The tuple order
    // matches the order the docstrings give: frequencies first, then time where present, then the
    // values.
    return nb::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.time)), to_numpy(std::move(r.zxx)));
}
nb::tuple record_arrays(psd_result&& r) {
    return nb::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.psd)));
}
nb::tuple record_arrays(spectrogram_result&& r) {
    return nb::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.time)), to_numpy(std::move(r.sxx)));
}

// The spectral views take the same segment parameters, with the same defaults.
template <typename Compute>
void def_spectral_view(scan_class& cls, const char* name, Compute compute, const char* signature, const char* doc) {
    // compute is captured by value and called through std::invoke, so a pointer to a zeb_scan
    // member function can be passed with the scan as its object. Every spectral view shares the
    // defaults of 256 samples per segment with 128 overlapping.
    cls.def(
        name,
        [compute](zeb_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
            return record_arrays(std::invoke(compute, s, nperseg, noverlap));
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128, nb::sig(signature), doc);
}

const char* image_doc =
    "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mode : str\n"
    "    'max'    - maximum sample value of each scan\n"
    "    'absmax' - maximum absolute sample value of each scan\n"
    "    'power'  - sum of squared samples (signal energy)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    Image of shape (nlines, cols) with dtype int8 ('max', 'absmax'; absmax saturates abs(-128) to 127) or "
    "float32 ('power').";

const char* normalized_data_doc =
    "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).";

const char* downsample_doc =
    "Downsample the signals in place by an integer ``factor``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : int\n"
    "    Downsampling factor.\n"
    "mode : str, optional\n"
    "    'decimate' - anti-aliasing IIR filter, then subsample\n"
    "    'mean'     - mean of each non-overlapping segment\n"
    "    'median'   - median of each non-overlapping segment\n"
    "    'sample'   - first sample of each segment\n"
    "\n"
    "The samplerate, scanlen and downsample_factor are updated; existing starts are divided by the factor.";

const char* downsampled_doc = "Return a downsampled copy of the scan.";

const char* rotate_doc =
    "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.\n"
    "\n"
    "Only the spatial layout moves: 90 and 270 degrees turn a (nlines, cols) grid into (cols, nlines), 180 "
    "keeps the shape.  Labels and starts follow the moved signals.";

const char* rotated_doc =
    "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``).";

const char* mirror_doc =
    "Mirror the spatial grid in place.\n"
    "\n"
    "With orientation 'x' the columns are reversed (left/right), with 'y' the lines (top/bottom); the shape is "
    "unchanged.  Labels and starts follow the moved signals.";

const char* mirrored_doc = "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).";

const char* rectangle_select_doc =
    "Select a rectangular spatial region and return it as a new scan.\n"
    "\n"
    "``line_start`` and ``col_start`` are inclusive, ``line_end`` and ``col_end`` exclusive; the result has "
    "shape (line_end-line_start, col_end-col_start).";

const char* rectangle_select_ip_doc =
    "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``).";

const char* time_range_select_doc = "Return a copy truncated to the given time range in nanoseconds.";

const char* time_range_select_ip_doc = "Truncate the signals in place to the given time range in nanoseconds.";

const char* zgate_copy_doc =
    "Apply threshold-based gating and return a copy.\n"
    "\n"
    "Each A-scan is gated at its first sample whose absolute value reaches threshold * 127 and keeps "
    "``length`` samples from there; the window is clamped so that it fits inside the scan.  The gate "
    "positions are accumulated on existing start indices; a scan where nothing crosses the threshold gets "
    "start -1 and a zero row.  The returned scan's scanlen is ``length``.";

const char* zgate_ip_doc = "Apply threshold-based gating in place (see ``_zgate_copy``).";

const char* compute_stft_doc =
    "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n"
    "\n"
    "ZEB data is real-valued, so only positive-frequency bins are produced.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "nperseg : int, optional\n"
    "    Samples per segment.\n"
    "noverlap : int, optional\n"
    "    Samples of overlap between segments.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(freqs, time, zxx) : tuple of ndarray\n"
    "    Frequency bins (n_freqs,), time bins (n_frames,) and the complex STFT of shape (n_signals, n_freqs, "
    "n_frames).";

const char* psd_doc =
    "Power spectral density of every A-scan via Welch's method.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "nperseg : int, optional\n"
    "    Samples per segment.\n"
    "noverlap : int, optional\n"
    "    Samples of overlap between segments.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(freqs, psd) : tuple of ndarray\n"
    "    Frequency bins (n_freqs,) and the PSD of shape (n_signals, n_freqs).";

const char* power_spectrogram_doc =
    "Compute the power spectrogram of every A-scan.\n"
    "\n"
    "Uses the same window and segment parameters as the STFT.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "nperseg : int, optional\n"
    "    Samples per segment.\n"
    "noverlap : int, optional\n"
    "    Samples of overlap between segments.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(freqs, time, sxx) : tuple of ndarray\n"
    "    Frequency bins (n_freqs,), time bins (n_frames,) and the power spectrogram of shape (n_signals, "
    "n_freqs, n_frames).";

}  // namespace

void def_scan_images(scan_class& cls) {
    cls.def(
        "image",
        [](zeb_scan& s, const std::string& mode) -> nb::object {
            // The result type follows the mode: "power" yields float32, the other two int8. An
            // unknown mode raises ValueError that names it.
            if (mode == "absmax") return to_numpy(s.image_absmax());
            if (mode == "power") return to_numpy(s.image_power());
            if (mode == "max") return to_numpy(s.image_max());
            throw std::invalid_argument("Unsupported image type: " + mode);
        },
        nb::arg("mode"),
        nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                "numpy.typing.NDArray[numpy.int8]"),
        image_doc);
    // A new float32 array computed from the signals; it does not alias the matrix.
    cls.def(
        "normalized_data", [](zeb_scan& s) { return to_numpy(s.normalized_data()); },
        nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"), normalized_data_doc);
}

void def_scan_resampling(scan_class& cls) {
    cls.def(
        "_downsample",
        [](zeb_scan& s, std::uint64_t factor, const std::string& mode) {
            // The mode is parsed before the guard is taken, so a bad mode leaves the signals
            // untouched. Only the signal block is guarded: downsampling changes the samples of
            // each A-scan, not the grid the labels follow.
            const downsample_mode m = strict_downsample_mode(mode);
            replacing_signals(s, [&] { s.downsample(factor, m); });
        },
        nb::arg("factor"), nb::arg("mode") = "decimate", downsample_doc);
    cls.def(
        "_downsampled",
        [](zeb_scan& s, std::uint64_t factor, const std::string& mode) {
            // The copying form leaves this scan untouched and needs no guard. It uses the lenient
            // parse, so an unknown mode quietly decimates.
            return s.downsampled(factor, lenient_downsample_mode(mode));
        },
        nb::arg("factor"), nb::arg("mode") = "decimate", downsampled_doc);
}

void def_scan_orientation(scan_class& cls) {
    cls.def(
        "_rotate",
        [](zeb_scan& s, std::int32_t degrees) { replacing_signals_and_labels(s, [&] { s.rotate(degrees); }); },
        nb::arg("degrees"), rotate_doc);
    // Returns a new scan and leaves this one as it is, so no guard is taken.
    cls.def(
        "_rotated", [](zeb_scan& s, std::int32_t degrees) { return s.rotated(degrees); }, nb::arg("degrees"),
        rotated_doc);
    cls.def(
        "_mirror",
        [](zeb_scan& s, const std::string& orientation) {
            // Parsed first, so an invalid orientation raises before either guard exists.
            const mirror_axis axis = parse_orientation(orientation);
            replacing_signals_and_labels(s, [&] { s.mirror(axis); });
        },
        nb::arg("orientation"), mirror_doc);
    cls.def(
        "_mirrored",
        [](zeb_scan& s, const std::string& orientation) { return s.mirrored(parse_orientation(orientation)); },
        nb::arg("orientation"), mirrored_doc);
}

// The spatial and time selections, and the gate, which selects a window of
// every A-scan.
void def_scan_selections(scan_class& cls) {
    cls.def(
        "_rectangle_select",
        [](zeb_scan& s, grid_bound line_start, grid_bound line_end, grid_bound col_start, grid_bound col_end) {
            // The bounds go to the core as given; any range checks happen there.
            return s.rectangle_select(line_start.value, line_end.value, col_start.value, col_end.value);
        },
        nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"), rectangle_select_doc);
    cls.def(
        "_rectangle_select_ip",
        [](zeb_scan& s, grid_bound line_start, grid_bound line_end, grid_bound col_start, grid_bound col_end) {
            // Both the signal and the label blocks are guarded, since selecting a sub-grid drops
            // signals and their labels together.
            replacing_signals_and_labels(
                s, [&] { s.rectangle_select_ip(line_start.value, line_end.value, col_start.value, col_end.value); });
        },
        nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"), rectangle_select_ip_doc);
    cls.def(
        "_time_range_select",
        [](zeb_scan& s, double start_time, double end_time) { return s.time_range_select(start_time, end_time); },
        nb::arg("start_time"), nb::arg("end_time"), time_range_select_doc);
    cls.def(
        "_time_range_select_ip",
        [](zeb_scan& s, double start_time, double end_time) {
            // In place, under both guards, like the other selections that can install new blocks.
            replacing_signals_and_labels(s, [&] { s.time_range_select_ip(start_time, end_time); });
        },
        nb::arg("start_time"), nb::arg("end_time"), time_range_select_ip_doc);
    cls.def(
        "_zgate_copy",
        [](zeb_scan& s, double threshold, std::int64_t length) { return s.zgate_copy(threshold, length); },
        nb::arg("threshold") = 0.2, nb::arg("length") = 2000, zgate_copy_doc);
    cls.def(
        "_zgate_ip",
        [](zeb_scan& s, double threshold, std::int64_t length) {
            // Unlike _zgate_copy, both arguments are required here. Only the signals are guarded;
            // gating keeps one row per A-scan.
            replacing_signals(s, [&] { s.zgate_ip(threshold, length); });
        },
        nb::arg("threshold"), nb::arg("length"), zgate_ip_doc);
}

void def_scan_spectra(scan_class& cls) {
    // Each view is registered by passing the core member function, the Python signature and the
    // docstring; def_spectral_view adds the shared segment arguments.
    def_spectral_view(cls, "_compute_stft", &zeb_scan::compute_stft,
                      "def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                      "numpy.typing.NDArray[numpy.complex64]]",
                      compute_stft_doc);
    def_spectral_view(cls, "psd", &zeb_scan::psd,
                      "def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]",
                      psd_doc);
    def_spectral_view(cls, "power_spectrogram", &zeb_scan::power_spectrogram,
                      "def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                      "numpy.typing.NDArray[numpy.float32]]",
                      power_spectrogram_doc);
}

}  // namespace tarvik::py
