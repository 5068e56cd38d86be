// zeb_scan transformations: downsampling, rotation, mirroring, selections,
// gating and start accumulation; their header rewrites, the labels and starts
// that follow the signals, every failure (with the scan left as it was) and
// independence from the number of threads.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <typeindex>

#include "h5zeb_test_util.hpp"
#include "signal/parallel.hpp"
#include "tarvik/filters.hpp"
#include "tarvik/scan.hpp"

using namespace h5zeb_test;
using tarvik::array2d;
using tarvik::downsample_mode;
using tarvik::mirror_axis;
using tarvik::zeb_header;
using tarvik::zeb_labels;
using tarvik::zeb_scan;

using tarvik::forced_team;
using test_util::expect_same_scan;
using test_util::expect_throws;
using test_util::grid_header;
using test_util::grid_scan;
using test_util::index_labels;
using test_util::sample_fn;
using test_util::starts_t;

namespace {

// A grid scan whose labels carry the signals' indices.
zeb_scan indexed_scan(std::int64_t lines, std::int64_t cols, std::int64_t len, const sample_fn& f,
                      starts_t starts = std::nullopt) {
    // The labels come from index_labels, and the tests below expect label k to equal k, so after a
    // rotation, mirror or selection the labels show which old signal landed at each position.
    // lines * cols is the signal count passed for the label length.
    return grid_scan(lines, cols, len, f, starts, index_labels(static_cast<std::size_t>(lines * cols)));
}

// Signal i starts with the value i (the grid tests follow it by its first sample).
zeb_scan index_scan(std::int64_t lines, std::int64_t cols, std::int64_t len = 3, starts_t starts = std::nullopt) {
    // Signal i holds i*3, i*3+1, i*3+2, ... so with the default length 3 the first sample 3i
    // identifies the signal. Every grid used here stays small enough that these values fit in
    // int8, e.g. 3 x 4 x 3 peaks at 11*3+2 = 35.
    return indexed_scan(
        lines, cols, len, [](std::size_t i, std::size_t t) { return static_cast<int>(i * 3 + t); }, std::move(starts));
}

// Reads column 0 of every row, widening int8 to int so the vectors compare against plain int lists
// and print as numbers.
std::vector<int> first_samples(const zeb_scan& s) {
    std::vector<int> out;
    for (std::size_t i = 0; i < s.data.rows; ++i) out.push_back(s.data(i, 0));
    return out;
}

// Copies one full row of samples as ints, for exact row comparisons.
std::vector<int> row_of(const zeb_scan& s, std::size_t i) {
    return std::vector<int>(s.data.row(i), s.data.row(i) + s.data.cols);
}

// Widens int8 labels to int so gtest prints numbers rather than characters.
std::vector<int> as_ints(const std::vector<std::int8_t>& v) { return std::vector<int>(v.begin(), v.end()); }

// The int8 conversion of a decimated value, written out independently.
int clamp_decimated(double v) {
    // NaN and values above 127 both map to 127, below -128 maps to -128, and everything else
    // truncates toward zero, e.g. 3.9 -> 3 and -3.9 -> -3. This is the expected int8 result for
    // each filtered sample.
    if (std::isnan(v) || v > 127.0) return 127;
    if (v < -128.0) return -128;
    return static_cast<int>(std::trunc(v));
}

}  // namespace

// ---- downsampling -----------------------------------------------------------------

TEST(ScanDownsample, SegmentValuesPerMode) {
    // One case per row: the mode and factor applied to a single-signal scan, and the exact samples
    // expected afterwards.
    struct row {
        downsample_mode mode;
        std::uint64_t factor;
        std::vector<int> signal;
        std::vector<int> expected;
    };
    // 0..40 shuffled with a fixed seed, so the median of all 41 values is 20 whatever order the
    // shuffle gives, and the run is repeatable.
    std::vector<int> up41(41);
    std::iota(up41.begin(), up41.end(), 0);
    std::shuffle(up41.begin(), up41.end(), std::mt19937(5));
    // Traces: mean 2 on {-1, 0, -128, -127} gives -0.5 -> 0 and -127.5 -> -127; median 3 on {5,
    // -7, 3 | 1, 2, 0} sorts to {-7, 3, 5} and {0, 1, 2}, giving 3 and 1; sample 3 on ten values
    // makes 10/3 = 3 segments and keeps their first samples 0, 3, 6, dropping the trailing 9.
    // Leftover samples past the last full segment are always dropped.
    const std::vector<row> rows = {
        {downsample_mode::mean, 2, {-1, 0, -128, -127}, {0, -127}},
        {downsample_mode::mean, 3, {1, 1, 2, 127, 127, 127, 9}, {1, 127}},  // 4/3 truncates to 1; 9 dropped
        {downsample_mode::median, 3, {5, -7, 3, 1, 2, 0}, {3, 1}},
        {downsample_mode::median, 2, {-3, -2, 4, 7, -128, 127}, {-2, 5, 0}},  // 5.5 -> 5, -0.5 -> 0
        {downsample_mode::median, 4, {9, -1, 3, 2}, {2}},                     // (2 + 3) / 2
        {downsample_mode::median, 41, up41, {20}},
        {downsample_mode::sample, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 3, 6}},
        {downsample_mode::sample, 10, {4, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {4}},
    };
    for (const row& r : rows) {
        // The mode is printed as its integer value, enough to find the failing table row.
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(r.mode)) + " factor " + std::to_string(r.factor));
        // A 1 x 1 grid; the generator ignores the signal index and reads the row's sample list.
        zeb_scan s = indexed_scan(1, 1, static_cast<std::int64_t>(r.signal.size()),
                                  [&](std::size_t, std::size_t t) { return r.signal[t]; });
        s.downsample(r.factor, r.mode);
        EXPECT_EQ(row_of(s, 0), r.expected);
        // scanlen must follow the data: the number of whole segments, len / factor rounded down.
        EXPECT_EQ(s.header.scanlen, static_cast<std::int64_t>(r.expected.size()));
    }
}

TEST(ScanDownsample, RewritesTheHeaderAndStarts) {
    // The starts mix aligned values with -1 (unaligned) and -5, a negative below -1.
    zeb_scan s = index_scan(1, 4, 10, starts_t{{10, -1, 7, -5}});
    s.path = "kept.h5zeb";
    // Only scanlen, samplerate and downsample_factor may change; every other header field must
    // match the copy taken here.
    zeb_header expected = s.header;
    expected.scanlen = 2;
    // 25 = 100 / 4: the grid header's rate divided by the factor. downsample_factor 8 = its
    // existing value times 4.
    expected.samplerate = 25.0;
    expected.downsample_factor = 8;
    s.downsample(4, downsample_mode::sample);
    EXPECT_EQ(s.header, expected);
    // Starts divide by the factor with the remainder dropped: 10 -> 2, 7 -> 1. -1 stays -1, and -5
    // also ends as -1.
    EXPECT_EQ(s.starts, (starts_t{{2, -1, 1, -1}}));
    EXPECT_EQ(as_ints(s.labels.labels), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(s.path, "kept.h5zeb");
    // Signal 2 holds 6..15; sampling by 4 keeps positions 0 and 4, i.e. 6 and 10.
    EXPECT_EQ(row_of(s, 2), (std::vector<int>{6, 10}));

    // Two downsamplings compose through the header.
    s.downsample(2, downsample_mode::mean);
    // 8 * 2 = 16 and 25 / 2 = 12.5: factors multiply and rates divide across successive calls.
    // scanlen 2 / 2 = 1, starts 2 / 2 = 1 and 1 / 2 = 0.
    EXPECT_EQ(s.header.downsample_factor, 16);
    EXPECT_DOUBLE_EQ(s.header.samplerate, 12.5);
    EXPECT_EQ(s.header.scanlen, 1);
    EXPECT_EQ(s.starts, (starts_t{{1, -1, 0, -1}}));
}

TEST(ScanDownsample, FactorOneKeepsEverythingInEveryMode) {
    // Factor 1 is expected to be an exact no-op in every mode, decimate included, so it must not
    // run the filter.
    for (downsample_mode m :
         {downsample_mode::decimate, downsample_mode::mean, downsample_mode::median, downsample_mode::sample}) {
        SCOPED_TRACE(static_cast<int>(m));
        // (i*50 + t*17) % 256 - 128 spans the full int8 range; the starts include 0 and -1 so
        // their handling is checked too.
        const zeb_scan before = indexed_scan(
            2, 2, 5, [](std::size_t i, std::size_t t) { return static_cast<int>(i * 50 + t * 17) % 256 - 128; },
            starts_t{{3, -1, 0, 2}});
        zeb_scan s = before;
        s.downsample(1, m);
        expect_same_scan(s, before);
    }
}

TEST(ScanDownsample, DecimateAgreesWithDecimateRowByRow) {
    struct row {
        std::int64_t len;
        std::uint64_t factor;
    };
    // Each pair has enough samples for decimate to run; 101 / 5 also leaves one sample over.
    for (const row r : {row{28, 2}, row{30, 3}, row{64, 4}, row{101, 5}}) {
        SCOPED_TRACE("len " + std::to_string(r.len) + " factor " + std::to_string(r.factor));
        // A full-scale square wave overshoots past the int8 range after
        // filtering, so the clamping is exercised; a ramp gives fractions.
        const zeb_scan before = indexed_scan(3, 4, r.len, [](std::size_t i, std::size_t t) {
            // Even signals: a full-scale square wave with a half period of 20 samples, which the
            // filter overshoots past the int8 range.
            if (i % 2 == 0) return ((t / 20) % 2) ? 127 : -128;
            // Odd signals: a ramp folded into [-100, 99], which yields fractional filtered values
            // that test the truncation.
            return static_cast<int>((i * 31 + t * 7) % 200) - 100;
        });
        zeb_scan s = before;
        s.downsample(r.factor, downsample_mode::decimate);
        // Floor division, e.g. 101 / 5 = 20.
        const std::size_t new_len = static_cast<std::size_t>(r.len) / r.factor;
        ASSERT_EQ(s.data.cols, new_len);
        bool clamped = false;
        for (std::size_t i = 0; i < before.data.rows; ++i) {
            // Only the first new_len * factor samples go to the reference filter (100 of 101 for
            // factor 5), so the scan must drop the remainder before filtering, not after.
            std::vector<double> x(before.data.row(i), before.data.row(i) + new_len * r.factor);
            const std::vector<double> y = tarvik::decimate(x, r.factor);
            ASSERT_EQ(y.size(), new_len);
            for (std::size_t j = 0; j < new_len; ++j) {
                EXPECT_EQ(s.data(i, j), clamp_decimated(y[j])) << "signal " << i << " sample " << j;
                clamped = clamped || y[j] > 127.0 || y[j] < -128.0;
            }
        }
        EXPECT_TRUE(clamped);
        EXPECT_EQ(s.header.scanlen, static_cast<std::int64_t>(new_len));
    }
}

TEST(ScanDownsample, DecimateRejectsShortSpansBeforeChangingAnything) {
    struct row {
        std::int64_t len;
        std::uint64_t factor;
        bool ok;
    };
    // Neighbouring lengths pin the minimum exactly: 27 fails and 28 passes at factor 2, 29 fails
    // and 30 passes at factor 3. Factor 1 passes even at length 5.
    for (const row r : {row{27, 2, false}, row{28, 2, true}, row{29, 3, false}, row{30, 3, true}, row{5, 1, true}}) {
        SCOPED_TRACE("len " + std::to_string(r.len) + " factor " + std::to_string(r.factor));
        const zeb_scan before = index_scan(1, 2, r.len, starts_t{{4, 8}});
        zeb_scan s = before;
        if (r.ok) {
            s.downsample(r.factor, downsample_mode::decimate);
            EXPECT_EQ(s.header.scanlen, r.len / static_cast<std::int64_t>(r.factor));
        } else {
            // expect_throws returns true only when the call throws this type with this message.
            EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { s.downsample(r.factor, downsample_mode::decimate); },
                                                             "decimate: input too short"));
            // The failed call must leave data, header, starts and labels exactly as before.
            expect_same_scan(s, before);
            // The other modes take the same span.
            s.downsample(r.factor, downsample_mode::mean);
        }
    }
}

// ---- rotation and mirroring ----------------------------------------------------------

// 2 lines x 3 columns: a b c / d e f are the signals 0..5.
TEST(ScanGrid, RotationsAndMirrorsMoveSignalsLabelsAndStarts) {
    // order[p] is the old signal index expected at new position p; lines and cols are the expected
    // new grid shape.
    struct row {
        const char* name;
        std::function<void(zeb_scan&)> op;
        std::vector<int> order;  // old signal index at each new position
        std::int64_t lines, cols;
    };
    // The 2 x 3 grid a b c / d e f rotates clockwise by 90 to d a / e b / f c. Angles are taken
    // modulo 360, so 450 acts as 90, -90 as 270, and 0, 360 and -360 leave the grid unchanged.
    // Mirror x reverses each line; mirror y reverses the line order.
    const std::vector<row> rows = {
        {"90", [](zeb_scan& s) { s.rotate(90); }, {3, 0, 4, 1, 5, 2}, 3, 2},  // d a / e b / f c
        {"450", [](zeb_scan& s) { s.rotate(450); }, {3, 0, 4, 1, 5, 2}, 3, 2},
        {"180", [](zeb_scan& s) { s.rotate(180); }, {5, 4, 3, 2, 1, 0}, 2, 3},
        {"270", [](zeb_scan& s) { s.rotate(270); }, {2, 5, 1, 4, 0, 3}, 3, 2},  // c f / b e / a d
        {"-90", [](zeb_scan& s) { s.rotate(-90); }, {2, 5, 1, 4, 0, 3}, 3, 2},
        {"90 twice",
         [](zeb_scan& s) {
             s.rotate(90);
             s.rotate(90);
         },
         {5, 4, 3, 2, 1, 0},
         2,
         3},
        {"0", [](zeb_scan& s) { s.rotate(0); }, {0, 1, 2, 3, 4, 5}, 2, 3},
        {"360", [](zeb_scan& s) { s.rotate(360); }, {0, 1, 2, 3, 4, 5}, 2, 3},
        {"-360", [](zeb_scan& s) { s.rotate(-360); }, {0, 1, 2, 3, 4, 5}, 2, 3},
        {"mirror x", [](zeb_scan& s) { s.mirror(mirror_axis::x); }, {2, 1, 0, 5, 4, 3}, 2, 3},
        {"mirror y", [](zeb_scan& s) { s.mirror(mirror_axis::y); }, {3, 4, 5, 0, 1, 2}, 2, 3},
        {"mirror x twice",
         [](zeb_scan& s) {
             s.mirror(mirror_axis::x);
             s.mirror(mirror_axis::x);
         },
         {0, 1, 2, 3, 4, 5},
         2,
         3},
    };
    // Signal 2 is unaligned (-1) so the test can follow a -1 start as well as real ones.
    const starts_t starts{{10, 11, -1, 13, 14, 15}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh scan for each row, since every op changes the scan in place.
        const zeb_scan before = index_scan(2, 3, 3, starts);
        zeb_scan s = before;
        s.path = "p.h5zeb";
        r.op(s);
        std::vector<int> firsts, labels;
        std::vector<std::int32_t> new_starts;
        // Builds the expectation from order: old signal k has first sample 3k, label k and start
        // starts[k].
        for (int k : r.order) {
            firsts.push_back(k * 3);
            labels.push_back(k);
            new_starts.push_back((*starts)[static_cast<std::size_t>(k)]);
        }
        EXPECT_EQ(first_samples(s), firsts);
        // A full-row check at one position, so whole rows move and not only their first samples.
        EXPECT_EQ(row_of(s, 0), row_of(before, static_cast<std::size_t>(r.order[0])));
        EXPECT_EQ(as_ints(s.labels.labels), labels);
        EXPECT_EQ(s.starts, starts_t{new_starts});
        // Only the grid shape changes in the header; the path stays on the in-place forms.
        zeb_header h = before.header;
        h.nlines = r.lines;
        h.scanspline = r.cols;
        EXPECT_EQ(s.header, h);
        EXPECT_EQ(s.path, "p.h5zeb");
    }
}

TEST(ScanGrid, RotatesAThreeByFourGridAndBack) {
    // 270 after 90 restores any grid; a 3 x 4 grid exercises H != W.
    const zeb_scan before = index_scan(3, 4);
    zeb_scan s = before;
    s.rotate(90);
    EXPECT_EQ(s.header.nlines, 4);
    EXPECT_EQ(s.header.scanspline, 3);
    // New (r, c) comes from old (H - 1 - c, r): new row 0 is old column 0 read bottom-up.
    const std::vector<int> firsts = first_samples(s);
    // Old signals 8, 4 and 0 (column 0 from the bottom line up) have first samples 24, 12 and 0.
    EXPECT_EQ(std::vector<int>(firsts.begin(), firsts.begin() + 3), (std::vector<int>{8 * 3, 4 * 3, 0}));
    // 270 after 90 is a full turn and must restore the original exactly, and so must two y
    // mirrors.
    s.rotate(270);
    expect_same_scan(s, before);
    s.mirror(mirror_axis::y);
    s.mirror(mirror_axis::y);
    expect_same_scan(s, before);
}

TEST(ScanGrid, PermuteSignalsMovesRowsOnly) {
    zeb_scan s = index_scan(1, 4, 3, starts_t{{1, 2, 3, 4}});
    const zeb_header h = s.header;
    // The list gives the old row for each new row: duplicates are allowed (old 3 is copied twice)
    // and a list shorter than the signal count leaves the remaining rows zeroed.
    s.permute_signals({3, 3, 0});
    EXPECT_EQ(first_samples(s), (std::vector<int>{9, 9, 0, 0}));
    EXPECT_EQ(row_of(s, 3), (std::vector<int>{0, 0, 0}));  // beyond the permutation: zero
    // Labels, starts and header stay as they were: only the data rows move.
    EXPECT_EQ(as_ints(s.labels.labels), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(s.starts, (starts_t{{1, 2, 3, 4}}));
    EXPECT_EQ(s.header, h);

    const zeb_scan kept = s;
    // Index 4 is past the last of 4 signals, so std::out_of_range; a list of 5 entries is longer
    // than the signal count, so std::invalid_argument.
    EXPECT_TRUE(expect_throws<std::out_of_range>([&] { s.permute_signals({0, 4}); }, "scan index out of range"));
    EXPECT_TRUE(expect_throws<std::invalid_argument>(
        [&] {
            s.permute_signals({0, 1, 2, 3, 0});
        },
        "Permutation is longer than the number of signals."));
    // Neither rejected permutation may leave any partial change behind.
    expect_same_scan(s, kept);
}

// ---- selections --------------------------------------------------------------------------

TEST(ScanSelect, RectangleTakesSignalsLabelsAndStartsInGridOrder) {
    // Starts 100..111 with signal 6 unaligned, so a -1 inside the selection is followed too.
    std::vector<std::int32_t> st(12);
    std::iota(st.begin(), st.end(), 100);
    st[6] = -1;
    zeb_labels lab({0, 1, 0, 1, -1, 1, 0, 1, 0, 0, 1, 1}, {"healthy", "crack"});
    // Sample t of signal i is i*2 + t, so the first sample is 2i.
    zeb_scan s = grid_scan(
        3, 4, 2, [](std::size_t i, std::size_t t) { return static_cast<int>(i * 2 + t); }, st, lab);
    s.path = "src.h5zeb";
    const zeb_scan before = s;

    // Ranges are half-open, [1, 3) lines by [1, 3) columns. With 4 columns, signal = line*4 +
    // column: 5, 6, 9, 10, with first samples 10, 12, 18, 20, labels 1, 0, 0, 1 and starts 105,
    // -1, 109, 110.
    const zeb_scan r = s.rectangle_select(1, 3, 1, 3);  // rows 5, 6, 9, 10
    // The copying form must not change its source.
    expect_same_scan(s, before);
    EXPECT_EQ(first_samples(r), (std::vector<int>{10, 12, 18, 20}));
    EXPECT_EQ(as_ints(r.labels.labels), (std::vector<int>{1, 0, 0, 1}));
    EXPECT_EQ(r.labels.label_names, (std::vector<std::string>{"healthy", "crack"}));
    EXPECT_EQ(r.starts, (starts_t{{105, -1, 109, 110}}));
    zeb_header h = before.header;
    h.nlines = 2;
    h.scanspline = 2;
    EXPECT_EQ(r.header, h);
    // A copy carries no file path but is loaded.
    EXPECT_TRUE(r.path.empty());
    EXPECT_TRUE(r.loaded());

    // One column of every line.
    const zeb_scan c = s.rectangle_select(0, 3, 3, 4);
    EXPECT_EQ(first_samples(c), (std::vector<int>{6, 14, 22}));
    EXPECT_EQ(c.header.nlines, 3);
    EXPECT_EQ(c.header.scanspline, 1);

    // The whole grid gives an equal scan without the path; the in-place form
    // installs the same result.
    zeb_scan whole = s.rectangle_select(0, 3, 0, 4);
    zeb_scan expected_whole = before;
    // Only the path differs between a whole-grid selection and the source.
    expected_whole.path.clear();
    expect_same_scan(whole, expected_whole);
    // The in-place form must give the same scan as the copy r taken before.
    s.rectangle_select_ip(1, 3, 1, 3);
    expect_same_scan(s, r);
}

TEST(ScanSelect, RectangleWithoutStartsHasNone) {
    zeb_scan s = index_scan(2, 2);
    // A source without starts gives a selection without starts, not a vector of -1.
    EXPECT_FALSE(s.rectangle_select(0, 1, 0, 2).starts);
}

TEST(ScanSelect, TimeRangeSelectsRoundedSamples) {
    struct row {
        // Rates are in MHz and times in ns, so one sample lasts 1000 / samplerate ns (4 ns at 250
        // MHz).
        double samplerate;
        std::int64_t tzero;
        double start, end;
        std::int64_t first, len, new_tzero;
    };
    // Trace of row 1: (10 - 0) / 4 = 2.5 rounds to even, giving 2; (22 - 0) / 4 = 5.5 rounds to 6.
    // Samples [2, 6) give length 4, and the new tzero is 2 * 4 = 8 ns. With tzero 100, times count
    // from 100. Ends past the data clamp to the scan, and a NaN start counts as the beginning.
    // Last row: 1 ns per sample from tzero -5, so -3 -> 2 and 0.4 -> 5.4 -> 5, length 3, new tzero
    // -3.
    const std::vector<row> rows = {
        {250.0, 0, 10.0, 22.0, 2, 4, 8},  // 2.5 -> 2, 5.5 -> 6 (ties to even)
        {250.0, 100, 110.0, 122.0, 2, 4, 108},  {250.0, 100, -1e9, 112.0, 0, 3, 100},  // before tzero: from sample 0
        {250.0, 0, 0.0, 1e9, 0, 10, 0},          // past the end: to the last sample
        {250.0, 0, std::nan(""), 8.0, 0, 2, 0},  // NaN start counts as the beginning
        {1000.0, -5, -3.0, 0.4, 2, 3, -3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.start) + " .. " + std::to_string(r.end));
        zeb_scan s = index_scan(1, 3, 10, starts_t{{1, 2, 3}});
        s.header.samplerate = r.samplerate;
        s.header.tzero = r.tzero;
        s.path = "src.h5zeb";
        const zeb_scan before = s;
        const zeb_scan t = s.time_range_select(r.start, r.end);
        expect_same_scan(s, before);
        // ASSERT so the loop below never reads past a short result.
        ASSERT_EQ(t.data.cols, static_cast<std::size_t>(r.len));
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < t.data.cols; ++j)
                EXPECT_EQ(t.data(i, j), before.data(i, j + static_cast<std::size_t>(r.first)));
        zeb_header h = before.header;
        h.scanlen = r.len;
        h.tzero = r.new_tzero;
        EXPECT_EQ(t.header, h);
        // The selection drops the starts even though the source had them; labels carry over
        // unchanged.
        EXPECT_FALSE(t.starts);
        EXPECT_EQ(t.labels.labels, before.labels.labels);
        EXPECT_TRUE(t.path.empty());

        // In-place selection must match the copy made from the same source.
        s.time_range_select_ip(r.start, r.end);
        expect_same_scan(s, t);
    }
}

// ---- gating ----------------------------------------------------------------------------------

TEST(ScanGate, FindsTheTriggerAndPullsTheWindowBack) {
    // Threshold 0.5: level 63.5. Signal 0 triggers at 2, signal 1 (only -128,
    // late) at 9 pulled back to 6, signal 2 never, signal 3 at 0.
    const std::vector<std::vector<int>> sig = {
        {0, 63, 64, 1, 2, 3, 4, 5, 6, 7},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, -128},
        {0, 63, -63, 0, 0, 0, 0, 0, 0, 0},
        {-100, 1, 2, 3, 4, 5, 6, 7, 8, 9},
    };
    // The four signals form a 2 x 2 grid; each generator call reads the table.
    zeb_scan s = indexed_scan(2, 2, 10, [&](std::size_t i, std::size_t t) { return sig[i][t]; });
    s.path = "kept.h5zeb";
    const zeb_header h0 = s.header;
    // Threshold 0.5 of full scale, window of 4 samples.
    s.zgate_ip(0.5, 4);
    EXPECT_EQ(row_of(s, 0), (std::vector<int>{64, 1, 2, 3}));
    // Signal 1's trigger at 9 leaves too few samples for a window of 4, so the window starts at 10
    // - 4 = 6 instead.
    EXPECT_EQ(row_of(s, 1), (std::vector<int>{0, 0, 0, -128}));
    // 63 and -63 stay below 63.5, so signal 2 never triggers: its start is -1 and its window is
    // all zeros.
    EXPECT_EQ(row_of(s, 2), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(row_of(s, 3), (std::vector<int>{-100, 1, 2, 3}));
    EXPECT_EQ(s.starts, (starts_t{{2, 6, -1, 0}}));
    zeb_header h = h0;
    h.scanlen = 4;
    // Only scanlen changes in the header; path and labels stay.
    EXPECT_EQ(s.header, h);
    EXPECT_EQ(s.path, "kept.h5zeb");
    EXPECT_EQ(as_ints(s.labels.labels), (std::vector<int>{0, 1, 2, 3}));

    // A second gate adds its relative starts; the unaligned signal stays so
    // and the signal whose start is -1 loses its samples even when it triggers.
    s.data(2, 0) = 100;
    // In the 4-sample rows, signal 0 triggers at 0 (2 + 0 = 2), and signal 1 triggers at 3, which
    // a window of 2 pulls back to 2 (6 + 2 = 8). Signal 3 triggers at 0 and stays at 0.
    s.zgate_ip(0.5, 2);
    EXPECT_EQ(s.starts, (starts_t{{2, 8, -1, 0}}));
    EXPECT_EQ(row_of(s, 0), (std::vector<int>{64, 1}));
    EXPECT_EQ(row_of(s, 1), (std::vector<int>{0, -128}));
    EXPECT_EQ(row_of(s, 2), (std::vector<int>{0, 0}));
    EXPECT_EQ(s.header.scanlen, 2);
}

TEST(ScanGate, CommonStartMovesIntoTzero) {
    struct row {
        const char* name;
        double threshold;
        int trigger;  // every signal's loud sample
        starts_t starts;
        starts_t expected_starts;
        std::int64_t expected_tzero;
    };
    // The scan's tzero starts at 40 and its rate gives 10 ns per sample. When every start is equal
    // and aligned, that common start moves into tzero and the starts are dropped: 5 samples is 50
    // ns, so 90; 3 + 5 = 8 gives 120. With threshold 0 even a zero sample triggers, so the common
    // start is 0 and tzero is unchanged. Unequal or unaligned starts are kept, as is a set that is
    // all -1.
    const std::vector<row> rows = {
        // Threshold 0 triggers everywhere at 0: starts all 0, dropped, tzero stays.
        {"threshold 0", 0.0, 5, std::nullopt, std::nullopt, 40},
        // All at 5, samplerate 100 MHz: 50 ns.
        {"common 5", 0.9, 5, std::nullopt, std::nullopt, 90},
        // Existing common starts add up: 3 + 5 = 8 -> 80 ns.
        {"existing 3", 0.9, 5, starts_t{{3, 3, 3}}, std::nullopt, 120},
        // Different existing starts: kept and accumulated.
        {"different", 0.9, 5, starts_t{{3, 4, 3}}, starts_t{{8, 9, 8}}, 40},
        // One unaligned: kept.
        {"unaligned", 0.9, 5, starts_t{{3, -1, 3}}, starts_t{{8, -1, 8}}, 40},
        // Nothing triggers: all -1 is no common start, the starts stay.
        {"silent", 0.9, 99, std::nullopt, starts_t{{-1, -1, -1}}, 40},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zeb_scan s = indexed_scan(
            1, 3, 12, [&](std::size_t, std::size_t t) { return static_cast<int>(t) == r.trigger ? 120 : 0; }, r.starts);
        s.zgate_ip(r.threshold, 4);
        EXPECT_EQ(s.starts, r.expected_starts);
        EXPECT_EQ(s.header.tzero, r.expected_tzero);
        EXPECT_EQ(s.header.scanlen, 4);
    }
}

TEST(ScanGate, FullLengthCopiesTriggeredSignalsWhole) {
    const zeb_scan before =
        indexed_scan(1, 2, 6, [](std::size_t i, std::size_t t) { return i == 0 ? static_cast<int>(t * 20) : 0; });
    zeb_scan s = before.zgate_copy(0.5, 6);
    EXPECT_EQ(row_of(s, 0), row_of(before, 0));
    EXPECT_EQ(row_of(s, 1), (std::vector<int>(6, 0)));
    // The silent signal gets -1 and zeros, while the const source keeps having no starts.
    EXPECT_EQ(s.starts, (starts_t{{0, -1}}));
    EXPECT_FALSE(before.starts);
}

TEST(ScanGate, AccumulateStarts) {
    // Ten samples per signal; signal i starts with 3i.
    zeb_scan s = index_scan(1, 3, 10);
    // Without starts: a copy of the relative starts (values below -1 pass);
    // rows of -1 lose their samples.
    s.accumulate_starts({6, -1, -3}, 4);
    EXPECT_EQ(s.starts, (starts_t{{6, -1, -3}}));
    EXPECT_EQ(row_of(s, 1), (std::vector<int>(10, 0)));
    EXPECT_EQ(row_of(s, 2)[0], 6);
    EXPECT_EQ(s.header.scanlen, 10);
    // With starts: added where both are aligned.
    s.starts = {{2, 5, 4}};
    // Aligned pairs add (2 + 1, 5 + 2); a relative -1 makes the result -1 and zeroes that row,
    // while the other rows keep their samples.
    s.accumulate_starts({1, 2, -1}, 4);
    EXPECT_EQ(s.starts, (starts_t{{3, 7, -1}}));
    EXPECT_EQ(row_of(s, 2), (std::vector<int>(10, 0)));
    EXPECT_EQ(row_of(s, 0), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// ---- failures ---------------------------------------------------------------------------------

TEST(ScanTransformErrors, EveryMessageLeavesTheScanAsItWas) {
    // setup changes the scan from outside (as Python may) before op runs.
    const std::function<void(zeb_scan&)> none = [](zeb_scan&) {};
    using ia = std::invalid_argument;
    // Expected exception types as std::type_index for the failure table.
    const std::type_index IA = typeid(ia), OV = typeid(std::overflow_error);
    const std::string mismatch = "Data mismatch with header.";
    const std::string labels_msg = "Length of labels must match the number of scans (nlines * cols).";
    const std::string starts_msg = "Length of starts must match the number of scans (nlines * cols).";
    // Each entry: a name, a setup that changes the scan from outside, the operation, and the
    // expected exception type and message. Several entries break two rules at once to pin the
    // order of checks: lines before columns, the gate length before the threshold, and the header
    // mismatch before the operation's own limits (a gate of 50 would be allowed for the changed
    // scanlen 60). Negative nlines and scanspline whose product still equals the signal count are
    // rejected too. The int32 minimum angle, whose negation does not fit in int32, gets the same
    // message as 45. Signal 0 triggers at sample 2, so a start of int32 max - 1 plus 2 overflows.
    // The relative start limit 26 is 30 - 4.
    const std::vector<test_util::scan_failure> rows = {
        {"factor 0", none, [](zeb_scan& s) { s.downsample(0, downsample_mode::mean); }, IA,
         "Downsampling factor must be at least 1."},
        {"factor > scanlen", none, [](zeb_scan& s) { s.downsample(31, downsample_mode::sample); }, IA,
         "Downsampling factor cannot be greater than scan length."},
        {"bad mode value", none, [](zeb_scan& s) { s.downsample(2, static_cast<downsample_mode>(9)); }, IA,
         "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."},
        {"decimate short", none, [](zeb_scan& s) { s.downsample(16, downsample_mode::decimate); }, IA,
         "decimate: input too short"},
        {"downsample_factor overflow",
         [](zeb_scan& s) { s.header.downsample_factor = std::numeric_limits<std::int64_t>::max() / 2 + 1; },
         [](zeb_scan& s) { s.downsample(2, downsample_mode::mean); }, OV, "downsample_factor does not fit in int64."},
        {"rotate 45", none, [](zeb_scan& s) { s.rotate(45); }, IA, "degrees must be 90, 180, or 270."},
        {"rotate int32 min", none, [](zeb_scan& s) { s.rotate(std::numeric_limits<std::int32_t>::min()); }, IA,
         "degrees must be 90, 180, or 270."},
        {"bad axis value", none, [](zeb_scan& s) { s.mirror(static_cast<mirror_axis>(2)); }, IA,
         "orientation must be 'x' or 'y'"},
        {"lines [2, 2)", none, [](zeb_scan& s) { s.rectangle_select_ip(2, 2, 0, 1); }, IA,
         "Line range out of bounds for nlines=2"},
        {"lines negative", none, [](zeb_scan& s) { s.rectangle_select_ip(-1, 1, 0, 1); }, IA,
         "Line range out of bounds for nlines=2"},
        {"lines past end", none, [](zeb_scan& s) { s.rectangle_select_ip(0, 3, 0, 1); }, IA,
         "Line range out of bounds for nlines=2"},
        {"lines checked first", none, [](zeb_scan& s) { s.rectangle_select_ip(0, 3, 0, 9); }, IA,
         "Line range out of bounds for nlines=2"},
        {"cols past end", none, [](zeb_scan& s) { s.rectangle_select_ip(0, 1, 0, 4); }, IA,
         "Column range out of bounds for cols=3"},
        {"cols empty", none, [](zeb_scan& s) { s.rectangle_select_ip(0, 1, 2, 1); }, IA,
         "Column range out of bounds for cols=3"},
        {"time reversed", none, [](zeb_scan& s) { s.time_range_select_ip(500.0, 100.0); }, IA,
         "Invalid time range [500.000000, 100.000000] ns"},
        {"time before tzero", none, [](zeb_scan& s) { s.time_range_select_ip(-100.0, -50.0); }, IA,
         "Invalid time range [-100.000000, -50.000000] ns"},
        {"time NaN end", none, [](zeb_scan& s) { s.time_range_select_ip(0.0, std::nan("")); }, IA,
         "Invalid time range [0.000000, nan] ns"},
        {"time huge start, NaN end", none, [](zeb_scan& s) { s.time_range_select_ip(1e18, std::nan("")); }, IA,
         "Invalid time range [1000000000000000000.000000, nan] ns"},
        {"time tzero overflow", [](zeb_scan& s) { s.header.samplerate = 1e-300; },
         [](zeb_scan& s) { s.time_range_select_ip(1e303, 1e305); }, OV,
         "tzero of the selected range does not fit in int64."},
        {"gate length 0", none, [](zeb_scan& s) { s.zgate_ip(0.5, 0); }, IA, "Length must be a positive integer."},
        {"gate length first", none, [](zeb_scan& s) { s.zgate_ip(2.0, -3); }, IA, "Length must be a positive integer."},
        {"gate length > scanlen", none, [](zeb_scan& s) { s.zgate_ip(2.0, 31); }, IA,
         "Zgate length cannot be greater than scan length."},
        {"threshold NaN", none, [](zeb_scan& s) { s.zgate_ip(std::nan(""), 4); }, IA,
         "Threshold must be between 0.0 and 1.0."},
        {"threshold negative", none, [](zeb_scan& s) { s.zgate_ip(-0.1, 4); }, IA,
         "Threshold must be between 0.0 and 1.0."},
        {"threshold above 1", none, [](zeb_scan& s) { s.zgate_ip(1.01, 4); }, IA,
         "Threshold must be between 0.0 and 1.0."},
        {"accumulated start overflow",  // signal 0 triggers at sample 2
         [](zeb_scan& s) {
             // Start 0 of signal 0 is close enough to the int32 maximum that adding its trigger
             // offset overflows.
             s.starts = {{std::numeric_limits<std::int32_t>::max() - 1, 0, 0, 0, 0, 0}};
         },
         [](zeb_scan& s) { s.zgate_ip(0.01, 4); }, OV, "Accumulated start index does not fit in int32."},
        {"relative start too large", none,
         [](zeb_scan& s) {
             s.accumulate_starts({0, 27, 0, 0, 0, 0}, 4);
         },
         IA, "Start indices must be in the range [-1, 26] for scan length 30 and new scan length 4."},
        {"relative starts count", none,
         [](zeb_scan& s) {
             s.accumulate_starts({0, 0}, 4);
         },
         IA, starts_msg},
        // Header, labels and starts changed from outside after building.
        {"nlines changed / rotate", [](zeb_scan& s) { s.header.nlines = 3; }, [](zeb_scan& s) { s.rotate(90); }, IA,
         mismatch},
        {"scanspline changed / mirror", [](zeb_scan& s) { s.header.scanspline = 2; },
         [](zeb_scan& s) { s.mirror(mirror_axis::x); }, IA, mismatch},
        {"scanlen changed / downsample", [](zeb_scan& s) { s.header.scanlen = 60; },
         [](zeb_scan& s) { s.downsample(2, downsample_mode::mean); }, IA, mismatch},
        {"scanlen changed / time range", [](zeb_scan& s) { s.header.scanlen = 60; },
         [](zeb_scan& s) { s.time_range_select_ip(0, 400); }, IA, mismatch},
        {"scanlen changed / gate", [](zeb_scan& s) { s.header.scanlen = 60; }, [](zeb_scan& s) { s.zgate_ip(0.1, 50); },
         IA, mismatch},
        {"nlines negative / select",
         [](zeb_scan& s) {
             s.header.nlines = -2;
             s.header.scanspline = -3;
         },
         [](zeb_scan& s) { s.rectangle_select_ip(0, 1, 0, 1); }, IA, mismatch},
        {"labels shortened / rotate", [](zeb_scan& s) { s.labels.labels.pop_back(); },
         [](zeb_scan& s) { s.rotate(180); }, IA, labels_msg},
        {"labels lengthened / select", [](zeb_scan& s) { s.labels.labels.push_back(0); },
         [](zeb_scan& s) { s.rectangle_select_ip(0, 1, 0, 1); }, IA, labels_msg},
        {"starts shortened / mirror", [](zeb_scan& s) { s.starts->pop_back(); },
         [](zeb_scan& s) { s.mirror(mirror_axis::y); }, IA, starts_msg},
        {"starts shortened / gate", [](zeb_scan& s) { s.starts->pop_back(); }, [](zeb_scan& s) { s.zgate_ip(0.1, 4); },
         IA, starts_msg},
    };
    // The factory builds a fresh scan for each entry, so every failure is checked against an
    // unchanged reference.
    test_util::expect_failures_leave_scan(rows, [] {
        // 2 x 3 grid of 30 samples at 1000 MHz, tzero 0.
        zeb_scan s = indexed_scan(
            2, 3, 30, [](std::size_t i, std::size_t t) { return static_cast<int>(i + t); },
            starts_t{{0, 1, 2, 3, 4, 5}});
        s.header.samplerate = 1000.0;
        s.header.tzero = 0;
        s.path = "src.h5zeb";
        return s;
    });
}

TEST(ScanTransformErrors, CopyingFormsLeaveTheSourceUnchangedOnFailure) {
    const zeb_scan before = index_scan(2, 3, 20);
    EXPECT_THROW(before.downsampled(2, downsample_mode::decimate), std::invalid_argument);
    EXPECT_THROW(before.rotated(10), std::invalid_argument);
    EXPECT_THROW(before.mirrored(static_cast<mirror_axis>(5)), std::invalid_argument);
    EXPECT_THROW(before.rectangle_select(0, 5, 0, 1), std::invalid_argument);
    EXPECT_THROW(before.time_range_select(100.0, 0.0), std::invalid_argument);
    EXPECT_THROW(before.zgate_copy(0.5, 21), std::invalid_argument);
    // The source is compared with a newly built identical scan, not with a copy that could share
    // its state.
    expect_same_scan(before, index_scan(2, 3, 20));
}

// ---- copies, lazy sources, buffers -----------------------------------------------------------

TEST(ScanTransformCopies, CopyingFormsLoadALazySourceAndLeaveItUnchanged) {
    struct row {
        const char* name;
        std::function<zeb_scan(const zeb_scan&)> copying;
        std::function<void(zeb_scan&)> in_place;
    };
    const std::vector<row> rows = {
        {"downsampled", [](const zeb_scan& s) { return s.downsampled(3, downsample_mode::median); },
         [](zeb_scan& s) { s.downsample(3, downsample_mode::median); }},
        {"rotated", [](const zeb_scan& s) { return s.rotated(90); }, [](zeb_scan& s) { s.rotate(90); }},
        {"mirrored", [](const zeb_scan& s) { return s.mirrored(mirror_axis::y); },
         [](zeb_scan& s) { s.mirror(mirror_axis::y); }},
        {"rectangle", [](const zeb_scan& s) { return s.rectangle_select(1, 2, 0, 2); },
         [](zeb_scan& s) { s.rectangle_select_ip(1, 2, 0, 2); }},
        {"time range", [](const zeb_scan& s) { return s.time_range_select(-10.0, 200.0); },
         [](zeb_scan& s) { s.time_range_select_ip(-10.0, 200.0); }},
        {"zgate", [](const zeb_scan& s) { return s.zgate_copy(0.3, 20); }, [](zeb_scan& s) { s.zgate_ip(0.3, 20); }},
    };
    temp_dir tmp;
    const fs::path p = tmp / "scan.h5zeb";
    // sample() gives a scan to write to the file; loading it eagerly gives the reference contents.
    sample().write(p);
    const zeb_scan eager = zeb_scan::from_file(p, false);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh lazy load per row, since copying forms load their source.
        zeb_scan lazy = zeb_scan::from_file(p, true);
        ASSERT_FALSE(lazy.loaded());
        const zeb_scan out = r.copying(lazy);
        // The copying form loads the lazy source but must not change its contents.
        EXPECT_TRUE(lazy.loaded());
        expect_same_scan(lazy, eager);
        EXPECT_TRUE(out.loaded());

        // The in-place form on a second lazy load must give the same result as the copy.
        zeb_scan lazy2 = zeb_scan::from_file(p, true);
        r.in_place(lazy2);
        EXPECT_TRUE(lazy2.loaded());
        expect_same_scan(lazy2, out);
    }
}

TEST(ScanTransformCopies, InPlaceOperationsInstallNewBuffers) {
    struct row {
        const char* name;
        std::function<void(zeb_scan&)> op;
        bool labels_replaced;
    };
    // labels_replaced marks ops whose labels buffer must also change. For downsample and zgate the
    // labels buffer is not checked.
    const std::vector<row> rows = {
        {"downsample", [](zeb_scan& s) { s.downsample(1, downsample_mode::sample); }, false},
        {"rotate", [](zeb_scan& s) { s.rotate(180); }, true},
        {"mirror", [](zeb_scan& s) { s.mirror(mirror_axis::x); }, true},
        {"rectangle", [](zeb_scan& s) { s.rectangle_select_ip(0, 2, 0, 3); }, true},
        {"time range", [](zeb_scan& s) { s.time_range_select_ip(-1e9, 1e9); }, true},
        {"zgate", [](zeb_scan& s) { s.zgate_ip(0.0, 3); }, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zeb_scan s = index_scan(2, 3, 3);
        const std::int8_t* old_data = s.data.data();
        const std::int8_t* old_labels = s.labels.labels.data();
        r.op(s);
        // The data pointer must change even for no-op sizes: factor 1, a full rectangle, an
        // unbounded time range.
        EXPECT_NE(s.data.data(), old_data);
        if (r.labels_replaced) {
            EXPECT_NE(s.labels.labels.data(), old_labels);
        }
    }
}

// ---- threads ---------------------------------------------------------------------------------

TEST(ScanTransformThreads, ResultsDoNotDependOnTheThreadCount) {
    // 37 signals, not a multiple of the team's 4 threads: one thread against a
    // forced team.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> dist(-128, 127);
    std::vector<int> values(37 * 64);
    for (int& v : values) v = dist(rng);
    // 37 x 1 grid of 64 samples per signal.
    const zeb_scan base = indexed_scan(37, 1, 64, [&](std::size_t i, std::size_t t) { return values[i * 64 + t]; });
    struct row {
        const char* name;
        std::function<zeb_scan(const zeb_scan&)> op;
    };
    const std::vector<row> rows = {
        {"decimate", [](const zeb_scan& s) { return s.downsampled(2, downsample_mode::decimate); }},
        {"mean", [](const zeb_scan& s) { return s.downsampled(3, downsample_mode::mean); }},
        {"median", [](const zeb_scan& s) { return s.downsampled(4, downsample_mode::median); }},
        {"median odd", [](const zeb_scan& s) { return s.downsampled(5, downsample_mode::median); }},
        {"zgate", [](const zeb_scan& s) { return s.zgate_copy(0.9, 16); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each op runs once in a single-thread team and once in a forced team of four; the blocks
        // end each forced_team before the next is made.
        zeb_scan one, four;
        {
            const forced_team single(1);
            one = r.op(base);
        }
        {
            const forced_team team(4);
            four = r.op(base);
            // At least one parallel region must have run on the forced team, and no other team may
            // have been counted.
            EXPECT_GE(team.regions(), 1u);
            EXPECT_EQ(team.other_teams(), 0u);
        }
        expect_same_scan(one, four);
    }
    // The median of a team against a plain sort on the calling thread.
    const forced_team team(4);
    const zeb_scan med = base.downsampled(4, downsample_mode::median);
    for (std::size_t i = 0; i < 37; ++i)
        for (std::size_t j = 0; j < 16; ++j) {
            std::vector<int> seg(values.begin() + static_cast<long>(i * 64 + j * 4),
                                 values.begin() + static_cast<long>(i * 64 + j * 4 + 4));
            std::sort(seg.begin(), seg.end());
            // An even-length median is the mean of the two middle values, truncated: sorted {-5,
            // -2, 3, 9} gives (-2 + 3) / 2 = 0.5 -> 0.
            EXPECT_EQ(med.data(i, j), static_cast<int>(std::trunc((seg[1] + seg[2]) * 0.5)));
        }
}

TEST(ScanTransformThreads, ZeroSignalScans) {
    // A scan without signals (built with empty labels) passes through every
    // transformation that accepts its grid.
    zeb_header h = grid_header(0, 3, 8);
    zeb_scan s = zeb_scan::from_data(array2d<std::int8_t>(0, 8), h, std::nullopt, zeb_labels());
    // Decimate by 2 is expected to succeed here although 8 samples is shorter than the 27 that
    // fail with signals present.
    s.downsample(2, downsample_mode::decimate);
    EXPECT_EQ(s.header.scanlen, 4);
    s.rotate(90);
    EXPECT_EQ(s.header.nlines, 3);
    // Rotating 0 x 3 gives 3 x 0.
    EXPECT_EQ(s.header.scanspline, 0);
    s.mirror(mirror_axis::x);
    s.zgate_ip(0.5, 2);
    // Gating leaves an empty starts vector, not an absent one.
    EXPECT_EQ(s.starts, (starts_t{std::vector<std::int32_t>{}}));
    EXPECT_EQ(s.data.rows, 0u);
}
