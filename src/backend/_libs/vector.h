// Pointer vector: a growable array of untyped pointers. The vector never owns or frees its
// elements.
//
// A zeroed record is a valid empty vector, so a ptr_vector may also be embedded in another record
// (released with vector_release). Every function accepts a NULL vector (nothing happens; getters
// return NULL, the others -1 where they return a result). The vector never shrinks below its count.
#pragma once

#include <cstdint>

struct ptr_vector {
    int32_t capacity;  // slots allocated
    int32_t count;     // elements in use, 0 <= count <= capacity
    void **items;      // NULL while capacity is 0
};

// A new vector of that capacity (a negative one counts as 0) and count 0; the slot array is allocated
// only for a capacity above 0. NULL when the allocation fails.
ptr_vector *vector_init(int32_t capacity);
// count 0; slots and capacity are kept.
void vector_clear(ptr_vector *v);
// Reallocates the slot array to max(n, count, 1) slots. 0 on success (capacity becomes that number),
// -1 on failure (the vector is unchanged).
int vector_resize(ptr_vector *v, int32_t n);
// Appends; when full the capacity first doubles (0 becomes 1). 0, or -1 when it could not grow.
int vector_add(ptr_vector *v, void *item);
// Appends; when full the capacity first grows by one slot. 0, or -1 when it could not grow.
int vector_append(ptr_vector *v, void *item);
// Inserts before the element at index (index == count appends); when full the capacity first doubles.
// An index below 0 or above count changes nothing. 0, or -1 when nothing was inserted.
int vector_insert(ptr_vector *v, int32_t index, void *item);
// Removes the element at index, moving the later ones down and clearing the freed slot. An index
// outside 0 … count-1 changes nothing. When the new count is above 0 and equals capacity / 4, the
// capacity halves.
void vector_delete(ptr_vector *v, int32_t index);
// The element at index, or NULL outside 0 … count-1.
void *vector_get(const ptr_vector *v, int32_t index);
// Replaces the element at index (the old one is not freed); out of range changes nothing.
void vector_set(ptr_vector *v, int32_t index, void *item);
// qsort of the elements; cmp receives pointers to two slots (void *const *).
void vector_sort(ptr_vector *v, int (*cmp)(const void *, const void *));
// Calls fn(index, element) in order and stops at the first nonzero result, which it returns;
// 0 when every call returned 0 or the vector is empty.
int vector_enum(const ptr_vector *v, int (*fn)(int32_t index, void *item));
// Frees the slot array and leaves the record zeroed (an empty vector); a second release is harmless.
// For vectors embedded in other records.
void vector_release(ptr_vector *v);
// Frees the slot array and the record made by vector_init (not the elements); NULL is accepted.
void vector_free(ptr_vector *v);
