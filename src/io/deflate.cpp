#include "io/deflate.hpp"

#include <isa-l/igzip_lib.h>

#include <cstring>
#include <limits>
#include <vector>

namespace tarvik::deflate {

namespace {

// igzip's level 2: the size of zlib's level 3 at several times its speed.
constexpr unsigned igzip_level = 2;
constexpr std::size_t level_buffer_bytes = ISAL_DEF_LVL2_DEFAULT;

}  // namespace

struct compressor::state {
    isal_zstream stream;
    std::vector<std::uint8_t> level_buffer = std::vector<std::uint8_t>(level_buffer_bytes);
};

compressor::compressor() : state_(std::make_unique<state>()) {}

compressor::compressor(const compressor&) : compressor() {}

compressor::~compressor() = default;

std::size_t compressor::compress(const void* in, std::size_t n, void* out, std::size_t cap) noexcept {
    // igzip counts in 32 bits; the writers' chunks hold at most a few MiB.
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    if (n > most || cap == 0) return 0;
    isal_zstream& z = state_->stream;
    isal_deflate_stateless_init(&z);
    z.level = igzip_level;
    z.level_buf = state_->level_buffer.data();
    z.level_buf_size = static_cast<std::uint32_t>(state_->level_buffer.size());
    z.gzip_flag = IGZIP_ZLIB;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = static_cast<std::uint8_t*>(const_cast<void*>(in));
    z.avail_in = static_cast<std::uint32_t>(n);
    z.next_out = static_cast<std::uint8_t*>(out);
    z.avail_out = static_cast<std::uint32_t>(cap < most ? cap : most);
    if (isal_deflate_stateless(&z) != COMP_OK) return 0;
    return z.total_out;
}

struct inflater::state {
    inflate_state stream;
};

inflater::inflater() : state_(std::make_unique<state>()) {}

inflater::inflater(const inflater&) : inflater() {}

inflater::~inflater() = default;

inflated inflater::inflate(const void* in, std::size_t n, void* out, std::size_t expected) noexcept {
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    if (n > most || expected > most) return inflated::corrupt;
    inflate_state& s = state_->stream;
    isal_inflate_init(&s);
    s.crc_flag = ISAL_ZLIB;  // the zlib header and the Adler-32 of the output are checked
    s.next_in = static_cast<std::uint8_t*>(const_cast<void*>(in));
    s.avail_in = static_cast<std::uint32_t>(n);
    s.next_out = static_cast<std::uint8_t*>(out);
    s.avail_out = static_cast<std::uint32_t>(expected);
    const int rc = isal_inflate_stateless(&s);
    if (rc == ISAL_OUT_OVERFLOW) return inflated::too_long;
    if (rc != ISAL_DECOMP_OK) return inflated::corrupt;
    if (s.block_state != ISAL_BLOCK_FINISH) return inflated::corrupt;
    return s.total_out == expected ? inflated::exact : inflated::too_short;
}

std::uint64_t stream_bound(std::uint64_t n) noexcept {
    // zlib's compressBound is n + n/4096 + n/16384 + n/2^25 + 13; stored
    // blocks of other encoders cost 5 bytes per 65535.
    return n + n / 1024 + 1024;
}

}  // namespace tarvik::deflate
