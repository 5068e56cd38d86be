/*
 * Checks the tarvik array2d and array3d containers. It covers the overflow-checked size
 * computation, zero, fill and uninitialized construction, and element access through owned storage
 * or an external pointer. It also covers copy and move semantics. Tables of shapes with an
 * expected outcome are run through every constructor and element type, so all construction paths
 * must accept or reject a shape in the same way. Storage contents are inspected directly to show
 * that constructors write every element, also in memory reused from earlier arrays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "tarvik/array.hpp"
#include "test_util.hpp"

using tarvik::array2d;
using tarvik::array3d;

namespace {

// Yields 2 to the power bits as a size_t; bits must stay below the width of size_t, since a larger
// shift is undefined.
constexpr std::size_t p(int bits) { return std::size_t{1} << bits; }

// empty: construction succeeds because an extent is zero. overflow: the extents' product exceeds
// size_t. length_error: the product fits but is more elements than the storage accepts.
enum class outcome { empty, overflow, length_error };

struct shape2 {
    std::size_t rows, cols;
    outcome expected;
};

struct shape3 {
    std::size_t d0, d1, d2;
    outcome expected;
};

// Runs make under the assertion that matches expected. For overflow, the exception's message is
// compared too; for length_error, only its type is.
template <typename F>
void expect_outcome(F make, outcome expected, const char* overflow_message) {
    switch (expected) {
        case outcome::empty:
            EXPECT_NO_THROW(make());
            break;
        case outcome::overflow:
            EXPECT_TRUE(test_util::expect_throws<std::overflow_error>(make, overflow_message));
            break;
        case outcome::length_error:
            EXPECT_THROW(make(), std::length_error);
            break;
    }
}

}  // namespace

TEST(Array2d, SizeChecks) {
    // A zero extent makes the product 0 whatever the other extent is, even SIZE_MAX. With 64-bit
    // size_t, 2^32 x 2^32 is 2^64, one past the largest value, while 2^32 x (2^32 - 1) = 2^64 -
    // 2^32 still fits.
    const shape2 cases[] = {
        {0, p(63), outcome::empty},
        {0, SIZE_MAX, outcome::empty},
        {5, 0, outcome::empty},
        {p(32), p(32), outcome::overflow},
        {SIZE_MAX, 2, outcome::overflow},
        // Passes the size check; more elements than a vector can hold.
        {p(32), p(32) - 1, outcome::length_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        // Five construction paths (value-initialized, filled, and uninitialized, over int8 and
        // float) must agree on every shape and share one overflow message.
        expect_outcome([&] { return array2d<std::int8_t>(c.rows, c.cols); }, c.expected,
                       "array2d: rows*cols overflows size_t");
        expect_outcome([&] { return array2d<float>(c.rows, c.cols); }, c.expected,
                       "array2d: rows*cols overflows size_t");
        expect_outcome([&] { return array2d<float>(c.rows, c.cols, 0.0f); }, c.expected,
                       "array2d: rows*cols overflows size_t");
        expect_outcome([&] { return array2d<float>::uninitialized(c.rows, c.cols); }, c.expected,
                       "array2d: rows*cols overflows size_t");
        expect_outcome([&] { return array2d<std::int8_t>::uninitialized(c.rows, c.cols); }, c.expected,
                       "array2d: rows*cols overflows size_t");
    }
    // A zero-row array keeps its declared cols, here 2^63, yet allocates nothing and is no view.
    array2d<float> e(0, p(63));
    EXPECT_EQ(e.rows, 0u);
    EXPECT_EQ(e.cols, p(63));
    EXPECT_TRUE(e.storage.empty());
    EXPECT_EQ(e.external, nullptr);
}

TEST(Array3d, SizeChecks) {
    // The extents are multiplied in two steps, and either step can overflow. For the last case,
    // 2^21 x 2^21 x (2^21 - 1) = 2^63 - 2^42 fits in size_t but is refused as too many elements.
    const shape3 cases[] = {
        {0, p(40), p(40), outcome::empty},
        {p(40), p(40), 0, outcome::empty},
        {p(32), p(32), 1, outcome::overflow},      // the first product overflows
        {p(21), p(21), p(22), outcome::overflow},  // the second product is 2^64
        {p(21), p(21), p(21) - 1, outcome::length_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d0 << " x " << c.d1 << " x " << c.d2);
        expect_outcome([&] { return array3d<float>(c.d0, c.d1, c.d2); }, c.expected, "array3d overflow");
        expect_outcome([&] { return array3d<std::complex<float>>(c.d0, c.d1, c.d2); }, c.expected, "array3d overflow");
    }
}

TEST(Array2d, NewArraysReadZeroOrFill) {
    array2d<float> f(2, 3);
    array2d<std::int8_t> i(3, 2);
    array2d<float> filled(2, 3, 1.5f);
    ASSERT_EQ(f.storage.size(), 6u);
    ASSERT_EQ(i.storage.size(), 6u);
    ASSERT_EQ(filled.storage.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(f.storage[k], 0.0f);
        EXPECT_EQ(i.storage[k], 0);
        EXPECT_EQ(filled.storage[k], 1.5f);
    }
    array3d<std::complex<float>> c(1, 2, 3);
    ASSERT_EQ(c.storage.size(), 6u);
    for (auto v : c.storage) EXPECT_EQ(v, std::complex<float>(0.0f, 0.0f));
    // With extents 1 x 2 x 3 in row-major order, (0, 1, 2) lands at (0*2 + 1)*3 + 2 = 5.
    c.storage[5] = {1.0f, 2.0f};
    EXPECT_EQ(c(0, 1, 2), std::complex<float>(1.0f, 2.0f));
}

// The element allocator leaves new elements unwritten; the constructors must
// still fill every one, also in a block that held other values before.
TEST(Array2d, ConstructorsFillRecycledBlocksAndUninitializedOnlyAllocates) {
    const std::size_t big = std::size_t{1} << 20;  // 4 MiB of floats: the huge-page path
    // Two sizes, 2 x 8 floats and 131072 x 8 = 2^20 floats, cover both the small and the large
    // allocation path.
    for (const std::size_t rows : {std::size_t{2}, big / 8}) {
        SCOPED_TRACE(rows);
        // Each round fills uninitialized blocks with -1 and frees them at the end of the inner
        // scope, so the following constructors may receive that memory. Any element they skip
        // would then read -1.
        for (int round = 0; round < 3; ++round) {
            {
                array2d<float> dirty = array2d<float>::uninitialized(rows, 8);
                std::fill(dirty.storage.begin(), dirty.storage.end(), -1.0f);
                array2d<std::int8_t> dirty8 = array2d<std::int8_t>::uninitialized(rows, 32);
                std::fill(dirty8.storage.begin(), dirty8.storage.end(), std::int8_t{-1});
            }
            const array2d<float> zeros(rows, 8);
            const array2d<std::int8_t> zeros8(rows, 32);
            const array2d<float> filled(rows, 8, 2.5f);
            // signbit separates +0.0 from -0.0, which compare equal; zero-filled floats must be
            // positive zero.
            ASSERT_TRUE(std::all_of(zeros.storage.begin(), zeros.storage.end(),
                                    [](float v) { return v == 0.0f && !std::signbit(v); }));
            ASSERT_TRUE(
                std::all_of(zeros8.storage.begin(), zeros8.storage.end(), [](std::int8_t v) { return v == 0; }));
            ASSERT_TRUE(std::all_of(filled.storage.begin(), filled.storage.end(), [](float v) { return v == 2.5f; }));
        }
    }

    // uninitialized still sets the extents and owns storage of rows*cols elements; only the
    // element values are left unwritten.
    const array2d<float> u = array2d<float>::uninitialized(3, 4);
    EXPECT_EQ(u.rows, 3u);
    EXPECT_EQ(u.cols, 4u);
    EXPECT_EQ(u.storage.size(), 12u);
    EXPECT_TRUE(u.owns());
    EXPECT_EQ(u.external, nullptr);
    const array2d<float> none = array2d<float>::uninitialized(0, 7);
    EXPECT_EQ(none.cols, 7u);
    EXPECT_TRUE(none.storage.empty());

    // A fresh block of a huge page or more starts on a huge-page boundary (one
    // of 64 MiB, beyond what malloc keeps for reuse, is always fresh); a deep
    // copy gets a block of its own with the same elements.
    const array2d<float> fresh = array2d<float>::uninitialized(std::size_t{1} << 14, 1024);
    // fresh holds 2^14 x 1024 floats = 64 MiB. Its address is checked against 2 << 20 bytes, a 2
    // MiB boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fresh.storage.data()) % (std::size_t{2} << 20), 0u);
    array2d<float> large = array2d<float>::uninitialized(big / 1024, 1024);
    // Cycling through i % 977 gives varied values, so the equality check below would catch a
    // shifted or partial copy.
    for (std::size_t i = 0; i < large.size(); ++i) large.storage[i] = static_cast<float>(i % 977);
    const array2d<float> copy(large);
    EXPECT_NE(copy.storage.data(), large.storage.data());
    EXPECT_TRUE(std::equal(copy.storage.begin(), copy.storage.end(), large.storage.begin()));
}

TEST(Array2d, AccessRuleAndCopyOfAView) {
    float outside[6] = {0, 1, 2, 3, 4, 5};
    array2d<float> v;
    v.rows = 2;
    v.cols = 3;
    v.external = outside;
    // With no owned storage, access reads external row-major: (1, 0) is outside[1*3 + 0] = 3, and
    // row(1)[2] is outside[5].
    EXPECT_EQ(v(1, 0), 3.0f);
    EXPECT_EQ(v.row(1)[2], 5.0f);

    array2d<float> copy(v);  // a copy of a view is a view of the same buffer
    EXPECT_TRUE(copy.storage.empty());
    EXPECT_EQ(copy.external, outside);

    v.storage.assign(6, 9.0f);  // owned elements win over the outside pointer
    EXPECT_EQ(v(1, 0), 9.0f);
    // The copy still reads 3, so it shares only the outside buffer and not v's later storage.
    EXPECT_EQ(copy(1, 0), 3.0f);
}

TEST(Array2d, MoveLeavesExtentsAndExternalButNoStorage) {
    float outside[1] = {7};
    array2d<float> a(2, 2, 1.0f);
    a.external = outside;
    const float* block = a.storage.data();
    array2d<float> b(std::move(a));
    // The owned block moves as-is, with the same data pointer. Extents and the external pointer
    // stay behind in the source, as the next checks show.
    EXPECT_EQ(b.storage.data(), block);
    EXPECT_EQ(b.external, outside);
    EXPECT_EQ(a.rows, 2u);
    EXPECT_EQ(a.cols, 2u);
    EXPECT_TRUE(a.storage.empty());
    EXPECT_EQ(a.external, outside);

    array2d<float> c;
    c = std::move(b);
    EXPECT_EQ(c.storage.data(), block);
    EXPECT_TRUE(b.storage.empty());
    EXPECT_EQ(b.rows, 2u);

    auto& self = c;
    // Move-assigning an array to itself must keep its block and all four elements.
    c = std::move(self);
    EXPECT_EQ(c.storage.data(), block);
    EXPECT_EQ(c.storage.size(), 4u);
}

TEST(Array3d, MoveLeavesExtentsButNoStorage) {
    array3d<float> a(2, 3, 4);
    // Index 23 is the last of 2*3*4 = 24 elements, i.e. (1, 2, 3), since (1*3 + 2)*4 + 3 = 23.
    a.storage[23] = 5.0f;
    array3d<float> b(std::move(a));
    EXPECT_TRUE(a.storage.empty());
    EXPECT_EQ(a.d0, 2u);
    EXPECT_EQ(a.d2, 4u);
    EXPECT_EQ(b(1, 2, 3), 5.0f);
    array3d<float> c;
    c = std::move(b);
    EXPECT_TRUE(b.storage.empty());
    auto& self = c;
    c = std::move(self);
    EXPECT_EQ(c.storage.size(), 24u);
    EXPECT_EQ(c(1, 2, 3), 5.0f);

    array3d<float> d(c);  // deep copy
    d.storage[0] = 1.0f;
    // c was zero-filled on construction, so a 0 here shows the write to d went to d's own storage.
    EXPECT_EQ(c.storage[0], 0.0f);
}
