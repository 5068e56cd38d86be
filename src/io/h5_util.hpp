// HDF5 helpers shared by the .h5zeb and .h5zebd code: the one HDF5 error
// wrapper, opening what a file holds without trusting it, safe replacement of
// a file, and the dataset and attribute layouts both formats use.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik {

// ---- error wrapping ---------------------------------------------------------

// What a file operation refuses in a file, or fails to do with it, naming the
// object and what is wrong ("'data' dataset is missing"). The operation's error
// wrapper (run_h5, replace_file) turns it into std::runtime_error(prefix + ": "
// + what), so that the message names the file as well.
class file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called while an exception is being handled: an HDF5 exception (which is no
// std::exception and could not be translated further up) becomes
// std::runtime_error(prefix + ": " + detail), the detail being HDF5's detail
// message or, when that is empty, its function name; a file_error becomes
// std::runtime_error(prefix + ": " + what). Any other exception is rethrown
// unchanged. Calling it with no exception in flight terminates.
[[noreturn]] void rethrow_h5_error(const std::string& prefix);

// "op(path)", the prefix of every wrapped error of one file operation.
std::string h5_prefix(const char* op, const std::filesystem::path& path);

// Runs f and rewraps the HDF5 exceptions and file_errors it throws with the
// prefix.
template <typename F>
decltype(auto) run_h5(const std::string& prefix, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const H5::Exception&) {
        rethrow_h5_error(prefix);
    } catch (const file_error&) {
        rethrow_h5_error(prefix);
    }
}

// ---- opening what a file holds ---------------------------------------------------
//
// Files come from anyone: the helpers below refuse, before anything is read,
// whatever would make HDF5 read from somewhere other than the file itself or
// block on it.

// Opens path read-only. Only a regular file (after following symbolic links) is
// handed to HDF5: opening a FIFO or a device would block or read without end.
// Anything else throws std::runtime_error(prefix + ": not a regular file"); a
// path that does not exist is left to HDF5, whose error is rewrapped as usual.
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
//       decode".
H5::DataSet open_dataset(const H5::Group& location, const std::string& name);

// Opens the group `name` below location; file_error "'<name>' group is
// missing", or "'<name>' group is stored outside the file" for a group reached
// through an external link.
H5::Group open_group(const H5::Group& location, const std::string& name);

// The largest chunk accepted without further question; larger chunks must be no
// larger than their dataset and backed by stored bytes. The writers' chunks hold
// at most 1 MiB (or one row), h5py's automatic ones at most 1 MiB.
inline constexpr std::uint64_t max_unbacked_chunk_bytes = std::uint64_t{64} << 20;

// ---- replacing a file --------------------------------------------------------

// Writes a file: creates a fresh temporary file in the target's directory,
// hands it to write, closes it, flushes it to disk, then renames it over the
// target and flushes the directory, so neither a failed write nor a power cut
// leaves the target empty, partial or gone. The file is closed exactly once
// and a failed close is reported like any other failure (HDF5's own file
// object would close again and crash). A target that is a symbolic link (also
// one that dangles) is followed: the file it names is written, the link stays.
// On failure the temporary is removed and the exception passes on (HDF5
// exceptions and file_error rewrapped with prefix); failures of the file system
// itself become std::runtime_error(prefix + ": " + reason). write must not keep
// any object of the file open when it returns. Temporaries that earlier writers
// of the same target left behind when they were killed are removed first.
void replace_file(const std::filesystem::path& target, const std::string& prefix,
                  const std::function<void(const H5::H5File&)>& write);

// Disk blocks for a file being written are claimed ahead of HDF5's writes:
// HDF5 cannot recover from a close that fails (it crashes when the process
// exits), and its close writes the metadata it holds, so a disk that fills up
// must fail a write of ours instead. reserve_file_space makes sure that the
// blocks from the start of the file (object: any object of it) to its end plus
// `more` bytes plus metadata_reserve_bytes are allocated (FALLOC_FL_KEEP_SIZE:
// the file's size stays); file_error with the system's reason (a full disk)
// when they cannot be. File systems that cannot reserve are written as they
// can. replace_file reserves when it creates the file, the chunk writer before
// each batch of chunks.
inline constexpr std::uint64_t metadata_reserve_bytes = std::uint64_t{1} << 20;
void reserve_file_space(hid_t object, std::uint64_t more);

// ---- layout helpers ------------------------------------------------------------

// Rows per chunk of a matrix of rows x cols elements of elem_bytes each: whole
// rows of at most 1 MiB, one row when a single row is larger, 1 for an empty matrix.
hsize_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::size_t elem_bytes);

// A 2-D dataset of rows x cols elements of type: chunks of matrix_chunk_rows
// whole rows and deflate 3, set always (also for an empty matrix). The caller
// writes the values.
H5::DataSet create_matrix_dataset(const H5::Group& location, const std::string& name, std::uint64_t rows,
                                  std::uint64_t cols, const H5::PredType& type);

// Writes the rows x cols elements of type at values into a dataset made by
// create_matrix_dataset, chunk by chunk (chunks.hpp).
void write_matrix_values(const H5::DataSet& ds, const std::string& name, const void* values, std::uint64_t rows,
                         std::uint64_t cols, const H5::PredType& type);

// A matrix dataset holding m.
template <typename T>
void write_matrix_dataset(const H5::Group& location, const std::string& name, const array2d<T>& m,
                          const H5::PredType& type) {
    const H5::DataSet ds = create_matrix_dataset(location, name, m.rows, m.cols, type);
    write_matrix_values(ds, name, m.data(), m.rows, m.cols, type);
}

// A 1-D dataset of n values: chunk (min(n, 65536)) and deflate 3 when n > 0,
// contiguous and empty otherwise.
void write_vector_dataset(const H5::Group& location, const std::string& name, const void* values, std::uint64_t n,
                          const H5::PredType& type);

// Fixed-length C strings of max(1, longest name) bytes, zero-padded; chunk (1)
// and deflate 3 when the list is not empty.
void write_string_dataset(const H5::Group& location, const std::string& name, const std::vector<std::string>& names);

// A scalar variable-length UTF-8 C string attribute; the stored text ends at the
// first zero byte of text.
void write_string_attribute(const H5::H5Object& object, const std::string& name, const std::string& text);

// ---- reading -------------------------------------------------------------------

// The name of a dataset as messages give it: its path in the file without the
// leading "/".
std::string dataset_name(const H5::DataSet& dataset);

// Datasets of numbers (integers or floats, which HDF5 converts to the type
// read); file_error "'<name>' dataset must be numeric" for any other type.
void check_numeric(const H5::DataSet& dataset, const std::string& name);

// Number of points of a dataset's dataspace, any rank (0 for a null dataspace).
std::uint64_t dataset_points(const H5::DataSet& dataset);

// Every element of a string dataset (any rank, storage order); trailing zero
// bytes of fixed-length elements are dropped. Throws file_error "expected a
// string dataset" for other types and "string dataset too large" when the
// element count times the element size overflows.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset);

// Every element (any rank) converted to int32 by HDF5 (chunks.hpp reads
// them). The caller checks the number of points before calling.
std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset);

// Plain sanity for extents read from a file, checked before anything sized
// from the extent is allocated: the bytes that `points` elements of the
// dataset's file type declare must be held by the file.  deflate never shrinks
// data by more than about 1032:1, so a dataset whose declared size is far
// beyond its stored bytes was declared but never written: file_error
// "'<name>' dataset is larger than the data the file holds".  Chunks that were
// never written read as the fill value, so a chunked dataset whose written
// chunks account for its stored bytes is accepted as long as its declared size
// fits in the machine's physical memory, else file_error "'<name>' dataset is
// larger than the physical memory of this machine".
void check_stored_size(const H5::DataSet& dataset, std::uint64_t points, const std::string& name);

// Label names: int8 labels name at most the values 0 to 127, and a name is a
// short text. Both formats hold their label names to these bounds, the readers
// before they read anything, the writers before they create the file.
inline constexpr std::size_t max_label_names = 128;
inline constexpr std::size_t max_label_name_bytes = 4096;

// Throws std::invalid_argument "label_names holds more than 128 names" or
// "label_names holds a name longer than 4096 bytes".
void check_label_names(const std::vector<std::string>& names);

// "labels" (int8, as write_vector_dataset) then "label_names" (as
// write_string_dataset) below location.
void write_labels(const H5::Group& location, const std::vector<std::int8_t>& values,
                  const std::vector<std::string>& names);

// The values of "labels" below location (any rank): an integer dataset of
// `count` points whose every value fits int8, else file_error "'labels' dataset
// must hold integers" or "'labels' dataset holds <v>, which is no int8 label";
// nothing is converted. The caller has compared count with what the labels
// describe; the stored size is checked here.
std::vector<std::int8_t> read_labels_dataset(const H5::DataSet& dataset, std::uint64_t count);

// The names of "label_names" below location, or an empty list when there is no
// such link: a string dataset of at most max_label_names names of at most
// max_label_name_bytes bytes each, else file_error "'label_names' dataset must
// hold strings", "... holds more than 128 names" or "... holds a name longer
// than 4096 bytes"; sizes are checked before anything is read.
std::vector<std::string> read_label_names(const H5::Group& location);

// A scalar string attribute, variable- or fixed-length.
std::string read_string_attribute(const H5::Attribute& attribute);

}  // namespace tarvik
