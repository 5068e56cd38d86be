// What the scan's own sources and the .h5zeb readers share: the checks of the
// scan invariants with their messages, and loading through a const reference.
#pragma once

#include <cstdint>

#include "tarvik/header.hpp"
#include "tarvik/scan.hpp"

namespace tarvik {

inline constexpr const char* data_mismatch_message = "Data mismatch with header.";
inline constexpr const char* labels_length_message = "Length of labels must match the number of scans (nlines * cols).";
inline constexpr const char* starts_length_message = "Length of starts must match the number of scans (nlines * cols).";

// rows must equal nlines x scanspline (both non-negative, product without
// overflow) and cols must equal scanlen; else std::invalid_argument
// "Data mismatch with header.".
void check_data_extents(const zeb_header& header, std::uint64_t rows, std::uint64_t cols);

// Copies and selections load their source although they see it through a
// const reference: loading changes where the signals live, not what the scan
// holds.
void load_source(const zeb_scan& source);

}  // namespace tarvik
