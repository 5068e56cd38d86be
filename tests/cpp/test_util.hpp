// Small helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>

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
    if (compare_path) EXPECT_EQ(a.path, b.path);
}

}  // namespace test_util
