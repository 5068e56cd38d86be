// The .h5zeb file: one scan as an HDF5 file.
//
// Root objects: group "header" (one scalar attribute per header field and per
// extra entry), "data" (int8, signals x samples), "labels" (int8),
// "label_names" (fixed-length strings) and optional "starts" (int32).
// HDF5 failures leave these functions as std::runtime_error
// "op(path): detail"; the library's own errors pass unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/array.hpp"
#include "tarvik/header.hpp"
#include "tarvik/labels.hpp"

namespace tarvik {

// The open file and "data" dataset of a scan whose signals are still on disk
// (their HDF5 objects, defined by the file formats, src/io); destroying it
// closes the dataset, then the file.
struct lazy_file;
struct lazy_file_closer {
    void operator()(lazy_file* file) const noexcept;
};

// What a scan keeps of its file while its signals are still on disk: the open
// file and the two extents of "data" recorded at opening. No HDF5 type shows
// here, so that none reaches the users of this header.
struct lazy_source {
    std::unique_ptr<lazy_file, lazy_file_closer> file;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

struct h5zeb_contents {
    array2d<std::int8_t> data;
    zeb_header header;
    zeb_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
};

struct h5zeb_lazy_contents {
    zeb_header header;
    zeb_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
    std::unique_ptr<lazy_source> lazy;
};

// Replaces the file at path. The file is written beside the target under a
// temporary name, flushed to disk and renamed over it only when complete, so a
// failed write leaves an existing file as it was; a symbolic link is followed
// and kept. Refused before any file is touched: an extra key that is empty or
// equals a fixed attribute name (std::runtime_error "write_h5zeb(path): ..."),
// one that holds a NUL byte (std::invalid_argument), and labels or starts
// that are neither empty nor one per row of data (std::invalid_argument with
// the readers' messages). The header is not compared with data.
void write_h5zeb(const std::filesystem::path& path, const array2d<std::int8_t>& data, const zeb_header& header,
                 const zeb_labels& labels, const std::optional<std::vector<std::int32_t>>& starts);

// Reads the whole file. "labels" and "starts" must hold no value or one per
// row of "data"; the header is not compared with "data". Only a regular file is
// opened, and no dataset whose values would come from elsewhere (external links
// or storage, virtual datasets) is read.
h5zeb_contents read_h5zeb(const std::filesystem::path& path);

// Reads header, labels and starts; "data" stays on disk behind `lazy`.
h5zeb_lazy_contents read_h5zeb_lazy(const std::filesystem::path& path);

// Rows start .. start + count - 1 of "data" (no extension check).
array2d<std::int8_t> read_h5zeb_rows(const std::filesystem::path& path, std::uint64_t start, std::uint64_t count);

// Throws std::invalid_argument "Unsupported file extension for path: " + path
// unless the lower-cased extension equals one of the allowed entries.
void check_path_extension(const std::filesystem::path& path, const std::vector<std::string>& allowed);

// The extension of the path's file name (std::filesystem's definition) as a
// narrow string, every byte lower-cased with the C library's tolower.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace tarvik
