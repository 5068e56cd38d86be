// The interior of a Savitzky-Golay row: outputs whose whole window lies inside
// the row, y[i] = sum over j (ascending) of c[j] * x[i + w - 1 - j], the
// correlation with the fit's centre weights in convolution order.
//
// Blocks of outputs keep their sums in vector registers (four independent
// vectors of sums, which fill the pipeline) while the tap loop runs outside the
// sample loop; the outputs left over go one at a time. Every lane makes exactly
// the multiplications and additions of the one-at-a-time sum, each product
// rounded before it is added: a fused multiply-add would round once and change
// the last bit of some sums, which the build rules out (-ffp-contract=off).
// So the SSE2 form, the AVX2 form (the form each call takes, simd.hpp) and the
// scalar sum all give the same bits.
//
// The results come out as floats; the tests take them as doubles, before the
// rounding, where a fused multiply-add shows in a third of the sums or more.
#pragma once

#include <cstddef>
#include <cstring>

#include "signal/simd.hpp"

namespace tarvik::detail {

// The highest form of the interior.
inline constexpr simd savgol_top_form = simd::avx2;

namespace savgol_kernel {

// The outputs of whole blocks of 4 vectors V; returns how many.
template <typename V, typename T>
inline __attribute__((always_inline)) std::size_t blocks(const double* c, std::size_t w, const double* x,
                                                         std::size_t inner, T* y) noexcept {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double), P = 4, block = P * lanes;
    std::size_t i0 = 0;
    for (; i0 + block <= inner; i0 += block) {
        V acc[P] = {};
        for (std::size_t j = 0; j < w; ++j) {
            V cj;
            for (std::size_t l = 0; l < lanes; ++l) cj[l] = c[j];
            const double* src = x + i0 + (w - 1 - j);  // the tap's sample for output i0
            for (std::size_t k = 0; k < P; ++k) {
                V xv;
                std::memcpy(&xv, src + lanes * k, sizeof xv);
                acc[k] += cj * xv;
            }
        }
        for (std::size_t k = 0; k < P; ++k)
            for (std::size_t l = 0; l < lanes; ++l) y[i0 + lanes * k + l] = static_cast<T>(acc[k][l]);
    }
    return i0;
}

#if TARVIK_SIMD_X86
template <typename T>
__attribute__((target("avx2"))) inline std::size_t blocks_avx2(const double* c, std::size_t w, const double* x,
                                                               std::size_t inner, T* y) noexcept {
    return blocks<double4>(c, w, x, inner, y);
}
#endif

}  // namespace savgol_kernel

// Outputs y[0 .. inner) from the widened row x (inner + w - 1 samples) and the
// w weights c, as floats (or, for the tests, as the doubles they are rounded
// from), in the given form: one this CPU runs, at most savgol_top_form.
template <typename T>
inline void savgol_interior(const double* c, std::size_t w, const double* x, std::size_t inner, T* y,
                            simd form) noexcept {
#if TARVIK_SIMD_X86
    std::size_t i0 = form == simd::avx2 ? savgol_kernel::blocks_avx2(c, w, x, inner, y)
                                        : savgol_kernel::blocks<double2>(c, w, x, inner, y);
#else
    (void)form;
    std::size_t i0 = savgol_kernel::blocks<double2>(c, w, x, inner, y);
#endif
    for (; i0 < inner; ++i0) {
        double acc = 0.0;
        for (std::size_t j = 0; j < w; ++j) acc += c[j] * x[i0 + (w - 1 - j)];
        y[i0] = static_cast<T>(acc);
    }
}

}  // namespace tarvik::detail
