// Chunked datasets read by the I/O layer itself.
//
// HDF5 runs its deflate filter one chunk after the other on one thread, and
// trusts what a chunk inflates to: a chunk that inflates to fewer bytes than
// the chunk holds is copied out of the shorter buffer whole, so the reader
// gets heap memory as values. For datasets whose filter pipeline is deflate
// alone, the reader below takes the stored chunks from HDF5 (H5Dread_chunk, on
// the calling thread) and inflates them on the team, every inflated chunk
// checked to be exactly its size.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <string>

namespace tarvik {

// Reads rows [start, start + count) of the first dimension of ds, every other
// dimension whole (a scalar dataset: its one value), into out as values of
// memory_type in storage order: count x (points per row) values. Chunks behind
// deflate alone are read with H5Dread_chunk (only those that hold rows of the
// range), inflated on the team straight into their place in out, and each must
// inflate to exactly the bytes it holds, else file_error "'<name>' dataset
// chunk at (<offset>) inflates to fewer bytes than the chunk holds" (or "more
// bytes", or "is not a valid deflate stream"); a chunk that was never written
// reads as the dataset's fill value; conversions from another file type are
// HDF5's own. Every other dataset is read by HDF5. The caller has checked the
// range and the stored size; every element of the range in out is written.
void read_rows(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, std::uint64_t start,
               std::uint64_t count, const std::string& name);

// Every value of ds (any rank), as read_rows over all rows.
void read_all(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, const std::string& name);

}  // namespace tarvik
