// String module: builder, JSON builder, formatting, random texts, glob, conversions, lists,
// trimming and text encodings.
#include "str.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ---- integer formatting by digit pairs (same text as "%jd" / "%ju") ------------------------

static const char digit_pairs[201] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                     "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                     "8081828384858687888990919293949596979899";

// Writes the digits of v and a NUL; returns the length (at most 20).
static int fmt_u64(char *out, uint64_t v) {
    if (v < 2) {
        out[0] = (char)('0' + v);
        out[1] = 0;
        return 1;
    }
    // Digits fill tmp from its right end, lowest pair first, so nothing has to be reversed: 12345
    // yields 45, then 23, then the lone 1.
    char tmp[24];
    char *p = tmp + sizeof(tmp);
    while (v >= 100) {
        // Each pair takes two characters in the table, so the remainder is doubled to get its
        // offset: 45 starts at index 90.
        unsigned d = (unsigned)(v % 100) * 2;
        v /= 100;
        *--p = digit_pairs[d + 1];
        *--p = digit_pairs[d];
    }
    // Here v is 0 to 99. A single digit is written alone, because the table would give it a
    // leading zero.
    if (v >= 10) {
        unsigned d = (unsigned)v * 2;
        *--p = digit_pairs[d + 1];
        *--p = digit_pairs[d];
    } else {
        *--p = (char)('0' + v);
    }
    int n = (int)(tmp + sizeof(tmp) - p);
    memcpy(out, p, (size_t)n);
    out[n] = 0;
    return n;
}

// The returned length includes the minus sign. The longest result, INT64_MIN, has 20 characters
// plus the NUL, so the callers' 24-byte buffers are enough.
static int fmt_i64(char *out, int64_t v) {
    if (v < 0) {
        out[0] = '-';
        // The negation is done in unsigned arithmetic because -INT64_MIN does not fit in int64_t;
        // this way it comes out as 9223372036854775808.
        return 1 + fmt_u64(out + 1, (uint64_t)0 - (uint64_t)v);
    }
    return fmt_u64(out, (uint64_t)v);
}

// True when v is finite-ish for the JSON number rule: NaN and magnitudes above DBL_MAX fail.
static bool dbl_ok(double v) { return !std::isnan(v) && std::fabs(v) <= DBL_MAX; }

// Formats a double: integral values within the 64-bit range as integers, others "%.16g".
static int fmt_dbl_int_or_g(char *out, size_t size, double v) {
    // NaN and the infinities have no JSON form, so they are written as 0.
    if (!dbl_ok(v)) return snprintf(out, size, "0");
    // The upper bound is exclusive: 2^63 is a valid double but not a valid int64_t, and casting an
    // out-of-range double is undefined. -2^63 does fit and is let through.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
        int64_t i = (int64_t)v;
        // The round trip through int64_t tells whether v is integral. 3.0 prints as 3 and 1e17 as
        // 100000000000000000, where "%.16g" would give 1e+17; 2.5 fails the test and goes on to
        // "%.16g".
        if ((double)i == v) {
            char tmp[24];
            fmt_i64(tmp, i);
            return snprintf(out, size, "%s", tmp);
        }
    }
    return snprintf(out, size, "%.*g", 16, v);
}

// Formats in two passes: the first measures the text, the second writes it into a string of
// exactly that size. The measuring pass runs on a copy because vsnprintf consumes the va_list it
// is given.
static std::string vformat(const char *format, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    // A formatting error and an empty result both end here, so callers cannot tell one from the
    // other.
    if (n <= 0) return std::string();
    std::string s((size_t)n, '\0');
    // The size n + 1 makes vsnprintf put its NUL on the string's own terminator; with n it would
    // cut off the last character.
    vsnprintf(&s[0], (size_t)n + 1, format, ap);
    return s;
}

// ---- builder -------------------------------------------------------------------------------

// Grows the buffer for `needed` bytes of text; false when it cannot (the text is kept).
static bool buf_grow(str_buf *b, uint64_t needed) {
    // The comparison is strict so that one byte stays free for the NUL that follows the text.
    if (b->text && needed < b->capacity) return true;
    // Length and capacity are 32-bit fields, and needed + 1 must still fit in them.
    if (needed >= UINT32_MAX) return false;
    uint64_t cap;
    // Doubling keeps the number of reallocations low when many small pieces are appended. From a
    // capacity of 256, a need of 300 gives 512, while a need of 600 gives exactly 601.
    if (needed < (uint64_t)b->capacity * 2) cap = (uint64_t)b->capacity * 2;
    else cap = needed + 1;
    // Near the 32-bit limit doubling would overflow the capacity field, so the exact size is used
    // instead.
    if (cap > UINT32_MAX) cap = needed + 1;
    if (cap > SIZE_MAX) return false;
    char *t = (char *)realloc(b->text, (size_t)cap);
    if (!t) return false;
    // A builder that had no buffer yet must hold a valid empty text, even if nothing is appended
    // afterwards.
    if (!b->text) t[0] = 0;
    b->text = t;
    b->capacity = (uint32_t)cap;
    return true;
}

// Returns an empty builder, or null when memory runs out. The extra byte allocated beyond n gives
// even str_init(0) room for its NUL.
str_buf *str_init(uint32_t n) {
    if ((uint64_t)n + 1 > SIZE_MAX) return nullptr;
    str_buf *b = (str_buf *)calloc(1, sizeof(str_buf));
    if (!b) return nullptr;
    b->text = (char *)malloc((size_t)n + 1);
    if (!b->text) {
        free(b);
        return nullptr;
    }
    b->text[0] = 0;
    b->capacity = n;
    return b;
}

// Takes over the given text without copying it. The text must come from malloc, because the
// builder later passes it to realloc and free. If the builder itself cannot be allocated, null is
// returned and the text still belongs to the caller.
str_buf *str_init_by_text(char *text) {
    if (!text) return str_init(0);
    str_buf *b = (str_buf *)calloc(1, sizeof(str_buf));
    if (!b) return nullptr;
    size_t n = strlen(text);
    b->text = text;
    b->length = (uint32_t)n;
    // The capacity counts the NUL and leaves no spare room, so the first append reallocates.
    b->capacity = (uint32_t)n + 1;
    return b;
}

void str_free(str_buf *b) {
    if (!b) return;
    free(b->text);
    free(b);
}

// Consumes the builder: the pointer is invalid after the call. A null builder gives nullopt, which
// differs from the empty string an empty builder gives. The copy goes by length, so embedded NUL
// bytes survive.
std::optional<std::string> str_to_text(str_buf *b) {
    if (!b) return std::nullopt;
    std::string s = b->text ? std::string(b->text, b->length) : std::string();
    free(b->text);
    free(b);
    return s;
}

// Reserves room ahead of a series of appends. A request below the current capacity returns at
// once, so this does not shrink the buffer.
void str_realloc(str_buf *b, uint32_t needed) {
    if (b) buf_grow(b, needed);
}

// Returns the total length after the append. A negative len means that bytes is NUL-terminated.
// When the buffer cannot grow, the text and the length stay as they were. The bytes must not lie
// inside b's own text, since growing may move that buffer before they are copied.
uint32_t str_append_ex(str_buf *b, const char *bytes, int64_t len) {
    if (!b) return 0;
    if (!bytes || len == 0) return b->length;
    size_t n = len < 0 ? strlen(bytes) : (size_t)len;
    if (n == 0) return b->length;
    if (!buf_grow(b, (uint64_t)b->length + n)) return b->length;
    memcpy(b->text + b->length, bytes, n);
    b->length += (uint32_t)n;
    b->text[b->length] = 0;
    return b->length;
}

uint32_t str_append(str_buf *b, const char *text) { return str_append_ex(b, text, -1); }

uint32_t str_append_list(str_buf *b, const char *sep, const char *text) {
    if (!b) return 0;
    if (!text) return b->length;
    // The separator goes in only when there is text before it, so adding "a" and "b" with ","
    // gives "a,b" with no leading comma.
    if (b->length > 0) str_append_ex(b, sep, -1);
    return str_append_ex(b, text, -1);
}

uint32_t str_append_int(str_buf *b, int64_t v) {
    char tmp[24];
    int n = fmt_i64(tmp, v);
    return str_append_ex(b, tmp, n);
}

// Integral values are printed without exponent or fraction, unlike in str_json_add_dbl, which uses
// "%.16g" throughout.
uint32_t str_append_dbl(str_buf *b, double v) {
    char tmp[40];
    int n = fmt_dbl_int_or_g(tmp, sizeof(tmp), v);
    return str_append_ex(b, tmp, n);
}

// Empties the text but keeps the buffer, so a builder reused in a loop does not allocate again
// until it needs more room.
str_buf *str_reset(str_buf *b) {
    if (!b) return b;
    if (!b->text && !buf_grow(b, 0)) return b;
    b->text[0] = 0;
    b->length = 0;
    return b;
}

// ---- JSON builder --------------------------------------------------------------------------

static void json_escape_into(str_buf *b, const char *s, size_t n) {
    str_append_ex(b, "\"", 1);
    // The position run marks the start of the stretch not yet copied, so plain text goes out in
    // blocks. For a"b, the quote at index 1 flushes a, writes \", sets run to 2, and the b is
    // flushed after the loop.
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        const char *esc = nullptr;
        char ubuf[8];
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        case '\n': esc = "\\n"; break;
        case '\t': esc = "\\t"; break;
        default:
            if (c < 0x20) {
                snprintf(ubuf, sizeof(ubuf), "\\u00%02X", c);
                esc = ubuf;
            }
        }
        if (!esc) continue;
        if (i > run) str_append_ex(b, s + run, (int64_t)(i - run));
        str_append_ex(b, esc, -1);
        run = i + 1;
    }
    if (n > run) str_append_ex(b, s + run, (int64_t)(n - run));
    str_append_ex(b, "\"", 1);
}

// The container starts out closed. The add functions take the closing bracket off, append the
// member and put the bracket back, so the text can be read between any two adds.
str_buf *str_json_object(void) {
    str_buf *b = str_init(256);
    if (b) str_append_ex(b, "{}", 2);
    return b;
}

str_buf *str_json_array(void) {
    str_buf *b = str_init(256);
    if (b) str_append_ex(b, "[]", 2);
    return b;
}

void str_json_reset_object(str_buf *b) {
    if (!b) return;
    str_reset(b);
    str_append_ex(b, "{}", 2);
}

void str_json_reset_array(str_buf *b) {
    if (!b) return;
    str_reset(b);
    str_append_ex(b, "[]", 2);
}

// Opens a slot for one member: takes the closing bracket off, writes the separator and, in an
// object, the name. Returns the opening character ('{', '[' or 0 for a builder that is no
// container).
static char json_open_slot(str_buf *b, const char *name, bool escape_name) {
    // The first character of the text decides whether members get names, so nothing may be put in
    // front of the opening bracket.
    char open = (b->text && b->length > 0) ? b->text[0] : 0;
    if (open != '{' && open != '[') open = 0;
    // The last byte is dropped on the assumption that it is the closing bracket; text appended
    // after the bracket by other means would break this.
    if (b->length > 0) {
        b->length--;
        b->text[b->length] = 0;
    }
    // A length of 1 means that just the opening bracket is left, so the first member gets no
    // comma. Adding b to {"a":1} goes through {"a":1 and then {"a":1,"b": before the value is
    // written.
    if (b->length > 1) str_append_ex(b, ",", 1);
    // Array elements have no name; whatever the caller passes as name is ignored for them.
    if (open == '{') {
        if (escape_name) {
            json_escape_into(b, name ? name : "", name ? strlen(name) : 0);
        } else {
            // On this path the name goes out as it is, so it must not contain characters that JSON
            // requires to be escaped.
            str_append_ex(b, "\"", 1);
            str_append_ex(b, name, -1);
            str_append_ex(b, "\"", 1);
        }
        str_append_ex(b, ":", 1);
    }
    return open;
}

// Takes the character that json_open_slot returned. For 0, a builder that is no container, no
// bracket is written.
static void json_close_slot(str_buf *b, char open) {
    if (open == '[') str_append_ex(b, "]", 1);
    else if (open == '{') str_append_ex(b, "}", 1);
}

// Writes the value as it stands. With quote set it is wrapped in quotation marks but not escaped,
// so it must already be valid inside a JSON string; str_json_add_str is the variant that escapes.
// A null value becomes null, with or without quote.
void str_json_add(str_buf *b, const char *name, const char *value, int quote) {
    if (!b) return;
    char open = json_open_slot(b, name, false);
    if (!value) {
        str_append_ex(b, "null", 4);
    } else if (quote) {
        str_append_ex(b, "\"", 1);
        str_append_ex(b, value, -1);
        str_append_ex(b, "\"", 1);
    } else {
        str_append_ex(b, value, -1);
    }
    json_close_slot(b, open);
}

void str_json_add_str(str_buf *b, const char *name, const char *value) {
    if (!b) return;
    char open = json_open_slot(b, name, true);
    if (value) json_escape_into(b, value, strlen(value));
    else str_append_ex(b, "null", 4);
    json_close_slot(b, open);
}

// The json text is inserted unchecked and must itself be one complete JSON value; a null pointer
// is written as null.
void str_json_add_obj(str_buf *b, const char *name, const char *json) {
    if (!b) return;
    char open = json_open_slot(b, name, true);
    str_append_ex(b, json ? json : "null", -1);
    json_close_slot(b, open);
}

// Encodes straight into the builder's buffer, which avoids a temporary copy. The base64 alphabet
// holds no character that JSON would need to escape.
void str_json_add_base64(str_buf *b, const char *name, const void *bytes, size_t count) {
    if (!b) return;
    char open = json_open_slot(b, name, true);
    if (!bytes) {
        str_append_ex(b, "null", 4);
    } else {
        // The encoder's size already covers its NUL; the 4 extra bytes make room for the quotation
        // marks. The closing mark then overwrites the encoder's NUL, and a new NUL is set after
        // it.
        size_t need = str_base64_encode_size(count) + 4;
        if (buf_grow(b, (uint64_t)b->length + need)) {
            b->text[b->length++] = '"';
            size_t n = str_base64_encode_buf(b->text + b->length, bytes, count);
            b->length += (uint32_t)n;
            b->text[b->length++] = '"';
            b->text[b->length] = 0;
        }
    }
    json_close_slot(b, open);
}

void str_json_add_null(str_buf *b, const char *name) { str_json_add(b, name, "null", 0); }
void str_json_add_true(str_buf *b, const char *name) { str_json_add(b, name, "true", 0); }
void str_json_add_false(str_buf *b, const char *name) { str_json_add(b, name, "false", 0); }

void str_json_add_bool(str_buf *b, const char *name, int flag) { str_json_add(b, name, flag ? "true" : "false", 0); }

void str_json_add_int(str_buf *b, const char *name, int64_t v) {
    char tmp[24];
    fmt_i64(tmp, v);
    str_json_add(b, name, tmp, 0);
}

// Kept apart from the signed variant so that values above INT64_MAX do not turn negative.
void str_json_add_uint(str_buf *b, const char *name, uint64_t v) {
    char tmp[24];
    fmt_u64(tmp, v);
    str_json_add(b, name, tmp, 0);
}

void str_json_add_flt(str_buf *b, const char *name, float v) {
    char tmp[32];
    // "%.8g" would print nan or inf here, which is not valid JSON, so 0 stands in for them.
    if (std::isnan(v) || std::isinf(v)) snprintf(tmp, sizeof(tmp), "0");
    else snprintf(tmp, sizeof(tmp), "%.8g", (double)v);
    str_json_add(b, name, tmp, 0);
}

void str_json_add_dbl(str_buf *b, const char *name, double v) {
    char tmp[40];
    if (!dbl_ok(v)) snprintf(tmp, sizeof(tmp), "0");
    else snprintf(tmp, sizeof(tmp), "%.16g", v);
    str_json_add(b, name, tmp, 0);
}

// Declared ahead because the JSON builder uses it, while its definition sits with the other
// conversions.
static std::string round_text(double v, int digits);

// A negative digits value rounds to tens, hundreds and so on: 1234 with -2 is written as 1200. The
// length is not limited by a fixed buffer, since round_text measures the text first.
void str_json_add_dbl_round(str_buf *b, const char *name, double v, int digits) {
    if (!b) return;
    if (!dbl_ok(v)) {
        str_json_add(b, name, "0", 0);
        return;
    }
    str_json_add(b, name, round_text(v, digits).c_str(), 0);
}

uint32_t str_json_append_ex(str_buf *b, const char *text, int64_t len) {
    if (!b) return 0;
    if (!text) return str_append_ex(b, "null", 4);
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    json_escape_into(b, text, n);
    return b->length;
}

uint32_t str_json_append(str_buf *b, const char *text) { return str_json_append_ex(b, text, -1); }

std::string str_of_str_ex(const char *text, int64_t len) {
    // The builder lives on the stack with no buffer; the first append allocates one. That is why
    // just the text is freed below and str_free is not used.
    str_buf b = {nullptr, 0, 0};
    str_json_append_ex(&b, text, len);
    std::string s = b.text ? std::string(b.text, b.length) : std::string();
    free(b.text);
    return s;
}

std::string str_of_str(const char *text) { return str_of_str_ex(text, -1); }

// Builds an object from key and value pairs, ended by a null pointer. The first letter of a key
// selects the type that is read, and the name starts after the underscore: "i_port", 80, "s_host",
// "a", NULL gives {"port":80,"host":"a"}. Each value must have exactly the type its prefix stands
// for, because va_arg cannot check it; j_ needs a real int64_t, for instance.
std::string str_fjo(const char *key, ...) {
    str_buf b = {nullptr, 0, 0};
    str_append_ex(&b, "{}", 2);
    va_list ap;
    va_start(ap, key);
    for (const char *k = key; k; k = va_arg(ap, const char *)) {
        // Testing k[0] first keeps an empty key from being read past its NUL. A malformed key is a
        // programming error and ends the process.
        if (k[0] == 0 || k[1] != '_') {
            printf("str_fjo wrong param %s\n params must start with prefix b_, i_, u_, j_, d_, s_, o_\n", k);
            fflush(stdout);
            exit(1);
        }
        const char *name = k + 2;
        switch (k[0]) {
        case 'b': str_json_add_bool(&b, name, va_arg(ap, int)); break;
        case 'i': str_json_add_int(&b, name, va_arg(ap, int32_t)); break;
        // Every uint32_t value fits in an int64_t, so the signed function prints it correctly.
        case 'u': str_json_add_int(&b, name, va_arg(ap, uint32_t)); break;
        case 'j': str_json_add_int(&b, name, va_arg(ap, int64_t)); break;
        case 'd': str_json_add_dbl(&b, name, va_arg(ap, double)); break;
        case 's': {
            const char *v = va_arg(ap, const char *);
            // A null string leaves the whole member out, where str_json_add_str would have written
            // null. The o_ prefix below works the same way.
            if (v) str_json_add_str(&b, name, v);
            break;
        }
        case 'o': {
            const char *v = va_arg(ap, const char *);
            if (v) str_json_add_obj(&b, name, v);
            break;
        }
        default:
            printf("str_fjo wrong param %s\n params must start with prefix b_, i_, u_, j_, d_, s_, o_\n", k);
            fflush(stdout);
            exit(1);
        }
    }
    va_end(ap);
    std::string s(b.text, b.length);
    free(b.text);
    return s;
}

// ---- formatting ----------------------------------------------------------------------------

static char temp_buf[1024];

// Returns a static buffer that the next call overwrites, so the result must be used or copied
// before that, and calls must not run in parallel. Longer text is cut to 1023 characters. An
// earlier result must not be passed as an argument, since source and target would overlap.
const char *str(const char *format, ...) {
    if (!format) return nullptr;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(temp_buf, sizeof(temp_buf), format, ap);
    va_end(ap);
    if (n < 0) temp_buf[0] = 0;
    return temp_buf;
}

// Unlike str(), it returns a text of its own with no length limit. nullopt is returned just for a
// null format.
std::optional<std::string> str_f(const char *format, ...) {
    if (!format) return std::nullopt;
    va_list ap;
    va_start(ap, format);
    std::string s = vformat(format, ap);
    va_end(ap);
    return s;
}

// ---- random texts --------------------------------------------------------------------------

int str_random_bytes(void *out, size_t n) {
    // Fills out completely or returns -1. The counter got is shared by both sources, so the second
    // one continues where the first stopped instead of starting over.
    unsigned char *buf = (unsigned char *)out;
    size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal; both
        // cases go round the loop again. Other failures fall through to /dev/urandom.
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (got == n) return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        // An interrupted read is repeated; an error or end of file ends the loop and leaves got
        // below n, which becomes -1.
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    close(fd);
    return got == n ? 0 : -1;
}

// n characters from the alphabet, each drawn without bias by rejecting bytes at or above the
// largest multiple of the alphabet's size.
static std::optional<std::string> random_from(const char *alphabet, unsigned size, int n) {
    if (n <= 0) return std::nullopt;
    // For 34 characters the limit is 256 - 18 = 238, so each character is hit by exactly 7 byte
    // values. Without the limit, the first 18 characters would come up more often. The size must
    // match the alphabet's length and lie between 1 and 256.
    const unsigned limit = 256 - 256 % size;
    std::string s;
    s.reserve((size_t)n);
    unsigned char pool[64];
    // Rejected bytes produce no character, so the number of pools needed varies; the loop draws a
    // new pool until n characters are there.
    while (s.size() < (size_t)n) {
        if (str_random_bytes(pool, sizeof(pool)) != 0) return std::nullopt;
        for (size_t i = 0; i < sizeof(pool) && s.size() < (size_t)n; i++)
            if (pool[i] < limit) s.push_back(alphabet[pool[i] % size]);
    }
    return s;
}

// Gives n lower-case hex digits, or nullopt when n is not positive or no random bytes can be had.
// No byte is rejected here, because both halves of a random byte are evenly spread over 16 values.
std::optional<std::string> str_random(int n) {
    if (n <= 0) return std::nullopt;
    static const char hex[] = "0123456789abcdef";
    std::string s((size_t)n, '0');
    unsigned char pool[64];
    size_t pos = 0;
    while (pos < (size_t)n) {
        if (str_random_bytes(pool, sizeof(pool)) != 0) return std::nullopt;
        // Each group of 4 bytes gives 8 digits: low nibbles of bytes 0-3, then high nibbles.
        for (size_t g = 0; g + 4 <= sizeof(pool) && pos < (size_t)n; g += 4) {
            for (int k = 0; k < 8 && pos < (size_t)n; k++) {
                // k & 3 runs over the four bytes twice, the first time for the low halves and the
                // second time for the high ones: 1A 2B 3C 4D becomes abcd1234.
                unsigned char byte = pool[g + (k & 3)];
                s[pos++] = hex[k < 4 ? (byte & 15) : (byte >> 4)];
            }
        }
    }
    return s;
}

std::optional<std::string> str_random_ex(int n) { return random_from("0123456789ABCDEFGHJKLMNPQRSTUVWXYZ", 34, n); }

std::optional<std::string> str_random_password(int n) {
    return random_from("23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz", 52, n);
}

// ---- glob matching -------------------------------------------------------------------------
//
// The match of pattern position i against text position j depends only on (i, j), so it is
// computed backwards row by row (O(pattern x text)) instead of by exponential backtracking:
//   pattern end           -> text end
//   '?'                   -> text not at end and M(i+1, j+1)
//   '*' not last, text end -> no
//   equal characters      -> M(i+1, j+1)          (a '*' meeting a literal '*' included)
//   '*'                   -> M(i+1, j) or M(i, j+1)
//   otherwise             -> no

int str_match(const char *text, const char *pattern) {
    // The pattern has to cover the whole text, and letters are compared with regard to case. Two
    // rows are enough, since row i needs nothing beyond row i + 1 and itself.
    if (!text || !pattern) return 0;
    size_t n = strlen(text), m = strlen(pattern);
    std::vector<unsigned char> next(n + 2), cur(n + 2);
    // Row i = m: matches only at the text's end.
    for (size_t j = 0; j <= n; j++) next[j] = (j == n);
    for (size_t i = m; i-- > 0;) {
        char pc = pattern[i];
        // Goes from right to left because a '*' looks at cur[j + 1], the same row one position
        // further on.
        for (size_t j = n + 1; j-- > 0;) {
            char tc = j < n ? text[j] : 0;
            unsigned char r;
            if (pc == '?') {
                r = j < n ? next[j + 1] : 0;
            } else if (pc == '*' && i + 1 < m && j == n) {
                // As a result "a**" does not match "a", while "a*" does.
                r = 0;
            } else if (j < n && pc == tc) {
                r = next[j + 1];
            } else if (pc == '*') {
                // The star either ends here, and the rest of the pattern takes over at j, or it
                // swallows one more character and stays in force.
                r = next[j] || (j < n && cur[j + 1]);
            } else {
                r = 0;
            }
            cur[j] = r;
        }
        // Row i becomes the "next" row for i - 1. After the last swap next[0] holds the result for
        // the whole pattern and text, and for an empty pattern it is still the starting row.
        next.swap(cur);
    }
    return next[0] ? 1 : 0;
}

// ---- conversions ---------------------------------------------------------------------------

const char *const STR_SIZES[6] = {"B", "KB", "MB", "GB", "TB", "PB"};

// Parses as far as the digits go: "12ab" gives 12 and "abc" gives 0. Values out of range are
// clamped by strtoll, so 0 can mean either zero or no number.
int64_t str_to_int(const char *text) {
    if (!text || !*text) return 0;
    return (int64_t)strtoll(text, nullptr, 10);
}

uint64_t str_to_uint(const char *text) {
    if (!text || !*text) return 0;
    return (uint64_t)strtoull(text, nullptr, 10);
}

float str_to_flt(const char *text) {
    if (!text || !*text) return 0;
    return strtof(text, nullptr);
}

double str_to_dbl(const char *text) {
    if (!text || !*text) return 0;
    return strtod(text, nullptr);
}

// Just the first character is checked for t and f, in lower case; other texts count as true when
// they start with a non-zero number. "t" and "12" are true, while "0", "yes" and "True" are false.
int str_to_bool(const char *text) {
    if (!text || !*text || text[0] == 'f') return 0;
    if (text[0] == 't') return 1;
    return str_to_int(text) != 0;
}

size_t str_len(const char *text) { return text ? strlen(text) : 0; }

// Lets a null text be printed or compared as an empty one. The result may be a literal, so it must
// not be written to or freed.
const char *str_val(const char *text) { return text ? text : ""; }

std::string str_of_null(void) { return "null"; }
std::string str_of_true(void) { return "true"; }
std::string str_of_false(void) { return "false"; }

// The caller's buffer must hold 5 bytes with the NUL; str_of_false_ex needs 6.
char *str_of_null_ex(char *buf) {
    memcpy(buf, "null", 5);
    return buf;
}

char *str_of_true_ex(char *buf) {
    memcpy(buf, "true", 5);
    return buf;
}

char *str_of_false_ex(char *buf) {
    memcpy(buf, "false", 6);
    return buf;
}

// The buffer needs at least 21 bytes: 20 characters for the longest value and the NUL. The same
// holds for the unsigned variant.
int str_of_int_ex(char *buf, int64_t v) { return fmt_i64(buf, v); }
int str_of_uint_ex(char *buf, uint64_t v) { return fmt_u64(buf, v); }
// The buffer must have 20 bytes, and 30 for the double variant, since those sizes are fixed in the
// calls. NaN and infinity are printed as words here, unlike in the JSON functions.
int str_of_flt_ex(char *buf, float v) { return snprintf(buf, 20, "%.8g", (double)v); }
int str_of_dbl_ex(char *buf, double v) { return snprintf(buf, 30, "%.16g", v); }

std::string str_of_int(int64_t v) {
    char tmp[30];
    return std::string(tmp, (size_t)str_of_int_ex(tmp, v));
}

std::string str_of_uint(uint64_t v) {
    char tmp[30];
    return std::string(tmp, (size_t)str_of_uint_ex(tmp, v));
}

std::string str_of_flt(float v) {
    char tmp[20];
    str_of_flt_ex(tmp, v);
    return tmp;
}

std::string str_of_dbl(double v) {
    char tmp[30];
    str_of_dbl_ex(tmp, v);
    return tmp;
}

// The value to print for str_round: digits < 0 rounds to a multiple of 10^-digits (halves
// away from zero).
static double round_value(double v, int digits) {
    // With zero or more digits printf does the rounding itself, so the value is passed through.
    if (digits >= 0) return v;
    // For 1250 and -2, p is 100, 12.5 rounds to 13, and the result is 1300.
    double p = std::pow(10.0, (double)-digits);
    return p * std::round(v / p);
}

// Returns the number of characters really stored, at most size - 1, and not the length the full
// text would have had as snprintf does. With negative digits "%g" may switch to an exponent:
// 1234567 with -2 prints 1.2346e+06.
int str_round(char *buf, size_t size, double v, int digits) {
    if (!buf || size == 0) return 0;
    int n = digits >= 0 ? snprintf(buf, size, "%.*f", digits, v) : snprintf(buf, size, "%g", round_value(v, digits));
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    return (size_t)n < size ? n : (int)(size - 1);
}

// Measures before writing, because "%.*f" has no small upper bound: a value such as 1e300 takes
// more than 300 characters.
static std::string round_text(double v, int digits) {
    int n = digits >= 0 ? snprintf(nullptr, 0, "%.*f", digits, v) : snprintf(nullptr, 0, "%g", round_value(v, digits));
    if (n <= 0) return std::string();
    std::vector<char> tmp((size_t)n + 1);
    str_round(tmp.data(), tmp.size(), v, digits);
    return std::string(tmp.data(), (size_t)n);
}

// Number of divisions by 1024 (0 to 6) that bring the count to 1023 or less.
static int bytes_divisions(uint64_t *bytes) {
    // The integer division drops the remainder, so 1536 becomes 1 after one step. Six steps
    // suffice for 64 bits, as the largest value then comes down to 15.
    int k = 0;
    while (*bytes > 1023 && k < 6) {
        *bytes /= 1024;
        k++;
    }
    return k;
}

// Belongs together with str_to_bytes_unit: both must get the same original count, so that number
// and unit fit each other. 5000000 gives 4 and "MB".
uint64_t str_to_bytes_num(uint64_t bytes) {
    bytes_divisions(&bytes);
    return bytes;
}

const char *str_to_bytes_unit(uint64_t bytes) {
    int k = bytes_divisions(&bytes);
    // STR_SIZES has six entries, indexes 0 to 5, so a sixth division needs its own unit.
    return k < 6 ? STR_SIZES[k] : "EB";
}

// The size counts bytes and includes room for a NUL, so the result has at most size - 1
// characters. "abcdefghij" with size 8 becomes "abcd...", seven characters.
std::optional<std::string> str_short(const char *text, int size) {
    if (!text) return std::nullopt;
    if (size < 1) size = 1;
    size_t len = strlen(text);
    if (len < (size_t)size) return std::string(text, len);
    // size - 1 characters in all: the head, then as many of the three dots as fit.
    size_t total = (size_t)size - 1;
    // Below 4 there is no room for any of the text, and the result is made of dots alone: size 3
    // gives "..".
    size_t head = size >= 4 ? (size_t)size - 4 : 0;
    std::string s(text, head);
    s.append(total - head, '.');
    return s;
}

// Produces a follow-up name: "item9" becomes "item10". The number is parsed and printed again, so
// leading zeros are lost: "a007" becomes "a8".
std::optional<std::string> str_next(const char *text) {
    if (!text) return std::nullopt;
    size_t len = strlen(text);
    size_t d = len;
    while (d > 0 && text[d - 1] >= '0' && text[d - 1] <= '9') d--;
    // Without a trailing number a 1 is appended. A text made of digits alone is treated as a name
    // too, so "12" becomes "121".
    if (d == len || d == 0) return std::string(text) + "1";
    // The trailing number, saturated at 32 bits, plus one.
    uint32_t v = 0;
    for (size_t i = d; i < len; i++) {
        uint32_t digit = (uint32_t)(text[i] - '0');
        if (v > (UINT32_MAX - digit) / 10) {
            v = UINT32_MAX;
            break;
        }
        v = v * 10 + digit;
    }
    v += 1;
    char tmp[16];
    fmt_u64(tmp, v);
    return std::string(text, d) + tmp;
}

// Wraps the text in terminal colour codes and a reset. Codes 0 to 7 are the plain colours and 8 to
// 15 the same ones in bold: 9 gives "\033[1;31m". Higher codes return the text without colour.
std::optional<std::string> str_colorize(const char *text, unsigned code) {
    if (!text) return std::nullopt;
    if (code > 15) return std::string(text);
    char head[16];
    snprintf(head, sizeof(head), "\033[%u;3%um", code / 8, code % 8);
    return std::string(head) + text + "\033[0m";
}

void str_to_lower(char *text) {
    if (!text) return;
    // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
    // from 0x80 up have where char is signed.
    for (char *p = text; *p; p++) *p = (char)tolower((unsigned char)*p);
}

void str_to_upper(char *text) {
    if (!text) return;
    for (char *p = text; *p; p++) *p = (char)toupper((unsigned char)*p);
}

void str_to_lower(std::string &text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
}

void str_to_upper(std::string &text) {
    for (char &c : text) c = (char)toupper((unsigned char)c);
}

// Accepts digits alone, so "-5" and "+5" fail, and it does not check whether the number fits an
// integer type.
int str_is_int(const char *text) {
    if (!text || !*text) return 0;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

// Accepts what strtof consumes to the last character, which includes "1e5", "inf" and leading
// blanks; trailing blanks fail.
int str_is_float(const char *text) {
    if (!text || !*text) return 0;
    char *end = nullptr;
    strtof(text, &end);
    return end && *end == 0 && end != text;
}

int str_is_hex(const char *text) {
    if (!text || !*text) return 0;
    for (const char *p = text; *p; p++)
        if (!isxdigit((unsigned char)*p)) return 0;
    return 1;
}

int str_is_hex_uc(const char *text) {
    if (!text || !*text) return 0;
    for (const char *p = text; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F'))) return 0;
    return 1;
}

// Twelve upper-case hex digits without separators. The hex test comes first and rejects null, so
// strlen does not see it.
int str_is_mac(const char *text) { return str_is_hex_uc(text) && strlen(text) == 12; }

int str_is_num(const char *text) {
    if (!text || !*text) return 0;
    const char *p = text;
    if (*p == '-') p++;
    const char *first = p;
    int dots = 0;
    for (; *p; p++) {
        if (*p == '.') {
            // A dot may not come first and may appear once: "-1.5" passes, ".5" and "1.2.3" fail.
            if (p == first || ++dots > 1) return 0;
        } else if (*p < '0' || *p > '9') {
            return 0;
        }
    }
    return 1;
}

int str_is_subpath(const char *base, const char *path) {
    if (!base || !path || !*base || !*path) return 0;
    size_t n = strlen(base);
    if (strncmp(path, base, n) != 0) return 0;
    // The character after the base must end the path or be a slash, so "/data" covers "/data/x"
    // but not "/database". The base has to be given without a trailing slash, and the comparison
    // is purely textual.
    return path[n] == 0 || path[n] == '/';
}

// ---- comparisons, searches, copies ---------------------------------------------------------

int str_equal(const char *a, const char *b) {
    // When either pointer is null, they are equal just if both are.
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

// Orders null before every text, including the empty one, so it can serve for sorting lists with
// missing entries.
int str_diff(const char *a, const char *b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return strcmp(a, b);
}

int str_cmp(const char *a, const char *b) { return str_diff(a, b); }

// Returns text itself, not the position after the prefix. An empty prefix matches.
const char *str_start(const char *text, const char *prefix) {
    if (!text || !prefix) return nullptr;
    return strncmp(text, prefix, strlen(prefix)) == 0 ? text : nullptr;
}

// Returns the place inside text where the suffix begins, so a caller can cut there; for an empty
// suffix that is the terminating NUL.
const char *str_end(const char *text, const char *suffix) {
    if (!text || !suffix) return nullptr;
    size_t n = strlen(text), k = strlen(suffix);
    if (k > n) return nullptr;
    return memcmp(text + n - k, suffix, k) == 0 ? text + n - k : nullptr;
}

const char *str_rstr(const char *text, const char *pattern) {
    if (!text || !pattern) return nullptr;
    size_t n = strlen(text), k = strlen(pattern);
    if (k == 0) return text + n;
    if (k > n) return nullptr;
    // i runs from n - k down to 0, so the first hit is the last occurrence.
    for (size_t i = n - k + 1; i-- > 0;)
        if (memcmp(text + i, pattern, k) == 0) return text + i;
    return nullptr;
}

const char *str_str(const char *text, const char *pattern) {
    if (!text || !pattern) return nullptr;
    return strstr(text, pattern);
}

int str_prefix(char *text, const char *prefix) {
    if (!text || !prefix) return 0;
    size_t k = strlen(prefix);
    if (strncmp(text, prefix, k) != 0) return 0;
    // memmove is needed because source and target overlap, and the + 1 brings the NUL along.
    memmove(text, text + k, strlen(text + k) + 1);
    return 1;
}

int str_prefix(std::string &text, const char *prefix) {
    if (!prefix) return 0;
    size_t k = strlen(prefix);
    // compare() clamps its range to the text's size, so a text shorter than the prefix comes out
    // unequal and is left unchanged.
    if (text.compare(0, k, prefix) != 0 || text.size() < k) return 0;
    text.erase(0, k);
    return 1;
}

std::optional<std::string> str_dup(const char *text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

// Copies exactly n bytes and does not stop at a NUL as strndup would, so all n must be readable.
std::string str_ndup(const char *bytes, size_t n) {
    if (!bytes || n == 0) return std::string();
    return std::string(bytes, n);
}

std::optional<std::string> str_unescape(const char *text) {
    if (!text) return std::nullopt;
    std::string s;
    s.reserve(strlen(text));
    for (const char *p = text; *p; p++) {
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (*p != '\\' || p[1] == 0) {
            s.push_back(*p);
            continue;
        }
        char c;
        switch (p[1]) {
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        default: c = 0;
        }
        if (c) {
            s.push_back(c);
            p++;
        } else {
            s.push_back('\\');
        }
    }
    return s;
}

void str_cat(std::string *dst, const char *text) {
    if (dst && text) dst->append(text);
}

void str_cat_int(std::string *dst, int64_t v) {
    if (!dst) return;
    char tmp[24];
    // fmt_i64 fills tmp while the arguments are evaluated, so the digits are in place before
    // append reads them.
    dst->append(tmp, (size_t)fmt_i64(tmp, v));
}

// With duplicate keys the lowest index wins, for reading and for setting alike.
static int key_index(const char *key, const std::string *keys, int count) {
    if (!key || !keys) return -1;
    for (int i = 0; i < count; i++)
        if (keys[i] == key) return i;
    return -1;
}

const char *str_value_of_key(const char *key, const std::string *keys, const std::string *values, int count) {
    int i = key_index(key, keys, count);
    if (i < 0 || !values) return nullptr;
    // The pointer refers to the array's own string and is valid until that entry is changed or
    // destroyed.
    return values[i].c_str();
}

int str_set_value_of_key(const char *key, const char *value, const std::string *keys, std::string *values, int count) {
    int i = key_index(key, keys, count);
    if (i < 0 || !values) return 0;
    values[i] = value ? value : "";
    return 1;
}

void str_free_arr(std::string *texts, int count) {
    if (!texts) return;
    // Swapping with an empty string gives the memory back, which clear() need not do. The array
    // itself stays with the caller.
    for (int i = 0; i < count; i++) std::string().swap(texts[i]);
}

// ---- replacement and scanning --------------------------------------------------------------

std::optional<std::string> str_replace(const char *text, const char *from, const char *to) {
    if (!text) return std::nullopt;
    if (!from || !*from) return std::string(text);
    if (!to) to = "";
    size_t fl = strlen(from), tl = strlen(to);
    size_t count = 0;
    // Counts the hits first so that one reservation is large enough for the result.
    for (const char *p = strstr(text, from); p; p = strstr(p + fl, from)) count++;
    std::string s;
    s.reserve(strlen(text) + count * tl + 1);
    const char *p = text;
    for (const char *q = strstr(p, from); q; q = strstr(p, from)) {
        s.append(p, (size_t)(q - p));
        s.append(to, tl);
        // The search continues after the hit in the original text, so replacements are not
        // searched again and hits do not overlap: "aaa" with "aa" to "b" gives "ba".
        p = q + fl;
    }
    s.append(p);
    return s;
}

// The pairs are applied one after the other to the whole text, so a later pair also sees what
// earlier ones inserted: with a to b and then b to c, "a" ends up as "c".
std::optional<std::string> str_format(const char *text, const char *const *from, const char *const *to, int count) {
    if (!text) return std::nullopt;
    std::string s(text);
    if (!from) return s;
    for (int i = 0; i < count; i++) {
        // An empty search text would be found at every position, and the loop below would not end.
        if (!from[i] || !*from[i]) continue;
        const char *rep = (to && to[i]) ? to[i] : "";
        size_t fl = strlen(from[i]), tl = strlen(rep);
        size_t pos = s.find(from[i]);
        while (pos != std::string::npos) {
            s.replace(pos, fl, rep, tl);
            // Continuing behind the inserted text keeps a replacement that contains its own search
            // text from being replaced forever.
            pos = s.find(from[i], pos + tl);
        }
    }
    return s;
}

// Applies str_format to a builder's text. It returns the length plus 1, counting the NUL, whereas
// the append functions return the plain length.
uint32_t str_format_str(str_buf *b, const char *const *from, const char *const *to, int count) {
    if (!b) return 0;
    // The argument is not null here, so str_format returns a value and s can be read without a
    // check.
    std::optional<std::string> s = str_format(b->text ? b->text : "", from, to, count);
    size_t n = s->size();
    // The new buffer is allocated before the old one is freed, so the builder keeps its text when
    // memory runs out.
    char *t = (char *)malloc(n + 1);
    if (!t) return b->length + 1;
    memcpy(t, s->c_str(), n + 1);
    free(b->text);
    b->text = t;
    b->length = (uint32_t)n;
    b->capacity = (uint32_t)n + 1;
    return b->length + 1;
}

// NUL is left out on purpose of the range, so loops that skip blanks stop at the end of the text.
static inline bool is_blank(char c) { return c >= 0x01 && c <= 0x20; }

// Walks text and pattern side by side: %name% captures a value, '*' skips and '?' takes one
// character. Names are stored with their percent signs. "port=80;x" against "port=%p%;*" stores
// "%p%" and "80" and returns 1.
int str_scan(const char *text, const char *pattern, std::string *names, std::string *values, int n) {
    // The outputs are cleared before anything else, so even a call that returns -1 leaves no old
    // values behind.
    if (names && values)
        for (int i = 0; i < n; i++) {
            names[i].clear();
            values[i].clear();
        }
    if (!text || !pattern) return -1;
    // Without both arrays the placeholders are just counted.
    if (!names || !values) n = 0;
    const char *t = text, *p = pattern;
    const char *star = nullptr;        // most recent '*' of the pattern
    const char *last_retry = nullptr;  // text position of the last retry from that '*'
    int count = 0;
    auto store = [&](const char *name, size_t nl, const char *val, size_t vl) {
        if (count < n) {
            names[count].assign(name, nl);
            values[count].assign(val, vl);
        }
        // Counts beyond n as well, so the result can be larger than the number of values stored.
        count++;
    };
    while (*t && *p) {
        if (*p == '%') {
            // A '%' with no partner further on is no placeholder; it drops to the tests below and
            // is compared as a plain character.
            const char *close = strchr(p + 1, '%');
            if (close) {
                const char *name = p;
                size_t nl = (size_t)(close - p) + 1;
                p = close + 1;
                while (is_blank(*p)) p++;
                while (is_blank(*t)) t++;
                const char *start = t;
                // A placeholder that ends the pattern, or has just one '*' or '?' after it, has no
                // delimiter to look for.
                if (*p == 0 || ((*p == '*' || *p == '?') && p[1] == 0)) {
                    // The value runs to the end of the text.
                    t += strlen(t);
                    store(name, nl, start, (size_t)(t - start));
                    p += *p ? 1 : 0;
                    break;
                }
                while (*t && *t != *p) t++;
                if (*t == 0) break;  // still open at the end of the text: dropped
                // The value ends at the first occurrence of the one character that follows the
                // placeholder, and that character is consumed on both sides.
                store(name, nl, start, (size_t)(t - start));
                t++;
                p++;
                continue;
            }
        }
        if (*p == '*') {
            star = p;
            char nc = p[1];
            p++;
            // A placeholder right after the star starts capturing at the current position, so the
            // star skips nothing.
            if (nc == '%') continue;
            while (*t && *t != nc && (unsigned char)*t < 0x80) t++;
            continue;
        }
        if (*p == '?' || *p == *t) {
            p++;
            t++;
            continue;
        }
        // A difference: retry from the most recent '*' at the current text position, once per
        // position (a retry that cannot move the text ends the walk).
        if (!star || t == last_retry) break;
        last_retry = t;
        p = star;
    }
    // Values captured before a mismatch still count, so a positive result does not prove that the
    // rest of the pattern matched.
    if (count > 0) return count;
    // Without a capture, 0 is reserved for a text identical to the pattern.
    return strcmp(text, pattern) == 0 ? 0 : -1;
}

std::optional<std::string> str_scan_value(const char *text, const char *pattern) {
    std::string name, value;
    if (str_scan(text, pattern, &name, &value, 1) < 1) return std::nullopt;
    return value;
}

// A missing match and a captured 0 both give 0; use str_scan_value where the difference matters.
int64_t str_scan_value_int(const char *text, const char *pattern) {
    std::optional<std::string> v = str_scan_value(text, pattern);
    return v ? str_to_int(v->c_str()) : 0;
}

// Position right after the quoted key and the character that follows it, or NULL.
static const char *fast_json_after_key(const char *json, const char *key) {
    // A plain text search for the quoted key, not a parser: the first occurrence counts, at
    // whatever depth it stands.
    if (!json || !key || !*json) return nullptr;
    size_t kl = strlen(key);
    // The limit of 256 fits the buffer: the key, two quotation marks and the NUL take at most 259
    // of its 260 bytes.
    if (kl < 1 || kl > 256) return nullptr;
    char quoted[260];
    quoted[0] = '"';
    memcpy(quoted + 1, key, kl);
    quoted[kl + 1] = '"';
    quoted[kl + 2] = 0;
    const char *p = strstr(json, quoted);
    if (!p) return nullptr;
    p += kl + 2;
    // Steps over the colon in compact JSON, but not over the end of the text.
    if (*p) p++;
    return p;
}

int64_t str_fast_json_int(const char *json, const char *key) {
    const char *p = fast_json_after_key(json, key);
    if (!p) return 0;
    while (*p == ' ' || *p == ':') p++;
    // The value runs to the next comma or closing brace, and strtoll then ignores whatever follows
    // its digits.
    size_t n = strcspn(p, ",}");
    if (n == 0) return 0;
    std::string v(p, n);
    long long x = strtoll(v.c_str(), nullptr, 10);
    // The result is clamped to 32 bits although the return type is wider: 3000000000 comes back as
    // 2147483647.
    if (x > INT32_MAX) x = INT32_MAX;
    if (x < INT32_MIN) x = INT32_MIN;
    return (int64_t)x;
}

std::optional<std::string> str_fast_json_str(const char *json, const char *key) {
    const char *p = fast_json_after_key(json, key);
    if (!p) return std::nullopt;
    // The next quotation mark after the key is taken as the start of the value, so the key must
    // belong to a string.
    p = strchr(p, '"');
    if (!p) return std::nullopt;
    const char *start = ++p;
    // A quotation mark right after a backslash does not end the value. Escapes are returned
    // undecoded; str_unescape can resolve them.
    for (; *p; p++)
        if (*p == '"' && p[-1] != '\\') return std::string(start, (size_t)(p - start));
    return std::nullopt;
}

// ---- lists ---------------------------------------------------------------------------------

std::optional<std::string> str_list(const char *sep, const char *first, ...) {
    // The arguments end with a null pointer, so a null text among them cuts the list short, and a
    // null first one gives nullopt.
    if (!first) return std::nullopt;
    std::string s(first);
    va_list ap;
    va_start(ap, first);
    for (const char *t = va_arg(ap, const char *); t; t = va_arg(ap, const char *)) {
        if (sep) s.append(sep);
        s.append(t);
    }
    va_end(ap);
    return s;
}

int str_list_count(const char *list, const char *sep) {
    if (!list) return 0;
    if (!sep || !*sep) return 1;
    size_t k = strlen(sep);
    // There is one item more than there are separators: "a,b," counts 3, and an empty list counts
    // 1.
    int count = 1;
    for (const char *p = strstr(list, sep); p; p = strstr(p + k, sep)) count++;
    return count;
}

// Calls f(item, length, index) for each item; stops when f returns true. Returns that index
// or -1.
template <typename F> static int list_walk(const char *list, const char *sep, F f) {
    size_t k = strlen(sep);
    const char *p = list;
    for (int i = 0;; i++) {
        // An empty separator would be found at once without moving on, so the whole list is then
        // treated as a single item.
        const char *q = k ? strstr(p, sep) : nullptr;
        size_t n = q ? (size_t)(q - p) : strlen(p);
        if (f(p, n, i)) return i;
        if (!q) return -1;
        p = q + k;
    }
}

// Indexes start at 0. An index past the end gives nullopt, while an empty item gives an empty
// string: in "a,,c" item 1 is "".
std::optional<std::string> str_list_item(const char *list, const char *sep, int index) {
    if (!list || !sep || index < 0) return std::nullopt;
    std::optional<std::string> r;
    list_walk(list, sep, [&](const char *item, size_t n, int i) {
        if (i != index) return false;
        r = std::string(item, n);
        return true;
    });
    return r;
}

int str_list_index(const char *list, const char *item, const char *sep) {
    if (!list || !item || !sep || !*list || !*item || !*sep) return -1;
    size_t il = strlen(item);
    // Comparing the lengths first makes it a match of whole items, so "ab" is not found in
    // "abc,d".
    return list_walk(list, sep, [&](const char *p, size_t n, int) { return n == il && memcmp(p, item, n) == 0; });
}

// Unlike str_list_index it accepts an empty item, so "" is found in "a,,b".
int str_inlist(const char *list, const char *item, const char *sep) {
    if (!list || !item || !sep) return 0;
    size_t il = strlen(item);
    return list_walk(list, sep, [&](const char *p, size_t n, int) { return n == il && memcmp(p, item, n) == 0; }) >= 0;
}

int64_t str_list_last_int(const char *list, const char *sep) {
    if (!list || !sep || !*sep) return 0;
    const char *p = str_rstr(list, sep);
    return str_to_int(p ? p + strlen(sep) : list);
}

// Cuts the list at its last separator, in place: "1,2,3" returns 3 and leaves "1,2". A single item
// leaves an empty list.
int64_t str_list_pop_last_int(char *list, const char *sep) {
    if (!list || !sep || !*sep) return 0;
    char *p = (char *)str_rstr(list, sep);
    int64_t v = str_to_int(p ? p + strlen(sep) : list);
    if (p) *p = 0;
    else list[0] = 0;
    return v;
}

int64_t str_list_pop_last_int(std::string &list, const char *sep) {
    if (!sep || !*sep) return 0;
    size_t pos = list.rfind(sep);
    // The number is read before resize() below cuts it off the list.
    int64_t v = str_to_int(pos == std::string::npos ? list.c_str() : list.c_str() + pos + strlen(sep));
    list.resize(pos == std::string::npos ? 0 : pos);
    return v;
}

std::optional<std::string> str_list_pop_last(char *list, const char *sep) {
    if (!list || !*list || !sep || !*sep) return std::nullopt;
    char *p = (char *)str_rstr(list, sep);
    if (!p) {
        std::string s(list);
        list[0] = 0;
        return s;
    }
    std::string s(p + strlen(sep));
    *p = 0;
    return s;
}

std::optional<std::string> str_list_pop_last(std::string &list, const char *sep) {
    // An empty list gives nullopt, which can end a loop that pops items; an empty item, as at the
    // end of "a,", gives an empty string.
    if (list.empty() || !sep || !*sep) return std::nullopt;
    size_t pos = list.rfind(sep);
    if (pos == std::string::npos) {
        std::string s;
        // The last remaining item takes over the list's text, which leaves the list empty without
        // a copy.
        s.swap(list);
        return s;
    }
    std::string s = list.substr(pos + strlen(sep));
    list.resize(pos);
    return s;
}

std::optional<std::string> str_list_pop_first(char *list, const char *sep) {
    if (!list || !*list || !sep || !*sep) return std::nullopt;
    char *p = strstr(list, sep);
    if (!p) {
        std::string s(list);
        list[0] = 0;
        return s;
    }
    // The item must be copied before memmove overwrites its place with the rest of the list.
    std::string s(list, (size_t)(p - list));
    const char *rest = p + strlen(sep);
    memmove(list, rest, strlen(rest) + 1);
    return s;
}

std::optional<std::string> str_list_pop_first(std::string &list, const char *sep) {
    if (list.empty() || !sep || !*sep) return std::nullopt;
    size_t pos = list.find(sep);
    if (pos == std::string::npos) {
        std::string s;
        s.swap(list);
        return s;
    }
    std::string s = list.substr(0, pos);
    list.erase(0, pos + strlen(sep));
    return s;
}

// ---- trimming ------------------------------------------------------------------------------

static inline bool is_space(char c) {
    // A fixed set of six characters, so trimming does not depend on the locale as isspace would.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename P> static void trim_if(char *text, P pred) {
    if (!text) return;
    char *s = text;
    while (*s && pred(*s)) s++;
    // The length is measured after the leading part was skipped, so a text of nothing but trimmed
    // characters gives 0 and becomes empty.
    size_t n = strlen(s);
    while (n > 0 && pred(s[n - 1])) n--;
    memmove(text, s, n);
    text[n] = 0;
}

template <typename P> static void trim_if(std::string &text, P pred) {
    // Both loops stop where a and n meet, so a fully trimmed text yields an empty range.
    size_t a = 0, n = text.size();
    while (a < n && pred(text[a])) a++;
    while (n > a && pred(text[n - 1])) n--;
    text = text.substr(a, n - a);
}

void str_trim(char *text) { trim_if(text, is_space); }
void str_trim(std::string &text) { trim_if(text, is_space); }

void str_trim_ex(char *text, char c) {
    // 0 is the terminator, not a character of the text, so there is nothing to trim.
    if (c == 0) return;
    trim_if(text, [c](char x) { return x == c; });
}

void str_trim_ex(std::string &text, char c) {
    if (c == 0) return;
    trim_if(text, [c](char x) { return x == c; });
}

// ---- base64 --------------------------------------------------------------------------------

const char str_base64_encode_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks bytes outside the alphabet. Real values are 0 to 63, so 0x80 cannot collide with them.
#define X 0x80
// '=' has the value 0 rather than the marker, so the decoder counts it as a member of a group of
// four.
const unsigned char str_base64_decode_table[256] = {
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,   // 0x00
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,   // 0x10
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  62, X,  X,  X,  63,  // 0x20 + /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, X,  X,  X,  0,  X,  X,   // 0x30 0-9 =
    X,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  // 0x40
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, X,  X,  X,  X,  X,   // 0x50
    X,  26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,  // 0x60
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, X,  X,  X,  X,  X,   // 0x70
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
};
#undef X

// An upper bound that includes the NUL, not the exact length: for 1 byte it gives 6 where 5 are
// used.
size_t str_base64_encode_size(size_t n) { return n / 3 * 4 + (n % 3) * 4 / 3 + 5; }

// out must have str_base64_encode_size(n) bytes. The returned length leaves out the NUL.
size_t str_base64_encode_buf(char *out, const void *bytes, size_t n) {
    const unsigned char *in = (const unsigned char *)bytes;
    const char *tb = str_base64_encode_table;
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form 24 bits, which are cut into four groups of 6: "Man" gives 19, 22, 5 and
        // 46, that is "TWFu".
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
        *o++ = tb[(v >> 18) & 63];
        *o++ = tb[(v >> 12) & 63];
        *o++ = tb[(v >> 6) & 63];
        *o++ = tb[v & 63];
    }
    if (n - i == 1) {
        // 8 bits need two characters, the second filled up with zero bits, and two '=' complete
        // the group: "M" becomes "TQ==".
        uint32_t v = (uint32_t)in[i] << 16;
        *o++ = tb[(v >> 18) & 63];
        *o++ = tb[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        // 16 bits need three characters and one '=': "Ma" becomes "TWE=".
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8);
        *o++ = tb[(v >> 18) & 63];
        *o++ = tb[(v >> 12) & 63];
        *o++ = tb[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = 0;
    return (size_t)(o - out);
}

std::optional<std::string> str_base64_encode(const void *bytes, int64_t n) {
    if (!bytes) return std::nullopt;
    size_t len = n < 0 ? strlen((const char *)bytes) : (size_t)n;
    std::string s(str_base64_encode_size(len), '\0');
    s.resize(str_base64_encode_buf(&s[0], bytes, len));
    return s;
}

// Collects four characters per group and turns them into up to three bytes. Line breaks and other
// foreign characters are skipped, and an unfinished last group is dropped. out needs room for 3
// bytes per 4 characters.
size_t str_base64_decode_buf(void *out, const char *text, int64_t len) {
    if (!out || !text) return 0;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    unsigned char *o = (unsigned char *)out;
    size_t count = 0;
    uint32_t group = 0;
    int filled = 0, pads = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char v = str_base64_decode_table[(unsigned char)text[i]];
        if (v == 0x80) continue;
        if (text[i] == '=') pads++;
        group = (group << 6) | v;
        if (++filled < 4) continue;
        // One or two '=' stand for missing bytes, but with three not even one byte would be
        // complete; the whole input then counts as invalid.
        if (pads >= 3) return 0;
        o[count] = (unsigned char)(group >> 16);
        if (pads < 2) o[count + 1] = (unsigned char)(group >> 8);
        if (pads < 1) o[count + 2] = (unsigned char)group;
        count += (size_t)(3 - pads);
        // Padding marks the end of the data, so anything after it is ignored.
        if (pads) break;
        group = 0;
        filled = 0;
    }
    return count;
}

std::optional<std::string> str_base64_decode(const char *text, int64_t len, size_t *count) {
    if (count) *count = 0;
    if (!text) return std::nullopt;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    size_t accepted = 0;
    for (size_t i = 0; i < n; i++)
        if (str_base64_decode_table[(unsigned char)text[i]] != 0x80) accepted++;
    // Stricter than str_base64_decode_buf: the usable characters, counting '=', must form whole
    // groups, so a truncated text is refused instead of being decoded in part.
    if (accepted == 0 || accepted % 4 != 0) return std::nullopt;
    std::string s(accepted / 4 * 3, '\0');
    size_t got = str_base64_decode_buf(&s[0], text, (int64_t)n);
    if (got == 0) return std::nullopt;
    s.resize(got);
    if (count) *count = got;
    return s;
}

// ---- URL percent-coding --------------------------------------------------------------------

char str_rfc3986[256];
char str_html5[256];
static bool url_tables_ready;

void str_url_encoder_rfc_tables_init(void) {
    for (int i = 0; i < 256; i++) {
        bool alnum = (i >= '0' && i <= '9') || (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
        // An entry of 0 means that the byte must be percent-coded; otherwise it holds the
        // character to write.
        str_rfc3986[i] = (alnum || i == '-' || i == '.' || i == '_' || i == '~') ? (char)i : 0;
        str_html5[i] = (alnum || i == '*' || i == '-' || i == '.' || i == '_') ? (char)i : i == ' ' ? '+' : 0;
    }
    url_tables_ready = true;
}

// out needs up to 3 * len + 1 bytes. The RFC 3986 table is used, so a space becomes %20 and not
// '+': "a b" gives "a%20b".
size_t str_urlencode(char *out, const void *bytes, int64_t len) {
    if (!out) return 0;
    if (!url_tables_ready) str_url_encoder_rfc_tables_init();
    out[0] = 0;
    if (!bytes) return 0;
    const unsigned char *in = (const unsigned char *)bytes;
    size_t n = len < 0 ? strlen((const char *)bytes) : (size_t)len;
    static const char hex[] = "0123456789abcdef";
    char *o = out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (str_rfc3986[c]) {
            *o++ = (char)c;
        } else {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = 0;
    return (size_t)(o - out);
}

std::optional<std::string> str_urlencode_a(const char *text, int64_t len) {
    if (!text) return std::nullopt;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    // In the worst case each byte becomes three characters; resize then cuts the string to what
    // was written.
    std::string s(3 * n + 1, '\0');
    s.resize(str_urlencode(&s[0], text, (int64_t)n));
    return s;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The output is no longer than the input and the writing position does not overtake the reading
// one, so out may be text itself. A '+' is kept and not turned into a space.
size_t str_urldecode(char *out, const char *text, int64_t len) {
    if (!out || !text) return 0;
    // With a negative len the NUL is the one limit; otherwise decoding stops at whichever comes
    // first.
    size_t n = len < 0 ? SIZE_MAX : (size_t)len;
    char *o = out;
    size_t i = 0;
    while (i < n && text[i]) {
        // Both digits must lie within len and before the NUL. An incomplete or malformed sequence
        // is copied literally: "%41%" gives "A%".
        if (text[i] == '%' && n - i > 2 && text[i + 1] && text[i + 2]) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                *o++ = (char)(hi << 4 | lo);
                i += 3;
                continue;
            }
        }
        *o++ = text[i++];
    }
    *o = 0;
    return (size_t)(o - out);
}

// ---- hex -----------------------------------------------------------------------------------

size_t str_hex(char *out, const void *bytes, int64_t n) {
    // out needs 2 * n + 1 bytes. A negative n is refused here, while str_hexa reads it as a
    // NUL-terminated input.
    if (!out || !bytes || n < 0) return 0;
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *in = (const unsigned char *)bytes;
    for (int64_t i = 0; i < n; i++) {
        out[2 * i] = hex[in[i] >> 4];
        out[2 * i + 1] = hex[in[i] & 15];
    }
    out[2 * n] = 0;
    return (size_t)(2 * n);
}

std::optional<std::string> str_hexa(const void *bytes, int64_t n) {
    if (!bytes) return std::nullopt;
    size_t len = n < 0 ? strlen((const char *)bytes) : (size_t)n;
    std::string s(2 * len + 1, '\0');
    s.resize(str_hex(&s[0], bytes, (int64_t)len));
    return s;
}

size_t str_hextobin_ex(void *out, size_t size, const char *hex, int64_t len) {
    if (!out || !hex) return 0;
    // Zero also means "up to the NUL" here, unlike in the other functions, where just a negative
    // len does.
    size_t n = len <= 0 ? strlen(hex) : (size_t)len;
    // Converts no more than fits in out; an odd last digit is dropped.
    size_t count = n / 2 < size ? n / 2 : size;
    unsigned char *o = (unsigned char *)out;
    // The bytes past the converted part are set to zero as well, so the whole buffer is defined.
    memset(o, 0, size);
    for (size_t i = 0; i < count; i++) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        // An invalid digit counts as 0 and does not stop the conversion: "4G" gives 0x40. Check
        // with str_is_hex first where that matters.
        o[i] = (unsigned char)((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    return count;
}

std::optional<std::string> str_hextobin(const char *hex, size_t *count) {
    if (count) *count = 0;
    if (!hex) return std::nullopt;
    size_t n = strlen(hex);
    std::string s(n / 2, '\0');
    size_t got = str_hextobin_ex(&s[0], s.size(), hex, (int64_t)n);
    if (count) *count = got;
    return s;
}

void str_printhex(const void *bytes, int64_t n) {
    // A negative n prints an empty line instead of being taken as "up to the NUL", as str_hexa
    // would do.
    std::optional<std::string> h = str_hexa(bytes, n < 0 ? 0 : n);
    printf("\n%s\n", h ? h->c_str() : "");
}

// ---- unicode -------------------------------------------------------------------------------

// The automaton of Bjoern Hoehrmann's Flexible and Economical UTF-8 Decoder: byte classes, then
// 9 states x 16 classes. State 0 accepts, state 1 rejects.
// clang-format off
const uint8_t str_utf8_automaton[400] = {
    // 0x00..0x7F: class 0
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    // 0x80..0x8F: 1, 0x90..0x9F: 9, 0xA0..0xBF: 7
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,
    7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7, 7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,
    // 0xC0, 0xC1: 8 (overlong), 0xC2..0xDF: 2
    8,8,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,
    // 0xE0: 10, 0xE1..0xEC: 3, 0xED: 4, 0xEE..0xEF: 3, 0xF0: 11, 0xF1..0xF3: 6, 0xF4: 5,
    // 0xF5..0xFF: 8
    10,3,3,3,3,3,3,3,3,3,3,3,3,4,3,3, 11,6,6,6,5,8,8,8,8,8,8,8,8,8,8,8,
    // transitions
    0,1,2,3,5,8,7,1,1,1,4,6,1,1,1,1,   // 0: accept
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,   // 1: reject
    1,0,1,1,1,1,1,0,1,0,1,1,1,1,1,1,   // 2: one continuation byte left
    1,2,1,1,1,1,1,2,1,2,1,1,1,1,1,1,   // 3: two left
    1,1,1,1,1,1,1,2,1,1,1,1,1,1,1,1,   // 4: after E0 (A0..BF)
    1,2,1,1,1,1,1,1,1,2,1,1,1,1,1,1,   // 5: after ED (80..9F)
    1,1,1,1,1,1,1,3,1,3,1,1,1,1,1,1,   // 6: after F0 (90..BF)
    1,3,1,1,1,1,1,3,1,3,1,1,1,1,1,1,   // 7: after F1..F3
    1,3,1,1,1,1,1,1,1,1,1,1,1,1,1,1,   // 8: after F4 (80..8F)
};
// clang-format on

uint32_t str_utf8_feed(uint32_t state, const void *data, size_t len) {
    // Checks a stream piece by piece: start with STR_UTF8_ACCEPT and pass each result into the
    // next call, so a character may be split between two pieces. The whole text is valid if the
    // last result is STR_UTF8_ACCEPT again. Null data counts as an empty piece.
    const unsigned char *s = (const unsigned char *)data, *end = s + (data ? len : 0);
    while (s < end) {
        // The shortcuts apply just between characters; inside one, the state decides which bytes
        // may follow.
        if (state == STR_UTF8_ACCEPT) {
            unsigned b = s[0];
            if (b < 0x80) {  // ASCII, eight bytes at a time
                s++;
                for (uint64_t w; end - s >= 8; s += 8) {
                    // memcpy reads the word without requiring alignment. The mask tests the top
                    // bit of all eight bytes at once, and a word that holds a non-ASCII byte is
                    // left to the single-byte loop.
                    memcpy(&w, s, 8);
                    if (w & 0x8080808080808080ull) break;
                }
                while (s < end && *s < 0x80) s++;
                continue;
            }
            // Whole characters of two bytes, and of three outside E0 and ED (whose second
            // bytes have narrower ranges), need no state.
            if (b >= 0xC2 && b <= 0xDF && end - s >= 2 && (s[1] & 0xC0) == 0x80) {
                s += 2;
                continue;
            }
            if (b >= 0xE1 && b <= 0xEF && b != 0xED && end - s >= 3 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
                s += 3;
                continue;
            }
        }
        // Handles what the shortcuts leave: E0, ED, four-byte characters, invalid bytes and
        // characters cut off at the end of the piece.
        state = str_utf8_step(state, *s++);
        // The reject state has no way out, so the remaining bytes cannot change the result.
        if (state == STR_UTF8_REJECT) break;
    }
    return state;
}

// Returns the first byte of the first bad sequence, or null when the text is valid, which includes
// a null text.
const char *str_utf8_check(const char *text) {
    if (!text) return nullptr;
    const unsigned char *s = (const unsigned char *)text;
    while (*s) {
        unsigned char c = *s;
        if (c < 0x80) {
            s++;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // A NUL fails the continuation test too, so a character cut off at the end of the text
            // is reported and nothing behind the NUL is read.
            if ((s[1] & 0xC0) != 0x80) return (const char *)s;
            s += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return (const char *)s;
            // A second byte below A0 would encode a value under U+0800, which has a shorter form.
            if (c == 0xE0 && s[1] < 0xA0) return (const char *)s;
            // ED A0 and up would be U+D800 to U+DFFF, the UTF-16 surrogates, which are no
            // characters.
            if (c == 0xED && s[1] >= 0xA0) return (const char *)s;
            // U+FFFE and U+FFFF are refused here, though str_utf8_feed accepts them.
            if (c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) return (const char *)s;
            s += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return (const char *)s;
            // The two limits keep the value between U+10000 and U+10FFFF: lower ones have a
            // shorter form, higher ones do not exist.
            if (c == 0xF0 && s[1] < 0x90) return (const char *)s;
            if (c == 0xF4 && s[1] > 0x8F) return (const char *)s;
            s += 4;
        } else {
            return (const char *)s;
        }
    }
    return nullptr;
}

// Produces UTF-16 with the high byte first and without a byte order mark; size receives bytes, not
// units. "A" becomes 00 41. Sequences are not fully validated, so run str_utf8_check first if the
// input may be malformed.
std::optional<std::string> str_utf8tou16(const char *text, size_t *size) {
    if (size) *size = 0;
    if (!text) return std::nullopt;
    const unsigned char *s = (const unsigned char *)text;
    std::string out;
    out.reserve(2 * strlen(text));
    auto put = [&](uint16_t u) {
        out.push_back((char)(u >> 8));
        out.push_back((char)(u & 0xFF));
    };
    while (*s) {
        unsigned char c = *s;
        if (c < 0x80) {
            put(c);
            s++;
        } else if (c >= 0xC0 && c <= 0xDF) {
            // A character cut off by the end of the text stops the conversion, and what was
            // converted so far is returned.
            if (!s[1]) break;
            put((uint16_t)(((c & 0x1F) << 6) | (s[1] & 0x3F)));
            s += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!s[1] || !s[2]) break;
            // For E2 82 AC the parts are 2, 02 and 2C, which join to 20AC.
            put((uint16_t)(((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F)));
            s += 3;
        } else if (c >= 0xF0 && c <= 0xF7) {
            // Outside the 16-bit range: skipped whole.
            int k = 1;
            while (k < 4 && s[k]) k++;
            // The count stops at a NUL, so s does not move past the end of a text that breaks off
            // inside the character.
            s += k;
        } else {
            s++;  // stray continuation byte or invalid lead
        }
    }
    if (size) *size = out.size();
    return out;
}

// Writes 1 to 3 bytes without a NUL and returns their number: 0xE9 gives C3 A9. Surrogates are not
// recognised here; str_u16_decode sorts them out before calling.
int str_u16tou8(char *out, uint16_t unit) {
    if (unit < 0x80) {
        out[0] = (char)unit;
        return 1;
    }
    if (unit < 0x800) {
        out[0] = (char)(0xC0 | (unit >> 6));
        out[1] = (char)(0x80 | (unit & 0x3F));
        return 2;
    }
    out[0] = (char)(0xE0 | ((unit >> 12) & 0x0F));
    out[1] = (char)(0x80 | ((unit >> 6) & 0x3F));
    out[2] = (char)(0x80 | (unit & 0x3F));
    return 3;
}

// Reads "\uXXXX" (or "\UXXXX") at text[i] within n bytes; -1 when there is none.
static int32_t u_escape(const char *text, size_t i, size_t n) {
    if (i + 6 > n || text[i] != '\\' || (text[i + 1] != 'u' && text[i + 1] != 'U')) return -1;
    int32_t v = 0;
    for (size_t k = 2; k < 6; k++) {
        int d = hex_value(text[i + k]);
        if (d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

// out needs as many bytes as the input plus one. The result is not longer than the input, since
// six characters become at most 3 bytes and a pair of twelve becomes 4.
size_t str_u16_decode(char *out, const char *text, int64_t len) {
    if (!out) return 0;
    if (!text) {
        out[0] = 0;
        return 0;
    }
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    char *o = out;
    size_t i = 0;
    while (i < n) {
        int32_t u = text[i] == '\\' ? u_escape(text, i, n) : -1;
        if (u < 0) {
            *o++ = text[i++];
            continue;
        }
        i += 6;
        if (u >= 0xD800 && u <= 0xDBFF) {
            int32_t lo = u_escape(text, i, n);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600, written as F0 9F 98 80.
                uint32_t cp = 0x10000 + (((uint32_t)u - 0xD800) << 10) + ((uint32_t)lo - 0xDC00);
                *o++ = (char)(0xF0 | (cp >> 18));
                *o++ = (char)(0x80 | ((cp >> 12) & 0x3F));
                *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
                *o++ = (char)(0x80 | (cp & 0x3F));
                i += 6;
                continue;
            }
            // A high surrogate without its partner becomes the replacement character. Just its own
            // six characters are consumed, so an escape that follows is decoded on its own.
            u = 0xFFFD;
        } else if ((u >= 0xDC00 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF) {
            u = 0xFFFD;
        }
        o += str_u16tou8(o, (uint16_t)u);
    }
    *o = 0;
    return (size_t)(o - out);
}

std::optional<std::string> str_u16_decode_a(const char *text, int64_t len) {
    if (!text) return std::nullopt;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    std::string s(n + 1, '\0');
    // The decoded length replaces the reserved one, which drops the unused rest along with the
    // NUL.
    s.resize(str_u16_decode(&s[0], text, (int64_t)n));
    return s;
}
