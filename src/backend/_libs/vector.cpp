/*
 * Keeps caller-owned pointers in one contiguous slot array and changes only the array, not what
 * the pointers refer to. Adding and inserting first ask vector_grow for a free slot, and every
 * change of capacity ends in vector_realloc. Slots from count up to capacity are kept NULL: new
 * ones are zeroed, and clearing or deleting wipes those given up.
 */
#include "vector.h"

#include <cstdlib>
#include <cstring>

// Largest slot count: fits int32 and its byte size fits size_t on 32-bit hosts.
static const int32_t vector_max_slots = static_cast<size_t>(INT32_MAX) / sizeof(void *) < static_cast<size_t>(INT32_MAX)
    ? static_cast<int32_t>(static_cast<size_t>(INT32_MAX) / sizeof(void *))
    : INT32_MAX;

// Sets the slot array to exactly n slots (n >= count, n >= 1). 0 or -1.
static int vector_realloc(ptr_vector *v, int32_t n) {
    // Refusing n below count means a resize cannot cut off elements in use.
    if (n < 1 || n > vector_max_slots || n < v->count) return -1;
    void **items = static_cast<void **>(realloc(v->items, static_cast<size_t>(n) * sizeof(void *)));
    if (!items) return -1;
    // Must run while capacity still holds the old number, since that marks where the new slots
    // begin.
    if (n > v->capacity) memset(items + v->capacity, 0, static_cast<size_t>(n - v->capacity) * sizeof(void *));
    v->items = items;
    v->capacity = n;
    return 0;
}

// Makes room for one more element: the new capacity is doubled (twice) or one more (!twice).
static int vector_grow(ptr_vector *v, bool twice) {
    if (v->count < v->capacity) return 0;
    int32_t n;
    if (v->capacity == 0) n = 1;
    else if (twice) n = v->capacity > vector_max_slots / 2 ? vector_max_slots : v->capacity * 2;
    else n = v->capacity + 1;
    // Doubling stops at vector_max_slots, so a full vector of that size gets no larger number and
    // the add fails.
    if (n <= v->capacity) return -1;
    return vector_realloc(v, n);
}

ptr_vector *vector_init(int32_t capacity) {
    ptr_vector *v = static_cast<ptr_vector *>(calloc(1, sizeof(ptr_vector)));
    if (!v) return nullptr;
    if (capacity > 0 && vector_realloc(v, capacity) != 0) {
        free(v);
        return nullptr;
    }
    return v;
}

void vector_clear(ptr_vector *v) {
    if (!v) return;
    if (v->items && v->count > 0) memset(v->items, 0, static_cast<size_t>(v->count) * sizeof(void *));
    v->count = 0;
}

int vector_resize(ptr_vector *v, int32_t n) {
    if (!v) return -1;
    if (n < v->count) n = v->count;
    if (n < 1) n = 1;
    return vector_realloc(v, n);
}

int vector_add(ptr_vector *v, void *item) {
    if (!v || vector_grow(v, true) != 0) return -1;
    v->items[v->count++] = item;
    return 0;
}

int vector_append(ptr_vector *v, void *item) {
    if (!v || vector_grow(v, false) != 0) return -1;
    v->items[v->count++] = item;
    return 0;
}

int vector_insert(ptr_vector *v, int32_t index, void *item) {
    if (!v || index < 0 || index > v->count) return -1;
    if (vector_grow(v, true) != 0) return -1;
    // The ranges overlap, hence memmove: with count 5 and index 2, three pointers move up by one.
    memmove(v->items + index + 1, v->items + index, static_cast<size_t>(v->count - index) * sizeof(void *));
    v->items[index] = item;
    v->count++;
    return 0;
}

void vector_delete(ptr_vector *v, int32_t index) {
    if (!v || index < 0 || index >= v->count) return;
    memmove(v->items + index, v->items + index + 1, static_cast<size_t>(v->count - index - 1) * sizeof(void *));
    v->count--;
    v->items[v->count] = nullptr;
    // Shrinking at a quarter but only to a half leaves free slots: capacity 16 with 4 elements
    // left becomes 8, so the next add does not reallocate. Below capacity 4 the quarter is 0 and
    // nothing shrinks.
    if (v->count > 0 && v->count == v->capacity / 4)
        vector_realloc(v, v->capacity / 2);  // a failed shrink keeps the larger array
}

void *vector_get(const ptr_vector *v, int32_t index) {
    if (!v || index < 0 || index >= v->count) return nullptr;
    return v->items[index];
}

void vector_set(ptr_vector *v, int32_t index, void *item) {
    if (!v || index < 0 || index >= v->count) return;
    v->items[index] = item;
}

void vector_sort(ptr_vector *v, int (*cmp)(const void *, const void *)) {
    if (!v || !cmp || v->count < 2) return;
    qsort(v->items, static_cast<size_t>(v->count), sizeof(void *), cmp);
}

int vector_enum(const ptr_vector *v, int (*fn)(int32_t index, void *item)) {
    if (!v || !fn) return 0;
    // count and items are read again on each step, so a callback that deletes the current element
    // makes the loop skip the one that moves into its place.
    for (int32_t i = 0; i < v->count; i++) {
        int r = fn(i, v->items[i]);
        if (r != 0) return r;
    }
    return 0;
}

void vector_release(ptr_vector *v) {
    if (!v) return;
    free(v->items);
    memset(v, 0, sizeof(*v));
}

void vector_free(ptr_vector *v) {
    if (!v) return;
    // Releases the slots first, because the record holds the only pointer to them.
    vector_release(v);
    free(v);
}
