// The least-squares polynomial of a Savitzky-Golay window: one construction
// behind the smoothing coefficients (the fit's value at the centre sample, as
// weights on the window's samples) and the 'interp' edge fits (its values at
// the first and last positions of a window of samples).
//
// The fit is the orthogonal projection onto the polynomials of degree
// <= polyorder sampled at the window positions. A basis of powers of the
// position (even centred and scaled into [-1, 1]) is so ill-conditioned that
// the fit loses its accuracy from polyorder ~25 on: 6e-5 of the signal at
// window 41 / order 32, more than the signal itself at window 101 / order 60.
// The fit is instead taken on an orthonormal basis of that space, the discrete
// Legendre (Gram) polynomials of the window: the Stieltjes procedure multiplies
// the last basis vector by the positions and orthogonalises the product
// against the one before the last, then once more against all earlier vectors,
// which keeps the basis orthonormal to rounding for every polyorder below
// window_length. Weights and fitted values are then accurate to a few
// roundings whatever the order.
//
// The positions are symmetric about the window's centre, so basis vector k is
// exactly even or odd, like the k-th power: it needs orthogonalising only
// against the earlier vectors of its own parity, and the value at position
// window - 1 - t equals, bit for bit, the value at t of the fit with its odd
// coefficients negated.
#pragma once

#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace tarvik::detail {

class savgol_fit {
public:
    // Throws std::invalid_argument when polyorder >= window_length.
    savgol_fit(std::size_t window_length, std::size_t polyorder)
        : w_(window_length), m_(polyorder + 1), half_(window_length / 2) {
        if (polyorder >= window_length) throw std::invalid_argument("polyorder must be less than window_length.");
        if (m_ > std::vector<double>().max_size() / w_) throw std::bad_alloc();
        // Built column by column (basis vector k at col[k * w_]).
        std::vector<double> col(w_ * m_);
        const double centre = static_cast<double>(w_ - 1) / 2.0;
        const double scale = w_ > 1 ? centre : 1.0;
        std::vector<double> s(w_);
        for (std::size_t i = 0; i < w_; ++i) s[i] = (static_cast<double>(i) - centre) / scale;

        const double q0 = 1.0 / std::sqrt(static_cast<double>(w_));
        for (std::size_t i = 0; i < w_; ++i) col[i] = q0;
        for (std::size_t k = 1; k < m_; ++k) {
            double* v = &col[k * w_];
            const double* prev = &col[(k - 1) * w_];
            for (std::size_t i = 0; i < w_; ++i) v[i] = s[i] * prev[i];
            auto remove = [&](std::size_t j) {
                const double* qj = &col[j * w_];
                const double h = dot(qj, v, w_);
                for (std::size_t i = 0; i < w_; ++i) v[i] -= h * qj[i];
            };
            // In exact arithmetic the product is orthogonal to every earlier
            // vector but k - 2 (the three-term recurrence); once that one is
            // removed, a pass over all of them removes what rounding left.
            if (k >= 2) remove(k - 2);
            for (std::size_t j = k % 2; j < k; j += 2) remove(j);
            const double inv = 1.0 / std::sqrt(dot(v, v, w_));
            for (std::size_t i = 0; i < w_; ++i) v[i] *= inv;
        }

        // Row-major for the projections of a window, and the first half rows
        // transposed for the values at the edge positions.
        q_.resize(w_ * m_);
        head_.resize(m_ * half_);
        for (std::size_t i = 0; i < w_; ++i)
            for (std::size_t k = 0; k < m_; ++k) q_[i * m_ + k] = col[k * w_ + i];
        for (std::size_t k = 0; k < m_; ++k)
            for (std::size_t t = 0; t < half_; ++t) head_[k * half_ + t] = col[k * w_ + t];
    }

    std::size_t terms() const noexcept { return m_; }  // polyorder + 1

    // weights[u], u = 0 .. window - 1: the fitted polynomial's value at local
    // position t (0 <= t < window) is sum_u weights[u] * x[u] for the window's
    // samples x.
    void weights_at(std::size_t t, double* weights) const noexcept {
        for (std::size_t u = 0; u < w_; ++u) weights[u] = dot(&q_[t * m_], &q_[u * m_], m_);
    }

    // values[t], t = 0 .. half - 1: the fit to window[0 .. window - 1] at
    // position t. coef is scratch of terms() values.
    void fit_head(const double* window, double* coef, double* values) const noexcept {
        project(window, coef);
        evaluate(coef, values);
    }

    // values[t], t = 0 .. half - 1: the fit to window[0 .. window - 1] at
    // position window - 1 - t. coef is scratch of terms() values.
    void fit_tail(const double* window, double* coef, double* values) const noexcept {
        project(window, coef);
        for (std::size_t k = 1; k < m_; k += 2) coef[k] = -coef[k];
        evaluate(coef, values);
    }

private:
    // coef[k] = sum_u window[u] * q[u][k], in ascending u.
    void project(const double* window, double* coef) const noexcept {
        for (std::size_t k = 0; k < m_; ++k) coef[k] = 0.0;
        for (std::size_t u = 0; u < w_; ++u) {
            const double x = window[u];
            const double* row = &q_[u * m_];
            for (std::size_t k = 0; k < m_; ++k) coef[k] += x * row[k];
        }
    }

    // values[t] = sum_k q[t][k] * coef[k], in ascending k.
    void evaluate(const double* coef, double* values) const noexcept {
        for (std::size_t t = 0; t < half_; ++t) values[t] = 0.0;
        for (std::size_t k = 0; k < m_; ++k) {
            const double c = coef[k];
            const double* q = &head_[k * half_];
            for (std::size_t t = 0; t < half_; ++t) values[t] += q[t] * c;
        }
    }

    // Four partial sums in a fixed order: the same result on every call.
    static double dot(const double* a, const double* b, std::size_t n) noexcept {
        double p[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t l = 0; l < 4; ++l) p[l] += a[i + l] * b[i + l];
        for (; i < n; ++i) p[0] += a[i] * b[i];
        return (p[0] + p[1]) + (p[2] + p[3]);
    }

    std::size_t w_;
    std::size_t m_;
    std::size_t half_;
    std::vector<double> q_;     // the orthonormal basis, w_ x m_ row-major
    std::vector<double> head_;  // head_[k * half_ + t] = q[t][k]
};

}  // namespace tarvik::detail
