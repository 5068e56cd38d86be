#include "tarvik/smoothing.hpp"

#include <algorithm>
#include <stdexcept>

#include "signal/median.hpp"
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
    std::vector<double> out(x.size());
    if (x.empty()) return out;
    std::vector<double> buf(kernel_size);
    detail::median_filter(x.data(), x.size(), kernel_size, out.data(), buf.data());
    return out;
}

}  // namespace tarvik
