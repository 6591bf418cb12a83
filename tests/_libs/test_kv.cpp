// Tests of the name/value list: order, lookups, ownership and growth.
#include "kv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Exercises a growable list of name/value pairs that keeps insertion order and allows repeated
// names. Tests fill a list through kv_push and kv_set, then check both the lookup results and the
// raw items, count and capacity fields. Flags given with each pair say which strings the list must
// free; literals go in with flag 0, or without the flag for that string. List is the scope guard
// that most tests use to release their list at the end.
struct List {
    // Zeroed so that the destructor has a valid empty list to free even before kv_init runs.
    kv_list l{};
    // Also runs when a failed ASSERT_ macro returns early from the test.
    ~List() { kv_free(&l); }
};

// Heap copy, so the list can take ownership under KV_FREE_NAME or KV_FREE_VALUE.
char *dup(const char *s) { return strdup(s); }

}  // namespace

TEST(Kv, RepeatedNamesKeepOrder) {
    List h;
    kv_init(&h.l, 4);
    kv_push(&h.l, "Set-Cookie", "a=1", 0);
    kv_push(&h.l, "Host", "x", 0);
    kv_push(&h.l, "Set-Cookie", "b=2", 0);
    ASSERT_EQ(h.l.count, 3);
    EXPECT_EQ(kv_index(&h.l, "Set-Cookie"), 0);
    EXPECT_EQ(kv_index(&h.l, "Host"), 1);
    EXPECT_STREQ(kv_value_str(&h.l, "Set-Cookie", nullptr), "a=1");

    // Only the first match is replaced: item 0 becomes c=3, while the second Set-Cookie at index 2
    // keeps b=2.
    kv_set(&h.l, "Set-Cookie", "c=3", 0);
    ASSERT_EQ(h.l.count, 3);
    EXPECT_STREQ(h.l.items[0].value, "c=3");
    EXPECT_STREQ(h.l.items[1].name, "Host");
    EXPECT_STREQ(h.l.items[2].value, "b=2");

    kv_set(&h.l, "New", "n", 0);  // no such item: appended
    ASSERT_EQ(h.l.count, 4);
    EXPECT_STREQ(h.l.items[3].name, "New");
}

TEST(Kv, CaseSensitiveAndInsensitiveLookup) {
    List h;
    kv_init(&h.l, 0);
    kv_push(&h.l, "content-length", "42", 0);
    kv_push(&h.l, "X-Empty", "", 0);
    kv_push(&h.l, "X-Null", nullptr, 0);
    kv_push(&h.l, "X-Neg", "-17abc", 0);
    kv_push(&h.l, "X-Big", "99999999999999999999999", 0);
    kv_push(&h.l, "X-Dbl", "2.5e3x", 0);

    EXPECT_EQ(kv_index(&h.l, "Content-Length"), -1);
    EXPECT_EQ(kv_index_ci(&h.l, "Content-Length"), 0);
    EXPECT_EQ(kv_value_int(&h.l, "Content-Length", -5), -5);
    EXPECT_EQ(kv_value_int_ci(&h.l, "Content-Length", -5), 42);
    // The default is for missing names only; an item that exists with an empty or NULL value reads
    // as 0.
    EXPECT_EQ(kv_value_int_ci(&h.l, "x-empty", -5), 0);
    EXPECT_EQ(kv_value_int_ci(&h.l, "x-null", -5), 0);
    EXPECT_EQ(kv_value_int_ci(&h.l, "missing", -5), -5);
    EXPECT_EQ(kv_value_int(&h.l, "X-Neg", 0), -17);
    // 23 digits overflow int64_t, so the result saturates at the maximum.
    EXPECT_EQ(kv_value_int(&h.l, "X-Big", 0), INT64_MAX);

    // Parsing stops at the trailing x, leaving 2.5e3.
    EXPECT_DOUBLE_EQ(kv_value_dbl(&h.l, "X-Dbl", 1), 2500.0);
    EXPECT_DOUBLE_EQ(kv_value_dbl_ci(&h.l, "x-dbl", 1), 2500.0);
    EXPECT_DOUBLE_EQ(kv_value_dbl(&h.l, "x-dbl", 1.5), 1.5);
    EXPECT_DOUBLE_EQ(kv_value_dbl(&h.l, "X-Empty", 1.5), 0.0);
    EXPECT_DOUBLE_EQ(kv_value_dbl(&h.l, "X-Null", 1.5), 0.0);

    EXPECT_EQ(kv_value_str(&h.l, "X-Null", "def"), nullptr);  // the stored NULL, not the default
    EXPECT_STREQ(kv_value_str(&h.l, "x-null", "def"), "def");
    EXPECT_STREQ(kv_value_str_ci(&h.l, "CONTENT-length", nullptr), "42");
}

TEST(Kv, NullListAndName) {
    List h;
    kv_init(&h.l, 1);
    EXPECT_EQ(kv_push(&h.l, nullptr, "v", 0), -1);
    EXPECT_EQ(kv_set(&h.l, nullptr, "v", 0), -1);
    EXPECT_EQ(h.l.count, 0);
    EXPECT_EQ(kv_push(nullptr, "n", "v", 0), -1);
    EXPECT_EQ(kv_set(nullptr, "n", "v", 0), -1);
    EXPECT_EQ(kv_index(nullptr, "n"), -1);
    EXPECT_EQ(kv_index(&h.l, nullptr), -1);
    EXPECT_EQ(kv_index_ci(nullptr, "n"), -1);
    EXPECT_STREQ(kv_value_str(nullptr, "n", "d"), "d");
    EXPECT_STREQ(kv_value_str(&h.l, nullptr, "d"), "d");
    EXPECT_EQ(kv_value_int_ci(nullptr, "n", 9), 9);
    EXPECT_DOUBLE_EQ(kv_value_dbl(nullptr, "n", 9.5), 9.5);
    // Nothing to assert: the test passes if the call returns.
    kv_free(nullptr);
}

// Ownership: leaks and double frees show under the sanitizer build.
TEST(Kv, OwnedStringsAreFreed) {
    List h;
    kv_init(&h.l, 2);
    kv_push(&h.l, dup("a"), dup("1"), KV_FREE_NAME | KV_FREE_VALUE);
    kv_push(&h.l, dup("b"), "const", KV_FREE_NAME);
    kv_push(&h.l, "c", dup("3"), KV_FREE_VALUE);

    // Replacing an owned pair frees the old strings first.
    kv_set(&h.l, "a", dup("2"), KV_FREE_VALUE);
    EXPECT_STREQ(h.l.items[0].name, "a");
    EXPECT_STREQ(h.l.items[0].value, "2");
    // The flags are replaced, not merged. The name is now a literal, so a leftover KV_FREE_NAME
    // would make the list free memory it doesn't own.
    EXPECT_EQ(h.l.items[0].flags, KV_FREE_VALUE);

    // Handing the stored strings back in keeps them alive.
    char *name = h.l.items[1].name;
    // The argument is the stored pointer itself, so freeing the old name before storing the new
    // pair would leave item 1 dangling.
    kv_set(&h.l, name, dup("B"), KV_FREE_NAME | KV_FREE_VALUE);
    EXPECT_EQ(h.l.items[1].name, name);
    EXPECT_STREQ(h.l.items[1].value, "B");
    char *value = h.l.items[2].value;
    kv_set(&h.l, "c", value, KV_FREE_VALUE);
    EXPECT_STREQ(h.l.items[2].value, "3");

    // One string as both owned name and value is freed once.
    char *both = dup("same");
    kv_push(&h.l, both, both, KV_FREE_NAME | KV_FREE_VALUE);
    // Replaces item 3, whose two flags point at one allocation; the count stays 4.
    kv_set(&h.l, "same", dup("other"), KV_FREE_VALUE);
    EXPECT_EQ(h.l.count, 4);
}

TEST(Kv, FreeZeroesAndAllowsReuse) {
    kv_list l{};
    kv_push(&l, dup("n"), dup("v"), KV_FREE_NAME | KV_FREE_VALUE);  // a zeroed record is a valid list
    ASSERT_EQ(l.count, 1);
    kv_free(&l);
    EXPECT_EQ(l.items, nullptr);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.capacity, 0);
    kv_free(&l);  // second free is harmless
    EXPECT_EQ(kv_index(&l, "n"), -1);
    kv_push(&l, "x", "y", 0);  // reuse without kv_init
    EXPECT_EQ(l.count, 1);
    EXPECT_STREQ(kv_value_str(&l, "x", nullptr), "y");
    kv_free(&l);
}

TEST(Kv, Growth) {
    List h;
    kv_init(&h.l, 0);
    EXPECT_EQ(h.l.items, nullptr);
    EXPECT_EQ(h.l.capacity, 0);
    // Push 1 needs 1 > 0 and gives 2, push 3 needs 3 > 2 and gives 6, push 7 needs 7 > 6 and gives
    // 14.
    const int want[] = {2, 2, 6, 6, 6, 6, 14, 14};  // twice the new count when it exceeds capacity
    for (int i = 0; i < 8; i++) {
        std::string n = "h" + std::to_string(i);
        kv_push(&h.l, dup(n.c_str()), nullptr, KV_FREE_NAME);
        EXPECT_EQ(h.l.count, i + 1);
        EXPECT_EQ(h.l.capacity, want[i]) << "after push " << i + 1;
    }
    // Items must survive each reallocation in order.
    for (int i = 0; i < 8; i++) EXPECT_EQ(kv_index(&h.l, ("h" + std::to_string(i)).c_str()), i);

    EXPECT_EQ(kv_realloc(&h.l, 10), 0);  // never shrinks
    EXPECT_EQ(h.l.capacity, 14);
    // An explicit request is taken exactly, without the doubling that a push applies.
    EXPECT_EQ(kv_realloc(&h.l, 40), 0);
    EXPECT_EQ(h.l.capacity, 40);
    EXPECT_EQ(h.l.count, 8);
    EXPECT_STREQ(h.l.items[7].name, "h7");

    List r;
    kv_init(&r.l, 5);
    EXPECT_EQ(r.l.capacity, 5);
    EXPECT_NE(r.l.items, nullptr);
    kv_free(&r.l);
    // A negative capacity acts like 0: nothing is allocated.
    kv_init(&r.l, -3);
    EXPECT_EQ(r.l.items, nullptr);
    EXPECT_EQ(r.l.capacity, 0);
}
