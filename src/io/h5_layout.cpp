#include "io/h5_layout.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "io/chunk_read.hpp"
#include "io/chunk_write.hpp"
#include "io/deflate.hpp"
#include "io/h5_error.hpp"
#include "io/h5_open.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

hsize_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::size_t elem_bytes) {
    constexpr std::uint64_t chunk_bytes = 1u << 20;
    if (rows == 0 || cols == 0) return 1;
    std::uint64_t row_bytes = 0;
    if (!checked_mul(cols, std::uint64_t{elem_bytes}, row_bytes) || row_bytes > chunk_bytes) return 1;
    return std::min<std::uint64_t>(chunk_bytes / row_bytes, rows);
}

H5::DataSet create_matrix_dataset(const H5::Group& location, const std::string& name, std::uint64_t rows,
                                  std::uint64_t cols, const H5::PredType& type) {
    const hsize_t dims[2] = {rows, cols};
    const H5::DataSpace space(2, dims);
    H5::DSetCreatPropList plist;
    // Rows of no elements have no chunk shape (HDF5 refuses a zero extent):
    // such a matrix is stored contiguous, and empty.
    if (cols > 0) {
        const hsize_t chunk[2] = {matrix_chunk_rows(rows, cols, type.getSize()), cols};
        plist.setChunk(2, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    return location.createDataSet(name, type, space, plist);
}

void write_matrix_values(const H5::DataSet& ds, const std::string& name, const void* values) {
    if (dataset_points(ds) == 0) return;
    chunk_writer(ds, name).write_all(values);
}

void write_vector_dataset(const H5::Group& location, const std::string& name, const void* values, std::uint64_t n,
                          const H5::PredType& type) {
    const hsize_t dims[1] = {n};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (n > 0) {
        const hsize_t chunk[1] = {std::min<hsize_t>(n, 65536)};
        plist.setChunk(1, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    const H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (n > 0) chunk_writer(ds, name).write_all(values);
}

void write_string_dataset(const H5::Group& location, const std::string& name, const std::vector<std::string>& names) {
    std::size_t len = 1;
    for (const auto& s : names) len = std::max(len, s.size());
    const std::uint64_t m = names.size();
    std::size_t total = 0;
    if (!checked_mul(static_cast<std::size_t>(m), len, total))
        throw std::overflow_error("write_string_dataset: names too large");

    H5::StrType type(H5::PredType::C_S1, len);
    const hsize_t dims[1] = {m};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (m > 0) {
        const hsize_t chunk[1] = {1};
        plist.setChunk(1, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    const H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (m > 0) {
        std::vector<char> buf(total, '\0');
        for (std::size_t i = 0; i < names.size(); ++i)
            std::memcpy(buf.data() + i * len, names[i].data(), names[i].size());
        chunk_writer(ds, name).write_all(buf.data());
    }
}

void write_string_attribute(const H5::H5Object& object, const std::string& name, const std::string& text) {
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    H5::Attribute attr = object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    const char* p = text.c_str();
    attr.write(type, &p);
}

namespace {

// Releases the strings HDF5 allocated for a variable-length read.
struct vlen_strings {
    std::vector<char*> ptrs;
    explicit vlen_strings(std::size_t n) : ptrs(n, nullptr) {}
    vlen_strings(const vlen_strings&) = delete;
    vlen_strings& operator=(const vlen_strings&) = delete;
    ~vlen_strings() {
        for (char* p : ptrs)
            if (p) H5free_memory(p);
    }
};

std::string trim_trailing_zeros(const char* p, std::size_t n) {
    while (n > 0 && p[n - 1] == '\0') --n;
    return std::string(p, n);
}

}  // namespace

std::vector<std::string> read_string_dataset(const H5::DataSet& dataset) {
    const std::uint64_t n = dataset_points(dataset);
    if (dataset.getTypeClass() != H5T_STRING) throw file_error("expected a string dataset");
    if (n == 0) return {};
    const H5::StrType type = dataset.getStrType();
    const bool variable = type.isVariableStr();
    const std::size_t elem = variable ? sizeof(char*) : type.getSize();
    std::size_t total = 0;
    if (n > SIZE_MAX || !checked_mul(static_cast<std::size_t>(n), elem, total))
        throw file_error("string dataset too large");

    std::vector<std::string> out;
    if (variable) {
        vlen_strings strings(static_cast<std::size_t>(n));
        dataset.read(strings.ptrs.data(), type);
        out.reserve(strings.ptrs.size());
        for (const char* p : strings.ptrs) out.emplace_back(p ? p : "");
    } else {
        std::vector<char> buf(total, '\0');
        read_all(dataset, type, buf.data(), dataset_name(dataset));
        out.reserve(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < n; ++i) out.push_back(trim_trailing_zeros(buf.data() + i * elem, elem));
    }
    return out;
}

std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset) {
    const std::uint64_t n = dataset_points(dataset);
    std::vector<std::int32_t> out(static_cast<std::size_t>(n), 0);
    if (n > 0) read_all(dataset, H5::PredType::NATIVE_INT32, out.data(), dataset_name(dataset));
    return out;
}

void write_labels(const H5::Group& location, const std::vector<std::int8_t>& values,
                  const std::vector<std::string>& names) {
    write_vector_dataset(location, "labels", values.data(), values.size(), H5::PredType::NATIVE_INT8);
    write_string_dataset(location, "label_names", names);
}

void check_label_names(const std::vector<std::string>& names) {
    if (names.size() > max_label_names)
        throw std::invalid_argument("label_names holds more than " + std::to_string(max_label_names) + " names");
    for (const std::string& name : names)
        if (name.size() > max_label_name_bytes)
            throw std::invalid_argument("label_names holds a name longer than " + std::to_string(max_label_name_bytes) +
                                        " bytes");
}

std::vector<std::int8_t> read_labels_dataset(const H5::DataSet& ds, std::uint64_t count) {
    const std::string name = "labels";
    if (ds.getTypeClass() != H5T_INTEGER) throw file_error("'labels' dataset must hold integers");
    check_stored_size(ds, count, name);
    std::vector<std::int8_t> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    const H5::IntType type = ds.getIntType();
    if (type.getSize() == 1 && type.getSign() == H5T_SGN_2 && type.getPrecision() == 8) {
        read_all(ds, H5::PredType::NATIVE_INT8, out.data(), name);
        return out;
    }
    // Any other integer type is read as int64 (exact for every value but those
    // of uint64 beyond int64, which saturate and are refused all the same), and
    // each value must be an int8 one: HDF5's own conversion would clamp 300 to
    // 127 without a word.
    std::vector<std::int64_t> wide(static_cast<std::size_t>(count));
    read_all(ds, H5::PredType::NATIVE_INT64, wide.data(), name);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] < -128 || wide[i] > 127)
            throw file_error("'labels' dataset holds " + std::to_string(wide[i]) + ", which is no int8 label");
        out[i] = static_cast<std::int8_t>(wide[i]);
    }
    return out;
}

std::vector<std::string> read_label_names(const H5::Group& location) {
    if (!location.nameExists("label_names")) return {};
    const H5::DataSet ds = open_dataset(location, "label_names");
    if (ds.getTypeClass() != H5T_STRING) throw file_error("'label_names' dataset must hold strings");
    const std::uint64_t n = dataset_points(ds);
    if (n > max_label_names)
        throw file_error("'label_names' dataset holds more than " + std::to_string(max_label_names) + " names");
    const H5::StrType type = ds.getStrType();
    const std::string too_long =
        "'label_names' dataset holds a name longer than " + std::to_string(max_label_name_bytes) + " bytes";
    if (!type.isVariableStr() && type.getSize() > max_label_name_bytes) throw file_error(too_long);
    check_stored_size(ds, n, "label_names");
    std::vector<std::string> names = read_string_dataset(ds);
    for (const std::string& name : names)
        if (name.size() > max_label_name_bytes) throw file_error(too_long);
    return names;
}

std::string read_string_attribute(const H5::Attribute& attribute) {
    const H5::StrType type = attribute.getStrType();
    if (type.isVariableStr()) {
        vlen_strings strings(1);
        attribute.read(type, strings.ptrs.data());
        return strings.ptrs[0] ? std::string(strings.ptrs[0]) : std::string();
    }
    std::string buf(type.getSize(), '\0');
    attribute.read(type, buf.data());
    return trim_trailing_zeros(buf.data(), buf.size());
}

}  // namespace tarvik
