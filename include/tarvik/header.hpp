// The acquisition header of one ZEB scan.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tarvik {

// Alternative order matters: it is the order of the stored type index.
using extra_value = std::variant<std::int64_t, double, bool, std::string>;
using extra_map = std::map<std::string, extra_value>;

struct zeb_header {
    std::int64_t scanspline = 0;
    std::int64_t nlines = 0;
    std::int64_t scanlen = 0;
    double samplerate = 0.0;  // MHz
    std::int64_t tzero = 0;   // ns
    double resolution = 0.0;  // um per pixel
    bool interpolated = false;
    bool quality = true;
    std::string mode;
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    std::int64_t downsample_factor = 1;
    extra_map extra;

    zeb_header() = default;
    zeb_header(std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen, double samplerate,
               std::int64_t tzero, double resolution, bool interpolated, bool quality, std::string mode,
               std::string transducer_in, std::string transducer_through, std::string cellid,
               std::int64_t downsample_factor, extra_map extra);
    zeb_header(const zeb_header&) = default;
    zeb_header& operator=(const zeb_header&) = default;
    zeb_header(zeb_header&& o) noexcept;
    zeb_header& operator=(zeb_header&& o) noexcept;
    ~zeb_header() = default;

    // Times in ns of samples start .. end-1; end < start means end = scanlen.
    std::vector<double> time(std::int64_t start, std::int64_t end) const;

    // Doubles compare equal unless one is less or greater than the other, so
    // 0.0 == -0.0 and a NaN never makes two headers differ.
    bool operator==(const zeb_header& other) const;

    // Stable FNV-1a based hash of the contents (same in every process).
    std::uint64_t hash() const;
};

}  // namespace tarvik
