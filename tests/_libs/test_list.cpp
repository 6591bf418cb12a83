// Doubly linked list: pushes at both ends and beside nodes, removal, the limit and clearing.
#include <gtest/gtest.h>

#include <vector>

#include "list.h"

namespace {

// The data from head to tail, checking every prev/next link and the head/tail/count fields.
std::vector<int> contents(const list *l) {
    std::vector<int> out;
    const list_node *prev = nullptr;
    for (const list_node *n = l->head; n; prev = n, n = n->next) {
        EXPECT_EQ(prev, n->prev);
        out.push_back(*static_cast<int *>(n->data));
    }
    EXPECT_EQ(prev, l->tail);
    EXPECT_EQ(static_cast<int32_t>(out.size()), l->count);
    return out;
}

int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};

TEST(List, PushesKeepLinksHeadAndTail) {
    list *l = list_init(0);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(nullptr, list_first(l));
    EXPECT_EQ(nullptr, list_last(l));
    list_node *n1 = list_push(l, &v[1]);
    ASSERT_NE(nullptr, n1);
    EXPECT_EQ(n1, l->head);
    EXPECT_EQ(n1, l->tail);
    list_node *n3 = list_push(l, &v[3]);
    // After the head of a two-node list: between them; the tail stays.
    list_push_after(l, n1, &v[2]);
    EXPECT_EQ(n3, l->tail);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), contents(l));
    // After the tail moves the tail; before the head moves the head.
    list_node *n4 = list_push_after(l, n3, &v[4]);
    EXPECT_EQ(n4, l->tail);
    list_node *n0 = list_push_before(l, nullptr, &v[0]);
    EXPECT_EQ(n0, l->head);
    list_push_before(l, n4, &v[5]);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 5, 4}), contents(l));
    EXPECT_EQ(&v[0], list_first(l));
    EXPECT_EQ(&v[4], list_last(l));
    list_free(l);
}

TEST(List, PushBeforeOnEmptyListAndNullList) {
    list *l = list_init(0);
    list_node *n = list_push_before(l, nullptr, &v[7]);
    EXPECT_EQ(n, l->head);
    EXPECT_EQ(n, l->tail);
    EXPECT_EQ((std::vector<int>{7}), contents(l));
    list_free(l);
    EXPECT_EQ(nullptr, list_push(nullptr, &v[0]));
    EXPECT_EQ(nullptr, list_pop(nullptr));
    EXPECT_FALSE(list_full(nullptr));
    list_clear(nullptr);
    list_free(nullptr);
}

TEST(List, RemoveAnywhere) {
    list *l = list_init(0);
    list_node *a = list_push(l, &v[1]);
    list_node *b = list_push(l, &v[2]);
    list_node *c = list_push(l, &v[3]);
    EXPECT_EQ(&v[2], list_remove(l, b));
    EXPECT_EQ((std::vector<int>{1, 3}), contents(l));
    EXPECT_EQ(&v[3], list_remove(l, c));
    EXPECT_EQ(a, l->tail);
    // The only node: the list becomes empty.
    EXPECT_EQ(&v[1], list_remove(l, a));
    EXPECT_EQ(nullptr, l->head);
    EXPECT_EQ(nullptr, l->tail);
    EXPECT_EQ(0, l->count);
    EXPECT_EQ(nullptr, list_remove(l, nullptr));
    EXPECT_EQ(nullptr, list_pop(l));
    list_free(l);
}

TEST(List, LimitMakesItFull) {
    list *l = list_init(2);
    EXPECT_FALSE(l->full);
    EXPECT_NE(nullptr, list_push(l, &v[1]));
    EXPECT_NE(nullptr, list_push(l, &v[2]));
    EXPECT_TRUE(l->full);
    EXPECT_TRUE(list_full(l));
    // Full: every push is refused and the list stays as it was.
    EXPECT_EQ(nullptr, list_push(l, &v[3]));
    EXPECT_EQ(nullptr, list_push_before(l, nullptr, &v[3]));
    EXPECT_EQ(nullptr, list_push_after(l, l->head, &v[3]));
    EXPECT_EQ((std::vector<int>{1, 2}), contents(l));
    EXPECT_EQ(&v[1], list_pop(l));
    EXPECT_FALSE(l->full);
    EXPECT_NE(nullptr, list_push(l, &v[3]));
    EXPECT_EQ((std::vector<int>{2, 3}), contents(l));
    list_free(l);

    list *unlimited = list_init(0);
    for (int i = 0; i < 1000; i++) ASSERT_NE(nullptr, list_push(unlimited, &v[i % 8]));
    EXPECT_FALSE(list_full(unlimited));
    list_free(unlimited);
}

TEST(List, ClearStopsAtNullData) {
    list *l = list_init(0);
    list_push(l, &v[1]);
    list_push(l, &v[2]);
    list_push(l, nullptr);
    list_push(l, &v[4]);
    list_clear(l);
    // Two pops gave data, the third gave NULL (and removed that node): one node is left.
    EXPECT_EQ(1, l->count);
    EXPECT_EQ(&v[4], list_first(l));
    list_clear(l);
    EXPECT_EQ(0, l->count);
    EXPECT_EQ(nullptr, l->head);
    list_free(l);
}

}  // namespace
