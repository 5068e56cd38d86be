// ZEBLabels: per-signal class labels and their names, plus merge_labels.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/convert.hpp"
#include "module/label_args.hpp"
#include "module/numpy.hpp"
#include "module/registrars.hpp"
#include "module/sequence.hpp"
#include "module/views.hpp"
#include "tarvik/labels.hpp"

namespace tarvik::py {

namespace {

using int8_sequence = checked_sequence<std::int8_t>;
using name_sequence = checked_sequence<std::string>;

// Value of `key` when `data` contains it and the value is a list (or subclass).
nb::object list_item(nb::handle data, const char* key) {
    nb::str k(key);
    // On a dict PySequence_Contains tests key membership; -1 means hashing or __contains__ raised,
    // and that error is propagated.
    const int has = PySequence_Contains(data.ptr(), k.ptr());
    if (has < 0) throw nb::python_error();
    // A default-constructed nb::object is invalid, which callers test with is_valid to fall back
    // to their defaults.
    if (has == 0) return nb::object();
    // PyObject_GetItem returns a new reference, which steal takes over so it is released on every
    // path.
    PyObject* v = PyObject_GetItem(data.ptr(), k.ptr());
    if (!v) throw nb::python_error();
    nb::object value = nb::steal(v);
    // A tuple or any other non-list value is treated the same as a missing key, not as an error.
    if (!PyList_Check(value.ptr())) return nb::object();
    return value;
}

zeb_labels labels_from_dict(nb::handle data) {
    // Only a real dict is accepted; from_dict lets None through to here, where it is rejected as
    // well.
    if (!PyDict_Check(data.ptr())) raise_cast_failure();

    // Without a label_names list the names default to just healthy.
    std::vector<std::string> names{"healthy"};
    if (nb::object list = list_item(data, "label_names"); list.is_valid()) {
        // A list that is present replaces the default entirely, so label_names: [] yields an empty
        // name list.
        names.clear();
        // Index against the current size: converting an item runs no Python
        // code for names, but the list is re-read each step all the same.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            // borrow adds a reference so the item stays alive while it converts, even if the list
            // drops it meanwhile.
            nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
            // Every name must be a str; one non-str item rejects the whole dict.
            if (!PyUnicode_Check(item.ptr())) raise_cast_failure();
            names.push_back(utf8_of(item));
        }
    }

    // A missing or non-list labels entry leaves this vector empty, and the constructor receives it
    // as is.
    std::vector<std::int8_t> labels;
    if (nb::object list = list_item(data, "labels"); list.is_valid()) {
        // __index__ of an item may change the list, so its size is re-read and
        // each item is held while it converts.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
            strict_int<std::int8_t> v;
            // A single item that fails the strict_int conversion rejects the whole dict, and no
            // labels object is built.
            if (!nb::try_cast(item, v)) raise_cast_failure();
            labels.push_back(v.value);
        }
    }
    // Both vectors are moved in; any checks on labels and names are left to the zeb_labels
    // constructor.
    return zeb_labels(std::move(labels), std::move(names));
}

// The output has the shape labels_from_dict reads, so to_dict followed by from_dict recreates the
// labels and names.
nb::dict labels_to_dict(const zeb_labels& l) {
    // Names are decoded first, so a name that fails to decode raises before the list of values is
    // built.
    nb::list names = decoded_list(l.label_names, "label_names");
    nb::list values;
    // Each int8 value becomes a Python int, e.g. -1 for an unlabeled signal, rather than a numpy
    // scalar.
    for (std::int8_t v : l.labels) values.append(nb::int_(v));
    nb::dict d;
    d["labels"] = values;
    d["label_names"] = names;
    return d;
}

const char* class_doc =
    "Per-signal class labels with the names of the label values.\n"
    "\n"
    "Each signal (A-scan) carries one int8 label: -1 marks an unlabeled signal, 0 is the\n"
    "healthy class, whose name is always 'healthy', and a value k > 0 is named by entry k\n"
    "of ``label_names`` or else 'label' followed by k. Names are matched case-insensitively.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "labels : numpy.ndarray\n"
    "    The per-scan label values as a writable int8 view.\n"
    "label_names : list[str]\n"
    "    The name of label value i at index i.";

const char* init_doc =
    "Create labels from an array of int8 class ids and an optional list of label names.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : numpy.ndarray or Sequence[int]\n"
    "    One label per signal: -1 for unlabeled, 0 for healthy, further classes from 1.\n"
    "label_names : Sequence[str], optional\n"
    "    The name of label value i at index i; the first name must be 'healthy' and is\n"
    "    replaced by it, with a warning, when it is not.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``labels`` is empty.";

const char* has_name_doc =
    "Return True when ``name`` (case-insensitive) is registered in ``label_names``, including the "
    "reserved names 'healthy' and 'unlabeled'.";

const char* verify_doc =
    "Raise if the labels are inconsistent with their names.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If there are no labels, a label is below -1, the names do not cover the largest\n"
    "    label, the first name is not exactly 'healthy', or a name repeats.";

const char* to_binary_doc =
    "Convert the labels to binary classification labels.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "positive_label : int or str\n"
    "    The class, by value or by name (case-insensitive), that becomes 1.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    int8 array: 1 for the positive class, -1 for unlabeled signals, 0 otherwise.";

const char* distribution_doc =
    "Count the number of signals in each class.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict[str, int]\n"
    "    Number of signals per class name, 'unlabeled' included when present.";

const char* one_hot_doc = "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.";

const char* clean_doc =
    "Compact the label space in place so label values are consecutive integers starting from 0.\n"
    "\n"
    "Names of values that do not occur are dropped; unnamed classes keep their generated\n"
    "names and the first name is 'healthy'.";

const char* relabel_doc =
    "Remap label values and/or names according to ``mapping`` (keys and values may be integers or "
    "names).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mapping : dict\n"
    "    Source label (value or registered name) to target label. An integer or registered\n"
    "    name as target merges the source into that class; a name that is not registered\n"
    "    renames the source class; -1 or 'unlabeled' unlabels it. The labels are compacted\n"
    "    afterwards.\n"
    "\n"
    "Raises\n"
    "------\n"
    "KeyError\n"
    "    If a name key is not registered; the labels are then unchanged.";

const char* merge_doc =
    "Merge these labels with ``other`` into a new object.\n"
    "\n"
    "Classes are matched by name (case-insensitive) and the result is compacted; neither\n"
    "operand changes.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "other : ZEBLabels\n"
    "    The labels appended after these.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ZEBLabels\n"
    "    The merged labels.";

const char* take_doc =
    "Return the labels at the given scan indices.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "indices : Sequence[int]\n"
    "    Signal indices, in the order wanted; repetitions are allowed.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ZEBLabels\n"
    "    The selected labels with the same names.";

const char* to_dict_doc =
    "Serialize the labels to a dict.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    ``{'labels': list[int], 'label_names': list[str]}``.";

const char* from_dict_doc =
    "Recreate labels from a ``to_dict`` dict.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : dict\n"
    "    A dict with the list 'labels' and optionally the list 'label_names'.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ZEBLabels\n"
    "    The labels.";

const char* merge_labels_doc =
    "Merge a list of label objects into a single one.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "instances : Sequence[ZEBLabels]\n"
    "    At least two label objects; classes are matched by name (case-insensitive).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ZEBLabels\n"
    "    The concatenated, compacted labels.";

}  // namespace

void bind_zeb_labels(nb::module_& m) {
    nb::class_<zeb_labels> cls(m, "ZEBLabels", class_doc);
    // A no-argument constructor is registered first; nanobind tries the __init__ overloads in
    // registration order.
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](zeb_labels* self, const int8_sequence& labels, const name_sequence& label_names) {
            // Both sequences are converted before placement new, so a bad element leaves self
            // unconstructed; the default empty tuple gives an empty names vector.
            std::vector<std::int8_t> values = labels.to_vector();
            std::vector<std::string> names = label_names.to_vector();
            new (self) zeb_labels(std::move(values), std::move(names));
        },
        nb::arg("labels"), nb::arg("label_names") = nb::tuple(),
        nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
        init_doc);

    // A writable zero-copy view.  This object may refer to the labels inside a
    // scan or dataset that later replaces its label storage, so the view goes
    // through the shared view registry rather than pointing at the storage bare.
    cls.def_prop_ro(
        "labels",
        [](nb::pointer_and_handle<zeb_labels> self) {
            // self.h is the Python object holding the labels and is passed to the view as its
            // owner; self.p gives the vector itself, so the array shares its memory and writes
            // through it change the labels.
            std::vector<std::int8_t>& v = self.p->labels;
            // The shape is one-dimensional with one element per label, e.g. (5,) for five signals.
            return views::view(self.h, v.data(), v.data(), {v.size()});
        },
        nb::for_getter(nb::sig("def labels(self) -> numpy.ndarray[dtype=int8]")),
        "The per-scan label values as an int8 array.");
    // A new list is built on each access, so appending to it does not add a name to the labels.
    cls.def_prop_ro(
        "label_names", [](const zeb_labels& l) { return decoded_list(l.label_names, "label_names"); },
        "The list of class label names.");
    cls.def(
        "__len__", [](const zeb_labels& l) { return l.labels.size(); }, "Number of labels.");
    cls.def(
        "__getitem__",
        [](const zeb_labels& l, strict_int<std::int64_t> index) -> int {
            std::int64_t i = index.value;
            const auto n = static_cast<std::int64_t>(l.labels.size());
            // Negative indices wrap once: with 5 labels, -1 becomes 4, while -6 becomes -1 and
            // fails the range check.
            if (i < 0) i += n;
            // nanobind turns std::out_of_range into IndexError, which is also what ends Python's
            // iteration through __getitem__.
            if (i < 0 || i >= n) throw std::out_of_range("label index out of range");
            return l.labels[static_cast<std::size_t>(i)];
        },
        "Label value at index ``i`` (negative indices count from the end).");
    cls.def(
        "label_name",
        [](const zeb_labels& l, strict_int<std::int64_t> index) { return name_str(l, l.label_name(index.value)); },
        nb::arg("index"), "Name of the label of the scan at ``index``.");
    cls.def(
        "label_name_val",
        [](const zeb_labels& l, label_value_arg label_value) {
            return name_str(l, l.label_name_val(label_value.value));
        },
        nb::arg("label_value"), "Name of the given numeric label value.");
    // These members are bound directly, so nanobind converts their arguments and results with its
    // standard casters.
    cls.def("name_to_value", &zeb_labels::name_to_value, nb::arg("name"),
            "Resolve a label name (case-insensitive) to its integer label value.");
    cls.def("has_name", &zeb_labels::has_name, nb::arg("name"), has_name_doc);
    cls.def("is_labeled", &zeb_labels::is_labeled, "Whether any label is not unlabeled (-1).");
    cls.def("max_label", &zeb_labels::max_label, "Largest numeric label value present.");
    // num_classes and unique_labels are read-only properties, not methods, so Python reads them
    // without a call.
    cls.def_prop_ro("num_classes", &zeb_labels::num_classes,
                    "Number of distinct labeled classes (excludes unlabeled).");
    cls.def_prop_ro("unique_labels", &zeb_labels::unique_labels, "The distinct numeric label values present.");
    cls.def("verify_integrity", &zeb_labels::verify_integrity, verify_doc);

    // The underscore-prefixed helpers return each mask as a new numpy array built by to_numpy from
    // the returned value.
    cls.def("_healthy_mask", [](const zeb_labels& l) { return to_numpy(l.healthy_mask()); });
    cls.def("_labeled_mask", [](const zeb_labels& l) { return to_numpy(l.labeled_mask()); });
    cls.def("_unlabeled_mask", [](const zeb_labels& l) { return to_numpy(l.unlabeled_mask()); });
    // Two _mask overloads are registered: nanobind tries the label_value_arg one first and moves
    // on to the string one when the argument does not convert.
    cls.def("_mask", [](const zeb_labels& l, label_value_arg v) { return to_numpy(l.mask(v.value)); });
    cls.def("_mask", [](const zeb_labels& l, const std::string& name) { return to_numpy(l.mask(name)); });

    cls.def(
        "to_binary",
        [](const zeb_labels& l, label_selector_arg positive) {
            // selector_of turns the int-or-str argument into the selector that
            // zeb_labels::to_binary takes; the argument is moved because it is not used
            // afterwards.
            return to_numpy(l.to_binary(selector_of(std::move(positive))));
        },
        nb::arg("positive_label"),
        nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"), to_binary_doc);
    // class_distribution is a free function taking the labels as its first parameter, so it binds
    // as a method.
    cls.def("class_distribution", &class_distribution, distribution_doc);
    cls.def(
        "to_one_hot", [](const zeb_labels& l) { return to_numpy(l.to_one_hot()); },
        nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"), one_hot_doc);
    cls.def("clean_labels", &zeb_labels::clean_labels, clean_doc);
    cls.def(
        "relabel",
        [](zeb_labels& l, nb::dict mapping) {
            // The mapping is converted before relabel runs, so a conversion error leaves the
            // labels untouched.
            label_mapping converted = mapping_from_python(mapping);
            try {
                l.relabel(converted);
            } catch (const std::out_of_range& e) {
                // nanobind would otherwise report std::out_of_range as IndexError; it is raised as
                // KeyError with the same message, matching the docstring for unknown names.
                PyErr_SetString(PyExc_KeyError, e.what());
                // python_error picks up the KeyError just set and carries it back to the
                // interpreter.
                throw nb::python_error();
            }
        },
        nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"), relabel_doc);
    // Both operands are const here; merge returns a new object, which nanobind wraps.
    cls.def(
        "merge", [](const zeb_labels& l, const zeb_labels& other) { return l.merge(other); }, merge_doc);
    cls.def("copy", &zeb_labels::copy, "Return a deep copy of the labels.");
    cls.def(
        "take",
        [](const zeb_labels& l, const checked_sequence<std::uint64_t>& indices) { return l.take(indices.to_vector()); },
        take_doc);
    cls.def_static("create_unlabeled", &zeb_labels::create_unlabeled, nb::arg("num_signals"),
                   "Create ``num_signals`` unlabeled (-1) labels.");
    cls.def("to_dict", &labels_to_dict, nb::sig("def to_dict(self) -> dict[str, object]"), to_dict_doc);
    // The .none() flag lets None reach labels_from_dict instead of failing argument matching, so
    // None is rejected there by the dict check like any other non-dict.
    cls.def_static(
        "from_dict", [](nb::handle data) { return labels_from_dict(data); }, nb::arg("data").none(),
        nb::sig("def from_dict(data: dict[str, object]) -> ZEBLabels"), from_dict_doc);

    m.def(
        "merge_labels",
        [](const checked_sequence<zeb_labels>& instances) { return zeb_labels::merge_labels(instances.to_vector()); },
        nb::arg("instances"), merge_labels_doc);
}

}  // namespace tarvik::py
