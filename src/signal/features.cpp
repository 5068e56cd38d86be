#include "tarvik/features.hpp"

#include <cmath>
#include <complex>
#include <stdexcept>

#include "signal/lanes.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/spectral.hpp"

namespace tarvik {

namespace {

// A row sum that is zero or NaN means a silent (or unusable) row.
bool silent(double total) { return total == 0.0 || std::isnan(total); }

// Runs feature(row, cols) for every row into a zero-filled result, on a team
// when the cost rule says so. The features only read their row and throw
// nothing; parallel_rows would rethrow a row's exception after the loop.
template <typename Feature>
std::vector<double> per_row(const array2d<float>& m, double ns_per_value, Feature feature) {
    std::vector<double> out(m.rows, 0.0);
    const std::size_t cols = m.cols;
    parallel_rows(m.rows, per_sample(cols, ns_per_value), [&](std::size_t r) { out[r] = feature(m.row(r), cols); });
    return out;
}

}  // namespace

std::vector<double> kurt(const array2d<float>& data) {
    return per_row(data, row_costs::kurt, [](const float* x, std::size_t n) noexcept {
        const double nd = static_cast<double>(n);
        const double mean = detail::lane_mean(x, n);
        // One pass per moment: the row is still in cache for the second.
        const auto square = [x, mean](std::size_t j) {
            const double dev = static_cast<double>(x[j]) - mean;
            return dev * dev;
        };
        const double s2 = detail::lane_sum(n, square);
        const double s4 = detail::lane_sum(n, [&square](std::size_t j) {
            const double d = square(j);
            return d * d;
        });
        const double m2 = s2 / nd;
        return s4 / (m2 * m2 * nd);
    });
}

std::vector<double> time_index(double tzero, double delta_t, std::size_t num) {
    if (num == 0) return {};
    if (num == 1) return {tzero};
    std::vector<double> t(num);
    const double inv = 1.0 / static_cast<double>(num - 1);
    for (std::size_t i = 0; i < num; ++i) t[i] = tzero + static_cast<double>(i) * delta_t * inv;
    return t;
}

fft_spec_result fft_spec(std::span<const float> signal, double d) {
    const std::size_t n = signal.size();
    const std::vector<double> x(signal.begin(), signal.end());
    const std::vector<std::complex<double>> X = rfft(x);

    fft_spec_result res;
    res.magnitude.resize(X.size());
    res.freqs.resize(X.size());
    for (std::size_t k = 0; k < X.size(); ++k) res.magnitude[k] = std::hypot(X[k].real(), X[k].imag());
    // The one bin of an empty signal is the zero frequency; the general formula
    // would give 0 * (1 / 0) = NaN for it.
    if (n == 0) return res;
    const double inv = 1.0 / (d * static_cast<double>(n));
    for (std::size_t k = 0; k < X.size(); ++k) res.freqs[k] = static_cast<double>(k) * inv;
    return res;
}

std::vector<double> spectral_entropy(const array2d<float>& psd, double base) {
    const double inv = 1.0 / std::log(base);
    return per_row(psd, row_costs::log_feature, [inv](const float* p, std::size_t n) noexcept {
        double total = 0.0;
        for (std::size_t k = 0; k < n; ++k) total += static_cast<double>(p[k]);
        if (silent(total)) return 0.0;
        double h = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double q = static_cast<double>(p[k]) / total;
            if (q > 0.0) h += std::log(q) * q;
        }
        return -h * inv;
    });
}

std::vector<double> spectral_flatness(const array2d<float>& psd) {
    return per_row(psd, row_costs::log_feature, [](const float* p, std::size_t n) noexcept {
        const double nd = static_cast<double>(n);
        double log_sum = 0.0, sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double v = static_cast<double>(p[k]);
            log_sum += std::log(v + 1e-10);
            sum += v;
        }
        const double mean = sum / nd;
        if (silent(mean)) return 0.0;
        return std::exp(log_sum / nd) / mean;
    });
}

std::vector<double> spectral_centroid(std::span<const float> freqs, const array2d<float>& psd) {
    if (freqs.size() != psd.cols) throw std::invalid_argument("spectral_centroid: freqs/psd length mismatch");
    const float* f = freqs.data();
    return per_row(psd, row_costs::sum_feature, [f](const float* p, std::size_t n) noexcept {
        double weighted = 0.0, total = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const float fp = f[k] * p[k];  // formed in float on purpose
            weighted += static_cast<double>(fp);
            total += static_cast<double>(p[k]);
        }
        if (silent(total)) return 0.0;
        return weighted / total;
    });
}

std::vector<double> spectral_energy_ratio(std::span<const float> freqs, const array2d<float>& psd,
                                          double critical_freq) {
    if (freqs.size() != psd.cols) throw std::invalid_argument("spectral_energy_ratio: freqs/psd length mismatch");
    const float* f = freqs.data();
    return per_row(psd, row_costs::sum_feature, [f, critical_freq](const float* p, std::size_t n) noexcept {
        double below = 0.0, above = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            // A NaN frequency fails the comparison and counts as above.
            if (static_cast<double>(f[k]) < critical_freq)
                below += static_cast<double>(p[k]);
            else
                above += static_cast<double>(p[k]);
        }
        if (silent(below)) return 0.0;
        return above / below;
    });
}

}  // namespace tarvik
