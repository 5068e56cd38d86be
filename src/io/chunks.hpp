// Chunked datasets, compressed and inflated by the I/O layer itself.
//
// HDF5 runs its deflate filter one chunk after the other on one thread, and
// trusts what a chunk inflates to: a chunk that inflates to fewer bytes than
// the chunk holds is copied out of the shorter buffer whole, so the reader
// gets heap memory as values. For datasets whose filter pipeline is deflate
// alone (every chunked dataset both formats write), the functions below leave
// HDF5 the layout and metadata and move the chunks themselves: H5Dwrite_chunk
// and H5Dread_chunk on the calling thread, compression and inflation on the
// team, every inflated chunk checked to be exactly its size. The files are the
// ones HDF5 writes: the same chunks, the deflate filter at level 3 in each
// dataset's pipeline, a chunk that deflate cannot shrink stored as it is with
// the filter's bit set in its mask, as HDF5 stores it.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvik {

// How a dataset's values are stored, for reading them.
enum class storage_pipeline {
    none,     // contiguous or compact, or chunks without filters
    deflate,  // chunks behind the deflate filter alone: read here
    other,    // any other filters, all of which this HDF5 can decode: read by HDF5
};

// The pipeline of a dataset. A filter this HDF5 lacks is refused with
// file_error "'<name>' dataset uses filter <its name> (<id>), which this build
// cannot decode".
storage_pipeline dataset_pipeline(const H5::DataSet& ds, const std::string& name);

// Writes the chunks of a dataset of `rows` rows of row_bytes bytes each,
// created chunked by chunk_rows whole rows with the deflate filter alone
// (rank 1: one element per row; rank 2: whole rows). Chunk c holds rows
// c * chunk_rows onwards; the last one, past the end of the dataset, holds zero
// bytes there.
class chunk_writer {
public:
    // chunk_bytes() bytes of the running thread, allocated at their first use.
    class scratch {
    public:
        explicit scratch(std::size_t bytes) : bytes_(bytes) {}
        scratch(const scratch& other) : bytes_(other.bytes_) {}
        scratch& operator=(const scratch&) = delete;
        std::uint8_t* get() {
            if (!buffer_) buffer_.reset(new std::uint8_t[bytes_ > 0 ? bytes_ : 1]);
            return buffer_.get();
        }

    private:
        std::size_t bytes_;
        std::unique_ptr<std::uint8_t[]> buffer_;
    };

    // Called on the team for chunk c: the chunk's chunk_bytes() raw bytes,
    // either in the caller's memory or written into the thread's scratch; must
    // not call HDF5.
    using fill_function = std::function<const std::uint8_t*(std::uint64_t c, scratch& own)>;

    chunk_writer(const H5::DataSet& ds, std::string name, int rank, std::uint64_t rows, std::size_t row_bytes,
                 std::uint64_t chunk_rows);

    std::uint64_t chunks() const noexcept { return chunks_; }
    std::size_t chunk_bytes() const noexcept { return chunk_bytes_; }
    std::uint64_t chunk_rows() const noexcept { return chunk_rows_; }

    // Compresses chunks [first, last) on the team and writes them in order.
    void write(std::uint64_t first, std::uint64_t last, const fill_function& fill) const;

    // All chunks of a dataset whose rows x row_bytes bytes lie at values.
    void write_all(const void* values) const;

private:
    hid_t dataset_;
    std::string name_;
    int rank_;
    std::uint64_t rows_;
    std::size_t row_bytes_;
    std::uint64_t chunk_rows_;
    std::uint64_t chunks_;
    std::size_t chunk_bytes_;
};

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
