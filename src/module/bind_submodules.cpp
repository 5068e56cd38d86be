// The submodules of _tarvik and their free functions: `preprocessing` (the
// row-wise primitives) and `utils` (per-signal features).
//
// Two-dimensional float32 inputs are read in place through a borrowed array2d
// view; the wrapper holds the array for the whole call, so the buffer outlives
// the view. One-dimensional inputs are small and are copied.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "module/convert.hpp"
#include "module/numpy.hpp"
#include "module/registrars.hpp"
#include "module/sequence.hpp"
#include "tarvik/features.hpp"
#include "tarvik/preprocessing.hpp"

namespace tarvik::py {

namespace {

// Aligned C-contiguous float32 arrays, read in place; other real-valued numpy
// arrays of the same rank, and unaligned ones, are converted to an aligned
// float32 copy for the duration of the call (float32_input).
using matrix_in = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using vector_in = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using matrix_arg = float32_input<matrix_in>;
using vector_arg = float32_input<vector_in>;

// The view of a matrix argument together with the array it shows (the caller's
// or a converted copy); as a temporary of the core call it lives until the call returns.
struct borrowed_matrix {
    // Declared before view, so the aggregate initialisation in borrow moves the array in first.
    // view only points into this array's buffer and is valid only while the array is held.
    matrix_in array;
    array2d<float> view;
    // This implicit conversion is what lets borrow(data) be passed straight to core functions that
    // take const array2d<float>&, such as lp(borrow(data), cutoff, fs).
    operator const array2d<float>&() const { return view; }
};

// a.get() gives either the caller's float32 array or the converted copy. A (100, 512) input yields
// a 100 by 512 view over the same memory, with no element copied.
borrowed_matrix borrow(const matrix_arg& a) {
    matrix_in array = a.get();
    // shape(0) becomes rows and shape(1) becomes cols. Because matrix_in requires c_contig, the
    // buffer is row-major, which matches this flat view.
    array2d<float> view = array2d<float>::view(array.data(), array.shape(0), array.shape(1));
    // Moving the ndarray handle moves a reference, not the buffer, so the pointer taken from
    // array.data() stays valid inside the returned struct.
    return {std::move(array), std::move(view)};
}

// Copies shape(0) floats into a vector the caller owns; an empty input array gives an empty
// vector.
std::vector<float> copy_of(const vector_arg& a) {
    const vector_in array = a.get();
    const float* p = array.data();
    return std::vector<float>(p, p + array.shape(0));
}

// Gets or creates `<parent>.<name>` in sys.modules and hangs it on the parent.
nb::module_ add_submodule(nb::module_& parent, const char* name, const char* doc) {
    // The full dotted name is built from the parent's __name__. For a parent named _tarvik and the
    // name utils, this gives _tarvik.utils.
    const std::string qualified = nb::cast<std::string>(parent.attr("__name__")) + "." + name;
#if PY_VERSION_HEX >= 0x030D0000
    // This call returns a new reference, so no extra increment is needed in this branch.
    PyObject* raw = PyImport_AddModuleRef(qualified.c_str());
#else
    // Before 3.13 only the borrowed form exists; take a reference at once, so
    // that both branches own the module they hand on.
    PyObject* raw = PyImport_AddModule(qualified.c_str());
    // Py_XINCREF does nothing on null, so a failed lookup falls through to the check below with
    // the Python error still set.
    Py_XINCREF(raw);
#endif
    // Both branches return null only on failure; python_error picks up the pending exception and
    // raises it in C++.
    if (!raw) throw nb::python_error();
    // steal adopts the reference owned from either branch, so the handle's destructor balances it
    // without a second increment.
    nb::module_ sub = nb::steal<nb::module_>(raw);
    // If the module already existed in sys.modules, it is reused and its docstring overwritten.
    sub.attr("__doc__") = doc;
    // Setting the attribute makes parent.name reachable without importing the dotted name.
    parent.attr(name) = sub;
    return sub;
}

// ---- preprocessing ------------------------------------------------------------

const char* preprocessing_doc =
    "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n"
    "\n"
    "Every function returns a freshly computed float32 array; its input is never modified.";

// Names the valid cutoff range; this binding passes cutoff and fs straight to lp without checking
// them.
const char* lp_doc =
    "Butterworth low-pass filter.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).\n"
    "cutoff : float\n"
    "    Cutoff frequency in Hz, between 0 and fs / 2.\n"
    "fs : float\n"
    "    Sampling rate in Hz.";

const char* bp_doc =
    "Butterworth band-pass filter.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).\n"
    "cutoff_low : float\n"
    "    Lower cutoff frequency in Hz.\n"
    "cutoff_high : float\n"
    "    Upper cutoff frequency in Hz, below fs / 2.\n"
    "fs : float\n"
    "    Sampling rate in Hz.";

const char* normalize_doc =
    "Normalize each signal with 'max', 'zscore' or 'minmax'.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).\n"
    "mode : str\n"
    "    'max' divides by the largest magnitude, 'zscore' subtracts the mean and divides by the standard\n"
    "    deviation, 'minmax' scales to [0, 1].";

// Defaults set in the binding are window_length 5 and polyorder 2, which satisfy polyorder <
// window_length as the docstring requires.
const char* savgol_doc =
    "Savitzky-Golay smoothing filter.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).\n"
    "window_length : int\n"
    "    Length of the filter window, at most scanlen.\n"
    "polyorder : int\n"
    "    Order of the fitted polynomial, less than window_length.";

const char* medfilt_doc =
    "Median filter with an odd kernel size.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).\n"
    "kernel_size : int\n"
    "    Odd size of the median window.";

// With both defaults at 0, gate(data) is called with start 0 and end 0; per the docstring, that
// end value stands for the full scan length.
const char* gate_doc =
    "Keep the samples from ``start`` to ``end`` (exclusive) of every signal in a new array.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).\n"
    "start : int\n"
    "    First sample kept.\n"
    "end : int\n"
    "    One past the last sample kept; 0 means the full scan length.";

const char* detrend_doc = "Remove a linear trend from every signal.";

const char* envelope_doc = "Hilbert envelope of every signal.";

const char* moving_average_doc =
    "Moving-average smoothing with the given window size.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).\n"
    "window : int\n"
    "    Number of samples averaged around each sample.";

// Every binding here borrows its input, calls the core function and wraps the new result with
// to_numpy. The input buffer is only read.
void bind_preprocessing(nb::module_& m) {
    // The borrowed_matrix temporary lives until the full expression ends, so the view stays valid
    // for the whole lp call.
    m.def(
        "lp", [](const matrix_arg& data, double cutoff, double fs) { return to_numpy(lp(borrow(data), cutoff, fs)); },
        nb::arg("data"), nb::arg("cutoff"), nb::arg("fs"),
        nb::sig("def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        lp_doc);
    // Both band edges and the sampling rate reach bp unchanged, as doubles.
    m.def(
        "bp",
        [](const matrix_arg& data, double cutoff_low, double cutoff_high, double fs) {
            return to_numpy(bp(borrow(data), cutoff_low, cutoff_high, fs));
        },
        nb::arg("data"), nb::arg("cutoff_low"), nb::arg("cutoff_high"), nb::arg("fs"),
        nb::sig("def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, "
                "fs: float) -> numpy.typing.NDArray[numpy.float32]"),
        bp_doc);
    // mode defaults to minmax; it is passed as a string, and its spelling is not checked in this
    // binding.
    m.def(
        "normalize",
        [](const matrix_arg& data, const std::string& mode) { return to_numpy(normalize(borrow(data), mode)); },
        nb::arg("data"), nb::arg("mode") = "minmax",
        nb::sig("def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') -> "
                "numpy.typing.NDArray[numpy.float32]"),
        normalize_doc);
    // window_length and polyorder take unsigned 64-bit integers.
    m.def(
        "savgol",
        [](const matrix_arg& data, std::uint64_t window_length, std::uint64_t polyorder) {
            return to_numpy(savgol(borrow(data), window_length, polyorder));
        },
        nb::arg("data"), nb::arg("window_length") = 5, nb::arg("polyorder") = 2,
        nb::sig("def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, "
                "polyorder: int = 2) -> numpy.typing.NDArray[numpy.float32]"),
        savgol_doc);
    // kernel_size defaults to 3. Its oddness is required by medfilt_doc but is not checked here.
    m.def(
        "medfilt",
        [](const matrix_arg& data, std::uint64_t kernel_size) { return to_numpy(medfilt(borrow(data), kernel_size)); },
        nb::arg("data"), nb::arg("kernel_size") = 3,
        nb::sig("def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        medfilt_doc);
    // start and end are taken through strict_int, unlike the other integer parameters here, and
    // .value unwraps them before the call.
    m.def(
        "gate",
        [](const matrix_arg& data, strict_int<std::uint64_t> start, strict_int<std::uint64_t> end) {
            return to_numpy(gate(borrow(data), start.value, end.value));
        },
        nb::arg("data"), nb::arg("start") = 0, nb::arg("end") = 0,
        nb::sig("def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        gate_doc);
    // detrend and envelope take their one argument by position only.
    m.def(
        "detrend", [](const matrix_arg& data) { return to_numpy(detrend(borrow(data))); },
        nb::sig("def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        detrend_doc);
    // Like detrend, envelope returns a new float32 array of the input's shape as built by the core
    // function.
    m.def(
        "envelope", [](const matrix_arg& data) { return to_numpy(envelope(borrow(data))); },
        nb::sig("def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        envelope_doc);
    // window defaults to 5 samples.
    m.def(
        "moving_average",
        [](const matrix_arg& data, std::uint64_t window) { return to_numpy(moving_average(borrow(data), window)); },
        nb::arg("data"), nb::arg("window") = 5,
        nb::sig("def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        moving_average_doc);
}

// ---- utils --------------------------------------------------------------------

const char* utils_doc = "Utility functions for signal analysis.";

// The docstring matches the scipy form with fisher=False, so a normal distribution gives about 3,
// not 0.
const char* kurt_doc =
    "Kurtosis of each signal (rows of ``data``).\n"
    "\n"
    "Pearson kurtosis (bias-corrected = False, fisher = False), matching "
    "``scipy.stats.kurtosis(..., fisher=False)``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals, shape (n_signals, scanlen).";

// Worked case: tzero 0, delta_t 1, num 5 gives a spacing of 1/4, so the points are 0, 0.25, 0.5,
// 0.75 and 1.
const char* time_index_doc =
    "Time axis of ``num`` points from ``tzero`` to ``tzero + delta_t`` inclusive, spaced "
    "``delta_t / (num - 1)``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "tzero : float\n"
    "    First time value.\n"
    "delta_t : float\n"
    "    Span from the first to the last point.\n"
    "num : int\n"
    "    Number of points; 1 gives ``tzero`` alone, 0 an empty axis.";

// With n = 8 samples, both returned arrays hold 8 // 2 + 1 = 5 values.
const char* fft_spec_doc =
    "Magnitude spectrum and frequencies of a single signal.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scan : ndarray (float32)\n"
    "    One signal of n samples.\n"
    "d : float\n"
    "    Sample spacing.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(magnitude, freqs) : tuple of ndarray\n"
    "    Unscaled one-sided magnitude spectrum and the frequency of each bin in cycles per unit of ``d``,\n"
    "    both float64 with n // 2 + 1 values.";

const char* spectral_entropy_doc =
    "Spectral entropy per row of a PSD matrix.\n"
    "\n"
    "Normalised Shannon entropy along the last axis; silent rows return 0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "psd : ndarray (float32)\n"
    "    Power spectra, shape (n_signals, n_freqs).\n"
    "base : float\n"
    "    Base of the logarithm (2 gives bits).";

const char* spectral_flatness_doc = "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.";

const char* spectral_centroid_doc =
    "Weighted mean frequency per row of a PSD matrix; silent rows return 0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "freqs : ndarray (float32)\n"
    "    Frequency of each column of ``psd``.\n"
    "psd : ndarray (float32)\n"
    "    Power spectra, shape (n_signals, n_freqs).";

// A bin exactly at critical_freq is counted in the numerator.
const char* spectral_energy_ratio_doc =
    "Energy at or above ``critical_freq`` over the energy below it, per row of a PSD matrix.\n"
    "\n"
    "Rows with zero below-critical energy return 0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "freqs : ndarray (float32)\n"
    "    Frequency of each column of ``psd``.\n"
    "psd : ndarray (float32)\n"
    "    Power spectra, shape (n_signals, n_freqs).\n"
    "critical_freq : float\n"
    "    Frequency that separates the two bands; it belongs to the upper one.";

// Inputs are float32 but every result here is float64, as the signatures state.
void bind_utils(nb::module_& m) {
    // One kurtosis value per row of data.
    m.def(
        "kurt", [](const matrix_arg& data) { return to_numpy(kurt(borrow(data))); }, nb::arg("data"),
        nb::sig("def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        kurt_doc);
    // num is unsigned, so a negative Python int is rejected at the argument conversion.
    m.def(
        "time_index",
        [](double tzero, double delta_t, std::uint64_t num) { return to_numpy(time_index(tzero, delta_t, num)); },
        nb::arg("tzero"), nb::arg("delta_t"), nb::arg("num"),
        nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]"),
        time_index_doc);
    // The one signal arrives as a one-dimensional float32 array and is copied.
    m.def(
        "fft_spec",
        [](const vector_arg& scan, double d) {
            const std::vector<float> signal = copy_of(scan);
            // The span points into the local copy, which outlives the fft_spec call.
            fft_spec_result r = fft_spec(std::span<const float>(signal), d);
            // Magnitude and frequency vectors are moved into numpy arrays and returned as a
            // two-element tuple.
            nb::object magnitude = to_numpy(std::move(r.magnitude));
            nb::object freqs = to_numpy(std::move(r.freqs));
            return nb::make_tuple(magnitude, freqs);
        },
        nb::arg("scan"), nb::arg("d") = 1.0,
        nb::sig("def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
        fft_spec_doc);
    // base defaults to 2.0; the docstring notes that 2 gives bits.
    m.def(
        "spectral_entropy",
        [](const matrix_arg& psd, double base) { return to_numpy(spectral_entropy(borrow(psd), base)); },
        nb::arg("psd"), nb::arg("base") = 2.0,
        nb::sig("def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        spectral_entropy_doc);
    m.def(
        "spectral_flatness", [](const matrix_arg& psd) { return to_numpy(spectral_flatness(borrow(psd))); },
        nb::arg("psd"),
        nb::sig("def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        spectral_flatness_doc);
    // freqs is copied into a local vector while psd is read in place. Both stay alive for the
    // duration of the core call.
    m.def(
        "spectral_centroid",
        [](const vector_arg& freqs, const matrix_arg& psd) {
            const std::vector<float> f = copy_of(freqs);
            return to_numpy(spectral_centroid(std::span<const float>(f), borrow(psd)));
        },
        nb::arg("freqs"), nb::arg("psd"),
        nb::sig("def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], psd: "
                "numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        spectral_centroid_doc);
    // Same argument handling as spectral_centroid, plus the band split value critical_freq.
    m.def(
        "spectral_energy_ratio",
        [](const vector_arg& freqs, const matrix_arg& psd, double critical_freq) {
            const std::vector<float> f = copy_of(freqs);
            return to_numpy(spectral_energy_ratio(std::span<const float>(f), borrow(psd), critical_freq));
        },
        nb::arg("freqs"), nb::arg("psd"), nb::arg("critical_freq"),
        nb::sig("def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], psd: "
                "numpy.typing.NDArray[numpy.float32], critical_freq: float) -> numpy.typing.NDArray[numpy.float64]"),
        spectral_energy_ratio_doc);
}

}  // namespace

// Each submodule is created and then filled, in the order preprocessing, utils, io. The io
// docstring is given inline instead of as a named constant.
void bind_submodules(nb::module_& m) {
    nb::module_ preprocessing = add_submodule(m, "preprocessing", preprocessing_doc);
    bind_preprocessing(preprocessing);
    nb::module_ utils = add_submodule(m, "utils", utils_doc);
    bind_utils(utils);
    nb::module_ io = add_submodule(m, "io", "Reading and writing .h5zeb / .h5zebd files.");
    bind_io(io);
}

}  // namespace tarvik::py
