// The pooled dataset: padding and tables of pooled scans, the supervision rule,
// preprocessing against the primitives, cube views in grid order, spatial
// records, copies, the .h5zebd round trip, refused files, and every failure
// leaving the dataset as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <typeinfo>

#include "h5zeb_test_util.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/dataset.hpp"
#include "tarvik/h5zebd.hpp"
#include "tarvik/preprocessing.hpp"
#include "test_util.hpp"

using namespace h5zeb_test;
using tarvik::array2d;
using tarvik::array3d;
using tarvik::preprocess_params;
using tarvik::zeb_dataset;
using tarvik::zeb_header;
using tarvik::zeb_labels;
using tarvik::zeb_scan;
using test_util::expect_throws;

namespace {

// A scan of nlines x cols signals of len samples; sample values vary with seed.
zeb_scan make_scan(std::int64_t nlines, std::int64_t cols, std::int64_t len, double resolution,
                   std::vector<std::int8_t> labels, std::vector<std::string> names, int seed) {
    // Each row of data holds one signal, so a grid of nlines lines by cols signals per line needs
    // nlines * cols rows; for example, 2 x 3 gives 6 rows.
    const auto rows = static_cast<std::size_t>(nlines * cols);
    array2d<std::int8_t> data(rows, static_cast<std::size_t>(len));
    // Samples follow (i * 29 + seed * 71) % 256 - 128, which keeps every value in the int8 range
    // -128..127. With seed 1, element 0 is 71 - 128 = -57. The seed term makes two scans of equal
    // shape hold different values.
    for (std::size_t i = 0; i < data.size(); ++i)
        data.storage[i] =
            static_cast<std::int8_t>(static_cast<int>((i * 29 + static_cast<std::size_t>(seed) * 71) % 256) - 128);
    // The header fields are set to match the data's shape. The error cases then break them one at
    // a time to trigger "Data mismatch with header."
    zeb_header h;
    h.nlines = nlines;
    h.scanspline = cols;
    h.scanlen = len;
    h.samplerate = 50.0;
    h.resolution = resolution;
    return zeb_scan::from_data(std::move(data), h, std::nullopt, zeb_labels(std::move(labels), std::move(names)));
}

// Cube 0: 2 x 3 grid, 100 samples, 50 um; cube 1: 1 x 4 grid, 80 samples, 25 um.
std::vector<zeb_scan> two_scans() {
    std::vector<zeb_scan> v;
    // Cube 0 uses -1 for one signal and the names "healthy" and "crack". Cube 1 spells "Healthy"
    // with a capital letter and adds "void". Pooling must therefore match the names without regard
    // to case and append the new one.
    v.push_back(make_scan(2, 3, 100, 50.0, {0, 1, 1, 0, -1, 0}, {"healthy", "crack"}, 1));
    v.push_back(make_scan(1, 4, 80, 25.0, {1, 0, 1, 1}, {"Healthy", "void"}, 2));
    return v;
}

// Builds the two-cube dataset with the supervision flag left unset. Because every cube carries
// labels, the result is supervised.
zeb_dataset two_cube_dataset(float pad = -1.0f) { return zeb_dataset(two_scans(), pad, std::nullopt); }

// memcmp compares raw bits, so NaN, -0 and +0 are told apart. The shapes are asserted first, which
// makes the byte count valid for both buffers.
void expect_same_matrix(const array2d<float>& a, const array2d<float>& b, const char* what) {
    ASSERT_EQ(a.rows, b.rows) << what;
    ASSERT_EQ(a.cols, b.cols) << what;
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << what;
}

// Pass with_loading_defaults as false to skip pad_value, the index lists and shuffled. Loading a
// file resets these, so they cannot match a saved dataset.
void expect_same_dataset(const zeb_dataset& a, const zeb_dataset& b, bool with_loading_defaults = true) {
    expect_same_matrix(a.X, b.X, "X");
    ASSERT_EQ(a.labels.has_value(), b.labels.has_value());
    if (a.labels) {
        EXPECT_EQ(a.labels->labels, b.labels->labels);
        EXPECT_EQ(a.labels->label_names, b.labels->label_names);
    }
    EXPECT_EQ(a.cube_shapes, b.cube_shapes);
    EXPECT_EQ(a.cube_resolutions, b.cube_resolutions);
    EXPECT_EQ(a.scanlens, b.scanlens);
    EXPECT_EQ(a.unsupervised, b.unsupervised);
    ASSERT_EQ(a.Z.has_value(), b.Z.has_value());
    if (a.Z) expect_same_matrix(*a.Z, *b.Z, "Z");
    ASSERT_EQ(a.V.has_value(), b.V.has_value());
    if (a.V) expect_same_matrix(*a.V, *b.V, "V");
    if (with_loading_defaults) {
        // The pad value is compared bitwise, so a NaN pad counts as equal to itself.
        EXPECT_EQ(0, std::memcmp(&a.pad_value, &b.pad_value, sizeof(float)));
        EXPECT_EQ(a.train_indices, b.train_indices);
        EXPECT_EQ(a.test_indices, b.test_indices);
        EXPECT_EQ(a.shuffled, b.shuffled);
    }
}

// Element i is scale * i + 0.5. For example, with scale 2 element 3 is 6.5. The offset keeps
// element 0 from being zero.
array2d<float> ramp(std::size_t rows, std::size_t cols, float scale) {
    array2d<float> m(rows, cols);
    for (std::size_t i = 0; i < m.size(); ++i) m.storage[i] = scale * static_cast<float>(i) + 0.5f;
    return m;
}

// Gives 0..n-1, the train_indices a freshly built dataset is expected to hold.
std::vector<std::int64_t> iota_rows(std::size_t n) {
    std::vector<std::int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int64_t>(i);
    return v;
}

}  // namespace

// ---- construction -------------------------------------------------------------------

TEST(DatasetBuild, PoolsTwoScansPaddedWithMergedLabelsAndTables) {
    // The scans are kept here so each pooled row can be checked against the source scan it came
    // from.
    const std::vector<zeb_scan> scans = two_scans();
    const zeb_dataset d(scans, -1.0f, std::nullopt);

    // 6 + 4 signals give 10 rows. The width is the longer scanlen, max(100, 80) = 100.
    ASSERT_EQ(d.X.rows, 10u);
    ASSERT_EQ(d.X.cols, 100u);
    // Rows of cube 0, then cube 1, each in the scan's own order; raw int8 values.
    std::size_t row = 0;
    for (const zeb_scan& s : scans) {
        for (std::size_t j = 0; j < s.data.rows; ++j, ++row) {
            for (std::size_t k = 0; k < 100; ++k) {
                // Cube 1 signals have 80 samples, so columns 80..99 of rows 6..9 must hold the pad
                // value.
                const float want = k < s.data.cols ? static_cast<float>(s.data(j, k)) : -1.0f;
                ASSERT_EQ(d.X(row, k), want) << "row " << row << " col " << k;
            }
        }
    }
    EXPECT_EQ(d.cube_shapes, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 3}, {1, 4}}));
    EXPECT_EQ(d.cube_resolutions, (std::vector<double>{50.0, 25.0}));
    EXPECT_EQ(d.scanlens, (std::vector<std::int32_t>{100, 80}));
    EXPECT_EQ(d.pad_value, -1.0f);
    EXPECT_FALSE(d.unsupervised);

    // Names matched case-insensitively: "void" of cube 1 becomes value 2.
    ASSERT_TRUE(d.labels.has_value());
    EXPECT_EQ(d.labels->label_names, (std::vector<std::string>{"healthy", "crack", "void"}));
    // Cube 1's own values map through its names. 1 is "void", which becomes 2; 0 is "Healthy",
    // which matches "healthy" and becomes 0. So {1, 0, 1, 1} turns into {2, 0, 2, 2}.
    EXPECT_EQ(d.labels->labels, (std::vector<std::int8_t>{0, 1, 1, 0, -1, 0, 2, 0, 2, 2}));

    // A new dataset puts every row in train_indices, leaves test_indices empty and leaves shuffled
    // false.
    EXPECT_EQ(d.train_indices, iota_rows(10));
    EXPECT_TRUE(d.test_indices.empty());
    EXPECT_FALSE(d.shuffled);
    EXPECT_FALSE(d.Z.has_value());
    EXPECT_FALSE(d.V.has_value());
}

TEST(DatasetBuild, PadValueIsWrittenBitForBit) {
    const struct {
        float pad;
        const char* what;
    } cases[] = {
        {0.0f, "+0"},
        {-0.0f, "-0"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {7.25f, "7.25"},
    };
    for (const auto& tc : cases) {
        std::vector<zeb_scan> v;
        // The first scan sets the width to 4. The second has two signals of 2 samples each, so
        // rows 1 and 2 are padded in columns 2 and 3.
        v.push_back(make_scan(1, 1, 4, 1.0, {0}, {}, 1));
        v.push_back(make_scan(1, 2, 2, 1.0, {0, 0}, {}, 2));
        // The loop at the end checks exactly those padded cells against each pad case.
        const zeb_dataset d(std::move(v), tc.pad, std::nullopt);
        ASSERT_EQ(d.X.cols, 4u) << tc.what;
        for (std::size_t r = 1; r < 3; ++r)
            for (std::size_t k = 2; k < 4; ++k)
                EXPECT_EQ(0, std::memcmp(&d.X(r, k), &tc.pad, sizeof(float))) << tc.what << " row " << r;
    }
}

// The rule the cases encode: any unlabeled scan, or a flag of true, makes the dataset unsupervised
// with no labels. All-labeled scans with the flag unset or false stay supervised. An unlabeled
// scan with the flag false throws instead, as the error table shows.
TEST(DatasetBuild, SupervisionRule) {
    const auto labeled = [] { return make_scan(1, 2, 4, 1.0, {0, 1}, {"healthy", "crack"}, 1); };
    // An all -1 scan with no names is the unlabeled case.
    const auto unlabeled = [] { return make_scan(1, 3, 4, 1.0, {-1, -1, -1}, {}, 2); };
    const struct {
        bool second_unlabeled;
        std::optional<bool> flag;
        bool want_unsupervised;
    } cases[] = {
        {true, std::nullopt, true},   {true, true, true},    {false, true, true},
        {false, std::nullopt, false}, {false, false, false},
    };
    for (const auto& tc : cases) {
        std::vector<zeb_scan> v;
        v.push_back(labeled());
        v.push_back(tc.second_unlabeled ? unlabeled() : labeled());
        const zeb_dataset d(std::move(v), 0.0f, tc.flag);
        EXPECT_EQ(d.unsupervised, tc.want_unsupervised);
        EXPECT_EQ(d.labels.has_value(), !tc.want_unsupervised);
    }

    // One labeled scan, flag not given: supervised with a copy of its labels.
    std::vector<zeb_scan> one;
    // With a single labeled scan, the names keep their casing ("HEALTHY") and the values come
    // through unchanged.
    one.push_back(make_scan(1, 3, 4, 1.0, {2, 0, 1}, {"HEALTHY", "crack", "void"}, 1));
    const zeb_dataset d(std::move(one), 0.0f, std::nullopt);
    ASSERT_TRUE(d.labels.has_value());
    EXPECT_EQ(d.labels->labels, (std::vector<std::int8_t>{2, 0, 1}));
    EXPECT_EQ(d.labels->label_names, (std::vector<std::string>{"HEALTHY", "crack", "void"}));
}

TEST(DatasetBuild, LoadsALazyScanFirst) {
    temp_dir tmp;
    const sample s;
    s.write(tmp / "a.h5zeb");
    std::vector<zeb_scan> v;
    // A scan opened with true here is not loaded yet, as the next assertion confirms. The dataset
    // constructor must load it before pooling.
    v.push_back(zeb_scan::from_file(tmp / "a.h5zeb", true));
    ASSERT_FALSE(v.front().loaded());
    const zeb_dataset d(std::move(v), 0.0f, std::nullopt);
    ASSERT_EQ(d.X.rows, s.data.rows);
    ASSERT_EQ(d.X.cols, s.data.cols);
    for (std::size_t i = 0; i < s.data.size(); ++i) ASSERT_EQ(d.X.storage[i], static_cast<float>(s.data.storage[i]));
    EXPECT_EQ(d.cube_resolutions, std::vector<double>{s.header.resolution});
}

// Cubes big enough for the pooling loop to fork a team of four: the rows land
// in place and give the bits of one thread.
TEST(DatasetBuild, ForkedPoolingGivesTheBitsOfOneThread) {
    // Each cube has 64 * 128 = 8192 signals. The second cube's 700 samples leave 324 padded
    // columns per row, so padding also happens under the forked team.
    const std::int64_t lines = 64, cols = 128, len = 1024, short_len = 700;
    const auto rows = static_cast<std::size_t>(lines * cols);
    const auto build = [&] {
        std::vector<zeb_scan> v;
        v.push_back(make_scan(lines, cols, len, 10.0, std::vector<std::int8_t>(rows, 0), {"healthy"}, 1));
        v.push_back(make_scan(lines, cols, short_len, 10.0, std::vector<std::int8_t>(rows, 0), {"healthy"}, 2));
        return v;
    };
    const std::vector<zeb_scan> scans = build();
    std::optional<zeb_dataset> four_built, one_built;
    {
        // Forcing a team of four by rule only counts if the rule would fork for this size. The
        // assertion checks that worth_forking agrees for 8192 rows at the pooling cost of 1024
        // samples.
        const tarvik::forced_team team(4, tarvik::team_forcing::by_rule);
        ASSERT_TRUE(tarvik::worth_forking(rows, tarvik::per_sample(len, tarvik::row_costs::pooling)));
        four_built.emplace(build(), -2.5f, std::nullopt);
    }
    {
        // A one-thread build is the reference that the four-thread result must match bit for bit.
        const tarvik::forced_team single(1);
        one_built.emplace(build(), -2.5f, std::nullopt);
    }
    const zeb_dataset& four = *four_built;
    const zeb_dataset& one = *one_built;
    expect_same_matrix(four.X, one.X, "X");
    ASSERT_EQ(four.X.rows, 2 * rows);
    ASSERT_EQ(four.X.cols, static_cast<std::size_t>(len));
    // The checks fold into one flag rather than one assertion per element, since 2 * 8192 * 1024 =
    // 16,777,216 samples are compared.
    bool ok = true;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t j = 0; j < rows; ++j)
            for (std::size_t k = 0; k < static_cast<std::size_t>(len); ++k)
                ok = ok && four.X(c * rows + j, k) ==
                               (k < scans[c].data.cols ? static_cast<float>(scans[c].data(j, k)) : -2.5f);
    EXPECT_TRUE(ok);
}

// ---- preprocessing --------------------------------------------------------------------

TEST(DatasetPreprocess, EachStrategyEqualsItsPrimitive) {
    // Each strategy reads only its own fields from these parameters. The gate keeps samples 10..60
    // of the 100 pooled columns.
    preprocess_params p;
    p.cutoff = 4.0;
    p.cutoff_low = 2.0;
    p.cutoff_high = 8.0;
    p.fs = 50.0;
    p.mode = "zscore";
    p.window_length = 7;
    p.polyorder = 3;
    p.kernel_size = 5;
    p.start = 10;
    p.end = 60;
    p.window = 4;
    using tarvik::array2d;
    const struct {
        const char* strategy;
        std::function<array2d<float>(const array2d<float>&)> direct;
    } cases[] = {
        {"lp", [&](const array2d<float>& x) { return tarvik::lp(x, p.cutoff, p.fs); }},
        {"bp", [&](const array2d<float>& x) { return tarvik::bp(x, p.cutoff_low, p.cutoff_high, p.fs); }},
        {"normalize", [&](const array2d<float>& x) { return tarvik::normalize(x, p.mode); }},
        {"savgol", [&](const array2d<float>& x) { return tarvik::savgol(x, p.window_length, p.polyorder); }},
        {"medfilt", [&](const array2d<float>& x) { return tarvik::medfilt(x, p.kernel_size); }},
        {"gate", [&](const array2d<float>& x) { return tarvik::gate(x, p.start, p.end); }},
        {"detrend", [&](const array2d<float>& x) { return tarvik::detrend(x); }},
        {"envelope", [&](const array2d<float>& x) { return tarvik::envelope(x); }},
        {"moving_average", [&](const array2d<float>& x) { return tarvik::moving_average(x, p.window); }},
    };
    for (const auto& tc : cases) {
        // A fresh dataset is built per case, so one strategy's change to X never feeds the next
        // one.
        zeb_dataset d = two_cube_dataset();
        // Z and a non-default test_indices are set so the comparison below can show that
        // preprocess leaves them alone.
        d.Z = ramp(10, 2, 1.0f);
        d.test_indices = {3};
        const zeb_dataset before = d.copy();
        // The primitive runs on the pooled X before preprocess replaces it, giving the expected
        // matrix.
        const array2d<float> want = tc.direct(d.X);
        d.preprocess(tc.strategy, p);
        expect_same_matrix(d.X, want, tc.strategy);
        EXPECT_TRUE(d.X.owns()) << tc.strategy;
        // Nothing but X changes.
        zeb_dataset rest = d.copy();
        // Putting the old X back into a copy lets expect_same_dataset confirm that every other
        // member is unchanged.
        rest.X = before.X;
        expect_same_dataset(rest, before);
    }
}

TEST(DatasetPreprocess, GateNarrowsXAndTheCubes) {
    zeb_dataset d = two_cube_dataset();
    preprocess_params p;
    p.start = 10;
    p.end = 60;
    d.preprocess("gate", p);
    // A gate of 10..60 leaves 60 - 10 = 50 columns, and the cube views take that width.
    EXPECT_EQ(d.X.cols, 50u);
    const array3d<float> c = d.get_cube_X(1);
    EXPECT_EQ(c.d2, 50u);
    // scanlens keeps the original per-cube lengths even after X is narrowed.
    EXPECT_EQ(d.scanlens, (std::vector<std::int32_t>{100, 80}));
}

TEST(DatasetPreprocess, NanCutoffReachesThePrimitive) {
    zeb_dataset d = two_cube_dataset();
    preprocess_params p;
    // A NaN cutoff gets past preprocess's own check for a required cutoff. The rejection comes
    // from the filter primitive's range check instead, with the primitive's message.
    p.cutoff = std::numeric_limits<double>::quiet_NaN();
    p.fs = 50.0;
    EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { d.preprocess("lp", p); },
                                                     "butter_lowpass: cutoff must be in (0, fs/2)"));
}

// ---- cube views and spatial records ---------------------------------------------------

TEST(DatasetCubes, ViewsFollowGridOrder) {
    const std::vector<zeb_scan> scans = two_scans();
    // A pad of -3 tells padded cells apart from sample values. Z has 3 columns and V has 1, so
    // each view's last extent can be checked.
    zeb_dataset d(scans, -3.0f, std::nullopt);
    d.Z = ramp(10, 3, 2.0f);
    d.V = ramp(10, 1, -1.0f);
    // offset is the first pooled row of the current cube: 0 for cube 0 and 6 for cube 1.
    std::size_t offset = 0;
    for (std::int32_t c = 0; c < 2; ++c) {
        const zeb_scan& s = scans[static_cast<std::size_t>(c)];
        const auto nl = static_cast<std::size_t>(s.header.nlines), cols = static_cast<std::size_t>(s.header.scanspline);
        const array3d<float> x = d.get_cube_X(c);
        const array3d<float> z = d.get_cube_Z(c);
        const array3d<float> v = d.get_cube_V(c);
        const array2d<std::int8_t> lab = d.get_cube_labels(c);
        ASSERT_EQ((std::vector<std::size_t>{x.d0, x.d1, x.d2}), (std::vector<std::size_t>{nl, cols, 100}));
        ASSERT_EQ((std::vector<std::size_t>{z.d0, z.d1, z.d2}), (std::vector<std::size_t>{nl, cols, 3}));
        ASSERT_EQ((std::vector<std::size_t>{v.d0, v.d1, v.d2}), (std::vector<std::size_t>{nl, cols, 1}));
        ASSERT_EQ(lab.rows, nl);
        ASSERT_EQ(lab.cols, cols);
        for (std::size_t l = 0; l < nl; ++l) {
            for (std::size_t k = 0; k < cols; ++k) {
                const std::size_t sig = l * cols + k;  // the scan's own signal at this grid point
                for (std::size_t t = 0; t < 100; ++t) {
                    const float want = t < s.data.cols ? static_cast<float>(s.data(sig, t)) : -3.0f;
                    ASSERT_EQ(x(l, k, t), want);
                }
                for (std::size_t t = 0; t < 3; ++t) ASSERT_EQ(z(l, k, t), (*d.Z)(offset + sig, t));
                ASSERT_EQ(v(l, k, 0), (*d.V)(offset + sig, 0));
                // Labels are read from the merged table, so cube 1's cells show the remapped
                // values, such as 2 for "void".
                ASSERT_EQ(lab(l, k), d.labels->labels[offset + sig]);
            }
        }
        offset += nl * cols;
    }
}

TEST(DatasetCubes, SpatialRecordsInMillimetres) {
    const zeb_dataset d = two_cube_dataset();
    const std::vector<tarvik::spatial_record> r = d.spatial_records();
    ASSERT_EQ(r.size(), 10u);
    const float x0[] = {0.0f, 0.05f, 0.1f, 0.0f, 0.05f, 0.1f};
    const float y0[] = {0.0f, 0.0f, 0.0f, 0.05f, 0.05f, 0.05f};
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_EQ(r[j].idx, 0);
        EXPECT_FLOAT_EQ(r[j].x, x0[j]) << j;
        EXPECT_FLOAT_EQ(r[j].y, y0[j]) << j;
    }
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(r[6 + j].idx, 1);
        // The test expects the product formed in double and then narrowed to float, compared
        // exactly. For example, j = 3 gives float(0.075).
        EXPECT_EQ(r[6 + j].x, static_cast<float>(static_cast<double>(j) * 0.025));
        EXPECT_EQ(r[6 + j].y, 0.0f);
    }
}

// The tables are public members: tables that place rows past the end of their
// source are refused instead of read.
TEST(DatasetCubes, TablesThatOutgrowTheirSourceAreRefused) {
    using refused = std::out_of_range;
    zeb_dataset d = two_cube_dataset();
    // A 2 x 4 cube 1 would need rows 6..13 of a 10-row X, so it is refused. Cube 0, which still
    // fits, keeps working.
    d.cube_shapes[1] = {2, 4};
    EXPECT_EQ(d.get_cube_X(0).d0, 2u);
    EXPECT_TRUE(expect_throws<refused>([&] { d.get_cube_X(1); }, "cube 1 does not fit the rows of X"));
    EXPECT_TRUE(expect_throws<refused>([&] { d.get_cube_labels(1); }, "cube 1 does not fit the rows of labels"));

    // A negative extent in cube 0 refuses both cubes, because cube 1 is placed after cube 0's
    // rows. spatial_records refuses the negative extent itself.
    d.cube_shapes = {{-1, 3}, {1, 4}};
    EXPECT_TRUE(expect_throws<refused>([&] { d.get_cube_X(0); }, "cube 0 does not fit the rows of X"));
    EXPECT_TRUE(expect_throws<refused>([&] { d.get_cube_X(1); }, "cube 1 does not fit the rows of X"));
    EXPECT_TRUE(expect_throws<refused>([&] { d.spatial_records(); }, "cube_shapes holds a negative extent"));

    d.cube_shapes = {{2, 3}, {1, 4}};
    // Two shapes with one resolution leave cube 1 without a step size, so spatial_records refuses.
    d.cube_resolutions.pop_back();
    EXPECT_TRUE(expect_throws<refused>([&] { d.spatial_records(); }, "cube_resolutions does not cover every cube"));
}

// ---- label operations -----------------------------------------------------------------

TEST(DatasetLabels, ForwardToTheMergedLabels) {
    zeb_dataset d = two_cube_dataset();
    // The expected values come from a separate copy of the merged labels, so the dataset's answers
    // can be compared with calling the labels directly.
    const zeb_labels merged = *d.labels;
    EXPECT_EQ(d.num_classes(), merged.num_classes());
    EXPECT_EQ(d.class_distribution(), merged.class_distribution());
    EXPECT_EQ(d.to_binary(std::string("VOID")), merged.to_binary(std::string("VOID")));
    EXPECT_EQ(d.to_binary(std::int8_t{1}), merged.to_binary(std::int8_t{1}));
    expect_same_matrix(d.to_one_hot(), merged.to_one_hot(), "one hot");

    // This mapping sends the name "crack" to value 0.
    const tarvik::label_mapping mapping{{tarvik::label_key{std::string("crack")}, tarvik::label_key{std::int64_t{0}}}};
    zeb_labels want = merged;
    want.relabel(mapping);
    // Keeping the buffer address shows that relabel rewrites the existing labels rather than
    // replacing them.
    const std::int8_t* storage = d.labels->labels.data();
    d.relabel(mapping);
    EXPECT_EQ(d.labels->labels.data(), storage);  // in place
    EXPECT_EQ(d.labels->labels, want.labels);
    EXPECT_EQ(d.labels->label_names, want.label_names);
    // The mapping really changes some values, so the equality above is not trivially true.
    EXPECT_NE(d.labels->labels, merged.labels);
}

// ---- copies and files -----------------------------------------------------------------

TEST(DatasetCopy, IsDeep) {
    zeb_dataset d = two_cube_dataset();
    d.Z = ramp(10, 2, 1.0f);
    d.V = ramp(10, 3, 1.0f);
    d.test_indices = {4, 5};
    // Form 0 uses copy() and form 1 uses the copy constructor. Both must give fully separate
    // buffers and index lists.
    for (int form = 0; form < 2; ++form) {
        zeb_dataset c = form == 0 ? d.copy() : zeb_dataset(d);
        expect_same_dataset(c, d);
        EXPECT_NE(c.X.data(), d.X.data());
        EXPECT_NE(c.Z->data(), d.Z->data());
        EXPECT_NE(c.V->data(), d.V->data());
        EXPECT_NE(c.labels->labels.data(), d.labels->labels.data());
        // The snapshot is taken before c is changed. Every write to c below must leave d equal to
        // it.
        const zeb_dataset before = d.copy();
        c.X(0, 0) = 99.0f;
        (*c.Z)(0, 0) = 99.0f;
        (*c.V)(0, 0) = 99.0f;
        c.labels->labels[0] = 1;
        c.train_indices[0] = 9;
        c.test_indices.push_back(1);
        expect_same_dataset(d, before);
    }
    // A Z that borrows its elements gets a buffer of its own in the copy.
    const array2d<float> outside = ramp(10, 2, 3.0f);
    // The view points into outside's elements without owning them. The copy must allocate its own
    // buffer with the same values.
    d.Z = array2d<float>::view(outside.data(), 10, 2);
    const zeb_dataset c = d.copy();
    EXPECT_TRUE(c.Z->owns());
    expect_same_matrix(*c.Z, outside, "borrowed Z");
}

TEST(DatasetFile, SaveLoadRoundTripResetsTheBookkeeping) {
    temp_dir tmp;
    // The run with the flag unset saves labels. The run with true saves a dataset without labels.
    // Both must come back the same.
    for (const std::optional<bool> flag : {std::optional<bool>{}, std::optional<bool>{true}}) {
        zeb_dataset d(two_scans(), -1.0f, flag);
        d.Z = ramp(10, 2, 1.5f);
        d.V = ramp(10, 1, -0.5f);
        d.train_indices = {0, 1, 2};
        d.test_indices = {3, 4};
        d.shuffled = true;
        const auto p = tmp / "set.h5zebd";
        // The bookkeeping is set to non-defaults before saving, so the reload can show that it is
        // reset rather than stored.
        d.save(p);
        const zeb_dataset back = zeb_dataset::load(p);
        expect_same_dataset(back, d, false);
        // Loading gives a pad of +0, confirmed by signbit, whatever pad was saved. It also gives
        // all rows in train, an empty test set and shuffled false.
        EXPECT_EQ(back.pad_value, 0.0f);
        EXPECT_FALSE(std::signbit(back.pad_value));
        EXPECT_EQ(back.train_indices, iota_rows(10));
        EXPECT_TRUE(back.test_indices.empty());
        EXPECT_FALSE(back.shuffled);
        EXPECT_TRUE(back.X.owns());
    }
}

TEST(DatasetFile, LoadRefusesLabelsOrTablesThatDisagreeWithX) {
    temp_dir tmp;
    using shapes = std::vector<std::pair<std::int32_t, std::int32_t>>;
    // X has 6 rows of 4 samples. Each case writes a file whose labels or cube tables disagree with
    // it, and load must refuse that file.
    const array2d<float> X = ramp(6, 4, 1.0f);
    const zeb_labels six({0, 1, 0, 1, 0, 1}, {"healthy", "crack"});
    const zeb_labels five({0, 1, 0, 1, 0}, {"healthy", "crack"});
    const struct {
        const char* what;
        std::optional<zeb_labels> labels;
        shapes cube_shapes;
        std::vector<double> res;
        std::vector<std::int32_t> lens;
        const char* detail;
    } cases[] = {
        {"five labels", five, {{2, 3}}, {1.0}, {4}, "'labels' does not hold one value per row of 'X'"},
        {"too few rows", six, {{1, 3}}, {1.0}, {4}, "'cube_shapes' does not match the rows of 'X'"},
        {"too many rows", six, {{2, 3}, {1, 1}}, {1.0, 1.0}, {4, 4}, "'cube_shapes' does not match the rows of 'X'"},
        {"negative", six, {{-2, -3}, {4, 3}}, {1.0, 1.0}, {4, 4}, "'cube_shapes' does not match the rows of 'X'"},
        {"resolutions without shapes", six, {}, {1.0}, {}, "the cube tables differ in length"},
        {"short resolutions", six, {{2, 3}}, {}, {4}, "the cube tables differ in length"},
        {"long scanlens", six, {{2, 3}}, {1.0}, {4, 4}, "the cube tables differ in length"},
    };
    for (const auto& tc : cases) {
        const auto p = tmp / "bad.h5zebd";
        // The file is written by the low-level writer, since a dataset could not hold these
        // mismatched tables.
        tarvik::write_h5zebd(p, X, tc.labels, tc.cube_shapes, tc.res, tc.lens, false, std::nullopt, std::nullopt);
        // The message is prefixed with the reader's name and the file path.
        EXPECT_TRUE(expect_throws<std::runtime_error>([&] { (void)zeb_dataset::load(p); },
                                                      "read_h5zebd(" + p.string() + "): " + tc.detail))
            << tc.what;
    }
}

// ---- every failure ----------------------------------------------------------------------

TEST(DatasetErrors, EveryMessageLeavesTheDatasetAsItWas) {
    // Each action runs on a fresh copy of one of these templates, chosen by the case's supervised
    // field.
    const zeb_dataset supervised_template = two_cube_dataset();
    const zeb_dataset unsupervised_template(two_scans(), -1.0f, true);
    // lp0 sets fs but not cutoff. bp0 sets both cutoffs but not fs. bad_savgol has a polyorder
    // equal to its window_length. bad_gate ends at 101, one past the 100 pooled samples.
    preprocess_params lp0;
    lp0.fs = 50.0;
    preprocess_params bp0;
    bp0.cutoff_low = 2.0;
    bp0.cutoff_high = 8.0;
    preprocess_params bad_mode;
    bad_mode.mode = "bogus";
    preprocess_params bad_savgol;
    bad_savgol.window_length = 3;
    bad_savgol.polyorder = 3;
    preprocess_params bad_gate;
    bad_gate.start = 90;
    bad_gate.end = 101;

    // Only the constructor's exception matters here, so the built dataset is discarded. These
    // cases ignore the dataset passed in.
    const auto build = [](std::vector<zeb_scan> v, std::optional<bool> flag) {
        zeb_dataset d(std::move(v), 0.0f, flag);
    };
    const std::string unsup = "This dataset is unsupervised. Labels are not available.";
    const std::string unlabeled_cube1 =
        "Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels.";

    const struct {
        const char* what;
        bool supervised;  // which dataset the action runs on
        std::function<void(zeb_dataset&)> action;
        const std::type_info& type;
        std::string message;
    } cases[] = {
        {"no scans", true, [&](zeb_dataset&) { build({}, std::nullopt); }, typeid(std::invalid_argument),
         "ZEBDataset must be initialized with at least one ZEBHandler."},
        {"empty labels", true,
         [&](zeb_dataset&) {
             std::vector<zeb_scan> v;
             // A default-constructed scan has no labels, which produces the empty-labels message
             // even with the flag set to true.
             v.emplace_back();
             build(std::move(v), true);
         },
         typeid(std::invalid_argument), "Labels array cannot be empty."},
        {"unlabeled cube", true,
         [&](zeb_dataset&) {
             std::vector<zeb_scan> v;
             v.push_back(make_scan(1, 2, 4, 1.0, {0, 1}, {}, 1));
             // An all -1 second cube with the flag false gives the supervised-but-unlabeled
             // message, naming cube 1.
             v.push_back(make_scan(1, 2, 4, 1.0, {-1, -1}, {}, 2));
             build(std::move(v), false);
         },
         typeid(std::invalid_argument), unlabeled_cube1},
        {"header says more samples", true,
         [&](zeb_dataset&) {
             std::vector<zeb_scan> v;
             v.push_back(make_scan(1, 2, 4, 1.0, {0, 1}, {}, 1));
             // The header now claims 5 samples while the data has 4 columns.
             v.back().header.scanlen = 5;
             build(std::move(v), std::nullopt);
         },
         typeid(std::invalid_argument), "Data mismatch with header."},
        {"header says more lines", true,
         [&](zeb_dataset&) {
             std::vector<zeb_scan> v;
             v.push_back(make_scan(1, 2, 4, 1.0, {0, 1}, {}, 1));
             // The header now claims 2 lines of 2 signals, which needs 4 rows, but the data has 2.
             v.back().header.nlines = 2;
             build(std::move(v), std::nullopt);
         },
         typeid(std::invalid_argument), "Data mismatch with header."},
        {"lp cutoff 0", true, [&](zeb_dataset& d) { d.preprocess("lp", lp0); }, typeid(std::invalid_argument),
         "'cutoff' and 'fs' are required for 'lp'."},
        {"bp fs 0", true, [&](zeb_dataset& d) { d.preprocess("bp", bp0); }, typeid(std::invalid_argument),
         "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."},
        {"LP", true, [&](zeb_dataset& d) { d.preprocess("LP", {}); }, typeid(std::invalid_argument),
         "Unknown preprocess strategy: LP"},
        {"lp blank", true, [&](zeb_dataset& d) { d.preprocess("lp ", {}); }, typeid(std::invalid_argument),
         "Unknown preprocess strategy: lp "},
        {"empty strategy", true, [&](zeb_dataset& d) { d.preprocess("", {}); }, typeid(std::invalid_argument),
         "Unknown preprocess strategy: "},
        {"normalize mode", true, [&](zeb_dataset& d) { d.preprocess("normalize", bad_mode); },
         typeid(std::invalid_argument), "Unknown normalization mode: bogus"},
        {"savgol order", true, [&](zeb_dataset& d) { d.preprocess("savgol", bad_savgol); },
         typeid(std::invalid_argument), "polyorder must be less than window_length."},
        {"gate range", true, [&](zeb_dataset& d) { d.preprocess("gate", bad_gate); }, typeid(std::invalid_argument),
         "Invalid gate range [90:101] for signal length 100."},
        {"cube -1", true, [&](zeb_dataset& d) { d.get_cube_X(-1); }, typeid(std::out_of_range),
         "cube index out of range"},
        {"cube 2", true, [&](zeb_dataset& d) { d.get_cube_X(2); }, typeid(std::out_of_range),
         "cube index out of range"},
        {"labels cube 2", true, [&](zeb_dataset& d) { d.get_cube_labels(2); }, typeid(std::out_of_range),
         "cube index out of range"},
        {"no Z", true, [&](zeb_dataset& d) { d.get_cube_Z(0); }, typeid(std::runtime_error),
         "Z has not been built yet."},
        {"no V", true, [&](zeb_dataset& d) { d.get_cube_V(0); }, typeid(std::runtime_error), "V has not been set."},
        {"no Z bad index", true, [&](zeb_dataset& d) { d.get_cube_Z(-1); }, typeid(std::runtime_error),
         "Z has not been built yet."},
        {"relabel unknown name", true,
         [&](zeb_dataset& d) {
             // "rust" is in neither name list, so relabel throws. The merged labels must stay as
             // they were.
             d.relabel({{tarvik::label_key{std::string("rust")}, tarvik::label_key{std::int64_t{0}}}});
         },
         typeid(std::out_of_range), "Label name not found: rust"},
        {"unsup get_cube_labels", false, [&](zeb_dataset& d) { d.get_cube_labels(-1); }, typeid(std::runtime_error),
         unsup},
        {"unsup num_classes", false, [&](zeb_dataset& d) { d.num_classes(); }, typeid(std::runtime_error), unsup},
        {"unsup class_distribution", false, [&](zeb_dataset& d) { d.class_distribution(); }, typeid(std::runtime_error),
         unsup},
        {"unsup to_binary", false, [&](zeb_dataset& d) { d.to_binary(std::int8_t{1}); }, typeid(std::runtime_error),
         unsup},
        {"unsup to_one_hot", false, [&](zeb_dataset& d) { d.to_one_hot(); }, typeid(std::runtime_error), unsup},
        {"unsup relabel", false, [&](zeb_dataset& d) { d.relabel({}); }, typeid(std::runtime_error), unsup},
        // Sources shorter than the cube tables place them: refused, nothing read past their end.
        {"short Z", true,
         [&](zeb_dataset& d) {
             // Cube 1 occupies rows 6..9, so a 7-row Z cannot supply it.
             d.Z = ramp(7, 2, 1.0f);
             d.get_cube_Z(1);
         },
         typeid(std::out_of_range), "cube 1 does not fit the rows of Z"},
        {"short V", true,
         [&](zeb_dataset& d) {
             // A 0-row V cannot supply any cube.
             d.V = ramp(0, 2, 1.0f);
             d.get_cube_V(0);
         },
         typeid(std::out_of_range), "cube 0 does not fit the rows of V"},
    };

    for (const auto& tc : cases) {
        const zeb_dataset& tmpl = tc.supervised ? supervised_template : unsupervised_template;
        // Every case works on its own deep copy, so one failure never leaks into the next case.
        zeb_dataset d = tmpl.copy();
        // Saving X's buffer address shows that a failed action did not replace X's storage, not
        // just that the values came back the same.
        const float* x_before = d.X.data();
        EXPECT_TRUE(expect_throws([&] { tc.action(d); }, tc.type, tc.message)) << tc.what;
        // Z and V are set by some actions themselves; everything else must be untouched.
        d.Z = tmpl.Z;
        d.V = tmpl.V;
        expect_same_dataset(d, tmpl);
        EXPECT_EQ(d.X.data(), x_before) << tc.what;
    }
}
