// jstr: growing, compact JSON text writer.
#include "jstr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char temp_buf[256];

constexpr char digit_table[201] = "00010203040506070809"
                                  "10111213141516171819"
                                  "20212223242526272829"
                                  "30313233343536373839"
                                  "40414243444546474849"
                                  "50515253545556575859"
                                  "60616263646566676869"
                                  "70717273747576777879"
                                  "80818283848586878889"
                                  "90919293949596979899";

constexpr char base64_encode_table[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

constexpr char hex_upper[17] = "0123456789ABCDEF";

// Escape letter per byte: 0 = copied verbatim, 'u' = \u00XX, else backslash and the letter.
struct escape_table_t {
    char e[256];
    constexpr escape_table_t() : e() {
        for (int i = 0; i < 0x20; i++) e[i] = 'u';
        e['\b'] = 'b';
        e['\f'] = 'f';
        e['\n'] = 'n';
        e['\r'] = 'r';
        e['\t'] = 't';
        e['"'] = '"';
        e['\\'] = '\\';
    }
};
constexpr escape_table_t escape_table;

// Largest double below 2^63 is exactly representable; the range [-2^63, 2^63) converts safely.
constexpr double two_pow_63 = 9223372036854775808.0;

[[noreturn]] void out_of_memory(uint64_t want) {
    fprintf(stderr, "jstr: cannot allocate %llu bytes\n", (unsigned long long)want);
    abort();
}

// Makes room for extra bytes beyond len (plus the NUL).
void resize(jstr *js, uint64_t extra) {
    if (extra > UINT64_MAX - js->len - 1) out_of_memory(UINT64_MAX);
    uint64_t need = js->len + extra;
    if (need < js->size) return;
    uint64_t size;
    if (js->size <= UINT64_MAX / 2 && need < 2 * js->size) size = 2 * js->size;
    else size = need + 1;
    if (size > SIZE_MAX) out_of_memory(size);
    char *p = static_cast<char *>(realloc(js->buf, static_cast<size_t>(size)));
    if (!p) out_of_memory(size);
    js->buf = p;
    js->size = size;
}

inline void append(jstr *js, const char *p, size_t n) {
    resize(js, n);
    memcpy(js->buf + js->len, p, n);
    js->len += n;
    js->buf[js->len] = '\0';
}

inline void append_char(jstr *js, char c) {
    resize(js, 1);
    js->buf[js->len++] = c;
    js->buf[js->len] = '\0';
}

inline void append_null(jstr *js) { append(js, "null", 4); }

inline size_t measure(const char *text, int64_t len) { return len <= 0 ? strlen(text) : static_cast<size_t>(len); }

inline size_t measure_bytes(const void *data, int64_t len) { return measure(static_cast<const char *>(data), len); }

void comma(jstr *js) {
    if (js->len == 0) return;
    char last = js->buf[js->len - 1];
    if (last == ':' || last == '[' || last == '{' || last == '\0') return;
    append_char(js, ',');
}

void append_escaped(jstr *js, const char *s, size_t n) {
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char e = escape_table.e[b];
        if (!e) continue;
        if (i > run) append(js, s + run, i - run);
        if (e == 'u') {
            char u[6] = {'\\', 'u', '0', '0', hex_upper[b >> 4], hex_upper[b & 15]};
            append(js, u, 6);
        } else {
            char u[2] = {'\\', e};
            append(js, u, 2);
        }
        run = i + 1;
    }
    if (n > run) append(js, s + run, n - run);
}

// Integer formatting by digit pairs. Each writer returns the end of what it wrote.
inline char *write_pair(char *p, uint32_t v) {
    memcpy(p, digit_table + 2 * v, 2);
    return p + 2;
}

inline char *write_1_2(char *p, uint32_t v) {
    if (v < 10) {
        *p++ = static_cast<char>('0' + v);
        return p;
    }
    return write_pair(p, v);
}

inline char *write_u32_len_4(char *p, uint32_t v) {
    p = write_pair(p, v / 100);
    return write_pair(p, v % 100);
}

char *write_u32_len_8(char *p, uint32_t v) {
    p = write_u32_len_4(p, v / 10000);
    return write_u32_len_4(p, v % 10000);
}

char *write_u32_len_1_8(char *p, uint32_t v) {
    if (v < 100) return write_1_2(p, v);
    if (v < 10000) {
        p = write_1_2(p, v / 100);
        return write_pair(p, v % 100);
    }
    if (v < 1000000) {
        p = write_1_2(p, v / 10000);
        return write_u32_len_4(p, v % 10000);
    }
    p = write_1_2(p, v / 1000000);
    uint32_t rest = v % 1000000;
    p = write_pair(p, rest / 10000);
    return write_u32_len_4(p, rest % 10000);
}

char *write_u64(char *p, uint64_t v) {
    if (v < 100000000u) return write_u32_len_1_8(p, static_cast<uint32_t>(v));
    uint64_t hi = v / 100000000u;
    uint32_t lo = static_cast<uint32_t>(v % 100000000u);
    if (hi < 100000000u) {
        p = write_u32_len_1_8(p, static_cast<uint32_t>(hi));
    } else {
        p = write_u32_len_1_8(p, static_cast<uint32_t>(hi / 10000));
        p = write_u32_len_4(p, static_cast<uint32_t>(hi % 10000));
    }
    return write_u32_len_8(p, lo);
}

char *write_i64(char *p, int64_t v) {
    if (v == 0) {
        *p++ = '0';
        return p;
    }
    if (v == 1) {
        *p++ = '1';
        return p;
    }
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
        *p++ = '-';
        u = 0 - u;
    }
    return write_u64(p, u);
}

char *write_uint(char *p, uint64_t v) {
    if (v == 0) {
        *p++ = '0';
        return p;
    }
    if (v == 1) {
        *p++ = '1';
        return p;
    }
    return write_u64(p, v);
}

// Integral doubles inside the 64-bit range: the integer; returns false otherwise.
bool integral_i64(double v, int64_t *out) {
    if (!(v >= -two_pow_63 && v < two_pow_63)) return false;
    int64_t i = static_cast<int64_t>(v);
    if (static_cast<double>(i) != v) return false;
    *out = i;
    return true;
}

// Number text into out (at least JSTR_DTOA_BUF_SIZE bytes); returns its length.
int format_dtoa(char *out, double v) {
    if (std::isnan(v) || std::isinf(v)) {
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    int64_t i;
    if (integral_i64(v, &i)) {
        char *end = write_i64(out, i);
        *end = '\0';
        return static_cast<int>(end - out);
    }
    return snprintf(out, JSTR_DTOA_BUF_SIZE, "%.*g", 16, v);
}

// Rounded number text into out (at least JSTR_DTOA_RND_BUF_SIZE bytes); returns its length.
// A fixed-point text that would not fit (huge values) is written in the %.16g form instead.
int format_dtoa_rnd(char *out, double v, int precision) {
    if (std::isnan(v) || std::isinf(v)) return format_dtoa(out, v);
    int64_t i;
    if (integral_i64(v, &i)) return format_dtoa(out, v);
    if (precision <= 23) {
        int n = snprintf(out, JSTR_DTOA_RND_BUF_SIZE, "%.*f", precision, v);
        if (n >= 0 && n < JSTR_DTOA_RND_BUF_SIZE) return n;
    }
    return snprintf(out, JSTR_DTOA_RND_BUF_SIZE, "%.*g", 16, v);
}

// Base64 of n bytes into out (4 * ceil(n / 3) bytes, no NUL); returns the end.
char *base64_encode(char *out, const unsigned char *s, size_t n) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t w = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
        *out++ = base64_encode_table[(w >> 18) & 63];
        *out++ = base64_encode_table[(w >> 12) & 63];
        *out++ = base64_encode_table[(w >> 6) & 63];
        *out++ = base64_encode_table[w & 63];
    }
    if (i < n) {
        uint32_t w = uint32_t(s[i]) << 16;
        if (i + 1 < n) w |= uint32_t(s[i + 1]) << 8;
        *out++ = base64_encode_table[(w >> 18) & 63];
        *out++ = base64_encode_table[(w >> 12) & 63];
        *out++ = i + 1 < n ? base64_encode_table[(w >> 6) & 63] : base64_encode_table[64];
        *out++ = base64_encode_table[64];
    }
    return out;
}

void append_base64(jstr *js, const void *data, size_t n) {
    uint64_t out = (static_cast<uint64_t>(n) + 2) / 3 * 4;
    resize(js, out);
    char *end = base64_encode(js->buf + js->len, static_cast<const unsigned char *>(data), n);
    js->len = static_cast<uint64_t>(end - js->buf);
    js->buf[js->len] = '\0';
}

void append_number(jstr *js, const char *text, int n) { append(js, text, static_cast<size_t>(n)); }

}  // namespace

// ---- life cycle ----

void jstr_init(jstr *js, uint64_t capacity) {
    if (capacity >= SIZE_MAX) out_of_memory(capacity);
    js->buf = static_cast<char *>(malloc(static_cast<size_t>(capacity) + 1));
    if (!js->buf) out_of_memory(capacity + 1);
    js->buf[0] = '\0';
    js->len = 0;
    js->size = capacity + 1;
}

char *jstr_reset(jstr *js) {
    if (!js->buf) {
        js->len = 0;
        js->size = 0;
        resize(js, 0);
    }
    js->len = 0;
    js->buf[0] = '\0';
    return js->buf;
}

void jstr_free(jstr *js) {
    free(js->buf);
    js->buf = nullptr;
    js->len = 0;
    js->size = 0;
}

// ---- appending without separator ----

void jstr_cat(jstr *js, const char *text, int64_t len) {
    if (!text) return;
    append(js, text, measure(text, len));
}

void jstr_cat_int(jstr *js, int64_t value) {
    resize(js, 32);
    char *end = write_i64(js->buf + js->len, value);
    js->len = static_cast<uint64_t>(end - js->buf);
    js->buf[js->len] = '\0';
}

void jstr_cat_base64(jstr *js, const void *data, int64_t len) {
    if (!data) return;
    size_t n = measure_bytes(data, len);
    resize(js, static_cast<uint64_t>(n) * 4 / 3 + 4);
    append_base64(js, data, n);
}

// ---- values ----

void jstr_ustr(jstr *js, const char *text, int64_t len) {
    if (!text) {
        resize(js, 5);
        comma(js);
        append_null(js);
        return;
    }
    size_t n = measure(text, len);
    resize(js, static_cast<uint64_t>(n) + 3);
    comma(js);
    append_char(js, '"');
    append_escaped(js, text, n);
    append_char(js, '"');
}

void jstr_astr(jstr *js, const char *text, int64_t len) {
    if (!text) {
        resize(js, 5);
        comma(js);
        append_null(js);
        return;
    }
    size_t n = measure(text, len);
    resize(js, static_cast<uint64_t>(n) + 3);
    comma(js);
    append_char(js, '"');
    append(js, text, n);
    append_char(js, '"');
}

void jstr_raw(jstr *js, const char *text, int64_t len) {
    if (!text) {
        resize(js, 5);
        comma(js);
        append_null(js);
        return;
    }
    size_t n = measure(text, len);
    resize(js, static_cast<uint64_t>(n) + 1);
    comma(js);
    append(js, text, n);
}

void jstr_int(jstr *js, int64_t value) {
    resize(js, 32);
    comma(js);
    char *end = write_i64(js->buf + js->len, value);
    js->len = static_cast<uint64_t>(end - js->buf);
    js->buf[js->len] = '\0';
}

void jstr_uint(jstr *js, uint64_t value) {
    resize(js, 32);
    comma(js);
    char *end = write_uint(js->buf + js->len, value);
    js->len = static_cast<uint64_t>(end - js->buf);
    js->buf[js->len] = '\0';
}

void jstr_dbl(jstr *js, double value) {
    resize(js, 32);
    comma(js);
    char tmp[JSTR_DTOA_BUF_SIZE];
    append_number(js, tmp, format_dtoa(tmp, value));
}

void jstr_dbl_rnd(jstr *js, double value, int precision) {
    resize(js, 32);
    comma(js);
    char tmp[JSTR_DTOA_RND_BUF_SIZE];
    append_number(js, tmp, format_dtoa_rnd(tmp, value, precision));
}

void jstr_base64(jstr *js, const void *data, int64_t len) {
    if (!data) {
        resize(js, 5);
        comma(js);
        append_null(js);
        return;
    }
    size_t n = measure_bytes(data, len);
    resize(js, static_cast<uint64_t>(n) * 4 / 3 + 7);
    comma(js);
    append_char(js, '"');
    append_base64(js, data, n);
    append_char(js, '"');
}

void jstr_base64_ex(jstr *js, const char *prefix, int32_t prefix_len, const void *data, int64_t len) {
    if (!data) {
        resize(js, 5);
        comma(js);
        append_null(js);
        return;
    }
    size_t pn = prefix ? measure(prefix, prefix_len) : 0;
    size_t n = measure_bytes(data, len);
    resize(js, static_cast<uint64_t>(n) * 4 / 3 + 7 + pn);
    comma(js);
    append_char(js, '"');
    if (pn) append(js, prefix, pn);
    append_base64(js, data, n);
    append_char(js, '"');
}

// ---- member names ----

void jstr_ukey(jstr *js, const char *name, int64_t name_len) {
    if (!name) {
        resize(js, 6);
        comma(js);
        append(js, "null:", 5);
        return;
    }
    size_t n = measure(name, name_len);
    resize(js, static_cast<uint64_t>(n) + 4);
    comma(js);
    append_char(js, '"');
    append_escaped(js, name, n);
    append(js, "\":", 2);
}

void jstr_akey(jstr *js, const char *name, int64_t name_len) {
    if (!name) {
        resize(js, 6);
        comma(js);
        append(js, "null:", 5);
        return;
    }
    size_t n = measure(name, name_len);
    resize(js, static_cast<uint64_t>(n) + 4);
    comma(js);
    append_char(js, '"');
    append(js, name, n);
    append(js, "\":", 2);
}

// ---- member name and value ----

void jstr_ukey_ustr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len) {
    jstr_ukey(js, name, name_len);
    jstr_ustr(js, text, len);
}

void jstr_ukey_astr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len) {
    jstr_ukey_ustr(js, name, name_len, text, len);
}

void jstr_akey_ustr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len) {
    jstr_akey(js, name, name_len);
    jstr_ustr(js, text, len);
}

void jstr_akey_astr(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len) {
    jstr_akey(js, name, name_len);
    jstr_astr(js, text, len);
}

void jstr_ukey_raw(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len) {
    jstr_ukey(js, name, name_len);
    jstr_raw(js, text, len);
}

void jstr_akey_raw(jstr *js, const char *name, int64_t name_len, const char *text, int64_t len) {
    if (text && len <= 0 && text[0] == '\0') return;
    jstr_akey(js, name, name_len);
    jstr_raw(js, text, len);
}

void jstr_ukey_base64(jstr *js, const char *name, int64_t name_len, const void *data, int64_t len) {
    jstr_ukey(js, name, name_len);
    jstr_base64(js, data, len);
}

void jstr_akey_base64(jstr *js, const char *name, int64_t name_len, const void *data, int64_t len) {
    jstr_akey(js, name, name_len);
    jstr_base64(js, data, len);
}

void jstr_ukey_int(jstr *js, const char *name, int64_t name_len, int64_t value) {
    jstr_ukey(js, name, name_len);
    jstr_int(js, value);
}

void jstr_akey_int(jstr *js, const char *name, int64_t name_len, int64_t value) {
    jstr_akey(js, name, name_len);
    jstr_int(js, value);
}

void jstr_ukey_uint(jstr *js, const char *name, int64_t name_len, uint64_t value) {
    jstr_ukey(js, name, name_len);
    jstr_uint(js, value);
}

void jstr_akey_uint(jstr *js, const char *name, int64_t name_len, uint64_t value) {
    jstr_akey(js, name, name_len);
    jstr_uint(js, value);
}

void jstr_ukey_dbl(jstr *js, const char *name, int64_t name_len, double value) {
    jstr_ukey(js, name, name_len);
    jstr_dbl(js, value);
}

void jstr_akey_dbl(jstr *js, const char *name, int64_t name_len, double value) {
    jstr_akey(js, name, name_len);
    jstr_dbl(js, value);
}

void jstr_akey_bool(jstr *js, const char *name, int64_t name_len, int flag) {
    jstr_akey(js, name, name_len);
    if (flag & 0xFF) jstr_raw(js, "true", 4);
    else jstr_raw(js, "false", 5);
}

// ---- containers ----

void jstr_opn_obj(jstr *js) {
    resize(js, 2);
    comma(js);
    append_char(js, '{');
}

void jstr_cls_obj(jstr *js) { append_char(js, '}'); }

void jstr_opn_arr(jstr *js) {
    resize(js, 2);
    comma(js);
    append_char(js, '[');
}

void jstr_cls_arr(jstr *js) { append_char(js, ']'); }

// ---- formatting without a writer ----

const char *jstr_itoa(int64_t value) {
    jstr_itoa_buf(temp_buf, value);
    return temp_buf;
}

int jstr_itoa_buf(char *buf, int64_t value) {
    char *end = write_i64(buf, value);
    *end = '\0';
    return static_cast<int>(end - buf);
}

const char *jstr_dtoa(double value) {
    format_dtoa(temp_buf, value);
    return temp_buf;
}

int jstr_dtoa_buf(char *buf, double value) { return format_dtoa(buf, value); }

const char *jstr_dtoa_rnd(double value, int precision) {
    jstr_dtoa_rnd_buf(temp_buf, value, precision);
    return temp_buf;
}

int jstr_dtoa_rnd_buf(char *buf, double value, int precision) {
    if (precision < 0) precision = 24;
    return format_dtoa_rnd(buf, value, precision);
}
