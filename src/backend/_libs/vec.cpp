/*
 * Keeps equal-sized items back to back in one heap buffer, so an item's address is the buffer
 * start plus index times item_size. Adding can reallocate that buffer, so slot pointers obtained
 * before an add must not be used after it.
 */
#include "vec.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

int vec_init(vec *v, int32_t item_size, int32_t capacity) {
    if (!v) return -1;
    v->count = 0;
    v->capacity = 0;
    v->items = nullptr;
    v->item_size = item_size;
    if (item_size <= 0 || capacity < 0) return -1;
    if (capacity == 0) return 0;
    // Dividing the limit tests the product without computing it, so the check itself cannot
    // overflow.
    if (static_cast<size_t>(capacity) > SIZE_MAX / static_cast<size_t>(item_size)) return -1;
    v->items = static_cast<uint8_t *>(malloc(static_cast<size_t>(capacity) * static_cast<size_t>(item_size)));
    if (!v->items) return -1;
    v->capacity = capacity;
    return 0;
}

void *vec_add(vec *v, const void *src) {
    // Keeps the doubling below in range: the largest accepted count is 1073741822, which gives
    // 1073741823 and a capacity of 2147483646.
    if (!v || v->item_size <= 0 || v->count >= INT32_MAX / 2) return nullptr;
    const size_t item = static_cast<size_t>(v->item_size);
    int32_t count = v->count + 1;
    if (count > v->capacity) {
        int32_t capacity = 2 * count;
        if (static_cast<size_t>(capacity) > SIZE_MAX / item) return nullptr;
        // The result goes to a local first, because a failed realloc leaves the old buffer valid
        // and still owned by v.
        uint8_t *items = static_cast<uint8_t *>(realloc(v->items, static_cast<size_t>(capacity) * item));
        if (!items) return nullptr;
        v->items = items;
        v->capacity = capacity;
    }
    v->count = count;
    uint8_t *slot = v->items + static_cast<size_t>(count - 1) * item;
    // Without src the slot's bytes are left as they are, so the caller has to fill them.
    if (src) memcpy(slot, src, item);
    return slot;
}

void *vec_at(const vec *v, int32_t index) {
    if (!v || !v->items || index < 0 || index >= v->count) return nullptr;
    return v->items + static_cast<size_t>(index) * static_cast<size_t>(v->item_size);
}

void vec_reset(vec *v) {
    if (v) v->count = 0;
}

void vec_sort(vec *v, int (*cmp)(const void *, const void *)) {
    if (!v || !cmp || !v->items || v->count < 2) return;
    qsort(v->items, static_cast<size_t>(v->count), static_cast<size_t>(v->item_size), cmp);
}

void vec_free(vec *v) {
    if (!v) return;
    free(v->items);
    v->items = nullptr;
    v->count = 0;
    v->capacity = 0;
}
