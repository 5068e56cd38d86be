#include "io/chunk_read.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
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
#include "io/read_budget.hpp"
#include "signal/row_costs.hpp"
#include "tarvik/checked.hpp"

namespace tarvik {

using namespace chunk_batch;

namespace {

// ---- converting numbers --------------------------------------------------------------

// Numbers stored as another type than the one read are never changed on the
// way in: HDF5's own conversion clamps 300 to the int8 127, truncates 1.7 to 1
// and makes 1e300 an infinite float32 without a word. They are converted
// through the type of their class that holds each of them exactly (int64, or
// uint64 for unsigned integers; double for floats), and each must then be a
// value of the type read: into an integer type an integer in its range; into
// a float type any number, rounded to the nearest float, that stays finite
// (NaN and infinities stay what they are).
class exact_conversion {
public:
    // Inactive (HDF5 converts as it does) unless both types are numbers and
    // the memory type is a native one.
    exact_conversion(const H5::DataType& file_type, const H5::DataType& memory_type, const std::string& name)
        : name_(name), file_type_(file_type), file_size_(file_type.getSize()), memory_size_(memory_type.getSize()) {
        const H5T_class_t from = file_type.getClass();
        if ((from != H5T_INTEGER && from != H5T_FLOAT) || file_type == memory_type) return;
        narrow_ = narrowing_to(memory_type.getId());
        if (narrow_ == nullptr) return;
        const hid_t ft = file_type.getId();
        if (from == H5T_INTEGER) {
            if (H5Tget_size(ft) > 8) throw file_error("'" + name + "' dataset holds integers wider than 64 bits");
            unsigned_ = H5Tget_sign(ft) == H5T_SGN_NONE;
            wide_ = unsigned_ ? &H5::PredType::NATIVE_UINT64 : &H5::PredType::NATIVE_INT64;
            return;
        }
        // A double holds every value of a float type of no wider exponent
        // and mantissa.
        std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
        if (H5Tget_fields(ft, &spos, &epos, &esize, &mpos, &msize) < 0 || esize > 11 || msize > 52)
            throw file_error("'" + name + "' dataset holds floats wider than 64 bits");
        floating_ = true;
        single_ = msize <= 23 && esize <= 8;
        wide_ = &H5::PredType::NATIVE_DOUBLE;
    }

    bool active() const noexcept { return narrow_ != nullptr; }
    // The type of the values narrow() takes, of wide_size bytes each.
    const H5::PredType& wide() const noexcept { return *wide_; }
    static constexpr std::size_t wide_size = 8;
    // The most values converted at a time, whose wide values are held.
    static constexpr std::size_t piece_values = 65536;

    // n values of the file type at `from` into n values of the memory type at
    // `to`, a piece at a time through `wide` (room for min(n, piece_values)
    // wide values); false at the first value that the memory type cannot
    // hold, which refusal() then names. file_error "'<name>' dataset holds
    // values that cannot be converted" when HDF5 cannot convert them.
    bool convert(const std::uint8_t* from, std::size_t n, std::uint8_t* to, std::uint8_t* wide) {
        for (std::size_t i = 0; i < n; i += piece_values) {
            const std::size_t k = std::min(piece_values, n - i);
            std::memcpy(wide, from + i * file_size_, k * file_size_);
            if (H5Tconvert(file_type_.getId(), wide_->getId(), k, wide, nullptr, H5P_DEFAULT) < 0)
                throw file_error("'" + name_ + "' dataset holds values that cannot be converted");
            if (!narrow(wide, k, to + i * memory_size_)) return false;
        }
        return true;
    }

    // n values of the wide type at `from` into n values of the memory type at
    // `to` (no overlap); false at the first that the memory type cannot hold,
    // which refusal() then names.
    bool narrow(const std::uint8_t* from, std::size_t n, std::uint8_t* to) noexcept {
        return narrow_(*this, from, n, to);
    }

    // "'<name>' dataset holds <value>, which is no <type> value", as the
    // readers of integer tables refuse their values.
    file_error refusal() const {
        std::string value;
        if (floating_) {
            char text[64];
            const std::to_chars_result r = single_ ? std::to_chars(text, text + sizeof text, static_cast<float>(bad_f_))
                                                   : std::to_chars(text, text + sizeof text, bad_f_);
            value.assign(text, r.ptr);
        } else {
            value = unsigned_ ? std::to_string(bad_u_) : std::to_string(bad_i_);
        }
        return file_error("'" + name_ + "' dataset holds " + value + ", which is no " + type_name_ + " value");
    }

private:
    using narrowing = bool (*)(exact_conversion&, const std::uint8_t*, std::size_t, std::uint8_t*) noexcept;

    // Whether v is a value of T, from the wide type W.
    template <typename T, typename W>
    static bool holds(W v) noexcept {
        if constexpr (std::is_floating_point_v<T>) {
            if constexpr (std::is_floating_point_v<W>)
                return !std::isfinite(v) || std::isfinite(static_cast<T>(v));
            else
                return true;  // every 64-bit integer is a finite float
        } else if constexpr (std::is_floating_point_v<W>) {
            // The bounds are powers of two, exact in double; NaN fails them.
            constexpr W lo = static_cast<W>(std::numeric_limits<T>::min());
            constexpr W hi = static_cast<W>(std::numeric_limits<T>::max() / 2 + 1) * 2;
            return v >= lo && v < hi && std::trunc(v) == v;
        } else if constexpr (std::is_signed_v<W>) {
            if constexpr (std::is_signed_v<T>)
                return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
            else
                return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
        } else {
            return v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        }
    }

    template <typename T, typename W>
    static bool narrow_as(exact_conversion& c, const std::uint8_t* from, std::size_t n, std::uint8_t* to) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            W v;
            std::memcpy(&v, from + i * sizeof(W), sizeof(W));
            if (!holds<T>(v)) {
                if constexpr (std::is_floating_point_v<W>)
                    c.bad_f_ = v;
                else if constexpr (std::is_signed_v<W>)
                    c.bad_i_ = v;
                else
                    c.bad_u_ = v;
                return false;
            }
            const T t = static_cast<T>(v);
            std::memcpy(to + i * sizeof(T), &t, sizeof(T));
        }
        return true;
    }

    template <typename T>
    static bool narrow_from_wide(exact_conversion& c, const std::uint8_t* from, std::size_t n,
                                 std::uint8_t* to) noexcept {
        if (c.floating_) return narrow_as<T, double>(c, from, n, to);
        if (c.unsigned_) return narrow_as<T, std::uint64_t>(c, from, n, to);
        return narrow_as<T, std::int64_t>(c, from, n, to);
    }

    narrowing narrowing_to(hid_t memory) {
        const struct {
            hid_t type;
            narrowing narrow;
            const char* name;
        } natives[] = {
            {H5T_NATIVE_INT8, &narrow_from_wide<std::int8_t>, "int8"},
            {H5T_NATIVE_UINT8, &narrow_from_wide<std::uint8_t>, "uint8"},
            {H5T_NATIVE_INT16, &narrow_from_wide<std::int16_t>, "int16"},
            {H5T_NATIVE_UINT16, &narrow_from_wide<std::uint16_t>, "uint16"},
            {H5T_NATIVE_INT32, &narrow_from_wide<std::int32_t>, "int32"},
            {H5T_NATIVE_UINT32, &narrow_from_wide<std::uint32_t>, "uint32"},
            {H5T_NATIVE_INT64, &narrow_from_wide<std::int64_t>, "int64"},
            {H5T_NATIVE_UINT64, &narrow_from_wide<std::uint64_t>, "uint64"},
            {H5T_NATIVE_FLOAT, &narrow_from_wide<float>, "float32"},
            {H5T_NATIVE_DOUBLE, &narrow_from_wide<double>, "float64"},
        };
        for (const auto& n : natives) {
            if (H5Tequal(memory, n.type) > 0) {
                type_name_ = n.name;
                return n.narrow;
            }
        }
        return nullptr;
    }

    std::string name_;
    H5::DataType file_type_;
    std::size_t file_size_;
    std::size_t memory_size_;
    const char* type_name_ = "";
    narrowing narrow_ = nullptr;
    const H5::PredType* wide_ = nullptr;
    bool unsigned_ = false;
    bool floating_ = false;
    bool single_ = false;  // a float type that float32 holds: named as a float32
    double bad_f_ = 0.0;
    std::int64_t bad_i_ = 0;
    std::uint64_t bad_u_ = 0;
};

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
    bool raw_edges = false;          // partial edge chunks are stored without filters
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

    // Whether the chunk at offset reaches past the dataset's extent in some
    // dimension, as HDF5 tells the edge chunks it stores without filters.
    bool partial(const hsize_t* offset) const {
        for (int d = 0; d < rank; ++d)
            if (offset[d] + chunk[d] > dims[d]) return true;
        return false;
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
        each_run(offset, [&](std::size_t src, std::size_t dst, std::size_t run) {
            if (values) {
                std::memcpy(out + dst * memory_size, values + src * memory_size, run * memory_size);
            } else {
                for (std::size_t k = 0; k < run; ++k)
                    std::memcpy(out + (dst + k) * memory_size, fill.data(), memory_size);
            }
            return true;
        });
    }

    // Calls put(src, dst, run) for each run of values of the chunk at offset
    // that lies in the range, in storage order: `run` values from value `src`
    // of the chunk (in its own shape) to value `dst` of out. Stops at the
    // first put that returns false, and returns false then.
    template <typename Put>
    bool each_run(const hsize_t* offset, Put&& put) const {
        hsize_t lo[H5S_MAX_RANK] = {}, hi[H5S_MAX_RANK] = {};
        for (int d = 0; d < rank; ++d) {
            const hsize_t a = d == 0 ? std::max<hsize_t>(offset[0], start) : offset[d];
            const hsize_t b = std::min<hsize_t>(offset[d] + chunk[d], d == 0 ? start + count : dims[d]);
            if (a >= b) return true;
            lo[d] = a;
            hi[d] = b;
        }
        // Strides in values, of the chunk and of out (whose first extent is count).
        std::size_t cstride[H5S_MAX_RANK], ostride[H5S_MAX_RANK];
        std::size_t cs = 1, os = 1;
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
            if (!put(src, dst, run)) return false;
            int d = last - 1;
            for (; d >= 0; --d) {
                if (++idx[d] < hi[d]) break;
                idx[d] = lo[d];
            }
            if (d < 0) return true;
        }
    }
};

// With `stored` bytes of an element as the chunks hold it (a check of the
// chunks alone, whose values are not kept), no conversion and no fill value.
read_plan plan_read(const H5::DataSet& ds, const H5::DataType& memory_type, std::uint64_t start, std::uint64_t count,
                    const std::string& name, std::size_t stored = 0) {
    read_plan p;
    const H5::DataSpace space = ds.getSpace();
    p.rank = space.getSimpleExtentNdims();
    space.getSimpleExtentDims(p.dims);
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    if (dcpl.getChunk(p.rank, p.chunk) != p.rank) throw file_error("'" + name + "' dataset has chunks of another rank");
    p.start = start;
    p.count = count;
    const H5::DataType file_type = ds.getDataType();
    p.file_size = stored > 0 ? stored : file_type.getSize();
    p.memory_size = stored > 0 ? stored : memory_type.getSize();
    p.convert = stored == 0 && !(file_type == memory_type);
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
    // A dataset made with H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS stores its
    // partial edge chunks raw (mask 0) and HDF5 reads them so, whatever their
    // mask says.
    unsigned opts = 0;
    if (H5Pget_chunk_opts(dcpl.getId(), &opts) < 0)
        throw file_error("'" + name + "' dataset has a chunk layout that cannot be read");
    p.raw_edges = (opts & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
    p.fill.assign(p.memory_size, 0);
    H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
    if (stored == 0 && H5Pfill_value_defined(dcpl.getId(), &defined) >= 0 && defined != H5D_FILL_VALUE_UNDEFINED &&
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
    enum class kind : char { stored, placed, missing, refused };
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

// What a read of chunks holds besides out, and the team and window it runs
// with: charged to the file's budget before any of it is allocated.
struct held_memory {
    in_order_window window;
    fork_decision fork;
    read_budget::hold hold;
};

// Each decoding thread holds a chunk of values for the chunks it does not
// decode straight into place, and the decoder's scratch: one buffer, of at
// most the stored bound of a chunk, for each of deflate and shuffle that it
// undoes before the chunk's last step (the two buffers alternate). Each slot
// of the window holds a chunk's stored bytes (no more than the file holds)
// and, when the values are converted, the chunk as decoded; the calling thread
// converts numbers through wide_bytes of wide values. A file whose
// budget covers the calling thread alone but not the team is read by the
// calling thread alone, so that whether a file is read never depends on the
// team; one whose budget does not cover even that is refused ("'<name>'
// dataset is larger than the data the file holds").
held_memory hold_scratch(const read_plan& p, const chunk_filters& filters, std::uint64_t bound,
                         std::size_t converted_stride, std::size_t wide_bytes, std::size_t rows, fork_decision fork,
                         double inflate_ns, read_budget& budget, const std::string& name) {
    std::size_t transforming = 0;
    int first = -1;  // whether the first filter the decoder can undo transforms the bytes (1) or checks them (0)
    for (const chunk_filter& f : filters.stages) {
        if (f.kind == chunk_filter_kind::undecodable) continue;
        const bool transforms = f.kind != chunk_filter_kind::fletcher32;
        if (first < 0) first = transforms ? 1 : 0;
        if (transforms) ++transforming;
    }
    const std::size_t scratch = std::min<std::size_t>(2, transforming - (first == 1 ? 1 : 0));
    // Converted chunks are decoded into their slot, whole chunks of whole rows
    // of the range straight into out.
    const bool values =
        !p.convert && !(p.whole_rows && p.start % p.chunk[0] == 0 && (p.start + p.count) % p.chunk[0] == 0);
    const wide_count per_thread = wide_count{values ? p.chunk_bytes : 0} + wide_count{scratch} * bound;
    const wide_count per_slot =
        wide_count{std::min(bound, budget.file_bytes())} + wide_count{p.convert ? converted_stride : 0};

    const std::size_t stored = static_cast<std::size_t>(std::min<std::uint64_t>(bound, SIZE_MAX));
    const bool forks = fork.forks() || forced_team::every_loop_team() > 1;
    const int asked = forced_team::every_loop_team() > 1 ? forced_team::every_loop_team()
                      : fork.threads() > 0                ? std::min(fork.threads(), omp_get_max_threads())
                                                          : omp_get_max_threads();
    const std::size_t team = forks ? std::min<std::size_t>(rows, static_cast<std::size_t>(std::max(1, asked))) : 1;
    // The window of the team, and that of the calling thread alone.
    const in_order_window team_window = batch_chunks(rows, stored, fork, inflate_ns);
    const in_order_window alone_window = batch_chunks(rows, stored, fork_decision(false), inflate_ns,
                                                      std::min(batch_bytes, saturating_mul(stored, std::size_t{2})));
    const wide_count with_team = wide_count{team} * per_thread + wide_count{team_window.rows} * per_slot + wide_bytes;
    const wide_count alone = per_thread + wide_count{alone_window.rows} * per_slot + wide_bytes;
    const std::string object = "'" + name + "' dataset";
    if (budget.covers(alone) && budget.covers(with_team))
        return {team_window, fork, budget.charge_held(with_team, object)};
    return {alone_window, fork_decision(false), budget.charge_held(alone, object)};
}

// Reads a range of a dataset whose chunks the I/O layer decodes itself: the
// calling thread finds each chunk of the range in the index and fetches it
// (H5Dread_chunk) while the team decodes the chunks fetched before it, and
// checks each decoded chunk in order. The first chunk of the range that is
// refused, for whatever reason, is the one a message names, whatever the
// team. With out null the chunks are checked alone, their values dropped.
void read_stored_chunks(const H5::DataSet& ds, const chunk_filters& filters, const H5::DataType& memory_type,
                        std::uint8_t* out, const read_plan& p, const std::string& name, read_budget& budget) {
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
    // Behind shuffles of one-byte elements alone, the chunks that fill their
    // place in out are read straight into it and the others copied: the team
    // would have nothing to do.
    const bool identity = filters.identity();
    const double inflate_ns = static_cast<double>(p.chunk_bytes) * row_costs::inflate_byte;
    const fork_decision fork =
        identity ? fork_decision(false)
                 : batch_rule(p.chunks, inflate_ns,
                              row_costs::chunk_fetch + static_cast<double>(p.chunk_bytes) * row_costs::chunk_io_byte);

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
    if (prefilled && out) p.fill_range(out);
    const std::uint64_t candidates = listed ? listed->size() : p.chunks;

    const auto chunk_error = [&](const hsize_t* offset, const std::string& what) {
        return file_error(chunk_text(name, offset, p.rank) + " " + what);
    };
    const auto stores = [&](std::uint64_t size) {
        return "stores " + std::to_string(size) + " bytes for a chunk of " + std::to_string(p.chunk_bytes);
    };
    if (candidates == 0) return;
    const std::size_t rows = static_cast<std::size_t>(candidates);

    // With a conversion, each chunk is inflated into its slot's buffer and
    // converted on this thread when it is checked: numbers through the wide
    // type, each checked (exact_conversion), anything else by HDF5.
    exact_conversion exact(file_type, memory_type, name);
    std::uint64_t stride = 0;
    if (!checked_mul(std::uint64_t{p.chunk_values},
                     std::uint64_t{exact.active() ? p.file_size : std::max(p.file_size, p.memory_size)}, stride) ||
        stride > SIZE_MAX)
        throw file_error("'" + name + "' dataset has chunks too large to read");
    const std::size_t converted_stride = static_cast<std::size_t>(stride);
    const std::size_t wide_bytes =
        exact.active() ? std::min(p.chunk_values, exact_conversion::piece_values) * exact_conversion::wide_size : 0;
    // The window of chunks between their fetch and their check (batch_chunks:
    // no more than batch_bytes of stored chunks, each at most `bound` bytes,
    // unless a single one is larger), and the runs the team takes them in.
    const held_memory held_for =
        hold_scratch(p, filters, bound, converted_stride, wide_bytes, rows, fork, inflate_ns, budget, name);
    const std::size_t window = held_for.window.rows;
    slots held(window, p.rank);
    raw_bytes converted = p.convert ? allocate_raw(window * converted_stride) : nullptr;
    const raw_bytes wide = exact.active() ? allocate_raw(wide_bytes) : nullptr;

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
            if (!prefilled && out) p.scatter(nullptr, offset, out);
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
        std::uint32_t mask = 0;
        if (identity && out && p.direct(offset)) {
            if (n != p.chunk_bytes) {
                held.refusals[j] = chunk_error(offset, stores(n));
            } else if (H5Dread_chunk(id, H5P_DEFAULT, offset, &mask, p.place(out, offset)) < 0) {
                held.refusals[j] = chunk_error(offset, "cannot be read");
            } else {
                held.kinds[j] = slots::kind::placed;
            }
            return;
        }
        if (n > held.capacity[j]) {
            held.stored[j].reset();
            held.capacity[j] = 0;
            held.stored[j] = allocate_raw(n);
            held.capacity[j] = n;
        }
        held.sizes[j] = n;
        const chunk_filter* used = nullptr;
        if (H5Dread_chunk(id, H5P_DEFAULT, offset, &mask, held.stored[j].get()) < 0) {
            held.refusals[j] = chunk_error(offset, "cannot be read");
            return;
        }
        // Such an edge chunk went through no filter: decoded as one that
        // skipped them all, it must hold exactly the chunk's bytes.
        if (p.raw_edges && p.partial(offset)) mask = ~std::uint32_t{0};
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
        const bool direct = out && p.direct(offset);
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
        if (held.results[j] == chunk_decode::outcome::exact && !p.convert && !direct && out)
            p.scatter(target, offset, out);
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
                if (exact.active()) {
                    // Only values of the range are converted and checked: the
                    // rest of an edge chunk holds whatever its writer left
                    // there. Runs that follow each other in both are one.
                    std::size_t from = 0, to = 0, n = 0;
                    const auto put = [&] {
                        return exact.convert(values + from * p.file_size, n, out + to * p.memory_size, wide.get());
                    };
                    const bool held_all = p.each_run(offset, [&](std::size_t src, std::size_t dst, std::size_t run) {
                        if (n > 0 && src == from + n && dst == to + n) {
                            n += run;
                            return true;
                        }
                        if (n > 0 && !put()) return false;
                        from = src;
                        to = dst;
                        n = run;
                        return true;
                    });
                    if (!held_all || (n > 0 && !put())) {
                        refused = exact.refusal();
                        return false;
                    }
                } else {
                    if (H5Tconvert(file_type.getId(), memory_type.getId(), p.chunk_values, values, nullptr,
                                   H5P_DEFAULT) < 0) {
                        refused = file_error("'" + name + "' dataset holds values that cannot be converted");
                        return false;
                    }
                    p.scatter(values, offset, out);
                }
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
    if (!parallel_rows_in_order(rows, held_for.window, held_for.fork, proto, decode, hand)) {
        if (failed) std::rethrow_exception(failed);
        throw *refused;
    }
}

// Rows [start, start + count) of a dataset HDF5 reads itself, whose numbers
// are converted exactly: HDF5 reads them as the wide type, in blocks of at
// most piece_values values (or one row of a dataset of rank 3 or more) held
// only while they are checked, each block's values checked into their place
// in out.
void read_exactly(const H5::DataSet& ds, exact_conversion& exact, std::uint8_t* out, std::size_t memory_size, int rank,
                  const hsize_t* dims, std::uint64_t start, std::uint64_t count, const std::string& name,
                  read_budget& budget) {
    constexpr std::size_t most = exact_conversion::piece_values;
    if (rank == 0) {
        if (ds.getSpace().getSimpleExtentNpoints() == 0) return;  // a null dataspace holds no value
        std::uint8_t wide[exact_conversion::wide_size];
        ds.read(wide, exact.wide());
        if (!exact.narrow(wide, 1, out)) throw exact.refusal();
        return;
    }
    // The caller holds out, so a row's values fit.
    std::size_t row_values = 1, inner = 1;
    for (int d = 1; d < rank; ++d) row_values *= static_cast<std::size_t>(dims[d]);
    for (int d = 2; d < rank; ++d) inner *= static_cast<std::size_t>(dims[d]);
    // Whole rows, or a row's columns a block at a time when one row is larger
    // than a block.
    const bool split = rank >= 2 && row_values > most;
    const hsize_t rows_per = split ? 1 : std::min<std::uint64_t>(count, std::max<std::size_t>(1, most / row_values));
    const hsize_t cols_per = rank < 2 ? 1 : split ? std::max<std::size_t>(1, most / inner) : dims[1];
    const std::size_t block_values =
        static_cast<std::size_t>(rows_per) * (rank < 2 ? 1 : static_cast<std::size_t>(cols_per) * inner);
    const read_budget::hold held =
        budget.charge_held(wide_count{block_values} * exact_conversion::wide_size, "'" + name + "' dataset");
    const raw_bytes wide = allocate_raw(block_values * exact_conversion::wide_size);
    H5::DataSpace file_space = ds.getSpace();
    hsize_t offset[H5S_MAX_RANK] = {}, extent[H5S_MAX_RANK] = {};
    std::copy(dims, dims + rank, extent);
    for (std::uint64_t r = start; r < start + count; r += rows_per) {
        const hsize_t columns = rank < 2 ? 1 : dims[1];
        for (hsize_t c = 0; c < columns; c += cols_per) {
            offset[0] = r;
            extent[0] = std::min<std::uint64_t>(rows_per, start + count - r);
            if (rank >= 2) {
                offset[1] = c;
                extent[1] = std::min<hsize_t>(cols_per, columns - c);
            }
            file_space.selectHyperslab(H5S_SELECT_SET, extent, offset);
            const H5::DataSpace memory(rank, extent);
            ds.read(wide.get(), exact.wide(), memory, file_space);
            std::size_t n = 1;
            for (int d = 0; d < rank; ++d) n *= static_cast<std::size_t>(extent[d]);
            const std::size_t at =
                static_cast<std::size_t>(r - start) * row_values + static_cast<std::size_t>(c) * inner;
            if (!exact.narrow(wide.get(), n, out + at * memory_size)) throw exact.refusal();
        }
    }
}

}  // namespace

void read_rows(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, std::uint64_t start,
               std::uint64_t count, const std::string& name, read_budget& budget) {
    const H5::DataSpace space = ds.getSpace();
    const int rank = space.getSimpleExtentNdims();
    hsize_t dims[H5S_MAX_RANK] = {};
    if (rank > 0) {
        space.getSimpleExtentDims(dims);
        if (count == 0) return;
        for (int d = 1; d < rank; ++d)
            if (dims[d] == 0) return;
        if (const chunk_filters filters = dataset_filters(ds, name); !filters.stages.empty()) {
            read_stored_chunks(ds, filters, memory_type, static_cast<std::uint8_t*>(out),
                               plan_read(ds, memory_type, start, count, name), name, budget);
            return;
        }
    }
    if (exact_conversion exact(ds.getDataType(), memory_type, name); exact.active()) {
        read_exactly(ds, exact, static_cast<std::uint8_t*>(out), memory_type.getSize(), rank, dims, start, count, name,
                     budget);
        return;
    }
    if (rank == 0) {
        ds.read(out, memory_type);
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

void check_chunks(const H5::DataSet& ds, const std::string& name, read_budget& budget) {
    const H5::DataSpace space = ds.getSpace();
    const int rank = space.getSimpleExtentNdims();
    if (rank <= 0) return;  // a scalar or null dataspace has no chunks
    hsize_t dims[H5S_MAX_RANK] = {};
    space.getSimpleExtentDims(dims);
    for (int d = 0; d < rank; ++d)
        if (dims[d] == 0) return;
    const chunk_filters filters = dataset_filters(ds, name);
    if (filters.stages.empty()) return;
    // A variable-length element is stored as its length, the address of its
    // global heap collection and its index there; H5Tget_size tells its size
    // in memory.
    const H5::DataType type = ds.getDataType();
    std::size_t stored = type.getSize();
    if (H5Tis_variable_str(type.getId()) > 0 || type.getClass() == H5T_VLEN) {
        const h5_id file(H5Iget_file_id(ds.getId()));
        const h5_id fcpl(file ? H5Fget_create_plist(file.get()) : H5I_INVALID_HID);
        std::size_t address = 0, length = 0;
        if (!fcpl || H5Pget_sizes(fcpl.get(), &address, &length) < 0)
            throw file_error("'" + name + "' dataset is in a file whose addresses cannot be read");
        stored = 4 + address + 4;
    }
    read_stored_chunks(ds, filters, type, nullptr, plan_read(ds, type, 0, dims[0], name, stored), name, budget);
}

void read_all(const H5::DataSet& ds, const H5::DataType& memory_type, void* out, const std::string& name,
              read_budget& budget) {
    const H5::DataSpace space = ds.getSpace();
    hsize_t dims[H5S_MAX_RANK] = {};
    const int rank = space.getSimpleExtentNdims();
    space.getSimpleExtentDims(dims);
    read_rows(ds, memory_type, out, 0, rank == 0 ? 1 : dims[0], name, budget);
}

}  // namespace tarvik
