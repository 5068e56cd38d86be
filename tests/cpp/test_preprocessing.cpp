#include <gtest/gtest.h>

#include "test_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/preprocessing_reference.hpp"
#include "signal/hilbert.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "signal/savgol_interior.hpp"
#include "signal/simd.hpp"
#include "signal/window_sums.hpp"
#include "tarvik/preprocessing.hpp"

using namespace tarvik;
namespace ref = tarvik_preprocessing_ref;
using vec = std::vector<double>;
using fvec = std::vector<float>;
using primitive = std::function<array2d<float>(const array2d<float>&)>;

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

array2d<float> matrix(std::size_t rows, std::size_t cols, const fvec& values) {
    array2d<float> m(rows, cols);
    std::copy(values.begin(), values.end(), m.storage.begin());
    return m;
}

array2d<float> one_row(const fvec& values) { return matrix(1, values.size(), values); }

fvec row_of(const array2d<float>& m, std::size_t r) { return fvec(m.row(r), m.row(r) + m.cols); }

// The first len columns of the reference matrix.
array2d<float> reference_input(std::size_t len) {
    array2d<float> x(ref::rows, len);
    for (std::size_t r = 0; r < ref::rows; ++r)
        std::copy_n(ref::matrix.begin() + static_cast<std::ptrdiff_t>(r * ref::cols), len, x.row(r));
    return x;
}

// Compares a float result with a double reference of rows x len values, each
// row to a few float roundings of its own largest magnitude, plus the double
// rounding noise of its input's magnitude (scipy leaves 1e-15 where a constant
// row detrends to zero).
void expect_matches(const array2d<float>& got, const vec& want, std::size_t len, const std::string& what) {
    ASSERT_EQ(got.rows, ref::rows) << what;
    ASSERT_EQ(got.cols, len) << what;
    ASSERT_EQ(want.size(), ref::rows * len) << what;
    for (std::size_t r = 0; r < ref::rows; ++r) {
        double scale = 0.0, in_scale = 0.0;
        for (std::size_t j = 0; j < len; ++j) {
            scale = std::max(scale, std::abs(want[r * len + j]));
            in_scale = std::max(in_scale, static_cast<double>(std::abs(ref::matrix[r * ref::cols + j])));
        }
        const double tol = 3e-7 * scale + 1e-12 * in_scale;
        for (std::size_t j = 0; j < len; ++j)
            ASSERT_NEAR(got(r, j), want[r * len + j], tol) << what << ", row " << r << ", column " << j;
    }
}

template <typename T>
bool same_bits(const array2d<T>& a, const array2d<T>& b) {
    return a.rows == b.rows && a.cols == b.cols &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Rows of varied content and scale from a fixed seed.
array2d<float> random_rows(std::size_t rows, std::size_t cols) {
    std::mt19937 gen(12345u + static_cast<unsigned>(rows));
    std::normal_distribution<float> noise;
    array2d<float> x(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j)
            x(r, j) = static_cast<float>(r % 7) * 0.3f * static_cast<float>(j) +
                      std::pow(2.0f, static_cast<float>(r % 5)) * noise(gen);
    return x;
}

// Every primitive with parameters that exercise its row loop.
struct named_primitive {
    const char* name;
    primitive run;
};
const std::vector<named_primitive>& every_primitive() {
    static const std::vector<named_primitive> all = {
        {"lp", [](const array2d<float>& x) { return lp(x, 120.0, 1000.0); }},
        {"bp", [](const array2d<float>& x) { return bp(x, 50.0, 220.0, 1000.0); }},
        {"normalize zscore", [](const array2d<float>& x) { return normalize(x, "zscore"); }},
        {"normalize minmax", [](const array2d<float>& x) { return normalize(x, "minmax"); }},
        {"normalize max", [](const array2d<float>& x) { return normalize(x, "max"); }},
        {"savgol 9, 3", [](const array2d<float>& x) { return savgol(x, 9, 3); }},
        {"savgol 8, 2", [](const array2d<float>& x) { return savgol(x, 8, 2); }},
        {"medfilt 7", [](const array2d<float>& x) { return medfilt(x, 7); }},
        {"gate 3, 40", [](const array2d<float>& x) { return gate(x, 3, 40); }},
        {"detrend", [](const array2d<float>& x) { return detrend(x); }},
        {"envelope", [](const array2d<float>& x) { return envelope(x); }},
        {"moving_average 6", [](const array2d<float>& x) { return moving_average(x, 6); }},
    };
    return all;
}

}  // namespace

// ------------------------------------------------------------------ checks ----

TEST(Preprocessing, EveryCheckThrowsItsExactTypeAndMessage) {
    const array2d<float> empty(3, 0);
    const array2d<float> none(0, 0);
    const array2d<float> x = random_rows(2, 100);
    const array2d<float> four = random_rows(2, 4);
    const std::string rows_msg = "preprocessing: empty signal rows";
    const std::string lp_msg = "butter_lowpass: cutoff must be in (0, fs/2)";
    const std::string bp_msg = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2";
    const std::string interp = "If mode is 'interp', window_length must be less than or equal to the size of x.";
    const std::string order = "polyorder must be less than window_length.";
    const std::string odd = "kernel_size must be odd";
    const std::string wide = "kernel_size must be less than twice the signal length";
    struct error_case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<error_case> cases = {
        {"lp without columns", [&] { lp(empty, 100.0, 1000.0); }, rows_msg},
        {"lp without columns, bad cutoff too", [&] { lp(empty, 900.0, 1000.0); }, rows_msg},
        {"lp cutoff at fs/2", [&] { lp(x, 500.0, 1000.0); }, lp_msg},
        {"lp cutoff 0", [&] { lp(x, 0.0, 1000.0); }, lp_msg},
        {"lp cutoff NaN", [&] { lp(x, std::nan(""), 1000.0); }, lp_msg},
        {"lp design overflows", [&] { lp(x, 1e307, 1e308); }, lp_msg},
        {"bp without columns", [&] { bp(none, 1.0, 2.0, 10.0); }, rows_msg},
        {"bp lo > hi", [&] { bp(x, 200.0, 100.0, 1000.0); }, bp_msg},
        {"bp hi at fs/2", [&] { bp(x, 100.0, 500.0, 1000.0); }, bp_msg},
        {"bp design overflows", [&] { bp(x, 1e306, 1e307, 1e308); }, bp_msg},
        {"normalize MinMax", [&] { normalize(x, "MinMax"); }, "Unknown normalization mode: MinMax"},
        {"normalize empty mode", [&] { normalize(x, ""); }, "Unknown normalization mode: "},
        {"normalize trailing blank", [&] { normalize(empty, "max "); }, "Unknown normalization mode: max "},
        {"savgol without columns", [&] { savgol(empty, 0, 0); }, rows_msg},
        {"savgol window cols + 1", [&] { savgol(four, 5, 2); }, interp},
        {"savgol window too long, order too", [&] { savgol(four, 5, 9); }, interp},
        {"savgol order = window", [&] { savgol(x, 5, 5); }, order},
        {"savgol window 0", [&] { savgol(x, 0, 0); }, order},
        {"medfilt 4 on an empty matrix", [&] { medfilt(none, 4); }, odd},
        {"medfilt 0", [&] { medfilt(x, 0); }, odd},
        {"medfilt without columns", [&] { medfilt(empty, 3); }, rows_msg},
        {"medfilt 2 * cols + 1", [&] { medfilt(four, 9); }, wide},
        {"medfilt 2 * cols + 1 on one sample", [&] { medfilt(random_rows(3, 1), 3); }, wide},
        {"medfilt huge", [&] { medfilt(x, std::numeric_limits<std::size_t>::max()); }, wide},
        {"gate 50, 50", [&] { gate(x, 50, 50); }, "Invalid gate range [50:50] for signal length 100."},
        {"gate 90, 110", [&] { gate(x, 90, 110); }, "Invalid gate range [90:110] for signal length 100."},
        {"gate 120, 0", [&] { gate(x, 120, 0); }, "Invalid gate range [120:100] for signal length 100."},
        {"gate 60, 20", [&] { gate(x, 60, 20); }, "Invalid gate range [60:20] for signal length 100."},
        {"gate 100, 0", [&] { gate(x, 100, 0); }, "Invalid gate range [100:100] for signal length 100."},
        {"gate max, 0", [&] { gate(x, std::numeric_limits<std::size_t>::max(), 0); },
         "Invalid gate range [18446744073709551615:100] for signal length 100."},
        {"gate on an empty matrix", [&] { gate(none, 0, 0); }, "Invalid gate range [0:0] for signal length 0."},
        {"envelope without columns", [&] { envelope(empty); }, rows_msg},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(test_util::expect_throws<std::invalid_argument>(c.call, c.message)) << c.what;
}

// -------------------------------------------------------------- references ----

TEST(Preprocessing, FiltersAreOneCausalLfilterPass) {
    const array2d<float> x = reference_input(ref::cols);
    for (const auto& c : ref::lp_cases)
        expect_matches(lp(x, c.cutoff, c.fs), c.y, ref::cols, "lp " + std::to_string(c.cutoff));
    for (const auto& c : ref::bp_cases)
        expect_matches(bp(x, c.lo, c.hi, c.fs), c.y, ref::cols, "bp " + std::to_string(c.lo));
}

TEST(Preprocessing, NormalizeMatchesNumpy) {
    const array2d<float> x = reference_input(ref::cols);
    for (const auto& c : ref::normalize_cases) expect_matches(normalize(x, c.mode), c.y, ref::cols, c.mode);
}

TEST(Preprocessing, SavgolOddWindowsMatchScipyInterp) {
    for (const auto& c : ref::savgol_scipy_cases)
        expect_matches(savgol(reference_input(c.len), c.window, c.order), c.y, c.len,
                       "window " + std::to_string(c.window) + " order " + std::to_string(c.order));
}

TEST(Preprocessing, SavgolEvenWindowsAndHighOrdersMatchTheLeastSquaresDefinition) {
    for (const auto& c : ref::savgol_lstsq_cases)
        expect_matches(savgol(reference_input(c.len), c.window, c.order), c.y, c.len,
                       "window " + std::to_string(c.window) + " order " + std::to_string(c.order));
}

// High orders up to window - 1 and windows up to 1001, edges included, against
// exact arithmetic; powers of the positions leave no correct digit here.
TEST(Preprocessing, SavgolHighOrdersMatchExactLeastSquares) {
    for (const auto& c : ref::savgol_exact_cases)
        expect_matches(savgol(reference_input(c.len), c.window, c.order), c.y, c.len,
                       "window " + std::to_string(c.window) + " order " + std::to_string(c.order));

    // Each value within a few float roundings of its row's scale.
    auto long_input = [](std::size_t len) {
        array2d<float> x(ref::long_rows, len);
        for (std::size_t r = 0; r < ref::long_rows; ++r)
            std::copy_n(ref::long_matrix.begin() + static_cast<std::ptrdiff_t>(r * ref::long_cols), len, x.row(r));
        return x;
    };
    auto expect_within_scale = [](const array2d<float>& got, const array2d<float>& x, const vec& want,
                                  const std::string& what) {
        ASSERT_EQ(want.size(), x.size()) << what;
        for (std::size_t r = 0; r < x.rows; ++r) {
            double scale = 0.0;
            for (std::size_t j = 0; j < x.cols; ++j) scale = std::max(scale, std::abs(static_cast<double>(x(r, j))));
            for (std::size_t j = 0; j < x.cols; ++j)
                ASSERT_NEAR(got(r, j), want[r * x.cols + j], 3e-7 * scale) << what << ", row " << r << ", column " << j;
        }
    };
    for (const auto& c : ref::savgol_exact_long_cases) {
        const array2d<float> x = long_input(c.len);
        expect_within_scale(savgol(x, c.window, c.order), x, c.y,
                            "window " + std::to_string(c.window) + " order " + std::to_string(c.order));
    }
    // With polyorder window - 1 the fit passes through every sample.
    const array2d<float> x = long_input(ref::long_cols);
    for (std::size_t w : {2u, 41u, 64u, 101u, 1001u}) {
        const vec same(x.data(), x.data() + x.size());
        expect_within_scale(savgol(x, w, w - 1), x, same, "window " + std::to_string(w) + " order window - 1");
    }
}

TEST(Preprocessing, MedfiltMatchesScipyMirrorMode) {
    for (const auto& c : ref::medfilt_cases) {
        const array2d<float> got = medfilt(reference_input(c.len), c.kernel);
        // A median is one of the samples: exact.
        ASSERT_EQ(got.size(), c.y.size());
        for (std::size_t i = 0; i < c.y.size(); ++i)
            ASSERT_EQ(got.data()[i], static_cast<float>(c.y[i]))
                << "kernel " << c.kernel << " len " << c.len << " at " << i;
    }
}

TEST(Preprocessing, DetrendEnvelopeAndMovingAverageMatchScipy) {
    for (const auto& c : ref::detrend_cases)
        expect_matches(detrend(reference_input(c.len)), c.y, c.len, "detrend len " + std::to_string(c.len));
    for (const auto& c : ref::envelope_cases)
        expect_matches(envelope(reference_input(c.len)), c.y, c.len, "envelope len " + std::to_string(c.len));
    for (const auto& c : ref::moving_average_cases)
        expect_matches(moving_average(reference_input(c.len), c.window), c.y, c.len,
                       "moving_average " + std::to_string(c.window));
}

// ---------------------------------------------------------- exact behaviour ----

TEST(Preprocessing, SmallRowsGiveTheirExactResults) {
    struct exact_case {
        const char* what;
        primitive run;
        fvec in, want;
        float tol;
    };
    const std::vector<exact_case> cases = {
        {"zscore (1, 2, 3)",
         [](const array2d<float>& x) { return normalize(x, "zscore"); },
         {1, 2, 3},
         {-1.2247449f, 0, 1.2247449f},
         1e-6f},
        {"zscore constant", [](const array2d<float>& x) { return normalize(x, "zscore"); }, {7, 7, 7}, {0, 0, 0}, 0},
        {"minmax",
         [](const array2d<float>& x) { return normalize(x, "minmax"); },
         {2, 6, 4, 3},
         {0, 1, 0.5f, 0.25f},
         0},
        {"minmax one sample", [](const array2d<float>& x) { return normalize(x, "minmax"); }, {-3}, {0}, 0},
        {"max (-4, 2)", [](const array2d<float>& x) { return normalize(x, "max"); }, {-4, 2}, {-1, 0.5f}, 0},
        {"max all zero", [](const array2d<float>& x) { return normalize(x, "max"); }, {0, 0}, {0, 0}, 0},
        {"detrend (1, 3, 5, 7)", [](const array2d<float>& x) { return detrend(x); }, {1, 3, 5, 7}, {0, 0, 0, 0}, 1e-6f},
        {"detrend one column", [](const array2d<float>& x) { return detrend(x); }, {4.25f}, {4.25f}, 0},
        {"moving_average 3 of (3, 3, 3)",
         [](const array2d<float>& x) { return moving_average(x, 3); },
         {3, 3, 3},
         {2, 3, 2},
         1e-6f},
        {"moving_average 2 of (2, 4)", [](const array2d<float>& x) { return moving_average(x, 2); }, {2, 4}, {3, 2}, 0},
        {"moving_average 4: i - 1 .. i + 2",
         [](const array2d<float>& x) { return moving_average(x, 4); },
         {4, 8, 0, 0, 16},
         {3, 3, 6, 4, 4},
         0},
        {"moving_average 5 on 4 samples",
         [](const array2d<float>& x) { return moving_average(x, 5); },
         {1, -2, 3, 9},
         {1, -2, 3, 9},
         0},
        {"moving_average 0", [](const array2d<float>& x) { return moving_average(x, 0); }, {1, -2, 3}, {0, 0, 0}, 0},
        {"medfilt (1, 5, 2, 8, 3)",
         [](const array2d<float>& x) { return medfilt(x, 3); },
         {1, 5, 2, 8, 3},
         {5, 2, 5, 3, 8},
         0},
        {"medfilt 2 * cols - 1", [](const array2d<float>& x) { return medfilt(x, 3); }, {4, 1}, {1, 4}, 0},
        {"savgol window 1", [](const array2d<float>& x) { return savgol(x, 1, 0); }, {1, -2, 3}, {1, -2, 3}, 0},
        {"savgol 2, 1 interpolates",
         [](const array2d<float>& x) { return savgol(x, 2, 1); },
         {1, -2, 3, 5},
         {1, -2, 3, 5},
         1e-6f},
        {"envelope (-3, 1.5)", [](const array2d<float>& x) { return envelope(x); }, {-3, 1.5f}, {3, 1.5f}, 1e-6f},
    };
    for (const auto& c : cases) {
        const fvec got = row_of(c.run(one_row(c.in)), 0);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], c.tol) << c.what << " at " << i;
    }
}

// The moving average of a matrix through the window sums in one form: eight
// rows at a time in a vector form, or one row at a time; as floats or as the
// doubles they are rounded from.
template <typename T = float>
array2d<T> window_means_in(const array2d<float>& x, std::size_t window, detail::simd form, bool eight) {
    const detail::window_plan plan(x.cols, window, form, eight);
    detail::window_scratch<T> s(plan);
    array2d<T> out(x.rows, x.cols);
    for (std::size_t r = 0; r < x.rows; r += plan.rows_per_call()) detail::window_means(plan, x, r, out, s);
    return out;
}

// The forms this CPU runs, up to a kernel's highest.
std::vector<detail::simd> forms_up_to(detail::simd top) {
    std::vector<detail::simd> forms;
    for (detail::simd f : detail::simd_forms)
        if (f <= top && detail::simd_supported(f)) forms.push_back(f);
    return forms;
}

// Every vector form and the one-row form give the same bits, as doubles before
// the rounding and as floats, at row lengths around the four-column steps and
// the block boundaries, for short and long windows and partial blocks of rows;
// with integer samples every window sum is exact, so each output is the exact
// integer sum times the tap.
TEST(Preprocessing, MovingAverageWindowSumsAgreeInEveryFormAndAreExactForIntegers) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> level(-128, 127);
    std::normal_distribution<double> noise;
    for (std::size_t n : {1u, 3u, 4u, 5u, 7u, 8u, 61u, 1000u, 1003u}) {
        for (std::size_t window : {1u, 2u, 5u, 6u, 51u, 1003u}) {
            if (window > n) continue;
            for (std::size_t rows : {1u, 8u, 11u}) {
                SCOPED_TRACE(testing::Message() << rows << " rows of " << n << " samples, window " << window);
                const std::size_t half = (window - 1) / 2;
                const double tap = 1.0 / static_cast<double>(window);
                for (const bool integers : {true, false}) {
                    array2d<float> x(rows, n);
                    for (float& v : x.storage)
                        v = integers ? static_cast<float>(level(gen))
                                     : static_cast<float>(noise(gen) * std::pow(10.0, level(gen) % 7));
                    const array2d<double> alone = window_means_in<double>(x, window, detail::simd::sse2, false);
                    const array2d<float> alone_f = window_means_in(x, window, detail::simd::sse2, false);
                    for (detail::simd f : forms_up_to(detail::window_top_form)) {
                        ASSERT_TRUE(same_bits(window_means_in<double>(x, window, f, true), alone))
                            << detail::simd_name(f);
                        ASSERT_TRUE(same_bits(window_means_in(x, window, f, true), alone_f)) << detail::simd_name(f);
                    }
                    if (!integers) continue;
                    for (std::size_t r = 0; r < rows; ++r)
                        for (std::size_t i = 0; i < n; ++i) {
                            long exact = 0;
                            for (std::size_t u = i; u < i + window; ++u)
                                if (u >= half && u - half < n) exact += static_cast<long>(x(r, u - half));
                            ASSERT_EQ(alone(r, i), static_cast<double>(exact) * tap) << "row " << r << " at " << i;
                        }
                }
            }
        }
    }
    // Rows too long for the eight-row buffers go one at a time, with the same bits.
    const std::size_t long_row = detail::window_plan::eight_row_budget / (12 * sizeof(double));
    ASSERT_FALSE(detail::window_plan(long_row, 51, detail::simd::sse2).eight);
    const array2d<float> x = random_rows(9, long_row);
    EXPECT_TRUE(same_bits(moving_average(x, 51), window_means_in(x, 51, detail::simd::sse2, true)));
}

// The interior sum of the Savitzky-Golay rows with every product rounded
// before it is added (through a volatile, which no compiler fuses with the
// addition), and the same sum with every multiply-add fused.
double unfused_interior_sum(const std::vector<double>& c, const double* x) {
    double acc = 0.0;
    for (std::size_t j = 0; j < c.size(); ++j) {
        volatile double product = c[j] * x[c.size() - 1 - j];
        acc += product;
    }
    return acc;
}
double fused_interior_sum(const std::vector<double>& c, const double* x) {
    double acc = 0.0;
    for (std::size_t j = 0; j < c.size(); ++j) acc = std::fma(c[j], x[c.size() - 1 - j], acc);
    return acc;
}

// The interior of a Savitzky-Golay row gives the bits of the plain ascending
// sum, every product rounded on its own, in every form, as doubles before the
// rounding to float and as floats, for interiors around the block sizes (8
// and 16 outputs) and short and long windows. Fusing the multiply-adds
// changes a third of these sums or more (checked below), so a form that fuses
// them (a compiler that contracts, a -march that brings FMA) fails here.
TEST(Preprocessing, SavgolInteriorFormsGiveTheBitsOfThePlainSum) {
    std::mt19937 gen(5);
    std::normal_distribution<double> noise;
    for (std::size_t w : {1u, 3u, 11u, 31u}) {
        for (std::size_t inner : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "window " << w << ", " << inner << " outputs");
            std::vector<double> c(w), x(inner + w - 1);
            for (double& v : c) v = noise(gen);
            for (double& v : x) v = static_cast<double>(static_cast<float>(noise(gen) * 100.0));
            std::vector<double> want(inner);
            fvec want_f(inner);
            std::size_t fusing_shows = 0;
            for (std::size_t i = 0; i < inner; ++i) {
                want[i] = unfused_interior_sum(c, x.data() + i);
                want_f[i] = static_cast<float>(want[i]);
                fusing_shows += fused_interior_sum(c, x.data() + i) != want[i];
            }
            if (w >= 3 && inner >= 1000) {
                ASSERT_GT(fusing_shows, inner / 4);
            }
            for (detail::simd f : forms_up_to(detail::savgol_top_form)) {
                std::vector<double> got(inner);
                fvec got_f(inner);
                detail::savgol_interior(c.data(), w, x.data(), inner, got.data(), f);
                detail::savgol_interior(c.data(), w, x.data(), inner, got_f.data(), f);
                // (memcmp must not see the null data of an empty vector)
                ASSERT_TRUE(inner == 0 || std::memcmp(got.data(), want.data(), inner * sizeof(double)) == 0)
                    << detail::simd_name(f);
                ASSERT_TRUE(inner == 0 || std::memcmp(got_f.data(), want_f.data(), inner * sizeof(float)) == 0)
                    << detail::simd_name(f);
            }
        }
    }
}

// The public calls, forced to each form in turn, give the bits of the SSE2
// form over some four million outputs of rows of varied scale.
TEST(Preprocessing, MovingAverageAndSavgolGiveTheSameBitsInEveryFormTheyTake) {
    const array2d<float> x = random_rows(1027, 4099);
    const std::vector<named_primitive> kernels = {
        {"moving_average 5", [](const array2d<float>& m) { return moving_average(m, 5); }},
        {"moving_average 51", [](const array2d<float>& m) { return moving_average(m, 51); }},
        {"savgol 11, 3", [](const array2d<float>& m) { return savgol(m, 11, 3); }},
        {"savgol 30, 4", [](const array2d<float>& m) { return savgol(m, 30, 4); }},
    };
    for (const named_primitive& k : kernels) {
        const array2d<float> base = [&] {
            const detail::simd_cap_guard cap(detail::simd::sse2);
            return k.run(x);
        }();
        for (detail::simd f : forms_up_to(detail::simd_top)) {
            const detail::simd_cap_guard cap(f);
            EXPECT_TRUE(same_bits(k.run(x), base)) << k.name << " in " << detail::simd_name(f);
        }
    }
}

// Rows share vector registers in the envelope: each row still gets the bits
// of its own analytic signal computed alone, whichever rows share its lanes,
// for lengths of every transform kind (packed, odd, Bluestein) and for blocks
// of rows that fill their lanes or not.
TEST(Preprocessing, EnvelopeRowsSideBySideGiveTheBitsOfEachRowAlone) {
    const std::size_t lanes = detail::envelope_plan::lanes();
    for (std::size_t n : {1u, 2u, 3u, 8u, 9u, 97u, 1031u, 2048u}) {
        const detail::envelope_plan plan(n);
        for (std::size_t rows : {std::size_t{1}, lanes, lanes + 1, 2 * lanes + 1, std::size_t{11}}) {
            SCOPED_TRACE(testing::Message() << rows << " rows of " << n);
            const array2d<float> x = random_rows(rows, n);
            const array2d<float> got = envelope(x);
            for (std::size_t r = 0; r < rows; ++r) {
                detail::envelope_plan::workspace work(n);
                std::copy_n(x.row(r), n, work.signal.begin());
                plan.analytic(work);
                for (std::size_t i = 0; i < n; ++i) {
                    const double re = work.spectrum[i].real(), im = work.spectrum[i].imag();
                    const float want = static_cast<float>(std::sqrt(re * re + im * im));
                    ASSERT_EQ(std::memcmp(&got(r, i), &want, sizeof want), 0) << "row " << r << " at " << i;
                }
            }
        }
    }
}

// Each window sums its own samples and nothing else: changing one sample
// leaves every window that does not hold it with the same bits, however huge
// or non-finite the sample, and a NaN or an infinity reaches exactly the
// windows that hold it.
TEST(Preprocessing, MovingAverageWindowsAreUntouchedBySamplesOutsideThem) {
    std::mt19937 gen(11);
    std::normal_distribution<float> noise;
    const float inf = std::numeric_limits<float>::infinity();
    constexpr std::size_t n = 300;
    array2d<float> plain(1, n);
    for (float& v : plain.storage) v = noise(gen);
    for (std::size_t window : {1u, 4u, 5u, 50u, 51u}) {
        const std::size_t half = (window - 1) / 2;
        const array2d<float> before = moving_average(plain, window);
        for (std::size_t at : {0u, 7u, 150u, 299u}) {
            for (float spike : {1e30f, -3e35f, 3e38f, 1e-30f, nan_f, inf, -inf}) {
                SCOPED_TRACE(testing::Message() << "window " << window << ", " << spike << " at " << at);
                array2d<float> spiked = plain;
                spiked(0, at) = spike;
                const array2d<float> after = moving_average(spiked, window);
                for (std::size_t i = 0; i < n; ++i) {
                    const bool holds = i + window - 1 >= at + half && i <= at + half;  // window i covers at
                    if (!holds) {
                        ASSERT_EQ(std::memcmp(&before(0, i), &after(0, i), sizeof(float)), 0) << "window " << i;
                    } else if (!std::isfinite(spike)) {
                        ASSERT_EQ(std::isnan(after(0, i)), std::isnan(spike)) << "window " << i;
                        ASSERT_FALSE(std::isfinite(after(0, i))) << "window " << i;
                    }
                }
            }
        }
    }
}

TEST(Preprocessing, MaxNormalisesEachRowByItsOwnMaximum) {
    const array2d<float> y = normalize(matrix(2, 2, {-4, 2, 100, -50}), "max");
    EXPECT_EQ(row_of(y, 0), (fvec{-1, 0.5f}));
    EXPECT_EQ(row_of(y, 1), (fvec{1, -0.5f}));
}

TEST(Preprocessing, GateCopiesTheColumnRange) {
    const array2d<float> x = random_rows(3, 100);
    struct gate_case {
        std::size_t start, end, first, width;
    };
    for (const gate_case& c : std::vector<gate_case>{
             {10, 0, 10, 90}, {0, 0, 0, 100}, {0, 100, 0, 100}, {99, 0, 99, 1}, {20, 21, 20, 1}, {5, 60, 5, 55}}) {
        const array2d<float> g = gate(x, c.start, c.end);
        ASSERT_EQ(g.rows, 3u);
        ASSERT_EQ(g.cols, c.width) << c.start << ":" << c.end;
        for (std::size_t r = 0; r < 3; ++r)
            EXPECT_EQ(row_of(g, r), fvec(x.row(r) + c.first, x.row(r) + c.first + c.width)) << c.start << ":" << c.end;
    }
    // The values are copied, NaN and signed zero included.
    const array2d<float> odd = gate(one_row({nan_f, -0.0f, 1e-40f}), 0, 0);
    EXPECT_TRUE(same_bits(odd, one_row({nan_f, -0.0f, 1e-40f})));
}

// A polynomial of degree <= polyorder passes unchanged, interior and edges, for
// odd and even windows and for windows long enough that a fit on raw powers of
// the positions would lose every digit.
TEST(Preprocessing, SavgolPassesPolynomialsOfItsOrderUnchanged) {
    struct poly_case {
        std::size_t window, order, cols;
    };
    const std::vector<poly_case> cases = {
        {5, 2, 30}, {4, 1, 30},   {4, 2, 30},  {6, 3, 31},    {7, 3, 7},     {8, 3, 8},       {2, 1, 9},
        {3, 1, 10}, {51, 4, 120}, {64, 5, 64}, {201, 6, 600}, {400, 8, 401}, {1001, 5, 1001},
    };
    for (const auto& c : cases) {
        // p(s) with s in [-1, 1] across the row, so the values stay of order 1.
        array2d<float> x(2, c.cols);
        vec want(c.cols);
        for (std::size_t i = 0; i < c.cols; ++i) {
            const double s = 2.0 * static_cast<double>(i) / static_cast<double>(c.cols - 1) - 1.0;
            double v = 0.0;
            for (std::size_t k = c.order + 1; k-- > 0;) v = v * s + (k % 2 ? -0.7 : 0.9) / static_cast<double>(k + 1);
            want[i] = v;
            x(0, i) = static_cast<float>(v);
            x(1, i) = static_cast<float>(-3.0 * v);
        }
        const array2d<float> y = savgol(x, c.window, c.order);
        for (std::size_t i = 0; i < c.cols; ++i) {
            ASSERT_NEAR(y(0, i), want[i], 2e-6) << "window " << c.window << " order " << c.order << " at " << i;
            ASSERT_NEAR(y(1, i), -3.0 * want[i], 6e-6) << "window " << c.window << " order " << c.order << " at " << i;
        }
    }
}

TEST(Preprocessing, DegenerateRowsAreNotErrors) {
    const float inf = std::numeric_limits<float>::infinity();
    // One NaN spoils the z-score row; the extremes of minmax and max skip it,
    // wherever it stands.
    const array2d<float> x = matrix(3, 4, {nan_f, 1, 3, 2, 1, 3, nan_f, 2, 5, 5, 5, 5});
    const array2d<float> z = normalize(x, "zscore");
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_TRUE(std::isnan(z(0, j)));
        EXPECT_TRUE(std::isnan(z(1, j)));
        EXPECT_EQ(z(2, j), 0.0f);
    }
    const array2d<float> mm = normalize(x, "minmax");
    EXPECT_TRUE(std::isnan(mm(0, 0)));
    EXPECT_EQ((fvec{mm(0, 1), mm(0, 2), mm(0, 3)}), (fvec{0, 1, 0.5f}));
    EXPECT_EQ((fvec{mm(1, 0), mm(1, 1), mm(1, 3)}), (fvec{0, 1, 0.5f}));
    EXPECT_TRUE(std::isnan(mm(1, 2)));
    EXPECT_EQ(row_of(mm, 2), (fvec{0, 0, 0, 0}));
    const array2d<float> mx = normalize(x, "max");
    EXPECT_EQ((fvec{mx(0, 1), mx(0, 2), mx(0, 3)}), (fvec{1 / 3.0f, 1, 2 / 3.0f}));
    EXPECT_EQ(row_of(mx, 2), (fvec{1, 1, 1, 1}));

    // A minimum of zero is the row's first zero, sign included, as a search in
    // row order finds it: it decides the sign of the zeros that minmax makes.
    const array2d<float> zeros =
        normalize(matrix(2, 10, {3, 5, 1, 2, 7, -0.0f, 6, 4, 0.0f, 9, 3, 5, 1, 2, 7, 0.0f, 6, 4, -0.0f, 9}), "minmax");
    EXPECT_FALSE(std::signbit(zeros(0, 5)));  // -0 - (-0)
    EXPECT_FALSE(std::signbit(zeros(0, 8)));  // +0 - (-0)
    EXPECT_FALSE(std::signbit(zeros(1, 5)));  // +0 - (+0)
    EXPECT_TRUE(std::signbit(zeros(1, 8)));   // -0 - (+0)

    // An all-NaN row stays NaN; an infinite sample zeroes the finite ones.
    const array2d<float> all_nan = normalize(one_row({nan_f, nan_f}), "minmax");
    EXPECT_TRUE(std::isnan(all_nan(0, 0)) && std::isnan(all_nan(0, 1)));
    const array2d<float> with_inf = normalize(one_row({inf, 2, -4}), "max");
    EXPECT_TRUE(std::isnan(with_inf(0, 0)));
    EXPECT_EQ(with_inf(0, 1), 0.0f);
    EXPECT_EQ(with_inf(0, 2), -0.0f);

    // NaN samples propagate through the filters and fits instead of failing.
    const array2d<float> spiked = one_row({1, 2, 3, nan_f, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_TRUE(std::isnan(lp(spiked, 10.0, 100.0)(0, 11)));
    EXPECT_TRUE(std::isnan(detrend(spiked)(0, 0)));
    EXPECT_TRUE(std::isnan(savgol(spiked, 5, 2)(0, 0)));  // the left edge fit sees the NaN
    EXPECT_FALSE(std::isnan(savgol(spiked, 5, 2)(0, 11)));
}

TEST(Preprocessing, EmptyMatricesGiveEmptyResults) {
    // No rows: every check passes and the result has the input's columns.
    const array2d<float> none(0, 64);
    for (const auto& p : every_primitive()) {
        const array2d<float> y = p.run(none);
        EXPECT_EQ(y.rows, 0u) << p.name;
        EXPECT_EQ(y.cols, std::string(p.name).rfind("gate", 0) == 0 ? 37u : 64u) << p.name;
    }
    // However many columns: nothing is sized from them when there is no row.
    const std::size_t wide = std::size_t{1} << 62;
    EXPECT_EQ(moving_average(array2d<float>(0, wide), 5).cols, wide);
    EXPECT_EQ(envelope(array2d<float>(0, wide)).cols, wide);
    // No columns: the primitives without the empty-rows check keep the shape.
    const array2d<float> empty(5, 0);
    for (const primitive& p : std::vector<primitive>{[](const array2d<float>& x) { return normalize(x, "zscore"); },
                                                     [](const array2d<float>& x) { return detrend(x); },
                                                     [](const array2d<float>& x) { return moving_average(x, 0); },
                                                     [](const array2d<float>& x) { return moving_average(x, 3); }}) {
        const array2d<float> y = p(empty);
        EXPECT_EQ(y.rows, 5u);
        EXPECT_EQ(y.cols, 0u);
    }
}

// ------------------------------------------------- threads and borrowed input ----

TEST(Preprocessing, ResultsDoNotDependOnTheThreadCountOrTheRowCount) {
    // Around both row thresholds: each row of a matrix gives the bits it gives
    // on its own, on one thread and on a forced team of four.
    for (std::size_t rows : {std::size_t{1}, savgol_parallel_min_rows - 1, savgol_parallel_min_rows,
                             parallel_min_rows - 1, parallel_min_rows, std::size_t{10}, std::size_t{33}}) {
        const array2d<float> x = random_rows(rows, 64);
        for (const auto& p : every_primitive()) {
            array2d<float> one, four;
            {
                const forced_team single(1);
                one = p.run(x);
            }
            {
                const forced_team team(4);
                four = p.run(x);
            }
            EXPECT_TRUE(same_bits(one, four)) << p.name << ", " << rows << " rows";
            for (std::size_t r = 0; r < rows; ++r) {
                const array2d<float> alone = p.run(array2d<float>::view(x.row(r), 1, x.cols));
                ASSERT_EQ(alone.cols, four.cols) << p.name;
                EXPECT_EQ(std::memcmp(alone.data(), four.row(r), four.cols * sizeof(float)), 0)
                    << p.name << ", row " << r << " of " << rows;
            }
        }
    }
}

// Long rows, around both window parities, on one thread and on a forced team
// of four (96 rows of 4096 samples are about 1.5 ms of taps by savgol's cost
// estimate, too little for the fork rule to fork on its own).
TEST(Preprocessing, SavgolGivesTheSameBitsOnOneThreadAndOnManyWhenItForks) {
    const array2d<float> x = random_rows(96, 4096);
    for (std::size_t w : {31u, 30u}) {
        array2d<float> one, four;
        {
            const forced_team single(1);
            one = savgol(x, w, 4);
        }
        {
            const forced_team team(4);
            four = savgol(x, w, 4);
        }
        EXPECT_TRUE(same_bits(one, four)) << "window " << w;
        const array2d<float> last = savgol(array2d<float>::view(x.row(95), 1, x.cols), w, 4);
        EXPECT_EQ(std::memcmp(last.data(), four.row(95), four.cols * sizeof(float)), 0) << "window " << w;
    }
}

// Some of the matrices above reach the loops' row thresholds, none the work a
// fork must save, so none of them forks; here each loop is given enough work
// for its cost rule to fork a team of four (asserted), and must give the bits
// of one thread.
TEST(Preprocessing, ForkedCostRatedLoopsGiveTheBitsOfOneThread) {
    constexpr std::size_t cols = 512;
    struct costed {
        named_primitive p;
        double ns;
    };
    const std::vector<costed> loops = {
        {{"normalize zscore", [](const array2d<float>& x) { return normalize(x, "zscore"); }}, row_costs::normalize},
        {{"normalize minmax", [](const array2d<float>& x) { return normalize(x, "minmax"); }}, row_costs::normalize},
        {{"normalize max", [](const array2d<float>& x) { return normalize(x, "max"); }}, row_costs::normalize},
        {{"medfilt 5", [](const array2d<float>& x) { return medfilt(x, 5); }}, row_costs::medfilt(5)},
        {{"medfilt 7", [](const array2d<float>& x) { return medfilt(x, 7); }}, row_costs::medfilt(7)},
        {{"gate 1, 500", [](const array2d<float>& x) { return gate(x, 1, 500); }}, row_costs::gate},
        {{"detrend", [](const array2d<float>& x) { return detrend(x); }}, row_costs::detrend},
        {{"envelope", [](const array2d<float>& x) { return envelope(x); }}, row_costs::envelope},
        {{"moving_average 6", [](const array2d<float>& x) { return moving_average(x, 6); }}, row_costs::moving_average},
    };
    // The fewest rows that fork each loop, and one matrix with enough of them.
    const auto rows_to_fork = [&](double ns) {
        return static_cast<std::size_t>(parallel_min_work_ns / (0.75 * static_cast<double>(cols) * ns)) + 9;
    };
    std::size_t most = 0;
    for (const auto& l : loops) most = std::max(most, rows_to_fork(l.ns));
    const array2d<float> all = random_rows(most, cols);
    for (const auto& l : loops) {
        const std::size_t rows = rows_to_fork(l.ns);
        const array2d<float> x = array2d<float>::view(all.data(), rows, cols);
        array2d<float> four, one;
        {
            const forced_team team(4, team_forcing::by_rule);
            ASSERT_TRUE(worth_forking(rows, per_sample(cols, l.ns))) << l.p.name;
            four = l.p.run(x);
        }
        {
            const forced_team single(1);
            one = l.p.run(x);
        }
        EXPECT_TRUE(same_bits(one, four)) << l.p.name << ", " << rows << " rows";
    }
}

TEST(Preprocessing, BorrowedInputIsReadInPlaceAndNeverChanged) {
    const array2d<float> owned = random_rows(11, 50);
    const fvec before(owned.storage.begin(), owned.storage.end());
    const array2d<float> borrowed = array2d<float>::view(owned.storage.data(), 11, 50);
    for (const auto& p : every_primitive()) {
        const array2d<float> a = p.run(owned);
        const array2d<float> b = p.run(borrowed);
        EXPECT_TRUE(same_bits(a, b)) << p.name;
        EXPECT_TRUE(b.owns() && b.external == nullptr) << p.name;
        EXPECT_TRUE(borrowed.storage.empty()) << p.name;
    }
    EXPECT_EQ(std::memcmp(before.data(), owned.storage.data(), before.size() * sizeof(float)), 0);
    // The copy cases too.
    EXPECT_TRUE(same_bits(detrend(array2d<float>::view(owned.storage.data(), 11, 1)),
                          matrix(11, 1, fvec(owned.storage.begin(), owned.storage.begin() + 11))));
    EXPECT_TRUE(same_bits(moving_average(borrowed, 51), owned));
    EXPECT_TRUE(same_bits(gate(borrowed, 0, 0), owned));
}
