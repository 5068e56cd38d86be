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

// One batch of compressed chunks: chunks first .. first + count - 1, chunk j
// of them in slot j, made when made[j] is set.
struct batch {
    raw_bytes slots;
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> masks;
    std::vector<char> made;
    std::uint64_t first = 0;
    std::size_t count = 0;
    batch(std::size_t chunks, std::size_t chunk_bytes)
        : slots(allocate_raw(chunks * chunk_bytes)), sizes(chunks), masks(chunks), made(chunks) {}
};

// The first chunk whose write failed, and why: recorded on the calling thread
// inside the region, turned into a message after it.
struct write_failure {
    bool failed = false;
    std::uint64_t chunk = 0;
    int reason = 0;  // the file's own error, else errno, else 0
};

}  // namespace

void chunk_writer::write(std::uint64_t first, std::uint64_t last, const fill_function& fill) const {
    if (first >= last || chunk_bytes_ == 0) return;
    // Two batches: while the team compresses one, the calling thread hands the
    // one before it to HDF5.
    const std::size_t per_batch = batch_chunks(last - first, chunk_bytes_, batch_bytes / 2);
    batch batches[2] = {batch(per_batch, chunk_bytes_), batch(last - first > per_batch ? per_batch : 0, chunk_bytes_)};
    const compress_state proto(chunk_bytes_, values_);
    const fork_decision fork = batch_rule(last - first, static_cast<double>(chunk_bytes_) * row_costs::deflate_byte);
    write_failure failure;

    // Writes the first `count` chunks of b in order, stopping at the first
    // that fails.
    const auto write_batch = [&](const batch& b, std::size_t count) noexcept {
        for (std::size_t j = 0; j < count; ++j) {
            const hsize_t offset[2] = {(b.first + j) * chunk_rows_, 0};
            errno = 0;
            const bool written = H5Dwrite_chunk(dataset_.getId(), H5P_DEFAULT, b.masks[j], offset, b.sizes[j],
                                                b.slots.get() + j * chunk_bytes_) >= 0;
            // The file's own failure (a full disk) when it has one: its driver
            // reports no failed write to HDF5.
            const int held = held_ != nullptr ? held_->error() : 0;
            if (!written || held != 0) {
                failure = {true, b.first + j, held != 0 ? held : errno};
                return;
            }
        }
    };
    const auto throw_failure = [&] {
        const hsize_t offset[2] = {failure.chunk * chunk_rows_, 0};
        throw file_error("'" + name_ + "' dataset: cannot write the chunk at " + offset_text(offset, rank_) + ": " +
                         failure_reason(failure.reason, "H5Dwrite_chunk"));
    };

    // Step k compresses batch k while batch k - 1 is written; the step after
    // the last batch only writes it. The first chunk in order that cannot be
    // compressed or written is the one named, whatever the batches: a failed
    // write ends the loop before the next batch is handed to HDF5 and comes
    // before any failure of the batch compressed beside it; when a chunk of
    // batch k cannot be made, the chunks before it are written first, and a
    // failure among them is named instead. Nothing after the named chunk is
    // written.
    std::uint64_t b0 = first;
    for (std::size_t k = 0;; ++k) {
        batch& now = batches[k % 2];
        const batch& before = batches[(k + 1) % 2];
        now.first = b0;
        now.count = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, last - b0));
        std::fill_n(now.made.begin(), now.count, char{0});
        const auto lead = [&]() noexcept {
            if (k > 0) write_batch(before, before.count);
        };
        try {
            parallel_rows_beside(now.count, fork, proto, lead, [&](compress_state& s, std::size_t j) {
                std::uint8_t* slot = now.slots.get() + j * chunk_bytes_;
                const std::uint8_t* raw = fill(now.first + j, s.own);
                // As HDF5 does: a chunk that deflate does not shrink is stored
                // as it is, the filter skipped in the chunk's mask.
                std::size_t size = s.compressor.compress(raw, chunk_bytes_, slot, chunk_bytes_ - 1);
                now.masks[j] = 0;
                if (size == 0) {
                    std::memcpy(slot, raw, chunk_bytes_);
                    size = chunk_bytes_;
                    now.masks[j] = 1;
                }
                now.sizes[j] = size;
                now.made[j] = 1;
            });
        } catch (...) {
            if (failure.failed) throw_failure();
            const std::size_t made = static_cast<std::size_t>(
                std::find(now.made.begin(), now.made.begin() + static_cast<std::ptrdiff_t>(now.count), char{0}) -
                now.made.begin());
            write_batch(now, made);
            if (failure.failed) throw_failure();
            throw;
        }
        if (failure.failed) throw_failure();
        if (now.count == 0) return;
        b0 += now.count;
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
