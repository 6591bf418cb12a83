// A strict JSON check (one value, blanks around it allowed), written apart from the library's
// reader: the tests hold the texts the system stores or sends as JSON against it.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#include "testfs.h"

namespace strict_json_detail {

struct Checker {
    const std::string &s;
    size_t i = 0;
    int depth = 0;

    bool at(char c) const { return i < s.size() && s[i] == c; }
    bool digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    bool word(const char *w) {
        size_t n = strlen(w);
        if (s.compare(i, n, w) != 0) return false;
        i += n;
        return true;
    }
    bool digits() {
        if (!digit()) return false;
        while (digit()) i++;
        return true;
    }
    bool number() {
        if (at('-')) i++;
        if (at('0')) {
            i++;
        } else if (!digits()) {
            return false;
        }
        if (at('.')) {
            i++;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            i++;
            if (at('+') || at('-')) i++;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        if (!at('"')) return false;
        i++;
        while (i < s.size()) {
            unsigned char c = (unsigned char)s[i++];
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i >= s.size()) return false;
            char e = s[i++];
            if (e == 'u') {
                for (int k = 0; k < 4; k++, i++)
                    if (i >= s.size() || !isxdigit((unsigned char)s[i])) return false;
            } else if (!e || !strchr("\"\\/bfnrt", e)) {
                return false;
            }
        }
        return false;
    }
    // The members (or elements) up to close, the opening bracket passed.
    bool items(char close, bool members) {
        blanks();
        if (at(close)) {
            i++;
            return true;
        }
        for (;;) {
            if (members) {
                blanks();
                if (!string()) return false;
                blanks();
                if (!at(':')) return false;
                i++;
            }
            if (!value()) return false;
            if (at(close)) {
                i++;
                return true;
            }
            if (!at(',')) return false;
            i++;
        }
    }
    // One value with the blanks around it.
    bool value() {
        if (++depth > 10000) return false;  // deeper than any test text
        blanks();
        bool ok;
        if (at('{') || at('[')) {
            bool obj = at('{');
            i++;
            ok = items(obj ? '}' : ']', obj);
        } else if (at('"')) {
            ok = string();
        } else if (at('t') || at('f') || at('n')) {
            ok = word("true") || word("false") || word("null");
        } else {
            ok = number();
        }
        depth--;
        blanks();
        return ok;
    }
};

}  // namespace strict_json_detail

// Whether text is one JSON value, with blanks around it, as RFC 8259 has it (valid UTF-8, no raw
// control bytes in strings, quoted member names, no comma too many).
inline bool strict_json(const std::string &text) {
    if (!utf8_valid(text)) return false;
    strict_json_detail::Checker c{text};
    return c.value() && c.i == text.size();
}
