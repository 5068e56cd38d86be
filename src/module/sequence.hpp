// Arguments that are checked during overload resolution and copied or
// converted in the wrapper body: sequences and float32 arrays.
//
// The binding layer runs its converters where an exception cannot be reported,
// so a converter here only checks what an argument is and keeps the Python
// object; building C++ values (allocations, numpy conversions, encodings) happens
// in the wrapper body, where a failure is a Python exception (a failed allocation
// a MemoryError, not the end of the process).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/convert.hpp"

namespace tarvik::py {

// A Python sequence (not str or bytes) whose items all convert to T.  Overload
// resolution only checks the items; the copy into a vector happens in the body.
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

// A float32 array argument in the core's layout (`Array`: C order and a fixed
// rank).  A native float32 C-contiguous array is read in place; any other numpy
// array of real numbers of that rank (another dtype such as an integer, bool,
// float16 or longdouble, another byte order such as h5py's ">f4" from
// big-endian files, another layout) is converted to native float32 by numpy in
// the body; other array objects get the binding layer's own conversion.
// Complex, object, string, datetime and structured arrays do not convert.
template <typename Array>
struct float32_input {
    Array array;         // the array to read, unless `pending` is set
    nb::object pending;  // a numpy array still to be converted

    // The array to read; a converted copy lives as long as the returned value.
    Array get() const {
        if (!pending.is_valid()) return array;
        nb::module_ np = nb::module_::import_("numpy");
        nb::object c = np.attr("ascontiguousarray")(pending, nb::arg("dtype") = np.attr("float32"));
        Array out;
        if (!nb::try_cast(c, out, false)) raise_cast_failure();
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

template <typename Array>
struct type_caster<tarvik::py::float32_input<Array>> {
    using array_caster = make_caster<Array>;
    NB_TYPE_CASTER(tarvik::py::float32_input<Array>, array_caster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        const uint32_t convert = static_cast<uint32_t>(cast_flags::convert);
        value.pending.reset();
        array_caster direct;
        // Read in place when the array already has the layout: never a copy.
        if (direct.from_python(src, flags & ~convert, cleanup)) {
            value.array = std::move(direct.value);
            return true;
        }
        if (!(flags & convert)) return false;
        const tarvik::py::array_kind info = tarvik::py::numpy_array_kind(src);
        if (info.kind != 0) {
            if (!tarvik::py::real_kind(info.kind) || info.ndim != array_caster::Config::N) return false;
            value.pending = borrow(src);
            return true;
        }
        if (!direct.from_python(src, flags, cleanup)) return false;
        value.array = std::move(direct.value);
        return true;
    }

    static handle from_cpp(const tarvik::py::float32_input<Array>&, rv_policy, cleanup_list*) noexcept {
        return handle();
    }
};

}  // namespace nanobind::detail
