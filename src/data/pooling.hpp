// How scans are pooled into the rows of a dataset, beyond the public pooling
// rule: the range check of the per-cube tables and the widening of a cube's
// int8 rows into padded float rows. The dataset built from scans and the
// .h5zebd converter both pool this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarvik {

// The per-cube tables (cube_shapes, scanlens) hold int32: a grid extent or
// length outside [0, INT32_MAX] would be stored wrapped, so it is refused.
inline bool fits_table(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::int32_t>::max(); }

// A table entry of cube number `cube` of a dataset built from scans, else
// std::invalid_argument "Cube <cube> is too large for a dataset.".
inline std::int32_t table_value(std::int64_t value, std::size_t cube) {
    if (!fits_table(value))
        throw std::invalid_argument("Cube " + std::to_string(cube) + " is too large for a dataset.");
    return static_cast<std::int32_t>(value);
}

// A table entry of the converter's input file, else std::invalid_argument
// "Input scan is too large for a dataset: <input>".
inline std::int32_t table_value(std::int64_t value, const std::filesystem::path& input) {
    if (!fits_table(value)) throw std::invalid_argument("Input scan is too large for a dataset: " + input.string());
    return static_cast<std::int32_t>(value);
}

// One row of the pooled matrix: the `len` samples of `in` as float (raw, not
// scaled), then `pad` up to `width` >= len. Every element of `out` is written.
inline void widen_row(const std::int8_t* in, std::size_t len, float* out, std::size_t width, float pad) noexcept {
    for (std::size_t k = 0; k < len; ++k) out[k] = static_cast<float>(in[k]);
    std::fill(out + len, out + width, pad);
}

}  // namespace tarvik
