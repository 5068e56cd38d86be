// What one file may make a reader allocate.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvik/checked.hpp"

namespace tarvik {

// Everything a reader allocates whose size comes from a file (matrices,
// vectors, tables, strings, and with them the values of chunks that were never
// written, which read as the fill value and cost the file nothing) is charged
// to the budget of that one file before it is allocated. deflate makes at most
// about 1032 bytes of one stored byte, so the budget is max_inflation times the
// bytes of the file plus budget_slack, which leaves room for datasets that a
// writer declared larger than it filled. Strings are charged max_inflation
// times their bytes: no filter shrinks them, so a file holds each one as it is,
// unless it points many at the same stored bytes.
inline constexpr std::uint64_t max_inflation = 1100;
inline constexpr std::uint64_t budget_slack = std::uint64_t{64} << 20;

class read_budget {
public:
    // The budget of a file of `file_bytes` bytes.
    explicit read_budget(std::uint64_t file_bytes);
    // The budget of an open file, from its size.
    explicit read_budget(const H5::H5File& file);

    // Charges `bytes` for `object` ("'X' dataset", "'header' group"): file_error
    // "<object> is larger than the data the file holds" when the file's budget
    // does not cover them (nothing is charged then).
    void charge(wide_count bytes, const std::string& object);
    // Bytes the file must hold as they are: charged max_inflation times.
    void charge_verbatim(wide_count bytes, const std::string& object);
    // `points` values of value_bytes each, for the dataset `name`.
    void charge_values(std::uint64_t points, std::size_t value_bytes, const std::string& name);

    // Bytes held only while one dataset is read (each decoding thread's
    // scratch, the chunks between their fetch and their check), charged as
    // charge() charges them and given back when the hold ends: what a read
    // holds at its peak is what the file has made it keep and what it holds
    // for the dataset it reads.
    class hold {
    public:
        hold() noexcept = default;
        hold(hold&& other) noexcept;
        hold& operator=(hold&& other) noexcept;
        hold(const hold&) = delete;
        hold& operator=(const hold&) = delete;
        ~hold();

    private:
        friend class read_budget;
        hold(read_budget* budget, wide_count bytes) noexcept : budget_(budget), bytes_(bytes) {}
        void release() noexcept;
        read_budget* budget_ = nullptr;
        wide_count bytes_ = 0;
    };
    [[nodiscard]] hold charge_held(wide_count bytes, const std::string& object);
    // Whether `bytes` more would be covered.
    bool covers(wide_count bytes) const noexcept { return bytes <= left_; }
    // The bytes of the file: no stored chunk can be larger.
    std::uint64_t file_bytes() const noexcept { return file_bytes_; }

private:
    std::uint64_t file_bytes_;
    wide_count left_;
};

}  // namespace tarvik
