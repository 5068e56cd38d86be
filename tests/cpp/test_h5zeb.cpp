// The .h5zeb file: round trips, the layout as HDF5 sees it, the header
// attribute rules, the writer's safety, and broken files on every road.
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "h5zeb_test_util.hpp"
#include "io/h5_layout.hpp"
#include "io/h5zeb_scan.hpp"
#include "tarvik/h5zeb.hpp"
#include "tarvik/scan.hpp"
#include "test_util.hpp"

using namespace h5zeb_test;
using tarvik::array2d;
using tarvik::zeb_header;
using tarvik::zeb_labels;
using test_util::expect_throws;
using test_util::message_prefix;

namespace {

// The name of the i-th made-up extra attribute.  Appended rather than written
// "k" + std::to_string(i), on which GCC 12 warns falsely (-Wrestrict).
std::string extra_key(int i) { return std::string("k").append(std::to_string(i)); }

// The header as a reader returns it: an extra bool comes back as the int64 0 or 1.
zeb_header as_read_back(zeb_header h) {
    // Replaces each bool extra with the int64 0 or 1 and leaves every other value as it is, so a
    // header written with b_flag true compares equal to what the readers return; a later line
    // confirms the read value is 1.
    for (auto& [key, value] : h.extra)
        if (const bool* b = std::get_if<bool>(&value)) value = std::int64_t{*b ? 1 : 0};
    return h;
}

// Stops at the first difference in shape, before memcmp could read past the smaller buffer;
// a.size() counts bytes only because the elements are int8, so the sample's 6 x 100 compares 600
// bytes.
void expect_same_data(const array2d<std::int8_t>& a, const array2d<std::int8_t>& b) {
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.cols, b.cols);
    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size()));
}

// Uses HDF5's DataType equality, which compares the types themselves rather than their handles, so
// a type read from a file can be matched against a predefined native type.
bool same_type(const H5::DataType& t, const H5::PredType& p) { return t == p; }

}  // namespace

// ---- round trips ----------------------------------------------------------------

TEST(H5zeb, RoundTripOfEveryFieldOnAllThreeReaders) {
    temp_dir tmp;
    const sample s;
    const auto p = tmp / "scan.h5zeb";
    // The sample carries b_flag, d_real, s_text and z_int as extras, as the layout test lists them
    // in the file.
    s.write(p);

    // The eager reader returns the data, header, labels and starts together in one value.
    const tarvik::h5zeb_contents c = tarvik::read_h5zeb(p);
    expect_same_data(c.data, s.data);
    // The sample's bool extra is stored as a uint8 attribute and comes back as int64, so the
    // expected header is converted first.
    EXPECT_EQ(c.header, as_read_back(s.header));
    EXPECT_EQ(std::get<std::int64_t>(c.header.extra.at("b_flag")), 1);
    EXPECT_EQ(c.labels.labels, s.labels.labels);
    EXPECT_EQ(c.labels.label_names, s.labels.label_names);
    EXPECT_EQ(c.starts, s.starts);

    // The lazy reader returns the header, labels and starts at once, but for the signals only
    // their shape and an open dataset handle.
    tarvik::h5zeb_lazy_contents l = tarvik::read_h5zeb_lazy(p);
    EXPECT_EQ(l.header, c.header);
    EXPECT_EQ(l.labels.labels, s.labels.labels);
    EXPECT_EQ(l.labels.label_names, s.labels.label_names);
    EXPECT_EQ(l.starts, s.starts);
    ASSERT_TRUE(l.lazy);
    // 6 rows of 100 samples is the sample's shape, relied on throughout this file.
    EXPECT_EQ(l.lazy->rows, 6u);
    EXPECT_EQ(l.lazy->cols, 100u);
    // The dataset handle stays usable after the reader returned.
    array2d<std::int8_t> through_source(6, 100);
    // Reading through the handle after read_h5zeb_lazy has returned shows the lazy result keeps
    // the file open for as long as it lives.
    l.lazy->file->dataset.read(through_source.data(), H5::PredType::NATIVE_INT8);
    expect_same_data(through_source, s.data);

    // Rows 2 to 4 are 3 rows of 100 int8, hence the 300-byte comparison starting at row 2 of the
    // sample.
    const auto rows = tarvik::read_h5zeb_rows(p, 2, 3);
    ASSERT_EQ(rows.rows, 3u);
    ASSERT_EQ(rows.cols, 100u);
    EXPECT_EQ(0, std::memcmp(rows.data(), s.data.row(2), 300));
}

TEST(H5zeb, RowReaderRangeChecksDoNotWrap) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);
    // Rows 4 and 5 end exactly at the last row; start 6 with count 0 is an empty read at the end
    // that still reports 100 columns.
    EXPECT_EQ(tarvik::read_h5zeb_rows(p, 4, 2).rows, 2u);
    const auto none = tarvik::read_h5zeb_rows(p, 6, 0);
    EXPECT_EQ(none.rows, 0u);
    EXPECT_EQ(none.cols, 100u);
    // 5 + 2 and 7 + 0 pass the end; with max, start + count wraps in uint64 (max + 2 is 1), so a
    // bound check on the plain sum would accept it, and every pair must still give the same
    // message.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (auto [start, count] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 2}, {7, 0}, {max, 2}, {2, max}, {max, max}}) {
        // The streamed start and count name the failing pair in the test output.
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::read_h5zeb_rows(p, start, count); },
                                                         "read_h5zeb_rows: range out of bounds"))
            << start << " " << count;
    }
    // No extension check on this road.
    const auto other = tmp / "scan.bin";
    sample().write(p);
    // The same bytes under a .bin name: the row reader opens them, while the other readers accept
    // only the .h5zeb extension (see the extension test).
    std::filesystem::copy_file(p, other);
    EXPECT_EQ(tarvik::read_h5zeb_rows(other, 0, 6).rows, 6u);
}

TEST(H5zeb, EmptyLabelsAndStartsAndAbsentStarts) {
    temp_dir tmp;
    sample s;
    const auto p = tmp / "scan.h5zeb";
    // An empty zeb_labels and a present but empty starts vector: the writer stores zero-length
    // datasets rather than leaving them out.
    tarvik::write_h5zeb(p, s.data, s.header, zeb_labels(), std::vector<std::int32_t>{});
    {
        H5::H5File f(p.string(), H5F_ACC_RDONLY);
        // Zero-length labels and starts are contiguous and unfiltered, unlike the six-element ones
        // of the layout test, which are chunked and deflated.
        for (const char* name : {"labels", "starts"}) {
            const H5::DataSet ds = f.openDataSet(name);
            EXPECT_EQ(dims_of(ds), std::vector<hsize_t>{0}) << name;
            EXPECT_EQ(storage_of(ds).layout, H5D_CONTIGUOUS) << name;
            EXPECT_TRUE(storage_of(ds).filters.empty()) << name;
        }
        const H5::DataSet names = f.openDataSet("label_names");
        EXPECT_EQ(dims_of(names), std::vector<hsize_t>{0});
        // With no names at all, the fixed string type still has a size of 1.
        EXPECT_EQ(names.getStrType().getSize(), 1u);
        EXPECT_EQ(storage_of(names).layout, H5D_CONTIGUOUS);
    }
    // Reading fills in what was left empty: one -1 label per signal and the single name "healthy",
    // while starts stays present but empty.
    const auto c = tarvik::read_h5zeb(p);
    EXPECT_EQ(c.labels.labels, std::vector<std::int8_t>(6, -1));
    EXPECT_EQ(c.labels.label_names, std::vector<std::string>{"healthy"});
    ASSERT_TRUE(c.starts.has_value());
    EXPECT_TRUE(c.starts->empty());

    // std::nullopt for starts writes no dataset at all, and both readers return an absent
    // optional, so absent and empty stay distinct.
    tarvik::write_h5zeb(p, s.data, s.header, s.labels, std::nullopt);
    EXPECT_FALSE(H5::H5File(p.string(), H5F_ACC_RDONLY).nameExists("starts"));
    EXPECT_FALSE(tarvik::read_h5zeb(p).starts.has_value());
    EXPECT_FALSE(tarvik::read_h5zeb_lazy(p).starts.has_value());
}

// ---- layout ------------------------------------------------------------------------

TEST(H5zeb, LayoutAsHdf5SeesIt) {
    temp_dir tmp;
    sample s;
    // Three names of 7, 5 and 5 bytes set the fixed string size checked below.
    s.labels.label_names = {"healthy", "crack", "voids"};
    const auto p = tmp / "scan.h5zeb";
    s.write(p);
    H5::H5File f(p.string(), H5F_ACC_RDONLY);

    std::vector<std::string> objects;
    // getObjnameByIdx goes by name order, so the expected list is alphabetical whatever order the
    // writer used.
    for (hsize_t i = 0; i < f.getNumObjs(); ++i) objects.push_back(f.getObjnameByIdx(i));
    EXPECT_EQ(objects, (std::vector<std::string>{"data", "header", "label_names", "labels", "starts"}));

    const H5::DataSet data = f.openDataSet("data");
    EXPECT_TRUE(same_type(data.getDataType(), H5::PredType::NATIVE_INT8));
    EXPECT_EQ(dims_of(data), (std::vector<hsize_t>{6, 100}));
    // The six rows of 100 bytes fit one chunk under the 1 MiB rule tested below, so the chunk
    // shape equals the extent; the filter list must equal deflate3.
    EXPECT_EQ(storage_of(data).layout, H5D_CHUNKED);
    EXPECT_EQ(storage_of(data).chunk, (std::vector<hsize_t>{6, 100}));
    EXPECT_EQ(storage_of(data).filters, deflate3);

    // labels and starts share one layout: one value per signal in a single chunk of 6, compressed,
    // with int8 and int32 elements.
    for (auto [name, type] :
         {std::pair{"labels", H5::PredType::NATIVE_INT8}, std::pair{"starts", H5::PredType::NATIVE_INT32}}) {
        const H5::DataSet ds = f.openDataSet(name);
        EXPECT_TRUE(same_type(ds.getDataType(), type)) << name;
        EXPECT_EQ(dims_of(ds), std::vector<hsize_t>{6}) << name;
        EXPECT_EQ(storage_of(ds).chunk, std::vector<hsize_t>{6}) << name;
        EXPECT_EQ(storage_of(ds).filters, deflate3) << name;
    }

    const H5::DataSet names = f.openDataSet("label_names");
    const H5::StrType st = names.getStrType();
    // Fixed-length ASCII strings sized to the longest name: "healthy" fills all 7 bytes with no
    // terminator despite NULLTERM padding, while "crack" and "voids" get two zero bytes each.
    EXPECT_FALSE(st.isVariableStr());
    EXPECT_EQ(st.getSize(), 7u);
    EXPECT_EQ(st.getCset(), H5T_CSET_ASCII);
    EXPECT_EQ(st.getStrpad(), H5T_STR_NULLTERM);
    EXPECT_EQ(dims_of(names), std::vector<hsize_t>{3});
    // Each name is a chunk of its own.
    EXPECT_EQ(storage_of(names).chunk, std::vector<hsize_t>{1});
    EXPECT_EQ(storage_of(names).filters, deflate3);
    // 21 bytes is 3 names x 7; reading with the file's own string type returns the padded bytes,
    // which the expected literal spells out with embedded zeros.
    std::string raw(21, 'x');
    names.read(raw.data(), st);
    EXPECT_EQ(raw, std::string("healthycrack\0\0voids\0\0", 21));

    const H5::Group g = f.openGroup("header");
    // The 13 fixed fields first, then the four extras in key order; nullptr marks a
    // variable-length UTF-8 string.
    const std::vector<std::pair<std::string, const H5::PredType*>> expected = {
        {"scanspline", &H5::PredType::NATIVE_INT64},
        {"nlines", &H5::PredType::NATIVE_INT64},
        {"interpolated", &H5::PredType::NATIVE_UINT8},
        {"scanlen", &H5::PredType::NATIVE_INT64},
        {"samplerate", &H5::PredType::NATIVE_DOUBLE},
        {"tzero", &H5::PredType::NATIVE_INT64},
        {"quality", &H5::PredType::NATIVE_UINT8},
        {"resolution", &H5::PredType::NATIVE_DOUBLE},
        {"mode", nullptr},
        {"transducer_in", nullptr},
        {"transducer_through", nullptr},
        {"cellid", nullptr},
        {"downsample_factor", &H5::PredType::NATIVE_INT64},
        {"b_flag", &H5::PredType::NATIVE_UINT8},
        {"d_real", &H5::PredType::NATIVE_DOUBLE},
        {"s_text", nullptr},
        {"z_int", &H5::PredType::NATIVE_INT64}};
    // 17 attributes: the 13 fixed fields and the sample's 4 extras, nothing more.
    ASSERT_EQ(g.getNumAttrs(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The expected list is not alphabetical, so it pins the order in which the writer creates
        // the attributes.
        const H5::Attribute a = g.openAttribute(static_cast<unsigned>(i));  // creation order
        EXPECT_EQ(a.getName(), expected[i].first);
        // Every header attribute is scalar, number and string alike.
        EXPECT_EQ(a.getSpace().getSimpleExtentType(), H5S_SCALAR) << expected[i].first;
        if (expected[i].second) {
            EXPECT_TRUE(same_type(a.getDataType(), *expected[i].second)) << expected[i].first;
        } else {
            const H5::StrType t = a.getStrType();
            EXPECT_TRUE(t.isVariableStr()) << expected[i].first;
            EXPECT_EQ(t.getCset(), H5T_CSET_UTF8) << expected[i].first;
            EXPECT_EQ(t.getStrpad(), H5T_STR_NULLTERM) << expected[i].first;
        }
    }
    // 7 is a starting value that cannot be mistaken for 0 or 1; both bools, the fixed interpolated
    // and the extra b_flag, are stored as the uint8 1.
    std::uint8_t flag = 7;
    g.openAttribute("interpolated").read(H5::PredType::NATIVE_UINT8, &flag);
    EXPECT_EQ(flag, 1);
    g.openAttribute("b_flag").read(H5::PredType::NATIVE_UINT8, &flag);
    EXPECT_EQ(flag, 1);
}

TEST(H5zeb, ChunkRowsHoldWholeRowsOfAtMostOneMebibyte) {
    using tarvik::matrix_chunk_rows;
    // 1 MiB is 1048576 bytes; 1048576 / 2000 rounds down to 524 whole rows of int8.
    EXPECT_EQ(matrix_chunk_rows(10000, 2000, 1), 524u);
    // The result is capped at the row count: all 100 rows fit, so they make one chunk.
    EXPECT_EQ(matrix_chunk_rows(100, 2000, 1), 100u);
    // A row of exactly 1 MiB gives one row per chunk, and a row over the limit still gives 1,
    // never 0.
    EXPECT_EQ(matrix_chunk_rows(3, 1048576, 1), 1u);
    EXPECT_EQ(matrix_chunk_rows(3, 1048577, 1), 1u);
    // Rows of 524288 bytes: two make exactly 1 MiB.
    EXPECT_EQ(matrix_chunk_rows(3, 524288, 1), 2u);
    // Zero rows or zero columns still yield 1, since HDF5 takes no chunk dimension of 0.
    EXPECT_EQ(matrix_chunk_rows(0, 2000, 1), 1u);
    EXPECT_EQ(matrix_chunk_rows(5, 0, 1), 1u);
    // With 4-byte elements a row is 8000 bytes, and 1048576 / 8000 rounds down to 131; 50 rows fit
    // whole.
    EXPECT_EQ(matrix_chunk_rows(10000, 2000, 4), 131u);
    EXPECT_EQ(matrix_chunk_rows(50, 2000, 4), 50u);
    // 262144 x 4 is exactly 1 MiB, so one row per chunk; one element more goes over the limit and
    // still gives 1.
    EXPECT_EQ(matrix_chunk_rows(10, 262144, 4), 1u);
    EXPECT_EQ(matrix_chunk_rows(10, 262145, 4), 1u);

    // The rule as written: 600 x 2000 goes in chunks of 524 rows; an empty
    // matrix still gets a chunked, compressed dataset.
    temp_dir tmp;
    zeb_header h;
    const auto p = tmp / "big.h5zeb";
    // 600 zero rows of 2000 int8, with an unlabeled label for each of the 600.
    tarvik::write_h5zeb(p, array2d<std::int8_t>(600, 2000), h, zeb_labels::create_unlabeled(600), std::nullopt);
    tarvik::write_h5zeb(tmp / "empty.h5zeb", array2d<std::int8_t>(0, 2000), h, zeb_labels(), std::nullopt);
    const H5::DataSet big = H5::H5File(p.string(), H5F_ACC_RDONLY).openDataSet("data");
    // 600 > 524, so chunks are 524 x 2000 and the last chunk holds the remaining 76 rows.
    EXPECT_EQ(storage_of(big).chunk, (std::vector<hsize_t>{524, 2000}));
    const H5::DataSet empty = H5::H5File((tmp / "empty.h5zeb").string(), H5F_ACC_RDONLY).openDataSet("data");
    EXPECT_EQ(dims_of(empty), (std::vector<hsize_t>{0, 2000}));
    // An extent of zero rows takes the chunk shape 1 x 2000, matching matrix_chunk_rows(0, 2000,
    // 1).
    EXPECT_EQ(storage_of(empty).chunk, (std::vector<hsize_t>{1, 2000}));
    EXPECT_EQ(storage_of(empty).filters, deflate3);

    // Signals of no samples have no chunk shape (a zero extent): contiguous and
    // empty, and they read back.
    h.nlines = 6;
    h.scanspline = 1;
    const auto none = tmp / "none.h5zeb";
    // Zero columns give no valid chunk shape, so the writer stores a contiguous dataset with no
    // filters.
    tarvik::write_h5zeb(none, array2d<std::int8_t>(6, 0), h, zeb_labels::create_unlabeled(6),
                        std::vector<std::int32_t>(6, -1));
    {
        const H5::DataSet ds = H5::H5File(none.string(), H5F_ACC_RDONLY).openDataSet("data");
        EXPECT_EQ(dims_of(ds), (std::vector<hsize_t>{6, 0}));
        EXPECT_EQ(storage_of(ds).layout, H5D_CONTIGUOUS);
        EXPECT_TRUE(storage_of(ds).filters.empty());
    }
    // The eager, lazy and row readers must all cope with the zero-width shape.
    const tarvik::h5zeb_contents back = tarvik::read_h5zeb(none);
    EXPECT_EQ(back.data.rows, 6u);
    EXPECT_EQ(back.data.cols, 0u);
    EXPECT_EQ(back.labels.labels, std::vector<std::int8_t>(6, -1));
    EXPECT_EQ(tarvik::read_h5zeb_lazy(none).lazy->cols, 0u);
    // Rows 2 to 4 of a width-0 matrix: 3 rows and no bytes.
    EXPECT_EQ(tarvik::read_h5zeb_rows(none, 2, 3).rows, 3u);
}

// A row whose byte count does not fit in 64 bits is larger than a chunk, not a
// wrapped small count (2^62 x 4 would wrap to 0, 2^62 + 1 x 4 to 4).
TEST(H5zeb, ChunkRowsOfRowsBeyondSixtyFourBitsAreOne) {
    using tarvik::matrix_chunk_rows;
    // quarter is 2^62: times 4 that is 2^64, which wraps to 0 in uint64, and (2^62 + 1) x 4 wraps
    // to 4; a wrapped product would look like a tiny row and allow many rows per chunk.
    const std::uint64_t quarter = std::uint64_t{1} << 62;
    EXPECT_EQ(matrix_chunk_rows(10, quarter, 4), 1u);
    EXPECT_EQ(matrix_chunk_rows(10, quarter + 1, 4), 1u);
    // UINT64_MAX elements of 8 bytes need far more than 64 bits; the result is still one row.
    EXPECT_EQ(matrix_chunk_rows(10, UINT64_MAX, 8), 1u);
}

// ---- header attributes -----------------------------------------------------------------

namespace {

// The value is written with the memory type mem (the file type unless given).
template <typename T>
void put_attribute(const H5::Group& g, const std::string& name, const H5::DataType& type, const T& value,
                   const H5::DataType* mem = nullptr) {
    // Removing first lets a case replace an attribute the sample already wrote, possibly with
    // another type, because HDF5 refuses to create an attribute under a name already taken.
    if (g.attrExists(name)) g.removeAttr(name);
    H5::Attribute a = g.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    // With mem given, HDF5 converts the value from that memory type to the file type, so a native
    // uint32 can land in a big-endian attribute.
    a.write(mem ? *mem : type, &value);
}

void put_fixed_string(const H5::Group& g, const std::string& name, const std::string& bytes) {
    if (g.attrExists(name)) g.removeAttr(name);
    // A fixed-length string of exactly bytes.size() bytes, written as given, so embedded and
    // trailing zeros reach the file.
    H5::StrType t(H5::PredType::C_S1, bytes.size());
    H5::Attribute a = g.createAttribute(name, t, H5::DataSpace(H5S_SCALAR));
    a.write(t, bytes.data());
}

void put_vlen_string(const H5::Group& g, const std::string& name, const char* text) {
    if (g.attrExists(name)) g.removeAttr(name);
    // Written with the library's own writer, so the attribute has the string type the header
    // writer uses.
    tarvik::write_string_attribute(g, name, text);
}

}  // namespace

TEST(H5zeb, HeaderAttributesAreMappedByName) {
    // Each case edits header attributes of a freshly written sample and states what both readers
    // must make of them; only the touched fields are checked.
    struct attribute_case {
        const char* what;
        std::function<void(const H5::Group&)> edit;
        std::function<void(const zeb_header&)> check;
    };
    using H5::PredType;
    // Unedited fields keep the sample's values, such as nlines 2.
    const std::vector<attribute_case> cases = {
        {"string scanlen gives 0", [](const H5::Group& g) { put_vlen_string(g, "scanlen", "100"); },
         [](const zeb_header& h) { EXPECT_EQ(h.scanlen, 0); }},
        {"string downsample_factor gives 0", [](const H5::Group& g) { put_vlen_string(g, "downsample_factor", "2"); },
         [](const zeb_header& h) { EXPECT_EQ(h.downsample_factor, 0); }},
        {"double flags truncate toward zero",
         [](const H5::Group& g) {
             // 0.5 truncates to 0 (false) and -1.5 to -1, which is nonzero and so true.
             put_attribute(g, "quality", PredType::NATIVE_DOUBLE, 0.5);
             put_attribute(g, "interpolated", PredType::NATIVE_DOUBLE, -1.5);
         },
         [](const zeb_header& h) {
             EXPECT_FALSE(h.quality);
             EXPECT_TRUE(h.interpolated);
         }},
        {"double integers truncate toward zero",
         [](const H5::Group& g) {
             // -7.9 truncates toward zero to -7, not down to -8; the float 4.5 gives 4.
             put_attribute(g, "tzero", PredType::NATIVE_DOUBLE, -7.9);
             put_attribute(g, "downsample_factor", PredType::NATIVE_FLOAT, 4.5f);
         },
         [](const zeb_header& h) {
             EXPECT_EQ(h.tzero, -7);
             EXPECT_EQ(h.downsample_factor, 4);
         }},
        {"integer samplerate and other integer types",
         [](const H5::Group& g) {
             // A 16-bit integer samplerate is widened to the double 7.0.
             put_attribute(g, "samplerate", PredType::NATIVE_INT16, std::int16_t{7});
             // Stored big-endian through a native memory type; the reader must convert it back to
             // 2.
             put_attribute(g, "nlines", PredType::STD_U32BE, std::uint32_t{2}, &PredType::NATIVE_UINT32);
             // The largest int64 held in a uint64 attribute fits and reads exactly; 2^63 is
             // refused in the broken-file table.
             put_attribute(g, "scanspline", PredType::NATIVE_UINT64,
                           std::uint64_t{std::numeric_limits<std::int64_t>::max()});
         },
         [](const zeb_header& h) {
             EXPECT_EQ(h.samplerate, 7.0);
             EXPECT_EQ(h.nlines, 2);
             EXPECT_EQ(h.scanspline, std::numeric_limits<std::int64_t>::max());
         }},
        {"integer mode is dropped",
         [](const H5::Group& g) { put_attribute(g, "mode", PredType::NATIVE_INT64, std::int64_t{3}); },
         [](const zeb_header& h) {
             // An integer where the mode string belongs is dropped: mode stays empty and the
             // attribute does not spill into extra.
             EXPECT_EQ(h.mode, "");
             EXPECT_EQ(h.extra.count("mode"), 0u);
         }},
        {"names differing in case go to extra",
         [](const H5::Group& g) { put_attribute(g, "Nlines", PredType::NATIVE_INT64, std::int64_t{9}); },
         [](const zeb_header& h) {
             // Names match exactly: "Nlines" leaves nlines at the sample's 2 and lands in extra
             // under its own key.
             EXPECT_EQ(h.nlines, 2);
             EXPECT_EQ(std::get<std::int64_t>(h.extra.at("Nlines")), 9);
         }},
        {"old attributes are skipped",
         [](const H5::Group& g) {
             // Attributes of these three names go neither to the fixed fields nor to extra,
             // whatever their type.
             put_attribute(g, "version", PredType::NATIVE_INT64, std::int64_t{3});
             put_attribute(g, "bytes_p_sample", PredType::NATIVE_INT64, std::int64_t{1});
             put_vlen_string(g, "headerlen", "x");
         },
         [](const zeb_header& h) {
             EXPECT_EQ(h.extra.count("version") + h.extra.count("bytes_p_sample") + h.extra.count("headerlen"), 0u);
         }},
        {"fixed-length strings lose trailing zeros only",
         [](const H5::Group& g) {
             // For fixed-length strings only trailing zero bytes are removed: "ab\0\0" reads as
             // "ab", "a\0b  " keeps its inner zero and trailing spaces, and "xyz" with no zeros is
             // kept whole.
             put_fixed_string(g, "cellid", std::string("ab\0\0", 4));
             put_fixed_string(g, "mode", std::string("a\0b  ", 5));
             put_fixed_string(g, "f_text", std::string("xyz", 3));
         },
         [](const zeb_header& h) {
             EXPECT_EQ(h.cellid, "ab");
             EXPECT_EQ(h.mode, std::string("a\0b  ", 5));
             EXPECT_EQ(std::get<std::string>(h.extra.at("f_text")), "xyz");
         }},
        {"a float extra stays a double",
         [](const H5::Group& g) { put_attribute(g, "ratio", PredType::NATIVE_FLOAT, 0.25f); },
         [](const zeb_header& h) { EXPECT_EQ(std::get<double>(h.extra.at("ratio")), 0.25); }},
    };
    temp_dir tmp;
    // Every case starts from a new sample file at the same path, so no edit carries over into the
    // next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = tmp / "scan.h5zeb";
        sample().write(p);
        edit(p, [&](H5::H5File& f) { c.edit(f.openGroup("header")); });
        // The same check runs against the eager and the lazy reader, which must map attributes
        // alike.
        c.check(tarvik::read_h5zeb(p).header);
        c.check(tarvik::read_h5zeb_lazy(p).header);
    }
}

TEST(H5zeb, StringsEndAtTheirFirstZeroByteAndVersionIsLost) {
    temp_dir tmp;
    sample s;
    // Variable-length strings differ from fixed ones: the text read ends at the first zero byte,
    // so "ab\0cd" reads as "ab" and "x\0y" as "x".
    s.header.mode = std::string("ab\0cd", 5);
    // version is written as an extra, but the reader drops that name; the last line shows it did
    // reach the file.
    s.header.extra["version"] = std::int64_t{2};
    s.header.extra["s_text"] = std::string("x\0y", 3);
    const auto p = tmp / "scan.h5zeb";
    s.write(p);
    const zeb_header h = tarvik::read_h5zeb(p).header;
    EXPECT_EQ(h.mode, "ab");
    EXPECT_EQ(std::get<std::string>(h.extra.at("s_text")), "x");
    EXPECT_EQ(h.extra.count("version"), 0u);
    EXPECT_TRUE(H5::H5File(p.string(), H5F_ACC_RDONLY).openGroup("header").attrExists("version"));
}

// ---- extension -----------------------------------------------------------------------------

TEST(H5zeb, ExtensionIsCheckedCaseInsensitivelyBeforeAnyFileWork) {
    temp_dir tmp;
    const sample s;
    // Upper and mixed case pass, and only the last suffix counts, so "d.x.h5zeb" is accepted.
    for (const char* name : {"a.h5zeb", "b.H5ZEB", "c.H5zeB", "d.x.h5zeb"}) {
        const auto p = tmp / name;
        EXPECT_NO_THROW(s.write(p)) << name;
        EXPECT_NO_THROW(tarvik::read_h5zeb(p)) << name;
        EXPECT_NO_THROW(tarvik::read_h5zeb_lazy(p)) << name;
    }
    // Refused: a longer suffix, no suffix, a leading-dot name that has no extension at all,
    // another HDF5 suffix, and a suffix after .h5zeb.
    for (const char* name : {"a.h5zebd", "noext", ".h5zeb", "a.h5", "a.h5zeb.bak"}) {
        const auto p = tmp / name;
        // The message names the path as given; the writer and both readers give the same text.
        const std::string msg = "Unsupported file extension for path: " + p.string();
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { s.write(p); }, msg));
        // The check comes before any file is created, so a refused write leaves nothing at the
        // path.
        EXPECT_FALSE(std::filesystem::exists(p)) << name;
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::read_h5zeb(p); }, msg));
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::read_h5zeb_lazy(p); }, msg));
    }
    // Only the final path component counts: a dot in a directory name gives no extension, ".." has
    // none, and the result is lowercased.
    EXPECT_EQ(tarvik::lower_extension("dir.H5ZEB/file"), "");
    EXPECT_EQ(tarvik::lower_extension(".."), "");
    EXPECT_EQ(tarvik::lower_extension("x.TXT"), ".txt");
}

// ---- writer safety -------------------------------------------------------------------------------

TEST(H5zeb, FailedWritesLeaveTheExistingFileAndNoTemporary) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample().write(p);
    ::chmod(p.c_str(), 0640);
    // The file's bytes before any failing write, compared after each failure.
    const std::string before = file_bytes(p);
    // The writer's errors start with this prefix naming the path.
    const std::string prefix = "write_h5zeb(" + p.string() + "): ";

    struct failure {
        const char* what;
        std::function<void(sample&)> spoil;
        std::string message;   // exact, or empty: any text after the prefix
        bool invalid = false;  // std::invalid_argument rather than std::runtime_error
    };
    // A length mismatch is a std::invalid_argument with this text alone, without the path prefix.
    const std::string labels_msg = "Length of labels must match the number of scans (nlines * cols).";
    const std::string starts_msg = "Length of starts must match the number of scans (nlines * cols).";
    // Each entry spoils a sample in one way, leaving the rest of it writable.
    const std::vector<failure> failures = {
        {"extra key equal to a fixed name", [](sample& s) { s.header.extra["nlines"] = std::int64_t{1}; },
         prefix + "header extra key clashes with a fixed attribute: nlines"},
        {"empty extra key", [](sample& s) { s.header.extra[""] = 1.0; }, prefix + "header extra key is empty"},
        // What the readers refuse is not written either.
        {"more header attributes than a reader takes",
         [](sample& s) {
             // Starting at the sample's extra count and filling up to 4096 - 13 + 1 = 4084 extras
             // gives 4097 attributes with the 13 fixed ones, one more than the readers take.
             for (int i = static_cast<int>(s.header.extra.size()); i < 4096 - 13 + 1; ++i)
                 s.header.extra[extra_key(i)] = std::int64_t{i};
         },
         prefix + "'header' group has more than 4096 attributes"},
        {"three labels for six signals", [](sample& s) { s.labels.labels.resize(3); }, labels_msg, true},
        {"seven labels for six signals", [](sample& s) { s.labels.labels.push_back(0); }, labels_msg, true},
        {"two starts for six signals", [](sample& s) { s.starts->resize(2); }, starts_msg, true},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        sample s;
        f.spoil(s);
        // Every spoilt sample is written over the same path as the file written at the start.
        const auto write = [&] { s.write(p); };
        // The invalid flag chooses which exception type expect_throws must see.
        const std::type_index type = f.invalid ? typeid(std::invalid_argument) : typeid(std::runtime_error);
        // An empty message accepts any text after the prefix; otherwise the whole text must match.
        if (f.message.empty()) {
            EXPECT_TRUE(expect_throws(write, type, message_prefix{prefix}));
        } else {
            EXPECT_TRUE(expect_throws(write, type, f.message));
        }
        // The old file is unchanged byte for byte, and the directory holds only it, so the failed
        // write left no temporary file.
        EXPECT_EQ(file_bytes(p), before);
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{"scan.h5zeb"});
    }

    // A successful write replaces the file and keeps its mode bits.
    sample s;
    s.header.cellid = "replaced";
    // A good write over the same path: the new cellid reads back and the mode is still 0640, that
    // is owner read and write plus group read.
    s.write(p);
    EXPECT_EQ(tarvik::read_h5zeb(p).header.cellid, "replaced");
    EXPECT_EQ(
        std::filesystem::status(p).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
    // Success leaves no temporary file either.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"scan.h5zeb"});

    // A parent directory that does not exist makes the write fail with a runtime_error carrying
    // the usual prefix.
    const auto missing = tmp / "no-such-dir" / "x.h5zeb";
    EXPECT_TRUE(expect_throws<std::runtime_error>([&] { s.write(missing); },
                                                  message_prefix{"write_h5zeb(" + missing.string() + "): "}));
}

TEST(H5zeb, WritingThroughASymlinkReplacesItsTarget) {
    temp_dir tmp;
    const auto target = tmp / "real.h5zeb";
    const auto link = tmp / "link.h5zeb";
    sample().write(target);
    std::filesystem::create_symlink(target, link);
    sample s;
    s.header.cellid = "via link";
    // Writing through the link changes the file it points to; the link itself is still a symlink
    // afterwards, not replaced by a regular file.
    s.write(link);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(tarvik::read_h5zeb(target).header.cellid, "via link");
}

TEST(H5zeb, WritingThroughADanglingSymlinkCreatesItsTarget) {
    temp_dir tmp;
    std::filesystem::create_directory(tmp / "sub");
    // A chain of a relative and an absolute link to a file that does not exist yet.
    const auto first = tmp / "first.h5zeb";
    const auto second = tmp / "sub" / "second.h5zeb";
    const auto target = tmp / "sub" / "new.h5zeb";
    // The first link is relative, so it resolves against tmp to sub/second.h5zeb; that link points
    // absolutely at sub/new.h5zeb, which does not exist yet.
    std::filesystem::create_symlink("sub/second.h5zeb", first);
    std::filesystem::create_symlink(target, second);
    sample s;
    // The write follows both links and creates the final target as a regular file, keeping both
    // links as they were.
    s.write(first);
    EXPECT_TRUE(std::filesystem::is_symlink(first));
    EXPECT_TRUE(std::filesystem::is_symlink(second));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    // cell-7 is the cellid the sample writes.
    EXPECT_EQ(tarvik::read_h5zeb(target).header.cellid, "cell-7");

    // A loop of links is refused, and nothing is left behind.
    const auto a = tmp / "a.h5zeb";
    const auto b = tmp / "b.h5zeb";
    // a and b point at each other, so resolving either never reaches a file.
    std::filesystem::create_symlink(b, a);
    std::filesystem::create_symlink(a, b);
    EXPECT_TRUE(expect_throws<std::runtime_error>(
        [&] { s.write(a); }, "write_h5zeb(" + a.string() + "): Too many levels of symbolic links"));
    // Only the two loop links, the chain's first link and the sub directory remain at the top, so
    // the refused write created nothing.
    std::vector<std::string> names = tmp.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.h5zeb", "b.h5zeb", "first.h5zeb", "sub"}));
}

// ---- broken files -----------------------------------------------------------------------------------

namespace {

using craft_fn = std::function<void(const std::filesystem::path&)>;

// Replaces (or adds) a dataset; chunked when chunk is given, written when values is.
void put_dataset(H5::H5File& f, const std::string& name, const H5::DataType& type, std::vector<hsize_t> dims,
                 const void* values = nullptr, std::vector<hsize_t> chunk = {}) {
    // Dropping the old link lets a dataset of another type or shape take the name; a dataset
    // created without values has no data written, which the huge cases rely on.
    if (f.nameExists(name)) f.unlink(name);
    H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
    H5::DSetCreatPropList plist;
    // An empty chunk vector leaves HDF5's default contiguous layout.
    if (!chunk.empty()) plist.setChunk(static_cast<int>(chunk.size()), chunk.data());
    H5::DataSet ds = f.createDataSet(name, type, space, plist);
    // values must cover the whole extent in the memory layout of type, since everything is written
    // in one call.
    if (values) ds.write(values, type);
}

// Adapts a change to the open file into a craft function that takes only the path.
craft_fn edit_file(std::function<void(H5::H5File&)> fn) {
    return [fn](const std::filesystem::path& p) { edit(p, fn); };
}

// The same, for changes that touch only the header group.
craft_fn edit_header(std::function<void(const H5::Group&)> fn) {
    return edit_file([fn](H5::H5File& f) { fn(f.openGroup("header")); });
}

// Overwrites the compressed bytes of the first "data" chunk, so only reading
// the signals fails.
void corrupt_first_data_chunk(const std::filesystem::path& p) {
    haddr_t addr = 0;
    hsize_t size = 0;
    {
        H5::H5File f(p.string(), H5F_ACC_RDONLY);
        const H5::DataSet ds = f.openDataSet("data");
        const H5::DataSpace space = ds.getSpace();
        hsize_t offset[2];
        unsigned mask = 0;
        // Chunk index 0 is the first stored chunk; its file address and stored size are all that
        // is needed to overwrite it in place.
        ASSERT_GE(H5Dget_chunk_info(ds.getId(), space.getId(), 0, offset, &mask, &addr, &size), 0);
    }
    // The HDF5 handle was closed at the end of the block above, before the bytes are changed
    // through a plain stream.
    std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(addr));
    // 0xff bytes of the stored length replace the compressed stream and leave the rest of the file
    // untouched.
    const std::string junk(size, '\xff');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// "data" as one chunk behind an optional filter this build lacks (and no
// other), written as it is with the filter used (mask 0) or skipped (mask 1).
void data_behind_an_optional_filter(const std::filesystem::path& p, unsigned mask) {
    edit(p, [mask](H5::H5File& f) {
        // The sample's 600 signal values are saved to be written back as raw chunk bytes.
        std::vector<std::int8_t> v(600);
        f.openDataSet("data").read(v.data(), H5::PredType::NATIVE_INT8);
        f.unlink("data");
        const hsize_t dims[2] = {6, 100};
        H5::DSetCreatPropList plist;
        // A single chunk covers the whole 6 x 100 extent.
        plist.setChunk(2, dims);
        // H5Z_FLAG_OPTIONAL lets the pipeline list filter 32123 although this build has no such
        // filter.
        if (H5Pset_filter(plist.getId(), 32123, H5Z_FLAG_OPTIONAL, 0, nullptr) < 0)
            throw std::runtime_error("H5Pset_filter failed");
        const H5::DataSet ds = f.createDataSet("data", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), plist);
        const hsize_t offset[2] = {0, 0};
        // H5Dwrite_chunk stores the 600 bytes as given; mask bit 0 set records that the first
        // filter was skipped, mask 0 that it was applied, which a reader would then have to undo.
        if (H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, mask, offset, v.size(), v.data()) < 0)
            throw std::runtime_error("H5Dwrite_chunk failed");
    });
}

// These crafts give "data" or "header" a source outside this file, or a virtual or oversized-chunk
// layout, through the shared helpers; the tables below expect each to be refused.
void data_in_an_external_file(const std::filesystem::path& p) {
    put_external_dataset(p, "data", H5::PredType::NATIVE_INT8, {6, 100});
}

void data_behind_an_external_link(const std::filesystem::path& p) {
    link_to_other_file(p, "data", dataset_beside(p, "data", H5::PredType::NATIVE_INT8, {6, 100}));
}

// Differs from the previous craft only by the true argument; the case that uses it expects the
// same refusal.
void data_behind_a_soft_link_to_an_external_link(const std::filesystem::path& p) {
    link_to_other_file(p, "data", dataset_beside(p, "data", H5::PredType::NATIVE_INT8, {6, 100}), true);
}

void header_behind_an_external_link(const std::filesystem::path& p) {
    link_to_other_file(p, "header", file_beside(p, "other.h5", [](H5::H5File& f) { f.createGroup("header"); }));
}

void virtual_data(const std::filesystem::path& p) {
    put_virtual_dataset(p, "data", H5::PredType::NATIVE_INT8, {6, 100});
}

// A chunk of 1 GiB for 600 bytes.
void data_in_a_huge_chunk(const std::filesystem::path& p) {
    put_huge_chunk_dataset(p, "data", H5::PredType::NATIVE_INT8, {6, 100});
}

// How one road must end for one case; most kinds carry a text that expect_throws compares.
enum class kind {
    ok,
    invalid,     // std::invalid_argument with the text
    exact,       // std::runtime_error with the text alone: a message that passes through unchanged
    file_error,  // std::runtime_error "op(path): " + the text, op by road
    wrapped,     // std::runtime_error "op(path): " + HDF5's text, op by road
    fails_load,  // opens lazily; load throws std::runtime_error "load(path): ..."
    not_run,     // would allocate what the file declares: this road does not check the header
};
struct outcome {
    // text is the expected message, or unused where the kind needs none.
    kind k = kind::ok;
    std::string text;
};
// Shared outcomes that need no text.
const outcome ok{kind::ok, ""};
const outcome wrapped{kind::wrapped, ""};
// Short builders that keep the table readable: invalid for std::invalid_argument, exactly for an
// unprefixed runtime_error, refused for one with the road's op(path) prefix.
outcome invalid(std::string t) { return {kind::invalid, std::move(t)}; }
outcome exactly(std::string t) { return {kind::exact, std::move(t)}; }
outcome refused(std::string t) { return {kind::file_error, std::move(t)}; }
// Beyond what the file can account for: more than it stores can inflate to,
// and more than the slack left for chunks that were never written.
std::string never_written(const std::string& name) {
    return "'" + name + "' dataset is larger than the data the file holds";
}

// The row reader, which reads no header, labels or starts, runs only where a
// case says what it must do.
enum road { plain_eager, plain_lazy, scan_eager, scan_lazy, n_roads, first_row = n_roads };
// Names used in failure reports; the scan roads are named by from_file with its lazy flag.
const char* road_names[n_roads + 1] = {"read_h5zeb", "read_h5zeb_lazy", "from_file(eager)", "from_file(mmap)",
                                       "read_h5zeb_rows(0, 1)"};

struct broken_case {
    // A case: how to break a fresh sample file, the outcome on each of the four roads, whether it
    // is huge, and the row reader's outcome, which by default does not run.
    const char* what;
    craft_fn craft;
    outcome on[n_roads];
    bool huge = false;  // declares far more than it stores: run under a memory limit
    outcome on_first_row{kind::not_run, ""};
};

// The same texts as in the writer test, so a length error reads alike on writing and reading.
const std::string labels_msg = "Length of labels must match the number of scans (nlines * cols).";
const std::string starts_msg = "Length of starts must match the number of scans (nlines * cols).";
// The scan roads' text when header and data disagree.
const std::string mismatch = "Data mismatch with header.";

// A case expecting one outcome on all four roads, with the row reader left out.
broken_case same_everywhere(const char* what, craft_fn craft, const outcome& o, bool huge = false) {
    return {what, std::move(craft), {o, o, o, o}, huge};
}

std::vector<broken_case> broken_cases() {
    using H5::PredType;
    std::vector<broken_case> t;
    // More than 128 names is refused whatever the size of each.
    const std::string too_many_names = "'label_names' dataset holds more than 128 names";
    // Absent or wrong-kind objects are refused by name on every road, with the op(path) prefix.
    t.push_back(same_everywhere("no data", edit_file([](H5::H5File& f) { f.unlink("data"); }),
                                refused("'data' dataset is missing")));
    t.push_back(same_everywhere("no header", edit_file([](H5::H5File& f) { f.unlink("header"); }),
                                refused("'header' group is missing")));
    t.push_back(same_everywhere("a group for data", edit_file([](H5::H5File& f) {
                                    f.unlink("data");
                                    f.createGroup("data");
                                }),
                                refused("'data' dataset cannot be opened")));
    // A 3-D "data" gives the same unprefixed message on all five roads, the row reader included.
    t.push_back({"3-D data",
                 edit_file([](H5::H5File& f) { put_dataset(f, "data", PredType::NATIVE_INT8, {6, 100, 1}); }),
                 {exactly("'data' dataset must be 2-D"), exactly("'data' dataset must be 2-D"),
                  exactly("'data' dataset must be 2-D"), exactly("'data' dataset must be 2-D")},
                 false,
                 exactly("'data' dataset must be 2-D")});
    // Fixed strings as signal values are not numeric.
    t.push_back(same_everywhere("string data", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "data", H5::StrType(PredType::C_S1, 4), {6, 100});
                                }),
                                refused("'data' dataset must be numeric")));
    // Integer label_names: this message reaches the caller without a prefix.
    t.push_back(same_everywhere("integer label_names", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "label_names", PredType::NATIVE_INT32, {3});
                                }),
                                exactly("expected a string dataset")));
    // A double starts dataset is refused for its type, so the NaN among its values is never looked
    // at.
    t.push_back(same_everywhere("float starts", edit_file([](H5::H5File& f) {
                                    const double v[6] = {0, 1.5, std::nan(""), 3, 4, 5};
                                    put_dataset(f, "starts", PredType::NATIVE_DOUBLE, {6}, v);
                                }),
                                refused("'starts' dataset must hold integers")));
    // 2^40 = 1099511627776 exceeds int32, and the message names the offending value.
    t.push_back(same_everywhere("starts beyond int32", edit_file([](H5::H5File& f) {
                                    const std::int64_t v[6] = {0, 1, std::int64_t{1} << 40, 3, 4, 5};
                                    put_dataset(f, "starts", PredType::NATIVE_INT64, {6}, v);
                                }),
                                refused("'starts' dataset holds 1099511627776, which is no int32 value")));
    // Space padding and elements far wider than their names are both accepted on every road.
    t.push_back({"space-padded label_names",
                 edit_file([](H5::H5File& f) {
                     H5::StrType type(PredType::C_S1, 10);
                     type.setStrpad(H5T_STR_SPACEPAD);
                     // Three 10-byte elements, each name padded with spaces to 10.
                     put_dataset(f, "label_names", type, {3}, "healthy   crack     void      ");
                 }),
                 {ok, ok, ok, ok}});
    // Each name starts its own 5000-byte element and is followed by zeros.
    t.push_back({"short label_names in elements of 5000 bytes",
                 edit_file([](H5::H5File& f) {
                     std::string names(3 * 5000, '\0');
                     names.replace(0, 7, "healthy");
                     names.replace(5000, 5, "crack");
                     names.replace(10000, 4, "void");
                     put_dataset(f, "label_names", H5::StrType(PredType::C_S1, 5000), {3}, names.data());
                 }),
                 {ok, ok, ok, ok}});
    // The second name fills 4097 of its 5000 bytes, one over the 4096-byte limit.
    t.push_back(same_everywhere("a label_name of 4097 bytes", edit_file([](H5::H5File& f) {
                                    std::string names(3 * 5000, '\0');
                                    names.replace(0, 7, "healthy");
                                    names.replace(5000, 4097, std::string(4097, 'x'));
                                    put_dataset(f, "label_names", H5::StrType(PredType::C_S1, 5000), {3}, names.data());
                                }),
                                refused("'label_names' dataset holds a name longer than 4096 bytes")));
    // Characters as labels are refused for their type.
    t.push_back(same_everywhere("string labels", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "labels", H5::StrType(PredType::C_S1, 2), {6}, "a\0b\0c\0d\0e\0f\0");
                                }),
                                refused("'labels' dataset must hold integers")));
    // Five labels or four starts against six rows give the writer's own length error on reading as
    // well.
    t.push_back(same_everywhere("five labels for six signals", edit_file([](H5::H5File& f) {
                                    const std::int8_t v[5] = {0, 0, 0, 0, 0};
                                    put_dataset(f, "labels", PredType::NATIVE_INT8, {5}, v);
                                }),
                                invalid(labels_msg)));
    t.push_back(same_everywhere("four starts for six signals", edit_file([](H5::H5File& f) {
                                    const std::int32_t v[4] = {0, 0, 0, 0};
                                    put_dataset(f, "starts", PredType::NATIVE_INT32, {4}, v);
                                }),
                                invalid(starts_msg)));
    // Empty starts for six signals pass the plain readers but not the scan roads, which want one
    // start per signal.
    t.push_back({"empty starts for six signals",
                 edit_file([](H5::H5File& f) { put_dataset(f, "starts", PredType::NATIVE_INT32, {0}); }),
                 {ok, ok, invalid(starts_msg), invalid(starts_msg)}});
    // The plain readers do not compare the header with the data; the scan roads refuse 3 lines
    // against 6 rows.
    t.push_back(
        {"nlines 3 for six signals",
         edit_header([](const H5::Group& g) { put_attribute(g, "nlines", PredType::NATIVE_INT64, std::int64_t{3}); }),
         {ok, ok, invalid(mismatch), invalid(mismatch)}});
    // scanlen 99 disagrees with the 100 columns stored.
    t.push_back(
        {"scanlen 99 for 100 samples",
         edit_header([](const H5::Group& g) { put_attribute(g, "scanlen", PredType::NATIVE_INT64, std::int64_t{99}); }),
         {ok, ok, invalid(mismatch), invalid(mismatch)}});
    // -2 x -3 = 6 equals the row count, so a check of the product alone would pass; the scan roads
    // still refuse.
    t.push_back({"negative grid whose product is the row count",
                 edit_header([](const H5::Group& g) {
                     put_attribute(g, "nlines", PredType::NATIVE_INT64, std::int64_t{-2});
                     put_attribute(g, "scanspline", PredType::NATIVE_INT64, std::int64_t{-3});
                 }),
                 {ok, ok, invalid(mismatch), invalid(mismatch)}});
    // These two values overflow int64 when multiplied; the scan roads must not accept a product
    // that wraps around to the row count.
    t.push_back({"grid whose product wraps to the row count",
                 edit_header([](const H5::Group& g) {
                     put_attribute(g, "nlines", PredType::NATIVE_INT64, std::int64_t{4611686018427387909});
                     put_attribute(g, "scanspline", PredType::NATIVE_INT64, std::int64_t{5534023222112865486});
                 }),
                 {ok, ok, invalid(mismatch), invalid(mismatch)}});
    // Header attributes must be scalar: two values, a null dataspace and an array type are each
    // refused by name.
    t.push_back(same_everywhere("header attribute of two values", edit_header([](const H5::Group& g) {
                                    g.removeAttr("nlines");
                                    const hsize_t two[1] = {2};
                                    const std::int64_t v[2] = {2, 2};
                                    H5::Attribute a =
                                        g.createAttribute("nlines", PredType::NATIVE_INT64, H5::DataSpace(1, two));
                                    a.write(PredType::NATIVE_INT64, v);
                                }),
                                refused("Header attribute must hold one value: nlines")));
    t.push_back(same_everywhere("header attribute without a value", edit_header([](const H5::Group& g) {
                                    g.createAttribute("note", PredType::NATIVE_INT64, H5::DataSpace(H5S_NULL));
                                }),
                                refused("Header attribute must hold one value: note")));
    t.push_back(same_everywhere("header attribute of an array type", edit_header([](const H5::Group& g) {
                                    const hsize_t three[1] = {3};
                                    const H5::ArrayType at(PredType::NATIVE_INT64, 1, three);
                                    const std::int64_t v[3] = {1, 2, 3};
                                    put_attribute(g, "grid", at, v);
                                }),
                                refused("Header attribute is neither a number nor a string: grid")));
    // Floating values for integer fields are otherwise truncated, but NaN, infinity and 9.3e18,
    // beyond int64's about 9.22e18, are refused.
    t.push_back(same_everywhere("NaN nlines", edit_header([](const H5::Group& g) {
                                    put_attribute(g, "nlines", PredType::NATIVE_DOUBLE, std::nan(""));
                                }),
                                refused("Header attribute is not a valid integer: nlines")));
    t.push_back(same_everywhere("infinite quality", edit_header([](const H5::Group& g) {
                                    put_attribute(g, "quality", PredType::NATIVE_DOUBLE,
                                                  std::numeric_limits<double>::infinity());
                                }),
                                refused("Header attribute is not a valid integer: quality")));
    t.push_back(same_everywhere("tzero beyond int64", edit_header([](const H5::Group& g) {
                                    put_attribute(g, "tzero", PredType::NATIVE_DOUBLE, 9.3e18);
                                }),
                                refused("Header attribute is not a valid integer: tzero")));
    // HDF5's own conversion would clamp these to 2^63 - 1.
    t.push_back(same_everywhere("uint64 scanspline of 2^63", edit_header([](const H5::Group& g) {
                                    // 2^63 is one more than int64's maximum, so this uint64 cannot
                                    // become an int64.
                                    put_attribute(g, "scanspline", PredType::NATIVE_UINT64, std::uint64_t{1} << 63);
                                }),
                                refused("Header attribute is not a valid integer: scanspline")));
    t.push_back(same_everywhere("uint64 extra attribute beyond int64", edit_header([](const H5::Group& g) {
                                    put_attribute(g, "gain", PredType::NATIVE_UINT64,
                                                  std::numeric_limits<std::uint64_t>::max());
                                }),
                                refused("Header attribute is not a valid integer: gain")));
    // A 16-byte integer holding 1 in its lowest byte is refused for its width, not its value.
    t.push_back(same_everywhere("128-bit extra attribute", edit_header([](const H5::Group& g) {
                                    H5::IntType wide(PredType::STD_I64LE);
                                    wide.setSize(16);
                                    const std::array<std::uint8_t, 16> one = {1};
                                    put_attribute(g, "gain", wide, one);
                                }),
                                refused("Header attribute is not a valid integer: gain")));
    // Zero rows, nlines 0 and no labels or starts: every road refuses the empty label array that
    // results.
    t.push_back(same_everywhere("zero signals without labels", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "data", PredType::NATIVE_INT8, {0, 100}, nullptr, {1, 100});
                                    f.unlink("labels");
                                    f.unlink("starts");
                                    const H5::Group g = f.openGroup("header");
                                    put_attribute(g, "nlines", PredType::NATIVE_INT64, std::int64_t{0});
                                }),
                                invalid("Labels array cannot be empty.")));
    // Corrupt compressed bytes: the eager roads fail while decoding, the plain lazy reader opens
    // fine without reading any chunk, and the lazy scan opens but then fails to load.
    const outcome corrupt = refused("'data' dataset chunk at (0, 0) is not a valid deflate stream");
    t.push_back({"corrupt signal chunk", corrupt_first_data_chunk, {corrupt, ok, corrupt, {kind::fails_load, ""}}});
    const outcome empty = refused("'data' dataset chunk at (0, 0) stores 0 bytes for a chunk of 600");
    // A chunk recorded with a stored size of 0 is refused against the 600 bytes it should hold, by
    // the row reader too.
    t.push_back({"signal chunk recorded with no stored bytes",
                 [](const std::filesystem::path& p) { empty_first_chunk(p, "data"); },
                 {empty, ok, empty, {kind::fails_load, ""}},
                 false,
                 empty});
    // Labels are read on every road, so all four refuse; their chunk holds 6 bytes.
    t.push_back(same_everywhere(
        "label chunk recorded with no stored bytes",
        [](const std::filesystem::path& p) { empty_first_chunk(p, "labels"); },
        refused("'labels' dataset chunk at (0) stores 0 bytes for a chunk of 6")));
    // An optional filter this build lacks: refused by the reader of a chunk
    // that used it, not by one whose chunks all skipped it.
    const outcome used = refused("'data' dataset chunk at (0, 0) uses filter 32123, which this build cannot decode");
    // Mask 0: the chunk claims to have passed the absent filter, so every road that decodes it
    // fails.
    t.push_back({"signal chunk through an optional filter this build lacks",
                 [](const std::filesystem::path& p) { data_behind_an_optional_filter(p, 0); },
                 {used, ok, used, {kind::fails_load, ""}},
                 false,
                 used});
    // Mask 1: the chunk skipped the filter, its raw bytes are the values, and every road reads it.
    t.push_back({"signal chunk that skipped an optional filter this build lacks",
                 [](const std::filesystem::path& p) { data_behind_an_optional_filter(p, 1); },
                 {ok, ok, ok, ok},
                 false,
                 ok});

    // Files whose values would come from elsewhere, or that HDF5 would block on.
    const std::string outside = "'data' dataset is stored outside the file";
    // Values stored elsewhere are refused rather than followed, whether through an external file,
    // an external link or a soft link leading to one.
    t.push_back(same_everywhere("data in an external file", data_in_an_external_file, refused(outside)));
    t.push_back(same_everywhere("data behind an external link", data_behind_an_external_link, refused(outside)));
    t.push_back(same_everywhere("data behind a soft link to an external link",
                                data_behind_a_soft_link_to_an_external_link, refused(outside)));
    t.push_back(same_everywhere("header behind an external link", header_behind_an_external_link,
                                refused("'header' group is stored outside the file")));
    // Virtual datasets, and chunks far larger than the dataset, are refused as well.
    t.push_back(same_everywhere("virtual data", virtual_data, refused("'data' dataset is a virtual dataset")));
    t.push_back(same_everywhere("data in a chunk of 1 GiB", data_in_a_huge_chunk,
                                refused("'data' dataset has chunks larger than the dataset itself")));
    // A FIFO at the path is refused as not a regular file.
    t.push_back(same_everywhere("a FIFO", make_fifo, refused("not a regular file")));
    // The sample header's 17 attributes plus 4096 - 13 - 4 + 1 = 4080 more make 4097, one over the
    // limit.
    t.push_back(same_everywhere("more than 4096 header attributes", edit_header([](const H5::Group& g) {
                                    for (int i = 0; i < 4096 - 13 - 4 + 1; ++i)
                                        put_attribute(g, extra_key(i), PredType::NATIVE_INT64, std::int64_t{i});
                                }),
                                refused("'header' group has more than 4096 attributes")));

    // Files of a few kilobytes that declare gigabytes (contiguous: nothing
    // stored) or petabytes (chunked: no chunk written).
    t.push_back({"huge contiguous data never written",
                 edit_file([](H5::H5File& f) {
                     // 2^22 rows of 4096 bytes is 2^34 bytes declared with nothing stored; the
                     // plain readers see the file cannot hold it, while the scan roads find the
                     // header disagreeing.
                     put_dataset(f, "data", PredType::NATIVE_INT8, {hsize_t{1} << 22, 4096});
                     // Only the header can tell that this extent is wrong.
                     f.unlink("labels");
                     f.unlink("starts");
                 }),
                 {refused(never_written("data")), refused(never_written("data")), invalid(mismatch), invalid(mismatch)},
                 true});
    t.push_back({"signal of 64 GiB never written",
                 edit_file([](H5::H5File& f) {
                     // One row of 2^36 bytes, which the row reader must also refuse without
                     // allocating it.
                     put_dataset(f, "data", PredType::NATIVE_INT8, {1, hsize_t{1} << 36});
                     f.unlink("labels");
                     f.unlink("starts");
                 }),
                 {refused(never_written("data")), refused(never_written("data")), invalid(mismatch), invalid(mismatch)},
                 true,
                 refused(never_written("data"))});
    t.push_back({"huge chunked data never written",
                 edit_file([](H5::H5File& f) {
                     // 2^40 x 4096 int8 is 2^52 bytes in chunks of 256 x 4096, none of them
                     // written.
                     put_dataset(f, "data", PredType::NATIVE_INT8, {hsize_t{1} << 40, 4096}, nullptr, {256, 4096});
                     f.unlink("labels");
                     f.unlink("starts");
                 }),
                 {refused(never_written("data")), refused(never_written("data")), invalid(mismatch), invalid(mismatch)},
                 true});
    // With the header agreeing on 2^31 signals of 1 sample, all four roads reach the size check
    // and refuse, while the row reader, asked for a single row, is expected to succeed.
    t.push_back({"2^31 signals never written, the header agreeing",
                 edit_file([](H5::H5File& f) {
                     put_dataset(f, "data", PredType::NATIVE_INT8, {hsize_t{1} << 31, 1}, nullptr, {65536, 1});
                     f.unlink("labels");
                     f.unlink("starts");
                     const H5::Group g = f.openGroup("header");
                     put_attribute(g, "nlines", PredType::NATIVE_INT64, std::int64_t{1} << 31);
                     put_attribute(g, "scanspline", PredType::NATIVE_INT64, std::int64_t{1});
                     put_attribute(g, "scanlen", PredType::NATIVE_INT64, std::int64_t{1});
                 }),
                 {refused(never_written("data")), refused(never_written("data")), refused(never_written("data")),
                  refused(never_written("data"))},
                 true,
                 ok});
    // Extents of 2^34 labels or 2^33 starts fail the length check against six signals.
    t.push_back(same_everywhere("huge labels extent never written", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "labels", PredType::NATIVE_INT8, {hsize_t{1} << 34}, nullptr,
                                                {65536});
                                }),
                                invalid(labels_msg), true));
    t.push_back(same_everywhere("huge starts extent never written", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "starts", PredType::NATIVE_INT32, {hsize_t{1} << 33}, nullptr,
                                                {65536});
                                }),
                                invalid(starts_msg), true));
    // 2^46 variable strings, 2^20 elements of 2^31 bytes, or 2^28 contiguous 16-byte elements all
    // exceed the 128-name limit.
    t.push_back(same_everywhere("huge label_names extent never written", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "label_names", H5::StrType(PredType::C_S1, H5T_VARIABLE),
                                                {hsize_t{1} << 46}, nullptr, {1024});
                                }),
                                refused(too_many_names), true));
    t.push_back(same_everywhere("huge label_names element", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "label_names", H5::StrType(PredType::C_S1, std::size_t{1} << 31),
                                                {hsize_t{1} << 20}, nullptr, {1});
                                }),
                                refused(too_many_names), true));
    t.push_back(same_everywhere("huge contiguous label_names never written", edit_file([](H5::H5File& f) {
                                    put_dataset(f, "label_names", H5::StrType(PredType::C_S1, 16), {hsize_t{1} << 28});
                                }),
                                refused(too_many_names), true));
    return t;
}

// Runs one road on the file; returns a description of what differed, empty when
// the outcome is the expected one.
std::string run_road(road r, const std::filesystem::path& p, const outcome& want) {
    // The op in the expected prefix: the scan roads report the eager or lazy reader matching their
    // flag.
    const std::string op = r == first_row                          ? "read_h5zeb_rows"
                           : (r == plain_eager || r == scan_eager) ? "read_h5zeb"
                                                                   : "read_h5zeb_lazy";
    const std::string context = op + "(" + p.string() + "): ";
    // Keeps the lazy scan alive past open, so a fails_load case can call load on it.
    std::unique_ptr<tarvik::zeb_scan> lazy_scan;
    // Runs the road and discards its result; only whether and how it throws matters, apart from
    // the lazy scan kept above.
    const auto open = [&] {
        switch (r) {
            case plain_eager:
                tarvik::read_h5zeb(p);
                break;
            case plain_lazy:
                tarvik::read_h5zeb_lazy(p);
                break;
            case scan_eager:
                tarvik::zeb_scan::from_file(p, false);
                break;
            case scan_lazy:
                lazy_scan = std::make_unique<tarvik::zeb_scan>(tarvik::zeb_scan::from_file(p, true));
                break;
            case first_row:
                tarvik::read_h5zeb_rows(p, 0, 1);
                break;
            default:
                break;
        }
    };
    // Turns an AssertionResult into empty text on success and its message on failure.
    const auto outcome_of = [](const testing::AssertionResult& result) -> std::string {
        return result ? "" : result.message();
    };
    // Kinds that expect an exception are settled by expect_throws alone.
    switch (want.k) {
        case kind::invalid:
            return outcome_of(expect_throws<std::invalid_argument>(open, want.text));
        case kind::exact:
            return outcome_of(expect_throws<std::runtime_error>(open, want.text));
        case kind::file_error:
            return outcome_of(expect_throws<std::runtime_error>(open, context + want.text));
        case kind::wrapped:
            return outcome_of(expect_throws<std::runtime_error>(open, message_prefix{context}));
        default:
            break;
    }
    // The remaining kinds must open without throwing; any exception is reported with its text.
    try {
        open();
    } catch (const std::exception& e) {
        return std::string("threw ") + e.what();
    } catch (...) {
        return "threw something that is no std::exception";
    }
    if (want.k == kind::ok) return "";
    // Cases marked not_run are skipped by the caller, so fails_load is the only kind left here.
    if (want.k != kind::fails_load) return "did not throw";
    // The lazy scan opened; loading must fail with a std::runtime_error and keep it lazy.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Loading twice shows that a failed load fails again alike and leaves the scan lazy: not
        // loaded, no rows held, still six signals.
        const testing::AssertionResult failed =
            expect_throws<std::runtime_error>([&] { lazy_scan->load(); }, message_prefix{"load(" + p.string() + "): "});
        if (!failed) return "load " + std::string(failed.message());
        if (lazy_scan->loaded() || lazy_scan->data.rows != 0 || lazy_scan->n_signals() != 6)
            return "a failed load changed the scan";
    }
    return "";
}

// Every case of the table on every road that runs it; the huge ones only when asked.
std::vector<std::string> run_broken_cases(bool huge, const std::filesystem::path& dir) {
    std::vector<std::string> failures;
    // broken_cases() builds the table anew; the flag picks the huge cases or the ordinary ones.
    for (const auto& c : broken_cases()) {
        if (c.huge != huge) continue;
        const auto p = dir / "broken.h5zeb";
        std::filesystem::remove(p);  // the last case's file may be a FIFO, which no writer replaces
        // A fresh sample is written before each case's craft breaks it.
        sample().write(p);
        c.craft(p);
        for (int r = 0; r < n_roads; ++r) {
            if (c.on[r].k == kind::not_run) continue;
            const std::string why = run_road(static_cast<road>(r), p, c.on[r]);
            if (!why.empty()) failures.push_back(std::string(c.what) + " on " + road_names[r] + ": " + why);
        }
        // The row reader runs only for cases that state an outcome for it.
        if (c.on_first_row.k != kind::not_run) {
            const std::string why = run_road(first_row, p, c.on_first_row);
            if (!why.empty()) failures.push_back(std::string(c.what) + " on " + road_names[first_row] + ": " + why);
        }
    }
    return failures;
}

}  // namespace

TEST(H5zeb, BrokenFilesFailWithTheirMessageOnEveryRoad) {
    temp_dir tmp;
    // Each difference becomes a failure of its own, so one run reports every failing case and road
    // at once.
    for (const auto& f : run_broken_cases(false, tmp.dir)) ADD_FAILURE() << f;
}

TEST(H5zeb, RowReaderRefusesValuesFromElsewhere) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    const std::string op = "read_h5zeb_rows(" + p.string() + "): ";
    // Every refusal text carries the row reader's own op in its prefix.
    const std::string outside = op + "'data' dataset is stored outside the file";
    const struct {
        const char* what;
        craft_fn craft;
        std::string message;
    } cases[] = {
        {"external file", data_in_an_external_file, outside},
        {"external link", data_behind_an_external_link, outside},
        {"soft link to an external link", data_behind_a_soft_link_to_an_external_link, outside},
        {"virtual", virtual_data, op + "'data' dataset is a virtual dataset"},
        {"chunk of 1 GiB", data_in_a_huge_chunk, op + "'data' dataset has chunks larger than the dataset itself"},
        {"FIFO", make_fifo, op + "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing first clears a FIFO left by an earlier case so the sample can be written again.
        std::filesystem::remove(p);
        sample().write(p);
        c.craft(p);
        EXPECT_TRUE(expect_throws<std::runtime_error>([&] { tarvik::read_h5zeb_rows(p, 0, 1); }, c.message));
    }
}

namespace {

// How "data" is stored: HDF5 reads the first two layouts itself, the decoder
// the other two.
enum class int16_layout { contiguous, chunks, deflated, shuffled };

// "data" of the sample rewritten as int16 in chunks of 4 rows (unless
// contiguous), holding `value` at (row, 7).
void data_as_int16(const std::filesystem::path& p, int16_layout layout, hsize_t row, std::int16_t value) {
    const sample s;
    // The sample's int8 values widened to int16, so every value but the planted one fits in int8.
    std::vector<std::int16_t> values(s.data.storage.begin(), s.data.storage.end());
    // Row-major index: row x 100 columns + column 7.
    values[row * 100 + 7] = value;
    H5::DSetCreatPropList plist;
    if (layout != int16_layout::contiguous) {
        // Chunks of 4 rows over 6 rows give two chunks, the second reaching rows 6 and 7 beyond
        // the extent.
        const hsize_t chunk[2] = {4, 100};
        plist.setChunk(2, chunk);
    }
    if (layout == int16_layout::shuffled) {
        // Filters run in the order added: shuffle, then the Fletcher-32 checksum, then deflate.
        plist.setShuffle();
        EXPECT_GE(H5Pset_fletcher32(plist.getId()), 0);
    }
    if (layout == int16_layout::deflated || layout == int16_layout::shuffled) plist.setDeflate(3);
    edit(p, [&](H5::H5File& f) {
        f.unlink("data");
        const hsize_t dims[2] = {6, 100};
        f.createDataSet("data", H5::PredType::NATIVE_INT16, H5::DataSpace(2, dims), plist)
            .write(values.data(), H5::PredType::NATIVE_INT16);
    });
}

}  // namespace

// Values stored as int16 are read only when int8 holds them: one that it does
// not hold is refused by name, whichever layout stores it, by the row reader
// when it lies in the rows read; the rows before it read as stored. Values of
// the last chunk beyond the dataset's extent are never looked at (they hold
// whatever their writer left there).
TEST(H5zeb, RowReaderRefusesStoredValuesInt8CannotHold) {
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    const std::string op = "read_h5zeb_rows(" + p.string() + "): ";
    const sample s;
    for (const int16_layout layout :
         {int16_layout::contiguous, int16_layout::chunks, int16_layout::deflated, int16_layout::shuffled}) {
        // 300 is above int8's 127 and -129 below its -128.
        for (const auto& [value, text] : {std::pair<std::int16_t, std::string>{300, "300"}, {-129, "-129"}}) {
            SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(layout) << ", value " << value);
            std::filesystem::remove(p);
            s.write(p);
            // Plants the value at row 5, column 7, inside the second chunk.
            data_as_int16(p, layout, 5, value);
            // Rows 0 to 3 lie wholly in the first chunk and read as stored.
            const array2d<std::int8_t> first = tarvik::read_h5zeb_rows(p, 0, 4);
            EXPECT_TRUE(std::equal(first.storage.begin(), first.storage.end(), s.data.storage.begin()));
            // Rows 4 and 5 hold the planted value, which the row reader names in its message.
            EXPECT_TRUE(
                expect_throws<std::runtime_error>([&] { tarvik::read_h5zeb_rows(p, 4, 2); },
                                                  op + "'data' dataset holds " + text + ", which is no int8 value"));
            // The eager reader refuses it too, with its own op in the prefix.
            EXPECT_TRUE(expect_throws<std::runtime_error>(
                [&] { tarvik::read_h5zeb(p); },
                "read_h5zeb(" + p.string() + "): 'data' dataset holds " + text + ", which is no int8 value"));
        }
    }
    // The chunk of rows 4 to 7 of a dataset of 6 rows, 300 in its rows 6 and 7.
    std::filesystem::remove(p);
    s.write(p);
    // The dataset is rewritten deflated with (0, 7) set to the value it already holds, so only the
    // layout changes.
    data_as_int16(p, int16_layout::deflated, 0, s.data.storage[7]);
    // 400 int16 for the 4 x 100 chunk: rows 4 and 5 copied from the sample, 200 values from index
    // 400, and rows 6 and 7 left at 300.
    std::vector<std::int16_t> chunk(400, 300);
    std::copy(s.data.storage.begin() + 400, s.data.storage.end(), chunk.begin());
    // zlib's compress2 at level 3 turns the 800 bytes into the stream a deflate-only pipeline
    // expects, n bytes long.
    std::vector<Bytef> stream(compressBound(800));
    uLongf n = stream.size();
    ASSERT_EQ(compress2(stream.data(), &n, reinterpret_cast<const Bytef*>(chunk.data()), 800, 3), Z_OK);
    edit(p, [&](H5::H5File& f) {
        const hsize_t offset[2] = {4, 0};
        // Filter mask 0 records the chunk as deflated; the raw stream replaces the stored second
        // chunk.
        ASSERT_GE(H5Dwrite_chunk(f.openDataSet("data").getId(), H5P_DEFAULT, 0, offset, n, stream.data()), 0);
    });
    // Rows 4 and 5 read as the sample's, so the 300s past the extent are never checked.
    const array2d<std::int8_t> last = tarvik::read_h5zeb_rows(p, 4, 2);
    EXPECT_TRUE(std::equal(last.storage.begin(), last.storage.end(), s.data.storage.begin() + 400));
    EXPECT_EQ(tarvik::read_h5zeb(p).data.storage, s.data.storage);
}

TEST(H5zeb, AHeaderOfTheMostAttributesReadsBackWhole) {
    // 13 fixed and 4,083 extra attributes: every one is found by its name.
    temp_dir tmp;
    const auto p = tmp / "scan.h5zeb";
    sample s;
    // Adds extras until there are 4083, which with the 13 fixed fields makes 4096, the most the
    // readers take; odd i give the double 1.5 x i, even i a one-letter string cycling through a to
    // z.
    for (int i = 0; static_cast<int>(s.header.extra.size()) < 4096 - 13; ++i)
        s.header.extra[extra_key(i)] =
            i % 2 ? tarvik::extra_value{1.5 * i} : tarvik::extra_value{std::string(1, static_cast<char>('a' + i % 26))};
    s.write(p);
    // as_read_back again accounts for the sample's bool extra.
    EXPECT_EQ(tarvik::read_h5zeb(p).header, as_read_back(s.header));
    EXPECT_EQ(tarvik::read_h5zeb_lazy(p).header, as_read_back(s.header));
}

// The huge cases under an address-space limit, in a child process: a reader
// that allocated what the file declares gets std::bad_alloc there instead of
// the expected message (and cannot exhaust the machine's memory).
TEST(H5zebDeathTest, HugeDeclaredExtentsAreRefusedWithoutAllocating) {
    // The threadsafe style runs the test binary again in the child, so the child does not inherit
    // the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto bounded = [] {
        // In the child the huge cases run under a memory limit; EXPECT_EXIT passes only on exit
        // code 0, and the empty pattern leaves the child's output unmatched.
        exit_with_failures_under_memory_limit([] {
            temp_dir tmp;
            return run_broken_cases(true, tmp.dir);
        });
    };
    EXPECT_EXIT(bounded(), ::testing::ExitedWithCode(0), "");
}
