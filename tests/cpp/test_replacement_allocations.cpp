// A write whose every allocation in turn fails before it hands the file to
// its writer: each failure reaches the caller as std::bad_alloc that names the
// file and the step that ran out of memory, and leaves no temporary and no
// open descriptor behind (the temporary, once made, is owned
// by what removes it, whatever throws after). A binary of its own, as it
// replaces the global operator new.
#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "h5zeb_test_util.hpp"
#include "io/file_replacement.hpp"

namespace {

// Allocations left before one fails; negative: none fails.
std::atomic<long> allocations_left{-1};

void* allocate(std::size_t size) {
    if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(ReplacementAllocations, AFailedAllocationLeavesNoTemporaryAndNoDescriptor) {
    h5zeb_test::temp_dir tmp;
    const fs::path target = tmp / "t.h5";
    tarvik::replace_file(target, "w", [](const H5::H5File&) {});
    const std::size_t descriptors = open_descriptors();
    long failed = 0;
    std::vector<std::string> steps;
    for (long k = 0; k < 100000; ++k) {
        bool thrown = false;
        allocations_left.store(k);
        try {
            // Allocations fail only until the file is handed over.
            tarvik::replace_file(target, "w", [](const H5::H5File&) { allocations_left.store(-1); });
        } catch (const std::bad_alloc& e) {
            thrown = true;
            allocations_left.store(-1);
            const std::string what = e.what();
            if (std::find(steps.begin(), steps.end(), what) == steps.end()) steps.push_back(what);
        }
        allocations_left.store(-1);
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{"t.h5"}) << "allocation " << k;
        EXPECT_EQ(open_descriptors(), descriptors) << "allocation " << k;
        if (!thrown) break;
        ++failed;
    }
    // Among them those of the sweep of the 15 later slots, after the temporary was made.
    EXPECT_GT(failed, 16);
    EXPECT_EQ(steps, (std::vector<std::string>{"w: cannot create a temporary file: out of memory",
                                               "w: cannot write the file: out of memory"}));
}

// An allocation that fails while the file is written says so, with the file.
TEST(ReplacementAllocations, AFailedAllocationInTheWriteNamesTheStep) {
    h5zeb_test::temp_dir tmp;
    std::string what;
    try {
        tarvik::replace_file(tmp / "t.h5", "w", [](const H5::H5File&) { throw std::bad_alloc(); });
    } catch (const std::bad_alloc& e) {
        what = e.what();
    }
    EXPECT_EQ(what, "w: cannot write the file: out of memory");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
