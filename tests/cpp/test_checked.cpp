/*
 * Tests tarvik's overflow-checked integer arithmetic. checked_add, checked_sub and checked_mul
 * return whether the exact result fits in the operands' type, and expect_rows expects out to stay
 * at a sentinel whenever it does not. Tables of operand pairs sit at the limits of uint64_t,
 * int64_t and int32_t, where the exact result is one past a limit or exactly on it. saturating_mul
 * is checked on 64-bit values and on wide_count, whose products are split into 64-bit halves for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include "tarvik/checked.hpp"

using tarvik::checked_add;
using tarvik::checked_mul;
using tarvik::checked_sub;
using tarvik::saturating_mul;
using tarvik::wide_count;

namespace {

// One operation on a, b: whether the exact result fits, and then which it is.
template <typename T>
struct row {
    T a, b;
    // result is compared with out only when fits is true; otherwise the sentinel is expected.
    bool fits;
    T result;
};

// A result that does not fit leaves `out` as it was: the sentinel stays.
template <typename T, typename Op>
void expect_rows(const char* name, Op op, std::initializer_list<row<T>> rows) {
    for (const row<T>& r : rows) {
        SCOPED_TRACE(testing::Message() << name << "(" << r.a << ", " << r.b << ")");
        T out = T{42};
        EXPECT_EQ(op(r.a, r.b, out), r.fits);
        EXPECT_EQ(out, r.fits ? r.result : T{42});
    }
}

constexpr std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t uhalf = umax / 2 + 1;  // 2^63
constexpr std::int64_t smax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t smin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t shalf = smax / 2 + 1;  // 2^62

// Generic lambdas wrap the function templates, since a template name cannot be passed as the Op
// argument without naming a specialization.
const auto add = [](auto a, auto b, auto& out) { return checked_add(a, b, out); };
const auto sub = [](auto a, auto b, auto& out) { return checked_sub(a, b, out); };
const auto mul = [](auto a, auto b, auto& out) { return checked_mul(a, b, out); };

}  // namespace

TEST(Checked, UnsignedEdges) {
    expect_rows<std::uint64_t>("add", add,
                               {
                                   {0, 0, true, 0},
                                   {umax, 0, true, umax},
                                   {umax, 1, false, 0},
                                   {1, umax, false, 0},
                                   {uhalf, uhalf, false, 0},  // 2^64
                                   {uhalf, uhalf - 1, true, umax},
                               });
    expect_rows<std::uint64_t>("sub", sub,
                               {
                                   {0, 0, true, 0},
                                   {0, 1, false, 0},
                                   {umax, umax, true, 0},
                                   {umax, 0, true, umax},
                                   {uhalf, umax, false, 0},
                               });
    // umax / 3 * 3 is exact because 2^64 - 1 is divisible by 3. 2^32 x (2^32 - 1) = 2^64 - 2^32,
    // which is umax - 2^32 + 1.
    expect_rows<std::uint64_t>(
        "mul", mul,
        {
            {0, umax, true, 0},
            {umax, 0, true, 0},
            {1, umax, true, umax},
            {uhalf, 1, true, uhalf},
            {uhalf, 2, false, 0},  // 2^64
            {umax / 3, 3, true, umax},
            {std::uint64_t{1} << 32, std::uint64_t{1} << 32, false, 0},
            {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, true, umax - (std::uint64_t{1} << 32) + 1},
            {umax, umax, false, 0},
        });
}

TEST(Checked, SignedEdges) {
    // smax + smin = -1 and -2^62 + -2^62 = smin both fit, while one step past either limit does
    // not.
    expect_rows<std::int64_t>("add", add,
                              {
                                  {smax, 0, true, smax},
                                  {smax, 1, false, 0},
                                  {smin, -1, false, 0},
                                  {smax, smin, true, -1},
                                  {-1, -1, true, -2},
                                  {shalf, shalf, false, 0},  // 2^63
                                  {shalf, shalf - 1, true, smax},
                                  {-shalf, -shalf, true, smin},
                              });
    // Negating smin needs 2^63, which is one more than smax; so 0 - smin overflows, while -1 -
    // smin = smax fits.
    expect_rows<std::int64_t>("sub", sub,
                              {
                                  {smin, 1, false, 0},
                                  {0, smin, false, 0},
                                  {-1, smin, true, smax},
                                  {smax, -1, false, 0},
                                  {0, smax, true, smin + 1},
                                  {smax, smax, true, 0},
                              });
    // The signed range is asymmetric: -2^62 x 2 = -2^63 = smin fits, but smin x -1 and -2^62 x -2
    // both give 2^63 and overflow.
    expect_rows<std::int64_t>("mul", mul,
                              {
                                  {smin, 0, true, 0},
                                  {smin, 1, true, smin},
                                  {smin, -1, false, 0},
                                  {-1, smax, true, -smax},
                                  {shalf, 2, false, 0},  // 2^63
                                  {-shalf, 2, true, smin},
                                  {-shalf, -2, false, 0},
                                  {smax, smax, false, 0},
                              });
    // Narrow types are checked in their own width, not after promotion to int.
    expect_rows<std::int32_t>("add", add,
                              {
                                  {INT32_MAX, 1, false, 0},
                                  {INT32_MIN, -1, false, 0},
                                  {INT32_MAX, INT32_MIN, true, -1},
                                  {-5, 3, true, -2},
                              });
}

TEST(Checked, SaturatingProducts) {
    struct case_ {
        std::uint64_t a, b, product;
    } cases[] = {
        {0, umax, 0}, {1, umax, umax}, {uhalf, 1, uhalf}, {uhalf, 2, umax}, {umax, umax, umax},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " * " << c.b);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product);
    }
    // Two 64-bit values multiply exactly in a wide count; beyond 2^128 it saturates.
    using halves = std::pair<std::uint64_t, std::uint64_t>;  // (high, low)
    const auto split = [](wide_count x) {
        // Splits a wide_count into its high and low 64 bits.
        return halves(static_cast<std::uint64_t>(x >> 64), static_cast<std::uint64_t>(x));
    };
    const wide_count m = umax;
    // All bits set, the largest wide_count; the saturated results below must equal it.
    const wide_count all = ~wide_count{0};
    EXPECT_EQ(split(saturating_mul(m, m)), halves(umax - 1, 1));         // 2^128 - 2^65 + 1
    EXPECT_EQ(split(saturating_mul(m + 1, m)), halves(umax, 0));         // 2^128 - 2^64
    // 2^128 is one past the largest wide_count, so it clamps to all ones.
    EXPECT_EQ(split(saturating_mul(m + 1, m + 1)), halves(umax, umax));  // 2^128
    // (2^128 - 2^65 + 1) x 2 exceeds 2^128, so a product built from an exact one saturates as
    // well.
    EXPECT_EQ(split(saturating_mul(saturating_mul(m, m), wide_count{2})), halves(umax, umax));
    EXPECT_EQ(split(saturating_mul(all, wide_count{1})), halves(umax, umax));
    // Multiplying the largest value by zero gives exactly zero, not a saturated result.
    EXPECT_EQ(split(saturating_mul(all, wide_count{0})), halves(0, 0));
}
