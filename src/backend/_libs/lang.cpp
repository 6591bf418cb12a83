/*
 * Copies one language object out of a parsed JSON token array into a map, then serves lookups from
 * that map. The tokens are needed only while loading, because the map owns its strings. Lookups
 * fall back to the key itself, so formatting also works with no map. langf chains lookup and
 * substitution and keeps the result in the one static buffer.
 */
#include "lang.h"

#include <cstring>

#include "json.h"

// The buffer langf formats into.
static std::string langf_buffer;

void lang_init(lang_map **lng, const char *path, const char *code) {
    if (!lng) return;
    // Texts that lang returned from the old map dangle from here on.
    delete *lng;
    *lng = new lang_map;
    json_token *root = json_open(path);
    if (!root) return;
    if (json_is_object(root) && root->size > 0) {
        // Members are (name, value) token pairs; a value's subtree ends at value + desc. The
        // first member's value unless a member is named code (the last such one).
        const json_token *chosen = nullptr;
        const json_token *name = root + 1;
        for (int32_t i = 0; i < root->size; i++) {
            const json_token *value = name + 1;
            if (i == 0) chosen = value;
            const char *n = json_toktostr(name);
            if (code && n && strcmp(n, code) == 0) chosen = value;
            // desc counts nested tokens too: a value object with two string pairs has desc 4, so
            // the next name is at value + 5.
            name = value + value->desc + 1;
        }
        if (chosen && json_is_object(chosen)) {
            const json_token *k = chosen + 1;
            for (int32_t i = 0; i < chosen->size; i++) {
                const json_token *v = k + 1;
                const char *key = json_toktostr(k);
                // A key first seen with null counts as present, so a later duplicate with a text
                // does not replace it.
                if (key && !(*lng)->texts.count(key)) {
                    const char *text = json_toktostr(v);
                    (*lng)->texts.emplace(key, text ? std::optional<std::string>(text) : std::nullopt);
                }
                k = v + v->desc + 1;
            }
        }
    }
    json_free(root);
}

const char *lang(const lang_map *lng, const char *key) {
    if (!key) return nullptr;
    if (!lng) return key;
    auto it = lng->texts.find(key);
    if (it == lng->texts.end() || !it->second) return key;
    return it->second->c_str();
}

std::string lang_subst(const char *text, int argc, const char *const *argv) {
    std::string out;
    if (!text) return out;
    int next = 0;
    for (const char *p = text; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // strchr also matches the terminating NUL, so each test checks *q first; without that q
        // would run past the end. In "%-5.2lf" q passes "-", "5", ".2" and "l" and stops at "f".
        const char *q = p + 1;
        while (*q && strchr("-+ #0'", *q)) q++;
        while ((*q >= '0' && *q <= '9') || *q == '*') q++;
        if (*q == '.') {
            q++;
            while ((*q >= '0' && *q <= '9') || *q == '*') q++;
        }
        while (*q && strchr("hlLqjzt", *q)) q++;
        if (*q && strchr("diuoxXcsfFeEgGaA", *q)) {
            if (next < argc && argv && argv[next]) out += argv[next];
            // Counted even for a NULL argument, which prints nothing but keeps later placeholders
            // matched to their own arguments.
            next++;
            p = q + 1;
        } else {
            out += *p++;
        }
    }
    return out;
}

const char *langf(const lang_map *lng, const char *key, int argc, const char *const *argv) {
    const char *text = lang(lng, key);
    if (!text) return nullptr;
    // The result is built in a separate string before it replaces the buffer, so an argument may
    // be the previous langf result.
    langf_buffer = lang_subst(text, argc, argv);
    return langf_buffer.c_str();
}

void lang_free(lang_map **lng) {
    if (lng) {
        delete *lng;
        *lng = nullptr;
    }
    // Swapping with an empty temporary releases the memory, which clear() need not do.
    std::string().swap(langf_buffer);
}
