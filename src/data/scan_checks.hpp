// The checks of the scan invariants and their messages: every way of building
// a scan makes them, the scan's own members and the .h5zeb readers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tarvik/header.hpp"
#include "tarvik/labels.hpp"

namespace tarvik {

inline constexpr const char* data_mismatch_message = "Data mismatch with header.";
inline constexpr const char* labels_length_message = "Length of labels must match the number of scans (nlines * cols).";
inline constexpr const char* starts_length_message = "Length of starts must match the number of scans (nlines * cols).";

// rows must equal nlines x scanspline (both non-negative, product without
// overflow) and cols must equal scanlen; else std::invalid_argument
// "Data mismatch with header.".
void check_data_extents(const zeb_header& header, std::uint64_t rows, std::uint64_t cols);

// check_data_extents, then labels (when given) and starts (when present) must
// hold one value per row, else std::invalid_argument with the labels or starts
// length message.
void check_scan_parts(const zeb_header& header, std::uint64_t rows, std::uint64_t cols, const zeb_labels* labels,
                      const std::optional<std::vector<std::int32_t>>& starts);

}  // namespace tarvik
