// Small helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <string>
#include <typeindex>
#include <vector>

#include "tarvik/scan.hpp"

namespace test_util {

// Restores the team size a test changed.
class thread_count_guard {
public:
    thread_count_guard() : saved_(omp_get_max_threads()) {}
    ~thread_count_guard() { omp_set_num_threads(saved_); }
    thread_count_guard(const thread_count_guard&) = delete;
    thread_count_guard& operator=(const thread_count_guard&) = delete;

private:
    int saved_;
};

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
        try {
            r.op(s);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::type_index(typeid(e)), r.type) << e.what();
            EXPECT_EQ(std::string(e.what()), r.message);
        }
        expect_same_scan(s, before, compare_path);
    }
}

}  // namespace test_util
