#include "tarvik/preprocessing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "signal/parallel.hpp"
#include "signal/savgol_fit.hpp"
#include "tarvik/filters.hpp"
#include "tarvik/smoothing.hpp"
#include "tarvik/spectral.hpp"

namespace tarvik {

namespace {

using row_buffer = std::vector<double>;

void require_samples(const array2d<float>& data) {
    if (data.cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

// A scale factor is usable when it is neither zero nor NaN.
bool usable(double v) { return v != 0.0 && !std::isnan(v); }

void widen(const array2d<float>& data, std::size_t r, row_buffer& buf) {
    const float* x = data.row(r);
    buf.assign(x, x + data.cols);
}

void store(const std::vector<double>& y, array2d<float>& out, std::size_t r) {
    float* dst = out.row(r);
    for (std::size_t i = 0; i < y.size(); ++i) dst[i] = static_cast<float>(y[i]);
}

array2d<float> copy_of(const array2d<float>& data) {
    array2d<float> out(data.rows, data.cols);
    std::copy_n(data.data(), data.size(), out.data());
    return out;
}

// Applies a per-row routine taking a double signal and returning as many values.
template <typename Routine>
array2d<float> map_rows(const array2d<float>& data, Routine&& routine) {
    array2d<float> out(data.rows, data.cols);
    parallel_rows(data.rows, parallel_min_rows, row_buffer{}, [&](row_buffer& buf, std::size_t r) {
        widen(data, r, buf);
        store(routine(buf), out, r);
    });
    return out;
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
    array2d<float> out(data.rows, n);
    if (n == 0) return out;
    parallel_rows(data.rows, parallel_min_rows, [&](std::size_t r) {
        const float* x = data.row(r);
        float* y = out.row(r);
        double shift = 0.0, s = 1.0;
        if (m == norm_mode::zscore) {
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += x[i];
            shift = sum / static_cast<double>(n);
            double ss = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = static_cast<double>(x[i]) - shift;
                ss += d * d;
            }
            const double var = ss / static_cast<double>(n);
            if (usable(var)) s = 1.0 / std::sqrt(var);
        } else if (m == norm_mode::minmax) {
            // NaN compares false, so NaN samples never become an extreme.
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (std::size_t i = 0; i < n; ++i) {
                const double v = x[i];
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
            const double range = hi - lo;
            shift = lo;
            if (usable(range)) s = 1.0 / range;
        } else {
            double top = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double a = std::abs(static_cast<double>(x[i]));
                if (a > top) top = a;
            }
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
        throw std::invalid_argument(
            "If mode is 'interp', window_length must be less than or equal to the size of x.");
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
    array2d<float> out(rows, n);
    // Interior: columns half .. n - half - 1, whose whole window lies inside the row.
    const std::size_t inner = n - 2 * half;
    // A row costs inner * w taps and, per edge, w * m + half * m; about a
    // quarter of a nanosecond each on one thread.
    constexpr double ns_per_tap = 0.25;
    const double taps = static_cast<double>(inner) * static_cast<double>(w) +
                        2.0 * static_cast<double>(m) * static_cast<double>(w + half);
    parallel_rows(rows, row_cost{savgol_parallel_min_rows, ns_per_tap * taps}, proto, [&](row_buffer& s, std::size_t r) {
        const float* x = data.row(r);
        float* y = out.row(r);
        double* xd = s.data();
        double* coef = xd + n;
        double* v = coef + m;
        for (std::size_t i = 0; i < n; ++i) xd[i] = static_cast<double>(x[i]);

        // Each output sums its taps in ascending j; a block of outputs keeps its
        // sums in registers while the tap loop runs outside the sample loop.
        constexpr std::size_t block = 4;
        std::size_t i0 = 0;
        for (; i0 + block <= inner; i0 += block) {
            double acc[block] = {};
            for (std::size_t j = 0; j < w; ++j) {
                const double cj = c[j];
                const double* src = xd + i0 + (w - 1 - j);  // the tap's sample for output half + i0
                for (std::size_t b = 0; b < block; ++b) acc[b] += cj * src[b];
            }
            for (std::size_t b = 0; b < block; ++b) y[half + i0 + b] = static_cast<float>(acc[b]);
        }
        for (; i0 < inner; ++i0) {
            double acc = 0.0;
            for (std::size_t j = 0; j < w; ++j) acc += c[j] * xd[i0 + (w - 1 - j)];
            y[half + i0] = static_cast<float>(acc);
        }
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
    return map_rows(data, [&](const row_buffer& x) { return medfilt_1d(x, kernel_size); });
}

array2d<float> gate(const array2d<float>& data, std::size_t start, std::size_t end) {
    const std::size_t n = data.cols;
    const std::size_t e = end != 0 ? end : n;
    if (e <= start || start > n || e > n)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(e) +
                                    "] for signal length " + std::to_string(n) + ".");
    const std::size_t width = e - start;
    array2d<float> out(data.rows, width);
    for (std::size_t r = 0; r < data.rows; ++r) std::copy_n(data.row(r) + start, width, out.row(r));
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
    array2d<float> out(data.rows, n);
    parallel_rows(data.rows, parallel_min_rows, [&](std::size_t r) {
        const float* x = data.row(r);
        float* y = out.row(r);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += x[i];
        const double ym = sum / static_cast<double>(n);
        double sxy = 0.0;
        for (std::size_t i = 0; i < n; ++i) sxy += (static_cast<double>(x[i]) - ym) * d[i];
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>((static_cast<double>(x[i]) - ym) + (-d[i] * sxy) * inv_sxx);
    });
    return out;
}

array2d<float> envelope(const array2d<float>& data) {
    require_samples(data);
    return map_rows(data, [](const row_buffer& x) { return hilbert_envelope(x); });
}

array2d<float> moving_average(const array2d<float>& data, std::size_t window) {
    const std::size_t n = data.cols;
    if (n < window) return copy_of(data);
    array2d<float> out(data.rows, n);
    if (window == 0) return out;  // no taps: zeros

    const double tap = 1.0 / static_cast<double>(window);
    const std::size_t half = (window - 1) / 2;
    parallel_rows(data.rows, parallel_min_rows, [&](std::size_t r) {
        const float* x = data.row(r);
        float* y = out.row(r);
        for (std::size_t i = 0; i < n; ++i) {
            // Taps j whose sample i + j - half lies inside the row.
            const std::size_t j0 = i < half ? half - i : 0;
            const std::size_t j1 = std::min(window, n + half - i);
            double s = 0.0;
            for (std::size_t j = j0; j < j1; ++j) s += tap * static_cast<double>(x[i + j - half]);
            y[i] = static_cast<float>(s);
        }
    });
    return out;
}

}  // namespace tarvik
