/*
 * Scan metadata as a value type. The move operations leave the source's strings and extra map
 * empty. time() turns sample indices into times using tzero and samplerate. operator== and hash()
 * walk the same fields in the same order. Doubles are compared with same_double, and the hasher
 * maps -0.0 to 0.0 and every NaN to one pattern, so headers equal in value hash alike.
 */
#include "tarvik/header.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "tarvik/checked.hpp"

namespace tarvik {

zeb_header::zeb_header(std::int64_t scanspline_, std::int64_t nlines_, std::int64_t scanlen_, double samplerate_,
                       std::int64_t tzero_, double resolution_, bool interpolated_, bool quality_, std::string mode_,
                       std::string transducer_in_, std::string transducer_through_, std::string cellid_,
                       std::int64_t downsample_factor_, extra_map extra_)
    : scanspline(scanspline_),
      nlines(nlines_),
      scanlen(scanlen_),
      samplerate(samplerate_),
      tzero(tzero_),
      resolution(resolution_),
      interpolated(interpolated_),
      quality(quality_),
      mode(std::move(mode_)),
      transducer_in(std::move(transducer_in_)),
      transducer_through(std::move(transducer_through_)),
      cellid(std::move(cellid_)),
      downsample_factor(downsample_factor_),
      extra(std::move(extra_)) {}

zeb_header::zeb_header(zeb_header&& o) noexcept
    : scanspline(o.scanspline),
      nlines(o.nlines),
      scanlen(o.scanlen),
      samplerate(o.samplerate),
      tzero(o.tzero),
      resolution(o.resolution),
      interpolated(o.interpolated),
      quality(o.quality),
      mode(std::move(o.mode)),
      transducer_in(std::move(o.transducer_in)),
      transducer_through(std::move(o.transducer_through)),
      cellid(std::move(o.cellid)),
      downsample_factor(o.downsample_factor),
      extra(std::move(o.extra)) {
    // Clearing makes the moved-from header's strings and map certainly empty; the standard leaves
    // a moved-from std::string in an unspecified state.
    o.mode.clear();
    o.transducer_in.clear();
    o.transducer_through.clear();
    o.cellid.clear();
    o.extra.clear();
}

zeb_header& zeb_header::operator=(zeb_header&& o) noexcept {
    if (this == &o) return *this;
    scanspline = o.scanspline;
    nlines = o.nlines;
    scanlen = o.scanlen;
    samplerate = o.samplerate;
    tzero = o.tzero;
    resolution = o.resolution;
    interpolated = o.interpolated;
    quality = o.quality;
    mode = std::move(o.mode);
    transducer_in = std::move(o.transducer_in);
    transducer_through = std::move(o.transducer_through);
    cellid = std::move(o.cellid);
    downsample_factor = o.downsample_factor;
    extra = std::move(o.extra);
    o.mode.clear();
    o.transducer_in.clear();
    o.transducer_through.clear();
    o.cellid.clear();
    o.extra.clear();
    return *this;
}

// An end below start means "up to scanlen". For example, start 2, end -1 and scanlen 5 give
// indices 2, 3 and 4. Each time is tzero + i * 1000 / samplerate; with tzero 10 and samplerate
// 500, index 2 gives 14. An empty range returns an empty vector.
std::vector<double> zeb_header::time(std::int64_t start, std::int64_t end) const {
    if (end < start) end = scanlen;
    if (end <= start) return {};
    // A count beyond int64 is beyond any vector as well.
    std::int64_t count = 0;
    std::vector<double> t;
    // checked_sub fails only when end - start overflows int64.
    if (!checked_sub(end, start, count) || static_cast<std::uint64_t>(count) > t.max_size())
        throw std::length_error("vector too long");
    const auto n = static_cast<std::size_t>(count);
    t.resize(n);
    const double t0 = static_cast<double>(tzero);
    // start + k < end for every k, so the index fits in int64.
    for (std::size_t k = 0; k < n; ++k) {
        const double i = static_cast<double>(start + static_cast<std::int64_t>(k));
        t[k] = t0 + (i * 1000.0) / samplerate;
    }
    return t;
}

namespace {

// a and b count as the same when neither is ordered below the other. So 0.0 and -0.0 match, and so
// does any pair that includes a NaN.
bool same_double(double a, double b) { return !(a < b) && !(a > b); }

bool same_value(const extra_value& a, const extra_value& b) {
    if (a.index() != b.index()) return false;
    // Alternative 1 of extra_value is the double, which gets the NaN- and sign-tolerant
    // comparison; every other alternative uses the variant's operator==.
    if (a.index() == 1) return same_double(std::get<double>(a), std::get<double>(b));
    return a == b;
}

constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

// FNV-1a over raw bytes: each byte is xored into the hash, which is then multiplied by the prime.
std::uint64_t fnv1a(const void* p, std::size_t n) {
    std::uint64_t h = fnv_offset;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= b[i];
        h *= fnv_prime;
    }
    return h;
}

struct hasher {
    std::uint64_t seed = 0;
    // Order-sensitive: the same field values added in another order give a different seed.
    void combine(std::uint64_t h) { seed ^= h + 0x9E3779B9ull + (seed << 6) + (seed >> 2); }
    void add(std::int64_t v) {
        unsigned char b[8];
        const auto u = static_cast<std::uint64_t>(v);
        // The bytes are laid out low byte first by shifting, so the hash does not depend on the
        // host's byte order.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
        combine(fnv1a(b, 8));
    }
    // Equal doubles must hash alike: -0.0 hashes as 0.0 and every NaN as one pattern.
    void add(double v) {
        // -0.0 == 0.0 is true, so this assignment turns negative zero into positive zero.
        if (v == 0.0) v = 0.0;
        if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
        add(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v)));
    }
    void add(bool v) {
        const unsigned char b = v ? 1 : 0;
        combine(fnv1a(&b, 1));
    }
    void add(std::string_view s) { combine(fnv1a(s.data(), s.size())); }
};

}  // namespace

// The integer and flag fields are compared first. Once the sizes of extra agree, its entries are
// compared pairwise in iteration order, key and value.
bool zeb_header::operator==(const zeb_header& o) const {
    if (scanspline != o.scanspline || nlines != o.nlines || scanlen != o.scanlen || tzero != o.tzero ||
        downsample_factor != o.downsample_factor || interpolated != o.interpolated || quality != o.quality)
        return false;
    if (!same_double(samplerate, o.samplerate) || !same_double(resolution, o.resolution)) return false;
    if (mode != o.mode || transducer_in != o.transducer_in || transducer_through != o.transducer_through ||
        cellid != o.cellid)
        return false;
    if (extra.size() != o.extra.size()) return false;
    for (auto a = extra.begin(), b = o.extra.begin(); a != extra.end(); ++a, ++b)
        if (a->first != b->first || !same_value(a->second, b->second)) return false;
    return true;
}

std::uint64_t zeb_header::hash() const {
    hasher h;
    h.add(scanspline);
    h.add(nlines);
    h.add(scanlen);
    h.add(samplerate);
    h.add(tzero);
    h.add(resolution);
    h.add(interpolated);
    h.add(quality);
    h.add(std::string_view(mode));
    h.add(std::string_view(transducer_in));
    h.add(std::string_view(transducer_through));
    h.add(std::string_view(cellid));
    h.add(downsample_factor);
    for (const auto& [key, value] : extra) {
        h.add(std::string_view(key));
        // String values are hashed through string_view. Every other alternative picks the add
        // overload that matches its type.
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>)
                    h.add(std::string_view(v));
                else
                    h.add(v);
            },
            value);
    }
    return h.seed;
}

}  // namespace tarvik
