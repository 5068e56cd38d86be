#include "io/deflate.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "tarvik/checked.hpp"

namespace tarvik::deflate {

namespace {

int level_of(values kind) { return kind == values::floats ? 2 : 1; }

}  // namespace

struct compressor::state {
    libdeflate_compressor* c;
    explicit state(values kind) : c(libdeflate_alloc_compressor(level_of(kind))) {
        if (!c) throw std::bad_alloc();
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() { libdeflate_free_compressor(c); }
};

compressor::compressor(values kind) : kind_(kind), state_(std::make_unique<state>(kind)) {}

compressor::compressor(const compressor& other) : compressor(other.kind_) {}

compressor::~compressor() = default;

std::size_t compressor::compress(const void* in, std::size_t n, void* out, std::size_t cap) noexcept {
    // libdeflate returns 0 when the stream does not fit in cap bytes.
    return cap == 0 ? 0 : libdeflate_zlib_compress(state_->c, in, n, out, cap);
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
