// What the scan's own sources share beyond the checks of its invariants:
// loading through a const reference.
#pragma once

#include "data/scan_checks.hpp"
#include "tarvik/scan.hpp"

namespace tarvik {

// Copies and selections load their source although they see it through a
// const reference: loading changes where the signals live, not what the scan
// holds.
void load_source(const zeb_scan& source);

}  // namespace tarvik
