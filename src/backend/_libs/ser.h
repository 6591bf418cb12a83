// ser: a compact, self-describing binary encoding of JSON-like values.
//
// An element starts with a tag byte; its class is tag >> 5. Null and booleans are the tag alone,
// numbers follow the tag with their fixed-width big-endian bytes, strings and blobs carry a size
// field, arrays and objects a size field (bytes of all members) and a count field. A size or
// count below 128 is one byte; otherwise four bytes, big-endian, with the top bit set (so at most
// 2^31 - 1).
//
//   0x00 null / false   0x01 true
//   0x20 uint8   0x21 int8   0x40 uint16  0x41 int16   0x60 uint32  0x61 int32  0x62 float
//   0x80 uint64  0x81 int64  0x82 double
//   0xA0 string: size (text length + 1, 0 for no text), the text and its NUL
//   0xC0 blob:   size, the bytes
//   0xE0 array:  size, count, the elements
//   0xE2 object: size, count, per member a string element (the key) and the value element
//
// Writers (ser_) build an element in one malloc'd block whose capacity is a whole multiple of
// 256 bytes; the appending functions take the address of the container pointer, because the
// block may move when it grows. They return NULL (container unchanged) when memory runs out or a
// size would pass 2^31 - 1. Free elements with ser_free.
//
// Readers (des_) take the element and the number of bytes available from it and validate before
// they read: a truncated, mistagged or hostile buffer gives 0 or NULL, never a read outside the
// bytes available. Texts are returned only when their NUL lies inside the element. Keys match
// whole (a wanted "id" does not match a member "idx").
//
// Lookups by key and by index keep a one-entry cache per kind (process-wide, for one thread): the
// container last searched and the offset just after the value found last, so a walk over the
// members in order costs one step each. The cache is dropped when its container is validated
// again (des_object, des_array), appended to or freed, or when a lookup meets a different size.
#pragma once

#include <cstddef>
#include <cstdint>

#define SER_NULL 0x00
#define SER_FALSE 0x00
#define SER_TRUE 0x01
#define SER_UINT8 0x20
#define SER_INT8 0x21
#define SER_UINT16 0x40
#define SER_INT16 0x41
#define SER_UINT32 0x60
#define SER_INT32 0x61
#define SER_FLT 0x62
#define SER_UINT64 0x80
#define SER_INT64 0x81
#define SER_DBL 0x82
#define SER_STR 0xA0
#define SER_BLOB 0xC0
#define SER_ARRAY 0xE0
#define SER_OBJECT 0xE2

// Allocation unit of written elements.
#define SER_BLOCK 256
// Largest size or count field.
#define SER_MAX_FIELD 0x7FFFFFFFu

// Per class: the whole size of a fixed element (classes 0-4), the smallest one (classes 5-7).
extern const uint8_t SER_STORAGE_SIZES[8];

// Lookup caches: container, its whole size, the offset just after the element found last, and
// for arrays that element's index + 1. A NULL pointer or offset 0 means no cache.
extern const uint8_t *ser_last_object_pointer;
extern size_t ser_last_object_size;
extern size_t ser_last_object_offset;
extern const uint8_t *ser_last_array_pointer;
extern size_t ser_last_array_size;
extern size_t ser_last_array_offset;
extern uint32_t ser_last_array_index;

// ---- writers of single elements -----------------------------------------------------------

// General form: for classes 0-4 the value bytes (big-endian, as many as the kind holds; missing
// ones are zero), for strings and blobs len bytes of data (NULL data: size 0), for arrays and
// objects a byte copy of the whole element at data (len bytes, which must be one valid element),
// or an empty container when data is NULL. NULL when memory runs out or the data is refused.
uint8_t *ser_new(uint8_t tag, const void *data, size_t len);
uint8_t *ser_null(void);
uint8_t *ser_bool(int value);  // any non-zero value is true
uint8_t *ser_uint8(uint8_t v);
uint8_t *ser_uint16(uint16_t v);
uint8_t *ser_uint32(uint32_t v);
uint8_t *ser_uint64(uint64_t v);
uint8_t *ser_int8(int8_t v);
uint8_t *ser_int16(int16_t v);
uint8_t *ser_int32(int32_t v);
uint8_t *ser_int64(int64_t v);
uint8_t *ser_flt(float v);
uint8_t *ser_dbl(double v);
// The smallest tag for the value: 0..255 uint8, ..65535 uint16, ..4294967295 uint32,
// -127..-1 int8, -32767..-128 int16, -2147483647..-32768 int32, everything else int64.
uint8_t *ser_int(int64_t v);
uint8_t ser_int_tag(int64_t v);
uint8_t *ser_str(const char *text);  // NULL: size 0
uint8_t *ser_blob(const void *data, size_t len);
uint8_t *ser_object(void);
uint8_t *ser_array(void);
// Frees an element and drops a lookup cache that points at it. NULL is ignored.
void ser_free(uint8_t *element);

// ---- appending to containers ----------------------------------------------------------------
//
// Each returns the address of the value just written inside the container (valid until the
// next append or ser_free), NULL when nothing was appended: a NULL or non-container container,
// a NULL key, no memory, or a size past the limit. The container must come from this module's
// writers (its block is sized in whole 256-byte units).

uint8_t *ser_object_set(uint8_t **object, const char *key, uint8_t tag, const void *data, size_t len);
uint8_t *ser_object_str(uint8_t **object, const char *key, const char *text);
uint8_t *ser_object_blob(uint8_t **object, const char *key, const void *data, size_t len);
uint8_t *ser_object_dbl(uint8_t **object, const char *key, double v);
uint8_t *ser_object_flt(uint8_t **object, const char *key, float v);
uint8_t *ser_object_int64(uint8_t **object, const char *key, int64_t v);
uint8_t *ser_object_int32(uint8_t **object, const char *key, int32_t v);
uint8_t *ser_object_int16(uint8_t **object, const char *key, int16_t v);
uint8_t *ser_object_int8(uint8_t **object, const char *key, int8_t v);
uint8_t *ser_object_uint64(uint8_t **object, const char *key, uint64_t v);
uint8_t *ser_object_uint32(uint8_t **object, const char *key, uint32_t v);
uint8_t *ser_object_uint16(uint8_t **object, const char *key, uint16_t v);
uint8_t *ser_object_uint8(uint8_t **object, const char *key, uint8_t v);
uint8_t *ser_object_null(uint8_t **object, const char *key);
uint8_t *ser_object_bool(uint8_t **object, const char *key, int value);
uint8_t *ser_object_int(uint8_t **object, const char *key, int64_t v);
// A member holding a byte copy of an existing element (which may lie inside the container).
uint8_t *ser_object_object(uint8_t **object, const char *key, const uint8_t *element);
uint8_t *ser_object_array(uint8_t **object, const char *key, const uint8_t *element);

uint8_t *ser_array_push(uint8_t **array, uint8_t tag, const void *data, size_t len);
uint8_t *ser_array_str(uint8_t **array, const char *text);
// A string element of exactly size bytes of text (nothing added; NULL text: size 0).
uint8_t *ser_array_strsz(uint8_t **array, const char *text, size_t size);
uint8_t *ser_array_blob(uint8_t **array, const void *data, size_t len);
uint8_t *ser_array_dbl(uint8_t **array, double v);
uint8_t *ser_array_flt(uint8_t **array, float v);
uint8_t *ser_array_int64(uint8_t **array, int64_t v);
uint8_t *ser_array_int32(uint8_t **array, int32_t v);
uint8_t *ser_array_int16(uint8_t **array, int16_t v);
uint8_t *ser_array_int8(uint8_t **array, int8_t v);
uint8_t *ser_array_uint64(uint8_t **array, uint64_t v);
uint8_t *ser_array_uint32(uint8_t **array, uint32_t v);
uint8_t *ser_array_uint16(uint8_t **array, uint16_t v);
uint8_t *ser_array_uint8(uint8_t **array, uint8_t v);
uint8_t *ser_array_int(uint8_t **array, int64_t v);
uint8_t *ser_array_bool(uint8_t **array, int value);
uint8_t *ser_array_null(uint8_t **array);
uint8_t *ser_array_object(uint8_t **array, const uint8_t *element);
uint8_t *ser_array_array(uint8_t **array, const uint8_t *element);

// ---- readers of single elements (element, bytes available) ----------------------------------

// 1 when at least one byte is available and the tag is 0x01, else 0.
int des_bool(const uint8_t *p, size_t avail);
uint8_t des_uint8(const uint8_t *p, size_t avail);
uint16_t des_uint16(const uint8_t *p, size_t avail);
uint32_t des_uint32(const uint8_t *p, size_t avail);
uint64_t des_uint64(const uint8_t *p, size_t avail);
int8_t des_int8(const uint8_t *p, size_t avail);
int16_t des_int16(const uint8_t *p, size_t avail);
int32_t des_int32(const uint8_t *p, size_t avail);
int64_t des_int64(const uint8_t *p, size_t avail);
float des_flt(const uint8_t *p, size_t avail);
double des_dbl(const uint8_t *p, size_t avail);
// The text inside the element; NULL for size 0 and when its last byte is not the NUL.
const char *des_str(const uint8_t *p, size_t avail);
// The bytes of a string (its size counts a NUL it holds) or a blob, and their number through
// size (set to 0 first; may be NULL); NULL for size 0.
const char *des_strsz(const uint8_t *p, size_t avail, size_t *size);
const uint8_t *des_blob(const uint8_t *p, size_t avail, size_t *size);
// The element itself when it is a valid object / array (that kind's cache is dropped), else NULL.
const uint8_t *des_object(const uint8_t *p, size_t avail);
const uint8_t *des_array(const uint8_t *p, size_t avail);

// ---- lookups and iteration (container, bytes available, ...) ---------------------------------

// The value of the member whose key is exactly key; NULL when none (or for a NULL key).
const uint8_t *des_object_object(const uint8_t *object, size_t avail, const char *key);
// The element at the 0-based index; NULL when the index is not below the count.
const uint8_t *des_array_object(const uint8_t *array, size_t avail, uint32_t index);

// The typed readers applied to the element found, with its own size as the bytes available.
const char *des_object_str(const uint8_t *object, size_t avail, const char *key);
const uint8_t *des_object_blob(const uint8_t *object, size_t avail, const char *key, size_t *size);
double des_object_dbl(const uint8_t *object, size_t avail, const char *key);
float des_object_flt(const uint8_t *object, size_t avail, const char *key);
int64_t des_object_int64(const uint8_t *object, size_t avail, const char *key);
int32_t des_object_int32(const uint8_t *object, size_t avail, const char *key);
int16_t des_object_int16(const uint8_t *object, size_t avail, const char *key);
int8_t des_object_int8(const uint8_t *object, size_t avail, const char *key);
uint64_t des_object_uint64(const uint8_t *object, size_t avail, const char *key);
uint32_t des_object_uint32(const uint8_t *object, size_t avail, const char *key);
uint16_t des_object_uint16(const uint8_t *object, size_t avail, const char *key);
uint8_t des_object_uint8(const uint8_t *object, size_t avail, const char *key);
int des_object_bool(const uint8_t *object, size_t avail, const char *key);

const char *des_array_str(const uint8_t *array, size_t avail, uint32_t index);
const char *des_array_strsz(const uint8_t *array, size_t avail, uint32_t index, size_t *size);
const uint8_t *des_array_blob(const uint8_t *array, size_t avail, uint32_t index, size_t *size);
double des_array_dbl(const uint8_t *array, size_t avail, uint32_t index);
float des_array_flt(const uint8_t *array, size_t avail, uint32_t index);
int64_t des_array_int64(const uint8_t *array, size_t avail, uint32_t index);
int32_t des_array_int32(const uint8_t *array, size_t avail, uint32_t index);
int16_t des_array_int16(const uint8_t *array, size_t avail, uint32_t index);
int8_t des_array_int8(const uint8_t *array, size_t avail, uint32_t index);
uint64_t des_array_uint64(const uint8_t *array, size_t avail, uint32_t index);
uint32_t des_array_uint32(const uint8_t *array, size_t avail, uint32_t index);
uint16_t des_array_uint16(const uint8_t *array, size_t avail, uint32_t index);
uint8_t des_array_uint8(const uint8_t *array, size_t avail, uint32_t index);
int des_array_bool(const uint8_t *array, size_t avail, uint32_t index);

// The next member's value and, through key (may be NULL), its key text (NULL for a key of size
// 0); *cursor (0 to begin) is advanced past the member. NULL at the end or at an invalid member.
const uint8_t *des_object_iter(const uint8_t *object, size_t avail, size_t *cursor, const char **key);
// The next element.
const uint8_t *des_array_iter(const uint8_t *array, size_t avail, size_t *cursor);
// Calls fn for each member / element until it returns non-zero; returns that value, or 0 (also
// for an invalid container).
int des_enum_object(const uint8_t *object, size_t avail, int (*fn)(const char *key, const uint8_t *value));
int des_enum_array(const uint8_t *array, size_t avail, int (*fn)(uint32_t index, const uint8_t *element));

// ---- plain big-endian numbers in buffers (no tags) -------------------------------------------

void ser_buf_uint64(void *buf, uint64_t v);
void ser_buf_int64(void *buf, int64_t v);
void ser_buf_dbl(void *buf, double v);
void ser_buf_uint48(void *buf, uint64_t v);  // the low 48 bits, high 16 bits first
void ser_buf_int48(void *buf, int64_t v);
void ser_buf_uint32(void *buf, uint32_t v);
void ser_buf_int32(void *buf, int32_t v);
void ser_buf_flt(void *buf, float v);
void ser_buf_uint16(void *buf, uint16_t v);
void ser_buf_int16(void *buf, int16_t v);
void ser_buf_uint8(void *buf, uint8_t v);
void ser_buf_int8(void *buf, int8_t v);
uint64_t des_buf_uint64(const void *buf);
uint64_t des_buf_uint48(const void *buf);
uint32_t des_buf_uint32(const void *buf);
uint16_t des_buf_uint16(const void *buf);
uint8_t des_buf_uint8(const void *buf);
double des_buf_dbl(const void *buf);
float des_buf_flt(const void *buf);
int64_t des_buf_int64(const void *buf);
int64_t des_buf_int48(const void *buf);  // sign-extended from bit 47
int32_t des_buf_int32(const void *buf);
int16_t des_buf_int16(const void *buf);
int8_t des_buf_int8(const void *buf);
// Copy 2, 4 or 8 bytes in reversed order.
void ser_copy_16(void *dst, const void *src);
void ser_copy_32(void *dst, const void *src);
void ser_copy_64(void *dst, const void *src);

// ---- element accessors -------------------------------------------------------------------------
//
// These read the header without a length: use them on elements this module wrote or a reader
// validated.

uint8_t ser_type(const uint8_t *p);         // the tag; 0 for NULL
const uint8_t *ser_data(const uint8_t *p);  // the element itself
size_t ser_size(const uint8_t *p);          // whole size; 0 for NULL
uint32_t ser_count(const uint8_t *p);       // count field of a container, else 0
uint32_t ser_size_get(const uint8_t *p);    // size field of a string, blob or container, else 0
uint32_t ser_count_get(const uint8_t *p);
size_t ser_size_header(const uint8_t *p);  // header bytes of the element
// Header and whole size of an element of that tag, size and count.
size_t ser_header_size(uint8_t tag, uint32_t size, uint32_t count);
size_t ser_total_size(uint8_t tag, uint32_t size, uint32_t count);
// Write the size field at p + 1 / the count field after it, each in its 1- or 4-byte form (the
// caller has made room for that form).
void ser_size_set(uint8_t *p, uint32_t size);
void ser_count_set(uint8_t *p, uint32_t count);
// Grows the block of *p to hold need bytes (whole 256-byte blocks): 0, or -1 with *p unchanged.
int ser_realloc(uint8_t **p, size_t need);
// Writes an element of ser_new's form at dst (room for ser_total_size bytes); returns its size.
size_t ser_new_buf(uint8_t *dst, uint8_t tag, const void *data, size_t len);
// 1 when p holds a valid element with exactly this tag within avail bytes: header complete,
// the whole element inside avail. Classes 0-4 accept 0x00, 0x01, 0x02 and 0x20..0x9F.
int ser_valid(const uint8_t *p, uint8_t tag, size_t avail);
