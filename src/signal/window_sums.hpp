// The window sums of the moving average, by block suffix and prefix sums.
//
// The zero-padded row is cut into blocks of exactly `window` positions. A
// window that starts on a block boundary is one whole block; any other window
// covers the end of one block and the start of the next, so its sum is the
// suffix sum of the first block from the window's start plus the prefix sum of
// the second up to the window's end. Both are plain running sums that restart
// at every block boundary, a backward and a forward one: per output that is
// three additions and one multiplication, whatever the window.
//
// Accuracy: every window sum adds exactly the samples of its own window, in a
// fixed order, and nothing else; no sample outside the window takes part in
// any partial sum that the window uses. So a huge sample leaves nothing behind
// in the windows that do not hold it (a running sum over the whole row would
// keep its rounding in every later window), and a NaN or an infinity spoils
// only the windows that hold it. A window sum of w samples is within
// (w - 1) * 2^-53 * (sum of their magnitudes) of the exact sum (the bound of
// any plain sum of w terms), and exact whenever its partial sums are
// representable, as sums of samples that come from int8 values always are.
//
// Speed: eight rows run side by side. Each block of eight rows is widened into
// a buffer that interleaves them (sample i of row r at i * 8 + r, transposed
// four by four), so that every step of a running sum works on the eight rows
// at once in vector registers: two AVX2 vectors or four SSE2 vectors, the
// form each call takes (simd.hpp). Every step loads and stores its eight
// doubles as whole vectors of its form: a copy of all 64 bytes at once
// becomes, in GCC 12, narrower stores to the stack and wider loads back,
// which stall every load until the stores retire and made the AVX2 form
// slower than the SSE2 one. There is no AVX-512 form: one 512-bit vector ran
// at 0.94 to 1.04 times the speed of the AVX2 form on a Xeon with AVX-512
// ((4096, 2048) float32, one thread and a team), as the sums wait on the cache
// they stream through rather than on the adders. Every form makes the same
// operations lane by lane (additions, a multiplication by the tap that no
// addition follows, conversions), so all give the same bits, and a row gives
// the bits it gives alone, in any block, on any thread. Rows so long that the
// eight-row buffers would outgrow a core's cache run one at a time through
// the same sums in scalar arithmetic.
//
// The results come out as floats; the tests take them as doubles, before the
// rounding, to compare the forms where the floats could hide a difference.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "signal/simd.hpp"
#include "tarvik/array.hpp"

namespace tarvik::detail {

// The highest form of the eight-row sums.
inline constexpr simd window_top_form = simd::avx2;

// Rows side by side in one block.
inline constexpr std::size_t window_block_rows = 8;

// What one call of moving_average computes with: the window's geometry, and
// whether rows go eight at a time (in the given vector form) or one at a time.
struct window_plan {
    std::size_t n = 0;       // samples per row
    std::size_t window = 0;  // 1 <= window <= n
    std::size_t half = 0;    // zeros in front of the row: window i covers padded positions i .. i + window - 1
    std::size_t blocks = 0;  // blocks of `window` positions that the outputs need
    double tap = 0.0;
    bool eight = true;
    simd form = simd::sse2;

    // Eight rows at a time while their buffers (the widened samples, two
    // blocks of suffix sums, the results) stay within a core's cache.
    static constexpr std::size_t eight_row_budget = std::size_t{2} << 20;
    static bool eight_rows_fit(std::size_t n, std::size_t window) noexcept {
        constexpr std::size_t position = 8 * sizeof(double);
        if (n > eight_row_budget || window > eight_row_budget) return false;  // and no product below wraps
        return (n + 2 * window) * position + 2 * window * position + n * 8 * sizeof(float) <= eight_row_budget;
    }

    window_plan(std::size_t samples, std::size_t w, simd f) : window_plan(samples, w, f, eight_rows_fit(samples, w)) {}
    window_plan(std::size_t samples, std::size_t w, simd f, bool eight_rows)
        : n(samples),
          window(w),
          half((w - 1) / 2),
          blocks((samples - 1) / w + 2),
          tap(1.0 / static_cast<double>(w)),
          eight(eight_rows),
          form(f) {}

    std::size_t rows_per_call() const noexcept { return eight ? window_block_rows : 1; }
    // Padded positions held in the sample buffer: the blocks' K * window <= n + 2 window - 1.
    std::size_t positions() const noexcept { return blocks * window; }
};

// One thread's buffers: the widened rows, two blocks of suffix sums and, for
// eight rows, their interleaved results (floats, or doubles for the tests).
// The two extra positions of slack let the sample buffer start on a cache line.
template <typename T = float>
struct window_scratch {
    std::vector<double> samples, suffixes;
    std::vector<T> results;

    explicit window_scratch(const window_plan& p)
        : samples((p.positions() + 8) * p.rows_per_call()),
          suffixes(2 * p.window * p.rows_per_call()),
          results(p.eight ? p.n * window_block_rows : 0) {}
};

namespace window_kernel {

#define TARVIK_WINDOW_INLINE inline __attribute__((always_inline))

// Columns of a 4 x 4 block of floats: v[k] becomes (v0[k], v1[k], v2[k], v3[k]).
TARVIK_WINDOW_INLINE void transpose4(float4* v) noexcept {
    const float4 t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
    const float4 t1 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
    const float4 t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
    const float4 t3 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
    v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    v[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    v[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Eight interleaved doubles held as P native vectors D (P * lanes(D) = 8), or
// a single double (D = double, P = 1) for the one-row form.
template <typename D>
inline constexpr int parts = sizeof(double) * 8 / sizeof(D);
template <>
inline constexpr int parts<double> = 1;

// One vector (or double) at a time: see Speed above.
template <typename D>
TARVIK_WINDOW_INLINE void load(const double* p, D* v) noexcept {
    for (int k = 0; k < parts<D>; ++k) std::memcpy(&v[k], p + k * (sizeof(D) / sizeof(double)), sizeof(D));
}
template <typename D>
TARVIK_WINDOW_INLINE void store(double* p, const D* v) noexcept {
    for (int k = 0; k < parts<D>; ++k) std::memcpy(p + k * (sizeof(D) / sizeof(double)), &v[k], sizeof(D));
}

// Four floats widened to doubles at p (the widening is exact).
template <typename D>
TARVIK_WINDOW_INLINE void widen4(const float4& f, double* p) noexcept {
    if constexpr (sizeof(D) >= sizeof(double4)) {
        const double4 d = __builtin_convertvector(f, double4);
        std::memcpy(p, &d, sizeof d);
    } else {
        const double2 lo = __builtin_convertvector(__builtin_shufflevector(f, f, 0, 1), double2);
        const double2 hi = __builtin_convertvector(__builtin_shufflevector(f, f, 2, 3), double2);
        std::memcpy(p, &lo, sizeof lo);
        std::memcpy(p + 2, &hi, sizeof hi);
    }
}

// Eight doubles narrowed to floats at p (each rounded to nearest).
template <typename D>
TARVIK_WINDOW_INLINE void narrow8(const D* v, float* p) noexcept {
    if constexpr (sizeof(D) == sizeof(double4)) {
        for (int k = 0; k < 2; ++k) {
            const float4 f = __builtin_convertvector(v[k], float4);
            std::memcpy(p + 4 * k, &f, sizeof f);
        }
    } else {
        for (int k = 0; k < 4; ++k) {
            const float2 f = __builtin_convertvector(v[k], float2);
            std::memcpy(p + 2 * k, &f, sizeof f);
        }
    }
}

// The running sums over all blocks. X holds the padded positions (stride
// doubles each), S two blocks of suffix sums; out(a, v) receives window a's
// sum times tap.
template <typename D, typename Out>
TARVIK_WINDOW_INLINE void block_sums(const window_plan& plan, const double* X, double* S, Out&& out) noexcept {
    constexpr int P = parts<D>;
    constexpr std::size_t stride = parts<D> * sizeof(D) / sizeof(double);
    const std::size_t w = plan.window, n = plan.n;
    D scale[P];
    for (int k = 0; k < P; ++k) scale[k] = D{} + plan.tap;
    double* prev = S;               // suffix sums of block k - 1
    double* next = S + w * stride;  // those of block k, built while block k - 1's windows are summed
    D b[P] = {}, x[P], v[P];
    for (std::size_t u = w; u-- > 0;) {
        load(X + u * stride, x);
        for (int k = 0; k < P; ++k) b[k] += x[k];
        store(prev + u * stride, b);
    }
    for (std::size_t blk = 1; blk < plan.blocks; ++blk) {
        // Windows base .. base + m - 1 start in block blk - 1 and end in block blk.
        const std::size_t base = (blk - 1) * w;
        const std::size_t m = std::min(w, n - base);
        const double* Xb = X + blk * w * stride;
        load(prev, v);
        for (int k = 0; k < P; ++k) v[k] *= scale[k];
        out(base, v);
        // The forward (prefix) and the backward (suffix) sums of block blk side
        // by side: two independent chains of additions.
        D f[P] = {};
        for (int k = 0; k < P; ++k) b[k] = D{};
        std::size_t j = 1;
        for (; j < m; ++j) {
            load(Xb + (j - 1) * stride, x);
            for (int k = 0; k < P; ++k) f[k] += x[k];
            load(prev + j * stride, v);
            for (int k = 0; k < P; ++k) v[k] = (v[k] + f[k]) * scale[k];
            out(base + j, v);
            load(Xb + (w - j) * stride, x);
            for (int k = 0; k < P; ++k) b[k] += x[k];
            store(next + (w - j) * stride, b);
        }
        for (; j < w; ++j) {
            load(Xb + (w - j) * stride, x);
            for (int k = 0; k < P; ++k) b[k] += x[k];
            store(next + (w - j) * stride, b);
        }
        load(Xb, x);
        for (int k = 0; k < P; ++k) b[k] += x[k];
        store(next, b);
        std::swap(prev, next);
    }
}

// Window results as T: interleaved, eight per position, or into one row.
template <typename D, typename T>
struct to_interleaved {
    T* O;
    TARVIK_WINDOW_INLINE void operator()(std::size_t a, const D* v) const noexcept {
        if constexpr (std::is_same_v<T, float>)
            narrow8<D>(v, O + a * window_block_rows);
        else
            store(O + a * window_block_rows, v);
    }
};
template <typename T>
struct to_row {
    T* y;
    TARVIK_WINDOW_INLINE void operator()(std::size_t a, const double* v) const noexcept { y[a] = static_cast<T>(*v); }
};

// Rows r0 .. r0 + 7 of x into out, in vector form D; rows from x.rows on are
// absent (their lanes compute on a copy of row r0 and are not stored).
template <typename D, typename T>
TARVIK_WINDOW_INLINE void eight_rows(const window_plan& plan, const array2d<float>& x, std::size_t r0, array2d<T>& out,
                                     window_scratch<T>& s) noexcept {
    constexpr std::size_t R = window_block_rows;
    const std::size_t n = plan.n, half = plan.half;
    const std::size_t present = std::min(R, x.rows - r0);
    const float* src[R];
    for (std::size_t r = 0; r < R; ++r) src[r] = x.row(r0 + (r < present ? r : 0));

    // Widen, four columns of the eight rows at a time, into 64-byte aligned positions.
    double* X = s.samples.data();
    X += (64 - reinterpret_cast<std::uintptr_t>(X) % 64) % 64 / sizeof(double);
    std::fill_n(X, half * R, 0.0);
    double* row0 = X + half * R;
    std::size_t c = 0;
    for (; c + 4 <= n; c += 4) {
        float4 lo[4], hi[4];
        for (int k = 0; k < 4; ++k) {
            std::memcpy(&lo[k], src[k] + c, sizeof(float4));
            std::memcpy(&hi[k], src[4 + k] + c, sizeof(float4));
        }
        transpose4(lo);
        transpose4(hi);
        for (int t = 0; t < 4; ++t) {
            widen4<D>(lo[t], row0 + (c + t) * R);
            widen4<D>(hi[t], row0 + (c + t) * R + 4);
        }
    }
    for (; c < n; ++c)
        for (std::size_t r = 0; r < R; ++r) row0[c * R + r] = static_cast<double>(src[r][c]);
    std::fill(row0 + n * R, X + plan.positions() * R, 0.0);

    T* O = s.results.data();
    block_sums<D>(plan, X, s.suffixes.data(), to_interleaved<D, T>{O});

    // Back to rows, four columns of floats at a time (doubles one at a time).
    T* dst[R];
    for (std::size_t r = 0; r < R; ++r) dst[r] = r < present ? out.row(r0 + r) : nullptr;
    c = 0;
    if constexpr (std::is_same_v<T, float>) {
        for (; c + 4 <= n; c += 4) {
            float4 lo[4], hi[4];
            for (int t = 0; t < 4; ++t) {
                std::memcpy(&lo[t], O + (c + t) * R, sizeof(float4));
                std::memcpy(&hi[t], O + (c + t) * R + 4, sizeof(float4));
            }
            transpose4(lo);
            transpose4(hi);
            for (std::size_t k = 0; k < 4; ++k) {
                if (k < present) std::memcpy(dst[k] + c, &lo[k], sizeof(float4));
                if (4 + k < present) std::memcpy(dst[4 + k] + c, &hi[k], sizeof(float4));
            }
        }
    }
    for (; c < n; ++c)
        for (std::size_t r = 0; r < present; ++r) dst[r][c] = O[c * R + r];
}

#if TARVIK_SIMD_X86
template <typename T>
__attribute__((target("avx2"))) inline void eight_rows_avx2(const window_plan& plan, const array2d<float>& x,
                                                            std::size_t r0, array2d<T>& out,
                                                            window_scratch<T>& s) noexcept {
    eight_rows<double4>(plan, x, r0, out, s);
}
#endif
template <typename T>
inline void eight_rows_sse2(const window_plan& plan, const array2d<float>& x, std::size_t r0, array2d<T>& out,
                            window_scratch<T>& s) noexcept {
    eight_rows<double2>(plan, x, r0, out, s);
}

// Row r of x into out on its own, in scalar arithmetic.
template <typename T>
inline void one_row(const window_plan& plan, const array2d<float>& x, std::size_t r, array2d<T>& out,
                    window_scratch<T>& s) noexcept {
    const std::size_t n = plan.n;
    double* X = s.samples.data();
    const float* xr = x.row(r);
    std::fill_n(X, plan.half, 0.0);
    for (std::size_t c = 0; c < n; ++c) X[plan.half + c] = static_cast<double>(xr[c]);
    std::fill(X + plan.half + n, X + plan.positions(), 0.0);
    block_sums<double>(plan, X, s.suffixes.data(), to_row<T>{out.row(r)});
}

#undef TARVIK_WINDOW_INLINE

}  // namespace window_kernel

// The moving means of rows r0 .. r0 + plan.rows_per_call() - 1 of x (those
// that exist) into the same rows of out, as floats (or, for the tests, as the
// doubles they are rounded from); plan.form is one this CPU runs.
template <typename T>
inline void window_means(const window_plan& plan, const array2d<float>& x, std::size_t r0, array2d<T>& out,
                         window_scratch<T>& s) noexcept {
    if (!plan.eight) return window_kernel::one_row(plan, x, r0, out, s);
#if TARVIK_SIMD_X86
    if (plan.form == simd::avx2) return window_kernel::eight_rows_avx2(plan, x, r0, out, s);
#endif
    window_kernel::eight_rows_sse2(plan, x, r0, out, s);
}

}  // namespace tarvik::detail
