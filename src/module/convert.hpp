// Conversion helpers shared by the binding units.
#pragma once

#include <nanobind/nanobind.h>

#include <nanobind/ndarray.h>
// The std::string caster of nb::cast<std::string> below: every unit that
// includes this file instantiates the conversions with the same caster.
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik::py {

namespace nb = nanobind;

// The failure of an explicit conversion inside a wrapper; reaches Python as
// RuntimeError "bad cast".
struct bad_cast_error : std::bad_cast {
    const char* what() const noexcept override { return "bad cast"; }
};

// Raise the pending Python error if there is one, else "bad cast".
[[noreturn]] inline void raise_cast_failure() {
    if (PyErr_Occurred()) throw nb::python_error();
    throw bad_cast_error();
}

// UTF-8 bytes of a str (raises the Python error for unencodable text).
inline std::string utf8_of(nb::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

// ---- stored text -----------------------------------------------------------------
//
// Every string the core holds (header fields, label names) becomes a Python str
// here.  Text read from a file may hold bytes that are not UTF-8: they raise
// UnicodeDecodeError with the codec's reason followed by " in " and where the
// text sits, so the message names the field.  The text is converted before any
// result is assembled from it, so a failure hands back nothing half-built.

// Raises the UnicodeDecodeError of `s`, whose decoding has just failed, with its
// reason extended by " in " and `where`.
[[noreturn]] inline void raise_undecodable(const std::string& s, const std::string& where) {
    nb::python_error failure;
    if (!failure.matches(PyExc_UnicodeDecodeError)) throw failure;
    Py_ssize_t start = 0, end = 0;
    PyObject* exc = failure.value().ptr();
    if (PyUnicodeDecodeError_GetStart(exc, &start) < 0 || PyUnicodeDecodeError_GetEnd(exc, &end) < 0)
        throw nb::python_error();
    nb::object reason = nb::steal(PyUnicodeDecodeError_GetReason(exc));
    if (!reason.is_valid()) throw nb::python_error();
    const std::string detail = utf8_of(reason) + " in " + where;
    nb::object named = nb::steal(
        PyUnicodeDecodeError_Create("utf-8", s.data(), static_cast<Py_ssize_t>(s.size()), start, end, detail.c_str()));
    if (!named.is_valid()) throw nb::python_error();
    PyErr_SetObject(PyExc_UnicodeDecodeError, named.ptr());
    throw nb::python_error();
}

// `s` as a Python str; `where()` (asked only when `s` is not UTF-8) says where it sits.
template <typename Where>
concept place_text = std::is_invocable_r_v<std::string, Where&>;

template <place_text Where>
nb::str decoded(const std::string& s, Where&& where) {
    if (PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"))
        return nb::steal<nb::str>(text);
    raise_undecodable(s, where());
}

inline nb::str decoded(const std::string& s, const std::string& where) {
    return decoded(s, [&where] { return where; });
}

// A list of stored strings as a list of str; an entry that is not UTF-8 is
// named as `field` followed by its index in brackets.
inline nb::typed<nb::list, nb::str> decoded_list(const std::vector<std::string>& items, const char* field) {
    nb::list out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out.append(decoded(items[i], [&] { return std::string(field) + "[" + std::to_string(i) + "]"; }));
    return out;
}

// ---- file paths ------------------------------------------------------------------
//
// Paths are taken the way the standard library takes them (os.fspath: a str,
// bytes, or an os.PathLike such as pathlib.Path) and handed to the core as the
// bytes the operating system sees: a str is encoded with the file-system
// encoding and its error handler (os.fsencode), so a name that is not valid
// UTF-8, as os.listdir returns it (surrogate-escaped), reaches the file it names.

// The bytes of a path argument, unchecked (raises the Python error of os.fspath
// or of the encoding).
inline std::string fs_bytes(nb::handle obj) {
    nb::object p = nb::steal(PyOS_FSPath(obj.ptr()));
    if (!p.is_valid()) throw nb::python_error();
    if (PyUnicode_Check(p.ptr())) {
        p = nb::steal(PyUnicode_EncodeFSDefault(p.ptr()));
        if (!p.is_valid()) throw nb::python_error();
    }
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(p.ptr(), &data, &n) != 0) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(n));
}

// A file path for the core.  The file layer opens the path's C string, which
// would end at an embedded NUL and name another file: refused as open() does.
inline std::filesystem::path file_path(nb::handle obj) {
    std::string bytes = fs_bytes(obj);
    if (bytes.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
    return std::filesystem::path(std::move(bytes));
}

// Python str of path bytes, decoded as os.fsdecode does (the inverse of fs_bytes).
inline nb::str fs_str(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// The binding layer decodes exception messages as strict UTF-8, so a core
// message quoting a path that is not valid UTF-8 would reach Python as
// UnicodeDecodeError instead of its own exception.  This translator, tried
// before the binding layer's own, takes only such messages: it raises the
// exception type that the binding layer would raise, with the message decoded
// as the path was encoded (os.fsdecode), so the message shows the caller's str.
// Every other exception is passed on unchanged.
inline void translate_undecodable_message(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        const char* what = e.what();
        const auto n = static_cast<Py_ssize_t>(std::strlen(what));
        PyObject* strict = PyUnicode_DecodeUTF8(what, n, nullptr);
        if (strict) {
            Py_DECREF(strict);
            throw;
        }
        PyErr_Clear();
        PyObject* message = PyUnicode_DecodeFSDefaultAndSize(what, n);
        if (!message) return;  // the decoding's own error is raised
        PyObject* type = PyExc_RuntimeError;
        if (dynamic_cast<const std::bad_alloc*>(&e))
            type = PyExc_MemoryError;
        else if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
                 dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
            type = PyExc_ValueError;
        else if (dynamic_cast<const std::out_of_range*>(&e))
            type = PyExc_IndexError;
        else if (dynamic_cast<const std::overflow_error*>(&e))
            type = PyExc_OverflowError;
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
}

// ---- numpy arrays --------------------------------------------------------------

// The dtype kind ('b', 'i', 'u', 'f', 'c', 'O', ...) and rank of a numpy array;
// kind 0 when `obj` is no numpy.ndarray.  Raises nothing and copies nothing, so
// argument casters can ask it during overload resolution.
struct array_kind {
    char kind = 0;
    int ndim = -1;
};

inline array_kind numpy_array_kind(nb::handle obj) noexcept {
    array_kind out;
    // An array exists only once numpy has been imported; never import it here.
    PyObject* np = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (!np) return out;
    Py_INCREF(np);
    PyObject* ndarray = PyObject_GetAttrString(np, "ndarray");
    Py_DECREF(np);
    const int is_array = ndarray ? PyObject_IsInstance(obj.ptr(), ndarray) : -1;
    Py_XDECREF(ndarray);
    if (is_array != 1) {
        PyErr_Clear();
        return out;
    }
    PyObject* dtype = PyObject_GetAttrString(obj.ptr(), "dtype");
    PyObject* kind = dtype ? PyObject_GetAttrString(dtype, "kind") : nullptr;
    PyObject* ndim = PyObject_GetAttrString(obj.ptr(), "ndim");
    const char* k = kind && PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
    const long d = ndim ? PyLong_AsLong(ndim) : -1;
    if (k && k[0] != 0 && k[1] == 0 && d >= 0) {
        out.kind = k[0];
        out.ndim = static_cast<int>(d);
    }
    Py_XDECREF(dtype);
    Py_XDECREF(kind);
    Py_XDECREF(ndim);
    PyErr_Clear();
    return out;
}

// Whether `obj` is a numpy bool scalar (numpy.bool_ or a subclass).  Up to
// numpy 2.2 these have __index__, so only their type tells them from integers.
// Raises nothing and never imports numpy, as numpy_array_kind.  The type is
// looked up once numpy is there and then kept (numpy is never unloaded): this
// runs for every item of a converted sequence.
inline bool numpy_bool_scalar(nb::handle obj) noexcept {
    static PyTypeObject* bool_type = nullptr;
    if (!bool_type) {
        PyObject* np = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
        if (!np) return false;
        Py_INCREF(np);
        PyObject* type = PyObject_GetAttrString(np, "bool_");
        Py_DECREF(np);
        if (!type || !PyType_Check(type)) {
            Py_XDECREF(type);
            PyErr_Clear();
            return false;
        }
        bool_type = reinterpret_cast<PyTypeObject*>(type);
    }
    return PyObject_TypeCheck(obj.ptr(), bool_type);
}

// Whether `obj` is a bool: Python's True or False, or a numpy bool scalar.  The
// binding layer's integer conversion takes both (Python's bool is an int, and
// numpy's has __index__ up to numpy 2.2), yet a bool is a truth value, never a
// position, a start or a label: every argument that names one refuses it, and
// strict_int below is the one conversion that does.  Raises nothing.
inline bool is_bool(nb::handle obj) noexcept {
    if (PyLong_CheckExact(obj.ptr())) return false;
    return PyBool_Check(obj.ptr()) || numpy_bool_scalar(obj);
}

// An integer argument that names a position (an index, a grid or sample bound)
// or a label value: the binding layer's conversion of an integer T (a Python
// int, or in the converting pass anything with __index__, that fits T; never a
// float), refusing whatever is_bool finds.  A refused value matches no
// overload, as a str would not.  Shown as T in signatures.
template <typename T>
struct strict_int {
    T value{};
};

}  // namespace tarvik::py

namespace nanobind::detail {

template <typename T>
struct type_caster<tarvik::py::strict_int<T>> {
    NB_TYPE_CASTER(tarvik::py::strict_int<T>, make_caster<T>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if (tarvik::py::is_bool(src)) return false;
        make_caster<T> caster;
        if (!caster.from_python(src, flags_for_local_caster<T>(flags), cleanup)) return false;
        value.value = caster.value;
        return true;
    }

    static handle from_cpp(const tarvik::py::strict_int<T>& v, rv_policy policy, cleanup_list* cleanup) noexcept {
        return make_caster<T>::from_cpp(v.value, policy, cleanup);
    }
};

}  // namespace nanobind::detail

namespace tarvik::py {

// Whether `obj` is, or holds as one of its items, a bool: is_bool, a numpy
// bool array, or a sequence (not str or bytes) with an item that is_bool finds.
// Only the first level of a sequence is looked at.  Raises nothing, so that an
// argument caster can ask it during overload resolution.
inline bool holds_bool(nb::handle obj) noexcept {
    if (is_bool(obj)) return true;
    const array_kind info = numpy_array_kind(obj);
    if (info.kind == 'b') return true;
    if (info.kind != 0 && info.kind != 'O') return false;
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return false;
    PyObject* items = PySequence_Fast(o, "");
    if (!items) {
        PyErr_Clear();
        return false;
    }
    bool found = false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n && !found; ++i) found = is_bool(PySequence_Fast_GET_ITEM(items, i));
    Py_DECREF(items);
    return found;
}

// A real number kind: bool, signed or unsigned integer, floating point.
inline bool real_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// json.dumps(value, separators=(",", ":"), sort_keys=True); json is imported on every call.
inline nb::str json_dumps_compact(nb::handle value) {
    nb::module_ json = nb::module_::import_("json");
    nb::object text =
        json.attr("dumps")(value, nb::arg("separators") = nb::make_tuple(",", ":"), nb::arg("sort_keys") = true);
    return nb::borrow<nb::str>(text);
}

// The elements (C order) and shape of an array argument copied out of Python,
// held in a vector of type Vec (a matrix's own storage type, so that it moves in).
template <typename T, typename Vec = std::vector<T>>
struct copied_array {
    Vec values;
    std::vector<std::size_t> shape;
};

// Copies `obj` as an int8 array of `ndim` dimensions (any rank when ndim < 0).
// Another dtype or layout is converted, but a conversion that would change a
// value (300 -> 44, 1.5 -> 1, NaN) raises ValueError naming `what`.  Gives
// nothing when `obj` is not an array of numbers of that rank.
template <typename Vec = std::vector<std::int8_t>>
std::optional<copied_array<std::int8_t, Vec>> int8_values(nb::handle obj, int ndim, const char* what) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr;
    try {
        arr = np.attr("asarray")(obj);
    } catch (nb::python_error&) {
        return std::nullopt;
    }
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos) return std::nullopt;
    const auto dims = nb::cast<int>(arr.attr("ndim"));
    if (ndim >= 0 && dims != ndim) return std::nullopt;
    const bool is_int8 = nb::cast<std::string>(arr.attr("dtype").attr("str")) == "|i1";
    if (!is_int8 && nb::cast<std::size_t>(arr.attr("size")) != 0) {
        // numpy answers with numpy.bool_, which only the truth protocol reads.
        auto all = [&](nb::handle x) { return PyObject_IsTrue(np.attr("all")(x).ptr()) == 1; };
        bool fits = kind != "f" || (all(np.attr("isfinite")(arr)) && all(np.attr("equal")(np.attr("floor")(arr), arr)));
        fits = fits && nb::cast<double>(arr.attr("min")()) >= -128.0 && nb::cast<double>(arr.attr("max")()) <= 127.0;
        if (!fits) throw nb::value_error((std::string(what) + ": values must be integers from -128 to 127").c_str());
    }
    nb::object c = np.attr("ascontiguousarray")(arr, nb::arg("dtype") = np.attr("int8"));
    copied_array<std::int8_t, Vec> out;
    for (nb::handle s : nb::borrow<nb::tuple>(c.attr("shape"))) out.shape.push_back(nb::cast<std::size_t>(s));
    auto view = nb::cast<nb::ndarray<const std::int8_t, nb::c_contig, nb::device::cpu>>(c, false);
    out.values.resize(view.size());
    if (view.size() != 0) std::memcpy(out.values.data(), view.data(), view.size());
    return out;
}

// Copies `obj` as a two-dimensional int8 matrix (converted as int8_values
// converts, ValueError naming `what`); TypeError "<what> must be a
// two-dimensional int8 array" when it is not an array of numbers of rank 2.
// The copied elements move in as the matrix's storage: nothing is allocated
// or filled twice.
inline array2d<std::int8_t> int8_matrix(nb::handle obj, const char* what) {
    auto values = int8_values<array2d<std::int8_t>::storage_type>(obj, 2, what);
    if (!values) throw nb::type_error((std::string(what) + " must be a two-dimensional int8 array").c_str());
    array2d<std::int8_t> matrix;
    matrix.rows = values->shape[0];
    matrix.cols = values->shape[1];
    matrix.storage = std::move(values->values);
    return matrix;
}

// Copies `obj` as int32 values: an int32 numpy array of any rank (row-major
// order, any strides), or a sequence whose every element converts to int32 as
// a strict_int (no bool).  Gives nothing when `obj` is neither.
inline std::optional<std::vector<std::int32_t>> int32_values(nb::handle obj) {
    std::vector<std::int32_t> out;
    nb::ndarray<const std::int32_t, nb::device::cpu> arr;
    if (nb::try_cast(obj, arr, false)) {
        nb::module_ np = nb::module_::import_("numpy");
        nb::object flat = np.attr("ascontiguousarray")(obj).attr("ravel")();
        auto c = nb::cast<nb::ndarray<const std::int32_t, nb::c_contig, nb::device::cpu>>(flat, false);
        out.assign(c.data(), c.data() + c.size());
        return out;
    }
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(obj.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        strict_int<std::int32_t> v;
        if (PyFloat_Check(item.ptr()) || !nb::try_cast(item, v)) return std::nullopt;
        out.push_back(v.value);
    }
    return out;
}

// Start indices given from Python: None is none, else int32_values; TypeError
// "<what>: starts must be None or a sequence of int32 values" otherwise.
inline std::optional<std::vector<std::int32_t>> starts_from_python(nb::handle obj, const char* what) {
    if (obj.is_none()) return std::nullopt;
    auto v = int32_values(obj);
    if (!v) throw nb::type_error((std::string(what) + ": starts must be None or a sequence of int32 values").c_str());
    return v;
}

}  // namespace tarvik::py
