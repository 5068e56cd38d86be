#include "tarvik/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "signal/householder.hpp"

namespace tarvik {

std::vector<double> savgol_coeffs(std::size_t window_length, std::size_t polyorder) {
    if (polyorder >= window_length)
        throw std::invalid_argument("polyorder must be less than window_length.");
    const std::size_t w = window_length;
    const std::size_t m = polyorder + 1;
    const std::size_t half = w / 2;

    // The weights are the projection of the unit vector at the centre sample onto
    // the span of the polynomials of degree <= polyorder sampled at the window
    // positions: h = Q Q^T e_half with A = QR, positions scaled into [-1, 1].
    const double scale = half > 0 ? static_cast<double>(half) : 1.0;
    std::vector<double> A(m * w);  // column-major: column k at A[k * w]
    for (std::size_t i = 0; i < w; ++i) {
        const double s = (static_cast<double>(i) - static_cast<double>(half)) / scale;
        double v = 1.0;
        for (std::size_t k = 0; k < m; ++k) {
            A[k * w + i] = v;
            v *= s;
        }
    }
    const detail::householder_qr qr(std::move(A), w, m);

    std::vector<double> h(w, 0.0);
    h[half] = 1.0;
    qr.apply_qt(h.data());
    std::fill(h.begin() + static_cast<std::ptrdiff_t>(m), h.end(), 0.0);
    qr.apply_q(h.data());

    // h[i] weighs window sample i (offset i - half); return convolution order.
    std::reverse(h.begin(), h.end());
    return h;
}

std::vector<double> medfilt_1d(std::span<const double> x, std::size_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    const std::size_t n = x.size();
    std::vector<double> out(n);
    if (n == 0) return out;
    const std::size_t half = kernel_size / 2;
    std::vector<double> buf(kernel_size);

    // Repeated reflection about both end samples is periodic with period 2(n-1);
    // a one-sample signal reflects onto itself.
    const unsigned long long period = 2ull * (n - 1);
    auto source = [&](long long t) -> std::size_t {
        if (period == 0) return 0;
        unsigned long long m = static_cast<unsigned long long>(t < 0 ? -t : t) % period;
        if (m >= n) m = period - m;
        return static_cast<std::size_t>(m);
    };
    // NaN orders after every number, so the selection is well defined.
    auto less = [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); };

    // buf holds kernel_size doubles, so kernel_size (and every offset) fits a long long.
    const long long h = static_cast<long long>(half);
    for (std::size_t i = 0; i < n; ++i) {
        const long long base = static_cast<long long>(i) - h;
        for (std::size_t j = 0; j < kernel_size; ++j)
            buf[j] = x[source(base + static_cast<long long>(j))];
        std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(half), buf.end(),
                         less);
        out[i] = buf[half];
    }
    return out;
}

}  // namespace tarvik
