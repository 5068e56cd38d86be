#include "io/chunk_decode.hpp"

#include <algorithm>
#include <cstring>

namespace tarvik {

namespace {

constexpr std::size_t checksum_bytes = 4;

bool skipped(const chunk_filter& f, std::uint32_t mask) { return f.position < 32 && ((mask >> f.position) & 1u); }

bool identity_step(const chunk_filter& f) { return f.kind == chunk_filter_kind::shuffle && f.element == 1; }

std::size_t count(const chunk_filters& filters, chunk_filter_kind kind) {
    return static_cast<std::size_t>(std::count_if(filters.stages.begin(), filters.stages.end(),
                                                  [kind](const chunk_filter& f) { return f.kind == kind; }));
}

}  // namespace

bool chunk_filters::has(chunk_filter_kind kind) const { return count(*this, kind) > 0; }

bool chunk_filters::identity() const { return std::all_of(stages.begin(), stages.end(), identity_step); }

std::uint64_t chunk_filters::stored_bound(std::uint64_t chunk_bytes) const {
    // Every fletcher32 adds its checksum, before or after deflate.
    const std::uint64_t sums = checksum_bytes * count(*this, chunk_filter_kind::fletcher32);
    const std::uint64_t bound = deflate::stream_bound(chunk_bytes + sums);
    return bound > UINT64_MAX - sums ? UINT64_MAX : bound + sums;
}

namespace chunk_decode {

namespace {

// The elements of E bytes whose byte i lies in the i-th run of `elements`
// bytes, put back together: the stores run in order, the loads from E runs.
template <unsigned E>
void gather(const std::uint8_t* in, std::size_t elements, std::uint8_t* out) noexcept {
    for (std::size_t j = 0; j < elements; ++j)
        for (unsigned i = 0; i < E; ++i) out[j * E + i] = in[i * elements + j];
}

}  // namespace

void unshuffle(const std::uint8_t* in, std::size_t n, unsigned element, std::uint8_t* out) noexcept {
    const std::size_t elements = element > 1 ? n / element : 0;
    if (elements <= 1) {
        std::memcpy(out, in, n);
        return;
    }
    switch (element) {
        case 2:
            gather<2>(in, elements, out);
            break;
        case 4:
            gather<4>(in, elements, out);
            break;
        case 8:
            gather<8>(in, elements, out);
            break;
        default:
            for (unsigned i = 0; i < element; ++i) {
                const std::uint8_t* run = in + i * elements;
                for (std::size_t j = 0; j < elements; ++j) out[j * element + i] = run[j];
            }
    }
    const std::size_t whole = elements * element;
    std::memcpy(out + whole, in + whole, n - whole);
}

std::uint32_t fletcher32(const std::uint8_t* data, std::size_t n) noexcept {
    // 360 words is the most that both sums take without overflowing 32 bits.
    std::uint32_t sum1 = 0, sum2 = 0;
    const auto fold = [](std::uint32_t s) { return (s & 0xffffu) + (s >> 16); };
    for (std::size_t words = n / 2; words > 0;) {
        const std::size_t block = std::min<std::size_t>(words, 360);
        words -= block;
        for (std::size_t k = 0; k < block; ++k, data += 2) {
            sum1 += (std::uint32_t{data[0]} << 8) | data[1];
            sum2 += sum1;
        }
        sum1 = fold(sum1);
        sum2 = fold(sum2);
    }
    if (n % 2 != 0) {
        sum1 += std::uint32_t{data[0]} << 8;
        sum2 += sum1;
        sum1 = fold(sum1);
        sum2 = fold(sum2);
    }
    sum1 = fold(sum1);
    sum2 = fold(sum2);
    return (sum2 << 16) | sum1;
}

bool fletcher32_holds(const std::uint8_t* data, std::size_t n) noexcept {
    const std::uint8_t* s = data + n;
    const std::uint32_t stored =
        std::uint32_t{s[0]} | (std::uint32_t{s[1]} << 8) | (std::uint32_t{s[2]} << 16) | (std::uint32_t{s[3]} << 24);
    const std::uint32_t sum = fletcher32(data, n);
    const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
    return stored == sum || stored == swapped;
}

decoder::decoder(const chunk_filters& filters, std::size_t chunk_bytes)
    : filters_(&filters),
      chunk_bytes_(chunk_bytes),
      widest_(chunk_bytes + checksum_bytes * count(filters, chunk_filter_kind::fletcher32)) {}

decoder::decoder(const decoder& other)
    : filters_(other.filters_), chunk_bytes_(other.chunk_bytes_), widest_(other.widest_) {}

stored_check decoder::check(std::size_t n, std::uint32_t mask, const chunk_filter** undecodable) const noexcept {
    std::size_t sums = 0, sums_after_deflate = 0;
    bool inflates = false;
    for (const chunk_filter& f : filters_->stages) {
        if (skipped(f, mask)) continue;
        switch (f.kind) {
            case chunk_filter_kind::undecodable:
                *undecodable = &f;
                return stored_check::filtered;
            case chunk_filter_kind::deflate:
                inflates = true;
                break;
            case chunk_filter_kind::fletcher32:
                sums += checksum_bytes;
                if (inflates) sums_after_deflate += checksum_bytes;
                break;
            case chunk_filter_kind::shuffle:
                break;
        }
    }
    // Without deflate every step keeps the size or adds a checksum; a deflate
    // stream is at least one byte.
    if (!inflates) return n == chunk_bytes_ + sums ? stored_check::fits : stored_check::wrong;
    return n > sums_after_deflate ? stored_check::fits : stored_check::wrong;
}

std::uint8_t* decoder::scratch(int which, std::size_t bytes) {
    // Steps before deflate is undone hold what the chunk stores, which may be
    // more than its values.
    std::vector<std::uint8_t>& s = scratch_[which];
    if (s.size() < std::max(bytes, widest_)) s.resize(std::max(bytes, widest_));
    return s.data();
}

outcome decoder::decode(const std::uint8_t* in, std::size_t n, std::uint32_t mask, std::uint8_t* target) {
    const std::vector<chunk_filter>& stages = filters_->stages;
    // The bytes each filter was given when the chunk was written: the
    // chunk's own, and a checksum more after each fletcher32.
    constexpr std::size_t max_stages = 32;  // HDF5's H5Z_MAX_NFILTERS
    std::size_t given[max_stages];
    // The first filter the chunk went through that moves a byte: the last to
    // undo, straight into the target. A shuffle of one-byte elements keeps
    // every byte in place, and is not undone at all.
    int lowest = -1;
    std::size_t size = chunk_bytes_;
    for (std::size_t k = 0; k < stages.size() && k < max_stages; ++k) {
        given[k] = size;
        if (skipped(stages[k], mask) || identity_step(stages[k])) continue;
        if (lowest < 0) lowest = static_cast<int>(k);
        if (stages[k].kind == chunk_filter_kind::fletcher32) size += checksum_bytes;
    }
    const std::uint8_t* at = in;
    std::size_t bytes = n;
    // The buffer a step writes to: the target for the last step, else the
    // scratch that does not hold its input.
    const auto into = [&](int k, std::size_t made) {
        return k == lowest ? target : scratch(at == scratch_[0].data() ? 1 : 0, made);
    };
    for (int k = static_cast<int>(std::min(stages.size(), max_stages)) - 1; k >= 0; --k) {
        const chunk_filter& f = stages[static_cast<std::size_t>(k)];
        if (skipped(f, mask) || identity_step(f)) continue;
        switch (f.kind) {
            case chunk_filter_kind::fletcher32:
                bytes -= checksum_bytes;
                if (!fletcher32_holds(at, bytes)) return outcome::checksum;
                break;
            case chunk_filter_kind::shuffle: {
                std::uint8_t* out = into(k, bytes);
                unshuffle(at, bytes, f.element, out);
                at = out;
                break;
            }
            case chunk_filter_kind::deflate: {
                const std::size_t expected = given[k];
                std::uint8_t* out = into(k, expected);
                switch (inflater_.inflate(at, bytes, out, expected)) {
                    case deflate::inflated::exact:
                        break;
                    case deflate::inflated::too_short:
                        return outcome::too_short;
                    case deflate::inflated::too_long:
                        return outcome::too_long;
                    case deflate::inflated::corrupt:
                        return outcome::corrupt;
                }
                at = out;
                bytes = expected;
                break;
            }
            case chunk_filter_kind::undecodable:
                return outcome::corrupt;  // refused by check() before
        }
    }
    if (at != target) std::memcpy(target, at, chunk_bytes_);
    return outcome::exact;
}

}  // namespace chunk_decode

}  // namespace tarvik
