// Fixed-size item vector: growth rule, copies, sorting, reset and free.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vec.h"

namespace {

TEST(Vec, GrowthDoublesTheCount) {
    vec v;
    ASSERT_EQ(0, vec_init(&v, 8, 0));
    EXPECT_EQ(nullptr, v.items);
    EXPECT_EQ(0, v.capacity);
    // capacity 0: the first item makes room for 2, the third grows it to 6, the seventh to 14.
    const int32_t expected[] = {2, 2, 6, 6, 6, 6, 14};
    for (int i = 0; i < 7; i++) {
        uint64_t x = 100 + static_cast<uint64_t>(i);
        ASSERT_NE(nullptr, vec_add(&v, &x));
        EXPECT_EQ(i + 1, v.count);
        EXPECT_EQ(expected[i], v.capacity) << "after item " << i + 1;
    }
    for (int i = 0; i < 7; i++) {
        uint64_t x;
        memcpy(&x, vec_at(&v, i), 8);
        EXPECT_EQ(100u + static_cast<uint64_t>(i), x);
    }
    EXPECT_EQ(nullptr, vec_at(&v, 7));
    EXPECT_EQ(nullptr, vec_at(&v, -1));
    vec_free(&v);
}

TEST(Vec, PresetCapacityAndSlotsWithoutSource) {
    vec v;
    ASSERT_EQ(0, vec_init(&v, 16, 4));
    EXPECT_EQ(4, v.capacity);
    uint8_t *items = v.items;
    for (int i = 0; i < 4; i++) {
        void *slot = vec_add(&v, nullptr);
        ASSERT_NE(nullptr, slot);
        memset(slot, i, 16);
    }
    EXPECT_EQ(items, v.items);  // no reallocation within the capacity
    EXPECT_EQ(4, v.capacity);
    vec_add(&v, nullptr);
    EXPECT_EQ(10, v.capacity);
    EXPECT_EQ(3, static_cast<uint8_t *>(vec_at(&v, 3))[15]);
    vec_reset(&v);
    EXPECT_EQ(0, v.count);
    EXPECT_EQ(10, v.capacity);
    vec_free(&v);
    vec_free(&v);  // harmless again
    EXPECT_EQ(nullptr, v.items);
    EXPECT_NE(nullptr, vec_add(&v, nullptr));  // usable after free
    vec_free(&v);
    EXPECT_EQ(-1, vec_init(&v, 0, 4));
    EXPECT_EQ(nullptr, vec_add(&v, nullptr));
    EXPECT_EQ(nullptr, vec_add(nullptr, nullptr));
}

int cmp_u32(const void *a, const void *b) {
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y ? -1 : x > y;
}

TEST(Vec, SortsItems) {
    vec v;
    ASSERT_EQ(0, vec_init(&v, 4, 2));
    const uint32_t in[] = {9, 3, 7, 3, 1, 8};
    for (uint32_t x : in) vec_add(&v, &x);
    vec_sort(&v, cmp_u32);
    const uint32_t want[] = {1, 3, 3, 7, 8, 9};
    for (int i = 0; i < 6; i++) {
        uint32_t x;
        memcpy(&x, vec_at(&v, i), 4);
        EXPECT_EQ(want[i], x);
    }
    vec_free(&v);
}

}  // namespace
