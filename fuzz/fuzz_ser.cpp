// Readers of the binary value encoding: validate the element, then walk every member and
// element with the typed readers, each given only the bytes left inside its container.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ser.h"

static void walk(const uint8_t *p, size_t avail, int depth);

static void scalar(const uint8_t *p, size_t avail) {
    size_t size = 0;
    des_bool(p, avail);
    des_uint64(p, avail);
    des_int32(p, avail);
    des_dbl(p, avail);
    des_flt(p, avail);
    const char *s = des_str(p, avail);
    if (s && (const uint8_t *)s + strlen(s) >= p + avail) abort();
    const char *t = des_strsz(p, avail, &size);
    if (t && ((const uint8_t *)t < p || (const uint8_t *)t + size > p + avail)) abort();
    const uint8_t *b = des_blob(p, avail, &size);
    if (b && (b < p || b + size > p + avail)) abort();
}

static void walk(const uint8_t *p, size_t avail, int depth) {
    if (depth > 64) return;
    scalar(p, avail);
    const uint8_t *end = p + avail;
    if (des_object(p, avail)) {
        size_t cursor = 0;
        const char *key = nullptr;
        const uint8_t *v;
        while ((v = des_object_iter(p, avail, &cursor, &key)) != nullptr) {
            if (v < p || v >= end) abort();
            walk(v, (size_t)(end - v), depth + 1);
            if (key) des_object_str(p, avail, key);
        }
        des_object_int64(p, avail, "id");
    } else if (des_array(p, avail)) {
        size_t cursor = 0;
        const uint8_t *v;
        while ((v = des_array_iter(p, avail, &cursor)) != nullptr) {
            if (v < p || v >= end) abort();
            walk(v, (size_t)(end - v), depth + 1);
        }
        des_array_str(p, avail, 0);
        des_array_int64(p, avail, 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A private copy of exactly size bytes, so that any read past them is reported.
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    if (!copy) return 0;
    memcpy(copy, data, size);
    walk(copy, size, 0);
    free(copy);
    return 0;
}
