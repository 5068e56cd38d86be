/*
 * Tests the filter design and filtering routines against the stored reference tables in tarvik_ref
 * and against each other. Local helpers evaluate a cascade's frequency response, compare vectors
 * with a tolerance scaled by the reference, build float matrices from a reference signal, and
 * check the row-wise filter value for value against the single-vector one. A table-driven test
 * checks that each input check throws its exact type and message. The other tests cover
 * coefficients, responses, state carried across calls, edge lengths, NaN spread and results that
 * do not change with the thread count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "data/filters_reference.hpp"
#include "signal/parallel.hpp"
#include "tarvik/filters.hpp"
#include "test_util.hpp"

using namespace tarvik;
using vec = std::vector<double>;

namespace {

// Non-finite inputs that the design checks must reject, just as they reject out-of-range finite
// ones.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

// |got - want| <= tol * max(1, max|want|), element by element, same length.
void expect_close(const vec& got, const vec& want, double tol, const std::string& what) {
    // A fatal assertion here returns from this helper only, so the loop below never indexes past
    // got, while the calling test keeps running.
    ASSERT_EQ(got.size(), want.size()) << what;
    // Starting at 1 makes the tolerance absolute for small references. For want {0.001, 0.5} the
    // scale is 1; for want {3, -40} it is 40.
    double scale = 1.0;
    for (double v : want) scale = std::max(scale, std::abs(v));
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * scale) << what << " at " << i;
}

// Gives H(e^{jw}) as the product of (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2), with z1 =
// e^{-jw}. w is in radians per sample, so 0 is DC and pi is Nyquist. An empty cascade returns 1.
std::complex<double> sos_response(const std::vector<sos_section>& sos, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    std::complex<double> h(1.0, 0.0);
    for (const auto& s : sos) h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (s.a0 + s.a1 * z1 + s.a2 * z2);
    return h;
}

// At w = 0, z1 = z2 = 1, so each factor reduces to (b0 + b1 + b2) / (a0 + a1 + a2) and the
// imaginary part is zero.
double dc_gain(const std::vector<sos_section>& sos) { return sos_response(sos, 0.0).real(); }

// rows x cols floats of varied scale from sig_a, row r shifted by r samples.
array2d<float> rows_from_signal(std::size_t rows, std::size_t cols) {
    // Value (r, j) is sig_a[(r + j) mod len] * 2^(r mod 5). Row 0 is scaled by 1, row 4 by 16 and
    // row 5 by 1 again. The modulo lets cols exceed the signal length.
    array2d<float> x(rows, cols);
    const vec& s = tarvik_ref::sig_a;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j)
            x(r, j) = static_cast<float>(s[(r + j) % s.size()] * std::pow(2.0, static_cast<double>(r % 5)));
    return x;
}

// Every value of sosfilt_rows(x, sos) equals sosfilt of its row from a zero
// state, narrowed to float.
void expect_rows_are_sosfilt(const array2d<float>& x, const std::vector<sos_section>& sos, const std::string& what) {
    // The comparison below is exact, so sosfilt_rows must do the same double arithmetic as sosfilt
    // and round to float once; reordering the sums or accumulating in float would fail it.
    const array2d<float> y = sosfilt_rows(x, sos);
    ASSERT_EQ(y.rows, x.rows) << what;
    ASSERT_EQ(y.cols, x.cols) << what;
    for (std::size_t r = 0; r < x.rows; ++r) {
        const vec row(x.row(r), x.row(r) + x.cols);
        // A fresh zero state for each row, because sosfilt updates st in place; reusing it would
        // carry one row's tail into the next.
        sos_state st(sos.size(), {0.0, 0.0});
        const vec want = sosfilt(sos, row, st);
        for (std::size_t j = 0; j < x.cols; ++j)
            ASSERT_EQ(y(r, j), static_cast<float>(want[j])) << what << ", row " << r << ", column " << j;
    }
}

// One expected failure: a label for the report, the call that must throw, the exception type, and
// the message text.
struct error_case {
    const char* what;
    std::function<void()> call;
    std::type_index type;
    const char* message;
};

}  // namespace

TEST(Filters, EveryCheckThrowsItsExactTypeAndMessage) {
    const std::type_index inv = typeid(std::invalid_argument);
    const std::type_index rt = typeid(std::runtime_error);
    const char* lp = "butter_lowpass: cutoff must be in (0, fs/2)";
    const char* bp = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2";
    const char* ch = "cheby1_sos: invalid order or wn";
    const char* ff = "filtfilt: input length must be greater than 3*max(len(a), len(b))";
    // With four coefficients, 3*max(len a, len b) is 12, so x12 sits exactly on the rejected
    // boundary. x27 is one sample too short for decimate, which accepts 28 (see
    // DecimateLengthsCopiesAndDcGain).
    const vec b4{1, 3, 3, 1}, a4{1, 0, 0, 0};
    const vec x12(12, 1.0), x27(27, 1.0);
    const std::vector<error_case> cases = {
        {"lp cutoff = fs/2", [] { butter_lowpass(500, 1000); }, inv, lp},
        {"lp cutoff 0", [] { butter_lowpass(0, 1000); }, inv, lp},
        {"lp cutoff < 0", [] { butter_lowpass(-1, 1000); }, inv, lp},
        {"lp cutoff NaN", [] { butter_lowpass(nan_v, 1000); }, inv, lp},
        {"lp cutoff inf", [] { butter_lowpass(inf_v, 1000); }, inv, lp},
        {"lp fs NaN", [] { butter_lowpass(100, nan_v); }, inv, lp},
        {"lp fs inf", [] { butter_lowpass(100, inf_v); }, inv, lp},
        {"lp fs 0", [] { butter_lowpass(100, 0); }, inv, lp},
        {"bp lo = hi", [] { butter_bandpass(200, 200, 1000); }, inv, bp},
        {"bp hi = fs/2", [] { butter_bandpass(100, 500, 1000); }, inv, bp},
        {"bp lo 0", [] { butter_bandpass(0, 100, 1000); }, inv, bp},
        {"bp lo > hi", [] { butter_bandpass(300, 200, 1000); }, inv, bp},
        {"bp lo NaN", [] { butter_bandpass(nan_v, 200, 1000); }, inv, bp},
        {"bp hi NaN", [] { butter_bandpass(100, nan_v, 1000); }, inv, bp},
        {"bp fs NaN", [] { butter_bandpass(100, 200, nan_v); }, inv, bp},
        {"bp fs inf", [] { butter_bandpass(100, 200, inf_v); }, inv, bp},
        {"bp hi and fs inf", [] { butter_bandpass(100, inf_v, inf_v); }, inv, bp},
        // Finite parameters whose design overflows or loses the band to rounding.
        {"lp fs + fs overflows", [] { butter_lowpass(1e307, 1e308); }, inv, lp},
        {"lp sections, fs + fs overflows", [] { butter_lowpass_sos(1e307, 1e308); }, inv, lp},
        {"bp fs + fs overflows", [] { butter_bandpass(1e306, 1e307, 1e308); }, inv, bp},
        {"bp sections, fs + fs overflows", [] { butter_bandpass_sos(1e306, 1e307, 1e308); }, inv, bp},
        {"bp bandwidth squared overflows", [] { butter_bandpass(1e199, 2e199, 1e200); }, inv, bp},
        {"bp sections, bandwidth squared overflows", [] { butter_bandpass_sos(1e199, 2e199, 1e200); }, inv, bp},
        {"bp band below double resolution", [] { butter_bandpass(1e-300, 2e-300, 1); }, inv, bp},
        {"bp sections, band below resolution", [] { butter_bandpass_sos(1e-300, 2e-300, 1); }, inv, bp},
        {"lp sections cutoff = fs/2", [] { butter_lowpass_sos(500, 1000); }, inv, lp},
        {"lp sections fs NaN", [] { butter_lowpass_sos(100, nan_v); }, inv, lp},
        {"bp sections lo = hi", [] { butter_bandpass_sos(200, 200, 1000); }, inv, bp},
        {"bp sections hi inf", [] { butter_bandpass_sos(100, inf_v, 1000); }, inv, bp},
        {"cheby order 0", [] { cheby1_sos(0, 0.05, 0.5); }, inv, ch},
        {"cheby wn 0", [] { cheby1_sos(8, 0.05, 0); }, inv, ch},
        {"cheby wn 1", [] { cheby1_sos(8, 0.05, 1); }, inv, ch},
        {"cheby wn NaN", [] { cheby1_sos(8, 0.05, nan_v); }, inv, ch},
        {"lfilter zi too long",
         [] {
             // Two-coefficient filters take a state of length 1 (zi{3} is accepted in
             // LfilterSmallCases), so two values are too many.
             const vec zi{0, 0};
             lfilter({1, 0}, {1, 0}, vec{1, 1}, &zi);
         },
         inv, "lfilter: zi length mismatch"},
        {"lfilter zi too short, unequal lengths",
         [] {
             const vec zi{0, 0};
             // The state length follows the longer of b and a, here 3, so two values are too few.
             lfilter({1}, {1, 0.5, 0.25, 0.1}, vec{1, 1}, &zi);
         },
         inv, "lfilter: zi length mismatch"},
        {"filtfilt 12 samples, n 4", [&] { filtfilt(b4, a4, x12); }, inv, ff},
        {"filtfilt empty", [] { filtfilt({1}, {1}, vec{}); }, inv, ff},
        {"decimate 27 samples", [&] { decimate(x27, 2); }, inv, "decimate: input too short"},
        {"decimate empty", [] { decimate(vec{}, 5); }, inv, "decimate: input too short"},
        {"solve singular",
         [] {
             // The rows (1, 2) and (2, 4) are proportional, so there is no unique solution. This
             // is reported as runtime_error, not invalid_argument.
             solve_linear({1, 2, 2, 4}, 2, {1, 2});
         },
         rt, "solve_linear: singular system"},
        {"solve NaN pivot",
         [] {
             // A NaN in the first pivot position counts as singular instead of spreading NaN
             // through the result.
             solve_linear({nan_v, 1, 1, 1}, 2, {1, 1});
         },
         rt, "solve_linear: singular system"},
        {"solve zero 1x1", [] { solve_linear({0}, 1, {1}); }, rt, "solve_linear: singular system"},
        // Checks that keep the public helpers from reading past their inputs.
        {"solve A too small",
         [] {
             // n = 2 needs four matrix entries, and only three are given.
             solve_linear({1, 0, 0}, 2, {1, 1});
         },
         inv, "solve_linear: size mismatch"},
        {"solve rhs too small",
         [] {
             // n = 2 needs two right-hand-side values, and only one is given.
             solve_linear({1, 0, 0, 1}, 2, {1});
         },
         inv, "solve_linear: size mismatch"},
        {"odd_ext n = len",
         [] {
             // The left extension reads x[n] down to x[1], so n equal to the length would read one
             // element past the end.
             odd_ext(vec{1, 2, 3}, 3);
         },
         inv, "odd_ext: n must be less than len(x)"},
        {"odd_ext on empty", [] { odd_ext(vec{}, 1); }, inv, "odd_ext: n must be less than len(x)"},
        {"sosfilt state",
         [] {
             // cheby1_sos(4, ...) yields two sections, while this state holds only one pair.
             sos_state st(1);
             sosfilt(cheby1_sos(4, 0.05, 0.5), vec{1, 2}, st);
         },
         inv, "sosfilt: state length mismatch"},
    };
    // The label goes into the failure message, so a failing entry names its own case.
    for (const auto& c : cases) EXPECT_TRUE(test_util::expect_throws(c.call, c.type, c.message)) << c.what;
}

TEST(Filters, ButterworthDesignsMatchScipy) {
    for (const auto& c : tarvik_ref::lowpass_cases) {
        const filter_coeffs f = butter_lowpass(c.cutoff, c.fs);
        const std::string what = "lowpass " + std::to_string(c.cutoff) + "/" + std::to_string(c.fs);
        // b is tiny for very low cutoffs: compare it relative to its own size.
        vec rel(f.b.size());
        // Both sides are divided by the reference b[0]. Otherwise expect_close's scale of at least
        // 1 would let coefficients near 1e-12 pass whatever their values.
        for (std::size_t i = 0; i < rel.size(); ++i) rel[i] = f.b[i] / c.b[0];
        vec want(c.b.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = c.b[i] / c.b[0];
        expect_close(rel, want, 1e-9, what + " b");
        expect_close(f.a, c.a, 1e-11, what + " a");
        // The denominator is normalised so that a[0] is exactly 1, not merely close to it.
        EXPECT_EQ(f.a[0], 1.0);
    }
    for (const auto& c : tarvik_ref::bandpass_cases) {
        const filter_coeffs f = butter_bandpass(c.lo, c.hi, c.fs);
        const std::string what = "bandpass " + std::to_string(c.lo) + "-" + std::to_string(c.hi);
        expect_close(f.b, c.b, 1e-11, what + " b");
        expect_close(f.a, c.a, 1e-11, what + " a");
        // Exact binomial pattern g * (1, 0, -3, 0, 3, 0, -1).
        EXPECT_EQ(f.b[1], 0.0);
        EXPECT_NEAR(f.b[2], -3.0 * f.b[0], 1e-15);
    }
}

TEST(Filters, ButterworthGainIsOneWhereItIsNormalised) {
    const filter_coeffs lp = butter_lowpass(100, 1000);
    double sb = 0, sa = 0;
    // The sums of b and a are the polynomials at z = 1, so sb / sa is the DC gain. The low-pass
    // design is normalised to 1 there.
    for (double v : lp.b) sb += v;
    for (double v : lp.a) sa += v;
    EXPECT_NEAR(sb / sa, 1.0, 1e-13);

    // Band-pass: |H| = 1 at the pre-warped geometric centre, about 143.96 Hz.
    const filter_coeffs bp = butter_bandpass(100, 200, 1000);
    // K = 2 * fs, the bilinear-transform constant for fs = 1000.
    const double K = 2000.0;
    // Pre-warped analog band edges K*tan(pi*f/fs) for f/fs = 0.1 and 0.2, combined by their
    // geometric mean.
    const double w0 = std::sqrt(K * std::tan(std::numbers::pi * 0.1) * K * std::tan(std::numbers::pi * 0.2));
    // Maps the analog centre back to a digital frequency, in radians per sample, through the
    // inverse of the pre-warp: omega = 2*atan(w0 / K).
    const double omega = 2.0 * std::atan2(w0, K);
    EXPECT_NEAR(omega / (2 * std::numbers::pi) * 1000.0, 143.96, 0.01);
    std::complex<double> num(0), den(0);
    // Evaluates the seven-tap numerator and denominator directly at e^{-j omega k}, without going
    // through sections.
    for (std::size_t k = 0; k < 7; ++k) {
        num += bp.b[k] * std::polar(1.0, -omega * static_cast<double>(k));
        den += bp.a[k] * std::polar(1.0, -omega * static_cast<double>(k));
    }
    EXPECT_NEAR(std::abs(num / den), 1.0, 1e-12);
}

// The sections carry the design of the transfer-function form: the same
// response as scipy's zeros, poles and gain, also for low and narrow bands where
// the transfer function itself rounds poles onto or past the unit circle.
TEST(Filters, ButterworthSectionsHaveTheResponseOfTheDesign) {
    for (const auto& c : tarvik_ref::butter_response_cases) {
        const std::string what = (c.band ? "bandpass " + std::to_string(c.lo) + "-" : "lowpass ") +
                                 std::to_string(c.hi) + " at " + std::to_string(c.fs);
        const auto sos = c.band ? butter_bandpass_sos(c.lo, c.hi, c.fs) : butter_lowpass_sos(c.hi, c.fs);
        // The low-pass is third order, as one first-order section plus one pair. The band-pass
        // gives three second-order sections.
        ASSERT_EQ(sos.size(), c.band ? 3u : 2u) << what;
        for (std::size_t k = 0; k < tarvik_ref::butter_grid; ++k) {
            const std::complex<double> h = sos_response(sos, c.w[k]);
            // Reference responses are stored interleaved, with the real part at 2k and the
            // imaginary part at 2k + 1.
            const std::complex<double> want(c.h[2 * k], c.h[2 * k + 1]);
            // 1e-7: with poles 6e-5 from z = 1 (cutoff 1e-5 fs), a section's
            // denominator near DC is 1e-9 and the rounding of its coefficients
            // alone moves the response by some 5e-8; elsewhere it agrees to 1e-9.
            EXPECT_LT(std::abs(h - want), 1e-7) << what << " at w " << c.w[k];
        }
        for (const auto& s : sos) {  // every section stable, a0 = 1
            EXPECT_EQ(s.a0, 1.0) << what;
            // |a2| < 1 and |a1| < 1 + a2 are the conditions for both roots of z^2 + a1 z + a2 to
            // lie inside the unit circle. For a first-order section (a2 = 0) they reduce to |a1| <
            // 1.
            EXPECT_LT(std::abs(s.a2), 1.0) << what;
            EXPECT_LT(std::abs(s.a1), 1.0 + s.a2) << what;
        }
        if (!c.band) {  // a first-order section with the gain, then the pair
            EXPECT_EQ(sos[0].b2, 0.0) << what;
            EXPECT_EQ(sos[0].a2, 0.0) << what;
            // The first-order numerator is g * (1 + z^-1).
            EXPECT_EQ(sos[0].b1, sos[0].b0) << what;
            // The pair's numerator is (1 + z^-1)^2, unscaled, because the whole gain sits in
            // section 0.
            EXPECT_EQ(sos[1].b0, 1.0) << what;
            EXPECT_EQ(sos[1].b1, 2.0) << what;
            EXPECT_EQ(sos[1].b2, 1.0) << what;
        }
    }
}

TEST(Filters, ChebyshevEvenOrdersMatchScipySectionBySection) {
    for (const auto& c : tarvik_ref::cheby_even_cases) {
        const auto sos = cheby1_sos(c.order, c.rp, c.wn);
        const std::string what = "cheby " + std::to_string(c.order) + " wn " + std::to_string(c.wn);
        ASSERT_EQ(sos.size() * 6, c.sos.size()) << what;
        vec flat;
        // Flattened in the reference's order b0, b1, b2, a0, a1, a2, six values per section.
        for (const auto& s : sos) flat.insert(flat.end(), {s.b0, s.b1, s.b2, s.a0, s.a1, s.a2});
        expect_close(flat, c.sos, 1e-10, what);
        for (std::size_t j = 1; j < sos.size(); ++j) {
            // Only the first section carries the gain; every later numerator is exactly (1 +
            // z^-1)^2.
            EXPECT_EQ(sos[j].b0, 1.0);
            EXPECT_EQ(sos[j].b1, 2.0);
            EXPECT_EQ(sos[j].b2, 1.0);
        }
        EXPECT_NEAR(dc_gain(sos), std::pow(10.0, -c.rp / 20.0), 1e-12) << what;
    }
}

TEST(Filters, ChebyshevOddOrdersKeepTheShapeWithTheRippleGainAtDc) {
    for (const auto& c : tarvik_ref::cheby_odd_cases) {
        const auto sos = cheby1_sos(c.order, c.rp, c.wn);
        const std::string what = "cheby odd " + std::to_string(c.order);
        // Order 5 gives three sections: two pairs plus a first-order one.
        ASSERT_EQ(sos.size(), (c.order + 1) / 2) << what;
        const auto& last = sos.back();
        EXPECT_EQ(last.b2, 0.0) << what;
        EXPECT_EQ(last.a2, 0.0) << what;
        for (std::size_t j = 0; j + 1 < sos.size(); ++j)  // a conjugate pair each
            EXPECT_LT(sos[j].a1 * sos[j].a1, 4.0 * sos[j].a2) << what << " section " << j;
        const double g = std::pow(10.0, -c.rp / 20.0);
        EXPECT_NEAR(dc_gain(sos), g, 1e-12) << what;
        // scipy's odd designs have unit DC gain; the shape must be the same.
        for (std::size_t k = 0; k < tarvik_ref::cheby_grid; ++k) {
            // The grid stops at 0.95 pi. The (1 + z^-1) numerators vanish at Nyquist, where
            // dividing by the reference magnitude would lose all precision.
            const double w = 0.95 * std::numbers::pi * static_cast<double>(k) / tarvik_ref::cheby_grid;
            EXPECT_NEAR(std::abs(sos_response(sos, w)) / (g * c.mag[k]), 1.0, 1e-9) << what << " k " << k;
        }
    }
}

TEST(Filters, LfilterSmallCases) {
    struct small {
        vec b, a, x, y;
    };
    const std::vector<small> cases = {
        {{1}, {1}, {3, -1, 2}, {3, -1, 2}},
        {{0.5, 0.5}, {1, 0}, {2, 4, 6}, {1, 3, 5}},
        {{1, 0}, {1, -0.5}, {1, 0, 0}, {1, 0.5, 0.25}},
        {{}, {}, {1, 2}, {0, 0}},  // nothing to filter with: zero output
    };
    // Tracing the cases: the second gives y = 0.5x[n] + 0.5x[n-1] = 1, 3, 5. The third gives y[n]
    // = x[n] + 0.5y[n-1] on an impulse, so 1, 0.5, 0.25.
    for (const auto& c : cases) EXPECT_EQ(lfilter(c.b, c.a, c.x), c.y);
    const vec zi{3};
    // The initial state adds to the first output only: 1 + 3 = 4, then 1.
    EXPECT_EQ(lfilter({1, 0}, {1, 0}, vec{1, 1}, &zi), (vec{4, 1}));
    const vec none;
    // One-coefficient filters need a state of length 0, so an empty zi is accepted.
    EXPECT_EQ(lfilter({2}, {1}, vec{1, 2}, &none), (vec{2, 4}));
}

// Includes two-coefficient filters and b and a of different lengths, which
// scipy treats as zero-padded to the longer one.
TEST(Filters, LfilterMatchesScipy) {
    // Every case filters the same first lfilter_len samples of sig_a.
    const std::span<const double> x(tarvik_ref::sig_a.data(), tarvik_ref::lfilter_len);
    std::size_t i = 0;
    for (const auto& c : tarvik_ref::lfilter_cases) {
        // Cases with an initial state use the overload that takes a pointer to zi.
        const vec y = c.has_zi ? lfilter(c.b, c.a, x, &c.zi) : lfilter(c.b, c.a, x);
        expect_close(y, c.y, 1e-12, "lfilter case " + std::to_string(i++));
    }
}

TEST(Filters, FiltfiltMatchesScipy) {
    std::size_t i = 0;
    for (const auto& c : tarvik_ref::filtfilt_cases) {
        // Each case names a shared signal and the prefix length to use.
        const std::span<const double> x(c.x->data(), c.len);
        expect_close(filtfilt(c.b, c.a, x), c.y, 1e-11, "filtfilt case " + std::to_string(i++));
    }
}

TEST(Filters, FiltfiltLeavesAConstantUnchanged) {
    const filter_coeffs f = butter_lowpass(100, 1000);
    // The third-order design has four coefficients, as its two-section form shows, so 13 is the
    // shortest length filtfilt accepts. With unit DC gain, the constant must also survive the edge
    // handling.
    const vec x(13, 2.5);
    for (double v : filtfilt(f.b, f.a, x)) EXPECT_NEAR(v, 2.5, 1e-12);
}

TEST(Filters, OddExt) {
    // Left side: 2*1 - 4 = -2 and 2*1 - 2 = 0. Right side: 2*4 - 2 = 6 and 2*4 - 1 = 7.
    EXPECT_EQ(odd_ext(vec{1, 2, 4}, 2), (vec{-2, 0, 1, 2, 4, 6, 7}));
    EXPECT_EQ(odd_ext(vec{1, 2, 4}, 0), (vec{1, 2, 4}));
    // n = 0 is accepted on an empty input, while n = 1 throws.
    EXPECT_EQ(odd_ext(vec{}, 0), vec{});
}

TEST(Filters, SolveLinear) {
    // A is row-major. Rows (0, 1) and (1, 0) give x1 = 2 and x0 = 3.
    EXPECT_EQ(solve_linear({0, 1, 1, 0}, 2, {2, 3}), (vec{3, 2}));  // second row pivots up
    EXPECT_EQ(solve_linear({1, 1, -1, 1}, 2, {2, 0}), (vec{1, 1}));
    // Equal pivot magnitudes: the first row stays the pivot. Swapping would round
    // x0 to -0.14928571428571427 instead.
    const vec tie = solve_linear({7, -0.1, 7, 3.9}, 2, {-1.1, 1.1});
    EXPECT_EQ(tie[0], -0.1492857142857143);
    EXPECT_EQ(tie[1], 0.55);
    // A tiny pivot is used as it is.
    EXPECT_EQ(solve_linear({1e-300, 0, 0, 1}, 2, {1e-300, 5}), (vec{1, 5}));
    // A 0-by-0 system gives an empty solution.
    EXPECT_EQ(solve_linear({}, 0, {}), vec{});
    // The last row gives x0 = 6. Then x1 + x2 = -8 and 3*x1 + 2*x2 = -1, so x1 = 15 and x2 = -23.
    const vec x3 = solve_linear({2, 1, 1, 1, 3, 2, 1, 0, 0}, 3, {4, 5, 6});
    EXPECT_NEAR(x3[0], 6, 1e-12);
    EXPECT_NEAR(x3[1], 15, 1e-12);
    EXPECT_NEAR(x3[2], -23, 1e-12);
}

TEST(Filters, SosfiltCarriesItsStateAcrossCalls) {
    const auto sos = cheby1_sos(8, 0.05, 0.4);
    const vec& x = tarvik_ref::sig_a;
    sos_state whole(sos.size(), {0.0, 0.0});
    const vec all = sosfilt(sos, x, whole);
    sos_state st(sos.size(), {0.0, 0.0});
    // The split at 37 samples falls mid-signal. The second call must continue from the state left
    // by the first.
    vec parts = sosfilt(sos, std::span<const double>(x.data(), 37), st);
    const vec rest = sosfilt(sos, std::span<const double>(x.data() + 37, x.size() - 37), st);
    parts.insert(parts.end(), rest.begin(), rest.end());
    // Exact equality holds because each sample sees the same arithmetic once the state is carried
    // over.
    EXPECT_EQ(parts, all);
    // The final state must also match, so a third call would continue identically.
    for (std::size_t s = 0; s < sos.size(); ++s) {
        EXPECT_EQ(st[s][0], whole[s][0]);
        EXPECT_EQ(st[s][1], whole[s][1]);
    }
}

// Rows run in blocks side by side, in chunks of samples: around the block and
// chunk sizes, every row must still get exactly the arithmetic of sosfilt.
TEST(Filters, SosfiltRowsGivesEveryRowTheValuesOfSosfilt) {
    const std::vector<std::pair<const char*, std::vector<sos_section>>> cascades = {
        {"butter lowpass", butter_lowpass_sos(5e6, 1e8)},
        {"butter bandpass", butter_bandpass_sos(2e6, 8e6, 1e8)},
        {"cheby 8 (four sections)", cheby1_sos(8, 0.05, 0.3)},
        {"cheby 5 (first-order section last)", cheby1_sos(5, 0.05, 0.3)},
        {"no sections", {}},
    };
    for (const auto& [name, sos] : cascades)
        for (std::size_t rows : {1, 2, 3, 5, 8, 13})
            for (std::size_t cols : {1, 3, 6, 129, 300})
                expect_rows_are_sosfilt(rows_from_signal(rows, cols), sos,
                                        std::string(name) + ", " + std::to_string(rows) + " x " + std::to_string(cols));
    // Zero rows and zero columns; the shape must survive either way.
    const array2d<float> none(0, 5), empty(4, 0);
    EXPECT_EQ(sosfilt_rows(none, butter_lowpass_sos(1, 4)).rows, 0u);
    EXPECT_EQ(sosfilt_rows(empty, butter_lowpass_sos(1, 4)).rows, 4u);
    // NaN stays in its row and runs on in it.
    array2d<float> spiked = rows_from_signal(3, 20);
    spiked(1, 4) = std::numeric_limits<float>::quiet_NaN();
    const array2d<float> y = sosfilt_rows(spiked, butter_bandpass_sos(2e6, 8e6, 1e8));
    // Column 3 precedes the NaN, and the filter is causal, so it stays finite.
    EXPECT_FALSE(std::isnan(y(1, 3)));
    // The recursive state carries the NaN on to the last column.
    EXPECT_TRUE(std::isnan(y(1, 19)));
    // Neighbouring rows stay clean, so rows filtered side by side never mix.
    for (std::size_t j = 0; j < 20; ++j) EXPECT_FALSE(std::isnan(y(0, j)) || std::isnan(y(2, j)));
}

TEST(Filters, SosfiltRowsDoesNotDependOnTheThreadCount) {
    // By the cost rule the band-pass cascade is about 8 ms of work on one thread
    // and forks a team of four; the low-pass one, about 5.7 ms, would save less
    // than the 5 ms a fork must save (parallel.hpp) and runs on one thread.
    const array2d<float> x = rows_from_signal(2051, 2048);
    for (const auto& sos : {butter_lowpass_sos(5e6, 1e8), butter_bandpass_sos(2e6, 8e6, 1e8)}) {
        array2d<float> one, four;
        {
            // Each forcing object lives only in its own block, so it applies to a single call.
            const tarvik::forced_team single(1);
            one = sosfilt_rows(x, sos);
        }
        {
            const tarvik::forced_team team(4, tarvik::team_forcing::by_rule);
            four = sosfilt_rows(x, sos);
        }
        // A bytewise comparison catches differences in the sign of zero or NaN bits that float
        // comparison would miss.
        EXPECT_EQ(std::memcmp(one.data(), four.data(), x.size() * sizeof(float)), 0);
        // Checks the remainder row, row 2050, directly against sosfilt.
        expect_rows_are_sosfilt(array2d<float>::view(x.row(2050), 1, x.cols), sos, "last row");
        const array2d<float> alone = sosfilt_rows(array2d<float>::view(x.row(2050), 1, x.cols), sos);
        // Filtering that row on its own must give the same bytes as it got inside the four-thread
        // run.
        EXPECT_EQ(std::memcmp(alone.data(), four.row(2050), x.cols * sizeof(float)), 0);
    }
}

TEST(Filters, DecimateMatchesScipy) {
    for (const auto& c : tarvik_ref::decimate_cases) {
        const std::string what = "decimate q " + std::to_string(c.q) + " len " + std::to_string(c.x->size());
        expect_close(decimate(*c.x, c.q), c.y, 1e-10, what);
    }
}

TEST(Filters, DecimateLengthsCopiesAndDcGain) {
    // Inputs must be longer than this edge length; 27 samples throws and 28 works.
    EXPECT_EQ(decimate_edge, 27u);
    const vec x28(tarvik_ref::sig_28);
    // The output length is ceil(len / q): 28/2 = 14, 28/3 gives 10, 28/27 gives 2.
    EXPECT_EQ(decimate(x28, 2).size(), 14u);
    EXPECT_EQ(decimate(x28, 3).size(), 10u);
    EXPECT_EQ(decimate(x28, 27).size(), 2u);
    EXPECT_EQ(decimate(x28, 28).size(), 1u);
    EXPECT_EQ(decimate(x28, 29).size(), 1u);
    // ceil(len / q) must not wrap for the largest factor.
    EXPECT_EQ(decimate(x28, std::numeric_limits<std::size_t>::max()).size(), 1u);
    // Factors 0 and 1 return the input unchanged.
    EXPECT_EQ(decimate(x28, 0), x28);
    EXPECT_EQ(decimate(x28, 1), x28);
    // With q = 1 an empty input is returned, while q = 5 on an empty input throws.
    EXPECT_EQ(decimate(vec{}, 1), vec{});

    const vec c(64, 3.0);
    // 10^(-0.005) is (10^(-0.05/20))^2, the 0.05 dB ripple gain squared.
    const double g = std::pow(10.0, -0.0025 * 2);
    EXPECT_NEAR(g, 0.98855, 1e-5);
    // A constant comes out as 3 * g at every output sample, edges included.
    for (double v : decimate(c, 4)) EXPECT_NEAR(v, 3.0 * g, 1e-12);
}
