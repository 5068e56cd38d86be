// Chunked datasets read by the I/O layer itself.
//
// HDF5 runs its deflate filter one chunk after the other on one thread, and
// trusts what a chunk inflates to: a chunk that inflates to fewer bytes than
// the chunk holds is copied out of the shorter buffer whole, so the reader
// gets heap memory as values. For every chunked dataset behind filters (the
// pipelines of deflate, shuffle and fletcher32 that dataset_filters accepts,
// and optional filters this build lacks, which each chunk read must have
// skipped), the reader below finds each chunk with the index lookup HDF5 makes
// itself, takes the stored chunks from HDF5 (H5Dread_chunk, on the calling
// thread) and decodes them on the team (chunk_decode.hpp), every chunk checked
// to be exactly its size. Finding a chunk costs a lookup in the index (HDF5 1.10
// finds one by its coordinates only by walking the whole index); where few
// chunks of a large grid were written, the index is listed once instead.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <string>

namespace tarvik {

class read_budget;

// Reads rows [start, start + count) of the first dimension of ds, every other
// dimension whole (a scalar dataset: its one value), into out as values of
// memory_type in storage order: count x (points per row) values. Chunks behind
// filters are read with H5Dread_chunk (only those that hold rows of the
// range), decoded on the team into their place in out, and each must decode to
// exactly the bytes it holds, else file_error "'<name>' dataset chunk at
// (<offset>) inflates to fewer bytes than the chunk holds" (or "more bytes",
// "is not a valid deflate stream", "does not match its fletcher32 checksum");
// a chunk the index records with no stored bytes, or one that deflate skipped
// with other than its own size and checksums, "... stores <n> bytes for a
// chunk of <size>"; one that used a filter this build lacks "... uses filter
// <name> (<id>), which this build cannot decode". Of several refused chunks
// the first in storage order is named, whatever the team. A chunk that was
// never written reads as the dataset's fill value. Numbers stored as another
// type than memory_type are converted exactly: each must be a value of the
// memory type, an integer in its range for an integer type, for a float type
// a number that stays finite once rounded to the nearest (NaN and infinities
// stay), else file_error "'<name>' dataset holds <value>, which is no <type>
// value" ("int8", "float32"; the first such value of the range in the order
// of its chunks); float types wider than double and integers wider than 64
// bits are refused as "'<name>' dataset holds floats (integers) wider than 64
// bits". Other conversions are HDF5's own. Every other dataset (no filters, or
// not chunked) is read by HDF5, its numbers converted as exactly. The caller
// has checked the range and charged what out holds to the file's budget; what
// the read holds besides (scratch of the decoding threads, chunks between
// their fetch and their check, values in the wide type) is charged to it too
// while the read runs, refused as "'<name>' dataset is larger than the data
// the file holds" before it is allocated. Every element of the range in out is
// written.
void read_rows(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, std::uint64_t start,
               std::uint64_t count, const std::string& name, read_budget& budget);

// Checks every chunk of ds behind filters as read_all would, with the same
// refusals, keeping none of its values: for a dataset that HDF5 reads itself
// (variable-length strings, whose elements HDF5 follows into the global heap),
// so that HDF5 uses no byte of a chunk that is not exactly the chunk's bytes.
// A dataset without filters, or not chunked, is left to HDF5.
void check_chunks(const H5::DataSet& ds, const std::string& name, read_budget& budget);

// Every value of ds (any rank), as read_rows over all rows.
void read_all(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, const std::string& name,
              read_budget& budget);

}  // namespace tarvik
