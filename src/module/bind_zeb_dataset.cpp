// ZEBDataset: a pooled set of scans with its tables, indices, preprocessing,
// cube views and label operations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "module/convert.hpp"
#include "module/label_args.hpp"
#include "module/numpy.hpp"
#include "module/registrars.hpp"
#include "module/sequence.hpp"
#include "module/views.hpp"
#include "tarvik/dataset.hpp"
#include "tarvik/h5zebd.hpp"

namespace tarvik::py {

namespace {

using dataset_ref = nb::pointer_and_handle<zeb_dataset>;
// Z and V take the float32 matrices that the preprocessing functions take.
using float_matrix = nb::ndarray<const float, nb::numpy, nb::ndim<2>, nb::c_contig>;
using matrix_arg = float32_input<float_matrix>;

// Passes a's storage pointer and its shape (rows, cols) to views::view together with owner, the
// Python handle of the dataset.
nb::object matrix_view(nb::handle owner, array2d<float>& a) {
    return views::view<float>(owner, a.storage.data(), a.storage.data(), {a.rows, a.cols});
}

// Returns None when the matrix is absent, otherwise a view built exactly as for X.
nb::object optional_matrix_view(nb::handle owner, std::optional<array2d<float>>& a) {
    if (!a) return nb::none();
    return matrix_view(owner, *a);
}

// Replaces (or with None removes) Z or V; the new matrix is a copy of the
// given array, so later changes to that array do not reach the dataset.
void assign_matrix(std::optional<array2d<float>>& member, const std::optional<matrix_arg>& arg) {
    // When arg is None, next stays empty, and moving it into member below removes the old matrix.
    std::optional<array2d<float>> next;
    if (arg) {
        const float_matrix value = arg->get();
        // Arrays on any device other than the CPU are refused with raise_cast_failure before
        // anything is allocated.
        if (value.device_type() != nb::device::cpu::value) raise_cast_failure();
        // Every element is written by the copy below.
        next = array2d<float>::uninitialized(value.shape(0), value.shape(1));
        // float_matrix is C-contiguous, so one block copy of size() floats fills the rows in
        // order. A zero-size array skips the copy, and its data pointer never reaches memcpy.
        if (value.size() != 0) std::memcpy(next->storage.data(), value.data(), value.size() * sizeof(float));
    } else if (!member) {
        // Removing a matrix that is already absent changes nothing, so the function returns before
        // any guard is made.
        return;
    }
    // Views of the old matrix keep showing its elements.
    std::optional<views::replacing<float>> guard;
    // A guard is only needed when an old matrix exists whose views must be handled.
    if (member) guard.emplace(member->storage);
    member = std::move(next);
    // commit runs only after the new matrix is in place, so a throw before this line leaves the
    // guard uncommitted.
    if (guard) guard->commit();
}

// Builds three parallel columns from spatial_records and joins them into a numpy recarray. Each
// call builds a fresh copy.
nb::object spatial_array(const zeb_dataset& d) {
    const std::vector<spatial_record> records = d.spatial_records();
    std::vector<std::int32_t> idx;
    std::vector<float> x, y;
    idx.reserve(records.size());
    x.reserve(records.size());
    y.reserve(records.size());
    for (const spatial_record& r : records) {
        idx.push_back(r.idx);
        x.push_back(r.x);
        y.push_back(r.y);
    }
    nb::module_ np = nb::module_::import_("numpy");
    nb::object columns = nb::make_tuple(to_numpy(std::move(idx)), to_numpy(std::move(x)), to_numpy(std::move(y)));
    // The names string sets the recarray field names in column order: idx, x then y.
    return np.attr("rec").attr("fromarrays")(columns, nb::arg("names") = "idx,x,y");
}

// Maps each cube index to nlines * cols. For example, a 20 by 30 cube counts 600 signals.
std::map<std::int32_t, std::int64_t> cube_counts(const zeb_dataset& d) {
    std::map<std::int32_t, std::int64_t> out;
    for (std::size_t i = 0; i < d.cube_shapes.size(); ++i) {
        const auto& [nlines, cols] = d.cube_shapes[i];
        // nlines is widened to int64 before the multiply, so a large cube shape cannot overflow
        // the count.
        out.emplace(static_cast<std::int32_t>(i), static_cast<std::int64_t>(nlines) * cols);
    }
    return out;
}

const char* class_doc =
    "Collection of ZEB A-scans pooled from one or more scan cubes, ready for batching, splitting, "
    "preprocessing and supervised or unsupervised learning.\n"
    "\n"
    "Signals are padded to a common length, spatial provenance is tracked per row, and labels are merged "
    "across cubes.  The dataset serializes as a single .h5zebd file.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "X : ndarray (float32)\n"
    "    Padded and concatenated signals of shape (num_samples, max_scanlen).\n"
    "spatial : recarray\n"
    "    Structured array with fields ``idx`` (source cube), ``x`` (column position in mm) and ``y`` (row "
    "position in mm).\n"
    "labels : ZEBLabels or None\n"
    "    Label metadata; None when unsupervised.\n"
    "Z : ndarray (float32) or None\n"
    "    Feature matrix built by ``transform``; None until set.\n"
    "V : ndarray (float32) or None\n"
    "    Optional per-sample coordinates for visualization; None until set.\n"
    "unsupervised : bool\n"
    "    When True there are no labels and batches yield ``(X, spatial)`` instead of ``(X, y, spatial)``.\n"
    "\n"
    "Call ``preprocess`` to apply filters or normalization, and ``transform`` to build ``Z``.";

const char* init_doc =
    "Build a dataset from a list of scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "handlers : sequence of ZEBScan\n"
    "    One or more scans providing data, headers and labels.\n"
    "pad_value : float, optional\n"
    "    Value used to pad shorter scans to the common length.\n"
    "unsupervised : bool or None, optional\n"
    "    When True labels are discarded; when False labels are required.  None (default) auto-detects: "
    "supervised only when all scans are labeled.";

const char* convert_doc =
    "Convert multiple .h5zeb files into a single .h5zebd file.\n"
    "\n"
    "Reads headers and labels from all files first to pre-size the output, then streams signal data one file "
    "at a time to bound memory usage.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_paths : sequence of str\n"
    "    Paths to source .h5zeb files.\n"
    "output_path : str\n"
    "    Destination .h5zebd path (must end with ``.h5zebd``).\n"
    "pad_value : float, optional\n"
    "    Value used to pad shorter signals to the common max length.\n"
    "unsupervised : bool or None, optional\n"
    "    If None, auto-detected from whether any cube is labeled.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ZEBDataset\n"
    "    The converted dataset, loaded from ``output_path``.";

const char* preprocess_doc =
    "Apply a preprocessing strategy to ``X`` in place.\n"
    "\n"
    "Supported strategies: 'lp', 'bp', 'normalize' (mode max/zscore/minmax), 'savgol', 'medfilt', 'gate', "
    "'detrend', 'envelope' or 'moving_average'.  Only the parameters relevant to the chosen strategy are used.";

// The getter copies train_indices into a new vector before to_numpy, which is why the docstring
// says in-place edits are lost.
const char* train_doc =
    "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not persisted.";
const char* test_doc =
    "Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy mutation is not persisted.";

}  // namespace

// Binds zeb_dataset as ZEBDataset, with its constructor, file methods, properties, cube getters
// and label operations.
void bind_zeb_dataset(nb::module_& m) {
    nb::class_<zeb_dataset> cls(m, "ZEBDataset", class_doc);

    // Under nanobind's __init__ form, self points at uninitialised storage for the new object.
    cls.def(
        "__init__",
        [](zeb_dataset* self, const checked_sequence<zeb_scan>& handlers, float pad_value,
           std::optional<bool> unsupervised) {
            // Copying loads lazily opened scans, which can fail: done here, not in a converter.
            std::vector<zeb_scan> scans = handlers.to_vector();
            // Placement new constructs the dataset inside the storage nanobind allocated for the
            // Python object.
            new (self) zeb_dataset(std::move(scans), pad_value, unsupervised);
        },
        nb::arg("handlers"), nb::arg("pad_value") = 0.0f, nb::arg("unsupervised").none() = nb::none(), init_doc);
    // Loads through zeb_dataset::load, so the result has every row in train_indices, an empty test
    // list and shuffled false.
    cls.def_static(
        "load", [](const path_arg& path) { return zeb_dataset::load(path.path()); }, nb::arg("path"),
        "Load a dataset from a .h5zebd file.");
    // Saves through zeb_dataset::save, which writes X, labels, the cube tables, scanlens,
    // unsupervised, Z and V to the .h5zebd file.
    cls.def(
        "save", [](const zeb_dataset& d, const path_arg& path) { d.save(path.path()); },
        "Save the dataset to a .h5zebd file.");
    cls.def(
        "copy", [](const zeb_dataset& d) { return d.copy(); }, "Return a deep copy of the dataset.");

    // dataset_ref carries both the C++ pointer and the Python handle, so the returned view is
    // given the dataset object as its owner.
    cls.def_prop_ro(
        "X", [](dataset_ref self) { return matrix_view(self.h, self.p->X); },
        nb::for_getter(nb::sig("def X(self) -> numpy.ndarray[dtype=float32]")),
        "Signal matrix (num_samples, maxlen) float32.");
    // reference_internal ties the returned labels object to the dataset. A null pointer reaches
    // Python as None.
    cls.def_prop_ro(
        "labels", [](zeb_dataset& d) -> zeb_labels* { return d.labels ? &*d.labels : nullptr; },
        nb::for_getter(nb::rv_policy::reference_internal),
        nb::for_getter(nb::sig("def labels(self) -> ZEBLabels | None")),
        "Merged labels, or None for unsupervised datasets.");
    // The setter takes an optional, so assigning None removes Z through assign_matrix.
    cls.def_prop_rw(
        "Z", [](dataset_ref self) { return optional_matrix_view(self.h, self.p->Z); },
        [](zeb_dataset& d, const std::optional<matrix_arg>& value) { assign_matrix(d.Z, value); },
        nb::for_getter(nb::sig("def Z(self) -> numpy.ndarray[dtype=float32] | None")),
        nb::for_setter(nb::arg("value").none()), "Transformed feature matrix (float32), or None.");
    // V follows the same view and assignment rules as Z.
    cls.def_prop_rw(
        "V", [](dataset_ref self) { return optional_matrix_view(self.h, self.p->V); },
        [](zeb_dataset& d, const std::optional<matrix_arg>& value) { assign_matrix(d.V, value); },
        nb::for_getter(nb::sig("def V(self) -> numpy.ndarray[dtype=float32] | None")),
        nb::for_setter(nb::arg("value").none()),
        "Optional extra per-sample vectors (num_samples, features) float32, or None.");
    cls.def_prop_ro(
        "unsupervised", [](const zeb_dataset& d) { return d.unsupervised; }, "Whether the dataset carries no labels.");
    cls.def_prop_ro(
        "pad_value", [](const zeb_dataset& d) { return static_cast<double>(d.pad_value); },
        "Value used to pad shorter scans.");
    cls.def_prop_ro(
        "num_samples", [](const zeb_dataset& d) { return d.X.rows; }, "Total number of signals across all cubes.");
    // Returns None until Z is set, otherwise Z's column count.
    cls.def_prop_ro(
        "num_features",
        [](const zeb_dataset& d) -> std::optional<std::size_t> {
            if (!d.Z) return std::nullopt;
            return d.Z->cols;
        },
        nb::for_getter(nb::sig("def num_features(self) -> int | None")),
        "Number of columns of ``Z``, or None if not set.");
    cls.def_prop_ro(
        "maxlen", [](const zeb_dataset& d) { return d.X.cols; }, "Common (padded) scan length of ``X``.");
    cls.def_prop_ro(
        "num_classes", [](const zeb_dataset& d) { return d.num_classes(); }, "Number of labeled classes.");
    cls.def_prop_ro(
        "cube_shapes", [](const zeb_dataset& d) { return d.cube_shapes; },
        "Spatial shape ``(nlines, cols)`` of each cube.");
    cls.def_prop_ro(
        "cube_resolutions", [](const zeb_dataset& d) { return d.cube_resolutions; },
        "Lateral resolution (um/pixel) of each cube.");
    cls.def_prop_ro(
        "scanlens", [](const zeb_dataset& d) { return d.scanlens; }, "Original scan length of each cube.");
    // The setter replaces the whole index vector; int64_values.to_vector is passed the property
    // name.
    cls.def_prop_rw(
        "train_indices", [](const zeb_dataset& d) { return to_numpy(std::vector<std::int64_t>(d.train_indices)); },
        [](zeb_dataset& d, const int64_values& value) { d.train_indices = value.to_vector("train_indices"); },
        nb::for_getter(nb::sig("def train_indices(self) -> numpy.ndarray[dtype=int64]")),
        nb::for_setter(nb::arg("value")), train_doc);
    // test_indices behaves like train_indices: the getter returns a copy and the setter replaces
    // the whole vector.
    cls.def_prop_rw(
        "test_indices", [](const zeb_dataset& d) { return to_numpy(std::vector<std::int64_t>(d.test_indices)); },
        [](zeb_dataset& d, const int64_values& value) { d.test_indices = value.to_vector("test_indices"); },
        nb::for_getter(nb::sig("def test_indices(self) -> numpy.ndarray[dtype=int64]")),
        nb::for_setter(nb::arg("value")), test_doc);
    // def_rw exposes the field directly for both reading and writing; load resets it to false.
    cls.def_rw("shuffled", &zeb_dataset::shuffled,
               "Whether the last split randomized the sample indices (informational; reset to False on load).");
    cls.def_prop_ro("spatial", &spatial_array, nb::for_getter(nb::sig("def spatial(self) -> numpy.recarray")),
                    "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.");
    // Decodes the label names from merged_labels.
    cls.def_prop_ro(
        "dataset_label_names",
        [](const zeb_dataset& d) { return decoded_list(d.merged_labels().label_names, "label_names"); },
        "The list of class label names (requires labels).");
    // Builds the same spatial records as spatial but keeps only the cube id of each signal.
    cls.def_prop_ro(
        "handler_ids",
        [](const zeb_dataset& d) -> nb::object {
            std::vector<spatial_record> records = d.spatial_records();
            std::vector<std::int32_t> ids;
            ids.reserve(records.size());
            for (const spatial_record& r : records) ids.push_back(r.idx);
            return to_numpy(std::move(ids));
        },
        nb::for_getter(nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]")),
        "Cube id of each signal (int32).");
    // Returns a fresh dict each call, built by cube_counts from cube_shapes.
    cls.def_prop_ro("cube_counts", &cube_counts, "Number of signals per cube id.");

    // Writes the converted file first, then reads it back with zeb_dataset::load, so the returned
    // dataset is what the file holds.
    cls.def_static(
        "convert_from_paths",
        [](const checked_sequence<path_arg>& input_paths, const path_arg& output_path, float pad_value,
           std::optional<bool> unsupervised) {
            const std::vector<std::filesystem::path> inputs = file_paths(input_paths);
            const std::filesystem::path out = output_path.path();
            convert_h5zeb_to_h5zebd(inputs, out, pad_value, unsupervised);
            return zeb_dataset::load(out);
        },
        nb::arg("input_paths"), nb::arg("output_path"), nb::arg("pad_value") = 0.0f,
        nb::arg("unsupervised").none() = nb::none(),
        nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: "
                "float = 0.0, unsupervised: bool | None = None) -> ZEBDataset"),
        convert_doc);

    // Every strategy parameter is always collected into one preprocess_params; per preprocess_doc,
    // each strategy uses only the ones it needs.
    cls.def(
        "_preprocess",
        [](zeb_dataset& d, const std::string& strategy, double cutoff, double cutoff_low, double cutoff_high, double fs,
           const std::string& mode, std::uint64_t window_length, std::uint64_t polyorder, std::uint64_t kernel_size,
           strict_int<std::uint64_t> start, strict_int<std::uint64_t> end, std::uint64_t window) {
            preprocess_params p;
            p.cutoff = cutoff;
            p.cutoff_low = cutoff_low;
            p.cutoff_high = cutoff_high;
            p.fs = fs;
            p.mode = mode;
            p.window_length = window_length;
            p.polyorder = polyorder;
            p.kernel_size = kernel_size;
            p.start = start.value;
            p.end = end.value;
            p.window = window;
            // The guard is taken over X's storage before preprocess changes it in place.
            views::replacing<float> guard(d.X.storage);
            d.preprocess(strategy, p);
            // commit is reached only if preprocess returns normally.
            guard.commit();
        },
        nb::arg("strategy"), nb::arg("cutoff") = 0.0, nb::arg("cutoff_low") = 0.0, nb::arg("cutoff_high") = 0.0,
        nb::arg("fs") = 0.0, nb::arg("mode") = "minmax", nb::arg("window_length") = 5, nb::arg("polyorder") = 2,
        nb::arg("kernel_size") = 3, nb::arg("start") = 0, nb::arg("end") = 0, nb::arg("window") = 5, preprocess_doc);

    // strict_int unwraps the cube index. The result of get_cube_X, shaped (nlines, cols, scanlen),
    // is handed to to_numpy rather than shown as a view of X.
    cls.def(
        "get_cube_X",
        [](const zeb_dataset& d, strict_int<std::int32_t> idx) { return to_numpy(d.get_cube_X(idx.value)); },
        nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.");
    // get_cube_Z and get_cube_V follow the same pattern for the Z and V matrices.
    cls.def(
        "get_cube_Z",
        [](const zeb_dataset& d, strict_int<std::int32_t> idx) { return to_numpy(d.get_cube_Z(idx.value)); },
        nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` of the transformed features ``Z``.");
    cls.def(
        "get_cube_V",
        [](const zeb_dataset& d, strict_int<std::int32_t> idx) { return to_numpy(d.get_cube_V(idx.value)); },
        nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` of the extra per-sample vectors ``V``.");
    cls.def(
        "get_cube_labels",
        [](const zeb_dataset& d, strict_int<std::int32_t> idx) { return to_numpy(d.get_cube_labels(idx.value)); },
        nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
        "Cube ``idx`` labels as a (nlines, cols) int8 array.");
    // class_distribution works on merged_labels, so it needs a labeled dataset.
    cls.def(
        "class_distribution", [](const zeb_dataset& d) { return class_distribution(d.merged_labels()); },
        "Counts of each label name across the dataset (requires labels).");
    // positive_label can be an int or a str; selector_of turns either into one selector for
    // to_binary.
    cls.def(
        "to_binary",
        [](const zeb_dataset& d, label_selector_arg positive) {
            return to_numpy(d.to_binary(selector_of(std::move(positive))));
        },
        nb::arg("positive_label"),
        nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
        "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or "
        "a name.");
    // Returns a (num_samples, num_classes) float32 matrix.
    cls.def(
        "to_one_hot", [](const zeb_dataset& d) { return to_numpy(d.to_one_hot()); },
        nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
        "One-hot matrix (num_samples, num_classes) float32.");
    cls.def(
        "_relabel",
        [](zeb_dataset& d, nb::dict mapping) {
            // The Python dict is converted in full before relabel runs, so a conversion failure
            // leaves the labels unchanged.
            label_mapping converted = mapping_from_python(mapping);
            // Edited in place: views of the label values stay live.
            d.relabel(converted);
        },
        "Remap the dataset labels according to ``mapping``.");
}

}  // namespace tarvik::py
