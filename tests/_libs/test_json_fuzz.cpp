// Seeded random and mutated JSON texts through the reader, the lookups and the serialiser: no
// crash, sound token trees, and every accepted document serialises to a text that parses again
// and serialises to itself.
#include "json.h"

#include <gtest/gtest.h>

#include "strict_json.h"
#include "testfs.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// With AddressSanitizer, each test runs a quarter of its rounds, so a 64-bit build drops from 6000
// to 1500.
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif
constexpr int kRounds = (sizeof(void *) == 4 ? 3000 : 6000) / kScale;

struct Rng {
    uint64_t s;
    // The shifts and xors in next() map a zero state to zero for good, so the seed is multiplied
    // by an odd constant and 1 is added; even seed 0 starts from state 1.
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    // The result lies in 0..n-1. n must not be zero, as it is the divisor; mutate() therefore
    // passes length + 1 or tests the length first.
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

// ---- generator of (mostly) valid texts ----

void gen_blank(Rng &r, std::string &o) {
    static const char blanks[] = " \t\r\n";
    while (r.chance(15)) o += blanks[r.below(4)];
}

void gen_string_body(Rng &r, std::string &o) {
    // A doubled backslash here puts a JSON escape into the text, while \x puts in a raw byte. Lone
    // surrogates, \U and raw control bytes are included on purpose: GeneratedTextsRoundTrip
    // demands that the reader accepts every piece, so add nothing here that it rejects.
    static const char *pieces[] = {"a",
                                   "xyz",
                                   "0123456789abcdef",
                                   "\\n",
                                   "\\\"",
                                   "\\\\",
                                   "\\/",
                                   "\\t",
                                   "\\b",
                                   "\\f",
                                   "\\r",
                                   "\\u0041",
                                   "\\u00e9",
                                   "\\u20AC",
                                   "\\ud83d\\ude00",
                                   "\\ud83d",
                                   "\\udc00",
                                   "\\U0042",
                                   "\\u0000",
                                   "\xc3\xa9",
                                   "\xe2\x82\xac",
                                   "\xf0\x9f\x98\x80",
                                   "\x01",
                                   "\x1f",
                                   " ",
                                   "\\u12ab"};
    int n = (int)r.below(6);
    for (int i = 0; i < n; i++) o += pieces[r.below(sizeof(pieces) / sizeof(pieces[0]))];
}

void gen_value(Rng &r, std::string &o, int depth) {
    // Past depth 6 only cases 0 to 3 can be drawn, which are scalars. This bounds the recursion,
    // and it lets gen_text pass depth 7 to get a plain scalar at the bottom of its deep nesting.
    uint32_t k = r.below(depth > 6 ? 4 : 7);
    switch (k) {
    case 0: {
        static const char *nums[] = {"0", "-1", "12", "3.25", "-0.5e10", "1E-3", "18446744073709551615", "0x1F", "1,5"};
        const char *v = nums[r.below(9)];
        if (strchr(v, ',')) v = "7";  // a comma would split the primitive
        o += v;
        break;
    }
    case 1: {
        // Words such as tru and abc, like 0x1F above, are accepted by the reader as primitives
        // though JSON has no such values; check_source_text expects no source text for documents
        // holding one.
        static const char *lits[] = {"true", "false", "null", "tru", "abc"};
        o += lits[r.below(5)];
        break;
    }
    case 2:
    case 3:
        o += '"';
        gen_string_body(r, o);
        o += '"';
        break;
    case 4:
    case 5: {
        o += '[';
        int n = (int)r.below(5);
        for (int i = 0; i < n; i++) {
            if (i) o += ',';
            gen_blank(r, o);
            gen_value(r, o, depth + 1);
            gen_blank(r, o);
        }
        o += ']';
        break;
    }
    default: {
        o += '{';
        int n = (int)r.below(5);
        for (int i = 0; i < n; i++) {
            if (i) o += ',';
            gen_blank(r, o);
            if (r.chance(10)) {
                o += "name" + std::to_string(r.below(3));  // unquoted name
            } else {
                o += '"';
                // Only four names, k0 to k3, are drawn for up to four members, so duplicate names
                // in one object are common and the lookups in exercise() meet them.
                if (r.chance(50)) o += "k" + std::to_string(r.below(4));
                else gen_string_body(r, o);
                o += '"';
            }
            gen_blank(r, o);
            o += ':';
            gen_blank(r, o);
            gen_value(r, o, depth + 1);
        }
        o += '}';
        break;
    }
    }
}

std::string gen_text(Rng &r) {
    std::string o;
    gen_blank(r, o);
    if (r.chance(3)) {  // deep nesting
        // Between 200 and 3199 levels are opened, and the second loop closes the same number, so
        // the text stays valid.
        int n = 200 + (int)r.below(3000);
        bool obj = r.chance(50);
        for (int i = 0; i < n; i++) o += obj ? "{\"a\":" : "[";
        gen_value(r, o, 7);
        for (int i = 0; i < n; i++) o += obj ? "}" : "]";
    } else {
        gen_value(r, o, 0);
    }
    gen_blank(r, o);
    return o;
}

void mutate(Rng &r, std::string &t) {
    // The literal holds a NUL, so its length must come from sizeof, not strlen. It is split before
    // 0a because a hex escape takes every hex digit that follows and would swallow them into \xff.
    static const char interesting[] = "{}[]\",:\\ \x00\x01\x7f\x80\xbf\xc3\xed\xf0\xff"
                                      "0a/un";
    int n = 1 + (int)r.below(4);
    for (int i = 0; i < n; i++) {
        size_t len = t.size();
        // pos may equal len, which lets an insertion land at the very end; the cases that touch an
        // existing byte test pos < len first. An empty text gives 0.
        size_t pos = len ? r.below((uint32_t)len + 1) : 0;
        char c = interesting[r.below(sizeof(interesting) - 1)];
        switch (r.below(6)) {
        case 0:
            if (pos < len) t[pos] = c;
            break;
        case 1: t.insert(t.begin() + (std::ptrdiff_t)pos, c); break;
        case 2:
            if (pos < len) t.erase(pos, 1);
            break;
        case 3:
            if (pos < len) t.resize(pos);
            break;
        case 4:
            if (pos < len) t[pos] = (char)(t[pos] ^ (1 << r.below(8)));
            break;
        default:
            if (len) {
                // Up to 15 bytes are repeated at another place; substr clips the count at the end
                // of the text and returns a separate string, so inserting into t is well defined.
                size_t from = r.below((uint32_t)len), cnt = r.below(16);
                t.insert(pos, t.substr(from, cnt));
            }
            break;
        }
    }
}

// ---- checks ----

// Structural soundness of a parsed document; returns false (with a failure) when broken.
void check_tree(const json_ctx *c) {
    ASSERT_GT(c->count, 0);
    ASSERT_LE(c->count, c->capacity);
    const json_token *t = c->tokens;
    ASSERT_EQ(t[0].parent, -1);
    for (int32_t i = 0; i < c->count; i++) {
        const json_token &k = t[i];
        ASSERT_EQ(k.ctx, c);
        ASSERT_TRUE(k.type >= JSON_OBJECT && k.type <= JSON_PRIMITIVE);
        ASSERT_LE(0, k.start);
        ASSERT_LE(k.start, k.end);
        ASSERT_LE(k.end, c->text_len);
        if (i) {
            ASSERT_GE(k.parent, 0);
            // A parent always precedes its children, so the array is in document order and a
            // subtree is one contiguous run of tokens.
            ASSERT_LT(k.parent, i);
        }
        if (k.type == JSON_OBJECT || k.type == JSON_ARRAY) {
            ASSERT_LT(i + k.desc, c->count);
            // children: walk them by the documented steps and count them
            int32_t j = i + 1, seen = 0;
            // desc counts all tokens below a container, size only its members or elements.
            // {"a":[1,2]} gives object, name, array, 1, 2: the object has desc 4 and size 1. From
            // j = 1 the step is 1 + 1 + 2 + 1 = 5, which is i + desc + 1.
            while (j <= i + k.desc) {
                ASSERT_EQ(t[j].parent, i);
                seen++;
                if (k.type == JSON_OBJECT) {
                    ASSERT_TRUE(t[j].type == JSON_STRING || t[j].type == JSON_PRIMITIVE);
                    ASSERT_EQ(t[j].size, 1);  // every member name has its value
                    // Checked before t[j + 1] is read, so a name at the end of the subtree cannot
                    // lead the walk outside it.
                    ASSERT_LE(j + 1, i + k.desc);
                    ASSERT_EQ(t[j + 1].parent, j);
                    j = j + 1 + t[j + 1].desc + 1;
                } else {
                    j = j + t[j].desc + 1;
                }
            }
            ASSERT_EQ(j, i + k.desc + 1);
            ASSERT_EQ(seen, k.size);
        } else {
            // This covers member names too: a name has size 1 and is the parent of its value, yet
            // its desc stays 0.
            ASSERT_EQ(k.desc, 0);
        }
        if (k.type == JSON_STRING) {
            // Holds for any accepted text, including mutated ones with stray bytes such as 0xff.
            ASSERT_TRUE(utf8_valid(c->text + k.start, (size_t)(k.end - k.start)));
        }
    }
}

// Lookups and conversions over every token (they terminate values in place).
void exercise(json_token *root) {
    const json_ctx *c = root->ctx;
    for (int32_t i = 0; i < c->count; i++) {
        json_token *k = &c->tokens[i];
        if (k->type == JSON_OBJECT) {
            // look every member up by its name: the first member of that name is found
            int32_t j = i + 1;
            for (int32_t m = 0; m < k->size; m++) {
                std::string name(c->text + c->tokens[j].start, (size_t)(c->tokens[j].end - c->tokens[j].start));
                // A name with a NUL inside would be cut short as a C string and could match
                // another member, so it is not looked up.
                json_token *v = name.find('\0') == std::string::npos ? json_param_tok(k, name.c_str()) : nullptr;
                if (v) {
                    // A value sits directly behind its name, so the token before v is the name
                    // that matched. With duplicate names that may be an earlier member than the
                    // one at j.
                    const json_token *n = &c->tokens[v - c->tokens - 1];
                    EXPECT_EQ(std::string(c->text + n->start, (size_t)(n->end - n->start)), name);
                }
                j = j + 1 + c->tokens[j + 1].desc + 1;
            }
            EXPECT_EQ(json_param_tok(k, "\x01no such member"), nullptr);
        } else if (k->type == JSON_ARRAY) {
            // The loop runs one past the last index, where the lookup must give null; an empty
            // array is tested with index 0 alone.
            for (int32_t m = 0; m <= k->size; m++) {
                json_token *e = json_param_tok(k, std::to_string(m).c_str());
                EXPECT_EQ(e == nullptr, m == k->size);
                if (e) {
                    EXPECT_EQ(json_parent(e), k);
                }
            }
            json_in_array(k, "1");
            json_in_array(k, nullptr);
        }
        (void)json_toi(k);
        (void)json_tod(k);
        (void)json_tob(k);
        (void)json_toktostr(k);
        (void)json_is_dbl(k);
        (void)json_can_num(k);
    }
    (void)json_tok(root, "0/k0/1/name1");
    (void)json_tok(root, "//k1//0");
}

// The source text of a document is strict JSON of the same document, unless the document holds
// a primitive that JSON has not.
void check_source_text(const json_token *root, const std::string &compact) {
    auto src = json_source_text(root);
    const json_ctx *c = root->ctx;
    bool bad_primitive = false;
    for (int32_t i = 0; i < c->count; i++) {
        const json_token &k = c->tokens[i];
        // Only names have an object as direct parent; a member's value has the name as parent. In
        // {"a":tru} the name is exempt and tru is checked, so an unquoted name does not count as a
        // bad primitive.
        bool name = k.parent >= 0 && c->tokens[k.parent].type == JSON_OBJECT;
        if (k.type == JSON_PRIMITIVE && !name) {
            std::string p(c->text + k.start, (size_t)(k.end - k.start));
            bad_primitive = bad_primitive || !strict_json(p);
        }
    }
    // Checked both ways: a text must be refused when a bad primitive exists and must be given when
    // none does.
    ASSERT_EQ(src.has_value(), !bad_primitive);
    if (!src) return;
    ASSERT_TRUE(strict_json(*src)) << src->substr(0, 200);
    json_token *re = json_safe(src->c_str(), (int32_t)src->size());
    ASSERT_NE(re, nullptr) << src->substr(0, 200);
    EXPECT_EQ(json_stringify(re), std::optional<std::string>(compact));
    json_free(re);
}

void check_document(const std::string &text, bool must_parse) {
    // The reader gets a writable copy, leaving text intact for the failure messages. The added NUL
    // is not part of the length passed, and NULs inside the text are kept.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_token *root = json_read_ctx(&ctx, buf.data(), (int32_t)text.size());
    if (must_parse) {
        ASSERT_NE(root, nullptr) << "error " << (int)ctx.error << " for " << text.substr(0, 200);
    }
    if (!root) {
        // A refused text must fail for one of these two reasons and leave no tokens behind; any
        // other error fails the test.
        EXPECT_TRUE(ctx.error == JSON_ERROR_INVALID || ctx.error == JSON_ERROR_INCOMPLETE);
        EXPECT_EQ(ctx.count, 0);
        json_free_ctx(&ctx);
        return;
    }
    check_tree(&ctx);
    // Taken before exercise() touches the buffer, as the reference for all later comparisons.
    auto s1 = json_stringify(root);
    ASSERT_TRUE(s1.has_value());
    check_source_text(root, *s1);

    exercise(root);
    auto again = json_stringify(root);  // reading in place does not change the document
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *s1);
    check_source_text(root, *s1);  // the text now holds a NUL behind every value

    // a copy of some token serialises like the token
    const json_token *pick = &ctx.tokens[(size_t)s1->size() % (size_t)ctx.count];
    json_token *copy = json_copy(pick);
    ASSERT_NE(copy, nullptr);
    // The copy must be a full tree in its own context, with its root at index 0 without a parent
    // and no token still pointing to the old context.
    check_tree(copy->ctx);
    EXPECT_EQ(*json_stringify(copy), *json_stringify(pick));
    json_free(copy);

    json_token *re = json_safe(s1->c_str(), (int32_t)s1->size());
    ASSERT_NE(re, nullptr) << "serialised text does not parse: " << s1->substr(0, 200);
    EXPECT_EQ(re->ctx->end, (int32_t)s1->size());
    auto s2 = json_stringify(re);
    ASSERT_TRUE(s2.has_value());
    EXPECT_EQ(*s2, *s1);
    json_free(re);
    json_free_ctx(&ctx);
}

TEST(JsonFuzz, GeneratedTextsRoundTrip) {
    Rng r(1);
    for (int i = 0; i < kRounds; i++) {
        std::string t = gen_text(r);
        SCOPED_TRACE(i);
        check_document(t, true);
        if (HasFatalFailure()) return;
    }
}

TEST(JsonFuzz, MutatedTexts) {
    Rng r(2);
    int accepted = 0;
    for (int i = 0; i < kRounds; i++) {
        std::string t = gen_text(r);
        mutate(r, t);
        SCOPED_TRACE(i);
        // check_document does not report whether a text was accepted, so it is parsed here once
        // more, from a buffer of its own, just to count.
        std::vector<char> probe(t.begin(), t.end());
        probe.push_back(0);
        json_ctx c;
        json_init_ctx(&c);
        if (json_read_ctx(&c, probe.data(), (int32_t)t.size())) accepted++;
        json_free_ctx(&c);
        check_document(t, false);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(accepted, 0);  // the mutations leave some texts valid
}

TEST(JsonFuzz, RandomBytes) {
    Rng r(3);
    static const char alphabet[] = "{}[]\"\\:,  0123456789.-+eEtrufalsn/uU\t\n\x01\x80\xc3\xa9\xff";
    for (int i = 0; i < kRounds * 2; i++) {
        std::string t;
        int n = (int)r.below(48);
        // One character in ten is any byte value, NUL included; the rest come from the alphabet
        // without its terminator. Lengths run from 0 to 47, so the empty text is covered too.
        for (int k = 0; k < n; k++) t += r.chance(90) ? alphabet[r.below(sizeof(alphabet) - 1)] : (char)r.below(256);
        SCOPED_TRACE(i);
        check_document(t, false);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
