// ZEBHeader: the acquisition header and its JSON forms.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>

#include "module/convert.hpp"
#include "module/numpy.hpp"
#include "module/registrars.hpp"
#include "tarvik/header.hpp"

namespace tarvik::py {

namespace {

// Python dict -> extra_map.  Builds a new map so that a failure leaves the
// target untouched.
extra_map extra_from_python(nb::handle obj) {
    extra_map out;
    if (obj.is_none()) return out;
    // None stands for no extra metadata and yields an empty map; this is what lets the extra
    // setter clear the map by assigning None.
    if (!PyDict_Check(obj.ptr())) raise_cast_failure();
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed key and value references in insertion order; pos is its
    // cursor and must start at 0.
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
        // Keys must be str; an int key such as {1: 2} is rejected rather than turned into text.
        if (!PyUnicode_Check(key)) raise_cast_failure();
        std::string k = utf8_of(key);
        // The exact bool type is tested before PyLong_Check because Python's bool is an int
        // subclass: in the other order True would be stored as the integer 1.
        if (Py_IS_TYPE(value, &PyBool_Type)) {
            out[std::move(k)] = (value == Py_True);
        } else if (PyLong_Check(value)) {
            // Ints must fit in a signed 64-bit value: 2**63 sets overflow to 1 and -2**63 - 1 sets
            // it to -1, and both are rejected.
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
            // -1 is also a legal value, so a failure is recognised only when -1 comes with a
            // pending Python error; the error is cleared so it does not linger behind the cast
            // failure.
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                raise_cast_failure();
            }
            out[std::move(k)] = static_cast<std::int64_t>(v);
        } else if (PyFloat_Check(value)) {
            // Float subclasses also pass PyFloat_Check; the value is read as a plain double.
            out[std::move(k)] = PyFloat_AsDouble(value);
        } else if (PyUnicode_Check(value)) {
            out[std::move(k)] = utf8_of(value);
        } else if (PyList_Check(value) || PyDict_Check(value)) {
            // Nested lists and dicts are kept as compact JSON text in the string slot;
            // extra_to_python parses such text back, while to_json leaves it as text.
            out[std::move(k)] = utf8_of(json_dumps_compact(value));
        } else {
            // Anything else, such as None, a tuple or bytes, aborts the whole conversion; nothing
            // outside out has been written, so the header keeps its old extra.
            throw std::invalid_argument("cannot convert value to JSON");
        }
    }
    return out;
}

// Decodes a stored string field, naming the field in the decode error context, e.g. "header field
// 'mode'".
nb::str field_str(const std::string& s, const char* field) {
    return decoded(s, std::string("header field '") + field + "'");
}

// Does the same as field_str for the keys of extra, so a key that fails to decode is reported as a
// key of extra.
nb::str extra_key(const std::string& key) { return decoded(key, "a key of header field 'extra'"); }

// Converts one extra entry back to Python; parse_json chooses whether JSON text becomes objects
// again (the extra property) or stays text (to_json).
nb::object extra_value_to_python(const std::string& key, const extra_value& v, bool parse_json) {
    // Variant slots as read here: 0 int64, 1 double, 2 bool, 3 string; only the string slot falls
    // through the switch.
    switch (v.index()) {
        case 0:
            return nb::int_(std::get<0>(v));
        case 1:
            return nb::float_(std::get<1>(v));
        case 2:
            return nb::bool_(std::get<2>(v));
        default:
            break;
    }
    const std::string& s = std::get<3>(v);
    // The text is decoded in every case, and the error context quotes the key through repr, so a
    // bad entry under key a is reported as header extra entry 'a'.
    nb::str text = decoded(s, "header extra entry " + std::string(nb::repr(extra_key(key)).c_str()));
    // Only text starting with { or [ is tried, which covers the JSON written for lists and dicts;
    // a plain string of that shape that is valid JSON is parsed as well.
    if (parse_json && !s.empty() && (s[0] == '{' || s[0] == '[')) {
        nb::module_ json = nb::module_::import_("json");
        // json.loads is called through the C API so a failure returns null instead of throwing;
        // invalid text such as [abc falls back to the string once the error is cleared.
        PyObject* parsed = PyObject_CallOneArg(json.attr("loads").ptr(), text.ptr());
        if (parsed) return nb::steal(parsed);
        PyErr_Clear();
    }
    return text;
}

// Builds a fresh dict on each call, so editing the returned dict does not change the header;
// changes must be assigned back through the extra setter.
nb::dict extra_to_python(const extra_map& extra) {
    nb::dict d;
    for (const auto& [key, value] : extra) d[extra_key(key)] = extra_value_to_python(key, value, true);
    return d;
}

// Fixed fields come first; the string fields are decoded with their field name for error
// reporting.
nb::dict header_to_json(const zeb_header& h) {
    nb::dict d;
    d["scanspline"] = h.scanspline;
    d["nlines"] = h.nlines;
    d["interpolated"] = h.interpolated;
    d["scanlen"] = h.scanlen;
    d["samplerate"] = h.samplerate;
    d["tzero"] = h.tzero;
    d["quality"] = h.quality;
    d["resolution"] = h.resolution;
    d["mode"] = field_str(h.mode, "mode");
    d["transducer_in"] = field_str(h.transducer_in, "transducer_in");
    d["transducer_through"] = field_str(h.transducer_through, "transducer_through");
    d["cellid"] = field_str(h.cellid, "cellid");
    d["downsample_factor"] = h.downsample_factor;
    // Extra entries go into the same top-level dict after the fixed fields, so an extra key such
    // as nlines replaces the fixed value in the output; nested JSON stays as text here.
    for (const auto& [key, value] : h.extra) d[extra_key(key)] = extra_value_to_python(key, value, false);
    return d;
}

const char* class_doc =
    "Metadata describing a ZEB acquisition: grid geometry, sampling, timing and acquisition settings.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "scanspline : int\n"
    "    Number of scans per line (grid columns).\n"
    "nlines : int\n"
    "    Number of scan lines (grid rows).\n"
    "scanlen : int\n"
    "    Length of each A-scan in samples.\n"
    "interpolated : bool\n"
    "    Whether the acquisition was interpolated.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time origin in nanoseconds.\n"
    "quality : bool\n"
    "    True for high acquisition quality, False for low quality.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "mode : str\n"
    "    Scan mode, 'echo', 'through' or an empty string.\n"
    "transducer_in : str\n"
    "    Description of the input transducer.\n"
    "transducer_through : str\n"
    "    Description of the through transducer.\n"
    "cellid : str\n"
    "    Identifier of the scanned cell.\n"
    "downsample_factor : int\n"
    "    Factor by which the acquisition was downsampled.\n"
    "extra : dict\n"
    "    Additional metadata as key-value pairs.";

const char* init_doc =
    "Create a ZEB header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scanspline : int\n"
    "    Number of scans per line (grid columns).\n"
    "nlines : int\n"
    "    Number of scan lines (grid rows).\n"
    "scanlen : int\n"
    "    Samples per A-scan.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time origin in ns.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "interpolated : bool, optional\n"
    "    Whether the acquisition was interpolated.\n"
    "quality : bool, optional\n"
    "    Quality flag of the acquisition.\n"
    "mode : str, optional\n"
    "    Acquisition mode, 'echo', 'through' or ''.\n"
    "transducer_in : str, optional\n"
    "    Input transducer.\n"
    "transducer_through : str, optional\n"
    "    Through transducer.\n"
    "cellid : str, optional\n"
    "    Cell identifier.\n"
    "downsample_factor : int, optional\n"
    "    Downsampling factor applied to the acquisition.\n"
    "extra : dict, optional\n"
    "    Additional metadata as key-value pairs.";

const char* time_doc =
    "Time axis in ns for samples ``start``..``end``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "start : int, optional\n"
    "    First sample index (inclusive).\n"
    "end : int, optional\n"
    "    Last sample index (exclusive); -1 means the full scan length.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    Linearly spaced time indices in ns, ``tzero + i / samplerate * 1e3``.";

}  // namespace

void bind_zeb_header(nb::module_& m) {
    nb::class_<zeb_header> cls(m, "ZEBHeader", class_doc);
    // A no-argument constructor is registered alongside the full one; nanobind tries the overloads
    // in registration order.
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](zeb_header* self, std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen, double samplerate,
           std::int64_t tzero, double resolution, bool interpolated, bool quality, std::string mode,
           std::string transducer_in, std::string transducer_through, std::string cellid,
           std::int64_t downsample_factor, nb::handle extra) {
            // Convert extra first: a failure must leave nothing half-built.
            extra_map converted = extra_from_python(extra);
            // Placement new fills the uninitialised storage nanobind provides for __init__; the
            // strings are moved in because the lambda owns its own copies.
            new (self) zeb_header(scanspline, nlines, scanlen, samplerate, tzero, resolution, interpolated, quality,
                                  std::move(mode), std::move(transducer_in), std::move(transducer_through),
                                  std::move(cellid), downsample_factor, std::move(converted));
        },
        nb::arg("scanspline"), nb::arg("nlines"), nb::arg("scanlen"), nb::arg("samplerate"), nb::arg("tzero"),
        nb::arg("resolution"), nb::arg("interpolated") = false, nb::arg("quality") = true, nb::arg("mode") = "",
        nb::arg("transducer_in") = "", nb::arg("transducer_through") = "", nb::arg("cellid") = "",
        nb::arg("downsample_factor") = 1, nb::arg("extra") = nb::none(), init_doc);

    // Numeric and bool fields are plain read-write attributes; nanobind converts assigned values
    // with its standard casters.
    cls.def_rw("scanspline", &zeb_header::scanspline, "Scans per line (grid columns).")
        .def_rw("nlines", &zeb_header::nlines, "Number of lines (grid rows).")
        .def_rw("interpolated", &zeb_header::interpolated, "Whether the acquisition was interpolated.")
        .def_rw("scanlen", &zeb_header::scanlen, "Samples per A-scan.")
        .def_rw("samplerate", &zeb_header::samplerate, "Sampling rate in MHz.")
        .def_rw("tzero", &zeb_header::tzero, "Time origin in ns.")
        .def_rw("quality", &zeb_header::quality, "Quality flag of the acquisition.")
        .def_rw("resolution", &zeb_header::resolution, "Lateral resolution in um per pixel.");
    // The string members decode with the field named in the error.
    const auto string_member = [&cls](const char* name, std::string zeb_header::*member, const char* doc) {
        // name points at a string literal, so capturing the pointer stays valid; the setter stores
        // the bytes of any str, and the getter decodes them again through field_str.
        cls.def_prop_rw(
            name, [name, member](const zeb_header& h) { return field_str(h.*member, name); },
            [member](zeb_header& h, std::string value) { h.*member = std::move(value); }, doc);
    };
    string_member("mode", &zeb_header::mode, "Acquisition mode.");
    string_member("transducer_in", &zeb_header::transducer_in, "Input transducer.");
    string_member("transducer_through", &zeb_header::transducer_through, "Through transducer.");
    string_member("cellid", &zeb_header::cellid, "Cell identifier.");
    cls.def_rw("downsample_factor", &zeb_header::downsample_factor, "Downsampling factor applied to the acquisition.");

    // Reading extra builds a new dict each time; writing replaces the whole map, and
    // for_setter(...none()) lets None through so that assigning None empties it.
    cls.def_prop_rw(
        "extra", [](const zeb_header& h) -> nb::object { return extra_to_python(h.extra); },
        [](zeb_header& h, nb::handle value) { h.extra = extra_from_python(value); },
        nb::for_setter(nb::arg("value").none()), "Additional metadata as a dict.");

    // header_to_json is a free function taking the header as its first parameter, so nanobind
    // binds it as a method with self in that place.
    cls.def("to_json", &header_to_json, nb::sig("def to_json(self) -> dict[str, object]"),
            "Serialize the header to a JSON-compatible dict.");
    // Produces the same dict as to_json, dumped compactly and returned as a Python str.
    cls.def(
        "json_str", [](const zeb_header& h) -> std::string { return utf8_of(json_dumps_compact(header_to_json(h))); },
        "Serialize the header to a JSON string.");
    cls.def(
        "time",
        [](const zeb_header& h, strict_int<std::int64_t> start, strict_int<std::int64_t> end) {
            // start and end are passed to zeb_header::time as given, including the -1 default, and
            // the result is handed to to_numpy.
            return to_numpy(h.time(start.value, end.value));
        },
        nb::arg("start") = 0, nb::arg("end") = -1,
        nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"), time_doc);
    // Returns a new header by value, which nanobind wraps in a separate Python object, so changes
    // to the copy do not reach the original.
    cls.def(
        "copy", [](const zeb_header& h) { return zeb_header(h); }, "Return a copy of the header.");
    // str() gives the same text as json_str.
    cls.def(
        "__str__", [](const zeb_header& h) -> std::string { return utf8_of(json_dumps_compact(header_to_json(h))); },
        "JSON string representation of the header.");
    cls.def(
        "__hash__", [](const zeb_header& h) { return h.hash(); }, "Stable hash of the header.");
    cls.def(
        "__eq__",
        [](const zeb_header& a, nb::handle other) {
            zeb_header* b = nullptr;
            // Any object that is not a ZEBHeader makes the comparison return False rather than
            // raise; the null check covers a cast that yields a null pointer.
            if (!nb::try_cast<zeb_header*>(other, b) || b == nullptr) return false;
            return a == *b;
        },
        "Compare two headers for equality.");
}

}  // namespace tarvik::py
