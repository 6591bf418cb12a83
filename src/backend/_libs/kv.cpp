// kv: ordered name/value list with per-item ownership flags.
#include "kv.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

void release_item(kv_item *it) {
    if (it->flags & KV_FREE_NAME) free(it->name);
    if ((it->flags & KV_FREE_VALUE) && !((it->flags & KV_FREE_NAME) && it->value == it->name)) free(it->value);
}

// Resizes the item array to n items (n > capacity). -1 when it cannot.
int grow(kv_list *list, int64_t n) {
    if (n > INT32_MAX) return -1;
    if (static_cast<uint64_t>(n) > SIZE_MAX / sizeof(kv_item)) return -1;
    auto *items = static_cast<kv_item *>(realloc(list->items, static_cast<size_t>(n) * sizeof(kv_item)));
    if (!items) return -1;
    int32_t old = list->capacity > 0 && list->items ? list->capacity : 0;
    memset(items + old, 0, static_cast<size_t>(n - old) * sizeof(kv_item));
    list->items = items;
    list->capacity = static_cast<int32_t>(n);
    return 0;
}

// A list whose fields disagree (no array but a count) is treated as empty.
inline int32_t used(const kv_list *list) { return list->items ? list->count : 0; }

int32_t find(const kv_list *list, const char *name, bool ci) {
    if (!list || !name) return -1;
    int32_t n = used(list);
    for (int32_t i = 0; i < n; i++) {
        const char *have = list->items[i].name;
        if (!have) continue;
        if (ci ? strcasecmp(have, name) == 0 : strcmp(have, name) == 0) return i;
    }
    return -1;
}

const char *value_str(const kv_list *list, const char *name, const char *def, bool ci) {
    int32_t i = find(list, name, ci);
    return i < 0 ? def : list->items[i].value;
}

int64_t value_int(const kv_list *list, const char *name, int64_t def, bool ci) {
    int32_t i = find(list, name, ci);
    if (i < 0) return def;
    const char *v = list->items[i].value;
    if (!v || !*v) return 0;
    return static_cast<int64_t>(strtoll(v, nullptr, 10));
}

double value_dbl(const kv_list *list, const char *name, double def, bool ci) {
    int32_t i = find(list, name, ci);
    if (i < 0) return def;
    const char *v = list->items[i].value;
    if (!v || !*v) return 0;
    return strtod(v, nullptr);
}

}  // namespace

void kv_init(kv_list *list, int32_t n) {
    if (!list) return;
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    if (n > 0) grow(list, n);
}

int kv_realloc(kv_list *list, int32_t n) {
    if (!list) return -1;
    if (!list->items) list->capacity = 0;
    if (n <= list->capacity) return 0;
    return grow(list, n);
}

int kv_push(kv_list *list, const char *name, const char *value, int32_t flags) {
    if (!list || !name) return -1;
    int64_t count = static_cast<int64_t>(used(list)) + 1;
    int32_t capacity = list->items ? list->capacity : 0;
    if (count > capacity && grow(list, count * 2) != 0) {
        kv_item lost = {const_cast<char *>(name), const_cast<char *>(value), flags};
        release_item(&lost);
        return -1;
    }
    kv_item *it = &list->items[count - 1];
    it->name = const_cast<char *>(name);
    it->value = const_cast<char *>(value);
    it->flags = flags;
    list->count = static_cast<int32_t>(count);
    return 0;
}

int32_t kv_index(const kv_list *list, const char *name) { return find(list, name, false); }

int32_t kv_index_ci(const kv_list *list, const char *name) { return find(list, name, true); }

int kv_set(kv_list *list, const char *name, const char *value, int32_t flags) {
    int32_t i = find(list, name, false);
    if (i < 0) return kv_push(list, name, value, flags);
    kv_item *it = &list->items[i];
    // Old strings handed in again are kept rather than freed and stored dangling.
    kv_item old = *it;
    if (old.name == name || old.name == value) old.flags &= ~KV_FREE_NAME;
    if (old.value == name || old.value == value) old.flags &= ~KV_FREE_VALUE;
    release_item(&old);
    it->name = const_cast<char *>(name);
    it->value = const_cast<char *>(value);
    it->flags = flags;
    return 0;
}

const char *kv_value_str(const kv_list *list, const char *name, const char *def) {
    return value_str(list, name, def, false);
}

const char *kv_value_str_ci(const kv_list *list, const char *name, const char *def) {
    return value_str(list, name, def, true);
}

int64_t kv_value_int(const kv_list *list, const char *name, int64_t def) { return value_int(list, name, def, false); }

int64_t kv_value_int_ci(const kv_list *list, const char *name, int64_t def) { return value_int(list, name, def, true); }

double kv_value_dbl(const kv_list *list, const char *name, double def) { return value_dbl(list, name, def, false); }

double kv_value_dbl_ci(const kv_list *list, const char *name, double def) { return value_dbl(list, name, def, true); }

void kv_free(kv_list *list) {
    if (!list) return;
    int32_t n = used(list);
    for (int32_t i = 0; i < n; i++) release_item(&list->items[i]);
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}
