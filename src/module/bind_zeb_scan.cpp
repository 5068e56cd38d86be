// ZEBScan: the class, its construction, properties, access to the A-scans,
// labels, copies and files.  Its images, transformations and spectral views
// are registered from bind_zeb_scan_analysis.cpp, in the order below.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "module/bind_zeb_scan.hpp"
#include "module/convert.hpp"
#include "module/numpy.hpp"
#include "module/registrars.hpp"
#include "module/sequence.hpp"
#include "module/views.hpp"
#include "tarvik/checked.hpp"
#include "tarvik/scan.hpp"

namespace tarvik::py {

namespace {

using scan_ref = nb::pointer_and_handle<zeb_scan>;

// Every out-of-range position ends here. nanobind turns std::out_of_range into IndexError, which
// is also the signal that stops Python's fallback iteration through __len__ and __getitem__.
[[noreturn]] void index_error() { throw std::out_of_range("scan index out of range"); }

// A writable view of `count` rows starting at `row` of the (loaded) signal matrix.
nb::object signal_rows(nb::handle owner, zeb_scan& s, std::size_t row, std::size_t count) {
    // Rows are stored back to back, so row r begins r * cols bytes into the block; with cols =
    // 500, row 3 starts at offset 1500. The view gets both the block's start and the first row's
    // address, with owner as its keeper. Nothing is checked here: the caller must have called
    // load() and made sure row + count does not pass the row count.
    auto& d = s.data;
    return views::view<std::int8_t>(owner, d.storage.data(), d.storage.data() + row * d.cols, {count, d.cols});
}

// Same addressing as signal_rows, but yields a one-dimensional array of cols samples. The caller
// checks the row and loads first.
nb::object signal_row(nb::handle owner, zeb_scan& s, std::size_t row) {
    auto& d = s.data;
    return views::view<std::int8_t>(owner, d.storage.data(), d.storage.data() + row * d.cols, {d.cols});
}

// Grid position -> flat row, checked against the header's grid and the matrix.
std::size_t grid_row(const zeb_scan& s, std::int64_t line, std::int64_t col) {
    // Grid positions do not wrap: a negative line or column is an error here, unlike the flat
    // integer index of __getitem__.
    if (line < 0 || col < 0 || line >= s.header.nlines || col >= s.header.scanspline) index_error();
    // A row beyond 64 bits lies beyond the signals as well.
    std::uint64_t row = 0;
    if (!checked_mul(static_cast<std::uint64_t>(line), static_cast<std::uint64_t>(s.header.scanspline), row) ||
        !checked_add(row, static_cast<std::uint64_t>(col), row) || row >= s.n_signals())
        index_error();
    return static_cast<std::size_t>(row);
}

// Shared by from_data and handler_from_data. The array becomes an int8 matrix, "data" naming it in
// conversion errors. The caller's header and labels are copied, never moved from, and everything
// is then moved into zeb_scan::from_data. A null labels pointer, from None, leaves the labels
// empty so the core decides the default.
zeb_scan scan_from_data(nb::handle data, const zeb_header& header, nb::handle starts, const zeb_labels* labels) {
    array2d<std::int8_t> matrix = int8_matrix(data, "data");
    auto st = starts_from_python(starts, "from_data");
    zeb_header h(header);
    std::optional<zeb_labels> l;
    if (labels) l = *labels;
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

void def_construction(scan_class& cls) {
    // An empty scan, for callers that fill it later, for example through _assign or _load_file.
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](zeb_scan* self, const path_arg& path, bool mmap) {
            // nanobind hands a custom __init__ uninitialised storage, so the scan is built in
            // place with placement new rather than assigned.
            const std::string name = path.path().native();
            new (self) zeb_scan(name, mmap);
        },
        nb::arg("path"), nb::arg("mmap") = false, init_doc);
    cls.def_static(
        "from_file", [](const path_arg& path, bool mmap) { return zeb_scan::from_file(path.path(), mmap); },
        nb::arg("path"), nb::arg("mmap") = false, from_file_doc);
    // .none() lets None through: starts arrives as a None handle and zeblabels as a null pointer.
    cls.def_static("from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                   nb::arg("starts").none() = nb::none(), nb::arg("zeblabels").none() = nb::none(),
                   nb::sig("def from_data(data: numpy.typing.NDArray[numpy.int8], header: ZEBHeader, starts: "
                           "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
                           "zeblabels: ZEBLabels | None = None) -> ZEBScan"),
                   from_data_doc);
    // Binds the same function as from_data under a second name, with its own docstring.
    cls.def_static("handler_from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                   nb::arg("starts").none() = nb::none(), nb::arg("zeblabels").none() = nb::none(),
                   nb::sig("def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: ZEBHeader, "
                           "starts: numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = "
                           "None, zeblabels: ZEBLabels | None = None) -> ZEBScan"),
                   handler_from_data_doc);
}

// The scan's own members: signals, header, labels and start indices.
void def_contents(scan_class& cls) {
    // load() runs before the view is taken, so a lazily opened scan has its signals in storage.
    // The view spans every row of the matrix, and the scan handle is its owner, which keeps the
    // scan alive while the array is in use.
    cls.def_prop_ro(
        "data",
        [](scan_ref self) {
            self.p->load();
            return signal_rows(self.h, *self.p, 0, self.p->data.rows);
        },
        nb::for_getter(nb::sig("def data(self) -> numpy.ndarray[dtype=int8]")),
        "Signal data as an (n_signals, scanlen) int8 array.");
    // The getter returns the scan's own header under reference_internal, so edits to the returned
    // object change this scan, and the scan stays alive while the object does. The setter stores a
    // copy, so later edits to the assigned object do not reach the scan.
    cls.def_prop_rw(
        "header", [](zeb_scan& s) -> zeb_header& { return s.header; },
        [](zeb_scan& s, const zeb_header& h) {
            zeb_header copy(h);
            s.header = std::move(copy);
        },
        nb::for_getter(nb::rv_policy::reference_internal), "The acquisition header.");
    // Both vectors are copied before the guard is taken, so a failing copy leaves the labels
    // untouched. The guard lets label arrays handed out earlier keep the block they show. Commit
    // comes only after both members are replaced.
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
    // A live view of the label vector, with the vector's start as both base and first element; an
    // empty vector gives a zero-length array.
    cls.def_prop_ro(
        "labels",
        [](scan_ref self) {
            auto& v = self.p->labels.labels;
            return views::view<std::int8_t>(self.h, v.data(), v.data(), {v.size()});
        },
        nb::for_getter(nb::sig("def labels(self) -> numpy.ndarray[dtype=int8]")),
        "Per-scan label values as an int8 array.");
    cls.def_prop_ro(
        "label_names", [](const zeb_scan& s) { return decoded_list(s.labels.label_names, "label_names"); },
        "The list of class label names.");
    // The getter hands out a fresh copy, so writing into the returned array does not change the
    // scan; reassigning the property does. Without starts it returns None. The setter accepts None
    // and passes it on to starts_from_python.
    cls.def_prop_rw(
        "starts",
        [](const zeb_scan& s) -> nb::object {
            if (!s.starts) return nb::none();
            return to_numpy(std::vector<std::int32_t>(*s.starts));
        },
        [](zeb_scan& s, nb::handle value) { s.starts = starts_from_python(value, "starts"); },
        nb::for_getter(nb::sig("def starts(self) -> numpy.ndarray[dtype=int32] | None")),
        nb::for_setter(nb::arg("value").none()), "Per-scan start indices (int32) or None; -1 marks an unaligned scan.");
}

// The time axis, the state of the source and the header's grid.
void def_source_and_grid(scan_class& cls) {
    cls.def_prop_ro(
        // A property getter would export with the reference-internal policy,
        // which a capsule-owned array refuses; cast it here instead.
        "timescale", [](const zeb_scan& s) -> nb::object { return to_numpy(s.time(std::nullopt)); },
        nb::for_getter(nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]")),
        "Time axis in ns for the full scan length.");
    cls.def_prop_ro(
        "downsample_factor", [](const zeb_scan& s) { return s.header.downsample_factor; },
        "Downsampling factor of the acquisition.");
    // The stored name is the bytes the file system saw, shown as os.fsdecode shows them.
    cls.def_prop_rw(
        "path", [](const zeb_scan& s) { return fs_str(s.path); },
        [](zeb_scan& s, const path_arg& value) { s.path = value.bytes(); },
        "Source file path (empty if built from data).");
    // Reports only whether the scan is still lazy; no access to the signals happens here.
    cls.def_prop_ro(
        "loaded", [](const zeb_scan& s) { return !s.lazy; },
        "Whether the signal data has been loaded into memory (mmap mode).");
    cls.def("load", &zeb_scan::load, "Load the signal data into memory (mmap mode).");
    cls.def_prop_ro(
        "nlines", [](const zeb_scan& s) { return s.header.nlines; }, "Number of grid lines (rows).");
    // Same value as nlines, read from the header.
    cls.def_prop_ro(
        "rows", [](const zeb_scan& s) { return s.header.nlines; },
        "Number of grid lines (rows), identical to ``nlines``.");
    cls.def_prop_ro(
        "cols", [](const zeb_scan& s) { return s.header.scanspline; }, "Number of scans per line (grid columns).");
    cls.def_prop_ro(
        "scanlen", [](const zeb_scan& s) { return s.header.scanlen; }, "Samples per A-scan.");
    cls.def_prop_ro(
        "samplerate", [](const zeb_scan& s) { return s.header.samplerate; }, "Sampling rate in MHz.");
    // Taken from the header, not from the signal matrix; len() counts the matrix rows instead.
    cls.def_prop_ro(
        "shape", [](const zeb_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); },
        "Grid shape as ``(nlines, cols)``.");
    cls.def("__len__", [](const zeb_scan& s) -> std::uint64_t { return s.n_signals(); });
}

// Single A-scans and runs of them, by flat index, slice or grid position.
void def_access(scan_class& cls) {
    // A negative index counts from the end: with 10 signals, -1 becomes 9, and -11 becomes -1 and
    // fails. The bound is checked before load(), so a bad index never triggers loading.
    cls.def("__getitem__", [](scan_ref self, strict_int<std::int64_t> position) {
        std::int64_t index = position.value;
        const auto n = static_cast<std::int64_t>(self.p->n_signals());
        if (index < 0) index += n;
        if (index < 0 || index >= n) index_error();
        self.p->load();
        return signal_row(self.h, *self.p, static_cast<std::size_t>(index));
    });
    // slice.compute applies Python's slice rules for n rows. An empty slice and a step of 1 give
    // live views into the matrix. Any other step, negative ones included, gathers the rows into a
    // new array that edits cannot carry back. With n = 10, slice(8, None, -3) gives start 8, step
    // -3, count 3, hence rows 8, 5 and 2. The signed arithmetic keeps negative steps correct.
    cls.def(
        "__getitem__",
        [](scan_ref self, nb::slice slice) -> nb::object {
            const auto n = self.p->n_signals();
            auto [start, stop, step, count] = slice.compute(n);
            self.p->load();
            auto& d = self.p->data;
            if (count == 0) return signal_rows(self.h, *self.p, 0, 0);
            if (step == 1) return signal_rows(self.h, *self.p, start, count);
            array2d<std::int8_t> out(count, d.cols);
            for (std::size_t i = 0; i < count; ++i) {
                const auto row =
                    static_cast<std::size_t>(static_cast<Py_ssize_t>(start) + static_cast<Py_ssize_t>(i) * step);
                std::copy_n(d.row(row), d.cols, out.row(i));
            }
            return to_numpy(std::move(out));
        },
        nb::keep_alive<0, 1>());
    // A (line, col) pair is checked by grid_row against the header's grid and the matrix before
    // any loading.
    cls.def(
        "__getitem__",
        [](scan_ref self, std::pair<strict_int<std::int64_t>, strict_int<std::int64_t>> pos) {
            const std::size_t row = grid_row(*self.p, pos.first.value, pos.second.value);
            self.p->load();
            return signal_row(self.h, *self.p, row);
        },
        nb::sig("def __getitem__(self, arg: tuple[int, int], /) -> numpy.ndarray[dtype=int8]"));
    // The index is unsigned, so there is no counting from the end here, unlike the integer form of
    // __getitem__.
    cls.def("scan", [](scan_ref self, strict_int<std::uint64_t> index) {
        if (index.value >= self.p->n_signals()) index_error();
        self.p->load();
        return signal_row(self.h, *self.p, static_cast<std::size_t>(index.value));
    });
    // Same path as the tuple form of __getitem__.
    cls.def("scan", [](scan_ref self, strict_int<std::int64_t> line, strict_int<std::int64_t> col) {
        const std::size_t row = grid_row(*self.p, line.value, col.value);
        self.p->load();
        return signal_row(self.h, *self.p, row);
    });
}

void def_time_and_hash(scan_class& cls) {
    cls.def(
        "time",
        [](const zeb_scan& s, std::optional<strict_int<std::uint64_t>> index) {
            // None asks the core for the full time axis; an index asks for that A-scan's axis.
            return to_numpy(s.time(index ? std::optional<std::uint64_t>(index->value) : std::nullopt));
        },
        nb::arg("index").none() = nb::none(),
        nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
        "Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by its start).");
    cls.def_prop_ro(
        "samplespacing", [](const zeb_scan& s) { return 1e3 / s.header.samplerate; },
        "Time between two samples in ns.");
    cls.def(
        "header_hash", [](const zeb_scan& s) { return s.header.hash(); }, "Stable hash of the header.");
}

void def_set_labels(scan_class& cls) {
    cls.def(
        "set_labels",
        [](zeb_scan& s, const label_values_arg& labels, const checked_sequence<std::string>& label_names) {
            // A failed conversion raises before any state changes.
            auto values = int8_values(labels.obj, 1, "labels");
            if (!values) raise_cast_failure();
            std::vector<std::string> names = label_names.to_vector();
            // The guard lets label arrays handed out earlier keep the old block; it is committed
            // only when set_labels returns normally.
            views::replacing<std::int8_t> guard(s.labels.labels);
            s.set_labels(std::move(values->values), std::move(names));
            guard.commit();
        },
        nb::arg("labels"), nb::arg("label_names") = nb::list(),
        nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                "collections.abc.Sequence[str] = []) -> None"),
        set_labels_doc);
}

void def_copies_and_files(scan_class& cls) {
    cls.def(
        "to_h5zeb", [](zeb_scan& s, const path_arg& path) { s.to_h5zeb(path.path()); },
        "Write the scan (data, header, labels, starts) to a .h5zeb file.");
    cls.def(
        "copy", [](zeb_scan& s) { return s.copy(); }, "Return a deep copy of the scan.");
    // Assigning a scan to itself returns at once, so it never passes through the guards.
    cls.def("_assign", [](zeb_scan& s, zeb_scan& other) {
        if (&s == &other) return;
        replacing_signals_and_labels(s, [&] { s.assign(other); });
    });
    cls.def("_load_file", [](zeb_scan& s, const path_arg& path) {
        // The file is read fully, not memory-mapped, before the guards are taken, so a failed read
        // leaves this scan as it was. Only then is it moved in.
        zeb_scan loaded = zeb_scan::from_file(path.path(), false);
        replacing_signals_and_labels(s, [&] { s = std::move(loaded); });
    });
}

}  // namespace

void bind_zeb_scan(nb::module_& m) {
    // Members are registered in this order, with the analysis groups placed between the groups of
    // this file; the order gives the class's member order.
    scan_class cls(m, "ZEBScan", class_doc);
    def_construction(cls);
    def_contents(cls);
    def_source_and_grid(cls);
    def_access(cls);
    def_time_and_hash(cls);
    def_scan_images(cls);
    def_set_labels(cls);
    def_scan_resampling(cls);
    def_scan_orientation(cls);
    def_scan_selections(cls);
    def_scan_spectra(cls);
    def_copies_and_files(cls);
}

}  // namespace tarvik::py
