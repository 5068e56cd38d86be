// Arguments that are checked during overload resolution and copied or
// converted in the wrapper body: sequences, file paths, float32 arrays and
// index arrays.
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
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/convert.hpp"
#include "module/numpy.hpp"

namespace tarvik::py {

// A Python sequence (not str or bytes) whose items all convert to T (integers
// as strict_int, no bool).  Overload resolution only checks the items; the copy
// into a vector happens in the body.
template <typename T>
struct checked_sequence {
    nb::object items;  // a tuple snapshot of the sequence

    // How an item converts: integers as positions and labels do.
    using item_type = std::conditional_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, strict_int<T>, T>;

    std::vector<T> to_vector() const {
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item = PyTuple_GET_ITEM(items.ptr(), i);
            if constexpr (std::is_same_v<T, std::string>) {
                out.push_back(utf8_of(item));
            } else if constexpr (!std::is_same_v<item_type, T>) {
                item_type v;
                if (!nb::try_cast<item_type>(item, v)) raise_cast_failure();
                out.push_back(v.value);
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

// A file path argument: a str, bytes or os.PathLike (see file_path).  Shown as
// "str" in signatures.
struct path_arg {
    nb::object obj;

    std::filesystem::path path() const { return file_path(obj); }
    // The bytes as given, without the checks of a path to open (for a stored name).
    std::string bytes() const { return fs_bytes(obj); }
};

// Label values that the wrapper converts itself: any object but one that holds
// a bool (holds_bool), which matches no overload here as it does where label
// values convert during overload resolution (strict_int).
struct label_values_arg {
    nb::object obj;
};

// The file paths of a sequence of path arguments, in order.
inline std::vector<std::filesystem::path> file_paths(const checked_sequence<path_arg>& paths) {
    const Py_ssize_t n = PyTuple_GET_SIZE(paths.items.ptr());
    std::vector<std::filesystem::path> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(file_path(PyTuple_GET_ITEM(paths.items.ptr(), i)));
    return out;
}

// A float32 array argument in the core's layout (`Array`: C order and a fixed
// rank).  A native float32 C-contiguous array whose data is float-aligned is
// read in place; any other numpy array of real numbers of that rank (another
// dtype such as an integer, bool, float16 or longdouble, another byte order such
// as h5py's ">f4" from big-endian files, another layout) is converted to native
// float32 by numpy in the body; other array objects get the binding layer's own
// conversion.  Complex, object, string, datetime and structured arrays do not
// convert.
//
// The layout checks of the binding layer leave the address alone: a float32
// array at an odd byte offset of its buffer (np.frombuffer(b, np.float32,
// offset=1), a field of a packed record) passes them, and the core's float
// loads from it would be undefined (a fault on a strict-alignment CPU or with an
// aligned vector load).  Such an array is copied in the body, by bytes, into an
// aligned buffer of its own.
template <typename Array>
struct float32_input {
    Array array;         // the array to read, unless `pending` is set
    nb::object pending;  // a numpy array still to be converted

    // The array to read; a converted copy lives as long as the returned value.
    Array get() const {
        Array out = array;
        if (pending.is_valid()) {
            nb::module_ np = nb::module_::import_("numpy");
            nb::object c = np.attr("ascontiguousarray")(pending, nb::arg("dtype") = np.attr("float32"));
            if (!nb::try_cast(c, out, false)) raise_cast_failure();
        }
        return aligned(std::move(out));
    }

private:
    using scalar = std::remove_const_t<typename Array::Scalar>;

    // `a` itself when its data is aligned (or not in host memory, which the
    // caller refuses), else a C-order copy in an aligned buffer owned by the result.
    static Array aligned(Array a) {
        if (a.device_type() != nb::device::cpu::value ||
            reinterpret_cast<std::uintptr_t>(a.data()) % alignof(scalar) == 0)
            return a;
        const std::size_t n = a.size();
        std::vector<std::size_t> shape(a.ndim());
        for (std::size_t d = 0; d < shape.size(); ++d) shape[d] = a.shape(d);
        // Every element is written by the copy; an empty array still gets a buffer.
        auto* copy = new buffer{std::make_unique_for_overwrite<scalar[]>(n == 0 ? 1 : n)};
        nb::capsule owner = owning_capsule(copy, &free_owned<buffer>);
        if (n != 0) std::memcpy(copy->data.get(), static_cast<const void*>(a.data()), n * sizeof(scalar));
        return Array(copy->data.get(), shape.size(), shape.data(), owner);
    }

    struct buffer {
        std::unique_ptr<scalar[]> data;
    };
};

// Row indices: an integer numpy array of any rank, width, byte order and layout,
// writeable or not (row-major order of its shape); another array object of int64
// (read through its strides); or a sequence of integers (Python ints or numpy
// integers, anything with __index__).  Bools (Python's and numpy's, which have
// __index__ up to numpy 2.2) and floats do not convert.
struct int64_values {
    enum class form { numpy, array, sequence };
    form kind = form::sequence;
    nb::object items;                                        // the numpy array, or a tuple snapshot
    nb::ndarray<const std::int64_t, nb::device::cpu> array;  // form::array

    // The values in order; a value outside int64 raises OverflowError naming `what`.
    std::vector<std::int64_t> to_vector(const char* what) const {
        const std::string range_message =
            std::string(what) + ": values must be integers from -9223372036854775808 to 9223372036854775807";
        std::vector<std::int64_t> out;
        if (kind == form::numpy) {
            nb::module_ np = nb::module_::import_("numpy");
            const bool is_unsigned = nb::cast<std::string>(items.attr("dtype").attr("kind")) == "u";
            if (is_unsigned && nb::cast<std::size_t>(items.attr("size")) != 0 &&
                nb::cast<std::uint64_t>(items.attr("max")()) >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw std::overflow_error(range_message);
            nb::object flat =
                np.attr("ascontiguousarray")(items, nb::arg("dtype") = np.attr("int64")).attr("reshape")(-1);
            nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> c;
            if (!nb::try_cast(flat, c, false)) raise_cast_failure();
            out.assign(c.data(), c.data() + c.shape(0));
        } else if (kind == form::array) {
            const std::size_t ndim = array.ndim();
            out.reserve(array.size());
            if (array.size() == 0) return out;
            std::vector<std::size_t> pos(ndim, 0);
            const std::int64_t* base = array.data();
            for (std::size_t n = 0; n < array.size(); ++n) {
                std::int64_t offset = 0;
                for (std::size_t d = 0; d < ndim; ++d) offset += static_cast<std::int64_t>(pos[d]) * array.stride(d);
                out.push_back(base[offset]);
                for (std::size_t d = ndim; d-- > 0;) {
                    if (++pos[d] < array.shape(d)) break;
                    pos[d] = 0;
                }
            }
        } else {
            const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
            out.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object v = nb::steal(PyNumber_Index(PyTuple_GET_ITEM(items.ptr(), i)));
                if (!v.is_valid()) throw nb::python_error();
                int overflow = 0;
                const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                if (overflow != 0) throw std::overflow_error(range_message);
                if (x == -1 && PyErr_Occurred()) throw nb::python_error();
                out.push_back(static_cast<std::int64_t>(x));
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
                using item_type = typename tarvik::py::checked_sequence<T>::item_type;
                make_caster<item_type> caster;
                if (!caster.from_python(item, flags_for_local_caster<item_type>(flags), cleanup) ||
                    !caster.template can_cast<item_type>())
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

template <>
struct type_caster<tarvik::py::path_arg> {
    NB_TYPE_CASTER(tarvik::py::path_arg, const_name("str"))

    // What os.fspath takes: str, bytes, or an object whose type has __fspath__.
    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        PyObject* o = src.ptr();
        bool path_like = PyUnicode_Check(o) || PyBytes_Check(o);
        if (!path_like) {
            PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__");
            path_like = method != nullptr;
            Py_XDECREF(method);
            PyErr_Clear();
        }
        if (!path_like) return false;
        value.obj = borrow(src);
        return true;
    }

    static handle from_cpp(const tarvik::py::path_arg& v, rv_policy, cleanup_list*) noexcept { return v.obj.inc_ref(); }
};

template <>
struct type_caster<tarvik::py::label_values_arg> {
    NB_TYPE_CASTER(tarvik::py::label_values_arg, const_name("object"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        if (tarvik::py::holds_bool(src)) return false;
        value.obj = borrow(src);
        return true;
    }

    static handle from_cpp(const tarvik::py::label_values_arg& v, rv_policy, cleanup_list*) noexcept {
        return v.obj.inc_ref();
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

template <>
struct type_caster<tarvik::py::int64_values> {
    NB_TYPE_CASTER(tarvik::py::int64_values, const_name("numpy.ndarray[dtype=int64] | collections.abc.Sequence[int]"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        using form = tarvik::py::int64_values::form;
        PyObject* o = src.ptr();
        const tarvik::py::array_kind info = tarvik::py::numpy_array_kind(src);
        if (info.kind == 'i' || info.kind == 'u') {
            value.kind = form::numpy;
            value.items = borrow(src);
            return true;
        }
        // Object arrays are read as sequences; other numpy kinds do not convert.
        if (info.kind != 0 && info.kind != 'O') return false;
        if (info.kind == 0) {
            make_caster<decltype(tarvik::py::int64_values::array)> direct;
            if (direct.from_python(src, flags & ~static_cast<uint32_t>(cast_flags::convert), cleanup)) {
                value.kind = form::array;
                value.array = std::move(direct.value);
                return true;
            }
        }
        if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return false;
        object snapshot = steal(PySequence_Tuple(o));
        if (!snapshot.is_valid()) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(snapshot.ptr(), i);
            // An integer, exactly: not a bool, and nothing that only rounds to one.
            if (tarvik::py::is_bool(item) || PyFloat_Check(item)) return false;
            if (PyLong_Check(item)) continue;
            PyObject* index = PyNumber_Index(item);
            if (!index) {
                PyErr_Clear();
                return false;
            }
            Py_DECREF(index);
        }
        value.kind = form::sequence;
        value.items = std::move(snapshot);
        return true;
    }

    static handle from_cpp(const tarvik::py::int64_values& v, rv_policy, cleanup_list*) noexcept {
        return v.items.inc_ref();
    }
};

}  // namespace nanobind::detail
