/*
 * Checks how zeb_labels handles storage and validation. Moves transfer the label buffer and empty
 * the source, and the copy constructor validates nothing. clean_labels and relabel work in place.
 * take rejects a bad index before it builds a result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarvik/labels.hpp"

using tarvik::label_key;
using tarvik::label_mapping;
using tarvik::zeb_labels;

TEST(Labels, MoveEmptiesTheSourceAndMemberwiseCopyValidatesNothing) {
    zeb_labels a({0, 1}, {"healthy", "A"});
    const std::int8_t* block = a.labels.data();
    zeb_labels b(std::move(a));
    // Equal data pointers show the vector's buffer was handed over rather than copied.
    EXPECT_EQ(b.labels.data(), block);
    EXPECT_TRUE(a.labels.empty());
    EXPECT_TRUE(a.label_names.empty());
    zeb_labels c;
    c = std::move(b);
    EXPECT_EQ(c.labels.data(), block);
    EXPECT_TRUE(b.labels.empty());
    EXPECT_TRUE(b.label_names.empty());

    zeb_labels empty;
    zeb_labels copy(empty);  // the copy constructor accepts an object without labels
    EXPECT_TRUE(copy.labels.empty());
    zeb_labels odd;
    odd.label_names = {"background"};
    zeb_labels odd_copy(odd);  // and applies no first-name rule
    EXPECT_EQ(odd_copy.label_names.front(), "background");
}

TEST(Labels, InPlaceOperationsKeepTheLabelStorage) {
    zeb_labels l({5, 5, 0, -1, 9}, {"healthy"});
    const std::int8_t* block = l.labels.data();
    l.clean_labels();
    // Comparing the storage pointer before and after each call shows that the labels are rewritten
    // without reallocation.
    EXPECT_EQ(l.labels.data(), block);
    l.relabel({{label_key{std::int64_t{2}}, label_key{std::string("X")}},
               {label_key{std::string("unlabeled")}, label_key{std::int64_t{1}}}});
    EXPECT_EQ(l.labels.data(), block);
    EXPECT_EQ(l.labels, (std::vector<std::int8_t>{1, 1, 0, 1, 2}));
}

TEST(Labels, TakeChecksEveryIndexBeforeBuilding) {
    zeb_labels l({0, 1, 2}, {});
    // One shifted by 63 lies far past the three labels, so the call must throw out_of_range before
    // it builds any output.
    EXPECT_THROW(l.take({0, 1, std::uint64_t{1} << 63}), std::out_of_range);
    EXPECT_EQ(l.take({2, 2, 0}).labels, (std::vector<std::int8_t>{2, 2, 0}));
}
