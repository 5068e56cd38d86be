#include "tarvik/h5zebd.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "data/pooling.hpp"
#include "data/scan_checks.hpp"
#include "io/chunk_read.hpp"
#include "io/chunk_write.hpp"
#include "io/file_replacement.hpp"
#include "io/h5_error.hpp"
#include "io/h5_layout.hpp"
#include "io/h5_open.hpp"
#include "io/h5zebd_layout.hpp"
#include "io/read_budget.hpp"
#include "tarvik/checked.hpp"
#include "tarvik/dataset.hpp"

namespace tarvik {

namespace fs = std::filesystem;

// Unlike .h5zeb, the dataset extension is compared exactly.
bool has_dataset_extension(const fs::path& path) { return path.filename().extension().string() == ".h5zebd"; }

namespace {

void check_dataset_path(const fs::path& path) {
    if (!has_dataset_extension(path)) throw std::invalid_argument("Path must end with .h5zebd");
}

// ---- writing -------------------------------------------------------------------------

// A contiguous, uncompressed 1-D table; written only when it has entries.
void write_table(const H5::Group& location, const std::string& name, const void* values, std::uint64_t n,
                 const H5::PredType& type) {
    const hsize_t dims[1] = {n};
    H5::DataSet ds = location.createDataSet(name, type, H5::DataSpace(1, dims));
    if (n > 0) ds.write(values, type);
}

void write_cube_shapes(const H5::Group& location, const std::vector<std::pair<std::int32_t, std::int32_t>>& shapes) {
    std::vector<std::int32_t> flat;
    flat.reserve(2 * shapes.size());
    for (const auto& [lines, cols] : shapes) {
        flat.push_back(lines);
        flat.push_back(cols);
    }
    const hsize_t dims[2] = {shapes.size(), 2};
    H5::DataSet ds = location.createDataSet("cube_shapes", H5::PredType::NATIVE_INT32, H5::DataSpace(2, dims));
    if (!shapes.empty()) ds.write(flat.data(), H5::PredType::NATIVE_INT32);
}

void write_unsupervised_flag(const H5::Group& location, bool flag) {
    const std::uint8_t byte = flag ? 1 : 0;
    H5::DataSet ds = location.createDataSet("unsupervised", H5::PredType::NATIVE_UINT8, H5::DataSpace(H5S_SCALAR));
    ds.write(&byte, H5::PredType::NATIVE_UINT8);
}

}  // namespace

void write_tables(const H5::Group& location, const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                  const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                  bool unsupervised) {
    write_cube_shapes(location, cube_shapes);
    write_table(location, "cube_resolutions", cube_resolutions.data(), cube_resolutions.size(),
                H5::PredType::NATIVE_DOUBLE);
    write_table(location, "scanlens", scanlens.data(), scanlens.size(), H5::PredType::NATIVE_INT32);
    write_unsupervised_flag(location, unsupervised);
}

namespace {

// ---- reading -------------------------------------------------------------------------

// The extents of a matrix dataset ("X", "Z", "V"), which must be 2-D, charged
// to the file's budget: nothing is allocated yet.
std::pair<std::uint64_t, std::uint64_t> matrix_extents(const H5::DataSet& ds, const std::string& name,
                                                       read_budget& budget) {
    const H5::DataSpace space = ds.getSpace();
    // Not rewrapped: the message is the same for the three matrices.
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("expected a 2-D dataset");
    check_numeric(ds, name);
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    budget.charge_values(saturating_mul(dims[0], dims[1]), sizeof(float), name);
    return {dims[0], dims[1]};
}

// The matrix, inflated on the team straight into memory that is not
// zero-filled first (the read writes every element).
array2d<float> read_matrix(const H5::DataSet& ds, std::pair<std::uint64_t, std::uint64_t> extents,
                           const std::string& name, read_budget& budget) {
    array2d<float> out = array2d<float>::uninitialized(extents.first, extents.second);
    if (out.size() > 0) read_all(ds, H5::PredType::NATIVE_FLOAT, out.data(), name, budget);
    return out;
}

// Every point (any rank) as double, converted by HDF5 (exact for every
// integer up to 2^53 and every float), charged to the budget.
std::vector<double> read_doubles(const H5::DataSet& ds, const std::string& name, read_budget& budget) {
    check_numeric(ds, name);
    const std::uint64_t n = dataset_points(ds);
    budget.charge_values(n, sizeof(double), name);
    std::vector<double> out(static_cast<std::size_t>(n), 0.0);
    if (n > 0) read_all(ds, H5::PredType::NATIVE_DOUBLE, out.data(), name, budget);
    return out;
}

// The flag: one integer, true when it is not 0. Read exactly, as an integer
// of its own sign: a float is refused, and -1 or 256 never become 0.
bool read_unsupervised_flag(const H5::DataSet& ds, read_budget& budget) {
    if (ds.getSpace().getSimpleExtentNpoints() != 1) throw file_error("'unsupervised' dataset must hold one value");
    const H5::IntType type = integer_type(ds, "unsupervised");
    if (type.getSign() == H5T_SGN_NONE) {
        std::uint64_t v = 0;
        read_all(ds, H5::PredType::NATIVE_UINT64, &v, "unsupervised", budget);
        return v != 0;
    }
    std::int64_t v = 0;
    read_all(ds, H5::PredType::NATIVE_INT64, &v, "unsupervised", budget);
    return v != 0;
}

// The cubes "cube_shapes" declares: rows of one pair each.
std::uint64_t cube_count(const H5::DataSet& ds) {
    const H5::DataSpace space = ds.getSpace();
    // Not rewrapped, as the scan's "data" rank message.
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("'cube_shapes' dataset must be 2-D");
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    // Whole rows are read into pairs, so each row must be one pair.
    if (dims[1] != 2) throw file_error("'cube_shapes' dataset must have two columns");
    return dims[0];
}

std::vector<std::pair<std::int32_t, std::int32_t>> read_cube_shapes(const H5::DataSet& ds, read_budget& budget) {
    const std::vector<std::int32_t> flat = read_int32_dataset(ds, "cube_shapes", budget);
    std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
    budget.charge_values(flat.size() / 2, sizeof(shapes[0]), "cube_shapes");
    shapes.reserve(flat.size() / 2);
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) shapes.emplace_back(flat[i], flat[i + 1]);
    return shapes;
}

// Every count and table is checked against the extents of "X" before "X" is
// allocated: a file that declares a large X and tables that do not describe it
// costs nothing. The labels hold one value per row of X (or none); the three
// cube tables are all absent or have one entry per cube, no more cubes than X
// has rows, whose rows add up to the rows of X. Everything is charged to one
// budget of the file.
zeb_dataset_contents read_contents(const H5::H5File& file) {
    read_budget budget(file);
    zeb_dataset_contents c;
    std::optional<H5::DataSet> x;
    std::pair<std::uint64_t, std::uint64_t> x_extents{0, 0};
    if (file.nameExists("X")) {
        x = open_dataset(file, "X");
        x_extents = matrix_extents(*x, "X", budget);
    }
    const std::uint64_t rows = x_extents.first;
    if (file.nameExists("unsupervised"))
        c.unsupervised = read_unsupervised_flag(open_dataset(file, "unsupervised"), budget);

    // Labels of an unsupervised dataset are dropped unread.
    if (!c.unsupervised && file.nameExists("labels")) {
        const H5::DataSet ds = open_dataset(file, "labels");
        const std::uint64_t count = dataset_points(ds);
        if (count != 0 && count != rows) throw file_error("'labels' does not hold one value per row of 'X'");
        std::vector<std::int8_t> values = read_labels_dataset(ds, count, budget);
        std::vector<std::string> names = read_label_names(file, budget);
        if (!values.empty()) c.labels = zeb_labels(std::move(values), std::move(names));
    }

    std::optional<H5::DataSet> shapes, resolutions, lens;
    if (file.nameExists("cube_shapes")) shapes = open_dataset(file, "cube_shapes");
    if (file.nameExists("cube_resolutions")) resolutions = open_dataset(file, "cube_resolutions");
    if (file.nameExists("scanlens")) lens = open_dataset(file, "scanlens");
    const std::uint64_t cubes = shapes ? cube_count(*shapes) : 0;
    const std::uint64_t n_resolutions = resolutions ? dataset_points(*resolutions) : 0;
    // Without "scanlens" every cube has the full width of X (older files).
    const std::uint64_t n_lens = lens ? dataset_points(*lens) : cubes;
    if (cubes != 0 || n_resolutions != 0 || n_lens != 0) {
        if (n_resolutions != cubes || n_lens != cubes) throw file_error("the cube tables differ in length");
        if (cubes > rows) throw file_error("'cube_shapes' does not match the rows of 'X'");
        c.cube_shapes = read_cube_shapes(*shapes, budget);
        std::uint64_t total = 0;
        for (const auto& [lines, cols] : c.cube_shapes) {
            std::uint64_t cube_rows = 0;
            if (lines < 0 || cols < 0 ||
                !checked_mul(static_cast<std::uint64_t>(lines), static_cast<std::uint64_t>(cols), cube_rows) ||
                !checked_add(total, cube_rows, total))
                throw file_error("'cube_shapes' does not match the rows of 'X'");
        }
        if (total != rows) throw file_error("'cube_shapes' does not match the rows of 'X'");
        c.cube_resolutions = read_doubles(*resolutions, "cube_resolutions", budget);
    }
    if (lens) {
        c.scanlens = read_int32_dataset(*lens, "scanlens", budget);
    } else {
        if (x_extents.second > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw file_error("'X' dataset is too wide for a scan length");
        budget.charge_values(c.cube_shapes.size(), sizeof(std::int32_t), "scanlens");
        c.scanlens.assign(c.cube_shapes.size(), static_cast<std::int32_t>(x_extents.second));
    }

    if (x) c.X = read_matrix(*x, x_extents, "X", budget);
    for (const char* name : {"Z", "V"}) {
        if (!file.nameExists(name)) continue;
        const H5::DataSet ds = open_dataset(file, name);
        (name[0] == 'Z' ? c.Z : c.V) = read_matrix(ds, matrix_extents(ds, name, budget), name, budget);
    }
    return c;
}

}  // namespace

void write_h5zebd(const fs::path& path, const array2d<float>& X, const std::optional<zeb_labels>& labels,
                  const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                  const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                  bool unsupervised, const std::optional<array2d<float>>& Z, const std::optional<array2d<float>>& V) {
    check_dataset_path(path);
    const std::string prefix = h5_prefix("write_h5zebd", path);
    // Without labels every row is stored as unlabeled.
    std::vector<std::int8_t> unlabeled;
    if (!labels) unlabeled.assign(X.rows, std::int8_t{-1});
    static const std::vector<std::string> no_names;
    if (labels) check_label_names(labels->label_names);
    replace_file(path, prefix, [&](const H5::H5File& file) {
        write_matrix_dataset(file, "X", X, H5::PredType::NATIVE_FLOAT);
        write_labels(file, labels ? labels->labels : unlabeled, labels ? labels->label_names : no_names);
        write_tables(file, cube_shapes, cube_resolutions, scanlens, unsupervised);
        if (Z) write_matrix_dataset(file, "Z", *Z, H5::PredType::NATIVE_FLOAT);
        if (V) write_matrix_dataset(file, "V", *V, H5::PredType::NATIVE_FLOAT);
    });
}

zeb_dataset_contents read_h5zebd(const fs::path& path) {
    check_dataset_path(path);
    const std::string prefix = h5_prefix("read_h5zebd", path);
    return run_h5(prefix, [&] {
        const H5::H5File file = open_file_readonly(path, prefix);
        return read_contents(file);
    });
}

}  // namespace tarvik
