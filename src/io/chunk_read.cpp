#include "io/chunk_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/chunk_batch.hpp"
#include "io/chunk_decode.hpp"
#include "io/deflate.hpp"
#include "io/h5_error.hpp"
#include "io/h5_open.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

using namespace chunk_batch;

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
    std::size_t range_values = 0;  // values of out: count rows of every other dimension whole

    // The offset of chunk number i of the range (row-major over the grid).
    void offset_of(std::uint64_t i, hsize_t* offset) const {
        for (int d = rank - 1; d >= 0; --d) {
            const hsize_t g = i % grid[d];
            i /= grid[d];
            offset[d] = ((d == 0 ? first_chunk_row : 0) + g) * chunk[d];
        }
    }

    // The number in the range of the chunk at offset (in elements), if it is
    // one of the range's chunks.
    bool number_of(const hsize_t* offset, std::uint64_t& number) const {
        std::uint64_t n = 0;
        for (int d = 0; d < rank; ++d) {
            if (offset[d] % chunk[d] != 0) return false;
            hsize_t g = offset[d] / chunk[d];
            if (d == 0) {
                if (g < first_chunk_row) return false;
                g -= first_chunk_row;
            }
            if (g >= grid[d]) return false;
            n = n * grid[d] + g;  // below chunks, which is bounded
        }
        number = n;
        return true;
    }

    // Writes the fill value into every value of out.
    void fill_range(std::uint8_t* out) const {
        if (std::all_of(fill.begin(), fill.end(), [](std::uint8_t v) { return v == 0; })) {
            std::memset(out, 0, range_values * memory_size);
            return;
        }
        for (std::size_t i = 0; i < range_values; ++i) std::memcpy(out + i * memory_size, fill.data(), memory_size);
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
    // The caller holds out, so its size fits.
    p.range_values = static_cast<std::size_t>(count);
    for (int d = 1; d < p.rank; ++d) p.range_values *= static_cast<std::size_t>(p.dims[d]);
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

// ---- which chunks the file holds ----------------------------------------------------

enum class lookup { stored, missing, failed };

// The stored size of the chunk at offset, through the index lookup that
// H5Dread_chunk makes as well, so that the two agree on the size. HDF5 1.10
// and 1.14 fail it for a chunk that was never written (h5_chunk_not_written
// tells that failure from others), and report a chunk that the index records with no bytes as stored
// with 0.
lookup stored_size(hid_t ds, const hsize_t* offset, hsize_t& size) {
    size = 0;
    if (H5Dget_chunk_storage_size(ds, offset, &size) >= 0) return lookup::stored;
    return h5_chunk_not_written() ? lookup::missing : lookup::failed;
}

// The chunks of the range that the index lists, by number in the range, in
// order, when listing them costs less than looking every chunk of the range up
// (written: the chunks in the whole index); std::nullopt when it does not.
// HDF5 1.14 lists the index in one pass (H5Dchunk_iter); 1.10 only by position,
// each call walking the index from its start, so listing W chunks there costs
// W * W steps of about 10 ns against 0.5 us per lookup.
std::optional<std::vector<std::uint64_t>> listed_chunks(const H5::DataSet& ds, const read_plan& p,
                                                        std::uint64_t written, const std::string& name) {
    constexpr std::uint64_t max_listed = 65536;
    if (written > max_listed || written * 16 > p.chunks) return std::nullopt;
#if !H5_VERSION_GE(1, 14, 0)
    if (written * written > 16 * p.chunks) return std::nullopt;
#endif
    struct listing {
        const read_plan* plan;
        std::vector<std::uint64_t> numbers;
        bool failed = false;
        void note(const hsize_t* offset) {
            std::uint64_t number = 0;
            if (plan->number_of(offset, number)) numbers.push_back(number);
        }
    } list{&p, {}};
    list.numbers.reserve(static_cast<std::size_t>(written));
#if H5_VERSION_GE(1, 14, 0)
    const auto visit = [](const hsize_t* offset, unsigned, haddr_t, hsize_t, void* data) noexcept -> int {
        auto* l = static_cast<listing*>(data);
        try {
            l->note(offset);
            return 0;
        } catch (...) {
            l->failed = true;
            return -1;
        }
    };
    if (H5Dchunk_iter(ds.getId(), H5P_DEFAULT, visit, &list) < 0) {
        if (list.failed) throw std::bad_alloc();
        throw file_error("'" + name + "' dataset has a chunk index that cannot be read");
    }
#else
    const H5::DataSpace space = ds.getSpace();
    hsize_t offset[H5S_MAX_RANK] = {};
    for (hsize_t i = 0; i < written; ++i) {
        unsigned mask = 0;
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info(ds.getId(), space.getId(), i, offset, &mask, &addr, &size) < 0)
            throw file_error("'" + name + "' dataset has a chunk index that cannot be read");
        list.note(offset);
    }
#endif
    std::vector<std::uint64_t>& numbers = list.numbers;
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return std::move(numbers);
}

// ---- reading them ----------------------------------------------------------------------

// What each thread decodes with: the pipeline's decoder and a chunk of
// scratch for chunks that are not decoded straight into place.
struct decode_state {
    chunk_decode::decoder decoder;
    std::vector<std::uint8_t> values;
};

// The chunks of a read between their fetch and their check: chunk c of the
// range in slot c % window.
struct slots {
    enum class kind : char { stored, missing, refused };
    std::vector<hsize_t> offsets;  // rank values per slot
    std::vector<std::uint32_t> masks;
    std::vector<std::size_t> sizes;
    std::vector<kind> kinds;
    std::vector<chunk_decode::outcome> results;
    std::vector<std::optional<file_error>> refusals;
    std::vector<raw_bytes> stored;  // each as large as the largest chunk it held
    std::vector<std::size_t> capacity;
    slots(std::size_t window, int rank)
        : offsets(window * static_cast<std::size_t>(rank)),
          masks(window),
          sizes(window),
          kinds(window),
          results(window),
          refusals(window),
          stored(window),
          capacity(window) {}
};

// Reads a range of a dataset whose chunks the I/O layer decodes itself: the
// calling thread finds each chunk of the range in the index and fetches it
// (H5Dread_chunk) while the team decodes the chunks fetched before it, and
// checks each decoded chunk in order. The first chunk of the range that is
// refused, for whatever reason, is the one a message names, whatever the
// team.
void read_stored_chunks(const H5::DataSet& ds, const chunk_filters& filters, const H5::DataType& memory_type,
                        std::uint8_t* out, const read_plan& p, const std::string& name) {
    const hid_t id = ds.getId();
    const quiet_h5_errors quiet;
    // The most bytes a chunk stores: what deflate makes of it and its
    // checksums at most, which is more than the chunk itself (stored as it is,
    // or through a filter this build lacks, whose use is refused once the
    // chunk's mask is known).
    const std::uint64_t bound = filters.stored_bound(p.chunk_bytes);
    const bool deflated = filters.has(chunk_filter_kind::deflate);
    const H5::DataType file_type = ds.getDataType();
    const decode_state proto{chunk_decode::decoder(filters, p.chunk_bytes), {}};
    const double inflate_ns = static_cast<double>(p.chunk_bytes) * row_costs::inflate_byte;
    const fork_decision fork = batch_rule(
        p.chunks, inflate_ns, row_costs::chunk_fetch + static_cast<double>(p.chunk_bytes) * row_costs::chunk_io_byte);

    // The chunks to look up: every chunk of the range, or those the index
    // lists, the rest reading as the fill value.
    hsize_t written = 0;
    if (H5Dget_num_chunks(id, ds.getSpace().getId(), &written) < 0)
        throw file_error("'" + name + "' dataset has a chunk index that cannot be read");
    std::optional<std::vector<std::uint64_t>> listed;
    if (written == 0)
        listed.emplace();  // no chunk was ever written
    else
        listed = listed_chunks(ds, p, written, name);
    // Chunks that are not listed are never looked up: they read as the fill value.
    const bool prefilled = listed && listed->size() < p.chunks;
    if (prefilled) p.fill_range(out);
    const std::uint64_t candidates = listed ? listed->size() : p.chunks;

    const auto chunk_error = [&](const hsize_t* offset, const std::string& what) {
        return file_error(chunk_text(name, offset, p.rank) + " " + what);
    };
    const auto stores = [&](std::uint64_t size) {
        return "stores " + std::to_string(size) + " bytes for a chunk of " + std::to_string(p.chunk_bytes);
    };
    if (candidates == 0) return;
    const std::size_t rows = static_cast<std::size_t>(candidates);

    // The window of chunks between their fetch and their check (batch_chunks:
    // no more than batch_bytes of stored chunks, each at most `bound` bytes,
    // unless a single one is larger), and the runs the team takes them in.
    const in_order_window batch =
        batch_chunks(rows, static_cast<std::size_t>(std::min<std::uint64_t>(bound, SIZE_MAX)), fork, inflate_ns);
    const std::size_t window = batch.rows;
    slots held(window, p.rank);
    // With a conversion, each chunk is inflated into its slot's buffer and
    // converted by HDF5 on this thread when it is checked.
    const std::size_t converted_stride = p.chunk_values * std::max(p.file_size, p.memory_size);
    raw_bytes converted = p.convert ? allocate_raw(window * converted_stride) : nullptr;

    // Chunk c of the range into its slot: found in the index, sized and
    // fetched, or marked as missing (read as the fill value) or refused.
    const auto fetch = [&](std::size_t c) {
        const std::size_t j = c % window;
        hsize_t* offset = held.offsets.data() + j * static_cast<std::size_t>(p.rank);
        p.offset_of(listed ? (*listed)[c] : c, offset);
        held.kinds[j] = slots::kind::refused;
        held.refusals[j].reset();
        hsize_t size = 0;
        const lookup found = stored_size(id, offset, size);
        if (found == lookup::missing) {
            if (!prefilled) p.scatter(nullptr, offset, out);
            held.kinds[j] = slots::kind::missing;
            return;
        }
        if (found == lookup::failed) {
            held.refusals[j] = chunk_error(offset, "cannot be located");
            return;
        }
        // A chunk stored as it is holds exactly its bytes (checked once its
        // mask is known), a deflated one at most what deflate makes of them;
        // no chunk holds nothing.
        if (size == 0 || size > bound) {
            held.refusals[j] = chunk_error(
                offset, size != 0 && deflated ? "stores more bytes than deflate makes of it" : stores(size));
            return;
        }
        const std::size_t n = static_cast<std::size_t>(size);
        if (n > held.capacity[j]) {
            held.stored[j].reset();
            held.capacity[j] = 0;
            held.stored[j] = allocate_raw(n);
            held.capacity[j] = n;
        }
        held.sizes[j] = n;
        std::uint32_t mask = 0;
        const chunk_filter* used = nullptr;
        if (H5Dread_chunk(id, H5P_DEFAULT, offset, &mask, held.stored[j].get()) < 0) {
            held.refusals[j] = chunk_error(offset, "cannot be read");
            return;
        }
        // Every size but the deflate stream's follows from the mask.
        switch (proto.decoder.check(n, mask, &used)) {
            case chunk_decode::stored_check::fits:
                held.masks[j] = mask;
                held.kinds[j] = slots::kind::stored;
                break;
            case chunk_decode::stored_check::wrong:
                held.refusals[j] = chunk_error(offset, stores(n));
                break;
            case chunk_decode::stored_check::filtered:
                held.refusals[j] =
                    chunk_error(offset, "uses filter " + used->shown + ", which this build cannot decode");
                break;
        }
    };
    // Chunk c decoded on the team, and placed unless it is converted when
    // checked.
    const auto decode = [&](decode_state& s, std::size_t c) {
        const std::size_t j = c % window;
        if (held.kinds[j] != slots::kind::stored) return;
        const hsize_t* offset = held.offsets.data() + j * static_cast<std::size_t>(p.rank);
        const bool direct = p.direct(offset);
        std::uint8_t* target = nullptr;
        if (p.convert) {
            target = converted.get() + j * converted_stride;
        } else if (direct) {
            target = p.place(out, offset);
        } else {
            if (s.values.size() < p.chunk_bytes) s.values.resize(p.chunk_bytes);
            target = s.values.data();
        }
        held.results[j] = s.decoder.decode(held.stored[j].get(), held.sizes[j], held.masks[j], target);
        if (held.results[j] == chunk_decode::outcome::exact && !p.convert && !direct) p.scatter(target, offset, out);
    };
    // Chunk c checked on this thread, in order, converted chunks placed; its
    // slot then takes the chunk a window after it. False when it is refused.
    std::optional<file_error> refused;
    std::exception_ptr failed;  // what else this thread's part threw (memory)
    const auto check = [&](std::size_t c) {
        const std::size_t j = c % window;
        const hsize_t* offset = held.offsets.data() + j * static_cast<std::size_t>(p.rank);
        if (held.kinds[j] == slots::kind::refused) {
            refused = std::move(held.refusals[j]);
            return false;
        }
        if (held.kinds[j] == slots::kind::stored) {
            switch (held.results[j]) {
                case chunk_decode::outcome::exact:
                    break;
                case chunk_decode::outcome::too_short:
                    refused = chunk_error(offset, "inflates to fewer bytes than the chunk holds");
                    return false;
                case chunk_decode::outcome::too_long:
                    refused = chunk_error(offset, "inflates to more bytes than the chunk holds");
                    return false;
                case chunk_decode::outcome::corrupt:
                    refused = chunk_error(offset, "is not a valid deflate stream");
                    return false;
                case chunk_decode::outcome::checksum:
                    refused = chunk_error(offset, "does not match its fletcher32 checksum");
                    return false;
            }
            if (p.convert) {
                std::uint8_t* values = converted.get() + j * converted_stride;
                if (H5Tconvert(file_type.getId(), memory_type.getId(), p.chunk_values, values, nullptr, H5P_DEFAULT) <
                    0) {
                    refused = file_error("'" + name + "' dataset holds values that cannot be converted");
                    return false;
                }
                p.scatter(values, offset, out);
            }
        }
        if (c + window < rows) fetch(c + window);
        return true;
    };
    const auto hand = [&](std::size_t c) noexcept {
        try {
            return check(c);
        } catch (...) {
            failed = std::current_exception();
            return false;
        }
    };
    for (std::size_t c = 0; c < window; ++c) fetch(c);
    if (!parallel_rows_in_order(rows, batch, fork, proto, decode, hand)) {
        if (failed) std::rethrow_exception(failed);
        throw *refused;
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
    if (const chunk_filters filters = dataset_filters(ds, name); !filters.stages.empty()) {
        read_stored_chunks(ds, filters, memory_type, static_cast<std::uint8_t*>(out),
                           plan_read(ds, memory_type, start, count, name), name);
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
