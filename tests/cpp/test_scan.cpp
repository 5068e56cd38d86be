// zeb_scan: building, the two file roads, copies and moves, loading, row
// access, time axes, labels and writing back.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <cstring>
#include <limits>

#include "h5zeb_test_util.hpp"
#include "io/h5zeb_scan.hpp"
#include "tarvik/h5zeb.hpp"
#include "tarvik/scan.hpp"

using namespace h5zeb_test;
using tarvik::array2d;
using tarvik::zeb_header;
using tarvik::zeb_labels;
using tarvik::zeb_scan;

using test_util::expect_same_scan;
using test_util::expect_throws;
using test_util::message_prefix;

namespace {

const std::string labels_msg = "Length of labels must match the number of scans (nlines * cols).";
const std::string starts_msg = "Length of starts must match the number of scans (nlines * cols).";

zeb_scan sample_scan() {
    sample s;
    return zeb_scan::from_data(std::move(s.data), std::move(s.header), std::move(s.starts), std::move(s.labels));
}

}  // namespace

TEST(Scan, DefaultScanIsEmptyAndLoaded) {
    zeb_scan s;
    EXPECT_EQ(s.n_signals(), 0u);
    EXPECT_EQ(s.data.rows, 0u);
    EXPECT_EQ(s.data.cols, 0u);
    EXPECT_TRUE(s.labels.labels.empty());
    EXPECT_TRUE(s.labels.label_names.empty());
    EXPECT_FALSE(s.starts);
    EXPECT_TRUE(s.path.empty());
    EXPECT_TRUE(s.loaded());
}

TEST(Scan, FromDataChecksTheInvariants) {
    zeb_header h;
    h.nlines = 2;
    h.scanspline = 3;
    h.scanlen = 100;
    // Two lines of three columns give six rows of 100 samples, matching scanlen 100; with no
    // labels given, from_data gives each of the six signals label -1 and a single name "healthy".
    const zeb_scan s = zeb_scan::from_data(array2d<std::int8_t>(6, 100), h, std::nullopt, std::nullopt);
    EXPECT_EQ(s.labels.labels, std::vector<std::int8_t>(6, -1));
    EXPECT_EQ(s.labels.label_names, std::vector<std::string>{"healthy"});
    EXPECT_TRUE(s.path.empty());
    EXPECT_FALSE(s.starts);
    EXPECT_TRUE(s.loaded());

    // Each case changes the header's grid and scan length, and can give labels or starts of the
    // wrong length; the zero counts below mean that vector is left out entirely.
    struct bad_case {
        const char* what;
        std::int64_t nlines, scanspline, scanlen;
        std::size_t labels;  // 0: none given
        std::size_t starts;  // 0: none given
        std::string message;
    };
    const std::string mismatch = "Data mismatch with header.";
    const std::vector<bad_case> cases = {
        {"three lines", 3, 3, 100, 0, 0, mismatch},
        {"scanlen 99", 2, 3, 99, 0, 0, mismatch},
        {"negative grid", -2, -3, 100, 0, 0, mismatch},
        {"negative scanlen", 2, 3, -100, 0, 0, mismatch},
        // 4611686018427387909 * 5534023222112865486 wraps to 6 in 64 bits.
        {"grid product overflows", 4611686018427387909, 5534023222112865486, 100, 0, 0, mismatch},
        {"five labels", 2, 3, 100, 5, 0, labels_msg},
        {"seven starts", 2, 3, 100, 0, 7, starts_msg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zeb_header bad = h;
        bad.nlines = c.nlines;
        bad.scanspline = c.scanspline;
        bad.scanlen = c.scanlen;
        std::optional<zeb_labels> labels;
        // Five labels of 0 with no names, one short of the six signals, so only the length check
        // can reject them.
        if (c.labels) labels = zeb_labels(std::vector<std::int8_t>(c.labels, 0), {});
        std::optional<std::vector<std::int32_t>> starts;
        if (c.starts) starts = std::vector<std::int32_t>(c.starts, 0);
        EXPECT_TRUE(expect_throws<std::invalid_argument>(
            [&] { zeb_scan::from_data(array2d<std::int8_t>(6, 100), bad, starts, labels); }, c.message));
    }

    // Zero lines and zero rows agree with each other, but the label vector would then be empty,
    // and that is refused with its own message.
    zeb_header empty = h;
    empty.nlines = 0;
    EXPECT_TRUE(expect_throws<std::invalid_argument>(
        [&] { zeb_scan::from_data(array2d<std::int8_t>(0, 100), empty, std::nullopt, std::nullopt); },
        "Labels array cannot be empty."));
}

TEST(Scan, EagerAndLazyRoadsGiveTheSameScan) {
    temp_dir tmp;
    // The upper-case extension is accepted, so the extension check ignores case; the rejected
    // names below show it still needs exactly .h5zeb.
    const auto p = tmp / "scan.H5ZEB";
    sample().write(p);

    const zeb_scan eager = zeb_scan::from_file(p, false);
    EXPECT_TRUE(eager.loaded());
    EXPECT_EQ(eager.path, p.string());

    // The lazy road reads the header, labels and starts at once; n_signals comes from the recorded
    // extents while data.rows stays 0 until load().
    zeb_scan lazy(p.string(), true);
    EXPECT_FALSE(lazy.loaded());
    EXPECT_EQ(lazy.n_signals(), 6u);
    EXPECT_EQ(lazy.data.rows, 0u);
    EXPECT_EQ(lazy.header, eager.header);
    EXPECT_EQ(lazy.labels.labels, eager.labels.labels);
    EXPECT_EQ(lazy.starts, eager.starts);
    EXPECT_EQ(lazy.time(1), eager.time(1));
    lazy.load();
    EXPECT_TRUE(lazy.loaded());
    EXPECT_EQ(lazy.n_signals(), 6u);
    expect_same_scan(lazy, eager);
    lazy.load();  // nothing pending: no effect
    expect_same_scan(lazy, eager);

    // These names fail on their extension with invalid_argument before any file is opened, on both
    // roads; a missing file with the right extension instead fails later with the reader's
    // runtime_error.
    for (const char* name : {"scan.h5zebd", "scan", "missing.txt"}) {
        const auto q = tmp / name;
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { zeb_scan::from_file(q, true); },
                                                         "File format not supported: " + q.string()));
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { zeb_scan(q.string(), false); },
                                                         "File format not supported: " + q.string()));
    }
    const auto missing = tmp / "missing.h5zeb";
    EXPECT_TRUE(expect_throws<std::runtime_error>([&] { zeb_scan::from_file(missing, true); },
                                                  message_prefix{"read_h5zeb_lazy(" + missing.string() + "): "}));
}

TEST(Scan, CopiesLoadTheSourceAndMovesCarryTheLazySource) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);
    const zeb_scan eager = zeb_scan::from_file(p, false);

    zeb_scan a = zeb_scan::from_file(p, true);
    // Copying a lazy scan first loads the source itself, so a reports loaded and both a and b hold
    // the full signals.
    const zeb_scan b(a);
    EXPECT_TRUE(a.loaded());
    EXPECT_TRUE(b.loaded());
    expect_same_scan(a, eager);
    expect_same_scan(b, eager);

    zeb_scan c = zeb_scan::from_file(p, true);
    const zeb_scan d = c.copy();
    EXPECT_TRUE(c.loaded());
    expect_same_scan(d, eager);

    zeb_scan e = zeb_scan::from_file(p, true);
    // A move hands the pending file to the target; the moved-from scan has nothing pending and so
    // reports loaded.
    zeb_scan f(std::move(e));
    EXPECT_FALSE(f.loaded());
    EXPECT_TRUE(e.loaded());
    EXPECT_EQ(f.n_signals(), 6u);

    zeb_scan g = sample_scan();
    g = std::move(f);
    EXPECT_FALSE(g.loaded());
    EXPECT_TRUE(f.loaded());
    EXPECT_EQ(g.path, p.string());
    // Self move-assignment must keep the pending source; the load that follows proves the file is
    // still usable.
    auto& self = g;
    g = std::move(self);
    EXPECT_FALSE(g.loaded());
    g.load();
    expect_same_scan(g, eager);

    // Move-assigning over a lazy scan closes its file: it can be replaced at once.
    zeb_scan h = zeb_scan::from_file(p, true);
    h = sample_scan();
    EXPECT_TRUE(h.loaded());
}

TEST(Scan, AssignCopiesIntoThisScanAndIsAllOrNothing) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);
    const zeb_scan eager = zeb_scan::from_file(p, false);

    zeb_scan self_target = zeb_scan::from_file(p, true);
    // Assigning a scan to itself does nothing, not even a load.
    self_target.assign(self_target);
    EXPECT_FALSE(self_target.loaded());

    zeb_scan lazy_other = zeb_scan::from_file(p, true);
    // assign loads the other scan before copying from it, so lazy_other also ends up loaded.
    zeb_scan target = zeb_scan::from_file(p, true);  // its own source is dropped
    target.assign(lazy_other);
    EXPECT_TRUE(lazy_other.loaded());
    EXPECT_TRUE(target.loaded());
    expect_same_scan(target, eager);

    zeb_scan copy_assigned;
    copy_assigned = eager;
    expect_same_scan(copy_assigned, eager);

    // A source whose load fails leaves the target as it was.
    zeb_scan broken = zeb_scan::from_file(p, true);
    // With the recorded rows set to 5 against the dataset's 6, loading broken fails; the target
    // must show no partial change, so the source is loaded before the target is touched.
    broken.lazy->rows = 5;  // no longer what the dataset holds
    zeb_scan kept = sample_scan();
    const zeb_scan before = kept;
    EXPECT_THROW(kept.assign(broken), std::runtime_error);
    expect_same_scan(kept, before);
    EXPECT_FALSE(broken.loaded());
}

TEST(Scan, LoadChecksTheRecordedExtentsAndFailsWithoutChange) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);
    // One case with the wrong row count and one with the wrong column count; two attempts each
    // show that a failed load leaves the source pending and fails the same way again.
    for (auto [rows, cols] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 100}, {6, 101}}) {
        zeb_scan s = zeb_scan::from_file(p, true);
        s.lazy->rows = rows;
        s.lazy->cols = cols;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_TRUE(expect_throws<std::runtime_error>(
                [&] { s.load(); }, "load(" + p.string() + "): 'data' dataset changed since the file was opened"));
            EXPECT_FALSE(s.loaded());
            EXPECT_EQ(s.data.rows, 0u);
        }
        // Row access loads first, so it raises the same load failure instead of indexing empty
        // data.
        EXPECT_THROW(s.scan(0), std::runtime_error);
        EXPECT_FALSE(s.loaded());
    }
}

TEST(Scan, RowAccessStaysInsideTheMatrix) {
    zeb_scan s = sample_scan();
    const sample ref;
    for (std::uint64_t i = 0; i < 6; ++i) {
        const auto row = s.scan(i);
        ASSERT_EQ(row.size(), 100u);
        EXPECT_EQ(0, std::memcmp(row.data(), ref.data.row(i), 100));
        // Grid access maps (line, col) to row line * 3 + col, so for i = 5 it asks for (1, 2) and
        // must give the very same row.
        EXPECT_EQ(s.scan(i / 3, i % 3).data(), row.data());
    }
    const std::string oor = "scan index out of range";
    EXPECT_TRUE(expect_throws<std::out_of_range>([&] { s.scan(6); }, oor));
    EXPECT_TRUE(expect_throws<std::out_of_range>([&] { s.scan(2, 0); }, oor));
    EXPECT_TRUE(expect_throws<std::out_of_range>([&] { s.scan(0, 3); }, oor));
    // A header changed after building does not lead outside the signals.
    s.header.nlines = 5;
    // Row bounds are checked against the six stored signals, not the header: (0, 5) maps to row 5
    // and is returned, while (0, 6) would be row 6, past the last signal.
    s.header.scanspline = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(expect_throws<std::out_of_range>([&] { s.scan(2, 0); }, oor));
    EXPECT_TRUE(expect_throws<std::out_of_range>([&] { s.scan(0, 6); }, oor));
    EXPECT_EQ(s.scan(0, 5).data(), s.data.row(5));

    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);
    zeb_scan lazy = zeb_scan::from_file(p, true);
    // Grid access on a lazy scan loads it; (1, 2) is row 1 * 3 + 2 = 5.
    EXPECT_EQ(0, std::memcmp(lazy.scan(1, 2).data(), ref.data.row(5), 100));
    EXPECT_TRUE(lazy.loaded());
}

TEST(Scan, TimeAxisFollowsTheStartIndices) {
    zeb_header h;
    h.nlines = 1;
    h.scanspline = 3;
    h.scanlen = 3;
    h.samplerate = 1000.0;
    // Scan length 3 gives the base axis {0, 1, 2}; the starts 5, -1 and 0 belong to signals 0, 1
    // and 2.
    zeb_scan s = zeb_scan::from_data(array2d<std::int8_t>(3, 3), h, std::vector<std::int32_t>{5, -1, 0}, std::nullopt);
    const std::vector<double> base = {0, 1, 2};
    EXPECT_EQ(s.time(std::nullopt), base);
    // Start 5 shifts the axis by 5, while the starts -1 and 0 both give the unshifted axis.
    EXPECT_EQ(s.time(0), (std::vector<double>{5, 6, 7}));
    EXPECT_EQ(s.time(1), base);
    EXPECT_EQ(s.time(2), base);
    // Index 3 is past the three signals and is refused while starts are present.
    EXPECT_TRUE(expect_throws<std::out_of_range>([&] { s.time(3); }, "scan index out of range"));
    s.starts.reset();
    // Without starts the index is not checked: even 99 returns the base axis.
    EXPECT_EQ(s.time(99), base);
}

// Each failing call below must leave both labels and names as they were, so set_labels validates
// everything before it replaces anything.
TEST(Scan, SetLabelsChecksBeforeReplacing) {
    zeb_scan s = sample_scan();
    const zeb_labels before = s.labels;
    const auto unchanged = [&] {
        EXPECT_EQ(s.labels.labels, before.labels);
        EXPECT_EQ(s.labels.label_names, before.label_names);
    };
    EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { s.set_labels({0, 0, 0}, {}); }, labels_msg));
    unchanged();
    EXPECT_TRUE(expect_throws<std::invalid_argument>(
        [&] {
            s.set_labels({0, 2, 0, 0, 0, 0}, {"healthy"});
        },
        "Length of label_names must be greater than the maximum label index."));
    unchanged();
    EXPECT_TRUE(expect_throws<std::invalid_argument>(
        [&] {
            // The largest label here is -2, yet this all-negative set is still refused with the
            // name-count message, so -1 is the only negative label accepted.
            s.set_labels({-2, -2, -2, -2, -3, -2}, {"healthy"});
        },
        "Length of label_names must be greater than the maximum label index."));
    unchanged();
    EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { s.set_labels({}, {}); }, "Labels array cannot be empty."));
    unchanged();
    EXPECT_TRUE(expect_throws<std::invalid_argument>(
        [&] {
            // Repeated names are refused even though the label count and the largest index are
            // valid.
            s.set_labels({0, 1, 0, 0, 0, 0}, {"healthy", "a", "a"});
        },
        "Duplicate label name found: a"));
    unchanged();

    s.set_labels({-1, -1, -1, -1, -1, -1}, {"healthy"});
    EXPECT_EQ(s.labels.labels, std::vector<std::int8_t>(6, -1));
    // An empty name list skips the name-count check, so labels 0 and 1 are accepted with no names.
    s.set_labels({0, 1, 1, 0, 1, 0}, {});
    EXPECT_TRUE(s.labels.label_names.empty());

    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);
    zeb_scan lazy = zeb_scan::from_file(p, true);
    // Setting labels on a lazy scan loads it first.
    lazy.set_labels({0, 0, 0, 0, 0, 1}, {"healthy", "x"});
    EXPECT_TRUE(lazy.loaded());
    EXPECT_EQ(lazy.labels.labels.back(), 1);
}

TEST(Scan, ToH5zebLoadsChecksTheExtensionAndWritesBack) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);

    zeb_scan lazy = zeb_scan::from_file(p, true);
    // The bad extension is rejected after the scan was loaded, and no output file is created.
    EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { lazy.to_h5zeb(tmp / "out.txt"); },
                                                     "Output path must end with .h5zeb"));
    EXPECT_TRUE(lazy.loaded());
    EXPECT_FALSE(std::filesystem::exists(tmp / "out.txt"));

    const auto upper = tmp / "out.H5ZEB";
    lazy.to_h5zeb(upper);
    zeb_scan again = zeb_scan::from_file(upper, false);
    // The path differs only because again was read from the copy; matching it lets everything else
    // be compared.
    again.path = lazy.path;
    expect_same_scan(again, lazy);

    // Back to the file it was opened from, while still lazy.
    zeb_scan source = zeb_scan::from_file(p, true);
    source.header.cellid = "rewritten";
    // A lazy scan can write over the file it was opened from; the new header value is then read
    // back from disk.
    source.to_h5zeb(p);
    EXPECT_EQ(zeb_scan::from_file(p, false).header.cellid, "rewritten");

    // Another scan still reading the old file keeps its signals.
    zeb_scan reader = zeb_scan::from_file(p, true);
    zeb_scan writer = zeb_scan::from_file(p, false);
    writer.data.storage[0] = 99;
    writer.to_h5zeb(p);
    // The reader opened the file before the overwrite and still loads the original first sample,
    // while a fresh read sees 99.
    reader.load();
    EXPECT_EQ(reader.data.storage[0], sample().data.storage[0]);
    EXPECT_EQ(zeb_scan::from_file(p, false).data.storage[0], 99);
    EXPECT_EQ(tmp.entries().size(), 2u);  // scan.h5zeb and out.H5ZEB, no temporaries
}
