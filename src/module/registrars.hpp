// The registrars, called by the module's execution step in this order.
#pragma once

#include <nanobind/nanobind.h>

namespace tarvik::py {

void bind_zeb_header(nanobind::module_& m);
void bind_zeb_labels(nanobind::module_& m);
void bind_zeb_scan(nanobind::module_& m);
void bind_zeb_dataset(nanobind::module_& m);
void bind_submodules(nanobind::module_& m);
void bind_io(nanobind::module_& m);  // the submodule io, from bind_submodules

}  // namespace tarvik::py
