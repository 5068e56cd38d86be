#include "tarvik/h5zebd.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "data/dataset_internal.hpp"
#include "data/scan_internal.hpp"
#include "io/h5_util.hpp"
#include "io/h5zeb_scan.hpp"
#include "tarvik/checked.hpp"
#include "tarvik/dataset.hpp"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

constexpr const char* extension = ".h5zebd";

// Unlike .h5zeb, the dataset extension is compared exactly.
bool has_dataset_extension(const fs::path& path) { return path.filename().extension().string() == extension; }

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

void write_tables(const H5::Group& location, const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                  const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                  bool unsupervised) {
    write_cube_shapes(location, cube_shapes);
    write_table(location, "cube_resolutions", cube_resolutions.data(), cube_resolutions.size(),
                H5::PredType::NATIVE_DOUBLE);
    write_table(location, "scanlens", scanlens.data(), scanlens.size(), H5::PredType::NATIVE_INT32);
    write_unsupervised_flag(location, unsupervised);
}

// ---- reading -------------------------------------------------------------------------

array2d<float> read_2d_dataset(const H5::DataSet& ds, const H5::PredType& memory_type, const std::string& name) {
    const H5::DataSpace space = ds.getSpace();
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("expected a 2-D dataset");
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    check_stored_size(ds, saturating_mul(dims[0], dims[1]), name);
    array2d<float> out(dims[0], dims[1]);
    if (dims[0] > 0 && dims[1] > 0) ds.read(out.data(), memory_type);
    return out;
}

// Every point (any rank) converted to T by HDF5, after the stored-size check.
template <typename T>
std::vector<T> read_points(const H5::DataSet& ds, const H5::PredType& memory_type, const std::string& name) {
    const std::uint64_t n = dataset_points(ds);
    check_stored_size(ds, n, name);
    std::vector<T> out(static_cast<std::size_t>(n), T{});
    if (n > 0) ds.read(out.data(), memory_type);
    return out;
}

bool read_unsupervised_flag(const H5::DataSet& ds) {
    // The flag is read into one byte, so the dataset must hold exactly one.
    if (ds.getSpace().getSimpleExtentNpoints() != 1)
        throw std::runtime_error("'unsupervised' dataset must hold one value");
    std::uint8_t byte = 0;
    ds.read(&byte, H5::PredType::NATIVE_UINT8);
    return byte != 0;
}

std::vector<std::pair<std::int32_t, std::int32_t>> read_cube_shapes(const H5::DataSet& ds) {
    const H5::DataSpace space = ds.getSpace();
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("'cube_shapes' dataset must be 2-D");
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    // Whole rows are read into pairs, so each row must be one pair.
    if (dims[1] != 2) throw std::runtime_error("'cube_shapes' dataset must have two columns");
    const std::vector<std::int32_t> flat = read_points<std::int32_t>(ds, H5::PredType::NATIVE_INT32, "cube_shapes");
    std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
    shapes.reserve(flat.size() / 2);
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) shapes.emplace_back(flat[i], flat[i + 1]);
    return shapes;
}

zeb_dataset_contents read_contents(const H5::H5File& file) {
    zeb_dataset_contents c;
    if (file.nameExists("X")) c.X = read_2d_dataset(open_dataset(file, "X"), H5::PredType::NATIVE_FLOAT, "X");
    if (file.nameExists("unsupervised")) c.unsupervised = read_unsupervised_flag(open_dataset(file, "unsupervised"));

    std::vector<std::int8_t> values;
    if (file.nameExists("labels"))
        values = read_points<std::int8_t>(open_dataset(file, "labels"), H5::PredType::NATIVE_INT8, "labels");
    std::vector<std::string> names = read_label_names(file);
    if (!c.unsupervised && !values.empty()) c.labels = zeb_labels(std::move(values), std::move(names));

    if (file.nameExists("cube_shapes")) c.cube_shapes = read_cube_shapes(open_dataset(file, "cube_shapes"));
    if (file.nameExists("cube_resolutions"))
        c.cube_resolutions = read_points<double>(open_dataset(file, "cube_resolutions"), H5::PredType::NATIVE_DOUBLE,
                                                 "cube_resolutions");
    if (file.nameExists("scanlens")) {
        const H5::DataSet ds = open_dataset(file, "scanlens");
        check_stored_size(ds, dataset_points(ds), "scanlens");
        c.scanlens = read_int32_dataset(ds);
    } else {
        // Older files: every cube has the full width of X.
        if (c.X.cols > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::runtime_error("'X' dataset is too wide for a scan length");
        c.scanlens.assign(c.cube_shapes.size(), static_cast<std::int32_t>(c.X.cols));
    }
    if (file.nameExists("Z")) c.Z = read_2d_dataset(open_dataset(file, "Z"), H5::PredType::NATIVE_FLOAT, "Z");
    if (file.nameExists("V")) c.V = read_2d_dataset(open_dataset(file, "V"), H5::PredType::NATIVE_FLOAT, "V");
    return c;
}

// ---- converting ------------------------------------------------------------------------

// What pass 1 learns of one input.
struct input_shape {
    std::uint64_t rows = 0;
    std::int32_t cols = 0;
};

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
    replace_file(path, prefix, [&](const std::string& tmp) {
        H5::H5File file(tmp, H5F_ACC_TRUNC);
        write_matrix_dataset(file, "X", X, H5::PredType::NATIVE_FLOAT);
        write_labels(file, labels ? labels->labels : unlabeled, labels ? labels->label_names : no_names);
        write_tables(file, cube_shapes, cube_resolutions, scanlens, unsupervised);
        if (Z) write_matrix_dataset(file, "Z", *Z, H5::PredType::NATIVE_FLOAT);
        if (V) write_matrix_dataset(file, "V", *V, H5::PredType::NATIVE_FLOAT);
        file.close();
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

void convert_h5zeb_to_h5zebd(const std::vector<fs::path>& input_paths, const fs::path& output_path, float pad_value,
                             std::optional<bool> unsupervised) {
    if (!has_dataset_extension(output_path)) throw std::invalid_argument("Output path must end with .h5zebd");
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const fs::path& p : input_paths)
        if (p.filename().extension().string() != ".h5zeb")
            throw std::invalid_argument("Input path must be a .h5zeb file: " + p.string());

    // Pass 1: every size, table and label list, one input in memory at a time.
    // Read with the scan's check, each input's header agrees with its signals,
    // and its labels number one per signal, so the tables describe the rows of X.
    std::vector<input_shape> shapes;
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    std::vector<zeb_labels> cube_labels;
    shapes.reserve(input_paths.size());
    for (const fs::path& p : input_paths) {
        h5zeb_contents scan = read_h5zeb(p, check_data_extents);
        const std::int32_t nlines = table_value(scan.header.nlines, p);
        const std::int32_t cols = table_value(scan.header.scanspline, p);
        const std::int32_t len = table_value(static_cast<std::int64_t>(scan.data.cols), p);
        shapes.push_back({scan.data.rows, len});
        scanlens.push_back(len);
        cube_shapes.emplace_back(nlines, cols);
        cube_resolutions.push_back(scan.header.resolution);
        cube_labels.push_back(std::move(scan.labels));
    }

    std::uint64_t total = 0;
    for (const input_shape& s : shapes)
        if (!checked_add(total, s.rows, total))
            throw std::invalid_argument("Inputs hold too many signals for one dataset.");
    std::int32_t maxlen = 0;
    for (std::int32_t len : scanlens) maxlen = std::max(maxlen, len);
    const std::uint64_t width = static_cast<std::uint64_t>(maxlen);

    const zeb_labels merged = pool_labels(cube_labels);
    const bool flag = resolve_unsupervised(cube_labels, unsupervised);
    cube_labels.clear();
    cube_labels.shrink_to_fit();

    const std::string prefix = h5_prefix("convert_h5zeb_to_h5zebd", output_path);
    replace_file(output_path, prefix, [&](const std::string& tmp) {
        H5::H5File file(tmp, H5F_ACC_TRUNC);
        {
            const H5::DataSet x = create_matrix_dataset(file, "X", total, width, H5::PredType::NATIVE_FLOAT);
            H5::DataSpace file_space = x.getSpace();

            // Pass 2: each input's rows, padded, into its band of X.
            hsize_t offset = 0;
            for (std::size_t i = 0; i < input_paths.size(); ++i) {
                const input_shape& s = shapes[i];
                array2d<float> band;
                {
                    const h5zeb_contents scan = read_h5zeb(input_paths[i], check_data_extents);
                    // X was sized from pass 1; a file that changed since cannot be placed.
                    if (scan.data.rows != s.rows || scan.data.cols != static_cast<std::size_t>(s.cols))
                        throw std::runtime_error(prefix +
                                                 ": input changed during the conversion: " + input_paths[i].string());
                    band = array2d<float>::uninitialized(s.rows, width);
                    for (std::size_t j = 0; j < scan.data.rows; ++j)
                        widen_row(scan.data.row(j), scan.data.cols, band.row(j), width, pad_value);
                }
                if (s.rows > 0 && width > 0) {
                    const hsize_t start[2] = {offset, 0};
                    const hsize_t count[2] = {s.rows, width};
                    file_space.selectHyperslab(H5S_SELECT_SET, count, start);
                    const H5::DataSpace mem(2, count);
                    x.write(band.data(), H5::PredType::NATIVE_FLOAT, mem, file_space);
                }
                offset += s.rows;
            }
        }
        write_labels(file, merged.labels, merged.label_names);
        write_tables(file, cube_shapes, cube_resolutions, scanlens, flag);
        file.close();
    });
}

}  // namespace tarvik
