// JSON reader and serialiser: read, serialise, read the output again; both documents must hold
// the same tokens, and serialising the second gives the same text. The source text of the first
// reads back as the same document.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json.h"

static void same_tokens(const json_token *a, const json_token *b) {
    json_ctx *ca = a->ctx, *cb = b->ctx;
    if (ca->count != cb->count) abort();
    for (int32_t i = 0; i < ca->count; i++) {
        const json_token *x = &ca->tokens[i], *y = &cb->tokens[i];
        // An unquoted member name is written quoted.
        bool name = x->parent >= 0 && ca->tokens[x->parent].type == JSON_OBJECT;
        bool type_ok = x->type == y->type || (name && x->type == JSON_PRIMITIVE && y->type == JSON_STRING);
        if (!type_ok || x->parent != y->parent || x->size != y->size || x->desc != y->desc) abort();
        if (x->type == JSON_STRING || x->type == JSON_PRIMITIVE) {
            // Raw token texts (strings are unescaped in place by the reader).
            int32_t lx = json_tol(x), ly = json_tol(y);
            if (lx != ly || memcmp(ca->text + x->start, cb->text + y->start, (size_t)lx) != 0) abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::string text((const char *)data, size);
    json_token *first = json_read(text.data(), (int32_t)size);
    if (!first) return 0;
    std::optional<std::string> out = json_stringify(first);
    if (!out) abort();
    // The source text, when there is one, is the same document.
    if (std::optional<std::string> src = json_source_text(first)) {
        json_token *back = json_safe(src->data(), (int32_t)src->size());
        if (!back || json_stringify(back) != out) abort();
        json_free(back);
    }
    std::string again = *out;
    json_token *second = json_read(again.data(), (int32_t)again.size());
    if (!second) abort();
    std::optional<std::string> out2 = json_stringify(second);
    if (!out2 || *out2 != *out) abort();
    json_token *copy = json_copy(first);
    if (!copy) abort();
    std::optional<std::string> out3 = json_stringify(copy);
    if (!out3 || *out3 != *out) abort();
    same_tokens(first, second);
    json_free(copy);
    json_free(second);
    json_free(first);
    return 0;
}
