// kv: ordered list of name/value pairs, each pair saying whether the list owns its strings
// (HTTP headers, cookies, query parameters).
//
// Names may repeat; insertion order is kept. Strings the list owns (flags KV_FREE_NAME,
// KV_FREE_VALUE) must come from malloc (strdup and the like) and are released with free; the others
// belong to someone else (constants, the message buffer they were parsed from).
//
// A zeroed record is a valid empty list; kv_free leaves it zeroed, so a second free or a reuse
// without kv_init is harmless. Every function accepts a NULL list or name (nothing happens; lookups
// give -1 or the default).
#pragma once

#include <cstdint>

enum {
    KV_FREE_NAME = 1,   // the list frees name
    KV_FREE_VALUE = 2,  // the list frees value
};

struct kv_item {
    char *name;
    char *value;    // may be NULL
    int32_t flags;  // KV_FREE_NAME | KV_FREE_VALUE
};

struct kv_list {
    kv_item *items;    // owned; NULL while nothing is reserved
    int32_t count;     // items in use
    int32_t capacity;  // items allocated
};

// Zeroes the list (without freeing what it held) and reserves n items (none when n <= 0).
void kv_init(kv_list *list, int32_t n);
// Grows the item array to n items when the capacity is smaller; never shrinks.
// 0, or -1 when it could not grow (the list is unchanged).
int kv_realloc(kv_list *list, int32_t n);
// Appends a pair without looking for an existing one; when the new count exceeds the capacity, the
// capacity becomes twice the new count. 0 when stored; -1 for a NULL list or name (nothing happens)
// or when the list could not grow (the strings it was to own are freed).
int kv_push(kv_list *list, const char *name, const char *value, int32_t flags);
// Index of the first item whose name is equal byte for byte (kv_index) or without regard to ASCII
// case (kv_index_ci); -1 when there is none.
int32_t kv_index(const kv_list *list, const char *name);
int32_t kv_index_ci(const kv_list *list, const char *name);
// Replaces the first item with an equal name (byte for byte): releases its old strings as its old
// flags say (a string that is passed again as the new name or value is kept), then stores the new
// name, value and flags. Without such an item it appends (kv_push). Result as kv_push.
int kv_set(kv_list *list, const char *name, const char *value, int32_t flags);
// The stored value of the first matching item (may be NULL), or def when no item matches.
const char *kv_value_str(const kv_list *list, const char *name, const char *def);
const char *kv_value_str_ci(const kv_list *list, const char *name, const char *def);
// The value as a decimal signed 64-bit number (as far as the digits go; out-of-range values are
// clamped); a NULL or empty value gives 0; def when no item matches.
int64_t kv_value_int(const kv_list *list, const char *name, int64_t def);
int64_t kv_value_int_ci(const kv_list *list, const char *name, int64_t def);
// The value by the standard string-to-double conversion; a NULL or empty value gives 0; def when no
// item matches.
double kv_value_dbl(const kv_list *list, const char *name, double def);
double kv_value_dbl_ci(const kv_list *list, const char *name, double def);
// Frees every owned name and value and the item array, and zeroes the record.
void kv_free(kv_list *list);
