#include "io/deflate.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "tarvik/checked.hpp"

namespace tarvik::deflate {

namespace {

// Room for any stream of n bytes (libdeflate's bound is about n + n / 1000 + 20).
constexpr std::size_t deflate_room(std::size_t n) { return n + n / 256 + 64; }

libdeflate_compressor* make(int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c) throw std::bad_alloc();
    return c;
}

}  // namespace

struct compressor::state {
    // Level 1 for every chunk of integers and for float chunks that barely
    // compress, level 2 for the other float chunks (floats only).
    libdeflate_compressor* fast;
    libdeflate_compressor* tight = nullptr;
    explicit state(values kind) : fast(make(1)) {
        if (kind == values::floats) {
            try {
                tight = make(2);
            } catch (...) {
                libdeflate_free_compressor(fast);
                throw;
            }
        }
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() {
        libdeflate_free_compressor(fast);
        if (tight) libdeflate_free_compressor(tight);
    }

    // The compressor for the n bytes at in. Float chunks are probed: their
    // first probe_bytes deflated at level 1 and, when that barely shrinks
    // them, at level 2 too (into out, which the stream then overwrites).
    // Where the probe barely shrinks and level 2 saves nothing on it, the
    // chunk holds few repeated strings (X after a low-pass filter), both
    // levels make streams of the same size and level 1 is some 1.5 times
    // faster; elsewhere level 1 can leave a chunk up to 4 % larger than
    // zlib's level 3. The probe reads the chunk's values alone, so the
    // choice, and the stream, depend on nothing else.
    libdeflate_compressor* for_chunk(const void* in, std::size_t n, void* out, std::size_t cap) const noexcept {
        if (!tight) return fast;
        if (n < probe_min_bytes || cap < deflate_room(probe_bytes)) return tight;
        const std::size_t one = libdeflate_zlib_compress(fast, in, probe_bytes, out, cap);
        if (one == 0 || static_cast<double>(one) < probe_fraction * static_cast<double>(probe_bytes)) return tight;
        const std::size_t two = libdeflate_zlib_compress(tight, in, probe_bytes, out, cap);
        return two != 0 && two >= one ? fast : tight;
    }
};

compressor::compressor(values kind) : kind_(kind), state_(std::make_unique<state>(kind)) {}

compressor::compressor(const compressor& other) : compressor(other.kind_) {}

compressor::~compressor() = default;

std::size_t compressor::compress(const void* in, std::size_t n, void* out, std::size_t cap) noexcept {
    // libdeflate returns 0 when the stream does not fit in cap bytes.
    if (cap == 0) return 0;
    return libdeflate_zlib_compress(state_->for_chunk(in, n, out, cap), in, n, out, cap);
}

struct inflater::state {
    libdeflate_decompressor* d;
    state() : d(libdeflate_alloc_decompressor()) {
        if (!d) throw std::bad_alloc();
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() { libdeflate_free_decompressor(d); }
};

inflater::inflater() : state_(std::make_unique<state>()) {}

inflater::inflater(const inflater&) : inflater() {}

inflater::~inflater() = default;

inflated inflater::inflate(const void* in, std::size_t n, void* out, std::size_t expected) noexcept {
    // The zlib header and the Adler-32 of the output are checked; the stream
    // ends where its final block does, whatever follows it.
    std::size_t made = 0;
    switch (libdeflate_zlib_decompress_ex(state_->d, in, n, out, expected, nullptr, &made)) {
        case LIBDEFLATE_SUCCESS:
            return made == expected ? inflated::exact : inflated::too_short;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            break;
        default:
            return inflated::corrupt;
    }
    // Past the end of its input libdeflate reads up to 8 bytes of zero bits,
    // which decode to at most 64 matches of 258 bytes: a stream cut short can
    // run out of room as well. Given that much more, a cut stream of the
    // chunk's size fails as one; a stream that still runs out, or completes,
    // holds more bytes than the chunk.
    constexpr std::size_t zero_bits_output = 64 * 258;
    std::size_t room = 0;
    if (!checked_add(expected, zero_bits_output, room)) return inflated::too_long;
    const std::unique_ptr<std::uint8_t[]> longer(new (std::nothrow) std::uint8_t[room]);
    if (!longer) return inflated::too_long;
    switch (libdeflate_zlib_decompress_ex(state_->d, in, n, longer.get(), room, nullptr, &made)) {
        case LIBDEFLATE_SUCCESS:
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return inflated::too_long;
        default:
            return inflated::corrupt;
    }
}

std::uint64_t stream_bound(std::uint64_t n) noexcept {
    // zlib's compressBound is n + n/4096 + n/16384 + n/2^25 + 13 and
    // libdeflate's about n + n/1000 + 20; a stored block costs 5 bytes, so
    // this leaves room for encoders that store blocks of 1280 bytes.
    std::uint64_t bound = 0;
    return checked_add(n, n / 256 + 1024, bound) ? bound : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace tarvik::deflate
