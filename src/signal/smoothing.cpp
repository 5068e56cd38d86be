#include "tarvik/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "signal/householder.hpp"
#include "signal/median.hpp"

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
    std::vector<double> out(x.size());
    if (x.empty()) return out;
    std::vector<double> buf(kernel_size);
    detail::median_filter(x.data(), x.size(), kernel_size, out.data(), buf.data());
    return out;
}

}  // namespace tarvik
