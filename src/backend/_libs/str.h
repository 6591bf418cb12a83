// String module: growing string builder with a small JSON builder on top, printf-style
// helpers, random texts, glob matching, conversions, comparisons, lists, trimming and the
// text encodings (Base64, URL percent-coding, hex, UTF-8 and UTF-16).
//
// Length rule: a text argument followed by a signed length is measured when the length is
// negative (NUL-terminated). Texts the caller owns come back as std::string; where "no result"
// must be told apart from an empty text the result is std::optional<std::string>. Functions
// that work in place change the caller's NUL-terminated text (std::string& overloads keep the
// string's size in step). Not thread-safe: `str` returns a static buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// ---- string builder ------------------------------------------------------------------------

// Growing builder. `text` is malloc'd and always NUL-terminated once anything was written;
// the buffer holds at least `capacity` bytes and always `length` + 1. A zeroed record is a
// valid empty builder for the append and JSON functions.
struct str_buf {
    char *text;
    uint32_t length;
    uint32_t capacity;
};

str_buf *str_init(uint32_t n);                       // empty text in n + 1 bytes, capacity n
str_buf *str_init_by_text(char *text);               // takes a malloc'd text (NULL: empty builder)
void str_free(str_buf *b);                           // frees the text and the record; NULL ignored
std::optional<std::string> str_to_text(str_buf *b);  // frees the record, returns its text
void str_realloc(str_buf *b, uint32_t needed);
uint32_t str_append_ex(str_buf *b, const char *bytes, int64_t len);
uint32_t str_append(str_buf *b, const char *text);
uint32_t str_append_list(str_buf *b, const char *sep, const char *text);
uint32_t str_append_int(str_buf *b, int64_t v);
uint32_t str_append_dbl(str_buf *b, double v);
str_buf *str_reset(str_buf *b);

// JSON builder: a str_buf holding one complete object or array; each addition is inserted
// before the closing bracket. In an array the names are ignored.
str_buf *str_json_object(void);
str_buf *str_json_array(void);
void str_json_reset_object(str_buf *b);
void str_json_reset_array(str_buf *b);
void str_json_add(str_buf *b, const char *name, const char *value, int quote);  // unescaped
void str_json_add_str(str_buf *b, const char *name, const char *value);
void str_json_add_obj(str_buf *b, const char *name, const char *json);
void str_json_add_base64(str_buf *b, const char *name, const void *bytes, size_t count);
void str_json_add_null(str_buf *b, const char *name);
void str_json_add_true(str_buf *b, const char *name);
void str_json_add_false(str_buf *b, const char *name);
void str_json_add_bool(str_buf *b, const char *name, int flag);
void str_json_add_int(str_buf *b, const char *name, int64_t v);
void str_json_add_uint(str_buf *b, const char *name, uint64_t v);
void str_json_add_flt(str_buf *b, const char *name, float v);
void str_json_add_dbl(str_buf *b, const char *name, double v);
void str_json_add_dbl_round(str_buf *b, const char *name, double v, int digits);
uint32_t str_json_append_ex(str_buf *b, const char *text, int64_t len);  // escaped literal
uint32_t str_json_append(str_buf *b, const char *text);
std::string str_of_str_ex(const char *text, int64_t len);  // JSON string literal; NULL: null
std::string str_of_str(const char *text);
// One JSON object from typed pairs ("b_", "i_", "u_", "j_", "d_", "s_", "o_" key prefixes),
// ended by a NULL key. A key of any other form ends the process (programming error).
std::string str_fjo(const char *key, ...) __attribute__((sentinel));

// ---- formatting, random texts, glob --------------------------------------------------------

// Formats into a static 1024-byte buffer (cut at 1023 bytes); NULL format gives NULL.
const char *str(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::optional<std::string> str_f(const char *format, ...) __attribute__((format(printf, 1, 2)));
// n bytes from the kernel's cryptographic generator (getrandom; /dev/urandom when that is
// unavailable); 0, or -1 when no randomness can be had. The one source of secrets and nonces.
int str_random_bytes(void *buf, size_t n);
// Random texts from the kernel's cryptographic generator; n <= 0 (or no randomness) gives nullopt.
std::optional<std::string> str_random(int n);           // lower-case hex
std::optional<std::string> str_random_ex(int n);        // 0-9 A-Z without I and O
std::optional<std::string> str_random_password(int n);  // no 0 1 G I J O g j l o
int str_match(const char *text, const char *pattern);   // glob: '*' any run, '?' one char

// ---- conversions ---------------------------------------------------------------------------

extern const char *const STR_SIZES[6];  // "B" "KB" "MB" "GB" "TB" "PB"

int64_t str_to_int(const char *text);
uint64_t str_to_uint(const char *text);
float str_to_flt(const char *text);
double str_to_dbl(const char *text);
int str_to_bool(const char *text);
size_t str_len(const char *text);
const char *str_val(const char *text);  // "" for NULL

// The _ex forms write into the caller's buffer (at least 30 bytes; 6 for the words) and return
// the length written (the buffer for the words).
std::string str_of_null(void);
std::string str_of_true(void);
std::string str_of_false(void);
char *str_of_null_ex(char *buf);
char *str_of_true_ex(char *buf);
char *str_of_false_ex(char *buf);
std::string str_of_int(int64_t v);
int str_of_int_ex(char *buf, int64_t v);
std::string str_of_uint(uint64_t v);
int str_of_uint_ex(char *buf, uint64_t v);
std::string str_of_flt(float v);
int str_of_flt_ex(char *buf, float v);
std::string str_of_dbl(double v);
int str_of_dbl_ex(char *buf, double v);
// digits >= 0: "%.*f"; digits < 0: rounded to a multiple of 10^-digits, "%g". Writes at most
// size bytes including the NUL; returns the length written.
int str_round(char *buf, size_t size, double v, int digits);
uint64_t str_to_bytes_num(uint64_t bytes);
const char *str_to_bytes_unit(uint64_t bytes);
std::optional<std::string> str_short(const char *text, int size);
std::optional<std::string> str_next(const char *text);
std::optional<std::string> str_colorize(const char *text, unsigned code);
void str_to_lower(char *text);
void str_to_upper(char *text);
void str_to_lower(std::string &text);
void str_to_upper(std::string &text);

// Tests: 0 or 1, NULL and "" give 0.
int str_is_int(const char *text);
int str_is_float(const char *text);
int str_is_hex(const char *text);
int str_is_hex_uc(const char *text);
int str_is_mac(const char *text);
int str_is_num(const char *text);
int str_is_subpath(const char *base, const char *path);

// ---- comparisons, searches, copies ---------------------------------------------------------

int str_equal(const char *a, const char *b);
int str_diff(const char *a, const char *b);
int str_cmp(const char *a, const char *b);
const char *str_start(const char *text, const char *prefix);
const char *str_end(const char *text, const char *suffix);
const char *str_rstr(const char *text, const char *pattern);
const char *str_str(const char *text, const char *pattern);
int str_prefix(char *text, const char *prefix);
int str_prefix(std::string &text, const char *prefix);
std::optional<std::string> str_dup(const char *text);
std::string str_ndup(const char *bytes, size_t n);
std::optional<std::string> str_unescape(const char *text);
void str_cat(std::string *dst, const char *text);
void str_cat_int(std::string *dst, int64_t v);
// Key/value arrays as filled by str_scan.
const char *str_value_of_key(const char *key, const std::string *keys, const std::string *values, int count);
int str_set_value_of_key(const char *key, const char *value, const std::string *keys, std::string *values, int count);
void str_free_arr(std::string *texts, int count);

// ---- replacement and scanning --------------------------------------------------------------

std::optional<std::string> str_replace(const char *text, const char *from, const char *to);
std::optional<std::string> str_format(const char *text, const char *const *from, const char *const *to, int count);
uint32_t str_format_str(str_buf *b, const char *const *from, const char *const *to, int count);
// Pattern with "*", "?" and "%name%" captures; fills at most n names and values.
int str_scan(const char *text, const char *pattern, std::string *names, std::string *values, int n);
std::optional<std::string> str_scan_value(const char *text, const char *pattern);
int64_t str_scan_value_int(const char *text, const char *pattern);
int64_t str_fast_json_int(const char *json, const char *key);
std::optional<std::string> str_fast_json_str(const char *json, const char *key);

// ---- separator-delimited lists (empty items count) -----------------------------------------

std::optional<std::string> str_list(const char *sep, const char *first, ...) __attribute__((sentinel));
int str_list_count(const char *list, const char *sep);
std::optional<std::string> str_list_item(const char *list, const char *sep, int index);
int str_list_index(const char *list, const char *item, const char *sep);
int str_inlist(const char *list, const char *item, const char *sep);
int64_t str_list_last_int(const char *list, const char *sep);
int64_t str_list_pop_last_int(char *list, const char *sep);
int64_t str_list_pop_last_int(std::string &list, const char *sep);
std::optional<std::string> str_list_pop_last(char *list, const char *sep);
std::optional<std::string> str_list_pop_last(std::string &list, const char *sep);
std::optional<std::string> str_list_pop_first(char *list, const char *sep);
std::optional<std::string> str_list_pop_first(std::string &list, const char *sep);

// Trimming in place.
void str_trim(char *text);
void str_trim(std::string &text);
void str_trim_ex(char *text, char c);
void str_trim_ex(std::string &text, char c);

// ---- base64 (RFC 4648 standard alphabet, "=" padding) --------------------------------------

extern const char str_base64_encode_table[65];
extern const unsigned char str_base64_decode_table[256];  // 0x80: not in the alphabet

size_t str_base64_encode_size(size_t n);  // n * 4 / 3 + 5
size_t str_base64_encode_buf(char *out, const void *bytes, size_t n);
std::optional<std::string> str_base64_encode(const void *bytes, int64_t n);
// out needs len * 3 / 4 + 3 bytes; returns the byte count, 0 on malformed padding.
size_t str_base64_decode_buf(void *out, const char *text, int64_t len);
std::optional<std::string> str_base64_decode(const char *text, int64_t len, size_t *count);

// URL percent-coding

extern char str_rfc3986[256];
extern char str_html5[256];
void str_url_encoder_rfc_tables_init(void);
size_t str_urlencode(char *out, const void *bytes, int64_t len);  // out: 3 * len + 1
std::optional<std::string> str_urlencode_a(const char *text, int64_t len);
size_t str_urldecode(char *out, const char *text, int64_t len);  // out: len + 1

// Hex

size_t str_hex(char *out, const void *bytes, int64_t n);  // out: 2n + 1, upper case
std::optional<std::string> str_hexa(const void *bytes, int64_t n);
size_t str_hextobin_ex(void *out, size_t size, const char *hex, int64_t len);
std::optional<std::string> str_hextobin(const char *hex, size_t *count);
void str_printhex(const void *bytes, int64_t n);

// Unicode

const char *str_utf8_check(const char *text);                              // NULL when valid, else the first bad byte
std::optional<std::string> str_utf8tou16(const char *text, size_t *size);  // big-endian units
int str_u16tou8(char *out, uint16_t unit);                                 // out: 3 bytes
// Replaces \uXXXX escapes by UTF-8 (surrogate pairs joined, lone surrogates as U+FFFD).
size_t str_u16_decode(char *out, const char *text, int64_t len);  // out: len + 1
std::optional<std::string> str_u16_decode_a(const char *text, int64_t len);

// UTF-8 validation (RFC 3629: shortest forms only, no surrogates, nothing above U+10FFFF) as a
// small automaton, for text that arrives in pieces: the state of some bytes is STR_UTF8_ACCEPT
// when they end at a character boundary and are valid, STR_UTF8_REJECT once they cannot begin
// valid UTF-8 whatever follows, another value inside a character. Feeding text in pieces gives
// the state of the whole. (str_utf8_check also refuses U+FFFE and U+FFFF.)
#define STR_UTF8_ACCEPT 0u
#define STR_UTF8_REJECT 1u
extern const uint8_t str_utf8_automaton[400];  // byte classes, then 9 states x 16 classes
// One byte.
static inline uint32_t str_utf8_step(uint32_t state, uint8_t byte) {
    return str_utf8_automaton[256 + state * 16 + str_utf8_automaton[byte]];
}
// len bytes from state (ASCII runs eight bytes at a time); stops at STR_UTF8_REJECT.
uint32_t str_utf8_feed(uint32_t state, const void *data, size_t len);
