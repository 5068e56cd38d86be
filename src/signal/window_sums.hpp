// The window sums of the moving average: a compensated running sum over one
// row, in four segments side by side.
//
// A running sum updates the window total with the sample that enters and the
// one that leaves. A plain running sum keeps every rounding error it ever
// makes, so one huge sample would leave its rounding behind in the sums of all
// later, small windows. Here every update is an exact two-sum whose error term
// goes into a compensation, and the window sum is total + compensation: what
// is kept is the rounding of the compensation itself, of the order of
// (updates x 2^-53)^2 of the largest total, and one rounding of the final
// addition, far below float precision; the sums are exact whenever the
// partial sums are representable, as sums of int8-derived samples always are.
//
// The row is cut into four segments that run side by side, each starting from
// a direct sum of its first window, so the additions of one update do not wait
// for the previous one: two segments per SSE2 vector, or all four in one AVX2
// vector where the processor has it. Both forms make the same operations lane
// by lane (no fused multiply-add), so they give the same bits.
#pragma once

#include <cstddef>

namespace tarvik::detail {

// Whether this processor runs the AVX2 form.
inline bool has_avx2() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Two doubles side by side (a GCC/Clang vector; an SSE2 register on x86-64).
typedef double double2 __attribute__((vector_size(16)));

// Knuth's two-sum, lane by lane: s + e == a + b exactly, s the rounded sum.
template <typename V>
inline V two_sum(V a, V b, V& e) noexcept {
    const V s = a + b;
    const V z = s - a;
    e = (a - (s - z)) + (b - z);
    return s;
}

// The running totals and compensations of the four segments.
struct segment_sums {
    double total[4], comp[4];
};

// Steps j = 0 .. L - 1 of the four segments (segment k writes output k L + j),
// two segments per vector.
inline void segment_steps(const double* p, std::size_t L, std::size_t window, double tap, float* y,
                          segment_sums& s) noexcept {
    double2 t01 = {s.total[0], s.total[1]}, t23 = {s.total[2], s.total[3]};
    double2 c01 = {s.comp[0], s.comp[1]}, c23 = {s.comp[2], s.comp[3]};
    const double* p1 = p + L;
    const double* p2 = p + 2 * L;
    const double* p3 = p + 3 * L;
    const double2 scale = {tap, tap};
    for (std::size_t j = 0; j < L; ++j) {
        const double2 in01 = {p[j + window], p1[j + window]}, in23 = {p2[j + window], p3[j + window]};
        const double2 out01 = {-p[j], -p1[j]}, out23 = {-p2[j], -p3[j]};
        double2 e1, e2;
        t01 = two_sum(two_sum(t01, in01, e1), out01, e2);
        c01 += e1 + e2;
        t23 = two_sum(two_sum(t23, in23, e1), out23, e2);
        c23 += e1 + e2;
        const double2 v01 = (t01 + c01) * scale, v23 = (t23 + c23) * scale;
        y[j] = static_cast<float>(v01[0]);
        y[L + j] = static_cast<float>(v01[1]);
        y[2 * L + j] = static_cast<float>(v23[0]);
        y[3 * L + j] = static_cast<float>(v23[1]);
    }
    for (int k = 0; k < 2; ++k) {
        s.total[k] = t01[k];
        s.total[2 + k] = t23[k];
        s.comp[k] = c01[k];
        s.comp[2 + k] = c23[k];
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same steps with the four segments in one AVX2 vector.
__attribute__((target("avx2"))) inline void segment_steps_avx2(const double* p, std::size_t L, std::size_t window,
                                                               double tap, float* y, segment_sums& s) noexcept {
    typedef double double4 __attribute__((vector_size(32)));
    double4 t = {s.total[0], s.total[1], s.total[2], s.total[3]};
    double4 c = {s.comp[0], s.comp[1], s.comp[2], s.comp[3]};
    const double* p1 = p + L;
    const double* p2 = p + 2 * L;
    const double* p3 = p + 3 * L;
    const double4 scale = {tap, tap, tap, tap};
    for (std::size_t j = 0; j < L; ++j) {
        const double4 in = {p[j + window], p1[j + window], p2[j + window], p3[j + window]};
        const double4 out = {-p[j], -p1[j], -p2[j], -p3[j]};
        // two_sum(two_sum(t, in), out) written out: passing a 256-bit vector
        // to a function built without AVX would change its calling convention.
        const double4 s1 = t + in;
        const double4 z1 = s1 - t;
        const double4 e1 = (t - (s1 - z1)) + (in - z1);
        const double4 s2 = s1 + out;
        const double4 z2 = s2 - s1;
        const double4 e2 = (s1 - (s2 - z2)) + (out - z2);
        t = s2;
        c += e1 + e2;
        const double4 v = (t + c) * scale;
        y[j] = static_cast<float>(v[0]);
        y[L + j] = static_cast<float>(v[1]);
        y[2 * L + j] = static_cast<float>(v[2]);
        y[3 * L + j] = static_cast<float>(v[3]);
    }
    for (int k = 0; k < 4; ++k) {
        s.total[k] = t[k];
        s.comp[k] = c[k];
    }
}
#endif

// The window sums of one row of n finite samples, scaled by tap, into y[0, n).
// p is the row widened to double with half + 1 zeros in front and
// window - half - 1 behind (n + window values): window i sums
// p[i + 1 .. i + window]. avx2 selects the AVX2 form (only where has_avx2()).
inline void window_sums(const double* p, std::size_t n, std::size_t window, double tap, float* y,
                        bool avx2) noexcept {
    constexpr std::size_t segments = 4;
    const std::size_t L = n / segments;
    segment_sums s;
    for (std::size_t k = 0; k < segments; ++k) {
        // The sum of window k L - 1: p[k L .. k L + window - 1].
        double t = 0.0, c = 0.0, e = 0.0;
        for (std::size_t u = k * L; u < k * L + window; ++u) {
            t = two_sum(t, p[u], e);
            c += e;
        }
        s.total[k] = t;
        s.comp[k] = c;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx2)
        segment_steps_avx2(p, L, window, tap, y, s);
    else
        segment_steps(p, L, window, tap, y, s);
#else
    (void)avx2;
    segment_steps(p, L, window, tap, y, s);
#endif
    // The rest of the last segment.
    double t = s.total[3], c = s.comp[3], e1 = 0.0, e2 = 0.0;
    for (std::size_t i = segments * L; i < n; ++i) {
        t = two_sum(two_sum(t, p[i + window], e1), -p[i], e2);
        c += e1 + e2;
        y[i] = static_cast<float>((t + c) * tap);
    }
}

}  // namespace tarvik::detail
