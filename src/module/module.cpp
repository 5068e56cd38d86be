// Entry of the extension module: one execution step that initialises the
// binding layer under the "numpy" domain (the build sets NB_DOMAIN), sets the
// docstring and runs the registrars in their fixed order.  nanobind's
// NB_MODULE supplies the cached definition, the execution slot, the
// ImportError handling of that step and, on CPython 3.12 and later (older
// versions have no such slot), the multiple-interpreters slot that refuses a
// second interpreter.
#include <nanobind/nanobind.h>

#include "module/registrars.hpp"

NB_MODULE(_tarvik, m) {
    m.attr("__doc__") = "_tarvik: native back end of libtarvik for ZEB data processing.";
    tarvik::py::bind_zeb_header(m);
    tarvik::py::bind_zeb_labels(m);
    tarvik::py::bind_zeb_scan(m);
    tarvik::py::bind_zeb_dataset(m);
    tarvik::py::bind_submodules(m);
}
