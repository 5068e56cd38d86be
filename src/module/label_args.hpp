// Labels to and from Python objects, shared by the labels and dataset bindings:
// the arguments of the label operations, and the label names they give out.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "module/convert.hpp"
#include "tarvik/labels.hpp"

namespace tarvik::py {

// A label value argument (of label_name_val, _mask): an int8 as every label
// value is taken, never a bool.
using label_value_arg = strict_int<std::int8_t>;

// A positive_label argument: a label value, tried first, else a name.
using label_selector_arg = std::variant<label_value_arg, std::string>;

inline label_selector selector_of(label_selector_arg&& arg) {
    if (auto* value = std::get_if<label_value_arg>(&arg)) return value->value;
    return std::move(std::get<std::string>(arg));
}

// A key or value of a relabel mapping: an int (or int subclass) as int64, else
// a str; anything else, a bool, or an int beyond 64 bits is "bad cast".
inline label_key mapping_entry(nb::handle h) {
    if (PyLong_Check(h.ptr())) {
        strict_int<std::int64_t> v;
        if (!nb::try_cast(h, v)) raise_cast_failure();
        return v.value;
    }
    if (!PyUnicode_Check(h.ptr())) raise_cast_failure();
    return utf8_of(h);
}

// The mapping of a Python dict, in the dict's order; the first of equal keys stays.
inline label_mapping mapping_from_python(nb::handle d) {
    label_mapping mapping;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
        // Hold both while converting: the references are cheap.
        nb::object k = nb::borrow(key), v = nb::borrow(value);
        label_key ck = mapping_entry(k);
        label_key cv = mapping_entry(v);
        mapping.emplace(std::move(ck), std::move(cv));
    }
    return mapping;
}

// A name that the labels gave out.  Reserved and generated names are ASCII, so
// only a stored entry can fail to decode, and the error names that entry.
inline nb::str name_str(const zeb_labels& l, const std::string& name) {
    return decoded(name, [&] {
        const auto at = std::find(l.label_names.begin(), l.label_names.end(), name);
        return "label_names[" + std::to_string(at - l.label_names.begin()) + "]";
    });
}

// The count of each class by name; a stored name that is not UTF-8 raises
// UnicodeDecodeError naming its entry.
inline nb::typed<nb::dict, nb::str, std::size_t> class_distribution(const zeb_labels& l) {
    nb::dict d;
    for (const auto& [name, count] : l.class_distribution()) d[name_str(l, name)] = count;
    return d;
}

}  // namespace tarvik::py
