// Label arguments built from Python objects, shared by the labels and dataset bindings.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>

#include "module/convert.hpp"
#include "tarvik/labels.hpp"

namespace tarvik::py {

// A key or value of a relabel mapping: an int (or int subclass, bool included)
// as int64, else a str; anything else, or an int beyond 64 bits, is "bad cast".
inline label_key mapping_entry(nb::handle h) {
    if (PyLong_Check(h.ptr())) {
        std::int64_t v = 0;
        if (!nb::try_cast<std::int64_t>(h, v)) raise_cast_failure();
        return v;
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

}  // namespace tarvik::py
