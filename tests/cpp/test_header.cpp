/*
 * Checks that zeb_header moves leave a defined state and that its equality and hash agree on
 * floating-point edge cases. The first test moves by construction, by assignment and onto itself.
 * The second compares and hashes pairs that differ only in the sign of zero or of a NaN, in plain
 * fields and in extra.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvik/header.hpp"

using tarvik::zeb_header;

// What Python cannot observe: the state a move leaves behind.
TEST(Header, MoveLeavesNumbersAndEmptiesStringsAndExtra) {
    zeb_header h;
    h.nlines = 3;
    h.samplerate = 25.0;
    h.mode = "echo";
    h.cellid = std::string("c1");  // not the literal, on which GCC 12 warns falsely (-Wmaybe-uninitialized)
    h.extra["a"] = std::int64_t{1};
    // After move construction the source keeps its numeric fields while its strings and extra map
    // are emptied.
    zeb_header moved(std::move(h));
    EXPECT_EQ(moved.mode, "echo");
    EXPECT_EQ(h.nlines, 3);
    EXPECT_EQ(h.samplerate, 25.0);
    EXPECT_TRUE(h.mode.empty());
    EXPECT_TRUE(h.cellid.empty());
    EXPECT_TRUE(h.extra.empty());

    zeb_header target;
    target = std::move(moved);
    EXPECT_EQ(target.mode, "echo");
    EXPECT_EQ(target.extra.size(), 1u);
    EXPECT_TRUE(moved.mode.empty());
    auto& self = target;
    // Self move-assignment through a reference must leave mode and extra intact.
    target = std::move(self);
    EXPECT_EQ(target.mode, "echo");
    EXPECT_EQ(target.extra.size(), 1u);
}

TEST(Header, EqualHeadersHashAlikeForSignedZeroAndNaNPayloads) {
    zeb_header a, b;
    a.samplerate = 0.0;
    b.samplerate = -0.0;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    a.resolution = std::numeric_limits<double>::quiet_NaN();
    b.resolution = -std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    a.extra["x"] = -0.0;
    b.extra["x"] = 0.0;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
}
