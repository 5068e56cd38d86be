// Small helpers shared by the C++ tests.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tarvik/scan.hpp"

namespace test_util {

// ---- expected exceptions ----------------------------------------------------------------

// An expected message known by its beginning: the context of a file operation
// ("write_h5zeb(path): "), then a reason from the system or HDF5 that varies
// and must not be empty.
struct message_prefix {
    std::string text;
};

namespace detail {

// What a call threw: nothing, a std::exception (its type and what()), or
// something else.
struct thrown {
    bool threw = false;
    std::optional<std::type_index> type;
    std::string message;
};

template <typename F>
thrown call_and_catch(F&& fn) {
    try {
        static_cast<void>(std::forward<F>(fn)());
    } catch (const std::exception& e) {
        return {true, std::type_index(typeid(e)), e.what()};
    } catch (...) {
        return {true, std::nullopt, {}};
    }
    return {};
}

inline std::string type_name(std::type_index type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && name ? name.get() : type.name();
}

inline std::string describe(std::type_index type, std::string_view message) {
    return type_name(type) + "(\"" + std::string(message) + "\")";
}

inline testing::AssertionResult compare(const thrown& got, std::type_index type, std::string_view message,
                                        bool prefix) {
    const bool message_ok =
        prefix ? got.message.size() > message.size() && got.message.starts_with(message) : got.message == message;
    if (got.threw && got.type == type && message_ok) return testing::AssertionSuccess();
    const std::string want = describe(type, message) + (prefix ? " followed by a reason" : "");
    if (!got.threw) return testing::AssertionFailure() << "threw nothing; expected " << want;
    if (!got.type) return testing::AssertionFailure() << "threw something that is no std::exception; expected " << want;
    return testing::AssertionFailure() << "threw " << describe(*got.type, got.message) << "; expected " << want;
}

}  // namespace detail

// Whether `fn` throws exactly `type` (not a type derived from it) with exactly
// `message` as what().  Check it with EXPECT_TRUE, which reports a mismatch at
// the caller's line with what was thrown instead:
//     EXPECT_TRUE(expect_throws<std::invalid_argument>([&] { f(x); }, "bad x")) << "case";
// A table whose rows throw different types passes the type as typeid(T).
template <typename F>
[[nodiscard]] testing::AssertionResult expect_throws(F&& fn, std::type_index type, std::string_view message) {
    return detail::compare(detail::call_and_catch(std::forward<F>(fn)), type, message, false);
}

template <typename F>
[[nodiscard]] testing::AssertionResult expect_throws(F&& fn, std::type_index type, const message_prefix& message) {
    return detail::compare(detail::call_and_catch(std::forward<F>(fn)), type, message.text, true);
}

template <typename E, typename F>
[[nodiscard]] testing::AssertionResult expect_throws(F&& fn, std::string_view message) {
    return expect_throws(std::forward<F>(fn), typeid(E), message);
}

template <typename E, typename F>
[[nodiscard]] testing::AssertionResult expect_throws(F&& fn, const message_prefix& message) {
    return expect_throws(std::forward<F>(fn), typeid(E), message);
}

// ---- scans ------------------------------------------------------------------------------

// The header of a lines x cols grid of signals of len samples at 100 MHz,
// with the optional fields set, so that a member that loses one shows.
inline tarvik::zeb_header grid_header(std::int64_t lines, std::int64_t cols, std::int64_t len) {
    tarvik::zeb_header h;
    h.nlines = lines;
    h.scanspline = cols;
    h.scanlen = len;
    h.samplerate = 100.0;
    h.tzero = 40;
    h.resolution = 2.5;
    h.mode = "echo";
    h.cellid = "cell-3";
    h.downsample_factor = 2;
    h.extra["k"] = std::int64_t{7};
    return h;
}

// The value of sample t of signal i.
using sample_fn = std::function<int(std::size_t signal, std::size_t t)>;
using starts_t = std::optional<std::vector<std::int32_t>>;

// Labels that carry each signal's index (names empty), by which a test
// follows the signals through a transformation.
inline tarvik::zeb_labels index_labels(std::size_t n) {
    tarvik::zeb_labels l;
    for (std::size_t i = 0; i < n; ++i) l.labels.push_back(static_cast<std::int8_t>(i));
    return l;
}

// A scan of grid_header's grid whose sample (i, t) is f(i, t), the samples
// made in row order; unlabelled unless labels are given.
inline tarvik::zeb_scan grid_scan(std::int64_t lines, std::int64_t cols, std::int64_t len, const sample_fn& f,
                                  const starts_t& starts = std::nullopt,
                                  const std::optional<tarvik::zeb_labels>& labels = std::nullopt) {
    const auto n = static_cast<std::size_t>(lines * cols);
    tarvik::array2d<std::int8_t> d(n, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < d.cols; ++t) d(i, t) = static_cast<std::int8_t>(f(i, t));
    return tarvik::zeb_scan::from_data(std::move(d), grid_header(lines, cols, len), starts, labels);
}

// Every member of two scans agrees (the path only when asked).
inline void expect_same_scan(const tarvik::zeb_scan& a, const tarvik::zeb_scan& b, bool compare_path = true) {
    ASSERT_EQ(a.data.rows, b.data.rows);
    ASSERT_EQ(a.data.cols, b.data.cols);
    EXPECT_EQ(0, std::memcmp(a.data.data(), b.data.data(), a.data.size()));
    EXPECT_EQ(a.header, b.header);
    EXPECT_EQ(a.labels.labels, b.labels.labels);
    EXPECT_EQ(a.labels.label_names, b.labels.label_names);
    EXPECT_EQ(a.starts, b.starts);
    if (compare_path) {
        EXPECT_EQ(a.path, b.path);
    }
}

// One row of a failure table: `setup` changes a fresh scan from outside (as
// Python may), then `op` must throw exactly `type` with `message`.
struct scan_failure {
    const char* name;
    std::function<void(tarvik::zeb_scan&)> setup;
    std::function<void(tarvik::zeb_scan&)> op;
    std::type_index type;
    std::string message;
};

// Runs every row on a scan from `make` and checks that the failed member left
// the scan as it was.
inline void expect_failures_leave_scan(const std::vector<scan_failure>& rows,
                                       const std::function<tarvik::zeb_scan()>& make, bool compare_path = true) {
    for (const scan_failure& r : rows) {
        SCOPED_TRACE(r.name);
        tarvik::zeb_scan s = make();
        r.setup(s);
        const tarvik::zeb_scan before = s;
        EXPECT_TRUE(expect_throws([&] { r.op(s); }, r.type, r.message));
        expect_same_scan(s, before, compare_path);
    }
}

}  // namespace test_util
