/*
 * Builds and reads a tagged binary format in which every element, nested ones included, lies in
 * one contiguous run of bytes. The top three bits of the tag byte give a class: 0 to 4 have a
 * fixed size, 5 and 6 carry a size field and payload, and 7 is a container with size and count
 * fields. Writers size and check the data first, then allocate and write; appending may move the
 * container, so callers pass the address of their pointer. Readers check the bytes against the
 * available length before using them. Keyed and indexed lookups share global position caches,
 * which speed up reading in stored order and are dropped when a container is changed or freed
 * here.
 */
#include "ser.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hton.h"

// Indexed by class. For classes 0 to 4 this is the whole element with its tag, so class 3 is 1 + 4
// = 5 bytes. For classes 5 to 7 it is the smallest possible header: the tag plus one-byte fields.
const uint8_t SER_STORAGE_SIZES[8] = {1, 2, 3, 5, 9, 2, 2, 3};

// Where the next keyed lookup starts: the object last searched, its whole size, and the offset of
// the pair after the last one examined. A null pointer means nothing is remembered.
const uint8_t *ser_last_object_pointer = nullptr;
size_t ser_last_object_size = 0;
size_t ser_last_object_offset = 0;
const uint8_t *ser_last_array_pointer = nullptr;
size_t ser_last_array_size = 0;
size_t ser_last_array_offset = 0;
// Index of the element that starts at ser_last_array_offset; the two must change together.
uint32_t ser_last_array_index = 0;

static inline unsigned tag_class(uint8_t tag) { return tag >> 5; }

static void drop_object_cache(void) {
    ser_last_object_pointer = nullptr;
    ser_last_object_size = 0;
    ser_last_object_offset = 0;
}

static void drop_array_cache(void) {
    ser_last_array_pointer = nullptr;
    ser_last_array_size = 0;
    ser_last_array_offset = 0;
    ser_last_array_index = 0;
}

// Drops each cache that points at p.
static void drop_caches_of(const uint8_t *p) {
    if (p && ser_last_object_pointer == p) drop_object_cache();
    if (p && ser_last_array_pointer == p) drop_array_cache();
}

// ---- size and count fields -------------------------------------------------------------------

static inline size_t field_width(uint32_t v) { return v < 128 ? 1 : 4; }

// Reads a field from at most n bytes: its width, 0 when the bytes do not hold it.
static size_t field_read(const uint8_t *p, size_t n, uint32_t *v) {
    // A clear top bit means the byte is the value itself; a set one marks a four-byte big-endian
    // field whose remaining bits are the value. So 127 is stored as 7F and 128 as 80 00 00 80.
    if (n < 1) return 0;
    if (!(p[0] & 0x80)) {
        *v = p[0];
        return 1;
    }
    if (n < 4) return 0;
    *v = des_buf_uint32(p) & SER_MAX_FIELD;
    return 4;
}

// The caller must leave room for four bytes and keep v within SER_MAX_FIELD, because the top bit
// is taken by the mark.
static size_t field_write(uint8_t *p, uint32_t v) {
    if (v < 128) {
        p[0] = (uint8_t)v;
        return 1;
    }
    ser_buf_uint32(p, v | 0x80000000u);
    return 4;
}

// Header and payload of a valid element (ser_valid said yes for these bytes).
struct elem_shape {
    size_t header;
    uint32_t size;   // payload bytes (classes 5-7)
    uint32_t count;  // containers
    // Header plus payload, which is also the distance to the element that follows.
    size_t whole;
};

// Validates p against tag within avail bytes and describes it; false when invalid.
static bool shape_of(const uint8_t *p, uint8_t tag, size_t avail, elem_shape *s) {
    if (!p || avail == 0) return false;
    const unsigned cls = tag_class(tag);
    // Guarantees at least the smallest header for this class, so a fixed-size element needs no
    // further length check.
    if (avail < SER_STORAGE_SIZES[cls] || p[0] != tag) return false;
    s->size = 0;
    s->count = 0;
    if (cls < 5) {
        // Class 0 has just three permitted tags, 0x00 to 0x02; 0x03 to 0x1F are refused. Every tag
        // of classes 1 to 4 passes.
        if (!(tag <= 0x02 || (tag >= 0x20 && tag <= 0x9F))) return false;
        s->header = s->whole = SER_STORAGE_SIZES[cls];
        return true;
    }
    size_t off = 1;
    size_t w = field_read(p + off, avail - off, &s->size);
    if (!w) return false;
    off += w;
    if (cls == 7) {
        w = field_read(p + off, avail - off, &s->count);
        if (!w) return false;
        off += w;
    }
    s->header = off;
    // Written as a subtraction because off never exceeds avail here, whereas off + size could
    // overflow a narrow size_t. A container's contents are not walked: its elements are checked
    // when a lookup or iteration reaches them.
    if (avail - off < s->size) return false;
    s->whole = off + s->size;
    return true;
}

// The element at p validated against its own tag.
static bool shape_any(const uint8_t *p, size_t avail, elem_shape *s) {
    return p && avail > 0 && shape_of(p, p[0], avail, s);
}

int ser_valid(const uint8_t *p, uint8_t tag, size_t avail) {
    elem_shape s;
    return shape_of(p, tag, avail, &s) ? 1 : 0;
}

// ---- accessors ----------------------------------------------------------------------------------

uint8_t ser_type(const uint8_t *p) { return p ? p[0] : 0; }

const uint8_t *ser_data(const uint8_t *p) { return p; }

// Takes no length, so p must already be known to hold a complete header. Fixed-size elements
// report 0, as their size follows from the tag alone.
uint32_t ser_size_get(const uint8_t *p) {
    if (!p || tag_class(p[0]) < 5) return 0;
    uint32_t v = 0;
    field_read(p + 1, 4, &v);
    return v;
}

uint32_t ser_count_get(const uint8_t *p) {
    if (!p || tag_class(p[0]) != 7) return 0;
    uint32_t size = 0, count = 0;
    // The count has no fixed place: it starts after a size field of one or four bytes, so the size
    // is read first.
    size_t w = field_read(p + 1, 4, &size);
    field_read(p + 1 + w, 4, &count);
    return count;
}

uint32_t ser_count(const uint8_t *p) { return ser_count_get(p); }

// A 200-byte string has a header of 1 + 4 = 5 bytes; a container with 200 payload bytes and 3
// elements has 1 + 4 + 1 = 6.
size_t ser_header_size(uint8_t tag, uint32_t size, uint32_t count) {
    const unsigned cls = tag_class(tag);
    if (cls < 5) return SER_STORAGE_SIZES[cls];
    if (cls < 7) return 1 + field_width(size);
    return 1 + field_width(size) + field_width(count);
}

size_t ser_total_size(uint8_t tag, uint32_t size, uint32_t count) {
    const unsigned cls = tag_class(tag);
    if (cls < 5) return SER_STORAGE_SIZES[cls];
    return ser_header_size(tag, size, count) + size;
}

size_t ser_size_header(const uint8_t *p) {
    if (!p) return 0;
    return ser_header_size(p[0], ser_size_get(p), ser_count_get(p));
}

size_t ser_size(const uint8_t *p) {
    if (!p) return 0;
    return ser_total_size(p[0], ser_size_get(p), ser_count_get(p));
}

// Overwrites the field in place without moving the payload, so the header must already have the
// room that the new size needs.
void ser_size_set(uint8_t *p, uint32_t size) { field_write(p + 1, size); }

// Finds its place from the size stored in the element, so ser_size_set has to come first whenever
// both change.
void ser_count_set(uint8_t *p, uint32_t count) { field_write(p + 1 + field_width(ser_size_get(p)), count); }

// ---- blocks -----------------------------------------------------------------------------------

static inline size_t blocks_for(size_t n) { return (n + SER_BLOCK - 1) / SER_BLOCK * SER_BLOCK; }

// The capacity is not stored anywhere; it is worked out by rounding the element's current size up
// to whole blocks. The block must therefore come from ser_new, and this must run before the size
// field is changed. On failure the old block stays valid and *p is unchanged.
int ser_realloc(uint8_t **p, size_t need) {
    if (!p || !*p) return -1;
    size_t have = blocks_for(ser_size(*p));
    if (have == 0) have = SER_BLOCK;
    if (need <= have) return 0;
    uint8_t *q = static_cast<uint8_t *>(realloc(*p, blocks_for(need)));
    if (!q) return -1;
    *p = q;
    return 0;
}

// ---- writers ----------------------------------------------------------------------------------

// Whole size of the element ser_new_buf would write; 0 when the data is refused.
static size_t new_size(uint8_t tag, const void *data, size_t len) {
    const unsigned cls = tag_class(tag);
    if (cls < 5) return SER_STORAGE_SIZES[cls];
    if (cls < 7) {
        // Without data the element is empty: its tag and a single zero size byte.
        if (!data) return 1 + 1;
        if (len > SER_MAX_FIELD) return 0;
        return ser_total_size(tag, (uint32_t)len, 0);
    }
    if (!data) return 3;
    elem_shape s;
    const uint8_t *e = static_cast<const uint8_t *>(data);
    // Data for a container has to be one complete element that fills len exactly; trailing bytes
    // are refused.
    if (!shape_any(e, len, &s) || s.whole != len) return 0;
    return len;
}

// Checks neither the length nor the data. Callers run new_size first and provide that many bytes
// at dst.
size_t ser_new_buf(uint8_t *dst, uint8_t tag, const void *data, size_t len) {
    const unsigned cls = tag_class(tag);
    if (cls < 5) {
        const size_t n = SER_STORAGE_SIZES[cls] - 1u;
        dst[0] = tag;
        // Clearing first means that data shorter than the value leaves zeros at its end; longer
        // data is cut to the value's width.
        memset(dst + 1, 0, n);
        if (data && n) memcpy(dst + 1, data, len < n ? len : n);
        return n + 1;
    }
    if (cls < 7) {
        const uint32_t size = data ? (uint32_t)len : 0;
        dst[0] = tag;
        size_t off = 1 + field_write(dst + 1, size);
        if (size) memcpy(dst + off, data, size);
        return off + size;
    }
    if (!data) {
        dst[0] = tag;
        dst[1] = 0;
        dst[2] = 0;
        return 3;
    }
    // The source already has its own tag and fields, so it is copied as it stands.
    memcpy(dst, data, len);
    return len;
}

uint8_t *ser_new(uint8_t tag, const void *data, size_t len) {
    size_t n = new_size(tag, data, len);
    if (!n) return nullptr;
    // Rounded up to whole blocks because ser_realloc assumes that capacity when it decides whether
    // an append still fits.
    uint8_t *p = static_cast<uint8_t *>(malloc(blocks_for(n)));
    if (!p) return nullptr;
    ser_new_buf(p, tag, data, len);
    return p;
}

void ser_free(uint8_t *element) {
    if (!element) return;
    // The allocator may hand the same address to a later element. If that one also had the same
    // size, a remembered offset would be taken as valid for it.
    drop_caches_of(element);
    free(element);
}

uint8_t *ser_null(void) { return ser_new(SER_NULL, nullptr, 0); }
uint8_t *ser_bool(int value) { return ser_new(value ? SER_TRUE : SER_FALSE, nullptr, 0); }

// Each generated function puts the value into a big-endian scratch buffer, wide enough for the
// largest type, and passes the bytes used to ser_new. The result is null when memory runs out.
#define SER_FIXED(name, type, tag, put, width) \
    uint8_t *name(type v) {                    \
        uint8_t b[8];                          \
        put(b, v);                             \
        return ser_new(tag, b, width);         \
    }
SER_FIXED(ser_uint8, uint8_t, SER_UINT8, ser_buf_uint8, 1)
SER_FIXED(ser_uint16, uint16_t, SER_UINT16, ser_buf_uint16, 2)
SER_FIXED(ser_uint32, uint32_t, SER_UINT32, ser_buf_uint32, 4)
SER_FIXED(ser_uint64, uint64_t, SER_UINT64, ser_buf_uint64, 8)
SER_FIXED(ser_int8, int8_t, SER_INT8, ser_buf_int8, 1)
SER_FIXED(ser_int16, int16_t, SER_INT16, ser_buf_int16, 2)
SER_FIXED(ser_int32, int32_t, SER_INT32, ser_buf_int32, 4)
SER_FIXED(ser_int64, int64_t, SER_INT64, ser_buf_int64, 8)
SER_FIXED(ser_flt, float, SER_FLT, ser_buf_flt, 4)
SER_FIXED(ser_dbl, double, SER_DBL, ser_buf_dbl, 8)
#undef SER_FIXED

uint8_t ser_int_tag(int64_t v) {
    // Non-negative values take the smallest unsigned tag, negative ones the smallest signed tag.
    // So 200 becomes SER_UINT8, 300 SER_UINT16 and -1 SER_INT8. The signed ranges stop one short
    // of the type's minimum: -128 becomes SER_INT16 and -32768 SER_INT32. Values above 4294967295
    // become SER_INT64.
    if (v >= 0 && v <= 255) return SER_UINT8;
    if (v >= 256 && v <= 65535) return SER_UINT16;
    if (v >= 65536 && v <= 4294967295LL) return SER_UINT32;
    if (v >= -127 && v <= -1) return SER_INT8;
    if (v >= -32767 && v <= -128) return SER_INT16;
    if (v >= -2147483647LL && v <= -32768) return SER_INT32;
    return SER_INT64;
}

// The value bytes of v for the tag that ser_int_tag chose; the byte count.
static size_t int_bytes(uint8_t tag, int64_t v, uint8_t *b) {
    switch (tag) {
    case SER_UINT8: ser_buf_uint8(b, (uint8_t)v); return 1;
    case SER_UINT16: ser_buf_uint16(b, (uint16_t)v); return 2;
    case SER_UINT32: ser_buf_uint32(b, (uint32_t)v); return 4;
    case SER_INT8: ser_buf_int8(b, (int8_t)v); return 1;
    case SER_INT16: ser_buf_int16(b, (int16_t)v); return 2;
    case SER_INT32: ser_buf_int32(b, (int32_t)v); return 4;
    default: ser_buf_int64(b, v); return 8;
    }
}

uint8_t *ser_int(int64_t v) {
    uint8_t b[8];
    uint8_t tag = ser_int_tag(v);
    size_t n = int_bytes(tag, v, b);
    return ser_new(tag, b, n);
}

// The closing NUL is part of the payload: "ab" is stored with size 3 and "" with size 1. A null
// text gets size 0, which des_str reads back as null.
uint8_t *ser_str(const char *text) { return ser_new(SER_STR, text, text ? strlen(text) + 1 : 0); }

// A zero length is turned into null data, so an empty blob has the same bytes whatever pointer
// came with it.
uint8_t *ser_blob(const void *data, size_t len) { return ser_new(SER_BLOB, len ? data : nullptr, len); }
uint8_t *ser_object(void) { return ser_new(SER_OBJECT, nullptr, 0); }
uint8_t *ser_array(void) { return ser_new(SER_ARRAY, nullptr, 0); }

// ---- appending ----------------------------------------------------------------------------------

// Appends to the container at *c: for objects first the key string element, then the value
// element of ser_new's form. The value's address, or NULL with the container unchanged.
static uint8_t *append(uint8_t **c, bool object, const char *key, uint8_t tag, const void *data, size_t len) {
    if (!c || !*c) return nullptr;
    uint8_t *p = *c;
    if (p[0] != (object ? SER_OBJECT : SER_ARRAY)) return nullptr;
    if (object && !key) return nullptr;
    // Sizes before the append: P payload bytes, N elements and a header of H bytes. An object's N
    // counts pairs, since a key and its value raise it by one.
    const uint32_t P = ser_size_get(p), N = ser_count_get(p);
    const size_t H = ser_header_size(p[0], P, N);
    const size_t klen = key ? strlen(key) + 1 : 0;
    if (klen > SER_MAX_FIELD) return nullptr;
    const size_t k = object ? ser_total_size(SER_STR, (uint32_t)klen, 0) : 0;
    const size_t v = new_size(tag, data, len);
    if (!v) return nullptr;
    // Added in 64 bits so the sum cannot wrap before it is compared. All refusals happen before
    // the block is touched.
    if ((uint64_t)P + k + v > SER_MAX_FIELD || N >= SER_MAX_FIELD) return nullptr;
    const uint32_t P2 = (uint32_t)(P + k + v), N2 = N + 1;
    const size_t H2 = ser_header_size(p[0], P2, N2);

    // A source inside the block may move with it: copy it out first.
    std::vector<uint8_t> copy;
    const uint8_t *src = static_cast<const uint8_t *>(data);
    // The range covers the block's whole rounded capacity. A source in it occurs when, for
    // example, a container's own child is appended to it again.
    const uintptr_t lo = (uintptr_t)p, hi = lo + blocks_for(H + P);
    if (src && (uintptr_t)src >= lo && (uintptr_t)src < hi) {
        const size_t n = tag_class(tag) < 5 ? SER_STORAGE_SIZES[tag_class(tag)] - 1u : len;
        copy.assign(src, src + n);
        src = copy.data();
    }

    // The old address is forgotten before the block may move, and the new one afterwards, since a
    // cache could still hold it from an earlier element.
    drop_caches_of(p);
    if (ser_realloc(c, H2 + P2) != 0) return nullptr;
    p = *c;
    drop_caches_of(p);
    // The payload must move before the fields are written, or wider fields would overwrite its
    // first bytes. Take an object with 127 payload bytes: adding key "id" (5 bytes) and a
    // SER_UINT8 value (2) gives 134, so the size field grows from one byte to four and the header
    // from 3 to 6.
    if (H2 > H) memmove(p + H2, p + H, P);
    ser_size_set(p, P2);
    ser_count_set(p, N2);
    size_t pos = H2 + P;
    if (object) pos += ser_new_buf(p + pos, SER_STR, key, klen);
    ser_new_buf(p + pos, tag, src, len);
    // Points into the container, so it holds until a later append moves the block.
    return p + pos;
}

// Existing keys are not searched: setting a key that is already present adds a second pair and
// leaves the first in place.
uint8_t *ser_object_set(uint8_t **object, const char *key, uint8_t tag, const void *data, size_t len) {
    return append(object, true, key, tag, data, len);
}

uint8_t *ser_array_push(uint8_t **array, uint8_t tag, const void *data, size_t len) {
    return append(array, false, nullptr, tag, data, len);
}

uint8_t *ser_object_str(uint8_t **o, const char *key, const char *text) {
    return ser_object_set(o, key, SER_STR, text, text ? strlen(text) + 1 : 0);
}
uint8_t *ser_object_blob(uint8_t **o, const char *key, const void *data, size_t len) {
    return ser_object_set(o, key, SER_BLOB, len ? data : nullptr, len);
}
uint8_t *ser_object_null(uint8_t **o, const char *key) { return ser_object_set(o, key, SER_NULL, nullptr, 0); }
uint8_t *ser_object_bool(uint8_t **o, const char *key, int value) {
    return ser_object_set(o, key, value ? SER_TRUE : SER_FALSE, nullptr, 0);
}
uint8_t *ser_object_int(uint8_t **o, const char *key, int64_t v) {
    uint8_t b[8];
    uint8_t tag = ser_int_tag(v);
    size_t n = int_bytes(tag, v, b);
    return ser_object_set(o, key, tag, b, n);
}
// Takes a whole container, which is copied with its header; the nested copy does not depend on the
// source afterwards.
uint8_t *ser_object_object(uint8_t **o, const char *key, const uint8_t *element) {
    if (!element) return nullptr;
    return ser_object_set(o, key, element[0], element, ser_size(element));
}
uint8_t *ser_object_array(uint8_t **o, const char *key, const uint8_t *element) {
    return ser_object_object(o, key, element);
}

uint8_t *ser_array_str(uint8_t **a, const char *text) {
    return ser_array_push(a, SER_STR, text, text ? strlen(text) + 1 : 0);
}
// Stores exactly size bytes and adds no NUL. Text stored without one is read back with des_strsz,
// as des_str would return null.
uint8_t *ser_array_strsz(uint8_t **a, const char *text, size_t size) {
    return ser_array_push(a, SER_STR, size ? text : nullptr, text ? size : 0);
}
uint8_t *ser_array_blob(uint8_t **a, const void *data, size_t len) {
    return ser_array_push(a, SER_BLOB, len ? data : nullptr, len);
}
uint8_t *ser_array_null(uint8_t **a) { return ser_array_push(a, SER_NULL, nullptr, 0); }
uint8_t *ser_array_bool(uint8_t **a, int value) { return ser_array_push(a, value ? SER_TRUE : SER_FALSE, nullptr, 0); }
uint8_t *ser_array_int(uint8_t **a, int64_t v) {
    uint8_t b[8];
    uint8_t tag = ser_int_tag(v);
    size_t n = int_bytes(tag, v, b);
    return ser_array_push(a, tag, b, n);
}
uint8_t *ser_array_object(uint8_t **a, const uint8_t *element) {
    if (!element) return nullptr;
    return ser_array_push(a, element[0], element, ser_size(element));
}
uint8_t *ser_array_array(uint8_t **a, const uint8_t *element) { return ser_array_object(a, element); }

// Generates the object and array forms together. Unlike the _int functions, these keep the tag of
// the named type even for small values.
#define SER_APPEND_FIXED(kind, type, tag, put, width)                  \
    uint8_t *ser_object_##kind(uint8_t **o, const char *key, type v) { \
        uint8_t b[8];                                                  \
        put(b, v);                                                     \
        return ser_object_set(o, key, tag, b, width);                  \
    }                                                                  \
    uint8_t *ser_array_##kind(uint8_t **a, type v) {                   \
        uint8_t b[8];                                                  \
        put(b, v);                                                     \
        return ser_array_push(a, tag, b, width);                       \
    }
SER_APPEND_FIXED(dbl, double, SER_DBL, ser_buf_dbl, 8)
SER_APPEND_FIXED(flt, float, SER_FLT, ser_buf_flt, 4)
SER_APPEND_FIXED(int64, int64_t, SER_INT64, ser_buf_int64, 8)
SER_APPEND_FIXED(int32, int32_t, SER_INT32, ser_buf_int32, 4)
SER_APPEND_FIXED(int16, int16_t, SER_INT16, ser_buf_int16, 2)
SER_APPEND_FIXED(int8, int8_t, SER_INT8, ser_buf_int8, 1)
SER_APPEND_FIXED(uint64, uint64_t, SER_UINT64, ser_buf_uint64, 8)
SER_APPEND_FIXED(uint32, uint32_t, SER_UINT32, ser_buf_uint32, 4)
SER_APPEND_FIXED(uint16, uint16_t, SER_UINT16, ser_buf_uint16, 2)
SER_APPEND_FIXED(uint8, uint8_t, SER_UINT8, ser_buf_uint8, 1)
#undef SER_APPEND_FIXED

// ---- readers of single elements -------------------------------------------------------------

int des_bool(const uint8_t *p, size_t avail) { return p && avail >= 1 && p[0] == SER_TRUE ? 1 : 0; }

// The tag must match exactly; there is no conversion. A 5 written by ser_int is a SER_UINT8, so
// des_int32 returns 0 for it. That 0 cannot be told from a stored zero.
#define DES_FIXED(name, type, tag, get) \
    type name(const uint8_t *p, size_t avail) { return ser_valid(p, tag, avail) ? get(p + 1) : 0; }
DES_FIXED(des_uint8, uint8_t, SER_UINT8, des_buf_uint8)
DES_FIXED(des_uint16, uint16_t, SER_UINT16, des_buf_uint16)
DES_FIXED(des_uint32, uint32_t, SER_UINT32, des_buf_uint32)
DES_FIXED(des_uint64, uint64_t, SER_UINT64, des_buf_uint64)
DES_FIXED(des_int8, int8_t, SER_INT8, des_buf_int8)
DES_FIXED(des_int16, int16_t, SER_INT16, des_buf_int16)
DES_FIXED(des_int32, int32_t, SER_INT32, des_buf_int32)
DES_FIXED(des_int64, int64_t, SER_INT64, des_buf_int64)
DES_FIXED(des_flt, float, SER_FLT, des_buf_flt)
DES_FIXED(des_dbl, double, SER_DBL, des_buf_dbl)
#undef DES_FIXED

const char *des_strsz(const uint8_t *p, size_t avail, size_t *size) {
    if (size) *size = 0;
    elem_shape s;
    if (!shape_of(p, SER_STR, avail, &s) || s.size == 0) return nullptr;
    if (size) *size = s.size;
    return reinterpret_cast<const char *>(p + s.header);
}

const char *des_str(const uint8_t *p, size_t avail) {
    size_t n = 0;
    const char *t = des_strsz(p, avail, &n);
    // The last payload byte must be NUL, so string functions stop inside the element. An earlier
    // NUL is accepted and simply shortens the text the caller sees.
    return t && t[n - 1] == 0 ? t : nullptr;
}

const uint8_t *des_blob(const uint8_t *p, size_t avail, size_t *size) {
    if (size) *size = 0;
    elem_shape s;
    if (!shape_of(p, SER_BLOB, avail, &s) || s.size == 0) return nullptr;
    if (size) *size = s.size;
    return p + s.header;
}

// Also restarts keyed lookups at the first pair. Call it when a buffer is filled again: new
// content with the same address and size would otherwise be searched from the old offset.
const uint8_t *des_object(const uint8_t *p, size_t avail) {
    drop_object_cache();
    return ser_valid(p, SER_OBJECT, avail) ? p : nullptr;
}

// Restarts indexed lookups in the same way, from element 0.
const uint8_t *des_array(const uint8_t *p, size_t avail) {
    drop_array_cache();
    return ser_valid(p, SER_ARRAY, avail) ? p : nullptr;
}

// ---- lookups --------------------------------------------------------------------------------

// Whether the string element at k (validated) holds exactly the key and its NUL.
static bool key_equals(const uint8_t *k, const elem_shape &ks, const char *key, size_t klen) {
    // The stored size includes the NUL, so key "ab" matches size 3 and nothing else; a longer key
    // with the same beginning fails here.
    if (ks.size != klen + 1) return false;
    const uint8_t *t = k + ks.header;
    return t[klen] == 0 && memcmp(t, key, klen) == 0;
}

// Searches in a ring from the remembered position, so reading keys in stored order examines one
// pair per call. With pairs a, b, c and b just found, a lookup of a examines c, reaches the end,
// and then starts again at a.
const uint8_t *des_object_object(const uint8_t *object, size_t avail, const char *key) {
    elem_shape os;
    if (!key || !shape_of(object, SER_OBJECT, avail, &os)) return nullptr;
    const size_t klen = strlen(key);
    size_t wrap = 0;
    // The remembered offset is used if address and size match and it lies within the payload;
    // otherwise the search starts at the first pair.
    if (ser_last_object_pointer != object || ser_last_object_size != os.whole || ser_last_object_offset < os.header ||
        ser_last_object_offset > os.whole) {
        ser_last_object_pointer = object;
        ser_last_object_size = os.whole;
        ser_last_object_offset = os.header;
    } else {
        // Where the first pass starts and so where the second must end. Zero means the first pass
        // covers everything.
        wrap = ser_last_object_offset;
    }
    size_t pos = ser_last_object_offset, end = os.whole;
    for (int pass = 0; pass < 2; pass++) {
        while (pos < end) {
            elem_shape ks, vs;
            if (!shape_of(object + pos, SER_STR, end - pos, &ks)) goto invalid;
            const size_t vpos = pos + ks.whole;
            if (!shape_any(object + vpos, end - vpos, &vs)) goto invalid;
            const bool match = key_equals(object + pos, ks, key, klen);
            pos = vpos + vs.whole;
            // Moves on after mismatches too. A failed full scan leaves it at the end of the
            // object, so the next lookup skips the first pass and scans from the header in the
            // second.
            ser_last_object_offset = pos;
            if (match) return object + vpos;
        }
        // Nothing is left to search: the pass started at the first pair, or this was already the
        // second one.
        if (wrap == 0 || wrap == os.header) return nullptr;
        pos = os.header;
        end = wrap;
        wrap = 0;
    }
    return nullptr;
invalid:
    // A malformed pair makes the remembered position useless, so the next lookup starts from the
    // header.
    drop_object_cache();
    return nullptr;
}

// Elements vary in size, so an index is reached by stepping from the nearest usable start. After
// index 4 is returned, the cache stands at 5: asking for 5 takes one step, while asking for 3
// starts again at 0.
const uint8_t *des_array_object(const uint8_t *array, size_t avail, uint32_t index) {
    elem_shape as;
    if (!shape_of(array, SER_ARRAY, avail, &as) || index >= as.count) return nullptr;
    if (ser_last_array_pointer != array || ser_last_array_size != as.whole || ser_last_array_index > index ||
        ser_last_array_index >= as.count || ser_last_array_offset < as.header || ser_last_array_offset > as.whole) {
        ser_last_array_pointer = array;
        ser_last_array_size = as.whole;
        ser_last_array_offset = as.header;
        ser_last_array_index = 0;
    }
    size_t pos = ser_last_array_offset;
    uint32_t i = ser_last_array_index;
    while (pos < as.whole) {
        elem_shape es;
        // Leaving the loop, here or by running out of bytes before the index is reached, means the
        // contents do not bear out the count field; the result is null and the cache is cleared.
        if (!shape_any(array + pos, as.whole - pos, &es)) break;
        if (i == index) {
            ser_last_array_offset = pos + es.whole;
            ser_last_array_index = i + 1;
            return array + pos;
        }
        pos += es.whole;
        i++;
    }
    drop_array_cache();
    return nullptr;
}

// The element found and its own size as the bytes available (0 when none).
static size_t found_size(const uint8_t *e) { return e ? ser_size(e) : 0; }

// Each pair of functions finds the element, then reads it with its own size as the limit. A
// missing element arrives as null with size 0, so the reader returns its usual 0 or null, the same
// as for a wrong type.
#define DES_LOOKUP(kind, type)                                                     \
    type des_object_##kind(const uint8_t *object, size_t avail, const char *key) { \
        const uint8_t *e = des_object_object(object, avail, key);                  \
        return des_##kind(e, found_size(e));                                       \
    }                                                                              \
    type des_array_##kind(const uint8_t *array, size_t avail, uint32_t index) {    \
        const uint8_t *e = des_array_object(array, avail, index);                  \
        return des_##kind(e, found_size(e));                                       \
    }
DES_LOOKUP(str, const char *)
DES_LOOKUP(dbl, double)
DES_LOOKUP(flt, float)
DES_LOOKUP(int64, int64_t)
DES_LOOKUP(int32, int32_t)
DES_LOOKUP(int16, int16_t)
DES_LOOKUP(int8, int8_t)
DES_LOOKUP(uint64, uint64_t)
DES_LOOKUP(uint32, uint32_t)
DES_LOOKUP(uint16, uint16_t)
DES_LOOKUP(uint8, uint8_t)
DES_LOOKUP(bool, int)
#undef DES_LOOKUP

const uint8_t *des_object_blob(const uint8_t *object, size_t avail, const char *key, size_t *size) {
    const uint8_t *e = des_object_object(object, avail, key);
    return des_blob(e, found_size(e), size);
}

const uint8_t *des_array_blob(const uint8_t *array, size_t avail, uint32_t index, size_t *size) {
    const uint8_t *e = des_array_object(array, avail, index);
    return des_blob(e, found_size(e), size);
}

const char *des_array_strsz(const uint8_t *array, size_t avail, uint32_t index, size_t *size) {
    const uint8_t *e = des_array_object(array, avail, index);
    return des_strsz(e, found_size(e), size);
}

// ---- iteration --------------------------------------------------------------------------------

const uint8_t *des_object_iter(const uint8_t *object, size_t avail, size_t *cursor, const char **key) {
    if (key) *key = nullptr;
    elem_shape os, ks, vs;
    if (!cursor || !shape_of(object, SER_OBJECT, avail, &os)) return nullptr;
    // No element can start at offset 0, because the header is at least three bytes, so 0 serves as
    // the start mark. The position lives with the caller, so iterating does not disturb the lookup
    // caches.
    size_t pos = *cursor == 0 ? os.header : *cursor;
    if (pos < os.header || pos >= os.whole) return nullptr;
    if (!shape_of(object + pos, SER_STR, os.whole - pos, &ks)) return nullptr;
    const char *text = nullptr;
    // An empty key element gives a null key along with a valid value. A key that does not end in
    // NUL stops the iteration.
    if (ks.size) {
        text = reinterpret_cast<const char *>(object + pos + ks.header);
        if (text[ks.size - 1] != 0) return nullptr;
    }
    const size_t vpos = pos + ks.whole;
    if (!shape_any(object + vpos, os.whole - vpos, &vs)) return nullptr;
    *cursor = vpos + vs.whole;
    if (key) *key = text;
    return object + vpos;
}

// The caller sets the cursor to 0 before the first call and leaves it alone after that. It moves
// when an element is returned and stays put on a null result.
const uint8_t *des_array_iter(const uint8_t *array, size_t avail, size_t *cursor) {
    elem_shape as, es;
    if (!cursor || !shape_of(array, SER_ARRAY, avail, &as)) return nullptr;
    size_t pos = *cursor == 0 ? as.header : *cursor;
    if (pos < as.header || pos >= as.whole) return nullptr;
    if (!shape_any(array + pos, as.whole - pos, &es)) return nullptr;
    *cursor = pos + es.whole;
    return array + pos;
}

int des_enum_object(const uint8_t *object, size_t avail, int (*fn)(const char *key, const uint8_t *value)) {
    if (!fn) return 0;
    size_t cursor = 0;
    const char *key = nullptr;
    // A non-zero result from fn stops the walk and is returned. Zero means the walk ended, either
    // at the last pair or at one that does not validate. fn must not append to this object, as
    // that could move the block under the walk.
    while (const uint8_t *v = des_object_iter(object, avail, &cursor, &key))
        if (int r = fn(key, v)) return r;
    return 0;
}

int des_enum_array(const uint8_t *array, size_t avail, int (*fn)(uint32_t index, const uint8_t *element)) {
    if (!fn) return 0;
    size_t cursor = 0;
    // Numbers the elements by counting the ones visited, so the count field plays no part.
    uint32_t i = 0;
    while (const uint8_t *e = des_array_iter(array, avail, &cursor))
        if (int r = fn(i++, e)) return r;
    return 0;
}

// ---- plain big-endian numbers -----------------------------------------------------------------

void ser_buf_uint64(void *buf, uint64_t v) { htonllb(buf, v); }
void ser_buf_int64(void *buf, int64_t v) { htonllb(buf, (uint64_t)v); }
void ser_buf_dbl(void *buf, double v) { htondb(buf, v); }
// Writes six bytes, the upper 16 bits and then the lower 32, so 0x123456789ABC goes out as 0x1234
// and 0x56789ABC. Bits above the 48th are dropped.
void ser_buf_uint48(void *buf, uint64_t v) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    htonsb(p, (uint16_t)(v >> 32));
    htonlb(p + 2, (uint32_t)v);
}
void ser_buf_int48(void *buf, int64_t v) { ser_buf_uint48(buf, (uint64_t)v); }
void ser_buf_uint32(void *buf, uint32_t v) { htonlb(buf, v); }
void ser_buf_int32(void *buf, int32_t v) { htonlb(buf, (uint32_t)v); }
void ser_buf_flt(void *buf, float v) { htonfb(buf, v); }
void ser_buf_uint16(void *buf, uint16_t v) { htonsb(buf, v); }
void ser_buf_int16(void *buf, int16_t v) { htonsb(buf, (uint16_t)v); }
void ser_buf_uint8(void *buf, uint8_t v) { *static_cast<uint8_t *>(buf) = v; }
void ser_buf_int8(void *buf, int8_t v) { *static_cast<uint8_t *>(buf) = (uint8_t)v; }

uint64_t des_buf_uint64(const void *buf) { return ntohllb(buf); }
uint64_t des_buf_uint48(const void *buf) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    return ((uint64_t)ntohsb(p) << 32) | ntohlb(p + 2);
}
uint32_t des_buf_uint32(const void *buf) { return ntohlb(buf); }
uint16_t des_buf_uint16(const void *buf) { return ntohsb(buf); }
uint8_t des_buf_uint8(const void *buf) { return *static_cast<const uint8_t *>(buf); }
double des_buf_dbl(const void *buf) { return ntohdb(buf); }
float des_buf_flt(const void *buf) { return ntohfb(buf); }
int64_t des_buf_int64(const void *buf) { return (int64_t)des_buf_uint64(buf); }
int64_t des_buf_int48(const void *buf) {
    uint64_t v = des_buf_uint48(buf);
    // Bit 47 is the sign of a 48-bit number; copying it into the upper 16 bits turns FF FF FF FF
    // FF FF into -1 and not 281474976710655.
    if (v & 0x800000000000ull) v |= 0xFFFF000000000000ull;
    return (int64_t)v;
}
int32_t des_buf_int32(const void *buf) { return (int32_t)des_buf_uint32(buf); }
int16_t des_buf_int16(const void *buf) { return (int16_t)des_buf_uint16(buf); }
int8_t des_buf_int8(const void *buf) { return (int8_t)des_buf_uint8(buf); }

// Reverses the bytes whatever the host's own order. Going through tmp lets dst and src be the same
// place; n may be at most 8.
static void copy_reversed(void *dst, const void *src, size_t n) {
    uint8_t tmp[8];
    memcpy(tmp, src, n);
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (size_t i = 0; i < n; i++) d[i] = tmp[n - 1 - i];
}

void ser_copy_16(void *dst, const void *src) { copy_reversed(dst, src, 2); }
void ser_copy_32(void *dst, const void *src) { copy_reversed(dst, src, 4); }
void ser_copy_64(void *dst, const void *src) { copy_reversed(dst, src, 8); }
