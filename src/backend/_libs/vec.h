// Growable array of fixed-size items, back to back in one buffer.
//
// A zeroed record with an item size is a valid empty vector. Every function accepts a NULL vector
// (nothing happens; results are NULL or -1).
#pragma once

#include <cstdint>

struct vec {
    int32_t count;      // items in use
    int32_t capacity;   // items allocated
    int32_t item_size;  // bytes per item
    uint8_t *items;     // the items; NULL while nothing is allocated
};

// count 0 and that item size; allocates capacity items when capacity is above 0. 0, or -1 when
// the sizes are invalid or the buffer cannot be allocated (the vector is then empty, without
// a buffer).
int vec_init(vec *v, int32_t item_size, int32_t capacity);
// Adds one item: when count then exceeds capacity, capacity becomes twice the count and the buffer
// is reallocated. Copies item_size bytes from src into the new slot when src is given. Returns
// the slot, or NULL when the buffer cannot grow (nothing is added).
void *vec_add(vec *v, const void *src);
// The item at index, or NULL outside 0 … count-1.
void *vec_at(const vec *v, int32_t index);
// count 0; the buffer is kept.
void vec_reset(vec *v);
// Sorts the items in place (qsort) with the caller's comparator.
void vec_sort(vec *v, int (*cmp)(const void *, const void *));
// Frees the buffer; count and capacity become 0 (item_size is kept), so the vector can be used
// or freed again.
void vec_free(vec *v);
