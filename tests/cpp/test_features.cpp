/*
 * Checks tarvik's row features against the reference values in features_reference.hpp, then
 * against small hand-worked rows, degenerate shapes, NaNs and length-mismatch errors. Helpers in
 * the anonymous namespace build row-major float matrices from double lists, compare results
 * bitwise or within a tolerance scaled to each value, and generate varied non-negative spectra
 * with an evenly spaced frequency axis. all_row_features runs the five features in one fixed
 * order, so the view and thread tests can compare them feature by feature. The last tests require
 * borrowed views and forced thread teams to give exactly the bits of one owned matrix on one
 * thread.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "data/features_reference.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/features.hpp"

using namespace tarvik;
namespace ref = tarvik_features_ref;
using vec = std::vector<double>;
using fvec = std::vector<float>;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Fills row by row from the first rows * cols entries of values, narrowing each to float; values
// must hold at least that many.
array2d<float> matrix(std::size_t rows, std::size_t cols, const vec& values) {
    array2d<float> m(rows, cols);
    for (std::size_t i = 0; i < rows * cols; ++i) m.storage[i] = static_cast<float>(values[i]);
    return m;
}

array2d<float> one_row(const fvec& values) {
    array2d<float> m(1, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) m.storage[i] = values[i];
    return m;
}

fvec floats(const vec& v) { return fvec(v.begin(), v.end()); }

// Compares the raw bytes, so a NaN matches the same NaN and +0 differs from -0, unlike ==; the
// empty check keeps memcmp off a possibly null data() pointer.
bool same_bits(const vec& a, const vec& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The tolerance is absolute below magnitude 1 and relative above it: with rel 1e-13, a wanted 1000
// allows 1e-10 and a wanted 0.001 allows 1e-13.
void expect_close(const vec& got, const vec& want, double rel, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::abs(want[i]))) << what << ", element " << i;
}

// Non-negative rows that differ from one another, with a silent row every 17.
array2d<float> many_psd_rows(std::size_t rows, std::size_t cols) {
    // Every value is at least 0.01 * 0 + 1 - 1 = 0, so no entry is negative; rows 3, 20, 37 and so
    // on are all zero, which exercises the silent-row guards.
    array2d<float> m(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t k = 0; k < cols; ++k)
            m(r, k) = r % 17 == 3
                          ? 0.0f
                          : static_cast<float>(
                                1.0 + std::sin(0.3 * static_cast<double>(k * (r + 1)) + 0.1 * static_cast<double>(r)) +
                                0.01 * static_cast<double>((r * 13 + k * 7) % 11));
    return m;
}

fvec axis(std::size_t n) {
    fvec f(n);
    // Bins are 12.5 apart from 0: eight bins end at 87.5, whose mean is 43.75.
    for (std::size_t k = 0; k < n; ++k) f[k] = 12.5f * static_cast<float>(k);
    return f;
}

// All five row features of one matrix, in a fixed order.
std::vector<vec> all_row_features(const array2d<float>& m, const fvec& f) {
    // Entropy uses base 2 and the energy ratio a critical frequency of 100, the same in every test
    // that calls this.
    return {kurt(m), spectral_entropy(m, 2.0), spectral_flatness(m), spectral_centroid(f, m),
            spectral_energy_ratio(f, m, 100.0)};
}

}  // namespace

// ------------------------------------------------------------- kurtosis ----

TEST(FeaturesKurt, MatchesScipyPearsonBiased) {
    const array2d<float> x = matrix(ref::signal_rows, ref::signal_cols, ref::signals);
    expect_close(kurt(x), ref::kurt, 1e-11, "kurt");
}

TEST(FeaturesKurt, SmallRowsAndDegenerateShapes) {
    // Worked: mean 2.5, deviations ±0.5 and ±1.5, second moment 1.25, fourth moment 2.5625, and
    // 2.5625 / 1.25² = 1.64, with no subtraction of 3.
    EXPECT_NEAR(kurt(one_row({1, 2, 3, 4}))[0], 1.64, 1e-15);
    // Widened before any arithmetic: the same row far from zero keeps the value
    // (in float the deviations would lose most of their bits).
    EXPECT_NEAR(kurt(one_row({1e6f + 1, 1e6f + 2, 1e6f + 3, 1e6f + 4}))[0], 1.64, 1e-12);

    // A zero variance gives 0 / 0, reported as NaN rather than filtered out.
    EXPECT_TRUE(std::isnan(kurt(one_row({2.5f, 2.5f, 2.5f}))[0])) << "constant row";
    EXPECT_TRUE(std::isnan(kurt(one_row({7.0f}))[0])) << "one sample";
    // Each row of a matrix with no columns still gets an entry, so the result length always equals
    // the row count.
    const vec no_cols = kurt(array2d<float>(3, 0));
    ASSERT_EQ(no_cols.size(), 3u);
    for (double v : no_cols) EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(kurt(array2d<float>(0, 5)).empty());
    EXPECT_TRUE(std::isnan(kurt(one_row({1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f}))[0]));
}

// ------------------------------------------------------------ time axis ----

TEST(FeaturesTimeIndex, MatchesNumpyLinspace) {
    for (const auto& c : ref::time_index_cases) {
        const vec t = time_index(c.tzero, c.delta_t, c.num);
        const std::string what = "time_index(" + std::to_string(c.tzero) + ", " + std::to_string(c.delta_t) + ", " +
                                 std::to_string(c.num) + ")";
        ASSERT_EQ(t.size(), c.num) << what;
        // Scales the tolerance to the inputs, because a point far from zero cannot be closer than
        // a few ulps of tzero plus delta_t.
        const double scale = std::abs(c.tzero) + std::abs(c.delta_t);
        for (std::size_t i = 0; i < c.num; ++i) EXPECT_NEAR(t[i], c.want[i], 1e-15 * scale) << what << ", point " << i;
        if (c.num >= 1) {
            // The first point must equal tzero exactly, not merely come near it.
            EXPECT_EQ(t[0], c.tzero) << what;
        }
    }
}

TEST(FeaturesTimeIndex, ExactSmallCases) {
    // num points run from tzero to tzero + delta_t inclusive: three points over [0, 1] are 0, 0.5
    // and 1, and one point is just tzero.
    EXPECT_EQ(time_index(0, 1, 3), (vec{0, 0.5, 1}));
    EXPECT_EQ(time_index(5, 2, 1), (vec{5}));
    EXPECT_TRUE(time_index(5, 2, 0).empty());
    EXPECT_EQ(time_index(1, 0, 4), (vec{1, 1, 1, 1}));
}

// ------------------------------------------------------- magnitude spectrum ----

TEST(FeaturesFftSpec, MatchesNumpyRfft) {
    for (const auto& c : ref::fft_spec_cases) {
        const fvec x = floats(c.x);
        const fft_spec_result r = fft_spec(x, c.d);
        const std::string what = "n = " + std::to_string(x.size());
        // A real FFT of n samples has n / 2 + 1 bins: 4 samples give 3 and 5 samples also give 3.
        ASSERT_EQ(r.magnitude.size(), x.size() / 2 + 1) << what;
        double peak = 0;
        for (double m : c.magnitude) peak = std::max(peak, m);
        for (std::size_t k = 0; k < c.magnitude.size(); ++k)
            EXPECT_NEAR(r.magnitude[k], c.magnitude[k], 1e-14 * std::max(1.0, peak)) << what << ", bin " << k;
        // numpy's rfftfreq forms k * (1 / (n * d)) exactly as here.
        EXPECT_EQ(r.freqs, c.freqs) << what;
    }
}

TEST(FeaturesFftSpec, SmallCases) {
    // A constant signal puts all of its sum in bin 0; with d = 0.5 the bin spacing is 1 / (4 *
    // 0.5) = 0.5.
    const fft_spec_result ones = fft_spec(fvec{1, 1, 1, 1}, 0.5);
    EXPECT_EQ(ones.magnitude, (vec{4, 0, 0}));
    EXPECT_EQ(ones.freqs, (vec{0, 0.5, 1}));

    // An impulse has a flat spectrum of magnitude 1; the spacing is 1 / (5 * 1) = 0.2.
    const fft_spec_result five = fft_spec(fvec{1, 0, 0, 0, 0}, 1.0);
    EXPECT_EQ(five.magnitude, (vec{1, 1, 1}));
    EXPECT_EQ(five.freqs, (vec{0, 0.2, 0.4}));

    // An empty signal: one bin, zero magnitude at the zero frequency (not 0 / 0).
    const fft_spec_result empty = fft_spec(std::span<const float>{}, 1.0);
    EXPECT_EQ(empty.magnitude, (vec{0}));
    EXPECT_EQ(empty.freqs, (vec{0}));
}

// ---------------------------------------------------------- spectral shape ----

TEST(FeaturesSpectral, MatchReferenceRows) {
    const array2d<float> p = matrix(ref::psd_rows, ref::psd_cols, ref::psd);
    const fvec f = floats(ref::freqs);
    for (const auto& c : ref::entropy_cases)
        expect_close(spectral_entropy(p, c.base), c.want, 1e-13, "entropy, base " + std::to_string(c.base));
    expect_close(spectral_flatness(p), ref::flatness, 1e-12, "flatness");
    expect_close(spectral_centroid(f, p), ref::centroid, 1e-13, "centroid");
    for (const auto& c : ref::ratio_cases)
        expect_close(spectral_energy_ratio(f, p, c.critical_freq), c.want, 1e-13,
                     "energy ratio at " + std::to_string(c.critical_freq));
}

TEST(FeaturesSpectral, SmallRows) {
    const array2d<float> flat4 = one_row({1, 1, 1, 1});
    const array2d<float> silent4 = one_row({0, 0, 0, 0});
    const fvec f4{0, 1, 2, 3};

    // A flat row of 4 gives probabilities 0.25 and entropy log2 4 = 2; the row {3, 1} gives -(0.75
    // log2 0.75 + 0.25 log2 0.25) ≈ 0.8113.
    EXPECT_NEAR(spectral_entropy(flat4, 2.0)[0], 2.0, 1e-15);
    EXPECT_NEAR(spectral_entropy(one_row({3, 1}), 2.0)[0], 0.8112781244591328, 1e-15);
    EXPECT_EQ(spectral_entropy(one_row({1, 0, 0, 0}), 2.0)[0], 0.0);
    EXPECT_EQ(spectral_entropy(silent4, 2.0)[0], 0.0);
    EXPECT_NEAR(spectral_entropy(flat4, std::numbers::e)[0], std::log(4.0), 1e-15);

    // These expectations fit a geometric mean of each value plus 1e-10 over the plain mean: a flat
    // row gives 1 + 1e-10, and {1, 0} gives sqrt(1e-10) / 0.5 ≈ 2e-5.
    EXPECT_NEAR(spectral_flatness(flat4)[0], 1.0000000001, 1e-15);
    EXPECT_NEAR(spectral_flatness(one_row({1, 0}))[0], 2.0000000001e-5, 1e-15);
    EXPECT_EQ(spectral_flatness(silent4)[0], 0.0);

    // Power-weighted mean frequency: (0 + 1 + 2 + 3) / 4 = 1.5.
    EXPECT_EQ(spectral_centroid(f4, flat4)[0], 1.5);
    EXPECT_EQ(spectral_centroid(f4, silent4)[0], 0.0);
    // The frequency-power product is rounded to float before it is summed.
    const float fp0 = 0.1f * 3.0f, fp1 = 0.7f * 1.0f;
    EXPECT_EQ(spectral_centroid(fvec{0.1f, 0.7f}, one_row({3, 1}))[0],
              (static_cast<double>(fp0) + static_cast<double>(fp1)) / 4.0);

    const struct {
        double critical;
        double want;
    } ratios[] = {{2, 1}, {0, 0}, {10, 0}, {1.5, 1}, {1, 3}, {3, 1.0 / 3.0}};
    for (const auto& c : ratios)
        EXPECT_EQ(spectral_energy_ratio(f4, flat4, c.critical)[0], c.want) << "critical " << c.critical;
}

// A NaN sum is a silent row for the guarded features; a NaN outside the
// guarded sum, and a NaN frequency, behave as stated.
TEST(FeaturesSpectral, NonFiniteValues) {
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    const array2d<float> with_nan = one_row({1, qnan, 1, 1});
    const fvec f4{0, 1, 2, 3};
    // The NaN reaches each guarded row sum, so the row is treated as silent and reports 0 instead
    // of NaN.
    EXPECT_EQ(spectral_entropy(with_nan, 2.0)[0], 0.0);
    EXPECT_EQ(spectral_flatness(with_nan)[0], 0.0);
    EXPECT_EQ(spectral_centroid(f4, with_nan)[0], 0.0);
    EXPECT_EQ(spectral_energy_ratio(f4, with_nan, 2.0)[0], 0.0) << "NaN below";
    // Here the NaN sits at frequency 2, on the above side, where no guard applies, so it
    // propagates.
    EXPECT_TRUE(std::isnan(spectral_energy_ratio(f4, one_row({1, 1, qnan, 1}), 2.0)[0])) << "NaN above";
    // A NaN frequency counts as above, whatever the critical frequency.
    EXPECT_EQ(spectral_energy_ratio(fvec{0, qnan, 2, 3}, one_row({1, 1, 1, 1}), 10.0)[0], 1.0 / 3.0);
    // base 1 divides by ln 1 = 0: not checked, so the value is not finite.
    EXPECT_FALSE(std::isfinite(spectral_entropy(one_row({1, 1}), 1.0)[0]));
}

TEST(FeaturesSpectral, EmptyAndConstantRows) {
    // No rows: empty results, no reads.
    const array2d<float> none(0, 4);
    const fvec f4{0, 1, 2, 3};
    for (const vec& v : all_row_features(none, f4)) EXPECT_TRUE(v.empty());

    // No columns: every guarded feature reports 0 (kurt is NaN, covered above).
    const array2d<float> no_cols(2, 0);
    EXPECT_EQ(spectral_entropy(no_cols, 2.0), (vec{0, 0}));
    EXPECT_EQ(spectral_flatness(no_cols), (vec{0, 0}));
    // Empty freqs match zero columns, so these calls pass the length check that the error table
    // exercises.
    EXPECT_EQ(spectral_centroid(fvec{}, no_cols), (vec{0, 0}));
    EXPECT_EQ(spectral_energy_ratio(fvec{}, no_cols, 1.0), (vec{0, 0}));

    // A constant spectrum: maximal entropy, flatness 1 (up to the offset),
    // centroid in the middle of the axis.
    const array2d<float> c = matrix(1, 8, vec(8, 0.25));
    const fvec f8 = axis(8);
    // Eight equal bins give entropy log2 8 = 3 and flatness (0.25 + 1e-10) / 0.25 = 1 + 4e-10.
    EXPECT_NEAR(spectral_entropy(c, 2.0)[0], 3.0, 1e-15);
    EXPECT_NEAR(spectral_flatness(c)[0], 1.0 + 4e-10, 1e-14);
    EXPECT_EQ(spectral_centroid(f8, c)[0], 43.75);
    // On the 12.5 axis, the four bins below 50 match the four at or above it, which gives a ratio
    // of 1.
    EXPECT_EQ(spectral_energy_ratio(f8, c, 50.0)[0], 1.0);
}

// --------------------------------------------------------------- errors ----

TEST(FeaturesErrors, MessageTable) {
    const array2d<float> p(3, 4);
    const fvec f3{0, 1, 2}, f5{0, 1, 2, 3, 4};
    const struct {
        const char* what;
        std::function<void()> call;
        std::type_index type;
        const char* message;
    } cases[] = {
        {"centroid, freqs short", [&] { spectral_centroid(f3, p); }, typeid(std::invalid_argument),
         "spectral_centroid: freqs/psd length mismatch"},
        {"centroid, freqs long", [&] { spectral_centroid(f5, p); }, typeid(std::invalid_argument),
         "spectral_centroid: freqs/psd length mismatch"},
        {"centroid, no rows", [&] { spectral_centroid(f3, array2d<float>(0, 4)); }, typeid(std::invalid_argument),
         "spectral_centroid: freqs/psd length mismatch"},
        {"energy ratio, freqs short", [&] { spectral_energy_ratio(f3, p, 1.0); }, typeid(std::invalid_argument),
         "spectral_energy_ratio: freqs/psd length mismatch"},
        {"energy ratio, freqs long", [&] { spectral_energy_ratio(f5, p, 1.0); }, typeid(std::invalid_argument),
         "spectral_energy_ratio: freqs/psd length mismatch"},
        {"energy ratio, no columns", [&] { spectral_energy_ratio(f3, array2d<float>(3, 0), 1.0); },
         typeid(std::invalid_argument), "spectral_energy_ratio: freqs/psd length mismatch"},
    };
    for (const auto& c : cases) EXPECT_TRUE(test_util::expect_throws(c.call, c.type, c.message)) << c.what;
}

// ------------------------------------------------- views and threads ----

TEST(FeaturesRows, BorrowedViewReadsInPlace) {
    const array2d<float> owned = many_psd_rows(20, 16);
    const fvec f = axis(16);
    // The view owns no storage, so its features can only come from reading owned's buffer in
    // place.
    const array2d<float> borrowed = array2d<float>::view(owned.storage.data(), 20, 16);
    ASSERT_TRUE(borrowed.storage.empty());
    const std::vector<vec> a = all_row_features(owned, f), b = all_row_features(borrowed, f);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << "feature " << i;

    // A view of rows 5..11 sees exactly those rows.
    const array2d<float> middle = array2d<float>::view(owned.row(5), 7, 16);
    const std::vector<vec> m = all_row_features(middle, f);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(same_bits(m[i], vec(a[i].begin() + 5, a[i].begin() + 12))) << "feature " << i;
}

// One thread against a forced team of four, which every feature's loop gets.
TEST(FeaturesRows, ResultsDoNotDependOnTheThreadCount) {
    const fvec f = axis(33);
    // 8 and 9 straddle the row threshold that EveryRowLandsInItsPlace describes, and 257 is well
    // past it.
    for (std::size_t rows : {1u, 8u, 9u, 10u, 257u}) {
        const array2d<float> m = many_psd_rows(rows, 33);
        std::vector<vec> one, four;
        {
            // Each guard lives only in its own block, so the single-thread run and the four-thread
            // run never overlap.
            const forced_team single(1);
            one = all_row_features(m, f);
        }
        {
            const forced_team team(4);
            four = all_row_features(m, f);
            // one.size() is the count of features, so at least one region per feature must have
            // run under this team, and no other team size may have appeared.
            EXPECT_GE(team.regions(), one.size()) << rows << " rows";
            EXPECT_EQ(team.other_teams(), 0u) << rows << " rows";
        }
        for (std::size_t i = 0; i < one.size(); ++i) {
            ASSERT_EQ(one[i].size(), rows);
            EXPECT_TRUE(same_bits(one[i], four[i])) << rows << " rows, feature " << i;
        }
    }
}

// Enough rows for the cheapest feature's cost rule to fork a team of four: the
// forked loops must give the bits of one thread.
TEST(FeaturesRows, ForkedCostRatedLoopsGiveTheBitsOfOneThread) {
    constexpr std::size_t cols = 256;
    const double cheapest = std::min(row_costs::kurt, row_costs::sum_feature);
    // The count is computed from the fork threshold and the cheaper per-sample cost; the assertion
    // below confirms the rule actually forks, so the comparison cannot pass only because
    // everything ran on one thread.
    const std::size_t rows = static_cast<std::size_t>(parallel_min_work_ns / (0.75 * cols * cheapest)) + 9;
    const array2d<float> m = many_psd_rows(rows, cols);
    const fvec f = axis(cols);
    std::vector<vec> four, one;
    {
        const forced_team team(4, team_forcing::by_rule);
        ASSERT_TRUE(worth_forking(rows, per_sample(cols, cheapest)));
        four = all_row_features(m, f);
    }
    {
        const forced_team single(1);
        one = all_row_features(m, f);
    }
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(same_bits(one[i], four[i])) << "feature " << i;
}

TEST(FeaturesRows, EveryRowLandsInItsPlace) {
    // 8 rows are below the loops' row threshold and 9 reach it, but none of these
    // matrices has the work a fork must save (parallel.hpp), so all run on the
    // calling thread; each row must equal the same row computed on its own.
    const forced_team guard(4, team_forcing::by_rule);
    const fvec f = axis(33);
    for (std::size_t rows : {8u, 9u, 40u}) {
        const array2d<float> m = many_psd_rows(rows, 33);
        const std::vector<vec> all = all_row_features(m, f);
        for (std::size_t r = 0; r < rows; ++r) {
            // A one-row view computes each row alone; its bits must equal that row's entry in the
            // whole-matrix result.
            const std::vector<vec> single = all_row_features(array2d<float>::view(m.row(r), 1, 33), f);
            for (std::size_t i = 0; i < all.size(); ++i)
                EXPECT_TRUE(same_bits({all[i][r]}, single[i])) << rows << " rows, row " << r << ", feature " << i;
        }
    }
}
