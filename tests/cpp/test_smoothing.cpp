/*
 * Checks savgol_coeffs and medfilt_1d against exact small cases, scipy reference tables and
 * algebraic properties. Savgol weights come back in convolution order, so every test applies them
 * through apply_conv, where the last weight falls on the earliest sample of the window. Medians
 * follow scipy's mirror boundary and sort NaN after every number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/smoothing_reference.hpp"
#include "tarvik/smoothing.hpp"
#include "test_util.hpp"

using namespace tarvik;
using vec = std::vector<double>;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// Largest magnitude in v, or 0.0 when v is empty; used to scale tolerances to the reference data.
double max_abs(const vec& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// The documented rule: c[j] weighs x[t + (w - 1 - j) - w / 2].
double apply_conv(const vec& c, const vec& x, std::size_t t) {
    // Needs t >= w / 2 and t + (w - 1 - w / 2) < x.size(). For w 4 and t 2, half is 2, so c[0]
    // weighs x[3] and c[3] weighs x[0].
    const std::size_t w = c.size(), half = w / 2;
    double s = 0.0;
    for (std::size_t j = 0; j < w; ++j) s += c[j] * x[t + (w - 1 - j) - half];
    return s;
}

std::string wp(std::size_t w, std::size_t p) { return "window " + std::to_string(w) + " order " + std::to_string(p); }

}  // namespace

// Each call must throw std::invalid_argument with exactly this message. savgol 0, 0 fails because
// order 0 is not below window 0, and kernel 2 fails even on an empty signal, so the odd-kernel
// check does not depend on the data.
TEST(Smoothing, EveryCheckThrowsItsExactTypeAndMessage) {
    struct error_case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const char* sg = "polyorder must be less than window_length.";
    const char* mf = "kernel_size must be odd";
    const std::vector<error_case> cases = {
        {"savgol 5, 5", [] { savgol_coeffs(5, 5); }, sg},
        {"savgol 0, 0", [] { savgol_coeffs(0, 0); }, sg},
        {"savgol 3, 7", [] { savgol_coeffs(3, 7); }, sg},
        {"medfilt 4", [] { medfilt_1d(vec{1, 2, 3, 4, 5}, 4); }, mf},
        {"medfilt 0", [] { medfilt_1d(vec{1, 2, 3}, 0); }, mf},
        {"medfilt 2 on empty", [] { medfilt_1d(vec{}, 2); }, mf},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(test_util::expect_throws<std::invalid_argument>(c.call, c.message)) << c.what;
}

TEST(Smoothing, SavgolSmallWindows) {
    struct small {
        std::size_t w, p;
        vec want;
    };
    // Window 4, order 1: positions -2..1 have mean -0.5 and squared spread 5, so the line fitted
    // at 0 weighs them 0.1, 0.2, 0.3, 0.4, read backwards in convolution order. Window 3, order 2
    // fits every sample exactly, giving the identity.
    const std::vector<small> cases = {
        {5, 2, {-3 / 35.0, 12 / 35.0, 17 / 35.0, 12 / 35.0, -3 / 35.0}},
        {5, 0, {0.2, 0.2, 0.2, 0.2, 0.2}},
        {5, 1, {0.2, 0.2, 0.2, 0.2, 0.2}},
        {3, 2, {0, 1, 0}},
        {1, 0, {1}},
        // Even window: positions -2 .. 1, centre sample 2, convolution order.
        {4, 1, {0.4, 0.3, 0.2, 0.1}},
    };
    for (const auto& c : cases) {
        const vec got = savgol_coeffs(c.w, c.p);
        ASSERT_EQ(got.size(), c.want.size()) << wp(c.w, c.p);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-14) << wp(c.w, c.p);
    }
}

TEST(Smoothing, SavgolOddWindowsMatchScipy) {
    for (const auto& c : tarvik_ref::savgol_scipy_cases) {
        const vec got = savgol_coeffs(c.window, c.order);
        ASSERT_EQ(got.size(), c.coeffs.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.coeffs[i], 1e-12) << wp(c.window, c.order) << " at " << i;
    }
}

// Long windows and high orders, where normal equations on raw powers fail.
TEST(Smoothing, SavgolAgreesWithExactLeastSquares) {
    for (const auto& c : tarvik_ref::savgol_exact_cases) {
        const vec got = savgol_coeffs(c.window, c.order);
        ASSERT_EQ(got.size(), c.coeffs.size());
        // A relative tolerance of 1e-9 against the largest reference coefficient.
        const double tol = 1e-9 * max_abs(c.coeffs);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.coeffs[i], tol) << wp(c.window, c.order) << " at " << i;
    }
}

TEST(Smoothing, SavgolReproducesPolynomialsForOddAndEvenWindows) {
    for (std::size_t w : {2u, 3u, 4u, 5u, 6u, 7u, 10u, 11u, 64u, 65u, 200u, 201u}) {
        // p runs up to min(w, 11) - 1, so short windows test every order below their length.
        for (std::size_t p = 0; p < std::min<std::size_t>(w, 11); ++p) {
            const vec c = savgol_coeffs(w, p);
            // A degree-p polynomial of size about 1 over the samples, centred away
            // from zero so every power matters.
            const std::size_t n = w + 8;
            vec x(n);
            auto poly = [&](double t) {
                // u lies in about [-0.3, 0.7); the loop below is Horner's rule over coefficients
                // (-1)^k / (k + 1), from k = p down to 0.
                const double u = (t - 0.3 * static_cast<double>(n)) / static_cast<double>(n);
                double v = 0.0;
                for (std::size_t k = p + 1; k-- > 0;) v = v * u + (k % 2 ? -1.0 : 1.0) / (1.0 + static_cast<double>(k));
                return v;
            };
            for (std::size_t i = 0; i < n; ++i) x[i] = poly(static_cast<double>(i));
            for (std::size_t t = w / 2; t + (w - 1 - w / 2) < n; ++t)
                EXPECT_NEAR(apply_conv(c, x, t), x[t], 1e-9) << wp(w, p) << " t " << t;
        }
    }
}

TEST(Smoothing, SavgolEvenWeightsDoNotWorkInCorrelationOrder) {
    // Taking c[j] for the sample at offset j - w/2 tilts a straight line.
    const vec c = savgol_coeffs(4, 1);
    // With c = {0.4, 0.3, 0.2, 0.1} and offsets -2..1 this sum is -0.8 - 0.3 + 0 + 0.1 = -1, not
    // the line's 0 at the centre.
    double s = 0.0;
    for (std::size_t j = 0; j < 4; ++j) s += c[j] * (static_cast<double>(j) - 2.0);
    EXPECT_NEAR(s, -1.0, 1e-14);
    const vec line{-2, -1, 0, 1};
    // Convolution order reads line[3 - j]: 0.4 * 1 + 0.3 * 0 - 0.2 - 0.2 = 0.
    EXPECT_NEAR(apply_conv(c, line, 2), 0.0, 1e-14);
}

TEST(Smoothing, SavgolInteriorMatchesScipySavgolFilter) {
    const vec& x = tarvik_ref::savgol_signal;
    for (const auto& c : tarvik_ref::savgol_filter_cases) {
        const vec coeffs = savgol_coeffs(c.window, c.order);
        const std::size_t half = c.window / 2;
        // Only centres whose whole window lies inside the signal are compared, so edge handling
        // plays no part.
        for (std::size_t t = half; t + half < x.size(); ++t)
            EXPECT_NEAR(apply_conv(coeffs, x, t), c.y[t], 1e-11) << wp(c.window, c.order) << " t " << t;
    }
}

TEST(Smoothing, MedfiltSmallCases) {
    // Index 0 sees (5, 1, 5) and index 4 sees (8, 3, 8): the ends mirror without repeating the end
    // sample.
    EXPECT_EQ(medfilt_1d(vec{1, 5, 2, 8, 3}, 3), (vec{5, 2, 5, 3, 8}));
    EXPECT_EQ(medfilt_1d(vec{1, 5, 2, 8, 3}, 1), (vec{1, 5, 2, 8, 3}));
    // A kernel longer than the signal still mirrors: the windows are (1, 4, 1) and (4, 1, 4).
    EXPECT_EQ(medfilt_1d(vec{4, 1}, 3), (vec{1, 4}));
    EXPECT_EQ(medfilt_1d(vec{}, 3), vec{});
    EXPECT_EQ(medfilt_1d(vec{}, 1), vec{});
}

// Includes kernels far longer than the signal (repeated reflection) and one-,
// two- and three-sample signals.
TEST(Smoothing, MedfiltMatchesScipyMirrorMode) {
    for (const auto& c : tarvik_ref::median_cases)
        EXPECT_EQ(medfilt_1d(c.x, c.kernel), c.y) << "kernel " << c.kernel << " length " << c.x.size();
    EXPECT_EQ(medfilt_1d(vec{7}, 100001), vec{7});
}

TEST(Smoothing, MedfiltOrdersNanLast) {
    // NaN sorts after every number, so the median is NaN only when NaN lands in the middle of the
    // sorted window.
    const vec got = medfilt_1d(vec{1, nan_v, 3, 2, nan_v}, 3);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(std::isnan(got[0]));  // window (nan, 1, nan)
    EXPECT_EQ(got[1], 3);             // (1, nan, 3)
    EXPECT_EQ(got[2], 3);             // (nan, 3, 2)
    EXPECT_EQ(got[3], 3);             // (3, 2, nan)
    EXPECT_EQ(got[4], 2);             // (2, nan, 2)
    for (double v : medfilt_1d(vec{nan_v, nan_v, nan_v}, 5)) EXPECT_TRUE(std::isnan(v));
    // Sorted (1, 4, 5, 9, NaN): the middle element is 5.
    EXPECT_EQ(medfilt_1d(vec{nan_v, 4, 1, 5, 9}, 5)[2], 5);  // (nan, 4, 1, 5, 9)
}
