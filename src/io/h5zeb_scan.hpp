// The .h5zeb file as zeb_scan reads it: the open-file state behind a lazy scan
// and the readers that check "data" against the header. HDF5 types stay here,
// out of the public headers, which only name lazy_file.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tarvik/array.hpp"
#include "tarvik/h5zeb.hpp"

namespace tarvik {

// The open file and "data" dataset behind a lazy_source. Destroying it closes
// the dataset, then the file.
struct lazy_file {
    H5::H5File file;
    H5::DataSet dataset;
};

// Every signal of the source in one read. Refused with std::runtime_error
// prefix + ": 'data' dataset changed since the file was opened" when the
// dataset no longer has the extents recorded at opening; HDF5 failures are
// rewrapped with prefix. The source stays open and unchanged either way.
array2d<std::int8_t> read_lazy_signals(const lazy_source& source, const std::string& prefix);

// Checks the header against the extents of "data"; throws to refuse the file.
using data_check = void (*)(const zeb_header& header, std::uint64_t rows, std::uint64_t cols);

// read_h5zeb and read_h5zeb_lazy (same prefixes, same messages) that also call
// check once "data" is open, before its stored size, the labels or the starts
// are checked and before anything sized from its extents is allocated; a null
// check is the plain reader.
h5zeb_contents read_h5zeb(const std::filesystem::path& path, data_check check);
h5zeb_lazy_contents read_h5zeb_lazy(const std::filesystem::path& path, data_check check);

// read_h5zeb without reading the signal values (they stay behind `lazy`), under
// read_h5zeb's name in messages: every check of read_h5zeb but those of the
// chunks themselves.
h5zeb_lazy_contents read_h5zeb_all_but_signals(const std::filesystem::path& path, data_check check);

}  // namespace tarvik
