/*
 * Creates and fills the datasets and attributes of the shared layouts, and reads strings, integers
 * and labels back under a read_budget. Each writer sets chunking and deflate only when there is
 * something to store, creates the dataset, then hands the values to chunk_writer. Readers check
 * the type first, charge the budget for what they will allocate, and only then read. Integers of a
 * type other than the wanted one are read through a 64-bit type and range-checked value by value.
 */
#include "io/h5_layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "io/chunk_read.hpp"
#include "io/chunk_write.hpp"
#include "io/deflate.hpp"
#include "io/h5_error.hpp"
#include "io/h5_open.hpp"
#include "io/read_budget.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

// Chunks are whole rows that fit in 1 MiB: for example 1000 columns of 8 bytes give 8000-byte
// rows, so 1048576 / 8000 = 131 rows per chunk, or fewer when the matrix has fewer rows.
hsize_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::size_t elem_bytes) {
    constexpr std::uint64_t chunk_bytes = 1u << 20;
    if (rows == 0 || cols == 0) return 1;
    std::uint64_t row_bytes = 0;
    // A row whose byte count overflows 64 bits, or is larger than 1 MiB, gets a chunk of one row.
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
        // The chunk always spans every column, so a row is never split across chunks; a matrix of
        // no rows still gets a chunk of one row.
        const hsize_t chunk[2] = {matrix_chunk_rows(rows, cols, type.getSize()), cols};
        plist.setChunk(2, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    return location.createDataSet(name, type, space, plist);
}

void write_matrix_values(const H5::DataSet& ds, const std::string& name, const void* values) {
    // A dataset of no points has nothing to write, and a contiguous empty matrix has no chunks for
    // chunk_writer to walk.
    if (dataset_points(ds) == 0) return;
    chunk_writer(ds, name).write_all(values);
}

void write_vector_dataset(const H5::Group& location, const std::string& name, const void* values, std::uint64_t n,
                          const H5::PredType& type) {
    const hsize_t dims[1] = {n};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (n > 0) {
        // At most 65536 elements per chunk: 100 values make one chunk of 100, while 200000 make
        // four chunks, the last one partly filled.
        const hsize_t chunk[1] = {std::min<hsize_t>(n, 65536)};
        plist.setChunk(1, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    const H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (n > 0) chunk_writer(ds, name).write_all(values);
}

void write_string_dataset(const H5::Group& location, const std::string& name, const std::vector<std::string>& names) {
    // The width starts at 1, so the string type is never zero bytes wide, even for an empty list
    // or a list of empty names.
    std::size_t len = 1;
    for (const auto& s : names) len = std::max(len, s.size());
    const std::uint64_t m = names.size();
    std::size_t total = 0;
    // The buffer size is checked for overflow before anything is created in the file.
    if (!checked_mul(static_cast<std::size_t>(m), len, total))
        throw std::overflow_error("write_string_dataset: names too large");

    H5::StrType type(H5::PredType::C_S1, len);
    const hsize_t dims[1] = {m};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (m > 0) {
        // Each chunk holds one name.
        const hsize_t chunk[1] = {1};
        plist.setChunk(1, chunk);
        plist.setDeflate(deflate::recorded_level);
    }
    const H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (m > 0) {
        // The zero fill pads shorter names: for {"a", "bcd"} the width is 3 and the buffer is
        // "a\0\0bcd". A name of exactly the full width gets no terminating zero.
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
    // For a variable-length string, write takes the address of the char pointer, not the
    // characters themselves.
    attr.write(type, &p);
}

namespace {

// Releases the strings HDF5 allocated for a variable-length read.
struct vlen_strings {
    // Every pointer starts null, so the destructor frees only the strings HDF5 actually filled in,
    // including when a read throws partway.
    std::vector<char*> ptrs;
    explicit vlen_strings(std::size_t n) : ptrs(n, nullptr) {}
    vlen_strings(const vlen_strings&) = delete;
    vlen_strings& operator=(const vlen_strings&) = delete;
    ~vlen_strings() {
        for (char* p : ptrs)
            if (p) H5free_memory(p);
    }
};

}  // namespace

std::string fixed_string_text(const char* p, std::size_t n, H5T_str_t pad) {
    // Null-terminated and null-padded types both strip zero bytes: "ab\0\0" gives "ab", and
    // space-padded "ab  " also gives "ab".
    const char padding = pad == H5T_STR_SPACEPAD ? ' ' : '\0';
    while (n > 0 && p[n - 1] == padding) --n;
    return std::string(p, n);
}

std::vector<std::string> read_string_dataset(const H5::DataSet& dataset, std::size_t max_bytes,
                                             const std::string& too_long, read_budget& budget) {
    if (dataset.getTypeClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
    const std::uint64_t n = dataset_points(dataset);
    // An empty dataset returns before its name or type is even looked up.
    if (n == 0) return {};
    const std::string name = dataset_name(dataset);
    const H5::StrType type = dataset.getStrType();
    std::vector<std::string> out;
    if (type.isVariableStr()) {
        // HDF5 allocates every string it reads: their lengths are learnt first
        // (one string at a time) and bounded, so that many elements pointing
        // at one large stored string cost nothing.
        // HDF5 trusts what its filters make of a chunk (a short one is read
        // past its end): every chunk is checked by the own decoder first.
        check_chunks(dataset, name, budget);
        const H5::DataSpace space = dataset.getSpace();
        hsize_t bytes = 0;
        if (H5Dvlen_get_buf_size(dataset.getId(), type.getId(), space.getId(), &bytes) < 0)
            throw file_error("'" + name + "' dataset holds strings that cannot be read");
        // Each string takes its length and a terminating zero byte.
        if (wide_count{bytes} > wide_count{n} * (max_bytes + 1)) throw file_error(too_long);
        // The output strings and the pointer array are charged per element, then the bytes HDF5
        // will allocate are charged as they stand.
        budget.charge_values(n, sizeof(std::string) + sizeof(char*), name);
        budget.charge_verbatim(bytes, "'" + name + "' dataset");
        vlen_strings strings(static_cast<std::size_t>(n));
        dataset.read(strings.ptrs.data(), type);
        out.reserve(strings.ptrs.size());
        for (const char* p : strings.ptrs) {
            // A null pointer, meaning no string was stored, becomes an empty string.
            out.emplace_back(p ? p : "");
            // This check is still needed: the total bound allows one long string as long as the
            // other strings are short.
            if (out.back().size() > max_bytes) throw file_error(too_long);
        }
        return out;
    }
    // The type's size is bounded by the budget, the names by max_bytes.
    const std::size_t elem = type.getSize();
    // Both the raw buffer of n elements and the n output strings are charged before either is
    // allocated.
    budget.charge_values(n, elem, name);
    budget.charge_values(n, sizeof(std::string), name);
    std::vector<char> buf(static_cast<std::size_t>(n) * elem, '\0');
    read_all(dataset, type, buf.data(), name, budget);
    const H5T_str_t pad = type.getStrpad();
    out.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(fixed_string_text(buf.data() + i * elem, elem, pad));
        if (out.back().size() > max_bytes) throw file_error(too_long);
    }
    return out;
}

H5::IntType integer_type(const H5::DataSet& dataset, const std::string& name) {
    // Only integer classes pass; a float dataset is refused here rather than being truncated by a
    // conversion.
    if (dataset.getTypeClass() != H5T_INTEGER) throw file_error("'" + name + "' dataset must hold integers");
    H5::IntType type = dataset.getIntType();
    // Types wider than 8 bytes are refused, so the 64-bit read below holds every value exactly.
    if (type.getSize() > 8) throw file_error("'" + name + "' dataset holds integers wider than 64 bits");
    return type;
}

namespace {

// Only int8 and int32 have a type defined, so read_integers can be used with those two alone.
template <typename T>
const H5::PredType& native_type();
template <>
const H5::PredType& native_type<std::int8_t>() {
    return H5::PredType::NATIVE_INT8;
}
template <>
const H5::PredType& native_type<std::int32_t>() {
    return H5::PredType::NATIVE_INT32;
}

// Every value of an integer dataset of `count` points, each of which must fit
// T (`what` names such a value in messages). A dataset of T itself is read as
// it is; any other integer type through the 64-bit type of its sign, which
// holds every value exactly, and each value is checked: HDF5's own conversion
// would clamp 300 to 127 without a word.
template <typename T>
std::vector<T> read_integers(const H5::DataSet& ds, std::uint64_t count, const std::string& name, const char* what,
                             read_budget& budget) {
    // The type is checked before anything is charged or allocated.
    const H5::IntType type = integer_type(ds, name);
    budget.charge_values(count, sizeof(T), name);
    std::vector<T> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    // A dataset whose stored type is T itself needs no conversion and no range check.
    if (type == native_type<T>()) {
        read_all(ds, native_type<T>(), out.data(), name, budget);
        return out;
    }
    // The 64-bit staging buffer costs 8 bytes per value on top of the output.
    budget.charge_values(count, 8, name);
    const auto refuse = [&](const std::string& value) {
        return file_error("'" + name + "' dataset holds " + value + ", which is no " + what);
    };
    // Only unsigned 64-bit needs the unsigned path: values above the int64 maximum would not fit
    // int64, while every narrower unsigned type fits. A stored 300 read for int8 is refused with
    // "300".
    if (type.getSign() == H5T_SGN_NONE && type.getSize() == 8) {
        std::vector<std::uint64_t> wide(out.size());
        read_all(ds, H5::PredType::NATIVE_UINT64, wide.data(), name, budget);
        for (std::size_t i = 0; i < wide.size(); ++i) {
            if (wide[i] > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw refuse(std::to_string(wide[i]));
            out[i] = static_cast<T>(wide[i]);
        }
        return out;
    }
    std::vector<std::int64_t> wide(out.size());
    read_all(ds, H5::PredType::NATIVE_INT64, wide.data(), name, budget);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Both bounds are checked, because a signed source can fall below T's minimum.
        if (wide[i] < std::numeric_limits<T>::min() || wide[i] > std::numeric_limits<T>::max())
            throw refuse(std::to_string(wide[i]));
        out[i] = static_cast<T>(wide[i]);
    }
    return out;
}

}  // namespace

std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset, const std::string& name, read_budget& budget) {
    // The count is the dataset's own number of points, so no shape is imposed on it.
    return read_integers<std::int32_t>(dataset, dataset_points(dataset), name, "int32 value", budget);
}

void write_labels(const H5::Group& location, const std::vector<std::int8_t>& values,
                  const std::vector<std::string>& names) {
    write_vector_dataset(location, "labels", values.data(), values.size(), H5::PredType::NATIVE_INT8);
    write_string_dataset(location, "label_names", names);
}

void check_label_names(const std::vector<std::string>& names) {
    // These checks run before the file is created, so names out of bounds never reach the disk.
    if (names.size() > max_label_names)
        throw std::invalid_argument("label_names holds more than " + std::to_string(max_label_names) + " names");
    for (const std::string& name : names)
        if (name.size() > max_label_name_bytes)
            throw std::invalid_argument("label_names holds a name longer than " + std::to_string(max_label_name_bytes) +
                                        " bytes");
}

std::vector<std::int8_t> read_labels_dataset(const H5::DataSet& ds, std::uint64_t count, read_budget& budget) {
    return read_integers<std::int8_t>(ds, count, "labels", "int8 label", budget);
}

std::vector<std::string> read_label_names(const H5::Group& location, read_budget& budget) {
    // A file without label names is not an error: it yields an empty list.
    if (!location.nameExists("label_names")) return {};
    const H5::DataSet ds = open_dataset(location, "label_names");
    // The type is checked before the count, so a dataset that is not of strings gets the
    // runtime_error rather than the count message.
    if (ds.getTypeClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
    const std::uint64_t n = dataset_points(ds);
    // The number of names is bounded before any string is read or charged.
    if (n > max_label_names)
        throw file_error("'label_names' dataset holds more than " + std::to_string(max_label_names) + " names");
    return read_string_dataset(
        ds, max_label_name_bytes,
        "'label_names' dataset holds a name longer than " + std::to_string(max_label_name_bytes) + " bytes", budget);
}

std::string read_string_attribute(const H5::Attribute& attribute, std::size_t max_bytes, const std::string& too_long,
                                  read_budget& budget, const std::string& object) {
    const H5::StrType type = attribute.getStrType();
    if (type.isVariableStr()) {
        // A single pointer receives the string that H5Aread allocates; the guard frees it even if
        // a later check throws.
        vlen_strings strings(1);
        attribute.read(type, strings.ptrs.data());
        const std::size_t n = strings.ptrs[0] ? std::strlen(strings.ptrs[0]) : 0;
        // The length is checked before it is charged, so an overlong string is refused rather than
        // counted against the budget.
        if (n > max_bytes) throw file_error(too_long);
        budget.charge_verbatim(n, object);
        return std::string(strings.ptrs[0] ? strings.ptrs[0] : "", n);
    }
    // An attribute's value is stored in the file as it is.
    budget.charge_verbatim(type.getSize(), object);
    std::string buf(type.getSize(), '\0');
    attribute.read(type, buf.data());
    // The padding is removed before the length check, so trailing padding does not count toward
    // max_bytes.
    std::string text = fixed_string_text(buf.data(), buf.size(), type.getStrpad());
    if (text.size() > max_bytes) throw file_error(too_long);
    return text;
}

}  // namespace tarvik
