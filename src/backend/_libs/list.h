// Doubly linked list of opaque data pointers with an optional limit on the number of nodes.
//
// The list never frees the data it holds. Every function accepts a NULL list (nothing happens;
// results are NULL or false).
#pragma once

#include <cstdint>

struct list_node {
    void *data;       // the caller's pointer
    list_node *prev;  // toward the head; NULL at the head
    list_node *next;  // toward the tail; NULL at the tail
};

struct list {
    list_node *tail;
    list_node *head;
    int32_t count;  // number of nodes
    int32_t limit;  // most nodes allowed; 0 (or less) = no limit
    bool full;      // limit is set and count equals it
};

// An empty list with that limit; NULL when it cannot be allocated.
list *list_init(int32_t limit);
// Frees every node and the header (not the data).
void list_free(list *l);
// Recomputes full and returns it.
bool list_full(list *l);
// A new node after node (NULL: after the tail), or NULL when the list is full or the node cannot
// be allocated. node must belong to l.
list_node *list_push_after(list *l, list_node *node, void *data);
// A new node before node (NULL: before the head), or NULL as list_push_after.
list_node *list_push_before(list *l, list_node *node, void *data);
// list_push_after at the tail.
list_node *list_push(list *l, void *data);
// Unlinks and frees node (which must belong to l); returns its data, or NULL for no node or an
// empty list.
void *list_remove(list *l, list_node *node);
// list_remove of the head.
void *list_pop(list *l);
// Data of the head / the tail, or NULL.
void *list_first(const list *l);
void *list_last(const list *l);
// Pops until a pop gives NULL: a node whose data is NULL stops it early.
void list_clear(list *l);
