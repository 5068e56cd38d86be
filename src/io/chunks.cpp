#include "io/chunks.hpp"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/deflate.hpp"
#include "io/h5_util.hpp"
#include "signal/parallel.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

namespace {

// The chunks of one batch are held in memory together, compressed, while the
// calling thread hands them to HDF5 or takes them from it: two per thread,
// and no more than this many bytes unless a single chunk is larger.
constexpr std::size_t batch_bytes = std::size_t{32} << 20;

// More chunks than this in the part of a dataset that is read are refused: a
// file can declare a huge grid of tiny chunks it never wrote, and every chunk
// of the grid is looked up.
constexpr std::uint64_t max_chunks_read = std::uint64_t{1} << 24;

// Raw bytes without zero-filling them: every byte is written before it is read.
using raw_bytes = std::unique_ptr<std::uint8_t[]>;

raw_bytes allocate_raw(std::size_t n) { return raw_bytes(new std::uint8_t[n > 0 ? n : 1]); }

// How many chunks go into one batch.
std::size_t batch_chunks(std::uint64_t chunks, std::size_t chunk_bytes) {
    const std::size_t team = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    const std::size_t by_memory = std::max<std::size_t>(1, batch_bytes / std::max<std::size_t>(1, chunk_bytes));
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(chunks, std::max<std::size_t>(1, std::min(by_memory, 2 * team))));
}

// The fork rule of the batches of one read or write, decided once for all of
// its chunks: the batches run back to back, and once the team is awake each of
// them pays, also one too small to pay for waking it.
row_cost batch_rule(std::uint64_t chunks, double ns_per_chunk) {
    if (worth_forking(static_cast<std::size_t>(chunks), row_cost{2, ns_per_chunk}))
        return row_cost{1, std::numeric_limits<double>::infinity()};
    return row_cost{std::numeric_limits<std::size_t>::max(), 0.0};
}

// "(o0, o1)" of a chunk offset.
std::string offset_text(const hsize_t* offset, int rank) {
    std::string s = "(";
    for (int d = 0; d < rank; ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(offset[d]);
    }
    return s + ")";
}

std::string chunk_text(const std::string& name, const hsize_t* offset, int rank) {
    return "'" + name + "' dataset chunk at " + offset_text(offset, rank);
}

// The reason of a failed HDF5 call that does its own I/O: the system's, when
// it set one (a full disk), else HDF5's function name.
std::string failure_reason(int err, const char* call) {
    return err != 0 ? std::strerror(err) : std::string(call) + " failed";
}

}  // namespace

// ---- pipelines ------------------------------------------------------------------------------

storage_pipeline dataset_pipeline(const H5::DataSet& ds, const std::string& name) {
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    if (dcpl.getLayout() != H5D_CHUNKED) return storage_pipeline::none;
    const int n = dcpl.getNfilters();
    if (n <= 0) return storage_pipeline::none;
    bool deflate_alone = n == 1;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        std::size_t values = 0;
        char filter_name[256] = {};
        unsigned config = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl.getId(), static_cast<unsigned>(i), &flags, &values, nullptr,
                                               sizeof filter_name, filter_name, &config);
        if (id < 0) throw file_error("'" + name + "' dataset has a filter pipeline that cannot be read");
        if (id != H5Z_FILTER_DEFLATE) deflate_alone = false;
        // deflate is decoded here even where HDF5 itself lacks it.
        if (id == H5Z_FILTER_DEFLATE || H5Zfilter_avail(id) > 0) continue;
        filter_name[sizeof filter_name - 1] = '\0';
        const std::string shown =
            filter_name[0] != '\0' ? std::string(filter_name) + " (" + std::to_string(id) + ")" : std::to_string(id);
        throw file_error("'" + name + "' dataset uses filter " + shown + ", which this build cannot decode");
    }
    return deflate_alone ? storage_pipeline::deflate : storage_pipeline::other;
}

// ---- writing --------------------------------------------------------------------------------

chunk_writer::chunk_writer(const H5::DataSet& ds, std::string name, int rank, std::uint64_t rows, std::size_t row_bytes,
                           std::uint64_t chunk_rows)
    : dataset_(ds.getId()),
      name_(std::move(name)),
      rank_(rank),
      rows_(rows),
      row_bytes_(row_bytes),
      chunk_rows_(std::max<std::uint64_t>(1, chunk_rows)) {
    chunks_ = rows_ / chunk_rows_ + (rows_ % chunk_rows_ != 0);
    std::uint64_t bytes = 0;
    if (!checked_mul(chunk_rows_, std::uint64_t{row_bytes_}, bytes) || bytes > SIZE_MAX)
        throw std::overflow_error("chunk_writer: chunk too large");
    chunk_bytes_ = static_cast<std::size_t>(bytes);
}

namespace {

// What each thread compresses with: its compressor and a chunk of scratch.
struct compress_state {
    deflate::compressor compressor;
    chunk_writer::scratch own;
    compress_state(std::size_t bytes, deflate::values kind) : compressor(kind), own(bytes) {}
};

// Float datasets are compressed at a level of their own (deflate.hpp).
deflate::values values_of(hid_t dataset) {
    const hid_t type = H5Dget_type(dataset);
    const bool floats = type >= 0 && H5Tget_class(type) == H5T_FLOAT;
    if (type >= 0) H5Tclose(type);
    return floats ? deflate::values::floats : deflate::values::integers;
}

}  // namespace

void chunk_writer::write(std::uint64_t first, std::uint64_t last, const fill_function& fill) const {
    if (first >= last || chunk_bytes_ == 0) return;
    const std::size_t per_batch = batch_chunks(last - first, chunk_bytes_);
    raw_bytes slots = allocate_raw(per_batch * chunk_bytes_);
    std::vector<std::size_t> sizes(per_batch);
    std::vector<std::uint32_t> masks(per_batch);
    const compress_state proto(chunk_bytes_, values_of(dataset_));
    const row_cost cost = batch_rule(last - first, static_cast<double>(chunk_bytes_) * row_costs::deflate_byte);

    for (std::uint64_t b0 = first; b0 < last; b0 += per_batch) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, last - b0));
        parallel_rows(n, cost, proto, [&](compress_state& s, std::size_t j) {
            std::uint8_t* slot = slots.get() + j * chunk_bytes_;
            const std::uint8_t* raw = fill(b0 + j, s.own);
            // As HDF5 does: a chunk that deflate does not shrink is stored as it
            // is, the filter skipped in the chunk's mask.
            std::size_t size = s.compressor.compress(raw, chunk_bytes_, slot, chunk_bytes_ - 1);
            masks[j] = 0;
            if (size == 0) {
                std::memcpy(slot, raw, chunk_bytes_);
                size = chunk_bytes_;
                masks[j] = 1;
            }
            sizes[j] = size;
        });
        std::uint64_t batch = 0;
        for (std::size_t j = 0; j < n; ++j) batch += sizes[j];
        try {
            reserve_file_space(dataset_, batch);
        } catch (const file_error& e) {
            const hsize_t offset[2] = {b0 * chunk_rows_, 0};
            throw file_error("'" + name_ + "' dataset: cannot write the chunk at " + offset_text(offset, rank_) + ": " +
                             e.what());
        }
        for (std::size_t j = 0; j < n; ++j) {
            const hsize_t offset[2] = {(b0 + j) * chunk_rows_, 0};
            errno = 0;
            if (H5Dwrite_chunk(dataset_, H5P_DEFAULT, masks[j], offset, sizes[j], slots.get() + j * chunk_bytes_) < 0) {
                const int err = errno;
                throw file_error("'" + name_ + "' dataset: cannot write the chunk at " + offset_text(offset, rank_) +
                                 ": " + failure_reason(err, "H5Dwrite_chunk"));
            }
        }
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

// ---- reading --------------------------------------------------------------------------------

namespace {

// The geometry of one read: the dataset's extents and chunks, the rows read,
// and where each chunk's values go in out.
struct read_plan {
    int rank = 0;
    hsize_t dims[H5S_MAX_RANK] = {};
    hsize_t chunk[H5S_MAX_RANK] = {};
    hsize_t grid[H5S_MAX_RANK] = {};  // chunks along each dimension (rows: only those of the range)
    hsize_t first_chunk_row = 0;      // first chunk index along dimension 0
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::size_t file_size = 0;    // bytes of one value in the file
    std::size_t memory_size = 0;  // bytes of one value in out
    std::size_t chunk_values = 0;
    std::size_t chunk_bytes = 0;     // as stored, before filters
    bool convert = false;            // the file type differs from the memory type
    bool whole_rows = false;         // a chunk spans every dimension but the first whole
    std::vector<std::uint8_t> fill;  // the fill value, as a value of the memory type
    std::uint64_t chunks = 0;

    // The offset of chunk number i of the range (row-major over the grid).
    void offset_of(std::uint64_t i, hsize_t* offset) const {
        for (int d = rank - 1; d >= 0; --d) {
            const hsize_t g = i % grid[d];
            i /= grid[d];
            offset[d] = ((d == 0 ? first_chunk_row : 0) + g) * chunk[d];
        }
    }

    // Whether the chunk at offset lies wholly in the range with whole rows, so
    // that it can be inflated straight into out.
    bool direct(const hsize_t* offset) const {
        return !convert && whole_rows && offset[0] >= start && offset[0] + chunk[0] <= start + count;
    }

    std::uint8_t* place(std::uint8_t* out, const hsize_t* offset) const {
        return out + static_cast<std::size_t>(offset[0] - start) * (chunk_values / chunk[0]) * memory_size;
    }

    // Copies the part of a chunk (values of the memory type, in the chunk's
    // own shape) that lies in the range to its place in out; with values null,
    // writes the fill value there.
    void scatter(const std::uint8_t* values, const hsize_t* offset, std::uint8_t* out) const {
        hsize_t lo[H5S_MAX_RANK] = {}, hi[H5S_MAX_RANK] = {};
        for (int d = 0; d < rank; ++d) {
            const hsize_t a = d == 0 ? std::max<hsize_t>(offset[0], start) : offset[d];
            const hsize_t b = std::min<hsize_t>(offset[d] + chunk[d], d == 0 ? start + count : dims[d]);
            if (a >= b) return;
            lo[d] = a;
            hi[d] = b;
        }
        // Strides in bytes, of the chunk and of out (whose first extent is count).
        std::size_t cstride[H5S_MAX_RANK], ostride[H5S_MAX_RANK];
        std::size_t cs = memory_size, os = memory_size;
        for (int d = rank - 1; d >= 0; --d) {
            cstride[d] = cs;
            ostride[d] = os;
            cs *= chunk[d];
            os *= d == 0 ? count : dims[d];
        }
        const int last = rank - 1;
        const std::size_t run = static_cast<std::size_t>(hi[last] - lo[last]);
        hsize_t idx[H5S_MAX_RANK] = {};
        std::copy(lo, lo + rank, idx);
        for (;;) {
            std::size_t src = 0, dst = 0;
            for (int d = 0; d < rank; ++d) {
                src += static_cast<std::size_t>(idx[d] - offset[d]) * cstride[d];
                dst += static_cast<std::size_t>(idx[d] - (d == 0 ? start : 0)) * ostride[d];
            }
            if (values) {
                std::memcpy(out + dst, values + src, run * memory_size);
            } else {
                for (std::size_t k = 0; k < run; ++k)
                    std::memcpy(out + dst + k * memory_size, fill.data(), memory_size);
            }
            int d = last - 1;
            for (; d >= 0; --d) {
                if (++idx[d] < hi[d]) break;
                idx[d] = lo[d];
            }
            if (d < 0) return;
        }
    }
};

read_plan plan_read(const H5::DataSet& ds, const H5::DataType& memory_type, std::uint64_t start, std::uint64_t count,
                    const std::string& name) {
    read_plan p;
    const H5::DataSpace space = ds.getSpace();
    p.rank = space.getSimpleExtentNdims();
    space.getSimpleExtentDims(p.dims);
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    if (dcpl.getChunk(p.rank, p.chunk) != p.rank) throw file_error("'" + name + "' dataset has chunks of another rank");
    p.start = start;
    p.count = count;
    const H5::DataType file_type = ds.getDataType();
    p.file_size = file_type.getSize();
    p.memory_size = memory_type.getSize();
    p.convert = !(file_type == memory_type);
    std::uint64_t values = 1;
    wide_count total = 1;
    p.whole_rows = true;
    for (int d = 0; d < p.rank; ++d) {
        if (p.chunk[d] == 0) throw file_error("'" + name + "' dataset has chunks of no extent");
        values = saturating_mul(values, std::uint64_t{p.chunk[d]});
        if (d > 0 && p.chunk[d] != p.dims[d]) p.whole_rows = false;
        hsize_t lo = 0, hi = p.dims[d];
        if (d == 0) {
            lo = start / p.chunk[0];
            hi = start + count;
            p.first_chunk_row = lo;
            p.grid[0] = count == 0 ? 0 : (hi - 1) / p.chunk[0] + 1 - lo;
        } else {
            p.grid[d] = hi == 0 ? 0 : (hi - 1) / p.chunk[d] + 1;
        }
        total = saturating_mul(total, wide_count{p.grid[d]});
    }
    if (total > max_chunks_read)
        throw file_error("'" + name + "' dataset has more than " + std::to_string(max_chunks_read) + " chunks to read");
    p.chunks = static_cast<std::uint64_t>(total);
    // One chunk is held by each thread, in the larger of the two types: open_dataset
    // has bounded its size.
    std::uint64_t bytes = 0;
    if (values > SIZE_MAX || !checked_mul(values, std::uint64_t{std::max(p.file_size, p.memory_size)}, bytes) ||
        bytes > SIZE_MAX)
        throw file_error("'" + name + "' dataset has chunks too large to read");
    p.chunk_values = static_cast<std::size_t>(values);
    p.chunk_bytes = p.chunk_values * p.file_size;
    p.fill.assign(p.memory_size, 0);
    H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
    if (H5Pfill_value_defined(dcpl.getId(), &defined) >= 0 && defined != H5D_FILL_VALUE_UNDEFINED &&
        H5Pget_fill_value(dcpl.getId(), memory_type.getId(), p.fill.data()) < 0)
        throw file_error("'" + name + "' dataset has a fill value that cannot be converted");
    return p;
}

// Where a chunk of a batch stands once the calling thread has fetched it.
enum class fetched : std::uint8_t { missing, filtered, raw };

struct inflate_state {
    deflate::inflater inflater;
    std::vector<std::uint8_t> scratch;
};

// Reads a range of a dataset behind deflate alone, a batch of chunks at a time.
void read_deflated(const H5::DataSet& ds, const H5::DataType& memory_type, std::uint8_t* out, const read_plan& p,
                   const std::string& name) {
    const hid_t id = ds.getId();
    const std::uint64_t bound = deflate::stream_bound(p.chunk_bytes);
    const std::size_t per_batch =
        batch_chunks(p.chunks, static_cast<std::size_t>(std::min<std::uint64_t>(bound, SIZE_MAX)));
    std::vector<hsize_t> offsets(per_batch * static_cast<std::size_t>(p.rank));
    std::vector<fetched> kinds(per_batch);
    std::vector<std::size_t> sizes(per_batch), starts(per_batch + 1);
    raw_bytes stored;
    std::size_t stored_capacity = 0;
    // With a conversion, each chunk of the batch is inflated into its own
    // buffer and converted by HDF5 on this thread afterwards.
    const std::size_t converted_stride = p.chunk_values * std::max(p.file_size, p.memory_size);
    raw_bytes converted = p.convert ? allocate_raw(per_batch * converted_stride) : nullptr;
    const H5::DataType file_type = ds.getDataType();
    const inflate_state proto;
    const row_cost cost = batch_rule(p.chunks, static_cast<double>(p.chunk_bytes) * row_costs::inflate_byte);

    for (std::uint64_t b0 = 0; b0 < p.chunks; b0 += per_batch) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, p.chunks - b0));
        // The stored bytes of every chunk of the batch, through HDF5.
        starts[0] = 0;
        for (std::size_t j = 0; j < n; ++j) {
            hsize_t* offset = offsets.data() + j * p.rank;
            p.offset_of(b0 + j, offset);
            unsigned mask = 0;
            haddr_t addr = HADDR_UNDEF;
            hsize_t size = 0;
            if (H5Dget_chunk_info_by_coord(id, offset, &mask, &addr, &size) < 0)
                throw file_error(chunk_text(name, offset, p.rank) + " cannot be located");
            if (addr == HADDR_UNDEF || size == 0) {
                kinds[j] = fetched::missing;
                size = 0;
            } else if (mask & 1u) {
                // Stored as it is, the filter skipped: exactly the chunk's bytes.
                if (size != p.chunk_bytes)
                    throw file_error(chunk_text(name, offset, p.rank) + " stores " + std::to_string(size) +
                                     " bytes for a chunk of " + std::to_string(p.chunk_bytes));
                kinds[j] = fetched::raw;
            } else {
                if (size > bound)
                    throw file_error(chunk_text(name, offset, p.rank) + " stores more bytes than deflate makes of it");
                kinds[j] = fetched::filtered;
            }
            sizes[j] = static_cast<std::size_t>(size);
            starts[j + 1] = starts[j] + sizes[j];
        }
        if (starts[n] > stored_capacity) {
            stored = allocate_raw(starts[n]);
            stored_capacity = starts[n];
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (kinds[j] == fetched::missing) continue;
            const hsize_t* offset = offsets.data() + j * p.rank;
            std::uint32_t filters = 0;
            if (H5Dread_chunk(id, H5P_DEFAULT, offset, &filters, stored.get() + starts[j]) < 0)
                throw file_error(chunk_text(name, offset, p.rank) + " cannot be read");
        }

        // Inflated and placed on the team.
        parallel_rows(n, cost, proto, [&](inflate_state& s, std::size_t j) {
            const hsize_t* offset = offsets.data() + j * p.rank;
            if (kinds[j] == fetched::missing) {
                if (!p.convert) p.scatter(nullptr, offset, out);
                return;
            }
            const std::uint8_t* in = stored.get() + starts[j];
            const bool direct = p.direct(offset);
            std::uint8_t* target = nullptr;
            if (p.convert) {
                target = converted.get() + j * converted_stride;
            } else if (direct) {
                target = p.place(out, offset);
            } else {
                if (s.scratch.size() < p.chunk_bytes) s.scratch.resize(p.chunk_bytes);
                target = s.scratch.data();
            }
            if (kinds[j] == fetched::raw) {
                std::memcpy(target, in, p.chunk_bytes);
            } else {
                switch (s.inflater.inflate(in, sizes[j], target, p.chunk_bytes)) {
                    case deflate::inflated::exact:
                        break;
                    case deflate::inflated::too_short:
                        throw file_error(chunk_text(name, offset, p.rank) +
                                         " inflates to fewer bytes than the chunk holds");
                    case deflate::inflated::too_long:
                        throw file_error(chunk_text(name, offset, p.rank) +
                                         " inflates to more bytes than the chunk holds");
                    case deflate::inflated::corrupt:
                        throw file_error(chunk_text(name, offset, p.rank) + " is not a valid deflate stream");
                }
            }
            if (!p.convert && !direct) p.scatter(target, offset, out);
        });

        if (p.convert) {
            for (std::size_t j = 0; j < n; ++j) {
                const hsize_t* offset = offsets.data() + j * p.rank;
                if (kinds[j] == fetched::missing) {
                    p.scatter(nullptr, offset, out);
                    continue;
                }
                std::uint8_t* values = converted.get() + j * converted_stride;
                if (H5Tconvert(file_type.getId(), memory_type.getId(), p.chunk_values, values, nullptr, H5P_DEFAULT) <
                    0)
                    throw file_error("'" + name + "' dataset holds values that cannot be converted");
                p.scatter(values, offset, out);
            }
        }
    }
}

}  // namespace

void read_rows(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, std::uint64_t start,
               std::uint64_t count, const std::string& name) {
    const H5::DataSpace space = ds.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank == 0) {
        ds.read(out, memory_type);
        return;
    }
    hsize_t dims[H5S_MAX_RANK] = {};
    space.getSimpleExtentDims(dims);
    if (count == 0) return;
    for (int d = 1; d < rank; ++d)
        if (dims[d] == 0) return;
    if (dataset_pipeline(ds, name) == storage_pipeline::deflate) {
        read_deflated(ds, memory_type, static_cast<std::uint8_t*>(out), plan_read(ds, memory_type, start, count, name),
                      name);
        return;
    }
    H5::DataSpace file_space = ds.getSpace();
    hsize_t offset[H5S_MAX_RANK] = {};
    hsize_t extent[H5S_MAX_RANK] = {};
    std::copy(dims, dims + rank, extent);
    offset[0] = start;
    extent[0] = count;
    file_space.selectHyperslab(H5S_SELECT_SET, extent, offset);
    const H5::DataSpace memory(rank, extent);
    ds.read(out, memory_type, memory, file_space);
}

void read_all(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, const std::string& name) {
    const H5::DataSpace space = ds.getSpace();
    hsize_t dims[H5S_MAX_RANK] = {};
    const int rank = space.getSimpleExtentNdims();
    space.getSimpleExtentDims(dims);
    read_rows(ds, memory_type, out, 0, rank == 0 ? 1 : dims[0], name);
}

}  // namespace tarvik
