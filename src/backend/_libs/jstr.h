// jstr: growing, compact JSON text writer.
//
// The caller writes the structure in order (open a container, keys and values, close it); the
// writer inserts "," separators by itself, escapes strings and formats numbers and Base64. It never
// checks that the result is well formed.
//
// Text and byte-block arguments come with a signed 64-bit length; a length of zero or less means
// the text is NUL-terminated and is measured (so an explicit zero-length slice is measured too).
// A NULL text, name or byte block is written as null (the jstr_cat family writes nothing).
//
// A record whose fields are all zero is a valid empty writer; jstr_free leaves it zeroed. buf[len]
// is NUL after every call, and size > len whenever buf is allocated. Callers read buf and len
// directly; only the functions below change the record.
#pragma once

#include <cstdint>

struct jstr {
    char *buf;      // the text, owned by the writer, NUL-terminated
    uint64_t len;   // bytes of text, without the NUL
    uint64_t size;  // bytes allocated for buf
};

// Caller-buffer sizes for the formatters without a writer.
enum {
    JSTR_ITOA_BUF_SIZE = 21,      // jstr_itoa_buf: sign, 19 digits (20 for unsigned) and NUL
    JSTR_DTOA_BUF_SIZE = 32,      // jstr_dtoa_buf
    JSTR_DTOA_RND_BUF_SIZE = 64,  // jstr_dtoa_rnd_buf; longer fixed-point texts fall back to %.16g
};

// Life cycle.
void jstr_init(jstr *js, uint64_t capacity);  // fresh buffer of capacity + 1 bytes, empty text
char *jstr_reset(jstr *js);                   // empty the text, keep the allocation; returns buf
void jstr_free(jstr *js);                     // release buf, zero the record

// Appending without separator.
void jstr_cat(jstr *js, const char *text, int64_t len);
void jstr_cat_int(jstr *js, int64_t value);
void jstr_cat_base64(jstr *js, const void *data, int64_t len);

// Values (separator first when due).
void jstr_ustr(jstr *js, const char *text, int64_t len);  // "escaped"
void jstr_astr(jstr *js, const char *text, int64_t len);  // "verbatim"
void jstr_raw(jstr *js, const char *text, int64_t len);   // pre-formatted JSON
void jstr_int(jstr *js, int64_t value);
void jstr_uint(jstr *js, uint64_t value);
void jstr_dbl(jstr *js, double value);
void jstr_dbl_rnd(jstr *js, double value, int precision);
void jstr_base64(jstr *js, const void *data, int64_t len);
void jstr_base64_ex(jstr *js, const char *prefix, int32_t prefix_len, const void *data, int64_t len);

// Member names: separator when due, the quoted name, a colon.
void jstr_ukey(jstr *js, const char *name, int64_t name_len);  // name escaped
void jstr_akey(jstr *js, const char *name, int64_t name_len);  // name verbatim

// Member name and value in one call.
void jstr_ukey_ustr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len);
void jstr_ukey_astr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len);  // value escaped too
void jstr_akey_ustr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len);
void jstr_akey_astr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len);
void jstr_ukey_raw(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len);
// Writes nothing at all when text is non-NULL and empty.
void jstr_akey_raw(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len);
void jstr_ukey_base64(jstr *js, const char *name, int64_t name_len, const void *data, int64_t len);
void jstr_akey_base64(jstr *js, const char *name, int64_t name_len, const void *data, int64_t len);
void jstr_ukey_int(jstr *js, const char *name, int64_t name_len, int64_t value);
void jstr_akey_int(jstr *js, const char *name, int64_t name_len, int64_t value);
void jstr_ukey_uint(jstr *js, const char *name, int64_t name_len, uint64_t value);
void jstr_akey_uint(jstr *js, const char *name, int64_t name_len, uint64_t value);
void jstr_ukey_dbl(jstr *js, const char *name, int64_t name_len, double value);
void jstr_akey_dbl(jstr *js, const char *name, int64_t name_len, double value);
void jstr_akey_bool(jstr *js, const char *name, int64_t name_len, int flag);  // low byte nonzero: true

// Containers.
void jstr_opn_obj(jstr *js);
void jstr_cls_obj(jstr *js);
void jstr_opn_arr(jstr *js);
void jstr_cls_arr(jstr *js);

// Formatting single values without a writer. The const char * results live in one static scratch
// buffer shared by jstr_itoa, jstr_dtoa and jstr_dtoa_rnd, valid until the next of these calls.
// The _buf forms write into the caller's buffer (sizes above) and return the text length.
const char *jstr_itoa(int64_t value);
int jstr_itoa_buf(char *buf, int64_t value);
const char *jstr_dtoa(double value);
int jstr_dtoa_buf(char *buf, double value);
const char *jstr_dtoa_rnd(double value, int precision);         // negative precision: 24
int jstr_dtoa_rnd_buf(char *buf, double value, int precision);  // negative precision: 24
