#include "io/chunk_write.hpp"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/chunk_batch.hpp"
#include "io/deflate.hpp"
#include "io/h5_error.hpp"
#include "io/h5_open.hpp"
#include "io/held_file.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

using namespace chunk_batch;

chunk_writer::chunk_writer(const H5::DataSet& ds, std::string name)
    : dataset_(ds), name_(std::move(name)), held_(held_file_of(ds.getId())) {
    const H5::DataSpace space = ds.getSpace();
    rank_ = space.getSimpleExtentNdims();
    if (rank_ != 1 && rank_ != 2) throw std::logic_error("chunk_writer: '" + name_ + "' is not of rank 1 or 2");
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    hsize_t chunk[2] = {0, 0};
    if (dcpl.getLayout() != H5D_CHUNKED || dcpl.getChunk(rank_, chunk) != rank_ || chunk[0] == 0 ||
        (rank_ == 2 && chunk[1] != dims[1]))
        throw std::logic_error("chunk_writer: '" + name_ + "' is not chunked by whole rows");
    if (dataset_pipeline(ds, name_) != storage_pipeline::deflate)
        throw std::logic_error("chunk_writer: '" + name_ + "' is not behind the deflate filter alone");
    rows_ = dims[0];
    chunk_rows_ = chunk[0];
    chunks_ = rows_ / chunk_rows_ + (rows_ % chunk_rows_ != 0);
    std::uint64_t row = 0, bytes = 0;
    if (!checked_mul(rank_ == 2 ? std::uint64_t{dims[1]} : 1, std::uint64_t{ds.getDataType().getSize()}, row) ||
        !checked_mul(chunk_rows_, row, bytes) || bytes > SIZE_MAX)
        throw std::overflow_error("chunk_writer: '" + name_ + "' has chunks too large for memory");
    row_bytes_ = static_cast<std::size_t>(row);
    // Float datasets are compressed at a level of their own (deflate.hpp).
    values_ = ds.getDataType().getClass() == H5T_FLOAT ? deflate::values::floats : deflate::values::integers;
    chunk_bytes_ = static_cast<std::size_t>(bytes);
}

namespace {

// What each thread compresses with: its compressor and a chunk of scratch.
struct compress_state {
    deflate::compressor compressor;
    chunk_writer::scratch own;
    compress_state(std::size_t bytes, deflate::values kind) : compressor(kind), own(bytes) {}
};

// The compressed chunks not yet written: chunk j of the range in slot
// j % window.
struct slots {
    raw_bytes bytes;
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> masks;
    slots(std::size_t window, std::size_t chunk_bytes)
        : bytes(allocate_raw(window * chunk_bytes)), sizes(window), masks(window) {}
};

// The first chunk whose write failed, and why: recorded on the calling thread
// inside the region, turned into a message after it.
struct write_failure {
    std::uint64_t chunk = 0;
    int reason = 0;  // the file's own error, else errno, else 0
};

}  // namespace

void chunk_writer::write(std::uint64_t first, std::uint64_t last, const fill_function& fill) const {
    if (first >= last || chunk_bytes_ == 0) return;
    // While the team compresses chunks, the calling thread hands each one to
    // HDF5 as soon as it and every chunk before it are compressed.
    const std::uint64_t n = last - first;
    const double deflate_ns = static_cast<double>(chunk_bytes_) * row_costs::deflate_byte;
    const fork_decision fork = batch_rule(
        n, deflate_ns, row_costs::chunk_store + static_cast<double>(chunk_bytes_) * row_costs::chunk_io_byte);
    const in_order_window batch = batch_chunks(n, chunk_bytes_, fork, deflate_ns);
    const std::size_t window = batch.rows;
    slots held(window, chunk_bytes_);
    const compress_state proto(chunk_bytes_, values_);
    write_failure failure;

    const auto make = [&](compress_state& s, std::size_t j) {
        const std::size_t slot = j % window;
        std::uint8_t* out = held.bytes.get() + slot * chunk_bytes_;
        const std::uint8_t* raw = fill(first + j, s.own);
        // As HDF5 does: a chunk that deflate does not shrink is stored as it
        // is, the filter skipped in the chunk's mask.
        std::size_t size = s.compressor.compress(raw, chunk_bytes_, out, chunk_bytes_ - 1);
        held.masks[slot] = 0;
        if (size == 0) {
            std::memcpy(out, raw, chunk_bytes_);
            size = chunk_bytes_;
            held.masks[slot] = 1;
        }
        held.sizes[slot] = size;
    };
    const auto hand = [&](std::size_t j) noexcept {
        const std::size_t slot = j % window;
        const hsize_t offset[2] = {(first + j) * chunk_rows_, 0};
        errno = 0;
        const bool written = H5Dwrite_chunk(dataset_.getId(), H5P_DEFAULT, held.masks[slot], offset, held.sizes[slot],
                                            held.bytes.get() + slot * chunk_bytes_) >= 0;
        // The file's own failure (a full disk) when it has one: its driver
        // reports no failed write to HDF5.
        const int own = held_ != nullptr ? held_->error() : 0;
        if (written && own == 0) return true;
        failure = {first + j, own != 0 ? own : errno};
        return false;
    };
    // The first chunk in order that cannot be made or written is the one
    // named, whatever the team; nothing after it is written.
    if (!parallel_rows_in_order(static_cast<std::size_t>(n), batch, fork, proto, make, hand)) {
        const hsize_t offset[2] = {failure.chunk * chunk_rows_, 0};
        throw file_error("'" + name_ + "' dataset: cannot write the chunk at " + offset_text(offset, rank_) + ": " +
                         failure_reason(failure.reason, "H5Dwrite_chunk"));
    }
}

void chunk_writer::write_all(const void* values) const {
    const auto* base = static_cast<const std::uint8_t*>(values);
    const std::uint64_t full = rows_ / chunk_rows_;
    write(0, chunks_, [&](std::uint64_t c, scratch& own) -> const std::uint8_t* {
        const std::uint8_t* from = base + c * chunk_rows_ * row_bytes_;
        if (c < full) return from;
        // The last chunk reaches past the end of the dataset.
        std::uint8_t* last = own.get();
        const std::size_t held = static_cast<std::size_t>(rows_ - c * chunk_rows_) * row_bytes_;
        std::memcpy(last, from, held);
        std::memset(last + held, 0, chunk_bytes_ - held);
        return last;
    });
}

}  // namespace tarvik
