// Double sums over a row in interleaved partial sums.
//
// One running double sum is a chain of dependent additions that the compiler
// may not reorder, so it neither vectorises nor overlaps. Eight partial sums
// (lane l takes the terms i = l mod 8) vectorise and keep the adder busy; they
// are combined pairwise at the end. Every term is still added in double, so
// the result differs from one running sum only by rounding in the last bits.
#pragma once

#include <cstddef>

namespace tarvik::detail {

inline constexpr std::size_t sum_lanes = 8;

// The sum over i < n of term(i), a double.
template <typename Term>
double lane_sum(std::size_t n, Term&& term) noexcept {
    double acc[sum_lanes] = {};
    std::size_t i = 0;
    for (; i + sum_lanes <= n; i += sum_lanes)
        for (std::size_t l = 0; l < sum_lanes; ++l) acc[l] += term(i + l);
    for (std::size_t l = 0; i < n; ++i, ++l) acc[l] += term(i);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The mean of the n floats x, summed in double as lane_sum sums.
inline double lane_mean(const float* x, std::size_t n) noexcept {
    return lane_sum(n, [x](std::size_t i) { return static_cast<double>(x[i]); }) / static_cast<double>(n);
}

}  // namespace tarvik::detail
