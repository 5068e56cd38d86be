// Conversion helpers shared by the binding units.
#pragma once

#include <nanobind/nanobind.h>

#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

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

// Python str from UTF-8 bytes (UnicodeDecodeError for invalid bytes).
inline nb::str str_of(const std::string& s) { return nb::str(s.data(), s.size()); }

// json.dumps(value, separators=(",", ":"), sort_keys=True); json is imported on every call.
inline nb::str json_dumps_compact(nb::handle value) {
    nb::module_ json = nb::module_::import_("json");
    nb::object text = json.attr("dumps")(value, nb::arg("separators") = nb::make_tuple(",", ":"),
                                         nb::arg("sort_keys") = true);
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

// Copies `obj` as int32 values: an int32 numpy array of any rank (row-major
// order, any strides), or a sequence whose every element converts to int32.
// Gives nothing when `obj` is neither.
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
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
        return std::nullopt;
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(obj.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        std::int32_t v = 0;
        if (PyFloat_Check(item.ptr()) || !nb::try_cast(item, v)) return std::nullopt;
        out.push_back(v);
    }
    return out;
}

}  // namespace tarvik::py
