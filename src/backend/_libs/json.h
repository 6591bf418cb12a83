// json: in-place JSON reader, document access, compact serialiser and document copies.
//
// A parse turns one JSON text into a flat array of tokens in document order, each pointing into
// the text, with parent links and subtree sizes. Nothing is copied: strings are unescaped in place
// and a value is read by writing a NUL behind its token in the text. The text must therefore be
// writable, and when a length is given, the byte text[len] must be addressable too (a value that
// ends at the length is terminated there; the network buffers and every text the module allocates
// keep a NUL there).
//
// Tree shape: an object's children are its member names (string tokens, or primitives for an
// unquoted name); each name has exactly one child, its value. An array's children are its
// elements. For the token at index i, the token after its subtree is at i + desc + 1.
//
// A document is handled by its root token; root->ctx leads to the context that owns the tokens.
// Lookups and getters never fail: a missing member, a wrong type or a NULL argument gives NULL,
// 0 or the default. The "_def" getters return the default only when the member is missing; a
// member holding null gives NULL or 0.
//
// Escapes in strings: \" \\ \/ \b \f \n \r \t and \uXXXX (also \UXXXX) are decoded, "\/" to "/";
// a \u pair of a high and a low surrogate becomes the one code point they encode (4 bytes of
// UTF-8), a lone surrogate becomes U+FFFD. Any other escape is JSON_ERROR_INVALID.
//
// Texts returned as const char * point into the document and live as long as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum json_type : int32_t {
    JSON_UNDEFINED = 0,
    JSON_OBJECT = 1,
    JSON_ARRAY = 2,
    JSON_STRING = 3,
    JSON_PRIMITIVE = 4,  // number, true, false, null or any other unquoted word
};

enum json_error : int8_t {
    JSON_OK = 0,
    JSON_ERROR_NOMEM = -1,       // the token array could not be grown
    JSON_ERROR_INVALID = -2,     // bad UTF-8, misplaced "," ":" or closer, bad escape, ...
    JSON_ERROR_INCOMPLETE = -3,  // the text ended (or a NUL came) inside a string or container
};

struct json_ctx;

struct json_token {
    json_ctx *ctx;  // the document's context
    json_type type;
    int32_t parent;  // index of the parent token, -1 for the root
    int32_t start;   // offset of the first byte (after the quote for a string, the bracket for a container)
    int32_t end;     // offset one past the last byte (unescaped content for a string)
    int32_t size;    // direct children: members, elements, 1 for a member name
    int32_t desc;    // tokens in the subtree below an object or array
};

// One level of the serialiser's stack.
struct json_frame {
    const json_token *tok;  // object, array or member name being written
    int32_t items;          // children visited
    int32_t values;         // children written
    int32_t expected;       // the token's size
};

// A parse context and the header of a document. A zeroed context is ready for json_read_ctx.
struct json_ctx {
    json_token *tokens;  // token array (owned); index 0 is the root
    int32_t count;       // tokens in use
    int32_t capacity;    // tokens allocated
    int32_t end;         // offset just past the parsed value; after a failure, where it stopped
    char *text;          // the text the tokens point into
    int32_t text_len;
    int32_t max_depth;  // deepest nesting: 2 per object (object and member level), 1 per array
    uint8_t owns_text;  // freeing the document frees the text
    int8_t error;       // json_error of the last parse
    uint8_t owns_ctx;   // the context itself was allocated by this module (json_read & co.)
    json_frame *stack;  // serialiser frame stack (owned)
    int32_t stack_cap;
};

// Output of the serialiser; a zeroed buffer is a valid empty one.
struct json_buffer {
    char *data;    // the text (owned), NUL-terminated after every write
    int32_t len;   // text length without the NUL
    int32_t size;  // bytes allocated: 0, or a power of two greater than len
};

// One substitution for json_stringify_ex: the target token is written as text instead
// (verbatim), or, with a NULL text, left out (an array element disappears with its separator,
// a member's value becomes null, a replaced root gives an empty text). Entries are consulted in
// document order. A container target is replaced with its whole subtree; a member name cannot be
// replaced (its entry is used up and the name written as it is).
struct json_replacement {
    const json_token *target;
    const char *text;  // NULL: no value
    int32_t len;       // 0: NUL-terminated
};

// ---- Parsing and lifetime ----

void json_init_ctx(json_ctx *ctx);
// Tokenizes one value of text (len < 0: NUL-terminated); text after the value is ignored, blanks
// before it are skipped. Returns the root, or NULL with count 0 and error set.
json_token *json_read_ctx(json_ctx *ctx, char *text, int32_t len);
// Releases the tokens and the stack and zeroes the context (a second call is harmless).
void json_free_ctx(json_ctx *ctx);
// Parses text in place into a new document; the caller keeps owning the text, which must
// outlive the document. NULL for NULL or empty text and on failure.
json_token *json_read(char *text, int32_t len);
// Parses a private NUL-terminated copy of the text, owned by the document.
json_token *json_safe(const char *text, int32_t len);
// Frees a document made by json_read, json_safe, json_open or json_copy. Returns NULL.
json_token *json_free(json_token *root);
// Reads a whole regular file and parses it; the document owns the text. NULL when the path is
// NULL, contains "..", is not a non-empty regular file, cannot be read, or does not parse.
json_token *json_open(const char *path);
json_token *json_open_subpath(const char *dir, const char *name);  // "%s/%s"

// ---- Token text and conversions (each terminates the token in place first) ----

// Text of the token; NULL for NULL and for a null primitive; raw text for a container.
const char *json_toktostr(const json_token *tok);
const char *json_tos(const json_token *tok);  // second name of json_toktostr
int32_t json_tol(const json_token *tok);      // end - start, 0 for NULL
int json_tob(const json_token *tok);
int64_t json_toi(const json_token *tok);  // base 10; "0x..." hexadecimal
uint64_t json_toui(const json_token *tok);
float json_tof(const json_token *tok);
double json_tod(const json_token *tok);  // a decimal comma (1,5) is accepted

// ---- Type tests ----

int json_is_object(const json_token *tok);
int json_is_array(const json_token *tok);
int json_is_str(const json_token *tok);
int json_is_bool(const json_token *tok);
int json_is_true(const json_token *tok);
int json_is_false(const json_token *tok);
int json_is_null(const json_token *tok);  // also 1 for NULL
int json_is_num(const json_token *tok);
int json_is_int(const json_token *tok);
int json_is_dbl(const json_token *tok);
int json_can_num(const json_token *tok);

// ---- Lookups ----

// One step: an object's member value by name, or an array's element by decimal index.
json_token *json_param_tok(const json_token *tok, const char *name);
// Names separated by "/" (empty segments skipped); no segment gives tok itself.
json_token *json_path_tok(const json_token *tok, const char *path);
// A path when name contains "/", else one step.
json_token *json_tok(const json_token *tok, const char *name);
// The containing object or array (a member's value gives the member's object).
json_token *json_parent(const json_token *tok);
int json_exist(const json_token *tok, const char *name);
// text given: some element's text equals it; NULL: some element is null.
int json_in_array(const json_token *arr, const char *text);

// ---- Getters: json_param_tok + conversion ----

const char *json_param_str(const json_token *tok, const char *name);
std::optional<std::string> json_param_strd(const json_token *tok, const char *name);
int64_t json_param_int(const json_token *tok, const char *name);
float json_param_flt(const json_token *tok, const char *name);
double json_param_dbl(const json_token *tok, const char *name);
int json_param_bool(const json_token *tok, const char *name);
const char *json_param_str_def(const json_token *tok, const char *name, const char *def);
std::optional<std::string> json_param_strd_def(const json_token *tok, const char *name, const char *def);
int64_t json_param_int_def(const json_token *tok, const char *name, int64_t def);
float json_param_flt_def(const json_token *tok, const char *name, float def);
double json_param_dbl_def(const json_token *tok, const char *name, double def);
int json_param_bool_def(const json_token *tok, const char *name, int def);

// ---- Getters: json_tok (name or path) + conversion ----

const char *json_str(const json_token *tok, const char *name);
std::optional<std::string> json_strd(const json_token *tok, const char *name);
int64_t json_int(const json_token *tok, const char *name);
uint64_t json_uint(const json_token *tok, const char *name);
double json_dbl(const json_token *tok, const char *name);
int json_bool(const json_token *tok, const char *name);
const char *json_str_def(const json_token *tok, const char *name, const char *def);
std::optional<std::string> json_strd_def(const json_token *tok, const char *name, const char *def);
int64_t json_int_def(const json_token *tok, const char *name, int64_t def);
double json_dbl_def(const json_token *tok, const char *name, double def);
int json_bool_def(const json_token *tok, const char *name, int def);
int32_t json_size(const json_token *tok, const char *name);   // end - start of the found token
int32_t json_count(const json_token *tok, const char *name);  // size of the found token

// ---- Getters: json_path_tok + conversion ----

const char *json_path_str(const json_token *tok, const char *path);
int64_t json_path_int(const json_token *tok, const char *path);
double json_path_dbl(const json_token *tok, const char *path);

// ---- Serialiser and copies ----

// Zeroes the buffer; with a token, presizes it to the smallest power of two above its text + 3.
void json_init_buffer(json_buffer *buf, const json_token *tok);
// Frees the text and zeroes the buffer (a second call is harmless).
void json_free_buffer(json_buffer *buf);
// Compact text of the token's subtree; nullopt (and length 0) for NULL or when memory runs out.
std::optional<std::string> json_stringify(const json_token *tok, int32_t *len = nullptr);
std::optional<std::string> json_stringify_ex(const json_token *tok, int32_t *len, const json_replacement *repl,
                                             int32_t count);
// Writes into buf from its start and returns buf->data (valid until the buffer's next use).
// NULL token: NULL, length 0, buffer untouched.
const char *json_stringify_buf(json_buffer *buf, const json_token *tok, int32_t *len = nullptr);
const char *json_stringify_ex_buf(json_buffer *buf, const json_token *tok, int32_t *len, const json_replacement *repl,
                                  int32_t count);
// json_stringify of json_tok(tok, name); nullopt when missing.
std::optional<std::string> json_param_stringify(const json_token *tok, const char *name);
// The token's subtree as strict JSON in the layout of the text it was read from: the blanks
// between the tokens stay as they stood, every string is written escaped anew by the serialiser's
// rules (raw control bytes escaped, a \u00e9 written as its UTF-8 bytes, "\/" as "/") and every
// member name quoted. When the text between the tokens is no longer as it was read (a lookup or
// getter wrote a NUL behind a value) or held what JSON has not there (a comma before a closer or
// after another comma), the compact form of json_stringify. nullopt for NULL, when memory runs
// out, and when a value that is a primitive is no JSON number, true, false or null.
std::optional<std::string> json_source_text(const json_token *tok);
// A new, independent document holding a copy of the token's subtree; free with json_free.
json_token *json_copy(const json_token *tok);
