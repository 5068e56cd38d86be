// ZEBScan: construction, properties, access to the A-scans of one scan, and
// its transformations, images and spectral views.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "module/convert.hpp"
#include "module/numpy.hpp"
#include "module/registrars.hpp"
#include "module/sequence.hpp"
#include "module/views.hpp"
#include "tarvik/scan.hpp"

namespace tarvik::py {

namespace {

using scan_ref = nb::pointer_and_handle<zeb_scan>;

[[noreturn]] void index_error() { throw std::out_of_range("scan index out of range"); }

// A writable view of `count` rows starting at `row` of the (loaded) signal matrix.
nb::object signal_rows(nb::handle owner, zeb_scan& s, std::size_t row, std::size_t count) {
    auto& d = s.data;
    return views::view<std::int8_t>(owner, d.storage.data(), d.storage.data() + row * d.cols, {count, d.cols});
}

nb::object signal_row(nb::handle owner, zeb_scan& s, std::size_t row) {
    auto& d = s.data;
    return views::view<std::int8_t>(owner, d.storage.data(), d.storage.data() + row * d.cols, {d.cols});
}

// Grid position -> flat row, checked against the header's grid and the matrix.
std::size_t grid_row(const zeb_scan& s, std::int64_t line, std::int64_t col) {
    if (line < 0 || col < 0 || line >= s.header.nlines || col >= s.header.scanspline) index_error();
    // line < nlines and col < scanspline, so the product fits in 128 bits.
    const unsigned __int128 row =
        static_cast<unsigned __int128>(line) * static_cast<std::uint64_t>(s.header.scanspline) +
        static_cast<std::uint64_t>(col);
    if (row >= s.n_signals()) index_error();
    return static_cast<std::size_t>(row);
}

std::optional<std::vector<std::int32_t>> starts_from_python(nb::handle obj, const char* what) {
    if (obj.is_none()) return std::nullopt;
    auto v = int32_values(obj);
    if (!v) throw nb::type_error((std::string(what) + ": starts must be None or a sequence of int32 values").c_str());
    return v;
}

zeb_scan scan_from_data(nb::handle data, const zeb_header& header, nb::handle starts, const zeb_labels* labels) {
    auto values = int8_values<array2d<std::int8_t>::storage_type>(data, 2, "data");
    if (!values) throw nb::type_error("data must be a two-dimensional int8 array");
    auto st = starts_from_python(starts, "from_data");
    zeb_header h(header);
    std::optional<zeb_labels> l;
    if (labels) l = *labels;
    array2d<std::int8_t> matrix(values->shape[0], values->shape[1]);
    matrix.storage = std::move(values->values);
    return zeb_scan::from_data(std::move(matrix), std::move(h), std::move(st), std::move(l));
}

const char* class_doc =
    "A single ZEB acquisition: a rectangular grid of int8 A-scans together with its header, labels and "
    "optional per-scan start indices.\n"
    "\n"
    "``data`` is a zero-copy numpy view of the scan's own native buffer, of shape (nlines * cols, scanlen).\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "data : ndarray (int8)\n"
    "    Signal matrix, shape (nlines * cols, scanlen).\n"
    "header : ZEBHeader\n"
    "    Acquisition metadata.\n"
    "zeblabels : ZEBLabels\n"
    "    Per-scan labels and their names.\n"
    "starts : ndarray (int32) or None\n"
    "    Per-scan start indices; -1 marks an unaligned scan.\n"
    "path : str\n"
    "    Source file path (empty when built from data).";

const char* init_doc =
    "Load a ZEB scan from a .h5zeb file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path to a .h5zeb file.\n"
    "mmap : bool, optional\n"
    "    With True the signal data stays on disk until first accessed (lazy loading).  In-memory operations "
    "require the data to be loaded.";

const char* from_file_doc =
    "Load a ZEB scan from a .h5zeb file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path to a .h5zeb file.\n"
    "mmap : bool, optional\n"
    "    Keep the signal data on disk until first accessed (lazy loading).";

const char* from_data_doc =
    "Build a scan from an int8 signal array and a header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals of shape (nlines * cols, scanlen).\n"
    "header : ZEBHeader\n"
    "    Acquisition header; ``nlines * scanspline`` must match ``data.shape[0]`` and ``scanlen`` "
    "``data.shape[1]``.\n"
    "starts : numpy.ndarray or Sequence[int], optional\n"
    "    Per-scan start indices; -1 marks an unaligned scan.\n"
    "zeblabels : ZEBLabels, optional\n"
    "    Per-scan labels; unlabeled when omitted.";

const char* handler_from_data_doc =
    "Create a new scan from data and header, without loading from file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals of shape (nlines * cols, scanlen).\n"
    "header : ZEBHeader\n"
    "    Acquisition header.\n"
    "starts : numpy.ndarray or Sequence[int], optional\n"
    "    Per-scan start indices; -1 marks an unaligned scan.\n"
    "zeblabels : ZEBLabels, optional\n"
    "    Per-scan labels; unlabeled when omitted.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ZEBScan\n"
    "    The new scan.";

const char* set_labels_doc =
    "Set the per-scan labels.\n"
    "\n"
    "``labels`` is an int8 array of length nlines * cols; label 0 is reserved for 'healthy' and -1 for "
    "'unlabeled'.  ``label_names`` maps each label value to its name.";

// Members that may install a new signal matrix (and label vector) open these
// guards first, so views taken earlier keep the block they show.
template <typename F>
void replacing_signals(zeb_scan& s, F&& change) {
    views::replacing<std::int8_t> data_guard(s.data.storage);
    change();
    data_guard.commit();
}

template <typename F>
void replacing_signals_and_labels(zeb_scan& s, F&& change) {
    views::replacing<std::int8_t> data_guard(s.data.storage);
    views::replacing<std::int8_t> label_guard(s.labels.labels);
    change();
    data_guard.commit();
    label_guard.commit();
}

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
    std::string o(orientation);
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (o == "y") return mirror_axis::y;
    if (o == "x") return mirror_axis::x;
    throw std::invalid_argument("orientation must be 'x' or 'y'");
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

void bind_zeb_scan(nb::module_& m) {
    nb::class_<zeb_scan> cls(m, "ZEBScan", class_doc);

    cls.def(nb::init<>());
    cls.def(
        "__init__", [](zeb_scan* self, const std::string& path, bool mmap) { new (self) zeb_scan(path, mmap); },
        nb::arg("path"), nb::arg("mmap") = false, init_doc);
    cls.def_static(
        "from_file",
        [](const std::string& path, bool mmap) { return zeb_scan::from_file(std::filesystem::path(path), mmap); },
        nb::arg("path"), nb::arg("mmap") = false, from_file_doc);
    cls.def_static("from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                   nb::arg("starts").none() = nb::none(), nb::arg("zeblabels").none() = nb::none(),
                   nb::sig("def from_data(data: numpy.typing.NDArray[numpy.int8], header: ZEBHeader, starts: "
                           "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
                           "zeblabels: ZEBLabels | None = None) -> ZEBScan"),
                   from_data_doc);
    cls.def_static("handler_from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                   nb::arg("starts").none() = nb::none(), nb::arg("zeblabels").none() = nb::none(),
                   nb::sig("def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: ZEBHeader, "
                           "starts: numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = "
                           "None, zeblabels: ZEBLabels | None = None) -> ZEBScan"),
                   handler_from_data_doc);

    cls.def_prop_ro(
        "data",
        [](scan_ref self) {
            self.p->load();
            return signal_rows(self.h, *self.p, 0, self.p->data.rows);
        },
        nb::for_getter(nb::sig("def data(self) -> numpy.ndarray[dtype=int8]")),
        "Signal data as an (n_signals, scanlen) int8 array.");
    cls.def_prop_rw(
        "header", [](zeb_scan& s) -> zeb_header& { return s.header; },
        [](zeb_scan& s, const zeb_header& h) {
            zeb_header copy(h);
            s.header = std::move(copy);
        },
        nb::for_getter(nb::rv_policy::reference_internal), "The acquisition header.");
    cls.def_prop_rw(
        "zeblabels", [](zeb_scan& s) -> zeb_labels& { return s.labels; },
        [](zeb_scan& s, const zeb_labels& value) {
            std::vector<std::int8_t> values(value.labels);
            std::vector<std::string> names(value.label_names);
            views::replacing<std::int8_t> guard(s.labels.labels);
            s.labels.labels = std::move(values);
            s.labels.label_names = std::move(names);
            guard.commit();
        },
        nb::for_getter(nb::rv_policy::reference_internal), "The scan's labels.");
    cls.def_prop_ro(
        "labels",
        [](scan_ref self) {
            auto& v = self.p->labels.labels;
            return views::view<std::int8_t>(self.h, v.data(), v.data(), {v.size()});
        },
        nb::for_getter(nb::sig("def labels(self) -> numpy.ndarray[dtype=int8]")),
        "Per-scan label values as an int8 array.");
    cls.def_prop_ro(
        "label_names", [](const zeb_scan& s) { return s.labels.label_names; }, "The list of class label names.");
    cls.def_prop_rw(
        "starts",
        [](const zeb_scan& s) -> nb::object {
            if (!s.starts) return nb::none();
            return nb::cast(to_numpy(std::vector<std::int32_t>(*s.starts)));
        },
        [](zeb_scan& s, nb::handle value) { s.starts = starts_from_python(value, "starts"); },
        nb::for_getter(nb::sig("def starts(self) -> numpy.ndarray[dtype=int32] | None")),
        nb::for_setter(nb::arg("value").none()),
        "Per-scan start indices (int32) or None; -1 marks an unaligned scan.");
    cls.def_prop_ro(
        // A property getter would export with the reference-internal policy,
        // which a capsule-owned array refuses; cast it here instead.
        "timescale", [](const zeb_scan& s) -> nb::object { return nb::cast(to_numpy(s.time(std::nullopt))); },
        nb::for_getter(nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]")),
        "Time axis in ns for the full scan length.");
    cls.def_prop_ro(
        "downsample_factor", [](const zeb_scan& s) { return s.header.downsample_factor; },
        "Downsampling factor of the acquisition.");
    cls.def_rw("path", &zeb_scan::path, "Source file path (empty if built from data).");
    cls.def_prop_ro(
        "loaded", [](const zeb_scan& s) { return !s.lazy; },
        "Whether the signal data has been loaded into memory (mmap mode).");
    cls.def("load", &zeb_scan::load, "Load the signal data into memory (mmap mode).");
    cls.def_prop_ro(
        "nlines", [](const zeb_scan& s) { return s.header.nlines; }, "Number of grid lines (rows).");
    cls.def_prop_ro(
        "rows", [](const zeb_scan& s) { return s.header.nlines; },
        "Number of grid lines (rows), identical to ``nlines``.");
    cls.def_prop_ro(
        "cols", [](const zeb_scan& s) { return s.header.scanspline; }, "Number of scans per line (grid columns).");
    cls.def_prop_ro(
        "scanlen", [](const zeb_scan& s) { return s.header.scanlen; }, "Samples per A-scan.");
    cls.def_prop_ro(
        "samplerate", [](const zeb_scan& s) { return s.header.samplerate; }, "Sampling rate in MHz.");
    cls.def_prop_ro(
        "shape", [](const zeb_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); },
        "Grid shape as ``(nlines, cols)``.");
    cls.def("__len__", [](const zeb_scan& s) -> std::uint64_t { return s.n_signals(); });

    cls.def("__getitem__", [](scan_ref self, std::int64_t index) {
        const auto n = static_cast<std::int64_t>(self.p->n_signals());
        if (index < 0) index += n;
        if (index < 0 || index >= n) index_error();
        self.p->load();
        return signal_row(self.h, *self.p, static_cast<std::size_t>(index));
    });
    cls.def("__getitem__", [](scan_ref self, nb::slice slice) -> nb::object {
        const auto n = self.p->n_signals();
        auto [start, stop, step, count] = slice.compute(n);
        (void) stop;
        self.p->load();
        auto& d = self.p->data;
        if (count == 0) return signal_rows(self.h, *self.p, 0, 0);
        if (step == 1) return signal_rows(self.h, *self.p, start, count);
        array2d<std::int8_t> out(count, d.cols);
        for (std::size_t i = 0; i < count; ++i) {
            const auto row = static_cast<std::size_t>(static_cast<Py_ssize_t>(start) + static_cast<Py_ssize_t>(i) * step);
            std::copy_n(d.row(row), d.cols, out.row(i));
        }
        return to_numpy(std::move(out));
    }, nb::keep_alive<0, 1>());
    cls.def(
        "__getitem__",
        [](scan_ref self, std::pair<std::int64_t, std::int64_t> pos) {
            const std::size_t row = grid_row(*self.p, pos.first, pos.second);
            self.p->load();
            return signal_row(self.h, *self.p, row);
        },
        nb::sig("def __getitem__(self, arg: tuple[int, int], /) -> numpy.ndarray[dtype=int8]"));
    cls.def("scan", [](scan_ref self, std::uint64_t index) {
        if (index >= self.p->n_signals()) index_error();
        self.p->load();
        return signal_row(self.h, *self.p, static_cast<std::size_t>(index));
    });
    cls.def("scan", [](scan_ref self, std::int64_t line, std::int64_t col) {
        const std::size_t row = grid_row(*self.p, line, col);
        self.p->load();
        return signal_row(self.h, *self.p, row);
    });

    cls.def(
        "time", [](const zeb_scan& s, std::optional<std::uint64_t> index) { return to_numpy(s.time(index)); },
        nb::arg("index").none() = nb::none(),
        nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
        "Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by its start).");
    cls.def_prop_ro(
        "samplespacing", [](const zeb_scan& s) { return 1e3 / s.header.samplerate; },
        "Time between two samples in ns.");
    cls.def(
        "header_hash", [](const zeb_scan& s) { return s.header.hash(); }, "Stable hash of the header.");

    cls.def(
        "image",
        [](zeb_scan& s, const std::string& mode) -> nb::object {
            if (mode == "absmax") return to_numpy(s.image_absmax());
            if (mode == "power") return to_numpy(s.image_power());
            if (mode == "max") return to_numpy(s.image_max());
            throw std::invalid_argument("Unsupported image type: " + mode);
        },
        nb::arg("mode"),
        nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                "numpy.typing.NDArray[numpy.int8]"),
        image_doc);
    cls.def(
        "normalized_data", [](zeb_scan& s) { return to_numpy(s.normalized_data()); },
        nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"), normalized_data_doc);
    cls.def(
        "set_labels",
        [](zeb_scan& s, nb::handle labels, const checked_sequence<std::string>& label_names) {
            auto values = int8_values(labels, 1, "labels");
            if (!values) raise_cast_failure();
            std::vector<std::string> names = label_names.to_vector();
            views::replacing<std::int8_t> guard(s.labels.labels);
            s.set_labels(std::move(values->values), std::move(names));
            guard.commit();
        },
        nb::arg("labels"), nb::arg("label_names") = nb::list(),
        nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                "collections.abc.Sequence[str] = []) -> None"),
        set_labels_doc);

    cls.def(
        "_downsample",
        [](zeb_scan& s, std::uint64_t factor, const std::string& mode) {
            const downsample_mode m = strict_downsample_mode(mode);
            replacing_signals(s, [&] { s.downsample(factor, m); });
        },
        nb::arg("factor"), nb::arg("mode") = "decimate", downsample_doc);
    cls.def(
        "_downsampled",
        [](zeb_scan& s, std::uint64_t factor, const std::string& mode) {
            return s.downsampled(factor, lenient_downsample_mode(mode));
        },
        nb::arg("factor"), nb::arg("mode") = "decimate", downsampled_doc);
    cls.def(
        "_rotate",
        [](zeb_scan& s, std::int32_t degrees) { replacing_signals_and_labels(s, [&] { s.rotate(degrees); }); },
        nb::arg("degrees"), rotate_doc);
    cls.def(
        "_rotated", [](zeb_scan& s, std::int32_t degrees) { return s.rotated(degrees); }, nb::arg("degrees"),
        rotated_doc);
    cls.def(
        "_mirror",
        [](zeb_scan& s, const std::string& orientation) {
            const mirror_axis axis = parse_orientation(orientation);
            replacing_signals_and_labels(s, [&] { s.mirror(axis); });
        },
        nb::arg("orientation"), mirror_doc);
    cls.def(
        "_mirrored",
        [](zeb_scan& s, const std::string& orientation) { return s.mirrored(parse_orientation(orientation)); },
        nb::arg("orientation"), mirrored_doc);
    cls.def(
        "_rectangle_select",
        [](zeb_scan& s, std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
           std::int64_t col_end) { return s.rectangle_select(line_start, line_end, col_start, col_end); },
        nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"),
        rectangle_select_doc);
    cls.def(
        "_rectangle_select_ip",
        [](zeb_scan& s, std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
           std::int64_t col_end) {
            replacing_signals_and_labels(s, [&] { s.rectangle_select_ip(line_start, line_end, col_start, col_end); });
        },
        nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"),
        rectangle_select_ip_doc);
    cls.def(
        "_time_range_select",
        [](zeb_scan& s, double start_time, double end_time) { return s.time_range_select(start_time, end_time); },
        nb::arg("start_time"), nb::arg("end_time"), time_range_select_doc);
    cls.def(
        "_time_range_select_ip",
        [](zeb_scan& s, double start_time, double end_time) {
            replacing_signals_and_labels(s, [&] { s.time_range_select_ip(start_time, end_time); });
        },
        nb::arg("start_time"), nb::arg("end_time"), time_range_select_ip_doc);
    cls.def(
        "_zgate_copy", [](zeb_scan& s, double threshold, std::int64_t length) { return s.zgate_copy(threshold, length); },
        nb::arg("threshold") = 0.2, nb::arg("length") = 2000, zgate_copy_doc);
    cls.def(
        "_zgate_ip",
        [](zeb_scan& s, double threshold, std::int64_t length) {
            replacing_signals(s, [&] { s.zgate_ip(threshold, length); });
        },
        nb::arg("threshold"), nb::arg("length"), zgate_ip_doc);
    cls.def(
        "_compute_stft",
        [](zeb_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
            stft_result r = s.compute_stft(nperseg, noverlap);
            nb::object freqs = nb::cast(to_numpy(std::move(r.freqs)));
            nb::object time = nb::cast(to_numpy(std::move(r.time)));
            nb::object zxx = to_numpy(std::move(r.zxx));
            return nb::make_tuple(freqs, time, zxx);
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
        nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                "numpy.typing.NDArray[numpy.complex64]]"),
        compute_stft_doc);
    cls.def(
        "psd",
        [](zeb_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
            psd_result r = s.psd(nperseg, noverlap);
            nb::object freqs = nb::cast(to_numpy(std::move(r.freqs)));
            nb::object psd = to_numpy(std::move(r.psd));
            return nb::make_tuple(freqs, psd);
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
        nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
        psd_doc);
    cls.def(
        "power_spectrogram",
        [](zeb_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
            spectrogram_result r = s.power_spectrogram(nperseg, noverlap);
            nb::object freqs = nb::cast(to_numpy(std::move(r.freqs)));
            nb::object time = nb::cast(to_numpy(std::move(r.time)));
            nb::object sxx = to_numpy(std::move(r.sxx));
            return nb::make_tuple(freqs, time, sxx);
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
        nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                "numpy.typing.NDArray[numpy.float32]]"),
        power_spectrogram_doc);
    cls.def(
        "to_h5zeb", [](zeb_scan& s, const std::string& path) { s.to_h5zeb(std::filesystem::path(path)); },
        "Write the scan (data, header, labels, starts) to a .h5zeb file.");
    cls.def(
        "copy", [](zeb_scan& s) { return s.copy(); }, "Return a deep copy of the scan.");
    cls.def("_assign", [](zeb_scan& s, zeb_scan& other) {
        if (&s == &other) return;
        views::replacing<std::int8_t> data_guard(s.data.storage);
        views::replacing<std::int8_t> label_guard(s.labels.labels);
        s.assign(other);
        data_guard.commit();
        label_guard.commit();
    });
    cls.def("_load_file", [](zeb_scan& s, const std::string& path) {
        zeb_scan loaded = zeb_scan::from_file(std::filesystem::path(path), false);
        views::replacing<std::int8_t> data_guard(s.data.storage);
        views::replacing<std::int8_t> label_guard(s.labels.labels);
        s = std::move(loaded);
        data_guard.commit();
        label_guard.commit();
    });
}

}  // namespace tarvik::py
