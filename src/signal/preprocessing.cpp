#include "tarvik/preprocessing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "signal/hilbert.hpp"
#include "signal/lanes.hpp"
#include "signal/median.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "signal/savgol_fit.hpp"
#include "signal/savgol_interior.hpp"
#include "signal/simd.hpp"
#include "signal/window_sums.hpp"
#include "tarvik/filters.hpp"

namespace tarvik {

namespace {

using row_buffer = std::vector<double>;

void require_samples(const array2d<float>& data) {
    if (data.cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

// A scale factor is usable when it is neither zero nor NaN.
bool usable(double v) { return v != 0.0 && !std::isnan(v); }

array2d<float> copy_of(const array2d<float>& data) {
    array2d<float> out = array2d<float>::uninitialized(data.rows, data.cols);
    std::copy_n(data.data(), data.size(), out.data());
    return out;
}

using detail::float4;
using detail::int4;

inline float4 load4(const float* p) noexcept {
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The smallest and largest sample of a row, searched in float (widening keeps
// the order) eight lanes at a time. NaN compares false, so NaN samples never
// become an extreme; a row of NaN only gives (inf, -inf).
struct float_extremes {
    float lo, hi;
};
float_extremes extremes(const float* x, std::size_t n) noexcept {
    const float inf = std::numeric_limits<float>::infinity();
    float4 lo0 = {inf, inf, inf, inf}, lo1 = lo0, hi0 = -lo0, hi1 = -lo0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float4 a = load4(x + i), b = load4(x + i + 4);
        lo0 = a < lo0 ? a : lo0;
        lo1 = b < lo1 ? b : lo1;
        hi0 = a > hi0 ? a : hi0;
        hi1 = b > hi1 ? b : hi1;
    }
    float lo = inf, hi = -inf;
    for (; i < n; ++i) {
        lo = x[i] < lo ? x[i] : lo;
        hi = x[i] > hi ? x[i] : hi;
    }
    for (int l = 0; l < 4; ++l) {
        lo = lo0[l] < lo ? lo0[l] : lo;
        lo = lo1[l] < lo ? lo1[l] : lo;
        hi = hi0[l] > hi ? hi0[l] : hi;
        hi = hi1[l] > hi ? hi1[l] : hi;
    }
    return {lo, hi};
}

// The largest |sample| of a row, starting from 0; NaN samples are skipped.
float largest_magnitude(const float* x, std::size_t n) noexcept {
    const int4 no_sign = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    float4 top0 = {0.0f, 0.0f, 0.0f, 0.0f}, top1 = top0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float4 a = reinterpret_cast<float4>(reinterpret_cast<int4>(load4(x + i)) & no_sign);
        const float4 b = reinterpret_cast<float4>(reinterpret_cast<int4>(load4(x + i + 4)) & no_sign);
        top0 = a > top0 ? a : top0;
        top1 = b > top1 ? b : top1;
    }
    float top = 0.0f;
    for (; i < n; ++i) {
        const float a = std::abs(x[i]);
        top = a > top ? a : top;
    }
    for (int l = 0; l < 4; ++l) {
        top = top0[l] > top ? top0[l] : top;
        top = top1[l] > top ? top1[l] : top;
    }
    return top;
}

enum class norm_mode { zscore, minmax, max };

}  // namespace

array2d<float> lp(const array2d<float>& data, double cutoff, double fs) {
    require_samples(data);
    return sosfilt_rows(data, butter_lowpass_sos(cutoff, fs));
}

array2d<float> bp(const array2d<float>& data, double cutoff_low, double cutoff_high, double fs) {
    require_samples(data);
    return sosfilt_rows(data, butter_bandpass_sos(cutoff_low, cutoff_high, fs));
}

array2d<float> normalize(const array2d<float>& data, const std::string& mode) {
    norm_mode m;
    if (mode == "zscore")
        m = norm_mode::zscore;
    else if (mode == "minmax")
        m = norm_mode::minmax;
    else if (mode == "max")
        m = norm_mode::max;
    else
        throw std::invalid_argument("Unknown normalization mode: " + mode);

    const std::size_t n = data.cols;
    array2d<float> out = array2d<float>::uninitialized(data.rows, n);
    if (n == 0) return out;
    const double nd = static_cast<double>(n);
    parallel_rows(data.rows, per_sample(n, row_costs::normalize), [&](std::size_t r) {
        const float* x = data.row(r);
        float* y = out.row(r);
        double shift = 0.0, s = 1.0;
        if (m == norm_mode::zscore) {
            shift = detail::lane_mean(x, n);
            const double ss = detail::lane_sum(n, [x, shift](std::size_t i) {
                const double d = static_cast<double>(x[i]) - shift;
                return d * d;
            });
            const double var = ss / nd;
            if (usable(var)) s = 1.0 / std::sqrt(var);
        } else if (m == norm_mode::minmax) {
            const float_extremes e = extremes(x, n);
            // A minimum of zero keeps the sign of the row's first zero, as a
            // search in row order would.
            shift = e.lo == 0.0f ? *std::find(x, x + n, 0.0f) : e.lo;
            const double range = static_cast<double>(e.hi) - shift;
            if (usable(range)) s = 1.0 / range;
        } else {
            const double top = largest_magnitude(x, n);
            if (usable(top)) s = 1.0 / top;
        }
        for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>((static_cast<double>(x[i]) - shift) * s);
    });
    return out;
}

array2d<float> savgol(const array2d<float>& data, std::size_t window_length, std::size_t polyorder) {
    require_samples(data);
    const std::size_t n = data.cols, w = window_length;
    if (n < w)
        throw std::invalid_argument("If mode is 'interp', window_length must be less than or equal to the size of x.");
    const detail::savgol_fit fit(w, polyorder);
    const std::size_t half = w / 2, m = fit.terms();
    const std::size_t rows = data.rows;
    // The interior correlates with the fit's weights at the centre sample
    // (convolution order, as savgol_coeffs gives them).
    std::vector<double> c(w);
    fit.weights_at(half, c.data());
    std::reverse(c.begin(), c.end());

    // Per-thread scratch: the row widened to double, the fit's coefficients
    // and the fitted values of one edge.
    const row_buffer proto(n + m + half);
    array2d<float> out = array2d<float>::uninitialized(rows, n);
    // Interior: columns half .. n - half - 1, whose whole window lies inside the row.
    const std::size_t inner = n - 2 * half;
    // A row costs inner * w taps and, per edge, w * m + half * m.
    const double taps = static_cast<double>(inner) * static_cast<double>(w) +
                        2.0 * static_cast<double>(m) * static_cast<double>(w + half);
    const detail::simd form = detail::simd_form(detail::savgol_top_form);
    parallel_rows(rows, row_cost{savgol_parallel_min_rows, row_costs::savgol_tap * taps}, proto,
                  [&](row_buffer& s, std::size_t r) {
                      const float* x = data.row(r);
                      float* y = out.row(r);
                      double* xd = s.data();
                      double* coef = xd + n;
                      double* v = coef + m;
                      for (std::size_t i = 0; i < n; ++i) xd[i] = static_cast<double>(x[i]);

                      detail::savgol_interior(c.data(), w, xd, inner, y + half, form);
                      if (half == 0) return;

                      // Edges: the fits to the first and the last window.
                      fit.fit_head(xd, coef, v);
                      for (std::size_t t = 0; t < half; ++t) y[t] = static_cast<float>(v[t]);
                      fit.fit_tail(xd + (n - w), coef, v);
                      for (std::size_t t = 0; t < half; ++t) y[n - 1 - t] = static_cast<float>(v[t]);
                  });
    return out;
}

array2d<float> medfilt(const array2d<float>& data, std::size_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    require_samples(data);
    // The mirrored window stays inside the row up to 2 * cols - 1 samples; a
    // longer kernel is rejected here rather than sizing a buffer from it.
    if (kernel_size / 2 >= data.cols)
        throw std::invalid_argument("kernel_size must be less than twice the signal length");
    const std::size_t n = data.cols;
    array2d<float> out = array2d<float>::uninitialized(data.rows, n);
    // Filtered in float: see median_filter.
    parallel_rows(data.rows, per_sample(n, row_costs::medfilt(kernel_size)), std::vector<float>(kernel_size),
                  [&](std::vector<float>& buf, std::size_t r) {
                      detail::median_filter(data.row(r), n, kernel_size, out.row(r), buf.data());
                  });
    return out;
}

array2d<float> gate(const array2d<float>& data, std::size_t start, std::size_t end) {
    const std::size_t n = data.cols;
    const std::size_t e = end != 0 ? end : n;
    if (e <= start || start > n || e > n)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(e) +
                                    "] for signal length " + std::to_string(n) + ".");
    const std::size_t width = e - start;
    array2d<float> out = array2d<float>::uninitialized(data.rows, width);
    // Large copies run on the team, so that each thread first-touches the
    // result pages it fills.
    parallel_rows(data.rows, per_sample(width, row_costs::gate),
                  [&](std::size_t r) { std::copy_n(data.row(r) + start, width, out.row(r)); });
    return out;
}

array2d<float> detrend(const array2d<float>& data) {
    const std::size_t n = data.cols;
    // Abscissae t[i] = i, centred: d[i] = t[i] - tm.
    double tsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) tsum += static_cast<double>(i);
    const double tm = tsum / static_cast<double>(n);
    std::vector<double> d(n);
    double sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = static_cast<double>(i) - tm;
        sxx += d[i] * d[i];
    }
    if (!usable(sxx)) return copy_of(data);  // fewer than two samples: no line to fit

    const double inv_sxx = 1.0 / sxx;
    array2d<float> out = array2d<float>::uninitialized(data.rows, n);
    const double* dv = d.data();
    parallel_rows(data.rows, per_sample(n, row_costs::detrend), [&](std::size_t r) {
        const float* x = data.row(r);
        float* y = out.row(r);
        const double ym = detail::lane_mean(x, n);
        const double sxy =
            detail::lane_sum(n, [x, dv, ym](std::size_t i) { return (static_cast<double>(x[i]) - ym) * dv[i]; });
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>((static_cast<double>(x[i]) - ym) + (-dv[i] * sxy) * inv_sxx);
    });
    return out;
}

array2d<float> envelope(const array2d<float>& data) {
    require_samples(data);
    const std::size_t n = data.cols;
    if (data.rows == 0) return array2d<float>(0, n);  // nothing to plan for
    const detail::envelope_plan plan(n);
    array2d<float> out = array2d<float>::uninitialized(data.rows, n);
    // Rows go in blocks of plan.lanes(), side by side in vector registers.
    // The magnitude is sqrt(re^2 + im^2) rather than hypot, which costs more
    // than both transforms: the two differ by about one unit in the last place
    // of the double, so the float results agree but for a rare last-unit
    // rounding, and the analytic signal of float samples can neither overflow
    // nor lose a float-sized value to underflow when squared.
    parallel_row_blocks(
        data.rows, detail::envelope_plan::lanes(), per_sample(n, row_costs::envelope),
        detail::envelope_plan::lane_workspace(n),
        [&](detail::envelope_plan::lane_workspace& work, std::size_t r0) { plan.envelopes(data, r0, out, work); });
    return out;
}

array2d<float> moving_average(const array2d<float>& data, std::size_t window) {
    const std::size_t n = data.cols;
    if (n < window) return copy_of(data);
    if (window == 0) return array2d<float>(data.rows, n);  // no taps: zeros
    if (data.rows == 0) return array2d<float>(0, n);

    const detail::window_plan plan(n, window, detail::simd_form(detail::window_top_form));
    array2d<float> out = array2d<float>::uninitialized(data.rows, n);
    // Rows go in blocks of plan.rows_per_call().
    parallel_row_blocks(
        data.rows, plan.rows_per_call(), per_sample(n, row_costs::moving_average), detail::window_scratch<>(plan),
        [&](detail::window_scratch<>& s, std::size_t r0) { detail::window_means(plan, data, r0, out, s); });
    return out;
}

}  // namespace tarvik
