#include "tarvik/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "signal/savgol_fit.hpp"

namespace tarvik {

std::vector<double> savgol_coeffs(std::size_t window_length, std::size_t polyorder) {
    const detail::savgol_fit fit(window_length, polyorder);
    // The fit's value at the centre sample; h[i] weighs window sample i (offset
    // i - half). Return convolution order.
    std::vector<double> h(window_length);
    fit.weights_at(window_length / 2, h.data());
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
