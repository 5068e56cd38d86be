// zeb_scan images and spectral views: the C-scan images in grid order, the
// normalised signals, the spectra against the spectral routines called on the
// raw samples directly, every failure (with the scan left as it was), lazy
// sources and independence from the number of threads.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <typeindex>
#include <vector>

#include "h5zeb_test_util.hpp"
#include "signal/parallel.hpp"
#include "tarvik/scan.hpp"
#include "tarvik/spectral.hpp"

using namespace h5zeb_test;
using tarvik::array2d;
using tarvik::zeb_header;
using tarvik::zeb_labels;
using tarvik::zeb_scan;

using tarvik::forced_team;
using test_util::expect_same_scan;
using test_util::grid_header;
using test_util::grid_scan;

namespace {

// A lines x cols grid whose signals are given row by row (grid order).
zeb_scan scan_of(std::int64_t lines, std::int64_t cols, const std::vector<std::vector<int>>& signals) {
    const std::size_t len = signals.empty() ? 0 : signals[0].size();
    return grid_scan(lines, cols, static_cast<std::int64_t>(len),
                     [&](std::size_t i, std::size_t t) { return signals[i][t]; });
}

// A lines x cols grid of signals of len uniformly random samples.
zeb_scan random_scan(std::int64_t lines, std::int64_t cols, std::int64_t len, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-128, 127);
    return grid_scan(lines, cols, len, [&](std::size_t, std::size_t) { return dist(rng); });
}

template <typename T>
std::vector<double> as_doubles(const array2d<T>& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
}

// The raw samples as float, written out independently of the scan.
array2d<float> raw_float(const zeb_scan& s) {
    array2d<float> x(s.data.rows, s.data.cols);
    for (std::size_t i = 0; i < x.size(); ++i) x.storage[i] = static_cast<float>(s.data.storage[i]);
    return x;
}

// Everything a scan derives, flattened for comparison.
struct derived {
    std::vector<double> max, absmax, power, normalized;
    tarvik::stft_result stft;
    tarvik::psd_result psd;
    tarvik::spectrogram_result spec;
};

derived derive_all(zeb_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
    derived d;
    d.max = as_doubles(s.image_max());
    d.absmax = as_doubles(s.image_absmax());
    d.power = as_doubles(s.image_power());
    d.normalized = as_doubles(s.normalized_data());
    d.stft = s.compute_stft(nperseg, noverlap);
    d.psd = s.psd(nperseg, noverlap);
    d.spec = s.power_spectrogram(nperseg, noverlap);
    return d;
}

void expect_same_derived(const derived& a, const derived& b) {
    EXPECT_EQ(a.max, b.max);
    EXPECT_EQ(a.absmax, b.absmax);
    EXPECT_EQ(a.power, b.power);
    EXPECT_EQ(a.normalized, b.normalized);
    EXPECT_EQ(a.stft.freqs, b.stft.freqs);
    EXPECT_EQ(a.stft.time, b.stft.time);
    EXPECT_EQ(a.stft.zxx.storage, b.stft.zxx.storage);
    EXPECT_EQ(a.psd.freqs, b.psd.freqs);
    EXPECT_EQ(a.psd.psd.storage, b.psd.psd.storage);
    EXPECT_EQ(a.spec.freqs, b.spec.freqs);
    EXPECT_EQ(a.spec.time, b.spec.time);
    EXPECT_EQ(a.spec.sxx.storage, b.spec.sxx.storage);
}

}  // namespace

// ---- images -----------------------------------------------------------------------------------

TEST(ScanImages, HandComputedValuesInGridOrder) {
    // Two lines of three columns: a non-square grid, so a transposed or
    // column-major image puts values elsewhere.
    zeb_scan s = scan_of(2, 3,
                         {
                             {-5, 3, -1},     // (0, 0)
                             {-128, 10, 20},  // (0, 1): magnitude 128 is limited to 127
                             {-7, -2, -9},    // (0, 2): all negative
                             {127, -127, 0},  // (1, 0)
                             {0, 0, 0},       // (1, 1)
                             {1, -128, 127},  // (1, 2)
                         });
    const array2d<std::int8_t> mx = s.image_max();
    const array2d<std::int8_t> am = s.image_absmax();
    const array2d<float> pw = s.image_power();
    for (const auto* a : {&mx.rows, &am.rows, &pw.rows}) EXPECT_EQ(*a, 2u);
    for (const auto* a : {&mx.cols, &am.cols, &pw.cols}) EXPECT_EQ(*a, 3u);
    EXPECT_EQ(as_doubles(mx), (std::vector<double>{3, 20, -2, 127, 0, 127}));
    EXPECT_EQ(as_doubles(am), (std::vector<double>{5, 127, 9, 127, 0, 127}));
    EXPECT_EQ(as_doubles(pw),
              (std::vector<double>{35, 16384 + 100 + 400, 49 + 4 + 81, 2 * 16129, 0, 1 + 16384 + 16129}));
    // Element (line, col) is the signal the scan's own grid access returns.
    EXPECT_EQ(mx(1, 0), s.scan(1, 0)[0]);
    EXPECT_EQ(am(0, 2), 9);
}

TEST(ScanImages, PowerIsTheRoundedExactSum) {
    const zeb_scan full = scan_of(1, 1, {std::vector<int>(128, -128)});
    EXPECT_EQ(zeb_scan(full).image_power()(0, 0), 2097152.0f);
    EXPECT_EQ(zeb_scan(full).image_absmax()(0, 0), 127);
    EXPECT_EQ(zeb_scan(full).image_max()(0, 0), -128);

    // A long random signal: a float accumulator drifts far from the exact
    // integer sum; the image holds its correctly rounded value.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> dist(-128, 127);
    std::vector<int> sig(200000);
    std::int64_t exact = 0;
    for (int& v : sig) {
        v = dist(rng);
        exact += static_cast<std::int64_t>(v) * v;
    }
    zeb_scan s = scan_of(1, 1, {sig});
    EXPECT_EQ(s.image_power()(0, 0), static_cast<float>(exact));
}

TEST(ScanImages, LargerGridAgreesWithGridAccess) {
    zeb_scan s = random_scan(5, 7, 33, 3);
    const array2d<std::int8_t> mx = s.image_max();
    const array2d<std::int8_t> am = s.image_absmax();
    const array2d<float> pw = s.image_power();
    for (std::uint64_t l = 0; l < 5; ++l)
        for (std::uint64_t c = 0; c < 7; ++c) {
            const std::span<std::int8_t> sig = s.scan(l, c);
            int hi = -1000, mag = 0;
            std::int64_t sum = 0;
            for (std::int8_t v : sig) {
                hi = std::max(hi, static_cast<int>(v));
                mag = std::max(mag, std::abs(static_cast<int>(v)));
                sum += static_cast<int>(v) * v;
            }
            EXPECT_EQ(mx(l, c), hi);
            EXPECT_EQ(am(l, c), std::min(mag, 127));
            EXPECT_EQ(pw(l, c), static_cast<float>(sum));
        }
}

TEST(ScanImages, EmptySignalsAndEmptyGrids) {
    // No samples: every image holds 0, normalized_data has no columns.
    zeb_scan no_samples =
        zeb_scan::from_data(array2d<std::int8_t>(6, 0), grid_header(2, 3, 0), std::nullopt, std::nullopt);
    EXPECT_EQ(as_doubles(no_samples.image_max()), std::vector<double>(6, 0.0));
    EXPECT_EQ(as_doubles(no_samples.image_absmax()), std::vector<double>(6, 0.0));
    EXPECT_EQ(as_doubles(no_samples.image_power()), std::vector<double>(6, 0.0));
    const array2d<float> nd = no_samples.normalized_data();
    EXPECT_EQ(nd.rows, 6u);
    EXPECT_EQ(nd.cols, 0u);

    // No signals: the images have the header's (empty) grid.
    zeb_scan none = zeb_scan::from_data(array2d<std::int8_t>(0, 4), grid_header(0, 3, 4), std::nullopt, zeb_labels());
    const array2d<float> pw = none.image_power();
    EXPECT_EQ(pw.rows, 0u);
    EXPECT_EQ(pw.cols, 3u);
    EXPECT_EQ(none.image_max().cols, 3u);
    EXPECT_EQ(none.normalized_data().rows, 0u);
}

TEST(ScanImages, NormalizedDataDividesBy128) {
    zeb_scan s = scan_of(1, 2, {{-128, 0, 127, -1}, {64, -64, 1, 2}});
    const zeb_scan before = s;
    const array2d<float> n = s.normalized_data();
    EXPECT_EQ(n.rows, 2u);
    EXPECT_EQ(n.cols, 4u);
    EXPECT_EQ(std::vector<float>(n.storage.begin(), n.storage.end()),
              (std::vector<float>{-1.0f, 0.0f, 0.9921875f, -0.0078125f, 0.5f, -0.5f, 0.0078125f, 0.015625f}));
    expect_same_scan(s, before, false);
}

// ---- spectral views ---------------------------------------------------------------------------

TEST(ScanImagesSpectral, AgreeWithTheRoutinesOnTheRawSamples) {
    // 300 signals: two batches of the spectral routines.
    zeb_scan s = random_scan(20, 15, 96, 17);
    s.header.tzero = 1000;
    const zeb_scan before = s;
    const array2d<float> x = raw_float(s);
    const double fs = 1e8;  // samplerate 100 MHz
    struct params {
        std::uint64_t nperseg, noverlap;
    };
    for (const params p : {params{32, 16}, params{96, 0}, params{20, 13}}) {
        SCOPED_TRACE(p.nperseg);
        const tarvik::stft_result st = s.compute_stft(p.nperseg, p.noverlap);
        const tarvik::stft_result st_ref = tarvik::stft(x, fs, p.nperseg, p.noverlap);
        EXPECT_EQ(st.freqs, st_ref.freqs);
        EXPECT_EQ(st.zxx.d0, 300u);
        EXPECT_EQ(st.zxx.d1, st_ref.zxx.d1);
        EXPECT_EQ(st.zxx.d2, st_ref.zxx.d2);
        EXPECT_EQ(st.zxx.storage, st_ref.zxx.storage);
        // Frame times are absolute: tzero 1000 ns is added in float.
        ASSERT_EQ(st.time.size(), st_ref.time.size());
        const float offset = static_cast<float>(1000.0 * 1e-9);
        for (std::size_t f = 0; f < st.time.size(); ++f) EXPECT_EQ(st.time[f], st_ref.time[f] + offset);
        EXPECT_NEAR(st.time[0], (static_cast<double>(p.nperseg / 2) / fs) + 1e-6, 1e-12);

        const tarvik::psd_result ps = s.psd(p.nperseg, p.noverlap);
        const tarvik::psd_result ps_ref = tarvik::welch_psd(x, fs, p.nperseg, p.noverlap);
        EXPECT_EQ(ps.freqs, ps_ref.freqs);
        EXPECT_EQ(ps.psd.rows, 300u);
        EXPECT_EQ(ps.psd.cols, ps_ref.psd.cols);
        EXPECT_EQ(ps.psd.storage, ps_ref.psd.storage);

        // The spectrogram keeps its frame times relative to the first sample.
        const tarvik::spectrogram_result sp = s.power_spectrogram(p.nperseg, p.noverlap);
        const tarvik::spectrogram_result sp_ref = tarvik::spectrogram_psd(x, fs, p.nperseg, p.noverlap);
        EXPECT_EQ(sp.freqs, sp_ref.freqs);
        EXPECT_EQ(sp.time, sp_ref.time);
        EXPECT_EQ(sp.sxx.d0, 300u);
        EXPECT_EQ(sp.sxx.storage, sp_ref.sxx.storage);
    }
    expect_same_scan(s, before, false);
}

TEST(ScanImagesSpectral, RawSamplesAndTheSamplingRateInHz) {
    // A constant signal of -128 (not scaled to -1): the STFT, scaled by the
    // window sum, has -128 in its DC bin; bin 1 sits at fs / nperseg with fs
    // in Hz, and the frame times carry tzero (here negative) in seconds.
    zeb_scan s = scan_of(1, 1, {std::vector<int>(64, -128)});
    s.header.samplerate = 2.5;  // 2.5e6 Hz
    s.header.tzero = -400;
    const tarvik::stft_result st = s.compute_stft(16, 8);
    ASSERT_EQ(st.zxx.d2, 7u);
    EXPECT_NEAR(st.zxx(0, 0, 3).real(), -128.0f, 1e-4);
    EXPECT_NEAR(st.freqs[1], 156250.0f, 1e-2);
    EXPECT_NEAR(st.time[0], 8 / 2.5e6 - 400e-9, 1e-13);
    EXPECT_NEAR(st.time[6], (8 + 6 * 8) / 2.5e6 - 400e-9, 1e-12);

    const tarvik::spectrogram_result sp = s.power_spectrogram(16, 8);
    EXPECT_NEAR(sp.time[0], 8 / 2.5e6, 1e-13);
    EXPECT_NEAR(sp.freqs[1], 156250.0f, 1e-2);
    const tarvik::psd_result ps = s.psd(16, 8);
    // Density of a constant c at DC: c^2 sum(w)^2 / (fs sum(w^2)), with the
    // 16-point Hann window's sum 8 and sum of squares 6.
    EXPECT_NEAR(ps.psd(0, 0), 16384.0 * 64.0 / (2.5e6 * 6.0), 1e-7);
    EXPECT_NEAR(ps.psd(0, 3), 0.0f, 1e-9);
}

TEST(ScanImagesSpectral, OffsetUsesOnlyTheFirstTimeValue) {
    // The offset is the first value of the header's time axis; a header whose
    // scan length no longer matches the signals (or is absurdly large) must not
    // change it nor make the call build that whole axis.
    zeb_scan s = random_scan(1, 2, 40, 9);
    const tarvik::stft_result ref = s.compute_stft(16, 8);
    s.header.scanlen = std::numeric_limits<std::int64_t>::max();
    const tarvik::stft_result huge = s.compute_stft(16, 8);
    EXPECT_EQ(huge.time, ref.time);
    // An empty time axis gives no offset.
    s.header.scanlen = 0;
    const tarvik::stft_result none = s.compute_stft(16, 8);
    const tarvik::stft_result raw = tarvik::stft(raw_float(s), 1e8, 16, 8);
    EXPECT_EQ(none.time, raw.time);
}

// ---- failures ---------------------------------------------------------------------------------

TEST(ScanImagesErrors, EveryMessageLeavesTheScanAsItWas) {
    // setup changes the scan from outside (as Python may) before op runs.
    const std::function<void(zeb_scan&)> none = [](zeb_scan&) {};
    const std::type_index IA = typeid(std::invalid_argument);
    const std::string mismatch = "Data mismatch with header.";
    const std::string labels_msg = "Length of labels must match the number of scans (nlines * cols).";
    const std::string starts_msg = "Length of starts must match the number of scans (nlines * cols).";
    const auto grid = [](std::int64_t l, std::int64_t c) {
        return [l, c](zeb_scan& s) {
            s.header.nlines = l;
            s.header.scanspline = c;
        };
    };
    const std::vector<test_util::scan_failure> rows = {
        {"stft overlap", none, [](zeb_scan& s) { s.compute_stft(16, 16); }, IA, "stft: invalid nperseg/noverlap"},
        {"stft nperseg 0", none, [](zeb_scan& s) { s.compute_stft(0, 0); }, IA, "stft: invalid nperseg/noverlap"},
        {"stft too long", none, [](zeb_scan& s) { s.compute_stft(41, 8); }, IA,
         "stft: nperseg cannot be greater than the length of the signals."},
        {"psd overlap", none, [](zeb_scan& s) { s.psd(8, 9); }, IA, "welch_psd: invalid nperseg/noverlap"},
        {"psd too long", none, [](zeb_scan& s) { s.psd(256, 128); }, IA,
         "welch_psd: nperseg cannot be greater than the length of the signals."},
        {"spectrogram overlap", none, [](zeb_scan& s) { s.power_spectrogram(4, 4); }, IA,
         "spectrogram_psd: invalid nperseg/noverlap"},
        {"spectrogram too long", none, [](zeb_scan& s) { s.power_spectrogram(41, 0); }, IA,
         "spectrogram_psd: nperseg cannot be greater than the length of the signals."},
        // The images index by the header's grid, so they refuse one that no
        // longer describes the signals (it could point outside the image).
        {"max, grid too large", grid(3, 3), [](zeb_scan& s) { s.image_max(); }, IA, mismatch},
        {"absmax, grid too small", grid(1, 3), [](zeb_scan& s) { s.image_absmax(); }, IA, mismatch},
        {"power, transposed grid is fine but scanlen not",
         [](zeb_scan& s) {
             s.header.nlines = 3;
             s.header.scanspline = 2;
             s.header.scanlen = 39;
         },
         [](zeb_scan& s) { s.image_power(); }, IA, mismatch},
        {"power, negative grid", grid(-2, -3), [](zeb_scan& s) { s.image_power(); }, IA, mismatch},
        {"max, grid product overflows", grid(std::int64_t{1} << 32, (std::int64_t{1} << 32) + 6),
         [](zeb_scan& s) { s.image_max(); }, IA, mismatch},
        {"absmax, labels", [](zeb_scan& s) { s.labels.labels.pop_back(); }, [](zeb_scan& s) { s.image_absmax(); }, IA,
         labels_msg},
        {"power, starts", [](zeb_scan& s) { s.starts = std::vector<std::int32_t>(5, 0); },
         [](zeb_scan& s) { s.image_power(); }, IA, starts_msg},
    };
    test_util::expect_failures_leave_scan(
        rows, [] { return random_scan(2, 3, 40, 21); }, false);
}

// ---- lazy sources -----------------------------------------------------------------------------

TEST(ScanImagesLazy, EveryMemberLoadsAndMatchesTheEagerScan) {
    temp_dir tmp;
    const fs::path p = tmp / "scan.h5zeb";
    sample().write(p);
    zeb_scan eager = zeb_scan::from_file(p, false);
    const derived want = derive_all(eager, 32, 16);
    const std::vector<std::pair<const char*, std::function<void(zeb_scan&)>>> members = {
        {"image_max", [](zeb_scan& s) { s.image_max(); }},
        {"image_absmax", [](zeb_scan& s) { s.image_absmax(); }},
        {"image_power", [](zeb_scan& s) { s.image_power(); }},
        {"normalized_data", [](zeb_scan& s) { s.normalized_data(); }},
        {"compute_stft", [](zeb_scan& s) { s.compute_stft(32, 16); }},
        {"psd", [](zeb_scan& s) { s.psd(32, 16); }},
        {"power_spectrogram", [](zeb_scan& s) { s.power_spectrogram(32, 16); }},
        // A failing call still loads and keeps the signals.
        {"failing psd", [](zeb_scan& s) { EXPECT_THROW(s.psd(101, 0), std::invalid_argument); }},
    };
    for (const auto& [name, op] : members) {
        SCOPED_TRACE(name);
        zeb_scan lazy = zeb_scan::from_file(p, true);
        ASSERT_FALSE(lazy.loaded());
        op(lazy);
        EXPECT_TRUE(lazy.loaded());
        expect_same_scan(lazy, eager, false);
        EXPECT_EQ(lazy.path, eager.path);
    }
    zeb_scan lazy = zeb_scan::from_file(p, true);
    expect_same_derived(derive_all(lazy, 32, 16), want);
}

// ---- threads ----------------------------------------------------------------------------------

TEST(ScanImagesThreads, ResultsDoNotDependOnTheThreadCount) {
    // Fewer signals than threads, more, and 300 in two spectral batches: every
    // count gives the same results on one thread and on a forced team of 4.
    struct grid {
        std::int64_t lines, cols;
    };
    for (const grid g : {grid{2, 4}, grid{3, 3}, grid{37, 1}, grid{12, 25}}) {
        SCOPED_TRACE(g.lines * g.cols);
        zeb_scan s = random_scan(g.lines, g.cols, 70, static_cast<unsigned>(g.lines * 100 + g.cols));
        derived one, four;
        {
            const forced_team single(1);
            one = derive_all(s, 24, 10);
        }
        const forced_team team(4);
        four = derive_all(s, 24, 10);
        EXPECT_GE(team.regions(), 4u);
        EXPECT_EQ(team.other_teams(), 0u);
        expect_same_derived(one, four);
        // And the images match the grid access on the forked path too.
        const array2d<std::int8_t> mx = s.image_max();
        const std::uint64_t last_line = static_cast<std::uint64_t>(g.lines - 1);
        const std::uint64_t last_col = static_cast<std::uint64_t>(g.cols - 1);
        const std::span<std::int8_t> sig = s.scan(last_line, last_col);
        EXPECT_EQ(mx(last_line, last_col), *std::max_element(sig.begin(), sig.end()));
    }
}
