/*
 * Helpers around the HDF5 C++ API for the dataset files. rethrow_h5_error turns an H5::Exception
 * into std::runtime_error behind a prefix that h5_prefix builds. replace_file writes through a
 * uniquely named temporary beside the target and renames it over the target only once the write
 * has succeeded. The writers create chunked, deflated vectors, fixed-length string lists and UTF-8
 * string attributes. The readers accept both fixed- and variable-length strings, and
 * read_label_names checks a dataset's declared size against its stored size before it reads
 * anything.
 */
#include "h5_util.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tarvik {

namespace fs = std::filesystem;

// Only valid inside a catch handler, because the bare throw rethrows the active exception. An
// H5::Exception becomes "prefix: detail", or "prefix: function name" when the detail is empty. Any
// other exception type is not caught here and leaves unchanged.
void rethrow_h5_error(const std::string& prefix) {
    try {
        throw;
    } catch (const H5::Exception& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        throw std::runtime_error(prefix + ": " + detail);
    }
}

// For example, op "read" and path "a/b.h5" give "read(a/b.h5)".
std::string h5_prefix(const char* op, const fs::path& path) {
    return std::string(op) + "(" + path.string() + ")";
}

namespace {

// Reserves a new, empty file beside target whose name no other file has.
std::string reserve_temporary(const fs::path& target, const std::string& prefix) {
    // The counter is shared by every call in the process, and the pid separates processes. For
    // target "/d/x.h5" and pid 42 the first candidate is "/d/.x.h5.42.0.tmp", a hidden file in the
    // target's own directory.
    static std::atomic<unsigned long> counter{0};
    const fs::path dir = target.parent_path();
    std::string base = ".";
    base += target.filename().string();
    base += '.';
    base += std::to_string(::getpid());
    base += '.';
    for (int attempt = 0;; ++attempt) {
        const fs::path candidate = dir / (base + std::to_string(counter++) + ".tmp");
        // "x": fail instead of opening a file that already exists.
        if (std::FILE* f = std::fopen(candidate.c_str(), "wx")) {
            std::fclose(f);
            return candidate.string();
        }
        const int err = errno;
        // Only EEXIST leads to another name, and only for 101 attempts in all. Any other errno,
        // such as a missing directory, fails at once.
        if (err != EEXIST || attempt >= 100)
            throw std::runtime_error(prefix + ": cannot create a temporary file: " + std::strerror(err));
    }
}

}  // namespace

// The callback gets the temporary's path and must write the whole file there. If it throws, the
// temporary is removed and the exception goes through rethrow_h5_error. The target is touched only
// by the final rename, so it never holds a half-written file.
void replace_file(const fs::path& target, const std::string& prefix,
                  const std::function<void(const std::string&)>& write) {
    std::error_code ec;
    // Replace what a symbolic link points to, not the link itself.
    fs::path real = target;
    if (fs::is_symlink(target, ec)) {
        // If resolving the link fails, real stays the link path, and the rename then replaces the
        // link itself.
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) real = std::move(resolved);
    }
    const std::string tmp = reserve_temporary(real, prefix);
    try {
        write(tmp);
    } catch (...) {
        fs::remove(tmp, ec);
        rethrow_h5_error(prefix);
    }
    // Keep the mode bits of the file being replaced.
    const fs::file_status old = fs::status(real, ec);
    // A new target keeps the mode fopen gave the temporary. A failure to copy the mode bits is not
    // reported, because the rename resets ec.
    if (!ec && fs::exists(old)) fs::permissions(tmp, old.permissions(), ec);
    fs::rename(tmp, real, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error(prefix + ": " + ec.message());
    }
}

// Aims at chunks of at most 1 MiB. For example, 1000 float columns give 1048576 / 4000 = 262 rows
// per chunk, capped at rows. A row larger than 1 MiB, or an empty matrix, gets one row per chunk,
// because chunk extents must be positive.
hsize_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::size_t elem_bytes) {
    constexpr std::uint64_t chunk_bytes = 1u << 20;
    if (rows == 0 || cols == 0) return 1;
    if (cols > chunk_bytes / elem_bytes) return 1;
    return std::min<std::uint64_t>(chunk_bytes / (cols * elem_bytes), rows);
}

void write_vector_dataset(const H5::Group& location, const std::string& name, const void* values,
                          std::uint64_t n, const H5::PredType& type) {
    const hsize_t dims[1] = {n};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (n > 0) {
        // Chunks hold up to 65536 elements at deflate level 3. An empty vector gets no chunking or
        // filter, and nothing is written to it.
        const hsize_t chunk[1] = {std::min<hsize_t>(n, 65536)};
        plist.setChunk(1, chunk);
        plist.setDeflate(3);
    }
    H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (n > 0) ds.write(values, type);
}

void write_string_dataset(const H5::Group& location, const std::string& name,
                          const std::vector<std::string>& names) {
    // The width starts at 1 so that an all-empty list still has a positive string size. For
    // example, {"a","bcd"} gives width 3 and the buffer "a\0\0bcd". A name exactly as long as the
    // width carries no terminator.
    std::size_t len = 1;
    for (const auto& s : names) len = std::max(len, s.size());
    const std::uint64_t m = names.size();
    std::size_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(m), len, &total))
        throw std::overflow_error("write_string_dataset: names too large");

    H5::StrType type(H5::PredType::C_S1, len);
    const hsize_t dims[1] = {m};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (m > 0) {
        // Each chunk holds one string.
        const hsize_t chunk[1] = {1};
        plist.setChunk(1, chunk);
        plist.setDeflate(3);
    }
    H5::DataSet ds = location.createDataSet(name, type, space, plist);
    if (m > 0) {
        std::vector<char> buf(total, '\0');
        for (std::size_t i = 0; i < names.size(); ++i)
            std::memcpy(buf.data() + i * len, names[i].data(), names[i].size());
        ds.write(buf.data(), type);
    }
}

void write_string_attribute(const H5::H5Object& object, const std::string& name,
                            const std::string& text) {
    // A variable-length scalar string. For variable-length strings, write takes the address of the
    // char pointer, not the characters.
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    H5::Attribute attr = object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    const char* p = text.c_str();
    attr.write(type, &p);
}

std::uint64_t dataset_points(const H5::DataSet& dataset) {
    const hssize_t n = dataset.getSpace().getSimpleExtentNpoints();
    // A negative result from the extent query counts as zero points.
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

namespace {

// Releases the strings HDF5 allocated for a variable-length read.
struct vlen_strings {
    // The pointers start out null, so the destructor frees only the strings that a read has filled
    // in. Copying is deleted so that each string is freed once.
    std::vector<char*> ptrs;
    explicit vlen_strings(std::size_t n) : ptrs(n, nullptr) {}
    vlen_strings(const vlen_strings&) = delete;
    vlen_strings& operator=(const vlen_strings&) = delete;
    ~vlen_strings() {
        for (char* p : ptrs)
            if (p) H5free_memory(p);
    }
};

// Only the trailing padding is removed: "ab\0\0" gives "ab", and a zero inside a string stays in
// it.
std::string trim_trailing_zeros(const char* p, std::size_t n) {
    while (n > 0 && p[n - 1] == '\0') --n;
    return std::string(p, n);
}

}  // namespace

std::vector<std::string> read_string_dataset(const H5::DataSet& dataset) {
    const std::uint64_t n = dataset_points(dataset);
    if (dataset.getTypeClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
    if (n == 0) return {};
    const H5::StrType type = dataset.getStrType();
    const bool variable = type.isVariableStr();
    // For a variable-length read, each element in the buffer is a char pointer; for a fixed-length
    // read it is the type's byte width.
    const std::size_t elem = variable ? sizeof(char*) : type.getSize();
    std::size_t total = 0;
    // On a 32-bit size_t the point count itself may not fit, so it is tested before the
    // multiplication.
    if (n > SIZE_MAX || __builtin_mul_overflow(static_cast<std::size_t>(n), elem, &total))
        throw std::runtime_error("string dataset too large");

    std::vector<std::string> out;
    if (variable) {
        vlen_strings strings(static_cast<std::size_t>(n));
        dataset.read(strings.ptrs.data(), type);
        out.reserve(strings.ptrs.size());
        // A null string pointer becomes an empty string.
        for (const char* p : strings.ptrs) out.emplace_back(p ? p : "");
    } else {
        std::vector<char> buf(total, '\0');
        dataset.read(buf.data(), type);
        out.reserve(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < n; ++i) out.push_back(trim_trailing_zeros(buf.data() + i * elem, elem));
    }
    return out;
}

std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset) {
    const std::uint64_t n = dataset_points(dataset);
    std::vector<std::int32_t> out(static_cast<std::size_t>(n), 0);
    // HDF5 converts the stored integer type to native int32 during the read.
    if (n > 0) dataset.read(out.data(), H5::PredType::NATIVE_INT32);
    return out;
}

// Computed in 128 bits, so points times element size cannot overflow. Anything up to 1 MiB
// declared passes. Above that, the declared size may be at most 1100 times the stored bytes plus 1
// MiB. For example, 100 MiB declared over 50 KiB stored is checked against 56,320,000 + 1,048,576
// bytes and is refused.
void check_stored_size(const H5::DataSet& dataset, std::uint64_t points, const std::string& name) {
    constexpr unsigned __int128 slack = 1u << 20;  // small datasets are always accepted
    constexpr unsigned __int128 max_ratio = 1100;
    const unsigned __int128 declared =
        static_cast<unsigned __int128>(points) * dataset.getDataType().getSize();
    if (declared <= slack) return;
    const unsigned __int128 stored = dataset.getStorageSize();
    if (declared > stored * max_ratio + slack)
        throw std::runtime_error("'" + name + "' dataset is larger than the data the file holds");
}

// A file without label_names yields an empty list. The type is checked here, before the size
// check, because check_stored_size relies on the element size.
std::vector<std::string> read_label_names(const H5::Group& location) {
    if (!location.nameExists("label_names")) return {};
    const H5::DataSet ds = location.openDataSet("label_names");
    if (ds.getTypeClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
    check_stored_size(ds, dataset_points(ds), "label_names");
    return read_string_dataset(ds);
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

void check_data_extents(const zeb_header& header, std::uint64_t rows, std::uint64_t cols) {
    // The header must give nlines * scanspline == rows and scanlen == cols. For example, nlines 3
    // and scanspline 4 require 12 rows. Negative extents, or a product that overflows, are refused
    // the same way.
    std::uint64_t grid = 0;
    if (header.nlines < 0 || header.scanspline < 0 || header.scanlen < 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(header.nlines),
                               static_cast<std::uint64_t>(header.scanspline), &grid) ||
        grid != rows || static_cast<std::uint64_t>(header.scanlen) != cols)
        throw std::invalid_argument(data_mismatch_message);
}

}  // namespace tarvik
