// Entry of the extension module: one execution step that initialises the
// binding layer under the "numpy" domain (the build sets NB_DOMAIN), registers
// the core's fork handlers, sets the docstring, registers the module's one
// exception translator and runs the registrars in their fixed order.
// nanobind's NB_MODULE supplies the cached definition, the execution slot,
// the ImportError handling of that step and, on CPython 3.12 and later (older
// versions have no such slot), the multiple-interpreters slot that refuses a
// second interpreter.
#include <nanobind/nanobind.h>

#include "module/convert.hpp"
#include "module/registrars.hpp"
#include "signal/parallel.hpp"

NB_MODULE(_tarvik, m) {
    // Every library built with -fopenmp by the system compiler shares the
    // core's OpenMP runtime, and one that ran a team before this process forks
    // leaves the child a pool without threads.  Registered now, the handlers
    // see such a fork even when it comes before the core's first team, and keep
    // that child's loops on its calling thread.  Where they cannot be
    // registered the core runs no team, and the import goes on.
    tarvik::register_fork_handlers();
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
