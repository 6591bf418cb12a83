// json: in-place JSON reader, document access, compact serialiser and document copies.
#include "json.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "str.h"

// ---- character classes of the tokenizer ----------------------------------------------------

enum : uint8_t {
    C_PRIM = 0,  // starts a primitive
    C_BLANK,     // tab, line feed, carriage return, space
    C_OPEN_OBJ,
    C_OPEN_ARR,
    C_CLOSE_OBJ,
    C_CLOSE_ARR,
    C_QUOTE,
    C_COLON,
    C_COMMA,
    C_NUL,
    C_BAD,  // anything else that cannot start a primitive
};

// Inside a primitive: 0 continues it, 1 ends it, 2 is invalid.
enum : uint8_t { P_CONT = 0, P_END = 1, P_BAD = 2 };

struct json_tables {
    uint8_t top[256];
    uint8_t prim[256];
    uint8_t str_plain[256];  // 1: copied as it is inside a string
    uint8_t hex[256];        // value + 1 of a hexadecimal digit, 0 otherwise
    uint8_t esc[256];        // serialiser: 0 verbatim, else the escape letter or 'u'
};

static constexpr json_tables make_tables() {
    json_tables t{};
    for (int c = 0; c < 256; c++) {
        uint8_t top = C_PRIM;
        if (c < 0x20 || c >= 0x7F) top = C_BAD;
        t.prim[c] = (c >= 0x21 && c <= 0x7E) ? P_CONT : P_BAD;
        t.str_plain[c] = (c != 0 && c != '"' && c != '\\' && c < 0x80) ? 1 : 0;
        t.hex[c] = 0;
        if (c >= '0' && c <= '9') t.hex[c] = (uint8_t)(c - '0' + 1);
        if (c >= 'a' && c <= 'f') t.hex[c] = (uint8_t)(c - 'a' + 11);
        if (c >= 'A' && c <= 'F') t.hex[c] = (uint8_t)(c - 'A' + 11);
        t.esc[c] = c < 0x20 ? 'u' : 0;
        t.top[c] = top;
    }
    t.top['\t'] = t.top['\n'] = t.top['\r'] = t.top[' '] = C_BLANK;
    t.top['{'] = C_OPEN_OBJ;
    t.top['['] = C_OPEN_ARR;
    t.top['}'] = C_CLOSE_OBJ;
    t.top[']'] = C_CLOSE_ARR;
    t.top['"'] = C_QUOTE;
    t.top[':'] = C_COLON;
    t.top[','] = C_COMMA;
    t.top[0] = C_NUL;
    const char ends[] = {'\0', '\t', '\n', '\r', ' ', ',', ':', ']', '}'};
    for (char e : ends) t.prim[(uint8_t)e] = P_END;
    t.esc['"'] = '"';
    t.esc['\\'] = '\\';
    t.esc['\b'] = 'b';
    t.esc['\f'] = 'f';
    t.esc['\n'] = 'n';
    t.esc['\r'] = 'r';
    t.esc['\t'] = 't';
    return t;
}

static constexpr json_tables T = make_tables();

// ---- parsing -------------------------------------------------------------------------------

void json_init_ctx(json_ctx *ctx) {
    if (ctx) memset(ctx, 0, sizeof(*ctx));
}

void json_free_ctx(json_ctx *ctx) {
    if (!ctx) return;
    free(ctx->tokens);
    free(ctx->stack);
    memset(ctx, 0, sizeof(*ctx));
}

// Grows the token array (twice the capacity, at least 16). Returns the new array or NULL.
static json_token *grow_tokens(json_ctx *ctx) {
    int32_t cap = ctx->capacity;
    if (cap > INT32_MAX / 2) return nullptr;
    int32_t ncap = cap < 8 ? 16 : cap * 2;
    if ((size_t)ncap > SIZE_MAX / sizeof(json_token)) return nullptr;
    json_token *t = (json_token *)realloc(ctx->tokens, (size_t)ncap * sizeof(json_token));
    if (!t) return nullptr;
    ctx->tokens = t;
    ctx->capacity = ncap;
    return t;
}

// Writes code point cp (below 0x110000) as UTF-8 at p; returns the bytes written.
static inline int put_utf8(char *p, uint32_t cp) {
    if (cp < 0x80) {
        p[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        p[0] = (char)(0xC0 | (cp >> 6));
        p[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        p[0] = (char)(0xE0 | (cp >> 12));
        p[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        p[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    p[0] = (char)(0xF0 | (cp >> 18));
    p[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    p[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    p[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Four hexadecimal digits at p (the caller checked that they are inside the text); -1 if not hex.
static inline int32_t hex4(const unsigned char *p) {
    int a = T.hex[p[0]], b = T.hex[p[1]], c = T.hex[p[2]], d = T.hex[p[3]];
    if (!a || !b || !c || !d) return -1;
    return ((a - 1) << 12) | ((b - 1) << 8) | ((c - 1) << 4) | (d - 1);
}

// Word-at-a-time scan for the first byte that ends a plain run inside a string: '"', '\\', NUL
// or a byte >= 0x80. special_mask has the high bit set in every such byte; bits above the first
// may be false, the lowest one is exact.
typedef size_t word_t;
static constexpr word_t ONES = (word_t)-1 / 0xFF;
static constexpr word_t HIGHS = ONES * 0x80;
static inline word_t special_mask(word_t w) {
    word_t q = w ^ (ONES * '"');
    word_t b = w ^ (ONES * '\\');
    return (((q - ONES) & ~q) | ((b - ONES) & ~b) | ((w - ONES) & ~w) | w) & HIGHS;
}

// Offset of the first special byte at or after r (len when none).
static inline int32_t plain_run(const unsigned char *s, int32_t r, int32_t len) {
    while (len - r >= (int32_t)sizeof(word_t)) {
        word_t w;
        memcpy(&w, s + r, sizeof(w));
        word_t m = special_mask(w);
        if (m) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return r +
                (int32_t)((sizeof(word_t) == 8 ? __builtin_ctzll((unsigned long long)m) : __builtin_ctz((unsigned)m)) >>
                          3);
#else
            break;
#endif
        }
        r += (int32_t)sizeof(word_t);
    }
    while (r < len && T.str_plain[s[r]]) r++;
    return r;
}

// Copies the multi-byte UTF-8 sequence at *r to *w (the same offset before the first escape),
// checking it with the automaton byte by byte. false on a bad or cut-short sequence.
static inline bool copy_utf8(unsigned char *s, int32_t len, int32_t *r, int32_t *w) {
    uint32_t st = 0;
    int32_t i = *r, o = *w;
    do {
        if (i >= len) return false;
        st = str_utf8_step(st, s[i]);
        if (st == STR_UTF8_REJECT) return false;
        s[o++] = s[i++];
    } while (st != STR_UTF8_ACCEPT);
    *r = i;
    *w = o;
    return true;
}

// The byte a one-letter escape stands for (n: a line feed), -1 for any other letter.
static int one_letter_escape(unsigned char e) {
    switch (e) {
    case '"':
    case '\\':
    case '/': return e;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
    }
}

// Reads the string whose opening quote is at *pos. On success *pos is at the closing quote and
// *out_end is one past the unescaped content. Returns 0 or a json_error.
static int read_string(char *text, int32_t len, int32_t *pos, int32_t *out_end) {
    unsigned char *s = (unsigned char *)text;
    int32_t r = *pos + 1;
    // Plain run before the first escape: nothing moves.
    for (;;) {
        r = plain_run(s, r, len);
        if (r >= len) return JSON_ERROR_INCOMPLETE;
        unsigned char c = s[r];
        if (c == '"') {
            *pos = r;
            *out_end = r;
            return 0;
        }
        if (c == '\\') break;
        if (c == 0) return JSON_ERROR_INCOMPLETE;
        int32_t w = r;  // nothing moves yet
        if (!copy_utf8(s, len, &r, &w)) return JSON_ERROR_INVALID;
    }
    int32_t w = r;
    for (;;) {
        int32_t run = r;
        r = plain_run(s, r, len);
        if (r != run) {
            memmove(s + w, s + run, (size_t)(r - run));
            w += r - run;
        }
        if (r >= len) return JSON_ERROR_INCOMPLETE;
        unsigned char c = s[r];
        if (c == '"') {
            *pos = r;
            *out_end = w;
            return 0;
        }
        if (c == 0) return JSON_ERROR_INCOMPLETE;
        if (c != '\\') {
            if (!copy_utf8(s, len, &r, &w)) return JSON_ERROR_INVALID;
            continue;
        }
        if (r + 1 >= len) {  // a backslash as the last byte: copied, then the text ends
            return JSON_ERROR_INCOMPLETE;
        }
        unsigned char e = s[r + 1];
        switch (e) {
        case 'u':
        case 'U': {
            if (len - r < 6) return JSON_ERROR_INVALID;
            int32_t cp = hex4(s + r + 2);
            if (cp < 0) return JSON_ERROR_INVALID;
            r += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                int32_t lo = -1;
                if (len - r >= 6 && s[r] == '\\' && (s[r + 1] == 'u' || s[r + 1] == 'U')) lo = hex4(s + r + 2);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    r += 6;
                } else {
                    cp = 0xFFFD;  // lone high surrogate
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;  // lone low surrogate
            }
            w += put_utf8((char *)s + w, (uint32_t)cp);
            break;
        }
        default: {
            int b = one_letter_escape(e);
            if (b < 0) return JSON_ERROR_INVALID;
            s[w++] = (unsigned char)b;
            r += 2;
        }
        }
    }
}

static inline bool is_name(const json_token *toks, const json_token *t) {
    return (t->type == JSON_STRING || t->type == JSON_PRIMITIVE) && t->parent >= 0 &&
        toks[t->parent].type == JSON_OBJECT;
}

// State of one json_read_ctx call. The step functions below return R_MORE to go on reading,
// R_DONE when the value is complete, or a json_error.
enum : int { R_MORE = 0, R_DONE = 1 };

struct json_reader {
    json_ctx *ctx;
    json_token *toks;
    char *text;
    int32_t len;
    int32_t cap;
    int32_t pos;
    int32_t n;    // next free token
    int32_t sup;  // the container or member name that takes the next child, -1 at top level
    int64_t depth;
    int64_t maxd;
    bool need_comma;  // an array element was completed: only "," or the closer may follow
};

// The reader's steps are inlined into its loop so that its state stays in registers.
#define STEP inline __attribute__((always_inline))

// Makes room for the token at index n. Returns 0 or JSON_ERROR_NOMEM.
static STEP int token_room(json_reader *r) {
    if (r->n < r->cap) return 0;
    if (!(r->toks = grow_tokens(r->ctx))) return JSON_ERROR_NOMEM;
    r->cap = r->ctx->capacity;
    return 0;
}

// Takes a token at index n (room already made) with the super token as parent.
static STEP void put_token(json_reader *r, json_type type, int32_t start, int32_t end) {
    json_token *t = &r->toks[r->n];
    t->ctx = r->ctx;
    t->type = type;
    t->parent = r->sup;
    t->start = start;
    t->end = end;
    t->size = 0;
    t->desc = 0;
    if (r->sup >= 0) r->toks[r->sup].size++;
    r->n++;
}

// Whether the last token taken is a member name of the super token (an object) still without
// its value.
static STEP bool name_pending(const json_reader *r) { return r->n - 1 > r->sup && r->toks[r->n - 1].parent == r->sup; }

// A new child of the super token must fit: in an object only a name, and only after a comma or
// the opening brace; a member name takes exactly one value; array elements are separated by commas
// (so that terminating a value in place never overwrites the first byte of the next one).
static STEP bool child_fits(const json_reader *r, bool container) {
    if (r->sup < 0) return true;
    const json_token *sp = &r->toks[r->sup];
    if (sp->type == JSON_OBJECT) return !container && !name_pending(r);
    if (sp->type == JSON_ARRAY) return !r->need_comma;
    return sp->size == 0;
}

// A string or primitive value, or a container, has just been completed.
static STEP int value_done(json_reader *r) {
    if (r->sup < 0) return R_DONE;
    r->need_comma = r->toks[r->sup].type == JSON_ARRAY;
    return R_MORE;
}

static STEP int read_open(json_reader *r, bool obj) {
    if (!child_fits(r, true)) return JSON_ERROR_INVALID;
    r->depth += obj ? 2 : 1;
    if (r->depth > r->maxd) {
        if (r->depth > INT32_MAX) return JSON_ERROR_NOMEM;
        r->maxd = r->depth;
    }
    if (int e = token_room(r)) return e;
    put_token(r, obj ? JSON_OBJECT : JSON_ARRAY, r->pos, -1);
    r->sup = r->n - 1;
    r->need_comma = false;
    r->pos++;
    return R_MORE;
}

static STEP int read_close(json_reader *r, bool obj) {
    if (r->sup < 0 || r->n == 0) return JSON_ERROR_INVALID;
    int32_t open = r->sup;
    const json_token *sp = &r->toks[r->sup];
    if (sp->type == JSON_OBJECT) {
        if (name_pending(r)) return JSON_ERROR_INVALID;  // name without value
    } else if (sp->type != JSON_ARRAY) {
        if (sp->size != 1) return JSON_ERROR_INVALID;  // "name": then the closer
        open = sp->parent;
    }
    json_token *ot = &r->toks[open];
    if (ot->type != (obj ? JSON_OBJECT : JSON_ARRAY)) return JSON_ERROR_INVALID;
    r->depth -= obj ? 2 : 1;
    ot->end = r->pos + 1;
    ot->desc = r->n - open - 1;
    r->sup = ot->parent;
    r->pos++;
    return value_done(r);
}

static STEP int read_string_value(json_reader *r) {
    if (!child_fits(r, false)) return JSON_ERROR_INVALID;
    if (int e = token_room(r)) return e;              // room first, so that the string is read only once
    int32_t start = r->pos + 1, quote = r->pos, end;  // locals: the reader stays in registers
    if (int e = read_string(r->text, r->len, &quote, &end)) return e;
    put_token(r, JSON_STRING, start, end);
    r->pos = quote + 1;
    return value_done(r);
}

static STEP int read_colon(json_reader *r) {
    if (r->sup < 0 || r->toks[r->sup].type != JSON_OBJECT) return JSON_ERROR_INVALID;
    if (!name_pending(r)) return JSON_ERROR_INVALID;
    r->sup = r->n - 1;
    r->pos++;
    return R_MORE;
}

static STEP int read_comma(json_reader *r) {
    if (r->sup < 0) return JSON_ERROR_INVALID;
    const json_token *sp = &r->toks[r->sup];
    if (sp->type == JSON_OBJECT) return JSON_ERROR_INVALID;
    r->need_comma = false;
    if (sp->type != JSON_ARRAY) {
        if (sp->size != 1) return JSON_ERROR_INVALID;
        r->sup = sp->parent;
    }
    r->pos++;
    return R_MORE;
}

static STEP int read_primitive(json_reader *r) {
    if (!child_fits(r, false)) return JSON_ERROR_INVALID;
    const unsigned char *s = (const unsigned char *)r->text;
    int32_t start = r->pos, pos = r->pos + 1, len = r->len;
    uint8_t k = P_END;
    while (pos < len && (k = T.prim[s[pos]]) == P_CONT) pos++;
    r->pos = pos;
    if (pos < len && k == P_BAD) return JSON_ERROR_INVALID;
    if (int e = token_room(r)) return e;
    put_token(r, JSON_PRIMITIVE, start, pos);
    return value_done(r);
}

static json_token *read_failed(json_ctx *ctx, int32_t pos, int err) {
    ctx->count = 0;
    ctx->end = pos;  // where the reading stopped
    ctx->error = (int8_t)err;
    return nullptr;
}

json_token *json_read_ctx(json_ctx *ctx, char *text, int32_t len) {
    if (!ctx) return nullptr;
    ctx->count = 0;
    ctx->error = JSON_OK;
    ctx->end = 0;
    if (!text) {
        ctx->text = nullptr;
        ctx->text_len = 0;
        ctx->error = JSON_ERROR_INVALID;
        return nullptr;
    }
    if (len < 0) {
        size_t n = strlen(text);
        if (n > (size_t)INT32_MAX) {
            ctx->text = nullptr;
            ctx->text_len = 0;
            ctx->error = JSON_ERROR_INVALID;
            return nullptr;
        }
        len = (int32_t)n;
    }
    ctx->text = text;
    ctx->text_len = len;

    if (!ctx->tokens && !grow_tokens(ctx)) {
        ctx->error = JSON_ERROR_NOMEM;
        return nullptr;
    }
    json_reader r = {ctx, ctx->tokens, text, len, ctx->capacity, 0, 0, -1, 0, 1, false};
    const unsigned char *s = (const unsigned char *)text;
    int st = R_MORE;
    while (st == R_MORE && r.pos < len) {
        unsigned char c = s[r.pos];
        switch (T.top[c]) {
        case C_BLANK: r.pos++; break;
        case C_OPEN_OBJ: st = read_open(&r, true); break;
        case C_OPEN_ARR: st = read_open(&r, false); break;
        case C_CLOSE_OBJ: st = read_close(&r, true); break;
        case C_CLOSE_ARR: st = read_close(&r, false); break;
        case C_QUOTE: st = read_string_value(&r); break;
        case C_COLON: st = read_colon(&r); break;
        case C_COMMA: st = read_comma(&r); break;
        case C_PRIM: st = read_primitive(&r); break;
        default: st = JSON_ERROR_INVALID; break;  // NUL, control bytes and bytes above 0x7E
        }
    }
    if (st == R_MORE) st = JSON_ERROR_INCOMPLETE;  // open containers, or no value at all
    if (st != R_DONE) return read_failed(ctx, r.pos, st);
    ctx->count = r.n;
    ctx->end = r.pos;
    ctx->max_depth = (int32_t)r.maxd;
    ctx->error = JSON_OK;
    return r.toks;
}

static json_ctx *new_ctx() {
    json_ctx *c = (json_ctx *)calloc(1, sizeof(json_ctx));
    if (c) c->owns_ctx = 1;
    return c;
}

static void release_doc(json_ctx *c) {
    if (!c) return;
    if (c->owns_text) free(c->text);
    free(c->tokens);
    free(c->stack);
    bool heap = c->owns_ctx;
    memset(c, 0, sizeof(*c));
    if (heap) free(c);
}

json_token *json_read(char *text, int32_t len) {
    if (!text || len == 0 || (len < 0 && !*text)) return nullptr;
    json_ctx *c = new_ctx();
    if (!c) return nullptr;
    json_token *root = json_read_ctx(c, text, len);
    if (!root) release_doc(c);
    return root;
}

json_token *json_safe(const char *text, int32_t len) {
    if (!text) return nullptr;
    if (len < 0) {
        size_t n = strlen(text);
        if (n > (size_t)INT32_MAX) return nullptr;
        len = (int32_t)n;
    }
    char *copy = (char *)malloc((size_t)len + 1);
    if (!copy) return nullptr;
    memcpy(copy, text, (size_t)len);
    copy[len] = 0;
    json_ctx *c = new_ctx();
    if (!c) {
        free(copy);
        return nullptr;
    }
    c->owns_text = 1;
    json_token *root = json_read_ctx(c, copy, len);
    if (!root) {
        c->text = copy;  // make sure the copy is freed even when the parse kept no text
        release_doc(c);
    }
    return root;
}

json_token *json_free(json_token *root) {
    if (!root) return nullptr;
    json_ctx *c = root->ctx;
    if (!c || c->tokens != root) return nullptr;  // not a document root
    if (!c->owns_ctx) {                           // a caller's context: release what it holds, keep the record
        if (c->owns_text) free(c->text);
        json_free_ctx(c);
        return nullptr;
    }
    release_doc(c);
    return nullptr;
}

json_token *json_open(const char *path) {
    if (!path || strstr(path, "..")) return nullptr;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
    if ((uint64_t)st.st_size > (uint64_t)INT32_MAX - 1) return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    size_t size = (size_t)st.st_size;
    char *buf = (char *)malloc(size + 1);
    if (!buf) {
        fclose(f);
        return nullptr;
    }
    size_t got = fread(buf, 1, size, f);
    fclose(f);
    if (got != size) {
        free(buf);
        return nullptr;
    }
    buf[size] = 0;
    json_ctx *c = new_ctx();
    if (!c) {
        free(buf);
        return nullptr;
    }
    c->owns_text = 1;
    json_token *root = json_read_ctx(c, buf, (int32_t)size);
    if (!root) {
        c->text = buf;
        release_doc(c);
    }
    return root;
}

json_token *json_open_subpath(const char *dir, const char *name) {
    if (!dir || !name) return nullptr;
    char path[4096];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
    if (n < 0 || n >= (int)sizeof(path)) return nullptr;
    return json_open(path);
}

// ---- token text and conversions ------------------------------------------------------------

// Terminates the token in place and returns its text.
static inline char *term(const json_token *t) {
    char *text = t->ctx->text;
    if (text[t->end]) text[t->end] = 0;
    return text + t->start;
}

// A token of the context's current document (a token kept from an earlier parse into a reused
// context is refused rather than written through).
static inline bool usable(const json_token *t) {
    if (!t || !t->ctx) return false;
    const json_ctx *c = t->ctx;
    return c->text && c->tokens && t >= c->tokens && t < c->tokens + c->count && t->start >= 0 && t->end >= t->start &&
        t->end <= c->text_len;
}

const char *json_toktostr(const json_token *tok) {
    if (!usable(tok)) return nullptr;
    char *p = term(tok);
    if (tok->type == JSON_PRIMITIVE && p[0] == 'n') return nullptr;
    return p;
}

const char *json_tos(const json_token *tok) { return json_toktostr(tok); }

int32_t json_tol(const json_token *tok) { return tok ? tok->end - tok->start : 0; }

// Common head of the conversions: NULL text for 0, else the terminated text; *lit receives
// 0 (false, null, empty), 1 (true) or -1 (convert the text).
static inline const char *conv_text(const json_token *tok, int *lit) {
    *lit = 0;
    if (!usable(tok)) return nullptr;
    const char *p = term(tok);
    if (p[0] == 0 || p[0] == 'f' || p[0] == 'n') return nullptr;
    if (p[0] == 't') {
        *lit = 1;
        return nullptr;
    }
    *lit = -1;
    return p;
}

int json_tob(const json_token *tok) {
    int lit;
    const char *p = conv_text(tok, &lit);
    if (!p) return lit;
    return strtoll(p, nullptr, 10) != 0;
}

int64_t json_toi(const json_token *tok) {
    int lit;
    const char *p = conv_text(tok, &lit);
    if (!p) return lit;
    if (p[0] == '0' && p[1] == 'x') return (int64_t)strtoll(p, nullptr, 16);
    return (int64_t)strtoll(p, nullptr, 10);
}

uint64_t json_toui(const json_token *tok) {
    int lit;
    const char *p = conv_text(tok, &lit);
    if (!p) return (uint64_t)lit;
    return (uint64_t)strtoull(p, nullptr, 10);
}

float json_tof(const json_token *tok) {
    int lit;
    const char *p = conv_text(tok, &lit);
    if (!p) return (float)lit;
    return strtof(p, nullptr);
}

double json_tod(const json_token *tok) {
    int lit;
    const char *p = conv_text(tok, &lit);
    if (!p) return lit;
    char *e = nullptr;
    double v = strtod(p, &e);
    if (e && *e == ',') {
        *e = '.';
        v = strtod(p, nullptr);
        *e = ',';
    }
    return v;
}

// ---- type tests ----------------------------------------------------------------------------

static inline char first_char(const json_token *t) {
    if (!usable(t) || t->end == t->start) return 0;
    return t->ctx->text[t->start];
}

static inline bool has_point(const json_token *t) {
    const char *p = t->ctx->text + t->start;
    size_t n = (size_t)(t->end - t->start);
    return memchr(p, '.', n) || memchr(p, ',', n);
}

int json_is_object(const json_token *tok) { return tok && tok->type == JSON_OBJECT; }
int json_is_array(const json_token *tok) { return tok && tok->type == JSON_ARRAY; }
int json_is_str(const json_token *tok) { return tok && tok->type == JSON_STRING; }

int json_is_bool(const json_token *tok) {
    if (!tok || tok->type != JSON_PRIMITIVE) return 0;
    char c = first_char(tok);
    return c == 't' || c == 'f';
}

int json_is_true(const json_token *tok) { return tok && tok->type == JSON_PRIMITIVE && first_char(tok) == 't'; }

int json_is_false(const json_token *tok) { return tok && tok->type == JSON_PRIMITIVE && first_char(tok) == 'f'; }

int json_is_null(const json_token *tok) { return !tok || (tok->type == JSON_PRIMITIVE && first_char(tok) == 'n'); }

int json_is_num(const json_token *tok) {
    if (!tok || tok->type != JSON_PRIMITIVE || !usable(tok)) return 0;
    char c = first_char(tok);
    return c != 't' && c != 'f' && c != 'n';
}

int json_is_int(const json_token *tok) { return json_is_num(tok) && !has_point(tok); }
int json_is_dbl(const json_token *tok) { return json_is_num(tok) && has_point(tok); }

int json_can_num(const json_token *tok) {
    if (!tok) return 0;
    if (tok->type == JSON_PRIMITIVE) return 1;
    if (tok->type != JSON_STRING || !usable(tok)) return 0;
    const char *p = tok->ctx->text + tok->start;
    int32_t n = tok->end - tok->start;
    if (n >= 1 && p[0] >= '0' && p[0] <= '9') return 1;
    return n >= 2 && (p[0] == '+' || p[0] == '-') && p[1] >= '0' && p[1] <= '9';
}

// ---- lookups -------------------------------------------------------------------------------

// Index of tok in its document, or -1 when it does not belong to one.
static inline int32_t tok_index(const json_token *t) {
    if (!t || !t->ctx || !t->ctx->tokens) return -1;
    const json_ctx *c = t->ctx;
    if (t < c->tokens || t >= c->tokens + c->count) return -1;
    return (int32_t)(t - c->tokens);
}

static json_token *param_tok_n(const json_token *tok, const char *name, size_t nlen) {
    int32_t i = tok_index(tok);
    if (i < 0 || !name) return nullptr;
    json_ctx *c = tok->ctx;
    json_token *toks = c->tokens;
    int32_t last = i + tok->desc;  // last token of the subtree
    if (last >= c->count) last = c->count - 1;
    if (tok->type == JSON_OBJECT) {
        const char *text = c->text;
        int32_t k = i + 1;
        for (int32_t m = 0; m < tok->size && k + 1 <= last; m++) {
            const json_token *nm = &toks[k];
            const json_token *val = &toks[k + 1];
            if ((size_t)(nm->end - nm->start) == nlen && memcmp(text + nm->start, name, nlen) == 0) return &toks[k + 1];
            k = k + 1 + val->desc + 1;
        }
        return nullptr;
    }
    if (tok->type == JSON_ARRAY) {
        if (nlen == 0 || name[0] < '0' || name[0] > '9') return nullptr;
        // Decimal index, reading as far as the digits go (within the segment).
        uint64_t idx = 0;
        for (size_t j = 0; j < nlen && name[j] >= '0' && name[j] <= '9'; j++) {
            idx = idx * 10 + (uint64_t)(name[j] - '0');
            if (idx > (uint64_t)INT32_MAX) return nullptr;
        }
        if (idx >= (uint64_t)tok->size) return nullptr;
        int32_t k = i + 1;
        for (uint64_t m = 0; m < idx; m++) {
            k = k + toks[k].desc + 1;
            if (k > last) return nullptr;
        }
        return k <= last ? &toks[k] : nullptr;
    }
    return nullptr;
}

json_token *json_param_tok(const json_token *tok, const char *name) {
    if (!name) return nullptr;
    return param_tok_n(tok, name, strlen(name));
}

json_token *json_path_tok(const json_token *tok, const char *path) {
    if (!tok || !path) return nullptr;
    json_token *cur = const_cast<json_token *>(tok);
    const char *p = path;
    while (*p) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        cur = param_tok_n(cur, p, n);
        if (!cur) return nullptr;
        p += n;
    }
    return cur;
}

json_token *json_tok(const json_token *tok, const char *name) {
    if (!name) return nullptr;
    if (strchr(name, '/')) return json_path_tok(tok, name);
    return json_param_tok(tok, name);
}

json_token *json_parent(const json_token *tok) {
    int32_t i = tok_index(tok);
    if (i < 0 || tok->parent < 0 || tok->parent >= tok->ctx->count) return nullptr;
    json_token *toks = tok->ctx->tokens;
    json_token *p = &toks[tok->parent];
    if (is_name(toks, p)) return &toks[p->parent];
    return p;
}

int json_exist(const json_token *tok, const char *name) { return json_tok(tok, name) != nullptr; }

int json_in_array(const json_token *arr, const char *text) {
    int32_t i = tok_index(arr);
    if (i < 0 || arr->type != JSON_ARRAY) return 0;
    json_ctx *c = arr->ctx;
    int32_t last = i + arr->desc;
    if (last >= c->count) last = c->count - 1;
    int32_t k = i + 1;
    for (int32_t m = 0; m < arr->size && k <= last; m++) {
        const json_token *el = &c->tokens[k];
        if (!text) {
            if (el->type == JSON_PRIMITIVE && first_char(el) == 'n') return 1;
        } else {
            const char *s = json_toktostr(el);
            if (s && strcmp(s, text) == 0) return 1;
        }
        k = k + el->desc + 1;
    }
    return 0;
}

// ---- getters -------------------------------------------------------------------------------

static inline std::optional<std::string> dup_text(const char *s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

const char *json_param_str(const json_token *tok, const char *name) { return json_toktostr(json_param_tok(tok, name)); }
std::optional<std::string> json_param_strd(const json_token *tok, const char *name) {
    return dup_text(json_param_str(tok, name));
}
int64_t json_param_int(const json_token *tok, const char *name) { return json_toi(json_param_tok(tok, name)); }
float json_param_flt(const json_token *tok, const char *name) { return json_tof(json_param_tok(tok, name)); }
double json_param_dbl(const json_token *tok, const char *name) { return json_tod(json_param_tok(tok, name)); }
int json_param_bool(const json_token *tok, const char *name) { return json_tob(json_param_tok(tok, name)); }
const char *json_param_str_def(const json_token *tok, const char *name, const char *def) {
    json_token *t = json_param_tok(tok, name);
    return t ? json_toktostr(t) : def;
}
std::optional<std::string> json_param_strd_def(const json_token *tok, const char *name, const char *def) {
    return dup_text(json_param_str_def(tok, name, def));
}
int64_t json_param_int_def(const json_token *tok, const char *name, int64_t def) {
    json_token *t = json_param_tok(tok, name);
    return t ? json_toi(t) : def;
}
float json_param_flt_def(const json_token *tok, const char *name, float def) {
    json_token *t = json_param_tok(tok, name);
    return t ? json_tof(t) : def;
}
double json_param_dbl_def(const json_token *tok, const char *name, double def) {
    json_token *t = json_param_tok(tok, name);
    return t ? json_tod(t) : def;
}
int json_param_bool_def(const json_token *tok, const char *name, int def) {
    json_token *t = json_param_tok(tok, name);
    return t ? json_tob(t) : def;
}

const char *json_str(const json_token *tok, const char *name) { return json_toktostr(json_tok(tok, name)); }
std::optional<std::string> json_strd(const json_token *tok, const char *name) { return dup_text(json_str(tok, name)); }
int64_t json_int(const json_token *tok, const char *name) { return json_toi(json_tok(tok, name)); }
uint64_t json_uint(const json_token *tok, const char *name) { return json_toui(json_tok(tok, name)); }
double json_dbl(const json_token *tok, const char *name) { return json_tod(json_tok(tok, name)); }
int json_bool(const json_token *tok, const char *name) { return json_tob(json_tok(tok, name)); }
const char *json_str_def(const json_token *tok, const char *name, const char *def) {
    json_token *t = json_tok(tok, name);
    return t ? json_toktostr(t) : def;
}
std::optional<std::string> json_strd_def(const json_token *tok, const char *name, const char *def) {
    return dup_text(json_str_def(tok, name, def));
}
int64_t json_int_def(const json_token *tok, const char *name, int64_t def) {
    json_token *t = json_tok(tok, name);
    return t ? json_toi(t) : def;
}
double json_dbl_def(const json_token *tok, const char *name, double def) {
    json_token *t = json_tok(tok, name);
    return t ? json_tod(t) : def;
}
int json_bool_def(const json_token *tok, const char *name, int def) {
    json_token *t = json_tok(tok, name);
    return t ? json_tob(t) : def;
}
int32_t json_size(const json_token *tok, const char *name) {
    json_token *t = json_tok(tok, name);
    return t ? t->end - t->start : 0;
}
int32_t json_count(const json_token *tok, const char *name) {
    json_token *t = json_tok(tok, name);
    return t ? t->size : 0;
}

const char *json_path_str(const json_token *tok, const char *path) { return json_toktostr(json_path_tok(tok, path)); }
int64_t json_path_int(const json_token *tok, const char *path) { return json_toi(json_path_tok(tok, path)); }
double json_path_dbl(const json_token *tok, const char *path) { return json_tod(json_path_tok(tok, path)); }

// ---- serialiser ----------------------------------------------------------------------------

void json_init_buffer(json_buffer *buf, const json_token *tok) {
    if (!buf) return;
    memset(buf, 0, sizeof(*buf));
    if (!tok) return;
    int64_t need = (int64_t)(tok->end - tok->start) + 3;
    int64_t size = 1;
    while (size <= need) size *= 2;
    if (size > INT32_MAX) return;
    buf->data = (char *)malloc((size_t)size);
    if (!buf->data) return;
    buf->data[0] = 0;
    buf->size = (int32_t)size;
}

void json_free_buffer(json_buffer *buf) {
    if (!buf) return;
    free(buf->data);
    memset(buf, 0, sizeof(*buf));
}

// Makes room for extra more bytes and the NUL. Returns false when memory runs out.
static bool reserve(json_buffer *b, int64_t extra) {
    int64_t need = (int64_t)b->len + extra;
    if (need < b->size) return true;
    int64_t size = b->size ? b->size : 1;
    while (size <= need) size *= 2;
    if (size > INT32_MAX) return false;
    char *d = (char *)realloc(b->data, (size_t)size);
    if (!d) return false;
    b->data = d;
    b->size = (int32_t)size;
    return true;
}

// Appends bytes (n < 0: NUL-terminated; 0 writes nothing) and keeps the text NUL-terminated.
static bool append(json_buffer *b, const char *p, int64_t n) {
    if (n < 0) n = (int64_t)strlen(p);
    if (n == 0) return true;
    if (!reserve(b, n)) return false;
    memcpy(b->data + b->len, p, (size_t)n);
    b->len += (int32_t)n;
    b->data[b->len] = 0;
    return true;
}

static inline bool append_char(json_buffer *b, char ch) {
    if (b->len + 1 >= b->size && !reserve(b, 1)) return false;
    b->data[b->len++] = ch;
    b->data[b->len] = 0;
    return true;
}

// Writes a string escaped with the writer's table: runs of plain bytes are copied in one piece.
static bool tos(json_buffer *b, const char *p, int32_t n) {
    const unsigned char *s = (const unsigned char *)p;
    int32_t i = 0;
    while (i < n) {
        int32_t run = i;
        while (i < n && !T.esc[s[i]]) i++;
        if (i > run && !append(b, p + run, i - run)) return false;
        if (i >= n) break;
        unsigned char c = s[i++];
        char e[6] = {'\\', (char)T.esc[c], 0, 0, 0, 0};
        if (T.esc[c] == 'u') {
            static const char hexd[] = "0123456789ABCDEF";
            e[2] = '0';
            e[3] = '0';
            e[4] = hexd[c >> 4];
            e[5] = hexd[c & 15];
            if (!append(b, e, 6)) return false;
        } else if (!append(b, e, 2)) {
            return false;
        }
    }
    return true;
}

static bool grow_stack(json_ctx *c, int32_t need) {
    if (need <= c->stack_cap) return true;
    int64_t cap = c->stack_cap > 0 ? c->stack_cap : 8;
    while (cap < need) cap *= 2;
    if (cap > INT32_MAX || (uint64_t)cap > SIZE_MAX / sizeof(json_frame)) return false;
    json_frame *s = (json_frame *)realloc(c->stack, (size_t)cap * sizeof(json_frame));
    if (!s) return false;
    c->stack = s;
    c->stack_cap = (int32_t)cap;
    return true;
}

// Serialises tok's subtree into b from its start. Returns false when memory runs out.
static bool stringify(json_buffer *b, const json_token *tok, const json_replacement *repl, int32_t nrepl) {
    b->len = 0;
    if (!reserve(b, 0)) return false;
    b->data[0] = 0;
    json_ctx *c = tok->ctx;
    int32_t root = tok_index(tok);
    if (root < 0) return true;
    if (!grow_stack(c, c->max_depth > 0 ? c->max_depth : 1)) return false;
    const json_token *toks = c->tokens;
    const char *text = c->text;
    int32_t last = root + ((tok->type == JSON_OBJECT || tok->type == JSON_ARRAY) ? tok->desc : 0);
    if (last >= c->count) last = c->count - 1;
    int32_t ri = 0;  // next replacement entry
    int32_t sp = 0;  // frames in use
    int32_t k = root;
    if (!repl) nrepl = 0;

    for (;;) {
        const json_token *t = &toks[k];
        json_frame *top = sp ? &c->stack[sp - 1] : nullptr;
        bool in_obj = top && top->tok->type == JSON_OBJECT;
        bool is_val = top && top->tok->type != JSON_OBJECT && top->tok->type != JSON_ARRAY;
        const json_replacement *r = nullptr;
        if (ri < nrepl && repl[ri].target == t) {
            r = &repl[ri++];
            if (in_obj) r = nullptr;  // a member name is never replaced
        }
        bool dropped = r && !r->text && !is_val;
        if (top) {
            top->items++;
            if (!dropped) {
                top->values++;
                if (top->values > 1 && !append_char(b, ',')) return false;
            }
        }
        int32_t next = k + 1;
        if (r) {
            if (r->text) {
                if (!append(b, r->text, r->len > 0 ? r->len : -1)) return false;
            } else if (is_val) {
                if (!append(b, "null", 4)) return false;
            }
            if (t->type == JSON_OBJECT || t->type == JSON_ARRAY) next = k + t->desc + 1;
        } else if (t->type == JSON_OBJECT || t->type == JSON_ARRAY) {
            if (!append_char(b, t->type == JSON_OBJECT ? '{' : '[')) return false;
            if (sp >= c->stack_cap && !grow_stack(c, sp + 1)) return false;
            c->stack[sp++] = json_frame{t, 0, 0, t->size};
        } else if (in_obj) {
            // Member name (an unquoted one is written quoted, so that the output stays JSON).
            if (!append_char(b, '"') || !tos(b, text + t->start, t->end - t->start) || !append(b, "\":", 2))
                return false;
            if (sp >= c->stack_cap && !grow_stack(c, sp + 1)) return false;
            c->stack[sp++] = json_frame{t, 0, 0, 1};
        } else if (t->type == JSON_STRING) {
            if (!append_char(b, '"') || !tos(b, text + t->start, t->end - t->start) || !append_char(b, '"'))
                return false;
        } else {
            if (!append(b, text + t->start, t->end - t->start)) return false;
        }
        k = next;
        // Close every frame whose children are all visited.
        while (sp > 0 && c->stack[sp - 1].items >= c->stack[sp - 1].expected) {
            const json_token *ft = c->stack[sp - 1].tok;
            if (ft->type == JSON_OBJECT) {
                if (!append_char(b, '}')) return false;
            } else if (ft->type == JSON_ARRAY) {
                if (!append_char(b, ']')) return false;
            }
            sp--;
        }
        if (sp == 0) break;
        if (k > last) {  // cannot happen in a parsed document; keep the output closed anyway
            while (sp > 0) {
                const json_token *ft = c->stack[--sp].tok;
                if (ft->type == JSON_OBJECT && !append_char(b, '}')) return false;
                if (ft->type == JSON_ARRAY && !append_char(b, ']')) return false;
                if (ft->type != JSON_OBJECT && ft->type != JSON_ARRAY && !append(b, "null", 4)) return false;
            }
            break;
        }
    }
    return true;
}

const char *json_stringify_ex_buf(json_buffer *buf, const json_token *tok, int32_t *len, const json_replacement *repl,
                                  int32_t count) {
    if (len) *len = 0;
    if (!buf || tok_index(tok) < 0) return nullptr;
    if (!stringify(buf, tok, repl, count)) {
        if (buf->data) buf->data[0] = 0;
        buf->len = 0;
        return nullptr;
    }
    if (len) *len = buf->len;
    return buf->data;
}

const char *json_stringify_buf(json_buffer *buf, const json_token *tok, int32_t *len) {
    return json_stringify_ex_buf(buf, tok, len, nullptr, 0);
}

std::optional<std::string> json_stringify_ex(const json_token *tok, int32_t *len, const json_replacement *repl,
                                             int32_t count) {
    if (len) *len = 0;
    if (tok_index(tok) < 0) return std::nullopt;
    json_buffer b;
    json_init_buffer(&b, tok);
    if (!stringify(&b, tok, repl, count)) {
        json_free_buffer(&b);
        return std::nullopt;
    }
    std::string out(b.data, (size_t)b.len);
    if (len) *len = b.len;
    json_free_buffer(&b);
    return out;
}

std::optional<std::string> json_stringify(const json_token *tok, int32_t *len) {
    return json_stringify_ex(tok, len, nullptr, 0);
}

std::optional<std::string> json_param_stringify(const json_token *tok, const char *name) {
    json_token *t = json_tok(tok, name);
    if (!t) return std::nullopt;
    return json_stringify(t, nullptr);
}

// ---- source text ---------------------------------------------------------------------------

// A primitive that strict JSON takes as a value: a number, true, false or null.
static bool strict_primitive(const char *p, int32_t n) {
    if ((n == 4 && (!memcmp(p, "true", 4) || !memcmp(p, "null", 4))) || (n == 5 && !memcmp(p, "false", 5))) return true;
    auto digits = [&](int32_t i) {
        while (i < n && p[i] >= '0' && p[i] <= '9') i++;
        return i;
    };
    int32_t i = n > 0 && p[0] == '-' ? 1 : 0;
    int32_t d = digits(i);
    if (d == i || (p[i] == '0' && d > i + 1)) return false;  // no digit, or a leading zero
    i = d;
    if (i < n && p[i] == '.') {
        d = digits(i + 1);
        if (d == i + 1) return false;
        i = d;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        i++;
        if (i < n && (p[i] == '+' || p[i] == '-')) i++;
        d = digits(i);
        if (d == i) return false;
        i = d;
    }
    return i == n;
}

// One past the closing quote of the string t, when next is where the token after it begins (or
// one past the enclosing container); -1 when that quote cannot be found. Between the end of a
// string that held escapes and its quote the reader leaves stale bytes, and a read writes a NUL
// at the end of a string.
static int32_t string_end(const char *text, const json_token *t, int32_t next) {
    int32_t q = next - 1;
    while (q > t->end) {
        uint8_t k = T.top[(uint8_t)text[q]];
        if (k != C_BLANK && k != C_CLOSE_OBJ && k != C_CLOSE_ARR && k != C_COLON && k != C_COMMA) break;
        q--;
    }
    return text[q] == '"' || (q == t->end && !text[q]) ? q + 1 : -1;
}

// Writes tok's subtree in the layout of its text, as json_source_text describes. false when that
// text is no longer as it was read, or memory runs out.
static bool source_text(json_buffer *b, const json_token *tok) {
    b->len = 0;
    if (!reserve(b, 0)) return false;
    b->data[0] = 0;
    json_ctx *c = tok->ctx;
    const json_token *toks = c->tokens;
    const char *text = c->text;
    int32_t root = tok_index(tok);
    bool container = tok->type == JSON_OBJECT || tok->type == JSON_ARRAY;
    int32_t last = root + (container ? tok->desc : 0);
    if (last >= c->count || !grow_stack(c, c->max_depth > 0 ? c->max_depth : 1)) return false;
    int32_t sp = 0;                   // open containers, on the frame stack
    int32_t pos = tok->start;         // the text is written up to here
    const json_token *str = nullptr;  // the string just written: its closing quote is not passed yet
    for (int32_t k = root;; k++) {
        const json_token *t = k <= last ? &toks[k] : nullptr;
        int32_t at = !t ? tok->end : t->type == JSON_STRING ? t->start - 1 : t->start;
        if (str && (pos = string_end(text, str, at)) < 0) return false;
        str = nullptr;
        // Between the previous token and this one: the blanks as they are, and exactly the closers
        // of the containers that end here and then the separator, in that order.
        char sep = 0;
        if (t && k > root) {
            const json_token *p = &toks[t->parent];
            sep = p->type == JSON_STRING || p->type == JSON_PRIMITIVE ? ':' : k == t->parent + 1 ? 0 : ',';
        }
        auto closing = [&] {
            if (sp == 0) return false;
            const json_token *o = c->stack[sp - 1].tok;
            return !t || k > (int32_t)(o - toks) + o->desc;
        };
        for (; pos < at; pos++) {
            char ch = text[pos];
            if (T.top[(uint8_t)ch] != C_BLANK) {
                if (closing()) {
                    if (ch != (c->stack[sp - 1].tok->type == JSON_OBJECT ? '}' : ']')) return false;
                    sp--;
                } else if (!sep || ch != sep) {
                    return false;
                } else {
                    sep = 0;
                }
            }
            if (!append_char(b, ch)) return false;
        }
        if (sep || closing()) return false;
        if (!t) return true;
        const char *s = text + t->start;
        int32_t n = t->end - t->start;
        if (t->type == JSON_OBJECT || t->type == JSON_ARRAY) {
            if (!append_char(b, *s)) return false;
            if (sp >= c->stack_cap && !grow_stack(c, sp + 1)) return false;
            c->stack[sp++] = json_frame{t, 0, 0, 0};
            pos = t->start + 1;
        } else if (t->type == JSON_STRING || is_name(toks, t)) {
            if (!append_char(b, '"') || !tos(b, s, n) || !append_char(b, '"')) return false;
            str = t->type == JSON_STRING ? t : nullptr;
            pos = t->end;
        } else {
            if (!append(b, s, n)) return false;
            pos = t->end;
        }
        if (!container) return true;
    }
}

std::optional<std::string> json_source_text(const json_token *tok) {
    int32_t root = tok_index(tok);
    if (root < 0 || !tok->ctx->text) return std::nullopt;
    const json_ctx *c = tok->ctx;
    int32_t last = root + ((tok->type == JSON_OBJECT || tok->type == JSON_ARRAY) ? tok->desc : 0);
    if (last >= c->count) return std::nullopt;
    for (int32_t k = root; k <= last; k++) {
        const json_token *t = &c->tokens[k];
        if (t->type == JSON_PRIMITIVE && !is_name(c->tokens, t) &&
            !strict_primitive(c->text + t->start, t->end - t->start))
            return std::nullopt;
    }
    json_buffer b;
    json_init_buffer(&b, tok);
    bool ok = source_text(&b, tok) || stringify(&b, tok, nullptr, 0);
    std::optional<std::string> out;
    if (ok) out = std::string(b.data, (size_t)b.len);
    json_free_buffer(&b);
    return out;
}

// ---- copies --------------------------------------------------------------------------------

json_token *json_copy(const json_token *tok) {
    int32_t i = tok_index(tok);
    if (i < 0 || !tok->ctx->text) return nullptr;
    const json_ctx *src = tok->ctx;
    int32_t ntok = (tok->type == JSON_OBJECT || tok->type == JSON_ARRAY) ? tok->desc + 1 : 1;
    if (ntok > src->count - i) return nullptr;
    int32_t tlen = tok->end - tok->start;
    json_ctx *c = new_ctx();
    if (!c) return nullptr;
    c->tokens = (json_token *)malloc((size_t)ntok * sizeof(json_token));
    c->text = (char *)malloc((size_t)tlen + 1);
    if (!c->tokens || !c->text) {
        free(c->text);
        free(c->tokens);
        free(c);
        return nullptr;
    }
    memcpy(c->text, src->text + tok->start, (size_t)tlen);
    c->text[tlen] = 0;
    c->text_len = tlen;
    c->owns_text = 1;
    c->max_depth = src->max_depth;
    c->count = ntok;
    c->capacity = ntok;
    c->end = tlen;
    int32_t off = tok->start;
    for (int32_t k = 0; k < ntok; k++) {
        const json_token *s = &src->tokens[i + k];
        json_token *d = &c->tokens[k];
        d->ctx = c;
        d->type = s->type;
        d->size = s->size;
        d->desc = s->desc;
        d->start = s->start - off;
        d->end = s->end - off;
        d->parent = k == 0 ? -1 : s->parent - i;
    }
    return c->tokens;
}
