// Opening what a file holds without trusting it.
//
// Files come from anyone: the helpers below refuse, before anything is read,
// whatever would make HDF5 read from somewhere other than the file itself or
// block on it, and what a file declares is checked against what it holds
// before anything is sized from it.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/chunk_decode.hpp"
#include "io/h5_error.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

// Opens path read-only. Only a regular file (after following symbolic links) is
// handed to HDF5: opening a FIFO or a device would block or read without end.
// Anything else throws std::runtime_error(prefix + ": not a regular file"); a
// path that does not exist gives the system's reason, a file that is not HDF5
// "not an HDF5 file".
H5::H5File open_file_readonly(const std::filesystem::path& path, const std::string& prefix);

// Opens the dataset `name` below location. Refused with file_error before any
// of its values is read:
//   "'<name>' dataset is missing";
//   "'<name>' dataset is stored outside the file": an external link, or a soft
//       link that leads through one; raw data in external files;
//   "'<name>' dataset is a virtual dataset": its values would be read from other
//       datasets, possibly of other files;
//   "'<name>' dataset has chunks larger than the dataset itself": a chunk of more
//       than max_unbacked_chunk_bytes that is larger than the whole dataset, or
//       not backed by the bytes the file stores (HDF5 allocates a whole chunk to
//       read any part of it);
//   "'<name>' dataset uses filter <filter> (<id>), which this build cannot
//       decode": a required filter this HDF5 lacks.
H5::DataSet open_dataset(const H5::Group& location, const std::string& name);

// Opens the group `name` below location; file_error "'<name>' group is
// missing", or "'<name>' group is stored outside the file" for a group reached
// through an external link.
H5::Group open_group(const H5::Group& location, const std::string& name);

// The largest chunk accepted without further question; larger chunks must be no
// larger than their dataset and backed by stored bytes. The writers' chunks hold
// at most 1 MiB (or one row), h5py's automatic ones at most 1 MiB.
inline constexpr std::uint64_t max_unbacked_chunk_bytes = std::uint64_t{64} << 20;

// How a dataset's values are stored, for writing them.
enum class storage_pipeline {
    none,     // contiguous or compact, or chunks without filters
    deflate,  // chunks behind the deflate filter alone
    other,    // any other filters
};

// The pipeline of a dataset. The chunk reader decodes deflate and fletcher32
// once each and shuffle as often as it is listed: any other filter, or deflate
// or fletcher32 a second time, that is required is refused with file_error
// "'<name>' dataset uses filter <its name, escaped> (<id>), which this build
// cannot decode" ("... deflate (1) twice, ..."); an optional one (a writer may
// skip it chunk by chunk, as h5py's lzf does for chunks it cannot shrink) is
// refused only by the reader of a chunk that used it. A shuffle without its
// element size (HDF5 fails it for every chunk) is such an optional filter,
// "shuffle (2) without its element size", or, required, "'<name>' dataset has
// a filter pipeline that cannot be read".
storage_pipeline dataset_pipeline(const H5::DataSet& ds, const std::string& name);

// Text read from a file (a filter's name), as messages show it: printable
// ASCII as it is, every other byte and the backslash as \xNN, so that the
// name can neither break a message's line nor carry bytes that are no text.
std::string escaped(std::string_view text);

// The filters of a chunked dataset as the chunk reader sees them (none for
// other layouts), checked as dataset_pipeline checks them.
chunk_filters dataset_filters(const H5::DataSet& ds, const std::string& name);

// The name of a dataset as messages give it: its path in the file without the
// leading "/".
std::string dataset_name(const H5::DataSet& dataset);

// Datasets of numbers (integers or floats, which HDF5 converts to the type
// read); file_error "'<name>' dataset must be numeric" for any other type.
void check_numeric(const H5::DataSet& dataset, const std::string& name);

// Number of points of a dataset's dataspace, any rank (0 for a null dataspace).
std::uint64_t dataset_points(const H5::DataSet& dataset);

}  // namespace tarvik
