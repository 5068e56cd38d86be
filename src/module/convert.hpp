// Conversion helpers shared by the binding units.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <typeinfo>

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

}  // namespace tarvik::py
