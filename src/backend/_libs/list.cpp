/*
 * Keeps a chain of separately allocated nodes, with both ends, the count and the full flag updated
 * on each insertion and removal. Insertions all go through list_push_beside, which gets a node
 * from list_new_node and joins it with list_link. Removal of single nodes goes through
 * list_remove, which list_pop and list_clear build on. An empty list has both head and tail NULL.
 */
#include "list.h"

#include <cstdlib>

list *list_init(int32_t limit) {
    list *l = static_cast<list *>(calloc(1, sizeof(list)));
    if (!l) return nullptr;
    l->limit = limit;
    list_full(l);
    return l;
}

void list_free(list *l) {
    if (!l) return;
    list_node *n = l->head;
    while (n) {
        // Read before the free, since the node's memory is gone afterwards.
        list_node *next = n->next;
        free(n);
        n = next;
    }
    free(l);
}

bool list_full(list *l) {
    if (!l) return false;
    // With limit 2, one node gives false and the second gives true; limit 0 never gives true.
    l->full = l->limit > 0 && l->count >= l->limit;
    return l->full;
}

static list_node *list_new_node(list *l, void *data) {
    // Fullness is computed afresh here, so a limit changed since the last call takes effect.
    if (!l || list_full(l)) return nullptr;
    list_node *n = static_cast<list_node *>(calloc(1, sizeof(list_node)));
    if (n) n->data = data;
    return n;
}

// Links n between prev and next (NULL prev: n becomes the head; NULL next: the tail).
static list_node *list_link(list *l, list_node *n, list_node *prev, list_node *next) {
    n->prev = prev;
    n->next = next;
    if (prev) prev->next = n;
    else l->head = n;
    if (next) next->prev = n;
    else l->tail = n;
    l->count++;
    // Must follow the increment, so that the node reaching the limit sets the flag.
    list_full(l);
    return n;
}

// A new node after node (NULL: the tail) or before it (NULL: the head).
static list_node *list_push_beside(list *l, list_node *node, void *data, bool after) {
    list_node *n = list_new_node(l, data);
    if (!n) return nullptr;
    // An empty list has no neighbour to link to, and the default chosen below would be NULL and
    // then dereferenced.
    if (!l->head) return list_link(l, n, nullptr, nullptr);
    if (!node) node = after ? l->tail : l->head;
    return after ? list_link(l, n, node, node->next) : list_link(l, n, node->prev, node);
}

list_node *list_push_after(list *l, list_node *node, void *data) { return list_push_beside(l, node, data, true); }

list_node *list_push_before(list *l, list_node *node, void *data) { return list_push_beside(l, node, data, false); }

list_node *list_push(list *l, void *data) { return list_push_after(l, nullptr, data); }

void *list_remove(list *l, list_node *node) {
    if (!l || !node || !l->head) return nullptr;
    if (node->prev) node->prev->next = node->next;
    else l->head = node->next;
    if (node->next) node->next->prev = node->prev;
    else l->tail = node->prev;
    void *data = node->data;
    free(node);
    l->count--;
    l->full = false;
    return data;
}

void *list_pop(list *l) { return l ? list_remove(l, l->head) : nullptr; }

void *list_first(const list *l) { return l && l->head ? l->head->data : nullptr; }

void *list_last(const list *l) { return l && l->tail ? l->tail->data : nullptr; }

void list_clear(list *l) {
    // The node holding NULL is itself removed before the loop stops: with data A, NULL, B, only
    // B's node remains.
    while (list_pop(l))
        ;
}
