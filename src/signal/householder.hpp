// Householder QR of a small tall matrix: the least-squares solver behind the
// Savitzky-Golay weights and edge fits.
//
// Normal equations on raw powers square an already huge condition number and
// lose every digit for long windows; callers scale their positions into [-1, 1]
// and factor the design matrix here instead.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarvik::detail {

class householder_qr {
public:
    // a holds rows x cols values column-major (column k at a[k * rows]), with
    // rows >= cols and full column rank.
    householder_qr(std::vector<double> a, std::size_t rows, std::size_t cols)
        : rows_(rows), cols_(cols), a_(std::move(a)), beta_(cols, 0.0), diag_(cols, 0.0) {
        // Reflection H_k = I - beta_k v_k v_k^T, v_k stored over rows k..rows-1 of
        // column k; above the diagonal the columns end up holding R.
        const std::size_t w = rows_;
        for (std::size_t k = 0; k < cols_; ++k) {
            double* col = &a_[k * w];
            double norm2 = 0.0;
            for (std::size_t i = k; i < w; ++i) norm2 += col[i] * col[i];
            const double norm = std::sqrt(norm2);
            if (norm == 0.0) continue;  // cannot happen with full column rank
            const double alpha = col[k] >= 0.0 ? -norm : norm;
            diag_[k] = alpha;
            col[k] -= alpha;
            double vv = 0.0;
            for (std::size_t i = k; i < w; ++i) vv += col[i] * col[i];
            beta_[k] = 2.0 / vv;
            for (std::size_t c = k + 1; c < cols_; ++c) {
                double* other = &a_[c * w];
                double d = 0.0;
                for (std::size_t i = k; i < w; ++i) d += col[i] * other[i];
                d *= beta_[k];
                for (std::size_t i = k; i < w; ++i) other[i] -= d * col[i];
            }
        }
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }

    // e (rows values) becomes Q^T e.
    void apply_qt(double* e) const noexcept {
        for (std::size_t k = 0; k < cols_; ++k) reflect(k, e);
    }

    // e (rows values) becomes Q e.
    void apply_q(double* e) const noexcept {
        for (std::size_t k = cols_; k-- > 0;) reflect(k, e);
    }

    // Solves R x = b for the first cols values of b, in place.
    void solve_r(double* b) const noexcept {
        for (std::size_t i = cols_; i-- > 0;) {
            double s = b[i];
            for (std::size_t j = i + 1; j < cols_; ++j) s -= a_[j * rows_ + i] * b[j];
            b[i] = s / diag_[i];
        }
    }

    // Least-squares coefficients for the rows values of b, in its first cols entries.
    void solve(double* b) const noexcept {
        apply_qt(b);
        solve_r(b);
    }

private:
    void reflect(std::size_t k, double* e) const noexcept {
        if (beta_[k] == 0.0) return;
        const double* col = &a_[k * rows_];
        double d = 0.0;
        for (std::size_t i = k; i < rows_; ++i) d += col[i] * e[i];
        d *= beta_[k];
        for (std::size_t i = k; i < rows_; ++i) e[i] -= d * col[i];
    }

    std::size_t rows_;
    std::size_t cols_;
    std::vector<double> a_;
    std::vector<double> beta_;
    std::vector<double> diag_;
};

}  // namespace tarvik::detail
