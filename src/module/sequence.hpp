// Sequence arguments that are checked during overload resolution and copied
// in the wrapper body.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/convert.hpp"

namespace tarvik::py {

// A Python sequence (not str or bytes) whose items all convert to T.  Overload
// resolution only checks the items, which builds nothing on the C++ side: the
// binding layer runs its converters where an exception cannot be reported, so
// the copy into a vector happens in the wrapper body (a failed allocation there
// is a MemoryError, not the end of the process).
template <typename T>
struct checked_sequence {
    nb::object items;  // a tuple snapshot of the sequence

    std::vector<T> to_vector() const {
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item = PyTuple_GET_ITEM(items.ptr(), i);
            if constexpr (std::is_same_v<T, std::string>) {
                out.push_back(utf8_of(item));
            } else if constexpr (std::is_arithmetic_v<T>) {
                T v{};
                if (!nb::try_cast<T>(item, v)) raise_cast_failure();
                out.push_back(v);
            } else {
                const T* p = nullptr;
                if (!nb::try_cast<const T*>(item, p) || p == nullptr) raise_cast_failure();
                out.push_back(*p);
            }
        }
        return out;
    }
};

}  // namespace tarvik::py

namespace nanobind::detail {

template <typename T>
struct type_caster<tarvik::py::checked_sequence<T>> {
    NB_TYPE_CASTER(tarvik::py::checked_sequence<T>,
                   const_name("collections.abc.Sequence[") + make_caster<T>::Name + const_name("]"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        PyObject* o = src.ptr();
        if (PyUnicode_Check(o) || PyBytes_Check(o)) return false;
        object snapshot;
        if (PyTuple_CheckExact(o)) {
            snapshot = borrow(o);
        } else if (PySequence_Check(o)) {
            // A tuple copy: the items stay the same until the wrapper copies them.
            PyObject* t = PySequence_Tuple(o);
            if (!t) {
                PyErr_Clear();
                return false;
            }
            snapshot = steal(t);
        } else {
            return false;
        }
        const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(snapshot.ptr(), i);
            if constexpr (std::is_same_v<T, std::string>) {
                Py_ssize_t len = 0;
                if (!PyUnicode_Check(item) || !PyUnicode_AsUTF8AndSize(item, &len)) {
                    PyErr_Clear();
                    return false;
                }
            } else {
                make_caster<T> caster;
                if (!caster.from_python(item, flags_for_local_caster<T>(flags), cleanup) ||
                    !caster.template can_cast<T>())
                    return false;
            }
        }
        value.items = std::move(snapshot);
        return true;
    }

    static handle from_cpp(const tarvik::py::checked_sequence<T>& v, rv_policy, cleanup_list*) noexcept {
        return v.items.inc_ref();
    }
};

}  // namespace nanobind::detail
