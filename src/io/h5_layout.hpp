// The dataset and attribute layouts both file formats share, and the small
// readers and writers of their vectors, strings and labels.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/array.hpp"

namespace tarvik {

// ---- writing -------------------------------------------------------------------

// Rows per chunk of a matrix of rows x cols elements of elem_bytes each: whole
// rows of at most 1 MiB, one row when a single row is larger, 1 for an empty matrix.
hsize_t matrix_chunk_rows(std::uint64_t rows, std::uint64_t cols, std::size_t elem_bytes);

// A 2-D dataset of rows x cols elements of type: chunks of matrix_chunk_rows
// whole rows and deflate 3, also for a matrix of no rows; a matrix of rows of
// no elements is contiguous (and empty). The caller writes the values.
H5::DataSet create_matrix_dataset(const H5::Group& location, const std::string& name, std::uint64_t rows,
                                  std::uint64_t cols, const H5::PredType& type);

// Writes every element of a dataset made by create_matrix_dataset from values,
// in storage order and of the dataset's type, chunk by chunk (chunk_write.hpp).
void write_matrix_values(const H5::DataSet& ds, const std::string& name, const void* values);

// A matrix dataset holding m.
template <typename T>
void write_matrix_dataset(const H5::Group& location, const std::string& name, const array2d<T>& m,
                          const H5::PredType& type) {
    const H5::DataSet ds = create_matrix_dataset(location, name, m.rows, m.cols, type);
    write_matrix_values(ds, name, m.data());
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

class read_budget;

// The text of a fixed-length string element of n bytes, without the padding
// its type declares: trailing spaces for space-padded strings (as Fortran
// writes them), trailing zero bytes otherwise; inner zero bytes stay.
std::string fixed_string_text(const char* p, std::size_t n, H5T_str_t pad);

// Every element of a string dataset (any rank, storage order), each at most
// max_bytes long: std::runtime_error "expected a string dataset" for other
// types; file_error too_long for a longer one, which is refused before it is
// read when the type is variable-length (H5Dvlen_get_buf_size). What is read
// is charged to the budget first.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset, std::size_t max_bytes,
                                             const std::string& too_long, read_budget& budget);

// The integer type of a dataset that must hold integers: file_error "'<name>'
// dataset must hold integers" for any other type, "'<name>' dataset holds
// integers wider than 64 bits" for one no 64-bit integer holds.
H5::IntType integer_type(const H5::DataSet& dataset, const std::string& name);

// Every element (any rank) of an integer dataset, each of which must fit int32:
// file_error "'<name>' dataset must hold integers" for any other type, or
// "'<name>' dataset holds <v>, which is no int32 value"; nothing is converted
// (HDF5's conversion would clamp 2^40 to 2147483647 and truncate 2.9 to 2).
// The caller checks the number of points before calling; the values are
// charged to the budget.
std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset, const std::string& name, read_budget& budget);

// Label names: int8 labels name at most the values 0 to 127, and a name is a
// short text. Both formats hold their label names to these bounds, the readers
// before they read anything, the writers before they create the file.
inline constexpr std::size_t max_label_names = 128;
inline constexpr std::size_t max_label_name_bytes = 4096;

// A header string is a short text too, though a Python layer may keep a JSON
// document in one: the writers store no longer one, and the readers refuse it
// as they read.
inline constexpr std::size_t max_header_string_bytes = std::size_t{16} << 20;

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
// describe; the values are charged to the budget.
std::vector<std::int8_t> read_labels_dataset(const H5::DataSet& dataset, std::uint64_t count, read_budget& budget);

// The names of "label_names" below location, or an empty list when there is no
// such link: a string dataset (else std::runtime_error "expected a string
// dataset") of at most max_label_names names of at most max_label_name_bytes
// bytes each, else file_error "'label_names' dataset holds more than 128 names"
// or "... holds a name longer than 4096 bytes"; the count and, for
// variable-length names, their lengths are checked before anything is read.
std::vector<std::string> read_label_names(const H5::Group& location, read_budget& budget);

// A scalar string attribute, variable- or fixed-length, of at most max_bytes
// (else file_error too_long), its text charged to the budget as `object`: a
// fixed-length one before it is read, a variable-length one (whose length
// HDF5 tells only by reading it, and H5Aread allocates) right after, so that a
// reader holds no more than its budget and one string.
std::string read_string_attribute(const H5::Attribute& attribute, std::size_t max_bytes, const std::string& too_long,
                                  read_budget& budget, const std::string& object);

}  // namespace tarvik
