// Entry of the extension module: one execution step that initialises the
// binding layer under the "numpy" domain (the build sets NB_DOMAIN), sets the
// docstring, registers the module's one exception translator and runs the
// registrars in their fixed order.  nanobind's NB_MODULE supplies the cached
// definition, the execution slot, the ImportError handling of that step and,
// on CPython 3.12 and later (older versions have no such slot), the
// multiple-interpreters slot that refuses a second interpreter.
#include <nanobind/nanobind.h>

#include "module/convert.hpp"
#include "module/registrars.hpp"

NB_MODULE(_tarvik, m) {
    m.attr("__doc__") = "_tarvik: native back end of libtarvik for ZEB data processing.";
    // Core messages quote file names, and a name need not be valid UTF-8 (byte
    // 0xff, say, as os.listdir hands it out).  The binding layer decodes every
    // message as strict UTF-8, so such a message would reach Python as
    // UnicodeDecodeError instead of the core's own error, and the caller would
    // learn neither what failed nor which file.  Registered before any member
    // exists, so that it stands for every member of the module.
    nanobind::register_exception_translator(&tarvik::py::translate_undecodable_message);
    tarvik::py::bind_zeb_header(m);
    tarvik::py::bind_zeb_labels(m);
    tarvik::py::bind_zeb_scan(m);
    tarvik::py::bind_zeb_dataset(m);
    tarvik::py::bind_submodules(m);
}
