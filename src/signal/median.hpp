// The running median of one signal, shared by medfilt_1d (doubles) and the
// medfilt primitive (float rows, filtered without widening them: a median is
// one of the samples, and widening a float to double keeps its order, so both
// give the same values).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace tarvik::detail {

// NaN orders after every number, so the selection is well defined.
template <typename T>
inline bool median_less(T a, T b) noexcept {
    return !std::isnan(a) && (std::isnan(b) || a < b);
}

// With no NaN in sight the plain comparisons order the same way; written as
// selects, they compile to min/max instructions across a whole row.
template <typename T>
inline T min_of(T a, T b) noexcept {
    return b < a ? b : a;
}
template <typename T>
inline T max_of(T a, T b) noexcept {
    return a < b ? b : a;
}
template <typename T>
inline T median3(T a, T b, T c) noexcept {
    return max_of(min_of(a, b), min_of(max_of(a, b), c));
}
// After ordering the pairs (a, b) and (c, d), the smaller pair minimum is the
// smallest of a..d and the larger pair maximum the largest: each has three
// samples on one side, so neither lies beyond the median of five from the
// other side, and dropping one sample below and one above the median keeps
// it. The median of the other three remains.
template <typename T>
inline T median5(T a, T b, T c, T d, T e) noexcept {
    const T lo = max_of(min_of(a, b), min_of(c, d));
    const T hi = min_of(max_of(a, b), max_of(c, d));
    return median3(lo, hi, e);
}

// Outputs [first, stop) of a median filter whose windows lie inside the
// signal, with the window kept sorted by `less` while it slides: each step
// takes out the sample that leaves (the very element, bit for bit, among those
// that compare equal) and puts in the one that enters.
template <typename T, typename Less>
void sliding_median(const T* x, std::size_t first, std::size_t stop, std::size_t kernel_size, T* out, T* buf,
                    Less less) noexcept {
    const std::size_t half = kernel_size / 2;
    std::memcpy(buf, x + (first - half), kernel_size * sizeof(T));
    std::sort(buf, buf + kernel_size, less);
    T* const end = buf + kernel_size;
    out[first] = buf[half];
    // Short windows are ranked by counting, without branches; long ones by
    // binary search.
    const bool count = kernel_size <= 64;
    for (std::size_t i = first + 1; i < stop; ++i) {
        const T leaving = x[i - half - 1], entering = x[i + half];
        std::size_t g = 0, p = 0;
        if (count) {
            for (std::size_t j = 0; j < kernel_size; ++j) {
                g += less(buf[j], leaving);
                p += !less(entering, buf[j]);
            }
        } else {
            g = static_cast<std::size_t>(std::lower_bound(buf, end, leaving, less) - buf);
            p = static_cast<std::size_t>(std::upper_bound(buf, end, entering, less) - buf);
        }
        while (std::memcmp(buf + g, &leaving, sizeof(T)) != 0) ++g;
        if (p > g) {  // shift (g, p) down by one
            for (std::size_t j = g; j + 1 < p; ++j) buf[j] = buf[j + 1];
            buf[p - 1] = entering;
        } else {  // shift [p, g) up by one
            for (std::size_t j = g; j > p; --j) buf[j] = buf[j - 1];
            buf[p] = entering;
        }
        out[i] = buf[half];
    }
}

// out[i] = the exact median of the kernel_size samples centred on x[i] (the
// element at position kernel_size / 2 after sorting), for every i < n. Outside
// the signal the samples are mirrored about the end samples without repeating
// them, reflected again as often as needed. kernel_size is odd; buf holds
// kernel_size elements of scratch. n = 0 writes nothing.
template <typename T>
void median_filter(const T* x, std::size_t n, std::size_t kernel_size, T* out, T* buf) noexcept {
    if (n == 0) return;
    const std::size_t half = kernel_size / 2;
    if (half == 0) {
        std::copy_n(x, n, out);
        return;
    }
    const auto select = [&](std::size_t i) {
        std::nth_element(buf, buf + half, buf + kernel_size, median_less<T>);
        out[i] = buf[half];
    };

    // The ends: repeated reflection about both end samples is periodic with
    // period 2(n - 1); a one-sample signal reflects onto itself.
    const unsigned long long period = 2ull * (n - 1);
    const auto source = [&](long long t) -> std::size_t {
        if (period == 0) return 0;
        unsigned long long m = static_cast<unsigned long long>(t < 0 ? -t : t) % period;
        if (m >= n) m = period - m;
        return static_cast<std::size_t>(m);
    };
    // Outputs [first, last) whose windows leave the signal; buf holds
    // kernel_size elements, so kernel_size and every offset fit a long long.
    const auto edge = [&](std::size_t first, std::size_t last) {
        const long long h = static_cast<long long>(half);
        for (std::size_t i = first; i < last; ++i) {
            const long long base = static_cast<long long>(i) - h;
            for (std::size_t j = 0; j < kernel_size; ++j) buf[j] = x[source(base + static_cast<long long>(j))];
            select(i);
        }
    };
    if (n <= 2 * half) {  // every window leaves the signal
        edge(0, n);
        return;
    }
    const std::size_t stop = n - half;  // interior outputs: [half, stop)
    edge(0, half);
    edge(stop, n);

    bool has_nan = false;
    for (std::size_t i = 0; i < n; ++i) has_nan |= std::isnan(x[i]);
    if (!has_nan && kernel_size == 3) {
        for (std::size_t i = half; i < stop; ++i) out[i] = median3(x[i - 1], x[i], x[i + 1]);
        return;
    }
    if (!has_nan && kernel_size == 5) {
        for (std::size_t i = half; i < stop; ++i) out[i] = median5(x[i - 2], x[i - 1], x[i], x[i + 1], x[i + 2]);
        return;
    }
    // Any other kernel: the window kept sorted while it slides.
    if (has_nan)
        sliding_median(x, half, stop, kernel_size, out, buf, [](T a, T b) { return median_less(a, b); });
    else
        sliding_median(x, half, stop, kernel_size, out, buf, [](T a, T b) { return a < b; });
}

}  // namespace tarvik::detail
