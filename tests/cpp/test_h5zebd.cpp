// The .h5zebd file and the .h5zeb -> .h5zebd converter: round trips, the layout
// as HDF5 sees it, crafted and broken files, the supervision rule, label
// merging, padding and the safety of failed writes.
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "h5zeb_test_util.hpp"
#include "io/h5_layout.hpp"
#include "tarvik/dataset.hpp"
#include "tarvik/h5zeb.hpp"
#include "tarvik/h5zebd.hpp"
#include "test_util.hpp"

using namespace h5zeb_test;
using tarvik::array2d;
using tarvik::zeb_dataset_contents;
using tarvik::zeb_header;
using tarvik::zeb_labels;
using test_util::expect_throws;
using test_util::message_prefix;

namespace {

using shape_list = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Fills the storage in flat order with scale * i - 3.25, so every element differs from its
// neighbours and a misplaced row or column shows up. For example, ramp(6, 7, 0.5f) gives -3.25 at
// element 0 and 0.5 * 41 - 3.25 = 17.25 at the last element, 41.
array2d<float> ramp(std::size_t rows, std::size_t cols, float scale) {
    array2d<float> m(rows, cols);
    for (std::size_t i = 0; i < m.size(); ++i) m.storage[i] = scale * static_cast<float>(i) - 3.25f;
    return m;
}

void expect_same(const array2d<float>& a, const array2d<float>& b, const char* what) {
    ASSERT_EQ(a.rows, b.rows) << what;
    ASSERT_EQ(a.cols, b.cols) << what;
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << what;
}

// One complete dataset, every field set.
struct dataset {
    // Six rows, matching the six labels and the six rows of Z and V.
    array2d<float> X = ramp(6, 7, 0.5f);
    // One value per row of X. -1 marks an unlabeled row, the value the writer stores for every row
    // when no labels are given. Values 0 to 2 index the three names.
    std::optional<zeb_labels> labels = zeb_labels({0, 1, 2, -1, 0, 2}, {"healthy", "crack", "void"});
    // 1 * 2 + 2 * 2 = 6 signals, the row count of X. The cases below keep cube sizes adding up to
    // the rows of X in the same way.
    shape_list cube_shapes = {{1, 2}, {2, 2}};
    // One entry per cube. cube_shapes, cube_resolutions and scanlens must have the same length, or
    // the reader reports that the cube tables differ.
    std::vector<double> cube_resolutions = {12.5, 0.25};
    // The first cube's 7 samples equal the width of X. The second cube is shorter, as it would be
    // after padding by the converter.
    std::vector<std::int32_t> scanlens = {7, 5};
    bool unsupervised = false;
    std::optional<array2d<float>> Z = ramp(6, 3, -2.0f);
    std::optional<array2d<float>> V = ramp(6, 2, 4.0f);

    // Passes every field in the order write_h5zebd takes them. The tests change the members and
    // then call this.
    void write(const fs::path& p) const {
        tarvik::write_h5zebd(p, X, labels, cube_shapes, cube_resolutions, scanlens, unsupervised, Z, V);
    }
};

template <typename T>
std::vector<T> read_all(const H5::DataSet& ds, const H5::PredType& type) {
    // Sized by the dataspace's point count, so a scalar gives one element and an n-D dataset is
    // flattened in row-major order.
    std::vector<T> v(static_cast<std::size_t>(ds.getSpace().getSimpleExtentNpoints()));
    // The read is skipped for an empty dataset, where data() of an empty vector may be null.
    if (!v.empty()) ds.read(v.data(), type);
    return v;
}

std::vector<std::string> root_objects(const H5::H5File& f) {
    std::vector<std::string> out;
    // Names come in index order. The expected lists in the tests are alphabetical, which matches
    // HDF5's default name-ordered index.
    for (hsize_t i = 0; i < f.getNumObjs(); ++i) out.push_back(f.getObjnameByIdx(i));
    return out;
}

// Replaces (or adds) a dataset; chunked when chunk is given, written when values is.
void put_dataset(H5::H5File& f, const std::string& name, const H5::DataType& type, std::vector<hsize_t> dims,
                 const void* values = nullptr, std::vector<hsize_t> chunk = {}) {
    // createDataSet fails on a name already in use, so an existing object is removed first.
    if (f.nameExists(name)) f.unlink(name);
    // An empty dims list makes a scalar dataspace, as the "unsupervised" flag uses.
    H5::DataSpace space =
        dims.empty() ? H5::DataSpace(H5S_SCALAR) : H5::DataSpace(static_cast<int>(dims.size()), dims.data());
    H5::DSetCreatPropList plist;
    // Without a chunk, the default property list leaves the dataset contiguous.
    if (!chunk.empty()) plist.setChunk(static_cast<int>(chunk.size()), chunk.data());
    H5::DataSet ds = f.createDataSet(name, type, space, plist);
    // With values null the dataset is declared but nothing is written. The crafted cases use this
    // to declare extents larger than anything stored.
    if (values) ds.write(values, type);
}

// An .h5zeb input of nlines x scanspline signals of scanlen samples; sample k
// of signal j is (j * 7 + k * 3 + seed) mod 256 - 128.
fs::path write_input(const temp_dir& tmp, const std::string& name, std::int64_t nlines, std::int64_t scanspline,
                     std::int64_t scanlen, zeb_labels labels, double resolution, int seed = 0) {
    zeb_header h;
    h.nlines = nlines;
    h.scanspline = scanspline;
    h.scanlen = scanlen;
    h.resolution = resolution;
    // One row per signal: nlines * scanspline, so a 10 x 10 grid gives 100 rows.
    const auto rows = static_cast<std::size_t>(nlines * scanspline);
    array2d<std::int8_t> data(rows, static_cast<std::size_t>(scanlen));
    for (std::size_t j = 0; j < data.rows; ++j)
        for (std::size_t k = 0; k < data.cols; ++k)
            data(j, k) = static_cast<std::int8_t>(static_cast<int>((j * 7 + k * 3 + seed) % 256) - 128);
    const fs::path p = tmp / name;
    // Writes no fifth argument (std::nullopt), so the input holds only data, header and labels.
    tarvik::write_h5zeb(p, data, h, labels, std::nullopt);
    return p;
}

// An all-unlabeled label set for n signals, which the supervision tests treat as an unlabeled
// cube.
zeb_labels unlabeled(std::size_t n) { return zeb_labels::create_unlabeled(n); }

}  // namespace

// ---- round trips ------------------------------------------------------------------------

TEST(H5zebd, RoundTripOfEveryField) {
    temp_dir tmp;
    const auto p = tmp / "set.h5zebd";
    dataset d;
    d.write(p);
    // The read result is compared field by field with what was written.
    const zeb_dataset_contents c = tarvik::read_h5zebd(p);
    expect_same(c.X, d.X, "X");
    ASSERT_TRUE(c.labels);
    EXPECT_EQ(c.labels->labels, d.labels->labels);
    EXPECT_EQ(c.labels->label_names, d.labels->label_names);
    EXPECT_EQ(c.cube_shapes, d.cube_shapes);
    EXPECT_EQ(c.cube_resolutions, d.cube_resolutions);
    EXPECT_EQ(c.scanlens, d.scanlens);
    EXPECT_FALSE(c.unsupervised);
    ASSERT_TRUE(c.Z && c.V);
    expect_same(*c.Z, *d.Z, "Z");
    expect_same(*c.V, *d.V, "V");

    // Unsupervised, without labels, Z or V, X read through an outside buffer
    // with special values.
    std::vector<float> outside = {
        std::numeric_limits<float>::quiet_NaN(), -0.0f, std::numeric_limits<float>::infinity(), 1e-40f, -7.5f, 3.0f};
    // X is now a view over a buffer the test owns, so the writer must take its values from outside
    // storage. The six values include NaN, -0.0, infinity and the subnormal 1e-40.
    d.X = array2d<float>::view(outside.data(), 3, 2);
    // 1 * 1 + 1 * 2 = 3 cubes' worth of rows, matching the three rows of the view.
    d.cube_shapes = {{1, 1}, {1, 2}};
    d.labels.reset();
    d.Z.reset();
    d.V.reset();
    d.unsupervised = true;
    d.write(p);
    const zeb_dataset_contents u = tarvik::read_h5zebd(p);
    ASSERT_EQ(u.X.rows, 3u);
    ASSERT_EQ(u.X.cols, 2u);
    // A bitwise comparison, since NaN never equals itself and -0.0 equals 0.0 under ==.
    EXPECT_EQ(0, std::memcmp(u.X.data(), outside.data(), outside.size() * sizeof(float)));
    // With no labels written and the flag set, the reader reports no labels at all.
    EXPECT_FALSE(u.labels);
    EXPECT_TRUE(u.unsupervised);
    EXPECT_FALSE(u.Z);
    EXPECT_FALSE(u.V);
    EXPECT_EQ(u.cube_shapes, d.cube_shapes);

    // Empty tables and a matrix without rows.
    dataset e;
    // A matrix of zero rows keeps its column count of 4 through the round trip.
    e.X = array2d<float>(0, 4);
    e.labels.reset();
    e.cube_shapes.clear();
    e.cube_resolutions.clear();
    e.scanlens.clear();
    // Z is present with zero rows. It must come back present with its 9 columns rather than as
    // absent, unlike V, which is reset.
    e.Z = array2d<float>(0, 9);
    e.V.reset();
    e.write(p);
    const zeb_dataset_contents ec = tarvik::read_h5zebd(p);
    EXPECT_EQ(ec.X.rows, 0u);
    EXPECT_EQ(ec.X.cols, 4u);
    EXPECT_FALSE(ec.labels);
    EXPECT_TRUE(ec.cube_shapes.empty());
    EXPECT_TRUE(ec.cube_resolutions.empty());
    EXPECT_TRUE(ec.scanlens.empty());
    ASSERT_TRUE(ec.Z);
    EXPECT_EQ(ec.Z->cols, 9u);
    EXPECT_FALSE(ec.V);
}

// ---- layout -----------------------------------------------------------------------------

TEST(H5zebd, LayoutAsHdf5SeesIt) {
    temp_dir tmp;
    const auto p = tmp / "set.h5zebd";
    dataset d;
    // 131 whole rows of 2000 floats take 1,048,000 bytes, just under 1 MiB, and 132 rows would
    // exceed it. The expected chunk of {131, 2000} below is that number of rows.
    d.X = ramp(300, 2000, 1.0f);
    d.labels = zeb_labels(std::vector<std::int8_t>(300, 1), {"healthy", "crack"});
    d.Z = ramp(300, 3, 1.0f);
    d.write(p);

    H5::H5File f(p.string(), H5F_ACC_RDONLY);
    // Nine root objects, including V and Z, which are present here.
    EXPECT_EQ(root_objects(f), (std::vector<std::string>{"V", "X", "Z", "cube_resolutions", "cube_shapes",
                                                         "label_names", "labels", "scanlens", "unsupervised"}));
    // All metadata lives in datasets: neither the file nor any matrix carries attributes.
    EXPECT_EQ(f.getNumAttrs(), 0);

    struct matrix_case {
        const char* name;
        std::vector<hsize_t> dims, chunk;
    };
    // V keeps the default 6 x 2 shape. The small matrices Z and V are each stored as a single
    // chunk of their full shape.
    for (const matrix_case& m : {matrix_case{"X", {300, 2000}, {131, 2000}}, matrix_case{"Z", {300, 3}, {300, 3}},
                                 matrix_case{"V", {6, 2}, {6, 2}}}) {
        const H5::DataSet ds = f.openDataSet(m.name);
        EXPECT_TRUE(ds.getDataType() == H5::PredType::NATIVE_FLOAT) << m.name;
        EXPECT_EQ(dims_of(ds), m.dims) << m.name;
        EXPECT_EQ(storage_of(ds).layout, H5D_CHUNKED) << m.name;
        EXPECT_EQ(storage_of(ds).chunk, m.chunk) << m.name;
        EXPECT_EQ(storage_of(ds).filters, deflate3) << m.name;
        EXPECT_EQ(ds.getNumAttrs(), 0) << m.name;
    }

    // All 300 int8 labels form one chunk and are compressed like the matrices.
    const H5::DataSet labels = f.openDataSet("labels");
    EXPECT_TRUE(labels.getDataType() == H5::PredType::NATIVE_INT8);
    EXPECT_EQ(dims_of(labels), std::vector<hsize_t>{300});
    EXPECT_EQ(storage_of(labels).chunk, std::vector<hsize_t>{300});
    EXPECT_EQ(storage_of(labels).filters, deflate3);

    const H5::DataSet names = f.openDataSet("label_names");
    const H5::StrType st = names.getStrType();
    EXPECT_FALSE(st.isVariableStr());
    // Fixed-length strings sized to the longest name: "healthy" has 7 characters. A
    // null-terminated pad lets that name fill its slot with no terminator.
    EXPECT_EQ(st.getSize(), 7u);
    EXPECT_EQ(st.getCset(), H5T_CSET_ASCII);
    EXPECT_EQ(st.getStrpad(), H5T_STR_NULLTERM);
    EXPECT_EQ(storage_of(names).chunk, std::vector<hsize_t>{1});
    EXPECT_EQ(storage_of(names).filters, deflate3);
    // Filled with 'x' first so that any byte the read leaves untouched would show. The two 7-byte
    // slots hold "healthy" and then "crack" padded with two nulls.
    std::string raw(14, 'x');
    names.read(raw.data(), st);
    EXPECT_EQ(raw, std::string("healthycrack\0\0", 14));

    struct table_case {
        const char* name;
        const H5::PredType* type;
        std::vector<hsize_t> dims;
    };
    // The small tables are contiguous and unfiltered. "unsupervised" is a scalar uint8 rather than
    // a one-element array.
    for (const table_case& t : {table_case{"cube_shapes", &H5::PredType::NATIVE_INT32, {2, 2}},
                                table_case{"cube_resolutions", &H5::PredType::NATIVE_DOUBLE, {2}},
                                table_case{"scanlens", &H5::PredType::NATIVE_INT32, {2}},
                                table_case{"unsupervised", &H5::PredType::NATIVE_UINT8, {}}}) {
        const H5::DataSet ds = f.openDataSet(t.name);
        EXPECT_TRUE(ds.getDataType() == *t.type) << t.name;
        EXPECT_EQ(dims_of(ds), t.dims) << t.name;
        EXPECT_EQ(storage_of(ds).layout, H5D_CONTIGUOUS) << t.name;
        EXPECT_TRUE(storage_of(ds).filters.empty()) << t.name;
    }
    EXPECT_EQ(f.openDataSet("unsupervised").getSpace().getSimpleExtentType(), H5S_SCALAR);
    // The pairs {1, 2} and {2, 2} are stored row by row as a 2 x 2 int32 table.
    EXPECT_EQ(read_all<std::int32_t>(f.openDataSet("cube_shapes"), H5::PredType::NATIVE_INT32),
              (std::vector<std::int32_t>{1, 2, 2, 2}));
    // 0 because the default dataset is supervised.
    EXPECT_EQ(read_all<std::uint8_t>(f.openDataSet("unsupervised"), H5::PredType::NATIVE_UINT8),
              std::vector<std::uint8_t>{0});
}

TEST(H5zebd, WithoutLabelsEveryRowIsStoredUnlabeledAndEmptyObjectsAreContiguous) {
    temp_dir tmp;
    const auto p = tmp / "set.h5zebd";
    dataset d;
    d.X = ramp(5, 4, 1.0f);
    d.labels.reset();
    d.cube_shapes.clear();
    d.cube_resolutions.clear();
    d.scanlens.clear();
    d.unsupervised = true;
    d.Z.reset();
    d.V.reset();
    d.write(p);
    {
        H5::H5File f(p.string(), H5F_ACC_RDONLY);
        EXPECT_EQ(root_objects(f), (std::vector<std::string>{"X", "cube_resolutions", "cube_shapes", "label_names",
                                                             "labels", "scanlens", "unsupervised"}));
        // With no labels given, the writer still stores a labels dataset: one -1 per row of X.
        EXPECT_EQ(read_all<std::int8_t>(f.openDataSet("labels"), H5::PredType::NATIVE_INT8),
                  std::vector<std::int8_t>(5, -1));
        const H5::DataSet names = f.openDataSet("label_names");
        EXPECT_EQ(dims_of(names), std::vector<hsize_t>{0});
        // An empty fixed-string dataset still needs a string size, and it gets 1 byte.
        EXPECT_EQ(names.getStrType().getSize(), 1u);
        // Zero names cannot form a chunk, so the dataset is contiguous.
        EXPECT_EQ(storage_of(names).layout, H5D_CONTIGUOUS);
        // An empty cube table keeps its two columns.
        EXPECT_EQ(dims_of(f.openDataSet("cube_shapes")), (std::vector<hsize_t>{0, 2}));
        EXPECT_EQ(dims_of(f.openDataSet("scanlens")), std::vector<hsize_t>{0});
        EXPECT_EQ(read_all<std::uint8_t>(f.openDataSet("unsupervised"), H5::PredType::NATIVE_UINT8),
                  std::vector<std::uint8_t>{1});
    }
    // Zero rows: "labels" is empty and contiguous; X keeps its chunk rule.
    d.X = array2d<float>(0, 3);
    d.write(p);
    H5::H5File f(p.string(), H5F_ACC_RDONLY);
    const H5::DataSet labels = f.openDataSet("labels");
    EXPECT_EQ(dims_of(labels), std::vector<hsize_t>{0});
    EXPECT_EQ(storage_of(labels).layout, H5D_CONTIGUOUS);
    const H5::DataSet x = f.openDataSet("X");
    EXPECT_EQ(storage_of(x).chunk, (std::vector<hsize_t>{1, 3}));
    EXPECT_EQ(storage_of(x).filters, deflate3);
}

// ---- crafted files ------------------------------------------------------------------------

TEST(H5zebd, ReaderDefaultsAndLabelRules) {
    using H5::PredType;
    // craft edits a freshly written complete file, and check inspects what read_h5zebd makes of
    // the result.
    struct reader_case {
        const char* what;
        std::function<void(H5::H5File&)> craft;
        std::function<void(const zeb_dataset_contents&)> check;
    };
    const std::vector<reader_case> cases = {
        {"only X",
         [](H5::H5File& f) {
             // Every object except X is removed, so each field must fall back to its default.
             for (const char* n :
                  {"labels", "label_names", "cube_shapes", "cube_resolutions", "scanlens", "unsupervised", "Z", "V"})
                 f.unlink(n);
         },
         [](const zeb_dataset_contents& c) {
             EXPECT_EQ(c.X.rows, 6u);
             EXPECT_FALSE(c.labels);
             EXPECT_TRUE(c.cube_shapes.empty() && c.cube_resolutions.empty() && c.scanlens.empty());
             EXPECT_FALSE(c.unsupervised);
             EXPECT_FALSE(c.Z || c.V);
         }},
        {"nothing at all",
         [](H5::H5File& f) {
             // The names are collected first, so unlinking does not disturb the index being
             // walked.
             std::vector<std::string> names = root_objects(f);
             for (const auto& n : names) f.unlink(n);
         },
         [](const zeb_dataset_contents& c) {
             // Even a missing X is a default: an empty 0 x 0 matrix, not an error.
             EXPECT_EQ(c.X.rows, 0u);
             EXPECT_EQ(c.X.cols, 0u);
             EXPECT_FALSE(c.labels);
             EXPECT_FALSE(c.unsupervised);
         }},
        {"no scanlens: the width of X once per cube",
         [](H5::H5File& f) {
             // The labels go too, because X below has 3 rows and six labels would no longer match.
             f.unlink("scanlens");
             f.unlink("labels");
             put_dataset(f, "X", PredType::NATIVE_FLOAT, {3, 4000}, nullptr, {3, 4000});
             // Cubes of 1 x 1, 0 x 5 and 2 x 1 hold 1 + 0 + 2 = 3 signals, the three rows of X.
             const std::int32_t shapes[6] = {1, 1, 0, 5, 2, 1};
             put_dataset(f, "cube_shapes", PredType::NATIVE_INT32, {3, 2}, shapes);
             const double res[3] = {1.0, 2.0, 3.0};
             put_dataset(f, "cube_resolutions", PredType::NATIVE_DOUBLE, {3}, res);
         },
         [](const zeb_dataset_contents& c) {
             // Each of the three cubes gets the 4000 columns of X as its scan length.
             EXPECT_EQ(c.scanlens, (std::vector<std::int32_t>{4000, 4000, 4000}));
             EXPECT_EQ(c.cube_shapes, (shape_list{{1, 1}, {0, 5}, {2, 1}}));
         }},
        {"unsupervised 1 drops labels and names",
         [](H5::H5File& f) {
             const std::uint8_t one = 1;
             // The file still holds labels and names from the default dataset, but the flag set to
             // 1 makes the reader drop them.
             put_dataset(f, "unsupervised", PredType::NATIVE_UINT8, {}, &one);
         },
         [](const zeb_dataset_contents& c) {
             EXPECT_TRUE(c.unsupervised);
             EXPECT_FALSE(c.labels);
         }},
        {"unsupervised 0 with empty labels",
         [](H5::H5File& f) { put_dataset(f, "labels", PredType::NATIVE_INT8, {0}); },
         [](const zeb_dataset_contents& c) {
             EXPECT_FALSE(c.unsupervised);
             EXPECT_FALSE(c.labels);
         }},
        {"other numeric file types are converted",
         [](H5::H5File& f) {
             // Stored as double, read as float. Stored int64 scan lengths become int32, int16
             // labels are accepted, and float resolutions widen to double.
             const double x[2][2] = {{1.5, -2.0}, {3.0, 4.25}};
             put_dataset(f, "X", PredType::NATIVE_DOUBLE, {2, 2}, x);
             const std::int64_t lens[2] = {2, 1};
             put_dataset(f, "scanlens", PredType::NATIVE_INT64, {2}, lens);
             const std::int16_t labels[2] = {1, -1};
             put_dataset(f, "labels", PredType::NATIVE_INT16, {2}, labels);
             const std::int32_t flag = 7;
             // Any nonzero integer flag, here 7, reads as unsupervised.
             put_dataset(f, "unsupervised", PredType::NATIVE_INT32, {}, &flag);
             const float res[2] = {0.5f, 2.0f};
             put_dataset(f, "cube_resolutions", PredType::NATIVE_FLOAT, {2}, res);
             const std::int32_t shapes[4] = {1, 1, 1, 1};
             // Two 1 x 1 cubes match the two rows of this X.
             put_dataset(f, "cube_shapes", PredType::NATIVE_INT32, {2, 2}, shapes);
         },
         [](const zeb_dataset_contents& c) {
             ASSERT_EQ(c.X.size(), 4u);
             EXPECT_EQ(std::vector<float>(c.X.storage.begin(), c.X.storage.end()),
                       (std::vector<float>{1.5f, -2.0f, 3.0f, 4.25f}));
             EXPECT_EQ(c.scanlens, (std::vector<std::int32_t>{2, 1}));
             EXPECT_TRUE(c.unsupervised);
             EXPECT_EQ(c.cube_resolutions, (std::vector<double>{0.5, 2.0}));
         }},
        {"first name other than healthy is replaced",
         [](H5::H5File& f) {
             f.unlink("label_names");
             tarvik::write_string_dataset(f, "label_names", {"good", "crack", "void"});
         },
         [](const zeb_dataset_contents& c) {
             ASSERT_TRUE(c.labels);
             // The first name becomes "healthy". In the next case, "Healthy" is kept as written,
             // so this check ignores letter case.
             EXPECT_EQ(c.labels->label_names, (std::vector<std::string>{"healthy", "crack", "void"}));
         }},
        {"variable-length names and 2-D labels",
         [](H5::H5File& f) {
             f.unlink("label_names");
             // A variable-length string type, as opposed to the fixed-length one the writer uses.
             const H5::StrType vl(PredType::C_S1, H5T_VARIABLE);
             const char* names[2] = {"Healthy", "pore"};
             put_dataset(f, "label_names", vl, {2}, names);
             const std::int8_t labels[2][3] = {{0, 1, 1}, {-1, 0, 1}};
             // A 2 x 3 label table is flattened row by row into six values, one per row of X.
             put_dataset(f, "labels", PredType::NATIVE_INT8, {2, 3}, labels);
         },
         [](const zeb_dataset_contents& c) {
             ASSERT_TRUE(c.labels);
             EXPECT_EQ(c.labels->labels, (std::vector<std::int8_t>{0, 1, 1, -1, 0, 1}));
             EXPECT_EQ(c.labels->label_names, (std::vector<std::string>{"Healthy", "pore"}));
         }},
    };
    temp_dir tmp;
    const auto p = tmp / "set.h5zebd";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a complete default file, so edits never accumulate.
        dataset().write(p);
        edit(p, c.craft);
        c.check(tarvik::read_h5zebd(p));
    }
}

namespace {

// invalid means std::invalid_argument with the exact text. exact means std::runtime_error with the
// exact text and no path. file_error means std::runtime_error with "read_h5zebd(path): " before
// the text. wrapped checks only that prefix.
enum class kind { invalid, exact, file_error, wrapped };
struct broken_case {
    const char* what;
    std::function<void(const fs::path&)> craft;
    kind k;
    std::string text;   // exact message (after "read_h5zebd(path): " for file_error); for wrapped, only the prefix
    // These cases run in a separate process under a memory limit.
    bool huge = false;  // declares far more than it stores: run under a memory limit
};

std::function<void(const fs::path&)> editing(std::function<void(H5::H5File&)> fn) {
    // Adapts an editor of an open file to the path-taking craft that broken_case stores, using the
    // edit helper.
    return [fn](const fs::path& p) { edit(p, fn); };
}

// Beyond what the file can account for: more than it stores can inflate to,
// and more than the slack left for chunks that were never written.
std::string never_written(const std::string& name) {
    // The shared message for a dataset whose declared size the file's stored bytes cannot cover.
    return "'" + name + "' dataset is larger than the data the file holds";
}

std::vector<broken_case> broken_cases() {
    using H5::PredType;
    // Fixed 4-byte strings, used to put non-numeric data where numbers are required.
    const H5::StrType s4(PredType::C_S1, 4);
    const std::string labels_of_other_rows = "'labels' does not hold one value per row of 'X'";
    const std::string tables_differ = "the cube tables differ in length";
    return {
        {"not an HDF5 file",
         [](const fs::path& p) {
             // Plain text at the path. Only the "read_h5zebd(path): " prefix is checked, not the
             // message from HDF5 underneath.
             std::FILE* f = std::fopen(p.c_str(), "w");
             std::fputs("text", f);
             std::fclose(f);
         },
         kind::wrapped, ""},
        {"missing file", [](const fs::path& p) { fs::remove(p); }, kind::wrapped, ""},
        {"3-D X", editing([](H5::H5File& f) {
             // An "exact" case: this message carries no path prefix.
             put_dataset(f, "X", PredType::NATIVE_FLOAT, {6, 7, 1});
         }),
         kind::exact, "expected a 2-D dataset"},
        {"scalar Z", editing([](H5::H5File& f) { put_dataset(f, "Z", PredType::NATIVE_FLOAT, {}); }), kind::exact,
         "expected a 2-D dataset"},
        {"1-D V", editing([](H5::H5File& f) { put_dataset(f, "V", PredType::NATIVE_FLOAT, {6}); }), kind::exact,
         "expected a 2-D dataset"},
        {"string X", editing([s4](H5::H5File& f) {
             // 6 * 7 strings of 4 bytes is the 168 bytes supplied.
             put_dataset(f, "X", s4, {6, 7}, std::string(168, 'a').data());
         }),
         kind::file_error, "'X' dataset must be numeric"},
        {"1-D cube_shapes", editing([](H5::H5File& f) { put_dataset(f, "cube_shapes", PredType::NATIVE_INT32, {4}); }),
         kind::exact, "'cube_shapes' dataset must be 2-D"},
        // Stored integers are never converted (HDF5 would truncate 2.9 to 2,
        // clamp 2^40 to 2147483647, make -1 of a flag 0).
        {"cube_shapes of 1.9 and 2.9", editing([](H5::H5File& f) {
             const double v[4] = {1.9, 2.9, 2.0, 2.0};
             // 1.9 and 2.9 are not integral, so the table is refused as a whole rather than
             // rounded.
             put_dataset(f, "cube_shapes", PredType::NATIVE_DOUBLE, {2, 2}, v);
         }),
         kind::file_error, "'cube_shapes' dataset must hold integers"},
        {"cube_shapes beyond int32", editing([](H5::H5File& f) {
             const std::int64_t v[4] = {1, 2, std::int64_t{1} << 40, 2};
             // 2^40 = 1099511627776, which the message quotes as stored.
             put_dataset(f, "cube_shapes", PredType::NATIVE_INT64, {2, 2}, v);
         }),
         kind::file_error, "'cube_shapes' dataset holds 1099511627776, which is no int32 value"},
        {"scanlens of 3.99", editing([](H5::H5File& f) {
             const double v[2] = {3.99, 5.0};
             put_dataset(f, "scanlens", PredType::NATIVE_DOUBLE, {2}, v);
         }),
         kind::file_error, "'scanlens' dataset must hold integers"},
        {"scanlens beyond int32 in uint32", editing([](H5::H5File& f) {
             const std::uint32_t v[2] = {7, 3000000000u};
             // 3000000000 fits in uint32 but is above the int32 maximum of 2147483647.
             put_dataset(f, "scanlens", PredType::NATIVE_UINT32, {2}, v);
         }),
         kind::file_error, "'scanlens' dataset holds 3000000000, which is no int32 value"},
        {"unsupervised of 0.5", editing([](H5::H5File& f) {
             const double v = 0.5;
             // A fractional flag is refused like fractional table entries, rather than being read
             // as zero or nonzero.
             put_dataset(f, "unsupervised", PredType::NATIVE_DOUBLE, {}, &v);
         }),
         kind::file_error, "'unsupervised' dataset must hold integers"},
        // A chunk that the index records with no stored bytes reads as nothing.
        {"X chunk recorded with no stored bytes", [](const fs::path& p) { empty_first_chunk(p, "X"); },
         kind::file_error, "'X' dataset chunk at (0, 0) stores 0 bytes for a chunk of 168"},
        {"label chunk recorded with no stored bytes", [](const fs::path& p) { empty_first_chunk(p, "labels"); },
         kind::file_error, "'labels' dataset chunk at (0) stores 0 bytes for a chunk of 6"},
        {"cube_shapes of three columns", editing([](H5::H5File& f) {
             const std::int32_t v[6] = {1, 2, 3, 4, 5, 6};
             // A 2 x 3 table: two dimensions but three columns, so it fails the column check
             // rather than the 2-D check.
             put_dataset(f, "cube_shapes", PredType::NATIVE_INT32, {2, 3}, v);
         }),
         kind::file_error, "'cube_shapes' dataset must have two columns"},
        {"unsupervised of two values", editing([](H5::H5File& f) {
             const std::uint8_t v[2] = {1, 1};
             put_dataset(f, "unsupervised", PredType::NATIVE_UINT8, {2}, v);
         }),
         kind::file_error, "'unsupervised' dataset must hold one value"},
        {"unsupervised without a value",
         editing([](H5::H5File& f) { put_dataset(f, "unsupervised", PredType::NATIVE_UINT8, {0}); }), kind::file_error,
         "'unsupervised' dataset must hold one value"},
        {"integer label_names",
         editing([](H5::H5File& f) { put_dataset(f, "label_names", PredType::NATIVE_INT32, {3}); }), kind::exact,
         "expected a string dataset"},
        {"string labels",
         editing([s4](H5::H5File& f) { put_dataset(f, "labels", s4, {6}, std::string(24, 'a').data()); }),
         kind::file_error, "'labels' dataset must hold integers"},
        {"string scanlens", editing([s4](H5::H5File& f) { put_dataset(f, "scanlens", s4, {2}, "abcdefgh"); }),
         kind::file_error, "'scanlens' dataset must hold integers"},
        // Values that would come from elsewhere.
        {"X in an external file",
         [](const fs::path& p) {
             // Each of these cases points a dataset's values outside this file, through external
             // storage, a link or a virtual mapping. Each is refused with the named dataset.
             put_external_dataset(p, "X", PredType::NATIVE_FLOAT, {6, 7});
         },
         kind::file_error, "'X' dataset is stored outside the file"},
        {"labels behind an external link",
         [](const fs::path& p) {
             link_to_other_file(p, "labels", dataset_beside(p, "labels", PredType::NATIVE_INT8, {6}));
         },
         kind::file_error, "'labels' dataset is stored outside the file"},
        {"label_names behind a soft link to an external link",
         [](const fs::path& p) {
             // As the case name says, a soft link that leads on to an external link. The refusal
             // must follow the chain.
             link_to_other_file(p, "label_names", dataset_beside(p, "label_names", H5::StrType(PredType::C_S1, 4), {2}),
                                true);
         },
         kind::file_error, "'label_names' dataset is stored outside the file"},
        {"virtual Z",
         [](const fs::path& p) {
             put_virtual_dataset(p, "Z", PredType::NATIVE_FLOAT, {6, 2});
         },
         kind::file_error, "'Z' dataset is a virtual dataset"},
        {"V in a chunk of 1 GiB",
         [](const fs::path& p) {
             // As the case name says, a chunk of 1 GiB on a 6 x 3 float dataset. The chunk is
             // larger than the whole dataset.
             put_huge_chunk_dataset(p, "V", PredType::NATIVE_FLOAT, {6, 3});
         },
         kind::file_error, "'V' dataset has chunks larger than the dataset itself"},
        {"a FIFO", make_fifo, kind::file_error, "not a regular file"},
        // Files of a few kilobytes that declare gigabytes (contiguous: nothing
        // stored) or petabytes (chunked: no chunk written).
        {"huge contiguous X never written", editing([](H5::H5File& f) {
             // 2^22 * 1024 floats is 2^32 values, 16 GiB declared contiguous with nothing stored.
             put_dataset(f, "X", PredType::NATIVE_FLOAT, {hsize_t{1} << 22, 1024});
         }),
         kind::file_error, never_written("X"), true},
        {"huge X never written", editing([](H5::H5File& f) {
             // 2^38 * 1024 * 4 bytes = 2^50 bytes, none of whose 256 x 1024 chunks exist.
             put_dataset(f, "X", PredType::NATIVE_FLOAT, {hsize_t{1} << 38, 1024}, nullptr, {256, 1024});
         }),
         kind::file_error, never_written("X"), true},
        {"huge V never written", editing([](H5::H5File& f) {
             // 2^46 * 4 * 4 bytes is again 2^50 bytes, in chunks never written.
             put_dataset(f, "V", PredType::NATIVE_FLOAT, {hsize_t{1} << 46, 4}, nullptr, {65536, 4});
         }),
         kind::file_error, never_written("V"), true},
        {"X whose extents overflow", editing([](H5::H5File& f) {
             // 2^40 * 2^40 = 2^80 elements, which overflows a 64-bit count. It must still be
             // reported as never written, not wrap to a small size.
             put_dataset(f, "X", PredType::NATIVE_FLOAT, {hsize_t{1} << 40, hsize_t{1} << 40}, nullptr, {1, 1024});
         }),
         kind::file_error, never_written("X"), true},
        {"X, Z and V of 2^28 x 1 never written", editing([](H5::H5File& f) {
             // Each matrix declares 2^28 floats, 1 GiB each. X is checked first, so its name is in
             // the message.
             for (const char* name : {"X", "Z", "V"})
                 put_dataset(f, name, PredType::NATIVE_FLOAT, {hsize_t{1} << 28, 1}, nullptr, {65536, 1});
         }),
         kind::file_error, never_written("X"), true},
        {"2^27 cubes never written, the tables agreeing", editing([](H5::H5File& f) {
             for (const char* name : {"X", "labels", "label_names", "Z", "V"}) f.unlink(name);
             // Zero columns: X declares 2^27 rows but no bytes, so X itself passes.
             put_dataset(f, "X", PredType::NATIVE_FLOAT, {hsize_t{1} << 27, 0});
             const hsize_t n = hsize_t{1} << 27;
             H5::DSetCreatPropList plist;
             const hsize_t chunk[2] = {65536, 2};
             plist.setChunk(2, chunk);
             const std::int32_t one = 1;  // every cube of one signal, as X declares
             // With the fill value 1, every unwritten cube_shapes entry would read 1 x 1. The
             // shapes then sum to the 2^27 rows of X and the three tables agree in length. Only
             // the size check can refuse cube_shapes, which declares 2^27 * 2 * 4 bytes, 1 GiB.
             plist.setFillValue(PredType::NATIVE_INT32, &one);
             f.unlink("cube_shapes");
             const hsize_t dims[2] = {n, 2};
             f.createDataSet("cube_shapes", PredType::NATIVE_INT32, H5::DataSpace(2, dims), plist);
             put_dataset(f, "cube_resolutions", PredType::NATIVE_DOUBLE, {n}, nullptr, {65536});
             put_dataset(f, "scanlens", PredType::NATIVE_INT32, {n}, nullptr, {65536});
         }),
         kind::file_error, never_written("cube_shapes"), true},
        {"huge labels never written", editing([](H5::H5File& f) {
             // 2^50 labels for six rows. The mismatch must be found from the extent, before
             // reading values that would break the memory limit.
             put_dataset(f, "labels", PredType::NATIVE_INT8, {hsize_t{1} << 50}, nullptr, {65536});
         }),
         kind::file_error, labels_of_other_rows, true},
        {"huge contiguous labels never written",
         editing([](H5::H5File& f) { put_dataset(f, "labels", PredType::NATIVE_INT8, {hsize_t{1} << 34}); }),
         kind::file_error, labels_of_other_rows, true},
        {"huge cube_shapes never written", editing([](H5::H5File& f) {
             // 2^46 cube rows against the two entries of the other tables. The length comparison
             // comes first.
             put_dataset(f, "cube_shapes", PredType::NATIVE_INT32, {hsize_t{1} << 46, 2}, nullptr, {65536, 2});
         }),
         kind::file_error, tables_differ, true},
        {"huge cube_resolutions never written", editing([](H5::H5File& f) {
             put_dataset(f, "cube_resolutions", PredType::NATIVE_DOUBLE, {hsize_t{1} << 46}, nullptr, {65536});
         }),
         kind::file_error, tables_differ, true},
        {"huge scanlens never written", editing([](H5::H5File& f) {
             put_dataset(f, "scanlens", PredType::NATIVE_INT32, {hsize_t{1} << 47}, nullptr, {65536});
         }),
         kind::file_error, tables_differ, true},
        {"huge label_names never written", editing([](H5::H5File& f) {
             // 2^46 variable-length names, refused by the 128-name limit rather than by reading
             // them.
             put_dataset(f, "label_names", H5::StrType(PredType::C_S1, H5T_VARIABLE), {hsize_t{1} << 46}, nullptr,
                         {1024});
         }),
         kind::file_error, "'label_names' dataset holds more than 128 names", true},
    };
}

// What differed from the expected outcome; empty when it matched.
std::string run_broken(const broken_case& c, const fs::path& p) {
    const auto read = [&] { tarvik::read_h5zebd(p); };
    // The prefix that file_error and wrapped cases expect before their messages.
    const std::string context = "read_h5zebd(" + p.string() + "): ";
    const testing::AssertionResult r = [&] {
        switch (c.k) {
            case kind::invalid:
                return expect_throws<std::invalid_argument>(read, c.text);
            case kind::exact:
                return expect_throws<std::runtime_error>(read, c.text);
            case kind::file_error:
                return expect_throws<std::runtime_error>(read, context + c.text);
            case kind::wrapped:
                return expect_throws<std::runtime_error>(read, message_prefix{context});
        }
        // Reached only for a value outside the four kinds.
        return testing::AssertionResult(testing::AssertionFailure() << "no such kind of failure");
    }();
    // The assertion's message says what differed. An empty string means the case matched.
    return r ? "" : r.message();
}

std::vector<std::string> run_broken_cases(bool huge, const fs::path& dir) {
    std::vector<std::string> failures;
    // broken_cases() is rebuilt each time the list is run.
    for (const broken_case& c : broken_cases()) {
        if (c.huge != huge) continue;
        const auto p = dir / "broken.h5zebd";
        // Each case starts from a freshly written default file, since crafts replace, remove or
        // rewrite what is at the path.
        dataset().write(p);
        c.craft(p);
        const std::string why = run_broken(c, p);
        // Failures are collected as text rather than asserted, so the child process of the death
        // test can report them too.
        if (!why.empty()) failures.push_back(std::string(c.what) + ": " + why);
    }
    return failures;
}

}  // namespace

TEST(H5zebd, BrokenFilesFailWithTheirMessage) {
    temp_dir tmp;
    // Only the cases without a memory limit run in this process.
    for (const auto& f : run_broken_cases(false, tmp.dir)) ADD_FAILURE() << f;
}

// The huge cases under an address-space limit, in a child process: a reader
// that allocated what the file declares gets std::bad_alloc there instead of
// the expected message.
TEST(H5zebdDeathTest, HugeDeclaredExtentsAreRefusedWithoutAllocating) {
    // The threadsafe style runs the death test's child by re-executing the test binary instead of
    // only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto bounded = [] {
        // The huge cases run in the child under the limit. Its temporary directory is created
        // inside the child as well.
        exit_with_failures_under_memory_limit([] {
            temp_dir tmp;
            return run_broken_cases(true, tmp.dir);
        });
    };
    // The child must exit with code 0. The empty pattern accepts any output on stderr.
    EXPECT_EXIT(bounded(), ::testing::ExitedWithCode(0), "");
}

// ---- extensions ---------------------------------------------------------------------------

TEST(H5zebd, ExtensionsAreCheckedExactlyBeforeAnyFileWork) {
    temp_dir tmp;
    const dataset d;
    // Only the final suffix matters, so "b.x.h5zebd" is accepted for both writing and reading.
    for (const char* name : {"a.h5zebd", "b.x.h5zebd"}) {
        EXPECT_NO_THROW(d.write(tmp / name)) << name;
        EXPECT_NO_THROW(tarvik::read_h5zebd(tmp / name)) << name;
    }
    const auto input = write_input(tmp, "in.h5zeb", 1, 2, 3, zeb_labels({0, 1}, {"healthy", "x"}), 1.0);
    // The match is exact and case-sensitive. ".h5zebd" alone is a dot-file name with no extension
    // in std::filesystem terms, and in "a.h5zebd.bak" the extension is ".bak".
    for (const char* name : {"a.H5ZEBD", "a.h5zebD", "a.h5zeb", "noext", ".h5zebd", "a.h5zebd.bak"}) {
        const auto p = tmp / name;
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { d.write(p); }, "Path must end with .h5zebd")) << name;
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::read_h5zebd(p); }, "Path must end with .h5zebd"))
            << name;
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::convert_h5zeb_to_h5zebd({input}, p, 0.0f, {}); },
                                                         "Output path must end with .h5zebd"))
            << name;
        // The output is checked before the inputs.
        EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::convert_h5zeb_to_h5zebd({}, p, 0.0f, {}); },
                                                         "Output path must end with .h5zebd"))
            << name;
        // A refused path leaves nothing behind at that name.
        EXPECT_FALSE(fs::exists(p)) << name;
    }
    const auto out = tmp / "out.h5zebd";
    // With a valid output path, the empty input list is reported instead.
    EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::convert_h5zeb_to_h5zebd({}, out, 0.0f, {}); },
                                                     "At least one input path is required."));
    // read_h5zeb accepts any letter case; the converter does not.
    fs::copy_file(input, tmp / "upper.H5ZEB");
    EXPECT_NO_THROW(tarvik::read_h5zeb(tmp / "upper.H5ZEB"));
    // "missing.h5zebd" fails because of its extension, not because it is missing. The third input,
    // missing.h5zeb, is never reached, so the message names the second input.
    for (const char* name : {"upper.H5ZEB", "missing.h5zebd", "noext", "x.h5"}) {
        const auto bad = tmp / name;
        // Every input is checked, in order, before the first is read.
        EXPECT_TRUE(expect_throws<std::invalid_argument>(
            [&] {
                tarvik::convert_h5zeb_to_h5zebd({input, bad, tmp / "missing.h5zeb"}, out, 0.0f, {});
            },
            "Input path must be a .h5zeb file: " + bad.string()))
            << name;
    }
    // No conversion above got far enough to create the output.
    EXPECT_FALSE(fs::exists(out));
}

// ---- the converter ---------------------------------------------------------------------------

TEST(H5zebd, ConverterPadsStreamsAndMergesByName) {
    temp_dir tmp;
    std::vector<std::int8_t> a_labels(100, 0), b_labels(60, -1);
    // Labels cycle 0, 1, 2 over the first input's 100 signals.
    for (std::size_t i = 0; i < 100; ++i) a_labels[i] = static_cast<std::int8_t>(i % 3);
    // Odd signals of the second input stay -1. Even ones get 1 when i is a multiple of 4, else 0.
    // For example, i = 0 gives 1, i = 2 gives 0 and i = 1 gives -1.
    for (std::size_t i = 0; i < 60; i += 2) b_labels[i] = static_cast<std::int8_t>(i % 4 == 0 ? 1 : 0);
    const zeb_labels a(a_labels, {"healthy", "crack", "void"});
    // Upper- and mixed-case spellings, matched to the first input's names by name.
    const zeb_labels b(b_labels, {"HEALTHY", "Void"});
    // 10 x 10 = 100 signals of 1000 samples, then 6 x 10 = 60 signals of 800 samples with a
    // different seed.
    const auto pa = write_input(tmp, "a.h5zeb", 10, 10, 1000, a, 5.5, 0);
    const auto pb = write_input(tmp, "b.h5zeb", 6, 10, 800, b, 0.75, 11);
    const auto out = tmp / "pool.h5zebd";
    const float pad = -3.5f;
    tarvik::convert_h5zeb_to_h5zebd({pa, pb}, out, pad, std::nullopt);

    const zeb_dataset_contents c = tarvik::read_h5zebd(out);
    // 100 + 60 rows, as wide as the widest input.
    ASSERT_EQ(c.X.rows, 160u);
    ASSERT_EQ(c.X.cols, 1000u);
    const auto da = tarvik::read_h5zeb(pa).data;
    const auto db = tarvik::read_h5zeb(pb).data;
    std::size_t bad = 0;
    for (std::size_t j = 0; j < 160; ++j)
        for (std::size_t k = 0; k < 1000; ++k) {
            // The first 100 rows are the first input. Later rows are the second input up to its
            // 800 samples, then pad: for example, row 100 at column 900 expects -3.5.
            const float want = j < 100   ? static_cast<float>(da(j, k))
                               : k < 800 ? static_cast<float>(db(j - 100, k))
                                         : pad;
            // Mismatches are counted rather than asserted one by one across 160,000 values.
            bad += c.X(j, k) != want;
        }
    EXPECT_EQ(bad, 0u);
    // Each cube keeps its own scan length, not the padded width.
    EXPECT_EQ(c.scanlens, (std::vector<std::int32_t>{1000, 800}));
    EXPECT_EQ(c.cube_shapes, (shape_list{{10, 10}, {6, 10}}));
    EXPECT_EQ(c.cube_resolutions, (std::vector<double>{5.5, 0.75}));
    EXPECT_FALSE(c.unsupervised);
    EXPECT_FALSE(c.Z || c.V);
    ASSERT_TRUE(c.labels);
    // "Void" of the second input is "void", value 2, of the first.
    EXPECT_EQ(c.labels->label_names, (std::vector<std::string>{"healthy", "crack", "void"}));
    std::vector<std::int8_t> want = a_labels;
    // The second input's "Void", value 1, becomes 2, the first input's "void". "HEALTHY" stays 0
    // and -1 stays unlabeled.
    for (std::int8_t v : b_labels) want.push_back(v == 1 ? 2 : v);
    EXPECT_EQ(c.labels->labels, want);
    // The converter must agree with merge_labels on the same two inputs.
    const zeb_labels oracle = zeb_labels::merge_labels({a, b});
    EXPECT_EQ(c.labels->labels, oracle.labels);
    EXPECT_EQ(c.labels->label_names, oracle.label_names);

    // Layout: X at its final shape in whole-row chunks, no pad value, Z or V stored.
    H5::H5File f(out.string(), H5F_ACC_RDONLY);
    EXPECT_EQ(root_objects(f), (std::vector<std::string>{"X", "cube_resolutions", "cube_shapes", "label_names",
                                                         "labels", "scanlens", "unsupervised"}));
    EXPECT_EQ(f.getNumAttrs(), 0);
    const H5::DataSet x = f.openDataSet("X");
    EXPECT_TRUE(x.getDataType() == H5::PredType::NATIVE_FLOAT);
    // The whole 160 x 1000 matrix is 640,000 bytes, under 1 MiB, so it is a single chunk.
    EXPECT_EQ(storage_of(x).chunk, (std::vector<hsize_t>{160, 1000}));
    EXPECT_EQ(storage_of(x).filters, deflate3);
    EXPECT_EQ(storage_of(f.openDataSet("labels")).chunk, std::vector<hsize_t>{160});
    EXPECT_EQ(storage_of(f.openDataSet("cube_shapes")).layout, H5D_CONTIGUOUS);
    // Merged names keep the first input's spelling, so the longest name is still 7 characters.
    EXPECT_EQ(f.openDataSet("label_names").getStrType().getSize(), 7u);
}

TEST(H5zebd, ConverterCopiesASingleInputsLabels) {
    temp_dir tmp;
    // Merging would renumber value 2 to 1 and drop the unused name; a copy keeps both.
    const zeb_labels l({0, 2, 2, 0}, {"healthy", "unused", "void"});
    // 2 x 2 = 4 signals of 5 samples each. The name "unused" labels none of them.
    const auto in = write_input(tmp, "one.h5zeb", 2, 2, 5, l, 1.0);
    const auto out = tmp / "one.h5zebd";
    tarvik::convert_h5zeb_to_h5zebd({in}, out, 0.0f, std::nullopt);
    const zeb_dataset_contents c = tarvik::read_h5zebd(out);
    ASSERT_TRUE(c.labels);
    EXPECT_EQ(c.labels->labels, l.labels);
    EXPECT_EQ(c.labels->label_names, l.label_names);
    EXPECT_EQ(c.scanlens, std::vector<std::int32_t>{5});
    // The same file twice is merged with itself.
    tarvik::convert_h5zeb_to_h5zebd({in, in}, out, 0.0f, std::nullopt);
    const zeb_dataset_contents twice = tarvik::read_h5zebd(out);
    ASSERT_TRUE(twice.labels);
    EXPECT_EQ(twice.labels->labels, (std::vector<std::int8_t>{0, 1, 1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(twice.labels->label_names, (std::vector<std::string>{"healthy", "void"}));
    EXPECT_EQ(twice.X.rows, 8u);
}

TEST(H5zebd, SupervisionRule) {
    // Cube numbers count from 0, so cube 1 is the second input.
    const std::string cube1 =
        "Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels.";
    struct supervision_case {
        const char* what;
        bool second_labeled;
        std::optional<bool> unsupervised;
        std::optional<bool> written;  // the flag stored; none: the call throws the cube message
    };
    // Left unset, the flag becomes true when any cube is unlabeled and false otherwise. Set to
    // false with an unlabeled cube, the call throws. Set to true, it is kept as given.
    const std::vector<supervision_case> cases = {
        {"all labeled, not given", true, std::nullopt, false},
        {"all labeled, given true", true, true, true},
        {"all labeled, given false", true, false, false},
        {"second unlabeled, not given", false, std::nullopt, true},
        {"second unlabeled, given true", false, true, true},
        {"second unlabeled, given false", false, false, std::nullopt},
    };
    temp_dir tmp;
    const zeb_labels labeled({0, 1, -1, 1}, {"healthy", "crack"});
    const auto first = write_input(tmp, "first.h5zeb", 2, 2, 4, labeled, 1.0);
    // Two of its three signals are -1, yet it counts as a labeled cube: "all labeled, not given"
    // stores false.
    const auto second_l = write_input(tmp, "second_l.h5zeb", 1, 3, 4, zeb_labels({-1, 0, -1}, {"healthy"}), 1.0);
    const auto second_u = write_input(tmp, "second_u.h5zeb", 1, 3, 4, unlabeled(3), 1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = tmp / "out.h5zebd";
        // Removed so that the throwing case can check that no output appears.
        fs::remove(out);
        const std::vector<fs::path> inputs = {first, c.second_labeled ? second_l : second_u};
        if (!c.written) {
            EXPECT_TRUE(expect_throws<std::invalid_argument>(
                [&] { tarvik::convert_h5zeb_to_h5zebd(inputs, out, 0.0f, c.unsupervised); }, cube1));
            // The three entries are the inputs. The refused call leaves neither the output nor any
            // temporary file.
            EXPECT_EQ(tmp.entries().size(), 3u);  // no output and no temporary
            continue;
        }
        tarvik::convert_h5zeb_to_h5zebd(inputs, out, 0.0f, c.unsupervised);
        {
            H5::H5File f(out.string(), H5F_ACC_RDONLY);
            EXPECT_EQ(read_all<std::uint8_t>(f.openDataSet("unsupervised"), H5::PredType::NATIVE_UINT8),
                      std::vector<std::uint8_t>{static_cast<std::uint8_t>(*c.written ? 1 : 0)});
            // The merged labels are stored whatever the flag.
            const std::vector<std::int8_t> second =
                c.second_labeled ? std::vector<std::int8_t>{-1, 0, -1} : std::vector<std::int8_t>{-1, -1, -1};
            std::vector<std::int8_t> want = labeled.labels;
            want.insert(want.end(), second.begin(), second.end());
            EXPECT_EQ(read_all<std::int8_t>(f.openDataSet("labels"), H5::PredType::NATIVE_INT8), want);
        }
        EXPECT_EQ(tarvik::read_h5zebd(out).labels.has_value(), !*c.written);
    }

    // The rule itself, as the dataset built from scans uses it.
    const std::vector<zeb_labels> three = {labeled, labeled, unlabeled(2)};
    // The third cube, index 2, is unlabeled, so an unset flag resolves to true.
    EXPECT_TRUE(tarvik::resolve_unsupervised(three, std::nullopt));
    EXPECT_TRUE(expect_throws<std::invalid_argument>(
        [&] { tarvik::resolve_unsupervised(three, false); },
        "Cube 2 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes "
        "have labels."));
    // An empty cube list has no rule to apply and is refused.
    EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { tarvik::pool_labels({}); }, "pool_labels: no cubes"));
}

TEST(H5zebd, ConverterRefusesInputsThatDoNotDescribeTheirRows) {
    using H5::PredType;
    temp_dir tmp;
    const auto good = write_input(tmp, "good.h5zeb", 2, 3, 10, zeb_labels({0, 1, 0, 1, 0, 1}, {"healthy", "x"}), 1.0);
    const auto out = tmp / "out.h5zebd";
    dataset().write(out);
    // A byte snapshot of the existing output. Every refused conversion below must leave it exactly
    // as it was.
    const std::string before = file_bytes(out);

    struct input_case {
        const char* what;
        std::function<void(H5::H5File&)> spoil;
        kind k;
        std::string text;  // for wrapped: only "read_h5zeb(<input>): " is checked
    };
    const std::vector<input_case> cases = {
        {"grid disagrees with the rows",
         [](H5::H5File& f) {
             const std::int64_t v = 3;
             // nlines 3 over 3 signals per line claims 9 rows against the 6 stored.
             f.openGroup("header").openAttribute("nlines").write(PredType::NATIVE_INT64, &v);
         },
         kind::invalid, "Data mismatch with header."},
        {"scanlen disagrees with the columns",
         [](H5::H5File& f) {
             const std::int64_t v = 12;
             // The header claims 12 samples where the data has 10 columns.
             f.openGroup("header").openAttribute("scanlen").write(PredType::NATIVE_INT64, &v);
         },
         kind::invalid, "Data mismatch with header."},
        {"five labels for six signals",
         [](H5::H5File& f) {
             const std::int8_t v[5] = {0, 0, 0, 0, 0};
             put_dataset(f, "labels", PredType::NATIVE_INT8, {5}, v);
         },
         kind::invalid, "Length of labels must match the number of scans (nlines * cols)."},
        {"no data", [](H5::H5File& f) { f.unlink("data"); }, kind::wrapped, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto in = tmp / "spoilt.h5zeb";
        // Each case starts from a fresh copy of the good input.
        fs::copy_file(good, in, fs::copy_options::overwrite_existing);
        edit(in, c.spoil);
        // The good input comes first, so a failure in the second input must still leave the output
        // untouched.
        const std::vector<fs::path> inputs = {good, in};
        if (c.k == kind::invalid) {
            EXPECT_TRUE(expect_throws<std::invalid_argument>(
                [&] { tarvik::convert_h5zeb_to_h5zebd(inputs, out, 0.0f, {}); }, c.text));
        } else {
            EXPECT_TRUE(
                expect_throws<std::runtime_error>([&] { tarvik::convert_h5zeb_to_h5zebd(inputs, out, 0.0f, {}); },
                                                  message_prefix{"read_h5zeb(" + in.string() + "): "}));
        }
        EXPECT_EQ(file_bytes(out), before);
    }
    const auto missing = tmp / "missing.h5zeb";
    EXPECT_TRUE(expect_throws<std::runtime_error>(
        [&] {
            // A correctly named input that does not exist fails when it is read, after the
            // extension checks pass.
            tarvik::convert_h5zeb_to_h5zebd({good, missing}, out, 0.0f, {});
        },
        message_prefix{"read_h5zeb(" + missing.string() + "): "}));
    EXPECT_EQ(file_bytes(out), before);
}

// ---- failed writes --------------------------------------------------------------------------

TEST(H5zebd, FailedWritesLeaveTheExistingFileAndNoTemporary) {
    temp_dir tmp;
    const auto out = tmp / "set.h5zebd";
    dataset().write(out);
    const std::string before = file_bytes(out);
    // The directory listing is taken before any write, to show later that no temporary remains.
    const auto entries = tmp.entries();

    const auto missing = tmp / "no-such-dir" / "x.h5zebd";
    // The parent directory does not exist. The error carries the write_h5zebd prefix, and the
    // existing file elsewhere is unaffected.
    EXPECT_TRUE(expect_throws<std::runtime_error>([&] { dataset().write(missing); },
                                                  message_prefix{"write_h5zebd(" + missing.string() + "): "}));
    EXPECT_EQ(file_bytes(out), before);

    // A successful write replaces the file.
    dataset d;
    d.cube_resolutions = {99.0, 98.0};
    // A successful write replaces the existing file in place.
    d.write(out);
    EXPECT_EQ(tarvik::read_h5zebd(out).cube_resolutions, d.cube_resolutions);
    // The directory holds the same entries as before: no temporary file is left behind.
    EXPECT_EQ(tmp.entries(), entries);
}

TEST(H5zebd, MatricesOfRowsWithoutElementsAreContiguousAndReadBack) {
    temp_dir tmp;
    const auto entries = tmp.entries();
    // Matrices of rows without elements are stored contiguous and empty (a
    // chunk shape would have a zero extent), and read back.
    for (const char* which : {"X", "Z", "V"}) {
        SCOPED_TRACE(which);
        dataset d;
        // Only the chosen matrix loses its elements. X and Z keep six rows of zero columns, while
        // V becomes 0 x 0.
        if (which[0] == 'X') d.X = array2d<float>(6, 0);
        if (which[0] == 'Z') d.Z = array2d<float>(6, 0);
        if (which[0] == 'V') d.V = array2d<float>(0, 0);
        const auto p = tmp / "none.h5zebd";
        d.write(p);
        const zeb_dataset_contents back = tarvik::read_h5zebd(p);
        const array2d<float>& m = which[0] == 'X' ? back.X : which[0] == 'Z' ? *back.Z : *back.V;
        // V was written with zero rows, so only V reads back with 0 rows.
        EXPECT_EQ(m.rows, which[0] == 'V' ? 0u : 6u);
        EXPECT_EQ(m.cols, 0u);
        EXPECT_EQ(H5::H5File(p.string(), H5F_ACC_RDONLY).openDataSet(which).getCreatePlist().getLayout(),
                  H5D_CONTIGUOUS);
        // Removed so the directory can be compared with its starting state at the end.
        fs::remove(p);
    }

    // So does a conversion whose inputs hold no samples.
    const auto in = tmp / "empty.h5zeb";
    // A 1 x 2 grid of 3-sample signals, whose data and scanlen are then emptied below.
    write_input(tmp, "empty.h5zeb", 1, 2, 3, zeb_labels({0, 0}, {"healthy"}), 1.0);
    edit(in, [](H5::H5File& f) {
        // Two rows of zero samples, with the header's scanlen set to 0 to match, so the input
        // passes the header check.
        put_dataset(f, "data", H5::PredType::NATIVE_INT8, {2, 0});
        const std::int64_t zero = 0;
        f.openGroup("header").openAttribute("scanlen").write(H5::PredType::NATIVE_INT64, &zero);
    });
    const auto converted = tmp / "none.h5zebd";
    // The same empty input twice: 4 rows, no columns, and scan length 0 for each cube.
    tarvik::convert_h5zeb_to_h5zebd({in, in}, converted, 0.0f, {});
    const zeb_dataset_contents pooled = tarvik::read_h5zebd(converted);
    EXPECT_EQ(pooled.X.rows, 4u);
    EXPECT_EQ(pooled.X.cols, 0u);
    EXPECT_EQ(pooled.scanlens, (std::vector<std::int32_t>{0, 0}));
    fs::remove(in);
    fs::remove(converted);
    // Every file the test made is gone, leaving the directory as it started.
    EXPECT_EQ(tmp.entries(), entries);
}
