// Tests of the JSON reader, document access, serialiser and copies.
#include "json.h"

#include <gtest/gtest.h>

#include "strict_json.h"
#include "testfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A parsed document over a private, exactly sized, NUL-terminated copy of the text, so that the
// sanitizers see any access outside the text.
struct Doc {
    // The reader works in this buffer and tokens hold offsets into it, so it has to live as long
    // as the context is used.
    std::vector<char> buf;
    json_ctx ctx;
    // Null after a rejected text, in which case ctx.error holds the reason.
    json_token *root = nullptr;

    // With measured set, the reader gets -1 and finds the length from the NUL itself. Otherwise it
    // gets the exact size, which lets a text with NUL bytes inside reach the reader whole; the
    // added NUL then lies just past the given length.
    explicit Doc(const std::string &text, bool measured = false) {
        buf.assign(text.begin(), text.end());
        buf.push_back('\0');
        json_init_ctx(&ctx);
        root = json_read_ctx(&ctx, buf.data(), measured ? -1 : (int32_t)text.size());
    }
    ~Doc() { json_free_ctx(&ctx); }
    // Tokens point back at their context, so a copied Doc would hold tokens that refer to the
    // first one, and both destructors would free the same arrays.
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;

    // The index is not checked against ctx.count; tests compare the count first or use an index
    // known from the text.
    json_token *tok(int i) { return &ctx.tokens[i]; }
    // A failed serialisation becomes a marker text, so a comparison fails with a readable message
    // instead of dereferencing an empty optional.
    std::string out() {
        auto s = json_stringify(root);
        return s ? *s : std::string("<nullopt>");
    }
};

// Cuts the bytes by offset and not as a C string, so a decoded NUL inside the string is kept. It
// also writes nothing, unlike the getters that terminate a value in place.
std::string tok_bytes(const json_token *t) { return std::string(t->ctx->text + t->start, (size_t)(t->end - t->start)); }

// ---- token layout --------------------------------------------------------------------------

struct Tok {
    // One expected token. parent is an index, -1 for the root, and a member's value has the member
    // name as its parent. start and end are byte offsets with end exclusive, and quotes lie
    // outside them. size counts direct children, desc the tokens of the whole subtree, except that
    // a member name has size 1 and desc 0.
    json_type type;
    int32_t parent, start, end, size, desc;
};

// max_depth counts a member name as a level of its own, so {"a":1} has depth 2 and {"a":{"b":[]}}
// has 5, while plain array elements add none: [1,[2,3],4] has 2. end is the offset just behind the
// root value, where reading stops even if more text follows.
struct ShapeCase {
    const char *text;
    std::vector<Tok> toks;
    int32_t max_depth;
    int32_t end;
};

TEST(JsonRead, TokenShapes) {
    const json_type O = JSON_OBJECT, A = JSON_ARRAY, S = JSON_STRING, P = JSON_PRIMITIVE;
    // In [1,[2,3],4] the inner array is token 2 with desc 2, so the element after it is token 2 +
    // 2 + 1 = 5. The outer array has size 3 but desc 5, because the two inner numbers count as
    // well. A wrong desc would send a walk over siblings to the wrong token.
    const ShapeCase cases[] = {
        {"{\"a\":1}", {{O, -1, 0, 7, 1, 2}, {S, 0, 2, 3, 1, 0}, {P, 1, 5, 6, 0, 0}}, 2, 7},
        {"[1,[2,3],4]",
         {{A, -1, 0, 11, 3, 5},
          {P, 0, 1, 2, 0, 0},
          {A, 0, 3, 8, 2, 2},
          {P, 2, 4, 5, 0, 0},
          {P, 2, 6, 7, 0, 0},
          {P, 0, 9, 10, 0, 0}},
         2,
         11},
        {"{\"a\":1} trailing [", {{O, -1, 0, 7, 1, 2}, {S, 0, 2, 3, 1, 0}, {P, 1, 5, 6, 0, 0}}, 2, 7},
        {"\"abc\"", {{S, -1, 1, 4, 0, 0}}, 1, 5},
        {"12", {{P, -1, 0, 2, 0, 0}}, 1, 2},
        {" \t\r\n true ,", {{P, -1, 5, 9, 0, 0}}, 1, 9},
        {"[]", {{A, -1, 0, 2, 0, 0}}, 1, 2},
        {"{}", {{O, -1, 0, 2, 0, 0}}, 2, 2},
        {"{\"a\":{\"b\":[]}}",
         {{O, -1, 0, 14, 1, 4}, {S, 0, 2, 3, 1, 0}, {O, 1, 5, 13, 1, 2}, {S, 2, 7, 8, 1, 0}, {A, 3, 10, 12, 0, 0}},
         5,
         14},
        // unquoted member name, and the lenient array forms
        {"{abc:1}", {{O, -1, 0, 7, 1, 2}, {P, 0, 1, 4, 1, 0}, {P, 1, 5, 6, 0, 0}}, 2, 7},
        {"[,1,]", {{A, -1, 0, 5, 1, 1}, {P, 0, 2, 3, 0, 0}}, 1, 5},
        {"{\"a\":1,}", {{O, -1, 0, 8, 1, 2}, {S, 0, 2, 3, 1, 0}, {P, 1, 5, 6, 0, 0}}, 2, 8},
        // primitives are not examined
        {"[tru,1.2.3,a\"b]",
         {{A, -1, 0, 15, 3, 3}, {P, 0, 1, 4, 0, 0}, {P, 0, 5, 10, 0, 0}, {P, 0, 11, 14, 0, 0}},
         1,
         15},
        // escapes shrink the string: end is one past the unescaped content
        {"[\"a\\nb\",\"\\u00e9\"]", {{A, -1, 0, 17, 2, 2}, {S, 0, 2, 5, 0, 0}, {S, 0, 9, 11, 0, 0}}, 1, 17},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        ASSERT_NE(d.root, nullptr) << (int)d.ctx.error;
        EXPECT_EQ(d.root, d.ctx.tokens);
        EXPECT_EQ(d.ctx.error, JSON_OK);
        // Must stop the case on a mismatch, since the loop below indexes the token array by the
        // expected number of entries.
        ASSERT_EQ(d.ctx.count, (int32_t)c.toks.size());
        EXPECT_EQ(d.ctx.max_depth, c.max_depth);
        EXPECT_EQ(d.ctx.end, c.end);
        for (size_t i = 0; i < c.toks.size(); i++) {
            SCOPED_TRACE(i);
            const json_token *t = d.tok((int)i);
            // The back pointer is what lets functions such as json_str and json_free work from a
            // token alone, without being handed the context.
            EXPECT_EQ(t->ctx, &d.ctx);
            EXPECT_EQ(t->type, c.toks[i].type);
            EXPECT_EQ(t->parent, c.toks[i].parent);
            EXPECT_EQ(t->start, c.toks[i].start);
            EXPECT_EQ(t->end, c.toks[i].end);
            EXPECT_EQ(t->size, c.toks[i].size);
            EXPECT_EQ(t->desc, c.toks[i].desc);
        }
    }
}

// One pointer and six 32-bit fields without padding: 8 + 24 = 32 bytes where pointers take 8. A
// new field, or an enum type wider than 32 bits, breaks this.
TEST(JsonRead, TokenLayoutIsPlain) { EXPECT_EQ(sizeof(json_token), sizeof(void *) + 6 * sizeof(int32_t)); }

// Each of the 40 list entries makes five tokens, which with the root, "list", its array, "z" and
// true gives 205. That cannot fit the first 16, so the array has to grow while containers are
// still open, and parents and sizes recorded before the growth must survive it.
TEST(JsonRead, GrowingTheTokenArrayGivesTheSameDocument) {
    std::string text = "{\"list\":[";
    for (int i = 0; i < 40; i++) text += (i ? ",[" : "[") + std::to_string(i) + ",{\"k\":\"v\"}]";
    text += "],\"z\":true}";
    Doc fresh(text);  // grows from 16 tokens in the middle of the text
    ASSERT_NE(fresh.root, nullptr);
    EXPECT_GE(fresh.ctx.capacity, fresh.ctx.count);

    json_ctx big;
    json_init_ctx(&big);
    // One thousand elements and their array make 1001 tokens, so the second parse into this
    // context fits its 205 without growing. The two parses then differ only in whether the array
    // grew.
    std::string pad = "[1";
    for (int i = 0; i < 999; i++) pad += ",1";
    pad += "]";
    std::vector<char> pbuf(pad.begin(), pad.end());
    pbuf.push_back(0);
    ASSERT_NE(json_read_ctx(&big, pbuf.data(), -1), nullptr);  // capacity is now large
    int32_t cap = big.capacity;
    std::vector<char> tbuf(text.begin(), text.end());
    tbuf.push_back(0);
    ASSERT_NE(json_read_ctx(&big, tbuf.data(), -1), nullptr);
    EXPECT_EQ(big.capacity, cap);  // kept for the next parse
    ASSERT_EQ(big.count, fresh.ctx.count);
    EXPECT_EQ(big.max_depth, fresh.ctx.max_depth);
    for (int i = 0; i < big.count; i++) {
        const json_token &a = big.tokens[i], &b = fresh.ctx.tokens[i];
        // Fields are compared one by one because the ctx pointers of the two documents rightly
        // differ; comparing the raw bytes of the tokens would fail.
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.parent, b.parent);
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.size, b.size);
        EXPECT_EQ(a.desc, b.desc);
    }
    EXPECT_EQ(json_int(fresh.root, "list/39/0"), 39);
    EXPECT_TRUE(json_bool(fresh.root, "z"));
    json_free_ctx(&big);
}

// ---- errors --------------------------------------------------------------------------------

struct ErrCase {
    // A std::string and not a C string, because some rows hold NUL bytes that must be counted in
    // the length.
    std::string text;
    int error;
};

TEST(JsonRead, Errors) {
    const int INV = JSON_ERROR_INVALID, INC = JSON_ERROR_INCOMPLETE;
    const ErrCase cases[] = {
        {"{\"a\":", INC},
        {"\"abc", INC},
        {"[1,2", INC},
        {"[[[", INC},
        {"{", INC},
        {std::string("\"a\0b\"", 5), INC},  // NUL inside a string
        {std::string("[1,\0]", 5), INV},    // NUL outside
        {std::string("\0", 1), INV},
        {"\"ab\\", INC},  // backslash as the last byte
        {"", INC},
        {" \t\r\n", INC},
        {"{\"a\":1]", INV},
        {"[1}", INV},
        {"]", INV},
        {"}", INV},
        {",1", INV},
        {":1", INV},
        // member names without values
        {"{\"a\"}", INV},
        {"{\"a\",\"b\"}", INV},
        {"{\"a\":1:2}", INV},
        {"{\"a\":}", INV},
        {"{\"a\":,\"b\":1}", INV},
        {"{\"a\" 1}", INV},
        {"{\"a\":1 \"b\":2}", INV},
        {"{\"a\":1 2}", INV},
        {"{\"a\"::1}", INV},
        {"{:1}", INV},
        {"{,\"a\":1}", INV},
        {"{\"a\":1,,\"b\":2}", INV},
        {"{[1]:2}", INV},
        {"{{}:2}", INV},
        {"[1:2]", INV},
        {"[\"a\":2]", INV},
        // array elements without a separator
        {"[1 2]", INV},
        {"[[]u]", INV},
        {"[{}{}]", INV},
        {"[\"a\"\"b\"]", INV},
        {"[\"a\" 1]", INV},
        // bad bytes and bad UTF-8
        {"\xff", INV},
        {"\"\xff\"", INV},
        {"[\"\xc0\x80\"]", INV},        // overlong
        {"\"\xed\xa0\x80\"", INV},      // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", INV},  // above U+10FFFF
        {"\"\x80\"", INV},              // lone continuation byte
        {"\"\xc3", INV},                // text ends inside a sequence
        {"\"\xe2\x82", INV},
        {"\"\xc3\"", INV},  // sequence cut by the closing quote
        {"tru\x01", INV},   // non-printable byte in a primitive
        {"[1\x7f]", INV},
        {"[\x01]", INV},
        {"[1\xc3\xa9]", INV},
        // escapes
        {"\"\\q\"", INV},
        {"\"\\u12", INV},
        {"\"\\u12\"", INV},
        {"\"\\u00g0\"", INV},
        {"\"\\x41\"", INV},
        {"\"\\ud83d\\u12\"", INV},  // a bad escape after a high surrogate
    };
    // One context serves all the rows, so each failure is also a test that the failures before it
    // left nothing behind that changes the next result.
    json_ctx ctx;
    json_init_ctx(&ctx);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back(0);
        EXPECT_EQ(json_read_ctx(&ctx, buf.data(), (int32_t)c.text.size()), nullptr);
        EXPECT_EQ(ctx.error, c.error);
        // A failed parse must leave no tokens counted, even if many were made before the error.
        // Other calls rely on this count to refuse leftovers.
        EXPECT_EQ(ctx.count, 0);
    }
    // The context keeps its token array and parses the next text.
    char ok[] = "[1]";
    EXPECT_NE(json_read_ctx(&ctx, ok, -1), nullptr);
    EXPECT_EQ(ctx.error, JSON_OK);
    // A null text fails like a bad one and also drops the tokens of the successful parse just
    // before it, while a null context is simply refused.
    EXPECT_EQ(json_read_ctx(&ctx, nullptr, 3), nullptr);
    EXPECT_EQ(ctx.count, 0);
    EXPECT_EQ(json_read_ctx(nullptr, ok, -1), nullptr);
    json_free_ctx(&ctx);
}

// These rows sit right beside rejected ones. F4 8F BF BF is U+10FFFF, the last code point, against
// the refused F4 90 80 80; ED 9F BF is U+D7FF, the last before the surrogates, against ED A0 80.
// Raw control bytes inside a string pass as well, which strict JSON forbids.
TEST(JsonRead, ValidTextsAroundTheErrors) {
    const char *ok[] = {"[\"\xc3\xa9\"]",
                        "\"\xe2\x82\xac\"",
                        "\"\xf0\x9f\x98\x80\"",
                        "\"\xf4\x8f\xbf\xbf\"",
                        "\"\xed\x9f\xbf\"",
                        "\"raw\x01\x1f\ttab\"",
                        "{\"\":0}",
                        "[\"\\u0000\"]",
                        "\"\\/\""};
    for (const char *t : ok) {
        SCOPED_TRACE(t);
        Doc d(t);
        EXPECT_NE(d.root, nullptr) << (int)d.ctx.error;
    }
}

// The reader accepts exactly the valid UTF-8 inside strings (every 1- and 2-byte input, and every
// 3- and 4-byte one with a chosen set of tail bytes).
TEST(JsonRead, Utf8ValidationMatchesReference) {
    json_ctx ctx;
    json_init_ctx(&ctx);
    // Puts the bytes between quotes and compares the reader's verdict with utf8_valid. A quote
    // would end the string early, a backslash would start an escape and a NUL has its own error,
    // so such inputs are left out: their result would not depend on UTF-8 alone. A failed ASSERT
    // leaves only this lambda, so the loops go on.
    auto check = [&](const std::string &bytes) {
        std::string text = "\"" + bytes + "\"";
        if (bytes.find('"') != std::string::npos || bytes.find('\\') != std::string::npos ||
            bytes.find('\0') != std::string::npos)
            return;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        bool got = json_read_ctx(&ctx, buf.data(), (int32_t)text.size()) != nullptr;
        ASSERT_EQ(got, utf8_valid(bytes)) << ::testing::PrintToString(bytes);
    };
    for (int a = 1; a < 256; a++) {
        check(std::string(1, (char)a));
        for (int b = 1; b < 256; b++) check(std::string{(char)a, (char)b});
    }
    // Later bytes of a sequence must lie in 80 to BF, so the set holds both ends of that range and
    // the values just outside, 7F and C0, with some from the middle. The second byte runs through
    // all values instead, because its allowed range depends on the first one.
    const int tails[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
    // Bytes below C0 cannot begin a multi-byte sequence, so longer inputs start here.
    for (int a = 0xc0; a < 256; a++)
        for (int b = 1; b < 256; b++)
            for (int c : tails) {
                if (!c) continue;
                check(std::string{(char)a, (char)b, (char)c});
                // F4 is the last lead byte that can be valid; F5 is tried as the first one beyond
                // it.
                if (a >= 0xf0 && a <= 0xf5)
                    for (int d : tails)
                        if (d) check(std::string{(char)a, (char)b, (char)c, (char)d});
            }
    json_free_ctx(&ctx);
}

// ---- strings -------------------------------------------------------------------------------

struct StrCase {
    const char *json;
    std::string want;
};

TEST(JsonRead, StringUnescaping) {
    const StrCase cases[] = {
        {"\"\\u00e9\"", "\xc3\xa9"},
        {"\"\\u0041\"", "A"},
        {"\"\\U0041\"", "A"},
        {"\"\\u20AC\"", "\xe2\x82\xac"},
        {"\"\\u07ff\\u0800\"", "\xdf\xbf\xe0\xa0\x80"},
        {"\"\\/\"", "/"},
        {"\"a\\/b\\/\"", "a/b/"},
        {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\\b\f\n\r\t"},
        {"\"\\u0000\"", std::string("\0", 1)},
        // surrogate pairs become one 4-byte sequence, lone halves U+FFFD
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
        {"\"\\uD83D\\UDE00\"", "\xf0\x9f\x98\x80"},
        {"\"\\udbff\\udfff\"", "\xf4\x8f\xbf\xbf"},
        {"\"\\ud800\\udc00\"", "\xf0\x90\x80\x80"},
        {"\"\\ud83d\"", "\xef\xbf\xbd"},
        {"\"\\ude00\"", "\xef\xbf\xbd"},
        {"\"\\ud83dx\"", "\xef\xbf\xbdx"},
        {"\"\\ud83d\\u0041\"",
         "\xef\xbf\xbd"
         "A"},
        {"\"\\ud83d\\n\"", "\xef\xbf\xbd\n"},
        {"\"\\ud83d\\ud83d\\ude00\"", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"\"\\ude00\\ud83d\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        // raw bytes pass, multi-byte sequences after an escape move down intact
        {"\"x\\n\xc3\xa9y\xf0\x9f\x98\x80z\"", "x\n\xc3\xa9y\xf0\x9f\x98\x80z"},
        {"\"0123456789abcdef0123456789\\tafter the escape, a long plain run of bytes\"",
         "0123456789abcdef0123456789\tafter the escape, a long plain run of bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Doc d(c.json);
        ASSERT_NE(d.root, nullptr) << (int)d.ctx.error;
        EXPECT_EQ(tok_bytes(d.root), c.want);
        // Decoding must never create bad UTF-8 from a good text, even where surrogate halves stand
        // alone.
        EXPECT_TRUE(utf8_valid(tok_bytes(d.root)));
    }
}

// The string scanner works a word at a time: a special byte at every offset of long and short
// runs, before and after the first escape, is found.
TEST(JsonRead, SpecialBytesAtEveryOffset) {
    // raw is what stands in the text and decoded what the token must hold. An error of 0 marks a
    // row that must parse; for the others decoded is not looked at.
    struct {
        std::string raw, decoded;
        int error;
    } specials[] = {
        {"\\n", "\n", 0},
        {"\xc3\xa9", "\xc3\xa9", 0},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 0},
        {"\\u20ac", "\xe2\x82\xac", 0},
        {"\xff", "", JSON_ERROR_INVALID},
        {std::string("\0", 1), "", JSON_ERROR_INCOMPLETE},
        {"\x80", "", JSON_ERROR_INVALID},
    };
    json_ctx ctx;
    json_init_ctx(&ctx);
    for (const auto &sp : specials) {
        // In the second round a leading "\t" has already shrunk the string by one byte, so what
        // follows must be moved down as well as checked. The first round meets the special byte
        // while the string still lies where it was written.
        for (int escape_first = 0; escape_first < 2; escape_first++) {
            // Between 0 and 19 plain bytes put the special one at every position of an 8-byte word
            // and also past two whole words, so both the word steps and the single bytes left over
            // are reached.
            for (int before = 0; before < 20; before++) {
                for (int after = 0; after < 12; after++) {
                    std::string lead = escape_first ? "\\t" : "";
                    std::string text = "\"" + lead + std::string((size_t)before, 'a') + sp.raw +
                        std::string((size_t)after, 'b') + "\"";
                    std::vector<char> buf(text.begin(), text.end());
                    buf.push_back(0);
                    json_token *r = json_read_ctx(&ctx, buf.data(), (int32_t)text.size());
                    // Traces the untouched text and not buf, which the reader may already have
                    // rewritten by now.
                    SCOPED_TRACE(::testing::PrintToString(text));
                    if (sp.error) {
                        ASSERT_EQ(r, nullptr);
                        ASSERT_EQ(ctx.error, sp.error);
                        continue;
                    }
                    ASSERT_NE(r, nullptr);
                    std::string want = (escape_first ? "\t" : "") + std::string((size_t)before, 'a') + sp.decoded +
                        std::string((size_t)after, 'b');
                    ASSERT_EQ(tok_bytes(r), want);
                    // end refers to the text as given: with two bytes before "\n" and one after,
                    // the text has 7 bytes and end is 7, though the token holds only 4.
                    ASSERT_EQ(ctx.end, (int32_t)text.size());
                }
            }
        }
    }
    json_free_ctx(&ctx);
}

// Decoding shortens a string only within its own place, so the offsets of the tokens behind it
// stay right. Members are found by the decoded name, here with the two bytes of é in it.
TEST(JsonRead, EscapedStringAmongOtherValues) {
    Doc d("{\"k\\u00e9y\":\"v\\\"1\",\"n\":[\"a\\tb\",2]}");
    ASSERT_NE(d.root, nullptr);
    EXPECT_STREQ(json_str(d.root, "k\xc3\xa9y"), "v\"1");
    EXPECT_STREQ(json_str(d.root, "n/0"), "a\tb");
    EXPECT_EQ(json_int(d.root, "n/1"), 2);
}

TEST(JsonRead, MeasuredAndExplicitLengths) {
    Doc measured("[1,2]   ", true);
    ASSERT_NE(measured.root, nullptr);
    // The measured length runs to the NUL and includes the three trailing blanks, although the
    // document itself ends at 5.
    EXPECT_EQ(measured.ctx.text_len, 8);
    Doc cut("[1,2][3]", false);
    ASSERT_NE(cut.root, nullptr);
    // The second array is not an error: reading stops after one value, and ctx.end is where a
    // caller could start on the next.
    EXPECT_EQ(cut.ctx.end, 5);
    // A primitive runs to the length: "123" read with length 2 is 12.
    std::vector<char> buf = {'1', '2', '3', '\0'};
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_token *r = json_read_ctx(&ctx, buf.data(), 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->end, 2);
    // The conversion must keep to the token as well: the digit 3 still stands in memory right
    // behind it.
    EXPECT_EQ(json_toi(r), 12);
    json_free_ctx(&ctx);
}

// ---- lookups -------------------------------------------------------------------------------

TEST(JsonLookup, ArrayElementsAndPaths) {
    // An index is read from its leading digits, so "2x" finds element 2 and "00" element 0, while
    // "-1", "x" and a number too large for any index find nothing instead of wrapping round. Extra
    // slashes are skipped, which makes "/1//1/" the same as "1/1".
    Doc d("[1,[2,3],4]");
    ASSERT_NE(d.root, nullptr);
    struct {
        const char *name;
        // This counts tokens, not elements: element 2 of the root is token 5, because the inner
        // array and its two numbers take tokens 2 to 4.
        int index;  // expected token index, -1 for NULL
    } cases[] = {{"0", 1},   {"1", 2},   {"2", 5},    {"3", -1},     {"x", -1},
                 {"", -1},   {"-1", -1}, {"2x", 5},   {"00", 1},     {"99999999999999999999", -1},
                 {"1/1", 4}, {"1/0", 3}, {"1/2", -1}, {"/1//1/", 4}, {"/", 0},
                 {"", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json_token *t = json_tok(d.root, c.name);
        EXPECT_EQ(t, c.index < 0 ? nullptr : d.tok(c.index));
    }
    EXPECT_EQ(json_path_tok(d.root, "/"), d.root);
    // An empty path means no step and gives the token itself. json_tok differs here: it takes an
    // empty text as a name, which an array does not have.
    EXPECT_EQ(json_path_tok(d.root, ""), d.root);
    EXPECT_EQ(json_path_tok(d.root, "1/1"), d.tok(4));
    EXPECT_EQ(json_param_tok(d.root, "1/1"), d.tok(2));  // one step: the digits before "/"
    EXPECT_EQ(json_tok(d.root, nullptr), nullptr);
    EXPECT_EQ(json_tok(nullptr, "0"), nullptr);
    EXPECT_EQ(json_param_tok(d.tok(1), "0"), nullptr);  // a primitive has no children
}

TEST(JsonLookup, ObjectMembers) {
    // The names are chosen to collide: "a" is a prefix of "ab" and appears twice, one name is
    // empty and one needs unescaping. Only a whole, exact comparison that stops at the first match
    // gives the results below.
    Doc d("{\"a\":{\"b\":[10,{\"c\":\"deep\"}]},\"ab\":2,\"\":3,\"q\\\"n\":4,\"a\":5,\"obj\":{\"x\":[1,2]},"
          "\"last\":null}");
    ASSERT_NE(d.root, nullptr);
    EXPECT_STREQ(json_str(d.root, "a/b/1/c"), "deep");
    EXPECT_EQ(json_int(d.root, "a/b/0"), 10);
    EXPECT_EQ(json_int(d.root, "ab"), 2);
    EXPECT_EQ(json_int(d.root, ""), 3);                  // member with an empty name
    EXPECT_EQ(json_int(d.root, "q\"n"), 4);              // compared after unescaping
    EXPECT_TRUE(json_is_object(json_tok(d.root, "a")));  // the first of two equal names
    EXPECT_EQ(json_tok(d.root, "A"), nullptr);           // no case folding
    EXPECT_EQ(json_tok(d.root, "b"), nullptr);           // not searched below the top level
    EXPECT_EQ(json_tok(d.root, "a/c"), nullptr);
    // Existence asks whether a token is there, not what it holds, so a member set to null exists.
    EXPECT_TRUE(json_exist(d.root, "last"));
    EXPECT_TRUE(json_is_null(json_tok(d.root, "last")));
    EXPECT_FALSE(json_exist(d.root, "missing"));
    EXPECT_TRUE(json_exist(d.root, "obj/x/1"));
    EXPECT_FALSE(json_exist(d.root, "obj/x/2"));
    EXPECT_EQ(json_count(d.root, "obj/x"), 2);
    EXPECT_EQ(json_count(d.root, nullptr), 0);
    EXPECT_EQ(json_count(d.root, "obj"), 1);
    // json_size is the length of the raw text, 5 bytes for "[1,2]", where json_count gives its 2
    // elements.
    EXPECT_EQ(json_size(d.root, "obj/x"), 5);
    EXPECT_EQ(json_size(d.root, "nothing"), 0);
}

// The parent index of a member's value names the member name, as the token tables show.
// json_parent steps over that name and answers with the enclosing object, so callers climb from
// container to container.
TEST(JsonLookup, Parent) {
    Doc d("{\"a\":[1,{\"b\":2}]}");
    ASSERT_NE(d.root, nullptr);
    json_token *arr = json_tok(d.root, "a");
    json_token *inner = json_tok(d.root, "a/1");
    json_token *two = json_tok(d.root, "a/1/b");
    EXPECT_EQ(json_parent(arr), d.root);  // a member's value: the member's object
    EXPECT_EQ(json_parent(inner), arr);   // an element: its array
    EXPECT_EQ(json_parent(two), inner);
    EXPECT_EQ(json_parent(d.tok(1)), d.root);  // the name itself
    EXPECT_EQ(json_parent(d.root), nullptr);
    EXPECT_EQ(json_parent(nullptr), nullptr);
}

// The text is compared with strings and primitives alike, so "1" finds the number 1. Null is the
// exception: the text "null" does not match the null element, which is found only by passing a
// null pointer, and that pointer in turn does not match the string "null". Objects are never
// searched, even if a member's value would fit.
TEST(JsonLookup, InArray) {
    Doc d("[\"a\",1,null,{\"x\":1},\"b c\"]");
    ASSERT_NE(d.root, nullptr);
    EXPECT_TRUE(json_in_array(d.root, "a"));
    EXPECT_TRUE(json_in_array(d.root, "1"));
    EXPECT_TRUE(json_in_array(d.root, "b c"));
    EXPECT_FALSE(json_in_array(d.root, "b"));
    EXPECT_FALSE(json_in_array(d.root, "null"));
    EXPECT_TRUE(json_in_array(d.root, nullptr));
    Doc no_null("[1,\"null\",{\"n\":null}]");
    EXPECT_FALSE(json_in_array(no_null.root, nullptr));
    Doc obj("{\"a\":\"a\"}");
    EXPECT_FALSE(json_in_array(obj.root, "a"));
    EXPECT_FALSE(json_in_array(nullptr, "a"));
}

// Reading values terminates them in place; the other tokens stay valid in any order.
TEST(JsonLookup, ReadingInPlaceKeepsNeighboursIntact) {
    // The order of the reads matters here. Reading c/1 puts a NUL over the "]" of the array and
    // reading c/0 one over its comma, and values before and after are still read correctly since
    // tokens keep their own ends.
    Doc d("{\"a\":12,\"b\":\"xy\",\"c\":[3,4],\"d\":true}");
    ASSERT_NE(d.root, nullptr);
    EXPECT_TRUE(json_bool(d.root, "d"));
    EXPECT_EQ(json_int(d.root, "c/1"), 4);
    EXPECT_EQ(json_int(d.root, "a"), 12);
    EXPECT_STREQ(json_str(d.root, "b"), "xy");
    EXPECT_EQ(json_int(d.root, "c/0"), 3);
    EXPECT_STREQ(json_str(d.root, "c"), "[3");  // raw text ends where 3 was terminated
    // The serialiser goes by the tokens and writes its own punctuation, so separators overwritten
    // by the reads do not show in the output.
    EXPECT_EQ(d.out(), "{\"a\":12,\"b\":\"xy\",\"c\":[3,4],\"d\":true}");
}

// ---- conversions and getters ---------------------------------------------------------------

TEST(JsonGet, Conversions) {
    // Strings and primitives convert by the same rules. json_int takes hexadecimal but not with a
    // minus sign, stops at the first character that does not fit, so "12abc" gives 12, and answers
    // 0 when nothing can be read.
    Doc d("{\"h\":\"0x1F\",\"hp\":0x1F,\"neg\":-0x10,\"t\":true,\"f\":false,\"n\":null,\"s\":\"12abc\","
          "\"ts\":\"tx\",\"big\":18446744073709551615,\"min\":-9223372036854775808,\"d\":1.5,"
          "\"dc\":\"1,5\",\"e\":\"\",\"z\":0,\"two\":\"2\",\"o\":{\"k\":1},\"fl\":0.25,\"ne\":\"no\"}");
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(json_int(d.root, "h"), 31);
    EXPECT_EQ(json_int(d.root, "hp"), 31);
    EXPECT_EQ(json_int(d.root, "neg"), 0);
    EXPECT_EQ(json_int(d.root, "t"), 1);
    EXPECT_EQ(json_int(d.root, "ts"), 1);  // a string beginning with t reads as true
    EXPECT_EQ(json_int(d.root, "f"), 0);
    EXPECT_EQ(json_int(d.root, "n"), 0);
    EXPECT_EQ(json_int(d.root, "ne"), 0);
    EXPECT_EQ(json_int(d.root, "s"), 12);
    EXPECT_EQ(json_int(d.root, "e"), 0);
    // The smallest value has no positive counterpart in 64 bits, so reading the digits first and
    // negating afterwards in a signed type would overflow.
    EXPECT_EQ(json_int(d.root, "min"), INT64_MIN);
    EXPECT_EQ(json_int(d.root, "missing"), 0);
    EXPECT_EQ(json_uint(d.root, "big"), UINT64_MAX);
    EXPECT_EQ(json_uint(d.root, "h"), 0u);  // no hexadecimal form
    EXPECT_EQ(json_uint(d.root, "t"), 1u);
    EXPECT_DOUBLE_EQ(json_dbl(d.root, "d"), 1.5);
    // A comma is accepted as the decimal point.
    EXPECT_DOUBLE_EQ(json_dbl(d.root, "dc"), 1.5);
    EXPECT_STREQ(json_str(d.root, "dc"), "1,5");  // the comma is put back
    EXPECT_DOUBLE_EQ(json_dbl(d.root, "t"), 1.0);
    EXPECT_DOUBLE_EQ(json_dbl(d.root, "n"), 0.0);
    EXPECT_FLOAT_EQ(json_param_flt(d.root, "fl"), 0.25f);
    EXPECT_FLOAT_EQ(json_param_flt(d.root, "t"), 1.0f);
    // Numbers other than zero come back as exactly 1, not as their own value.
    EXPECT_EQ(json_bool(d.root, "two"), 1);
    EXPECT_EQ(json_bool(d.root, "z"), 0);
    EXPECT_EQ(json_bool(d.root, "f"), 0);
    EXPECT_EQ(json_bool(d.root, "t"), 1);
    EXPECT_EQ(json_bool(d.root, "s"), 1);
    EXPECT_EQ(json_bool(d.root, "e"), 0);
    EXPECT_EQ(json_str(d.root, "n"), nullptr);
    // A container read as a string gives its raw text. Nothing inside it has been read before,
    // otherwise a NUL would cut the text short.
    EXPECT_STREQ(json_str(d.root, "o"), "{\"k\":1}");
    EXPECT_STREQ(json_str(d.root, "t"), "true");
    EXPECT_STREQ(json_str(d.root, "e"), "");
    // The length is that of the text "0x1F", 4 characters, not of the value 31.
    EXPECT_EQ(json_tol(json_tok(d.root, "h")), 4);
    EXPECT_EQ(json_tol(nullptr), 0);
    EXPECT_EQ(json_toktostr(nullptr), nullptr);
    // A null element gives a null pointer and not the text "null", so through the string getters
    // it looks like a missing one.
    EXPECT_EQ(json_tos(json_tok(d.root, "n")), nullptr);
    EXPECT_EQ(json_toi(nullptr), 0);
    EXPECT_EQ(json_toui(nullptr), 0u);
    EXPECT_EQ(json_tod(nullptr), 0.0);
    EXPECT_EQ(json_tof(nullptr), 0.0f);
    EXPECT_EQ(json_tob(nullptr), 0);
    // decimal (base 10): a leading zero is not octal
    Doc oct("[010,\"08\"]");
    EXPECT_EQ(json_int(oct.root, "0"), 10);
    EXPECT_EQ(json_int(oct.root, "1"), 8);
}

// Three states must stay apart: missing gives the default, null gives 0 or a null result, and a
// present value wins even if it is false. Code that uses a default to detect absence depends on
// null not falling back to it.
TEST(JsonGet, DefaultsOnlyWhenMissing) {
    Doc d("{\"n\":null,\"i\":7,\"s\":\"x\",\"f\":false,\"a\":{\"b\":null}}");
    ASSERT_NE(d.root, nullptr);
    const json_token *r = d.root;
    // missing: the default
    EXPECT_EQ(json_int_def(r, "m", 42), 42);
    EXPECT_EQ(json_int_def(r, "a/m", 42), 42);
    EXPECT_DOUBLE_EQ(json_dbl_def(r, "m", 2.5), 2.5);
    // The default is handed back as it is: 5 stays 5 and is not reduced to 1 as a value from the
    // document would be.
    EXPECT_EQ(json_bool_def(r, "m", 5), 5);
    EXPECT_STREQ(json_str_def(r, "m", "dflt"), "dflt");
    EXPECT_EQ(json_str_def(r, "m", nullptr), nullptr);
    EXPECT_EQ(json_strd_def(r, "m", "dflt"), std::optional<std::string>("dflt"));
    EXPECT_EQ(json_strd_def(r, "m", nullptr), std::nullopt);
    EXPECT_EQ(json_param_int_def(r, "m", -3), -3);
    EXPECT_FLOAT_EQ(json_param_flt_def(r, "m", 1.25f), 1.25f);
    EXPECT_DOUBLE_EQ(json_param_dbl_def(r, "m", 9.5), 9.5);
    EXPECT_EQ(json_param_bool_def(r, "m", 1), 1);
    EXPECT_STREQ(json_param_str_def(r, "m", "p"), "p");
    EXPECT_EQ(json_param_strd_def(r, "m", "p"), std::optional<std::string>("p"));
    // present with null: NULL or 0, not the default
    EXPECT_EQ(json_int_def(r, "n", 42), 0);
    // The path leads to a null inside "a", hence 0. The one-step getter further down is given the
    // same text, finds no member called "a/b" and returns 42.
    EXPECT_EQ(json_int_def(r, "a/b", 42), 0);
    EXPECT_DOUBLE_EQ(json_dbl_def(r, "n", 2.5), 0.0);
    EXPECT_EQ(json_bool_def(r, "n", 1), 0);
    EXPECT_EQ(json_str_def(r, "n", "dflt"), nullptr);
    EXPECT_EQ(json_strd_def(r, "n", "dflt"), std::nullopt);
    EXPECT_EQ(json_param_int_def(r, "n", 42), 0);
    EXPECT_EQ(json_param_str_def(r, "n", "p"), nullptr);
    EXPECT_EQ(json_param_strd_def(r, "n", "p"), std::nullopt);
    EXPECT_EQ(json_param_bool_def(r, "f", 1), 0);
    // present: the value
    EXPECT_EQ(json_int_def(r, "i", 42), 7);
    EXPECT_EQ(json_param_int_def(r, "i", 42), 7);
    EXPECT_STREQ(json_str_def(r, "s", "d"), "x");
    EXPECT_EQ(json_strd(r, "s"), std::optional<std::string>("x"));
    EXPECT_EQ(json_param_strd(r, "s"), std::optional<std::string>("x"));
    EXPECT_EQ(json_param_strd(r, "n"), std::nullopt);
    EXPECT_STREQ(json_param_str(r, "s"), "x");
    EXPECT_EQ(json_param_int(r, "i"), 7);
    EXPECT_DOUBLE_EQ(json_param_dbl(r, "i"), 7.0);
    EXPECT_EQ(json_param_bool(r, "i"), 1);
    // json_param_* take one name: a path is a name like any other
    EXPECT_EQ(json_param_int_def(r, "a/b", 42), 42);
    // NULL documents
    EXPECT_EQ(json_int_def(nullptr, "i", 42), 42);
    EXPECT_STREQ(json_str_def(nullptr, "i", "d"), "d");
}

TEST(JsonGet, PathGetters) {
    Doc d("{\"params\":[{\"name\":\"n1\",\"v\":3,\"x\":0.5}]}");
    ASSERT_NE(d.root, nullptr);
    EXPECT_STREQ(json_path_str(d.root, "params/0/name"), "n1");
    EXPECT_EQ(json_path_int(d.root, "params/0/v"), 3);
    // A leading slash is allowed and changes nothing.
    EXPECT_DOUBLE_EQ(json_path_dbl(d.root, "/params/0/x"), 0.5);
    EXPECT_EQ(json_path_str(d.root, "params/1/name"), nullptr);
    EXPECT_STREQ(json_str(d.root, "params/0/name"), "n1");
}

TEST(JsonGet, TypeTests) {
    Doc d("[{},[],\"s\",\"12\",\"-1\",\"+x\",\"-\",true,false,null,1,1.5,-2,1e5,abc]");
    ASSERT_NE(d.root, nullptr);
    // The columns follow the order of the checks in the loop. Primitives are sorted by exclusion:
    // what is not true, false or null counts as a number, and it is an integer unless it has a
    // decimal point. So 1e5 and even abc are integers here. can_num is wider: it takes all
    // primitives, and strings that start with a digit or with a minus and a digit.
    struct {
        const char *idx;
        int obj, arr, str, boolean, tru, fals, null, num, integer, dbl, can_num;
    } cases[] = {
        {"0", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  {"1", 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"2", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  {"3", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
        {"4", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},  {"5", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"6", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  {"7", 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1},
        {"8", 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1},  {"9", 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1},
        {"10", 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1}, {"11", 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
        {"12", 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1}, {"13", 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
        {"14", 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.idx);
        const json_token *t = json_tok(d.root, c.idx);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(json_is_object(t), c.obj);
        EXPECT_EQ(json_is_array(t), c.arr);
        EXPECT_EQ(json_is_str(t), c.str);
        EXPECT_EQ(json_is_bool(t), c.boolean);
        EXPECT_EQ(json_is_true(t), c.tru);
        EXPECT_EQ(json_is_false(t), c.fals);
        EXPECT_EQ(json_is_null(t), c.null);
        EXPECT_EQ(json_is_num(t), c.num);
        EXPECT_EQ(json_is_int(t), c.integer);
        EXPECT_EQ(json_is_dbl(t), c.dbl);
        EXPECT_EQ(json_can_num(t), c.can_num);
    }
    // A missing token counts as null, though for every other type test it is nothing.
    EXPECT_EQ(json_is_null(nullptr), 1);
    EXPECT_EQ(json_is_num(nullptr), 0);
    EXPECT_EQ(json_is_object(nullptr), 0);
    EXPECT_EQ(json_can_num(nullptr), 0);
}

// ---- documents and files -------------------------------------------------------------------

TEST(JsonDoc, ReadSafeFree) {
    // Must be a writable array and not a literal, because json_read decodes "\n" inside the
    // caller's own buffer.
    char text[] = "{\"a\":\"x\\ny\"}";
    json_token *r = json_read(text, -1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ctx->text, text);  // parsed in place
    // The text belongs to the caller, here the stack, so json_free must release the document
    // without it.
    EXPECT_EQ(r->ctx->owns_text, 0);
    EXPECT_STREQ(json_str(r, "a"), "x\ny");
    // json_free returns null so that a caller can release and clear its pointer in one statement.
    EXPECT_EQ(json_free(r), nullptr);

    EXPECT_EQ(json_read(nullptr, 5), nullptr);
    char empty[] = "";
    EXPECT_EQ(json_read(empty, -1), nullptr);
    // A length of 0 is an empty text and fails; only a negative length is measured.
    EXPECT_EQ(json_read(text, 0), nullptr);
    char bad[] = "{\"a\"";
    EXPECT_EQ(json_read(bad, -1), nullptr);

    const char original[] = "{\"a\":\"x\\ny\",\"b\":2}";
    // json_safe works on its own copy, so it can take constant text and leaves the escapes there
    // as they were. The copy goes away with json_free.
    json_token *s = json_safe(original, -1);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->ctx->text, original);
    EXPECT_EQ(s->ctx->owns_text, 1);
    EXPECT_STREQ(json_str(s, "a"), "x\ny");
    EXPECT_EQ(json_int(s, "b"), 2);
    EXPECT_STREQ(original, "{\"a\":\"x\\ny\",\"b\":2}");  // untouched
    json_free(s);
    json_token *part = json_safe("[1,2]xxxx", 5);  // a private copy of the first 5 bytes
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->ctx->text_len, 5);
    // The source goes on with "x" at this place, so the terminator has to come from the copy.
    EXPECT_EQ(part->ctx->text[5], '\0');
    json_free(part);
    EXPECT_EQ(json_safe(nullptr, -1), nullptr);
    EXPECT_EQ(json_safe("[1,", -1), nullptr);
    EXPECT_EQ(json_free(nullptr), nullptr);
}

// A token kept from an earlier parse into a reused context is refused, never written through.
TEST(JsonDoc, StaleTokensOfAReusedContext) {
    json_ctx ctx;
    json_init_ctx(&ctx);
    char first[] = "{\"a\":[1,2,3,\"a long string value\"]}";
    ASSERT_NE(json_read_ctx(&ctx, first, -1), nullptr);
    // This is token 6 of the first document. The second has two tokens, so the pointer still lies
    // within the kept array but beyond the new count. Its start offset, 13, lies past the three
    // bytes of the second text, and terminating the value there would write into foreign memory.
    json_token *old = json_tok(ctx.tokens, "a/3");
    ASSERT_NE(old, nullptr);
    char second[] = "[7]";
    ASSERT_NE(json_read_ctx(&ctx, second, -1), nullptr);
    EXPECT_EQ(json_toktostr(old), nullptr);
    EXPECT_EQ(json_toi(old), 0);
    EXPECT_EQ(json_stringify(old), std::nullopt);
    EXPECT_EQ(json_copy(old), nullptr);
    EXPECT_EQ(json_tok(old, "0"), nullptr);
    EXPECT_STREQ(second, "[7]");
    char bad[] = "[";
    // After the failure the count is 0, so even the first token is refused, although its memory is
    // still there.
    EXPECT_EQ(json_read_ctx(&ctx, bad, -1), nullptr);
    EXPECT_EQ(json_toktostr(ctx.tokens), nullptr);  // nothing is valid after a failed parse
    EXPECT_EQ(json_stringify(ctx.tokens), std::nullopt);
    json_free_ctx(&ctx);
}

TEST(JsonDoc, FreedRecordsAreZeroed) {
    json_ctx ctx;
    json_init_ctx(&ctx);
    char t[] = "[1,2,3]";
    ASSERT_NE(json_read_ctx(&ctx, t, -1), nullptr);
    json_buffer b;
    json_init_buffer(&b, ctx.tokens);
    // The serialiser keeps its frame stack in the context for later calls, so that json_free_ctx
    // has one more allocation to release than after a plain parse.
    ASSERT_NE(json_stringify_buf(&b, ctx.tokens), nullptr);  // also makes the frame stack
    EXPECT_NE(ctx.stack, nullptr);
    json_free_ctx(&ctx);
    json_ctx zero;
    memset(&zero, 0, sizeof(zero));
    // Compares the whole record, so a field added to json_ctx must be cleared as well. The zeroed
    // record doubles as a fresh context: below it is freed again and then parsed into without
    // json_init_ctx.
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
    json_free_ctx(&ctx);  // second free: harmless
    json_free_ctx(nullptr);
    char t2[] = "{\"k\":[true]}";  // reuse after free
    ASSERT_NE(json_read_ctx(&ctx, t2, -1), nullptr);
    EXPECT_TRUE(json_bool(ctx.tokens, "k/0"));
    json_free_ctx(&ctx);

    // The buffer was filled from the context that is gone by now. It owns its memory separately
    // and needs its own release.
    json_free_buffer(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0);
    EXPECT_EQ(b.size, 0);
    json_free_buffer(&b);
    json_free_buffer(nullptr);
}

// A private directory for one test, removed with its contents at the end. path is empty when the
// directory could not be made, and the test has to check for that before using it.
struct JsonDir {
    std::string path;
    JsonDir() {
        char tmpl[] = "/tmp/test_json.XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~JsonDir() {
        // With an empty path there is nothing to remove, and the paths built below would then
        // point at the file system root.
        if (path.empty()) return;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                std::string f = path + "/" + n;
                // rmdir succeeds on an empty subdirectory and fails on a file, which is then
                // unlinked. This goes one level deep, which suits what the test creates.
                if (rmdir(f.c_str()) != 0) unlink(f.c_str());
            }
            closedir(d);
        }
        rmdir(path.c_str());
    }
    // Returns the path whether or not the file could be made. Binary mode and an explicit size
    // write the bytes as given, so empty data gives an empty file.
    std::string write(const std::string &name, const std::string &data) {
        std::string f = path + "/" + name;
        FILE *fp = fopen(f.c_str(), "wb");
        if (fp) {
            fwrite(data.data(), 1, data.size(), fp);
            fclose(fp);
        }
        return f;
    }
};

TEST(JsonDoc, OpenFiles) {
    JsonDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string good = dir.write("good.json", "[{\"name\":\"x\",\"code\":2300}]\n");
    dir.write("empty.json", "");
    dir.write("bad.json", "[{\"name\":");
    // A directory with a fitting name: opening it for reading can succeed on POSIX systems, so it
    // has to be refused by other means than the open alone.
    mkdir((dir.path + "/sub.json").c_str(), 0750);

    json_token *r = json_open(good.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ctx->owns_text, 1);
    EXPECT_EQ(json_int(r, "0/code"), 2300);
    EXPECT_STREQ(json_str(r, "0/name"), "x");
    json_free(r);

    r = json_open_subpath(dir.path.c_str(), "good.json");
    ASSERT_NE(r, nullptr);
    json_free(r);

    // The path with "/../" leads back into the same directory and to the good file: substr(5)
    // drops "/tmp/" and leaves the directory's name. It must therefore fail for its dots and not
    // because the file is absent.
    const std::string nulls[] = {dir.path + "/empty.json",
                                 dir.path + "/bad.json",
                                 dir.path + "/sub.json",
                                 dir.path + "/missing.json",
                                 dir.path + "/../" + dir.path.substr(5) + "/good.json",
                                 dir.path + "/..good.json"};
    for (const auto &p : nulls) {
        SCOPED_TRACE(p);
        EXPECT_EQ(json_open(p.c_str()), nullptr);
    }
    EXPECT_EQ(json_open(nullptr), nullptr);
    EXPECT_EQ(json_open_subpath(nullptr, "good.json"), nullptr);
    EXPECT_EQ(json_open_subpath(dir.path.c_str(), nullptr), nullptr);
    // A name of 5000 characters goes beyond the 4096 that Linux allows for a path, so the joined
    // path must be refused, not cut.
    EXPECT_EQ(json_open_subpath(dir.path.c_str(), std::string(5000, 'a').c_str()), nullptr);
}

// ---- deep nesting: no recursion, no overflow; the serialiser and copies handle it too. -----

TEST(JsonDeep, DeeplyNestedTexts) {
    // Deep enough that a function calling itself once per level would risk running out of stack,
    // and far beyond a small fixed limit on nesting.
    const int N = 50000;
    {
        std::string t = std::string(N, '[') + "1" + std::string(N, ']');
        Doc d(t);
        ASSERT_NE(d.root, nullptr);
        EXPECT_EQ(d.ctx.max_depth, N);
        EXPECT_EQ(d.ctx.count, N + 1);
        EXPECT_EQ(d.out(), t);
        // Three steps down leave a copy without the three outer brackets on either side, hence
        // substr(3, size - 6).
        json_token *c = json_copy(json_tok(d.root, "0/0/0"));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(*json_stringify(c), t.substr(3, t.size() - 6));
        json_free(c);
    }
    {
        std::string t;
        for (int i = 0; i < N; i++) t += "{\"a\":";
        t += "[]";
        for (int i = 0; i < N; i++) t += "}";
        Doc d(t);
        ASSERT_NE(d.root, nullptr);
        // Each object adds two levels, itself and its member name, and the innermost array one
        // more: 2 * 50000 + 1 = 100001.
        EXPECT_EQ(d.ctx.max_depth, 2 * N + 1);
        EXPECT_EQ(d.out(), t);
        std::string path;
        for (int i = 0; i < N; i++) path += "a/";
        // The path has 50000 steps and ends in a slash, which must not count as another step.
        EXPECT_TRUE(json_is_array(json_tok(d.root, path.c_str())));
    }
    {
        Doc open(std::string(200000, '['));
        EXPECT_EQ(open.root, nullptr);
        EXPECT_EQ(open.ctx.error, JSON_ERROR_INCOMPLETE);
        // Here an object opens where a member name is due, so the text is INVALID at once and not
        // merely INCOMPLETE, although closers are missing too.
        Doc mismatched(std::string(100000, '{') + "}");
        EXPECT_EQ(mismatched.root, nullptr);
        EXPECT_EQ(mismatched.ctx.error, JSON_ERROR_INVALID);
    }
}

// ---- serialiser ----------------------------------------------------------------------------

TEST(JsonStringify, ExactTexts) {
    struct {
        // The output is compact and escapes as little as it can: control bytes get their short
        // form or upper-case hex, while "/", 0x7F and UTF-8 are written raw. Some literals are
        // split because a hex escape would otherwise take the following "d" as one more digit.
        std::string in, out;
    } cases[] = {
        {"{ \"a\" : [ 1 , true ] , \"b\" : null }", "{\"a\":[1,true],\"b\":null}"},
        {"{}", "{}"},
        {"[]", "[]"},
        {" [ { } , [ ] , { \"x\" : { } } ] ", "[{},[],{\"x\":{}}]"},
        {"\"a\\\"b\\\\c\x01"
         "d\\u001b\\/\"",
         "\"a\\\"b\\\\c\\u0001d\\u001B/\""},
        {"\"\\b\\f\\n\\r\\t\\u007f\\u0000x\"", "\"\\b\\f\\n\\r\\t\x7f\\u0000x\""},
        {"\"\\u00e9\\ud83d\\ude00\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        {"{abc:1,\"d\":[x,y]}", "{\"abc\":1,\"d\":[x,y]}"},  // an unquoted name is written quoted
        {"[1 ,,2,]", "[1,2]"},
        {"{\"a\":1,}", "{\"a\":1}"},
        {"-1.5e3", "-1.5e3"},
        {"\"\"", "\"\""},
        {"{\"\":\"\"}", "{\"\":\"\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Doc d(c.in);
        ASSERT_NE(d.root, nullptr);
        int32_t len = -1;
        auto s = json_stringify(d.root, &len);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, c.out);
        // The reported length leaves out the terminating NUL.
        EXPECT_EQ(len, (int32_t)c.out.size());
        Doc again(*s);  // the output parses to the same text
        ASSERT_NE(again.root, nullptr);
        EXPECT_EQ(again.out(), c.out);
    }
    // Starts at 7 to show that the length is set to 0 on failure and not left as it was.
    int32_t len = 7;
    EXPECT_EQ(json_stringify(nullptr, &len), std::nullopt);
    EXPECT_EQ(len, 0);
}

TEST(JsonStringify, SubtreesAlone) {
    Doc d("{\"a\":{\"x\":[1,2]},\"b\":[\"s\",{\"y\":null}],\"c\":3}");
    ASSERT_NE(d.root, nullptr);
    // Writing can start at any token and ends with that token's subtree, so the members that
    // follow "a" in the document must not appear.
    EXPECT_EQ(*json_stringify(json_tok(d.root, "a")), "{\"x\":[1,2]}");
    EXPECT_EQ(*json_stringify(json_tok(d.root, "b/1")), "{\"y\":null}");
    EXPECT_EQ(*json_stringify(json_tok(d.root, "b/0")), "\"s\"");
    EXPECT_EQ(*json_stringify(json_tok(d.root, "c")), "3");
    // The name counts its value as a child, yet alone only the name itself is written.
    EXPECT_EQ(*json_stringify(d.tok(1)), "\"a\"");  // a member name alone
    EXPECT_EQ(json_param_stringify(d.root, "a/x"), std::optional<std::string>("[1,2]"));
    EXPECT_EQ(json_param_stringify(d.root, "zz"), std::nullopt);
    EXPECT_EQ(json_param_stringify(nullptr, "a"), std::nullopt);
}

TEST(JsonStringify, Replacements) {
    Doc d("[1,2,3]");
    ASSERT_NE(d.root, nullptr);
    json_token *two = json_tok(d.root, "1");
    // Each entry holds the target token, the text to write in its place and the text's length. A
    // null text drops the target; a length of 0 means the text is measured, while 2 takes just
    // "99" out of "9999". The text is written as it stands, without a check that it is JSON.
    json_replacement drop = {two, nullptr, 0};
    json_replacement nine = {two, "9", 0};
    json_replacement nine_len = {two, "9999", 2};
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, &drop, 1), "[1,3]");
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, &nine, 1), "[1,9,3]");
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, &nine_len, 1), "[1,99,3]");
    json_replacement first = {json_tok(d.root, "0"), nullptr, 0};
    // Commas depend on what has been written, not on the position in the source: without its first
    // element the array must not begin with a comma.
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, &first, 1), "[2,3]");
    json_replacement all[] = {
        {json_tok(d.root, "0"), nullptr, 0}, {two, nullptr, 0}, {json_tok(d.root, "2"), nullptr, 0}};
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, all, 3), "[]");
    json_replacement two_of[] = {{json_tok(d.root, "0"), "\"a\"", 0}, {json_tok(d.root, "2"), "{}", 0}};
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, two_of, 2), "[\"a\",2,{}]");
    // entries are consulted in document order: one out of order stops the later ones
    json_replacement reversed[] = {{json_tok(d.root, "2"), "x", 0}, {json_tok(d.root, "0"), "y", 0}};
    // The serialiser waits for token 3, the third element, and passes the first one meanwhile. By
    // the time it reaches the second entry its target lies behind, so "y" is never written.
    // Callers must sort their entries by position in the document.
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, reversed, 2), "[1,2,x]");
    EXPECT_EQ(*json_stringify_ex(d.root, nullptr, nullptr, 0), "[1,2,3]");

    Doc o("{\"a\":\"secret\",\"b\":{\"c\":[1,2],\"d\":4},\"e\":5}");
    ASSERT_NE(o.root, nullptr);
    json_replacement hide = {json_tok(o.root, "a"), nullptr, 0};
    // In an object a dropped value becomes null, since leaving it out would leave a name without a
    // value. In an array the element disappears altogether.
    EXPECT_EQ(*json_stringify_ex(o.root, nullptr, &hide, 1), "{\"a\":null,\"b\":{\"c\":[1,2],\"d\":4},\"e\":5}");
    json_replacement star = {json_tok(o.root, "a"), "\"***\"", 0};
    EXPECT_EQ(*json_stringify_ex(o.root, nullptr, &star, 1), "{\"a\":\"***\",\"b\":{\"c\":[1,2],\"d\":4},\"e\":5}");
    // a container target is replaced with its subtree
    json_replacement sub = {json_tok(o.root, "b"), "0", 0};
    // The walk must jump over everything inside "b" and go on with "e"; the tokens below a
    // replaced container are not visited.
    EXPECT_EQ(*json_stringify_ex(o.root, nullptr, &sub, 1), "{\"a\":\"secret\",\"b\":0,\"e\":5}");
    json_replacement arr = {json_tok(o.root, "b/c"), nullptr, 0};
    EXPECT_EQ(*json_stringify_ex(o.root, nullptr, &arr, 1), "{\"a\":\"secret\",\"b\":{\"c\":null,\"d\":4},\"e\":5}");
    // a member name is not replaced
    json_replacement name = {o.tok(1), "\"zz\"", 0};
    EXPECT_EQ(*json_stringify_ex(o.root, nullptr, &name, 1), "{\"a\":\"secret\",\"b\":{\"c\":[1,2],\"d\":4},\"e\":5}");
    // the root itself
    json_replacement root_none = {o.root, nullptr, 0};
    int32_t len = -1;
    // Dropping the root gives an empty text, which is a success and differs from the nullopt of a
    // failure.
    EXPECT_EQ(json_stringify_ex(o.root, &len, &root_none, 1), std::optional<std::string>(""));
    EXPECT_EQ(len, 0);
    json_buffer b;
    json_init_buffer(&b, nullptr);
    // The buffer owns no memory yet and nothing gets written, but the result must still be a
    // terminated empty string and not a null pointer.
    const char *out = json_stringify_ex_buf(&b, o.root, &len, &root_none, 1);  // never allocated before
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    json_replacement root_text = {o.root, "[7]", 0};
    EXPECT_STREQ(json_stringify_ex_buf(&b, o.root, &len, &root_text, 1), "[7]");
    json_free_buffer(&b);
}

TEST(JsonStringify, Buffers) {
    Doc d("{\"long\":\"0123456789012345678901234567890123456789\"}");
    Doc s("[1]");
    ASSERT_NE(d.root, nullptr);
    ASSERT_NE(s.root, nullptr);
    json_buffer b;
    json_init_buffer(&b, nullptr);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0);
    int32_t len = 0;
    EXPECT_STREQ(json_stringify_buf(&b, d.root, &len), "{\"long\":\"0123456789012345678901234567890123456789\"}");
    // The opening {"long": takes 8 bytes, the quoted 40 digits 42 and the closing brace 1. With
    // the NUL that makes 52, which fits the 64 bytes allocated.
    EXPECT_EQ(len, 51);
    EXPECT_EQ(b.len, 51);
    EXPECT_EQ(b.size, 64);
    EXPECT_EQ(b.data[b.len], '\0');
    char *before = b.data;
    // Each call starts again at the front of the buffer, so a caller that needs the earlier text
    // must copy it before the next call.
    EXPECT_STREQ(json_stringify_buf(&b, s.root, &len), "[1]");  // the second text only
    EXPECT_EQ(len, 3);
    EXPECT_EQ(b.data, before);  // allocation kept
    EXPECT_EQ(b.size, 64);
    len = 9;
    EXPECT_EQ(json_stringify_buf(&b, nullptr, &len), nullptr);
    EXPECT_EQ(len, 0);
    // A refused call resets the reported length but leaves the last text in the buffer readable.
    EXPECT_STREQ(b.data, "[1]");  // untouched
    EXPECT_EQ(json_stringify_buf(nullptr, s.root, &len), nullptr);
    json_free_buffer(&b);

    // Initialising with a token allocates ahead of the first write. The texts of 5, 1, 11 and 13
    // bytes get 16, 8, 16 and 32: powers of two with some reserve, as 13 bytes and a NUL would
    // have fitted into 16.
    struct {
        const char *text;
        int32_t size;
    } sizes[] = {{"12345", 16}, {"1", 8}, {"[1,2,3,4,5]", 16}, {"[1,2,3,4,5,6]", 32}};
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.text);
        Doc t(c.text);
        ASSERT_NE(t.root, nullptr);
        json_buffer p;
        json_init_buffer(&p, t.root);
        EXPECT_EQ(p.size, c.size);
        EXPECT_EQ(p.len, 0);
        ASSERT_NE(p.data, nullptr);
        EXPECT_EQ(p.data[0], '\0');
        json_free_buffer(&p);
    }
}

// ---- source text ---------------------------------------------------------------------------

// Strict JSON in the layout of the text: blanks kept, strings escaped anew, names quoted; where
// the text between the tokens is not JSON, the compact form.
TEST(JsonSourceText, StrictJsonInTheLayoutOfTheText) {
    // Blanks outside the root value are dropped, those between its tokens kept. A decoded string
    // is shorter than its source, so old bytes remain between its new end and its closing quote;
    // they must not be taken for layout.
    struct {
        std::string in, out;
    } cases[] = {
        {"{\"a\":\"x\ty\"}", "{\"a\":\"x\\ty\"}"},       // a raw control byte in a string
        {"{a:1,\"b\":\"c\"}", "{\"a\":1,\"b\":\"c\"}"},  // an unquoted name
        {"{ \"a\" : [ 1 , true ] ,\n\t\"b\" : null }\r\n", "{ \"a\" : [ 1 , true ] ,\n\t\"b\" : null }"},
        {"[ \"x\\ny\" , {\"k\" :\"\\u00e9\\t\"},\n \"\\\\\"]", "[ \"x\\ny\" , {\"k\" :\"\xC3\xA9\\t\"},\n \"\\\\\"]"},
        {"{\"a\\u0041\" : \"\\\"q\\\"\" ,\"\x01\":[\"\\/\"]}", "{\"aA\" : \"\\\"q\\\"\" ,\"\\u0001\":[\"/\"]}"},
        {"{ab\"c : 1, \"d\":{ e:{}}}", "{\"ab\\\"c\" : 1, \"d\":{ \"e\":{}}}"},
        {"[\"\\u0000\", \"\\ud83d\\ude00\", \"\\ud800\"]", "[\"\\u0000\", \"\xF0\x9F\x98\x80\", \"\xEF\xBF\xBD\"]"},
        {"[[[\"\\\"\"]] ,{ \"x\":{\"y\":[\"\\n\"]}} ]", "[[[\"\\\"\"]] ,{ \"x\":{\"y\":[\"\\n\"]}} ]"},
        {"[-0, 1.5e+3, 0.25, 1E-2, 10, -7e0, true, false, null]",
         "[-0, 1.5e+3, 0.25, 1E-2, 10, -7e0, true, false, null]"},
        {"[ ]", "[ ]"},
        {" {} ", "{}"},
        {"\"a\tb\\/\"", "\"a\\tb/\""},
        {"12", "12"},
        // what JSON has not between the tokens: the compact form
        {"[1 ,,2,]", "[1,2]"},
        {"[ ,1]", "[1]"},
        {"{\"a\" : 1 ,}", "{\"a\":1}"},
        {"{\"a\":[\"\\t\", 2,]}", "{\"a\":[\"\\t\",2]}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        Doc d(c.in);
        ASSERT_NE(d.root, nullptr);
        auto s = json_source_text(d.root);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, c.out);
        // strict_json judges the output independently of the reader, which is too lenient to prove
        // it: it accepts unquoted names and stray commas itself.
        EXPECT_TRUE(strict_json(*s)) << *s;
        Doc again(*s);  // the same document
        ASSERT_NE(again.root, nullptr);
        // Layout may differ but content may not: both documents must have the same compact form.
        EXPECT_EQ(again.out(), d.out());
    }
    EXPECT_EQ(json_source_text(nullptr), std::nullopt);
    // The check itself refuses what the reader lets through.
    for (const char *t :
         {"{\"a\":\"x\ty\"}", "{a:1,\"b\":\"c\"}", "[1,]", "[,1]", "[01]", "[tru]", "\"\\x\"", "\"\xff\""})
        EXPECT_FALSE(strict_json(t)) << t;
}

// A primitive that is no JSON value cannot be written as JSON: nullopt. As a member name it is
// written as a string.
TEST(JsonSourceText, PrimitivesThatJsonHasNot) {
    // The reader takes each of these because it does not examine primitives. JSON allows no
    // leading zero or plus sign, wants digits on both sides of the point and after the exponent,
    // and knows only three words.
    const char *bad[] = {"tru",         "[abc]",      "{\"a\":0x1F}", "[01]",    "[1.]",
                         "[.5]",        "[-]",        "[1e]",         "[1e+]",   "[+1]",
                         "{\"a\":nul}", "[Infinity]", "[-01]",        "[1.5.2]", "{\"a\":{\"b\":[truex]}}"};
    for (const char *t : bad) {
        SCOPED_TRACE(t);
        Doc d(t);
        ASSERT_NE(d.root, nullptr);
        // The compact form is no way out here, since it would write the same primitive again.
        // json_stringify does just that, so only this function tells the caller about it.
        EXPECT_EQ(json_source_text(d.root), std::nullopt);
    }
    Doc names("{0x1F:1, tru : [0]}");
    ASSERT_NE(names.root, nullptr);
    EXPECT_EQ(json_source_text(names.root), std::optional<std::string>("{\"0x1F\":1, \"tru\" : [0]}"));
}

// Values read in place: a NUL behind a string keeps the layout; one behind a primitive or a
// container (where a separator or closer stood) gives the compact form. A subtree alone.
TEST(JsonSourceText, AfterReadsAndForSubtrees) {
    // The blanks are placed unevenly on purpose, so that a fall back to the compact form shows at
    // once in the result.
    const std::string text = "{\"x\": 1, \"y\" : \"a\\tb\" , \"z\": [ \"c\" ], \"w\": {\"v\" : 2} }";
    struct {
        const char *read;  // path read before (NULL: none)
        std::string out;
    } cases[] = {
        {nullptr, text},
        {"y", text},
        {"z/0", text},
        {"x", "{\"x\":1,\"y\":\"a\\tb\",\"z\":[\"c\"],\"w\":{\"v\":2}}"},
        {"z", "{\"x\":1,\"y\":\"a\\tb\",\"z\":[\"c\"],\"w\":{\"v\":2}}"},
        {"w/v", "{\"x\":1,\"y\":\"a\\tb\",\"z\":[\"c\"],\"w\":{\"v\":2}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read ? c.read : "-");
        // Each case needs a fresh document, since a read leaves its NUL in the text for good.
        Doc d(text);
        ASSERT_NE(d.root, nullptr);
        if (c.read) {
            // Read for its side effect. After "y" or "z/0" the NUL falls within the string's own
            // quotes and the layout survives. After "x" and "z" it replaces the comma, after "w/v"
            // the closing brace, and the text between the tokens can no longer be copied.
            ASSERT_NE(json_str(d.root, c.read), nullptr);
        }
        EXPECT_EQ(json_source_text(d.root), std::optional<std::string>(c.out));
    }
    // Another untouched document: the calls below only look tokens up and write them out, so no
    // separator is lost between them.
    Doc d(text);
    ASSERT_NE(d.root, nullptr);
    EXPECT_EQ(json_source_text(json_tok(d.root, "z")), std::optional<std::string>("[ \"c\" ]"));
    EXPECT_EQ(json_source_text(json_tok(d.root, "y")), std::optional<std::string>("\"a\\tb\""));
    EXPECT_EQ(json_source_text(json_tok(d.root, "w")), std::optional<std::string>("{\"v\" : 2}"));
    EXPECT_EQ(json_source_text(json_tok(d.root, "w/v")), std::optional<std::string>("2"));
    json_token *copy = json_copy(json_tok(d.root, "w"));
    ASSERT_NE(copy, nullptr);
    // The copy carries the source text of its subtree along, blanks included, not a rewritten
    // form.
    EXPECT_EQ(json_source_text(copy), std::optional<std::string>("{\"v\" : 2}"));
    json_free(copy);
}

// ---- copies --------------------------------------------------------------------------------

TEST(JsonCopy, SubtreeBecomesIndependentDocument) {
    Doc d("[{\"x\":1},{\"y\":[2,3]}]");
    ASSERT_NE(d.root, nullptr);
    json_token *src = json_tok(d.root, "1");
    json_token *c = json_copy(src);
    ASSERT_NE(c, nullptr);
    json_ctx *cc = c->ctx;
    // The object, its name "y", the array and the two numbers. The root of the copy has no parent,
    // although in the source it was an element of an array.
    EXPECT_EQ(cc->count, 5);
    EXPECT_EQ(c->parent, -1);
    EXPECT_EQ(c->type, JSON_OBJECT);
    EXPECT_EQ(cc->text_len, 11);
    // The subtree began at offset 9 of the source and begins at 0 here, so the offsets of the
    // copied tokens must be shifted to match.
    EXPECT_EQ(std::string(cc->text), "{\"y\":[2,3]}");
    EXPECT_EQ(cc->text[cc->text_len], '\0');
    EXPECT_EQ(cc->owns_text, 1);
    // The depth is taken over from the source, where the outer array makes it 4, although this
    // subtree alone would have 3. It is an upper limit for the copy, not its exact depth.
    EXPECT_EQ(cc->max_depth, d.ctx.max_depth);
    EXPECT_EQ(json_int(c, "y/1"), 3);
    // A token still pointing at the source context would read the wrong text, and memory already
    // released once the source is freed.
    for (int i = 0; i < cc->count; i++) EXPECT_EQ(cc->tokens[i].ctx, cc);
    EXPECT_EQ(*json_stringify(c), "{\"y\":[2,3]}");
    // independent: freeing the source leaves the copy intact, and the other way round
    json_token *again = json_copy(c);
    json_free(c);
    EXPECT_EQ(json_int(again, "y/0"), 2);
    EXPECT_EQ(*json_stringify(d.root), "[{\"x\":1},{\"y\":[2,3]}]");
    json_free(again);
    EXPECT_EQ(json_copy(nullptr), nullptr);
}

TEST(JsonCopy, MemberValueAndLeaves) {
    Doc d("{\"a\":{\"k\":\"v\\n\"},\"b\":[9],\"s\":\"t\\u00e9xt\",\"n\":12}");
    ASSERT_NE(d.root, nullptr);
    json_token *a = json_copy(json_tok(d.root, "a"));
    ASSERT_NE(a, nullptr);
    // Three tokens: the object, "k" and its string.
    EXPECT_EQ(a->ctx->count, 3);  // the value's subtree only, not the members after it
    EXPECT_EQ(*json_stringify(a), "{\"k\":\"v\\n\"}");
    EXPECT_EQ(json_tok(a, "b"), nullptr);
    json_free(a);
    json_token *s = json_copy(json_tok(d.root, "s"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ctx->count, 1);
    EXPECT_STREQ(json_toktostr(s), "t\xc3\xa9xt");  // last token read in place, inside the copy
    json_free(s);
    json_token *n = json_copy(json_tok(d.root, "n"));
    ASSERT_NE(n, nullptr);
    // The copied text holds just "12", so the terminator for the number must have room behind the
    // last byte.
    EXPECT_EQ(json_toi(n), 12);
    EXPECT_EQ(*json_stringify(n), "12");
    json_free(n);
    json_token *whole = json_copy(d.root);
    ASSERT_NE(whole, nullptr);
    // The reads above went through the copies, so the source is unchanged, and a copy of the root
    // must give the same text.
    EXPECT_EQ(*json_stringify(whole), *json_stringify(d.root));
    json_free(whole);
}

}  // namespace
