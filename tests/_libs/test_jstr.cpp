// Tests of the JSON text writer: exact texts, separators, escapes, number and Base64 forms,
// growth and the zeroed-record rules.
#include "jstr.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A writer that is freed when the test ends.
struct Writer {
    // Starts zeroed because the writing functions accept a zeroed record and allocate on first
    // use, so a test calls jstr_init just when it wants a chosen starting size.
    jstr js{};
    // Runs even when a failed ASSERT leaves the test early. A copy of a Writer would hold the same
    // js.buf and free it again, so keep it as a local and pass &w.js to the jstr functions.
    ~Writer() { jstr_free(&js); }
    // Takes the length from js.len and not from the NUL, so a zero byte inside the text survives
    // into the comparison. An untouched record, whose buf is still null, reads as an empty string.
    std::string text() const { return js.buf ? std::string(js.buf, js.len) : std::string(); }
};

// Holds after a write: size counts the terminating NUL and so stays above len. The null check is
// an ASSERT because the last line reads through buf; it leaves this helper but not the calling
// test, which goes on to its own checks.
void expect_invariants(const jstr &js) {
    ASSERT_NE(js.buf, nullptr);
    EXPECT_GT(js.size, js.len);
    EXPECT_EQ(js.buf[js.len], '\0');
}

using Op = std::function<void(jstr *)>;

// One row of a table test: op makes the calls on a fresh writer and want is the complete text they
// must leave. want is a std::string, so the comparison covers the length as well as the
// characters.
struct TextCase {
    const char *label;
    Op op;
    std::string want;
};

// Gives each row its own Writer. Separators depend on the text already written, so a shared writer
// would put a comma in front of the next row's first value.
void run_cases(const std::vector<TextCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Writer w;
        c.op(&w.js);
        expect_invariants(w.js);
        EXPECT_EQ(w.text(), c.want);
    }
}

std::string escaped(unsigned char b) {
    switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x0C: return "\\f";
    case 0x0A: return "\\n";
    case 0x0D: return "\\r";
    case 0x09: return "\\t";
    }
    if (b < 0x20) {
        // Six characters and the NUL need seven bytes, so eight are enough.
        char u[8];
        snprintf(u, sizeof u, "\\u%04X", b);
        return u;
    }
    return std::string(1, static_cast<char>(b));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// 2^63 is the first double past the int64_t range; INT64_MAX itself has no exact double. The
// negative, -2^63, equals INT64_MIN and still fits, which is why the number tables treat the two
// signs differently.
const double k2p63 = 9223372036854775808.0;

}  // namespace

// ---- separators ----

TEST(JstrSeparators, ContainersAndValues) {
    // The commas in the expected texts come from the calls that add a value or open a container.
    // None is added to an empty text or after an opening bracket or a colon, while a finished
    // value or a closing bracket before the new value brings one.
    run_cases({
        {"first value has no comma", [](jstr *j) { jstr_int(j, 5); }, "5"},
        {"empty object",
         [](jstr *j) {
             jstr_opn_obj(j);
             jstr_cls_obj(j);
         },
         "{}"},
        {"empty array",
         [](jstr *j) {
             jstr_opn_arr(j);
             jstr_cls_arr(j);
         },
         "[]"},
        {"object of two members",
         [](jstr *j) {
             jstr_opn_obj(j);
             jstr_akey_int(j, "a", 0, 1);
             jstr_akey_ustr(j, "b", 0, "x", 0);
             jstr_cls_obj(j);
         },
         R"({"a":1,"b":"x"})"},
        {"array of two objects",
         [](jstr *j) {
             jstr_opn_arr(j);
             // The second pass opens its object right after the first one's closing brace, and
             // that brace is what makes jstr_opn_obj write the comma.
             for (int i = 0; i < 2; i++) {
                 jstr_opn_obj(j);
                 jstr_akey_int(j, "i", 0, i);
                 jstr_cls_obj(j);
             }
             jstr_cls_arr(j);
         },
         R"([{"i":0},{"i":1}])"},
        {"nested containers",
         [](jstr *j) {
             jstr_opn_obj(j);
             jstr_akey(j, "a", 0);
             jstr_opn_arr(j);
             jstr_int(j, 1);
             jstr_opn_obj(j);
             jstr_cls_obj(j);
             jstr_opn_arr(j);
             jstr_cls_arr(j);
             jstr_opn_arr(j);
             jstr_opn_arr(j);
             jstr_raw(j, "true", 0);
             jstr_cls_arr(j);
             jstr_cls_arr(j);
             jstr_astr(j, "s", 0);
             jstr_cls_arr(j);
             jstr_akey(j, "b", 0);
             jstr_opn_obj(j);
             // A null pointer as the raw value writes the word null, so the member stays in the
             // object. An empty string behaves differently, as AkeyRawLeavesOutEmptyValue shows.
             jstr_akey_raw(j, "c", 0, nullptr, 0);
             jstr_akey(j, "d", 0);
             jstr_opn_obj(j);
             jstr_cls_obj(j);
             jstr_cls_obj(j);
             jstr_akey_dbl(j, "e", 0, 0.5);
             jstr_cls_obj(j);
         },
         R"({"a":[1,{},[],[[true]],"s"],"b":{"c":null,"d":{}},"e":0.5})"},
        {"values after closers get a comma",
         [](jstr *j) {
             jstr_opn_arr(j);
             jstr_opn_arr(j);
             jstr_cls_arr(j);
             jstr_opn_obj(j);
             jstr_cls_obj(j);
             jstr_uint(j, 2);
             jstr_cls_arr(j);
         },
         "[[],{},2]"},
        {"every value kind in an array",
         [](jstr *j) {
             jstr_opn_arr(j);
             jstr_ustr(j, "u", 0);
             jstr_astr(j, "a", 0);
             jstr_raw(j, "{}", 0);
             jstr_int(j, -1);
             jstr_uint(j, 1);
             jstr_dbl(j, 1.5);
             // 1.25 is exact in binary and lies midway between 1.2 and 1.3; the tie goes to the
             // even digit, so the text is 1.2.
             jstr_dbl_rnd(j, 1.25, 1);
             jstr_base64(j, "f", 0);
             jstr_base64_ex(j, "p:", 0, "f", 0);
             jstr_cls_arr(j);
         },
         R"(["u","a",{},-1,1,1.5,1.2,"Zg==","p:Zg=="])"},
        {"reused writer separates top-level values",
         [](jstr *j) {
             jstr_opn_obj(j);
             jstr_cls_obj(j);
             jstr_opn_obj(j);
             jstr_cls_obj(j);
         },
         "{},{}"},
        {"cat family never separates",
         [](jstr *j) {
             jstr_int(j, 1);
             jstr_cat(j, "x", 0);
             jstr_cat_int(j, 2);
             jstr_cat_base64(j, "f", 0);
         },
         "1x2Zg=="},
        {"closers never separate",
         [](jstr *j) {
             // Closing brackets are written without a matching opener, so nesting is the caller's
             // duty: a wrong order of calls yields wrong text and no error.
             jstr_int(j, 1);
             jstr_cls_arr(j);
             jstr_cls_obj(j);
         },
         "1]}"},
        {"text from cat decides the separator",
         [](jstr *j) {
             // Text added by jstr_cat counts like any other for the next separator: after the
             // colon and after the bracket the numbers follow directly, but after x the 3 gets a
             // comma.
             jstr_cat(j, "{\"k\":", 0);
             jstr_int(j, 1);
             jstr_cat(j, "[", 0);
             jstr_int(j, 2);
             jstr_cat(j, "x", 0);
             jstr_int(j, 3);
         },
         "{\"k\":1[2x,3"},
        {"reset empties the text, so no comma follows",
         [](jstr *j) {
             jstr_int(j, 1);
             jstr_reset(j);
             jstr_int(j, 2);
         },
         "2"},
    });
}

// A NUL as the last byte of the text counts as "nothing before", so the 7 follows without a comma.
// The explicit length 2 is what gets the NUL into the text; a measured length would stop after the
// a.
TEST(JstrSeparators, NulByteSuppressesComma) {
    Writer w;
    jstr_cat(&w.js, "a\0", 2);
    jstr_int(&w.js, 7);
    expect_invariants(w.js);
    // The literal is split so that the compiler doesn't read \07 as one octal escape. The length 3
    // is needed because a std::string built from the bare literal would end at the NUL.
    EXPECT_EQ(w.text(),
              std::string("a\0"
                          "7",
                          3));
}

// ---- strings, names and escapes ----

TEST(JstrEscape, EveryByteAsValueAndName) {
    for (int b = 0; b < 256; b++) {
        SCOPED_TRACE(b);
        char c = static_cast<char>(b);
        Writer v;
        // The length has to be given: c is a single char with no NUL behind it, and for b = 0 a
        // measured length would be zero.
        jstr_ustr(&v.js, &c, 1);
        EXPECT_EQ(v.text(), "\"" + escaped(static_cast<unsigned char>(b)) + "\"");
        Writer k;
        jstr_ukey(&k.js, &c, 1);
        EXPECT_EQ(k.text(), "\"" + escaped(static_cast<unsigned char>(b)) + "\":");
    }
}

TEST(JstrEscape, Texts) {
    // Starts with the zero byte, so the row that uses it must pass data() with the size of 32;
    // measuring it would find an empty string.
    const std::string all_controls = [] {
        std::string s;
        for (int b = 0; b < 0x20; b++) s += static_cast<char>(b);
        return s;
    }();
    // A length of zero or less means "measure up to the NUL", so a NUL can be escaped as data just
    // when the caller gives a positive length. The bytes aren't checked as UTF-8: the lone 0xFF
    // passes through unchanged.
    run_cases({
        {"mixed escapes", [](jstr *j) { jstr_ukey_ustr(j, "a", 0, "x\"y\\z\x01", 0); }, R"("a":"x\"y\\z\u0001")"},
        {"slash, DEL and UTF-8 pass unchanged", [](jstr *j) { jstr_ustr(j, "a/b\x7f\xc3\xa4\xe2\x82\xac\xff", 0); },
         "\"a/b\x7f\xc3\xa4\xe2\x82\xac\xff\""},
        {"NUL inside an explicit length", [](jstr *j) { jstr_ustr(j, "a\0b", 3); }, R"("a\u0000b")"},
        {"explicit length takes a slice", [](jstr *j) { jstr_ustr(j, "abcdef", 3); }, R"("abc")"},
        {"zero length measures the whole text", [](jstr *j) { jstr_ustr(j, "abcdef", 0); }, R"("abcdef")"},
        {"negative length measures too", [](jstr *j) { jstr_ustr(j, "abc", -5); }, R"("abc")"},
        {"empty string", [](jstr *j) { jstr_ustr(j, "", 0); }, R"("")"},
        {"escapes at both ends and in a row", [](jstr *j) { jstr_ustr(j, "\n\n ab \t", 0); }, R"("\n\n ab \t")"},
        {"every control byte in a row",
         [all_controls](jstr *j) { jstr_ustr(j, all_controls.data(), int64_t(all_controls.size())); },
         "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000B\\f\\r"
         "\\u000E\\u000F\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
         "\\u0019\\u001A\\u001B\\u001C\\u001D\\u001E\\u001F\""},
        {"astr is verbatim", [](jstr *j) { jstr_astr(j, "a\"\n", 0); }, "\"a\"\n\""},
        {"raw is verbatim", [](jstr *j) { jstr_raw(j, "[1,\"\n\"]", 0); }, "[1,\"\n\"]"},
        {"akey is verbatim", [](jstr *j) { jstr_akey(j, "a\"\n", 0); }, "\"a\"\n\":"},
        {"ukey escapes", [](jstr *j) { jstr_ukey(j, "a\"\n", 0); }, R"("a\"\n":)"},
    });
}

// Makes the buffer grow many times in the middle of escaped text. Each round turns 8 input bytes
// into 14 (the quote becomes 2, the control byte 6), so 160,000 bytes become 280,002 with the
// outer quotes, from a start of 16.
TEST(JstrEscape, LongTextWithEscapes) {
    std::string in, want = "\"";
    for (int i = 0; i < 20000; i++) {
        in += "abc\"def\x1f";
        want += "abc\\\"def\\u001F";
    }
    want += "\"";
    Writer w;
    jstr_init(&w.js, 16);
    jstr_ustr(&w.js, in.data(), int64_t(in.size()));
    expect_invariants(w.js);
    EXPECT_EQ(w.text(), want);
}

// ---- member name and value families ----

TEST(JstrKeys, Families) {
    // The name n" and the value v" show which part is escaped.
    run_cases({
        {"ukey_ustr", [](jstr *j) { jstr_ukey_ustr(j, "n\"", 0, "v\"", 0); }, R"("n\"":"v\"")"},
        {"ukey_astr escapes the value too", [](jstr *j) { jstr_ukey_astr(j, "n\"", 0, "v\"", 0); }, R"("n\"":"v\"")"},
        {"akey_ustr", [](jstr *j) { jstr_akey_ustr(j, "n\"", 0, "v\"", 0); }, R"("n"":"v\"")"},
        {"akey_astr", [](jstr *j) { jstr_akey_astr(j, "n\"", 0, "v\"", 0); }, R"("n"":"v"")"},
        {"ukey_raw", [](jstr *j) { jstr_ukey_raw(j, "n\"", 0, "[1]", 0); }, R"("n\"":[1])"},
        {"ukey_raw empty writes the name", [](jstr *j) { jstr_ukey_raw(j, "n", 0, "", 0); }, R"("n":)"},
        {"akey_raw", [](jstr *j) { jstr_akey_raw(j, "n\"", 0, "[1,2]", 0); }, R"("n"":[1,2])"},
        {"akey_raw NULL", [](jstr *j) { jstr_akey_raw(j, "n", 0, nullptr, 0); }, R"("n":null)"},
        {"akey_raw explicit slice", [](jstr *j) { jstr_akey_raw(j, "n", 0, "12345", 2); }, R"("n":12)"},
        {"ukey_base64", [](jstr *j) { jstr_ukey_base64(j, "n\"", 0, "foo", 0); }, R"("n\"":"Zm9v")"},
        {"akey_base64", [](jstr *j) { jstr_akey_base64(j, "n\"", 0, "fo", 0); }, R"("n"":"Zm8=")"},
        {"akey_base64 NULL", [](jstr *j) { jstr_akey_base64(j, "n", 0, nullptr, 0); }, R"("n":null)"},
        {"ukey_int", [](jstr *j) { jstr_ukey_int(j, "n\"", 0, -42); }, R"("n\"":-42)"},
        {"akey_int", [](jstr *j) { jstr_akey_int(j, "n\"", 0, 42); }, R"("n"":42)"},
        {"ukey_uint", [](jstr *j) { jstr_ukey_uint(j, "n\"", 0, UINT64_MAX); }, R"("n\"":18446744073709551615)"},
        {"akey_uint", [](jstr *j) { jstr_akey_uint(j, "n\"", 0, 7); }, R"("n"":7)"},
        {"ukey_dbl", [](jstr *j) { jstr_ukey_dbl(j, "n\"", 0, 0.25); }, R"("n\"":0.25)"},
        {"akey_dbl", [](jstr *j) { jstr_akey_dbl(j, "n\"", 0, kNaN); }, R"("n"":0)"},
        {"akey_bool 1", [](jstr *j) { jstr_akey_bool(j, "n", 0, 1); }, R"("n":true)"},
        {"akey_bool 0", [](jstr *j) { jstr_akey_bool(j, "n", 0, 0); }, R"("n":false)"},
        {"akey_bool -1", [](jstr *j) { jstr_akey_bool(j, "n", 0, -1); }, R"("n":true)"},
        {"akey_bool low byte zero", [](jstr *j) { jstr_akey_bool(j, "n", 0, 0x100); }, R"("n":false)"},
        {"name slice", [](jstr *j) { jstr_akey_int(j, "name", 2, 1); }, R"("na":1)"},
        {"NULL name", [](jstr *j) { jstr_akey_int(j, nullptr, 0, 1); }, "null:1"},
        {"NULL ukey name", [](jstr *j) { jstr_ukey_ustr(j, nullptr, 0, "v", 0); }, "null:\"v\""},
    });
}

// The name is left out together with an empty value, since a name with nothing after the colon
// would break the object. jstr_ukey_raw does write the name in that case, as the Families table
// shows, so the two can't be swapped freely.
TEST(JstrKeys, AkeyRawLeavesOutEmptyValue) {
    run_cases({
        {"empty value writes nothing",
         [](jstr *j) {
             jstr_opn_obj(j);
             jstr_akey_int(j, "a", 0, 1);
             jstr_akey_raw(j, "b", 0, "", 0);
             jstr_akey_raw(j, "c", 0, "", -1);
             // Comes after two skipped members and still gets exactly one comma, which shows that
             // the skipped calls left no separator behind.
             jstr_akey_int(j, "d", 0, 2);
             jstr_cls_obj(j);
         },
         R"({"a":1,"d":2})"},
        {"members after keys in an object",
         [](jstr *j) {
             jstr_opn_obj(j);
             jstr_akey_raw(j, "a", 0, nullptr, 0);
             jstr_akey_raw(j, "b", 0, "[1,2]", 0);
             jstr_cls_obj(j);
         },
         R"({"a":null,"b":[1,2]})"},
    });
}

TEST(JstrNull, NullValuesAsSecondArrayElement) {
    const std::vector<std::pair<const char *, Op>> ops = {
        {"ustr", [](jstr *j) { jstr_ustr(j, nullptr, 0); }},
        {"astr", [](jstr *j) { jstr_astr(j, nullptr, 0); }},
        {"raw", [](jstr *j) { jstr_raw(j, nullptr, 0); }},
        {"base64", [](jstr *j) { jstr_base64(j, nullptr, 0); }},
        {"base64_ex", [](jstr *j) { jstr_base64_ex(j, "p:", 0, nullptr, 0); }},
    };
    for (const auto &[label, op] : ops) {
        SCOPED_TRACE(label);
        Writer w;
        // The null is placed second so that the comma in front of it is checked too. The expected
        // text has no quotes, and for jstr_base64_ex the prefix p: must vanish as well.
        jstr_opn_arr(&w.js);
        jstr_int(&w.js, 1);
        op(&w.js);
        jstr_cls_arr(&w.js);
        EXPECT_EQ(w.text(), "[1,null]");
    }
}

TEST(JstrNull, CatFamilyWritesNothing) {
    Writer w;
    // Gives the record a buffer and some text first, so expect_invariants has something to check
    // and the test doesn't depend on whether a null argument alone would allocate. The length 5
    // passed with the null pointers must not lead to a read.
    jstr_cat(&w.js, "x", 0);
    jstr_cat(&w.js, nullptr, 5);
    jstr_cat_base64(&w.js, nullptr, 5);
    expect_invariants(w.js);
    EXPECT_EQ(w.text(), "x");
}

// ---- integers ----

TEST(JstrInt, SignedMatchesDecimal) {
    std::vector<int64_t> values = {0,
                                   1,
                                   -1,
                                   2,
                                   9,
                                   10,
                                   -10,
                                   99,
                                   100,
                                   101,
                                   INT64_MAX,
                                   INT64_MIN,
                                   INT64_MIN + 1,
                                   INT32_MAX,
                                   INT32_MIN,
                                   int64_t(UINT32_MAX),
                                   4294967296LL};
    // Covers the places where the number of digits changes: 99, 100 and 101 and their negatives,
    // and so on. It ends at 10^18, the largest power of ten in int64_t; one more multiplication
    // would overflow.
    for (int64_t p = 1, k = 0; k < 18; k++) {
        p *= 10;
        values.insert(values.end(), {p - 1, p, p + 1, -(p - 1), -p, -(p + 1)});
    }
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 2000; i++) {
        int64_t v = static_cast<int64_t>(rng());
        // Without the shift nearly all random values would have 18 or 19 digits. Moving them right
        // by 0 to 63 bits spreads them over the shorter lengths, and the sign is kept.
        values.push_back(v >> (rng() % 64));
    }
    for (int64_t v : values) {
        SCOPED_TRACE(v);
        char want[32];
        snprintf(want, sizeof want, "%" PRId64, v);

        Writer w;
        jstr_int(&w.js, v);
        expect_invariants(w.js);
        EXPECT_EQ(w.text(), want);

        // The x in front shows that jstr_cat_int appends without a comma where jstr_int would add
        // one: -1 gives x-1.
        Writer c;
        jstr_cat(&c.js, "x", 0);
        jstr_cat_int(&c.js, v);
        EXPECT_EQ(c.text(), std::string("x") + want);

        EXPECT_STREQ(jstr_itoa(v), want);

        // Allocated at exactly the promised size, so a memory checker can report a write past the
        // end. INT64_MIN is the longest text, with 20 characters and the NUL.
        auto buf = std::make_unique<char[]>(JSTR_ITOA_BUF_SIZE);
        EXPECT_EQ(jstr_itoa_buf(buf.get(), v), int(strlen(want)));
        EXPECT_STREQ(buf.get(), want);
    }
}

TEST(JstrInt, UnsignedMatchesDecimal) {
    std::vector<uint64_t> values = {0,
                                    1,
                                    2,
                                    9,
                                    10,
                                    99,
                                    100,
                                    UINT64_MAX,
                                    UINT64_MAX - 1,
                                    uint64_t(INT64_MAX) + 1,
                                    99999999,
                                    100000000,
                                    9999999999999999ULL,
                                    10000000000000000ULL};
    // Runs one power further than the signed test: 10^19 still fits in uint64_t, whose maximum is
    // about 1.8 * 10^19.
    for (uint64_t p = 1, k = 0; k < 19; k++) {
        p *= 10;
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    std::mt19937_64 rng(54321);
    for (int i = 0; i < 2000; i++) values.push_back(rng() >> (rng() % 64));
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        char want[32];
        snprintf(want, sizeof want, "%" PRIu64, v);
        Writer w;
        jstr_uint(&w.js, v);
        expect_invariants(w.js);
        EXPECT_EQ(w.text(), want);
    }
}

// Writes the limits out as literal texts, so these rows don't lean on snprintf as the two tests
// above do.
TEST(JstrInt, Extremes) {
    run_cases({
        {"uint 0", [](jstr *j) { jstr_uint(j, 0); }, "0"},
        {"uint max", [](jstr *j) { jstr_uint(j, UINT64_MAX); }, "18446744073709551615"},
        {"int min", [](jstr *j) { jstr_int(j, INT64_MIN); }, "-9223372036854775808"},
        {"int max", [](jstr *j) { jstr_int(j, INT64_MAX); }, "9223372036854775807"},
    });
}

// ---- floating-point numbers ----

TEST(JstrDbl, Forms) {
    struct Case {
        double v;
        const char *want;
    };
    // NaN and the infinities become 0 because JSON has no form for them. A whole number within the
    // int64_t range is written as an integer, so 1e18 gets all its digits; the rest take the %.16g
    // form. Sixteen digits don't always bring the same double back: 4503599627370495.5 needs 17
    // and is written as 4503599627370496.
    const Case cases[] = {
        {kNaN, "0"},
        {-kNaN, "0"},
        {kInf, "0"},
        {-kInf, "0"},
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {3.0, "3"},
        {-3.0, "-3"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1e-7, "1e-07"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e18, "1000000000000000000"},
        {-1e18, "-1000000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {4503599627370495.5, "4503599627370496"},
        {-k2p63, "-9223372036854775808"},
        {k2p63, "9.223372036854776e+18"},
        {1e19, "1e+19"},
        {-1e19, "-1e+19"},
        {1e300, "1e+300"},
        {-1.7976931348623157e308, "-1.797693134862316e+308"},
        {5e-324, "4.940656458412465e-324"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        Writer w;
        jstr_dbl(&w.js, c.v);
        expect_invariants(w.js);
        EXPECT_EQ(w.text(), c.want);

        // The writer, the function that returns text and the one that fills a caller's buffer must
        // agree on every row, so a change to one form has to reach all three.
        EXPECT_STREQ(jstr_dtoa(c.v), c.want);
        auto buf = std::make_unique<char[]>(JSTR_DTOA_BUF_SIZE);
        EXPECT_EQ(jstr_dtoa_buf(buf.get(), c.v), int(strlen(c.want)));
        EXPECT_STREQ(buf.get(), c.want);
    }
}

TEST(JstrDbl, Rounded) {
    struct Case {
        double v;
        int precision;
        // The two expected texts differ just for a negative precision: the writer falls back to
        // six decimals, as printf does, while the text functions use the %.16g form.
        const char *writer;  // jstr_dbl_rnd
        const char *text;    // jstr_dtoa_rnd and jstr_dtoa_rnd_buf
    };
    // A whole number ignores the precision, so 2.0 with 2 gives 2 but 2.5 gives 2.50. Precision 23
    // is still fixed-point, while 24 and above switch to %.16g. Rounding works on the stored
    // binary value: 2.675 lies slightly below its decimal form and gives 2.67, 0.005 slightly
    // above and gives 0.01. A small negative keeps its sign as -0.00, but -0.0 counts as a whole
    // number and gives 0.
    const Case cases[] = {
        {2.5, 2, "2.50", "2.50"},
        {2.0, 2, "2", "2"},
        {-2.0, 5, "-2", "-2"},
        {2.5, 30, "2.5", "2.5"},
        {2.5, 24, "2.5", "2.5"},
        {2.5, 23, "2.50000000000000000000000", "2.50000000000000000000000"},
        {2.5, -1, "2.500000", "2.5"},
        {0.1, -1, "0.100000", "0.1"},
        {0.1, 23, "0.10000000000000000555112", "0.10000000000000000555112"},
        {2.5, 0, "2", "2"},
        {1.5, 0, "2", "2"},
        {2.675, 2, "2.67", "2.67"},
        {0.005, 2, "0.01", "0.01"},
        {-0.001, 2, "-0.00", "-0.00"},
        {-0.0, 2, "0", "0"},
        {kNaN, 2, "0", "0"},
        {-kInf, 2, "0", "0"},
        {1e18, 2, "1000000000000000000", "1000000000000000000"},
        {-k2p63, 2, "-9223372036854775808", "-9223372036854775808"},
        // Outside the 64-bit range: fixed-point while it fits, else the %.16g form.
        {k2p63, 2, "9223372036854775808.00", "9223372036854775808.00"},
        {1e300, 2, "1e+300", "1e+300"},
        {-1e300, 23, "-1e+300", "-1e+300"},
        {1.7976931348623157e308, 0, "1.797693134862316e+308", "1.797693134862316e+308"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " precision " + std::to_string(c.precision));
        Writer w;
        jstr_dbl_rnd(&w.js, c.v, c.precision);
        expect_invariants(w.js);
        EXPECT_EQ(w.text(), c.writer);

        EXPECT_STREQ(jstr_dtoa_rnd(c.v, c.precision), c.text);
        auto buf = std::make_unique<char[]>(JSTR_DTOA_RND_BUF_SIZE);
        EXPECT_EQ(jstr_dtoa_rnd_buf(buf.get(), c.v, c.precision), int(strlen(c.text)));
        EXPECT_STREQ(buf.get(), c.text);
    }
}

// The fixed-point text is kept up to JSTR_DTOA_RND_BUF_SIZE - 1 characters.
TEST(JstrDbl, RoundedFitsCallerBuffer) {
    // The longest text is 10^308 with 23 decimals: 309 digits, the point and 23 more make 333
    // characters, so want never cuts it short.
    char want[512];
    // 10^18 is the last power of ten below 2^63 and takes the integer form; from 10^19 on the
    // values leave that range and the length of the text decides.
    for (int exp = 18; exp <= 308; exp++) {
        for (int precision : {0, 2, 23}) {
            double v = std::pow(10.0, exp);
            SCOPED_TRACE("1e" + std::to_string(exp) + " precision " + std::to_string(precision));
            // Builds the expected text in three steps, each overwriting the one before, so their
            // order matters. snprintf returns the full length, and that length decides whether
            // %.16g replaces the fixed-point text.
            int full = snprintf(want, sizeof want, "%.*f", precision, v);
            if (full >= JSTR_DTOA_RND_BUF_SIZE) snprintf(want, sizeof want, "%.*g", 16, v);
            // Comes last because the integer form wins over the others: 10^18 with precision 2 has
            // no .00. The comparison also guards the cast, which is undefined for a double outside
            // the int64_t range.
            if (v < k2p63) snprintf(want, sizeof want, "%" PRId64, int64_t(v));
            auto buf = std::make_unique<char[]>(JSTR_DTOA_RND_BUF_SIZE);
            int n = jstr_dtoa_rnd_buf(buf.get(), v, precision);
            EXPECT_STREQ(buf.get(), want);
            EXPECT_EQ(n, int(strlen(want)));
            EXPECT_LT(n, JSTR_DTOA_RND_BUF_SIZE);
            EXPECT_STREQ(jstr_dtoa_rnd(v, precision), want);
            Writer w;
            jstr_dbl_rnd(&w.js, v, precision);
            EXPECT_EQ(w.text(), want);
        }
    }
}

// ---- Base64 ----

TEST(JstrBase64, Rfc4648Vectors) {
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[in, out] : vectors) {
        SCOPED_TRACE(in);
        Writer q;
        jstr_base64(&q.js, in, 0);
        expect_invariants(q.js);
        EXPECT_EQ(q.text(), std::string("\"") + out + "\"");

        Writer c;
        jstr_cat_base64(&c.js, in, 0);
        // Holds for the empty input too: encoding nothing must still leave an allocated,
        // NUL-terminated buffer.
        expect_invariants(c.js);
        EXPECT_EQ(c.text(), out);

        // The prefix and the encoded data share one pair of quotes, which is what a data URI
        // needs.
        Writer p;
        jstr_base64_ex(&p.js, "data:text/plain;base64,", 0, in, 0);
        EXPECT_EQ(p.text(), std::string("\"data:text/plain;base64,") + out + "\"");
    }
}

TEST(JstrBase64, BinaryAndLengths) {
    // The first row reaches both ends of the alphabet: the bytes 00 FF FE split into the 6-bit
    // groups 0, 15, 63 and 62, which are A, P, / and +. In the second, FB FF gives 62, 63 and a
    // padded 60, hence +/8=.
    run_cases({
        {"alphabet ends", [](jstr *j) { jstr_cat_base64(j, "\x00\xff\xfe", 3); }, "AP/+"},
        {"plus and slash", [](jstr *j) { jstr_cat_base64(j, "\xfb\xff", 2); }, "+/8="},
        {"zero length measures up to the NUL", [](jstr *j) { jstr_base64(j, "\x01\x00\x02", 0); }, "\"AQ==\""},
        {"explicit length keeps NUL bytes", [](jstr *j) { jstr_base64(j, "\x01\x00\x02", 3); }, "\"AQAC\""},
        {"NULL prefix", [](jstr *j) { jstr_base64_ex(j, nullptr, 0, "foo", 0); }, "\"Zm9v\""},
        {"prefix slice", [](jstr *j) { jstr_base64_ex(j, "abc", 1, "foo", 0); }, "\"aZm9v\""},
        {"prefix and empty data", [](jstr *j) { jstr_base64_ex(j, "p", 0, "", 0); }, "\"p\""},
    });
}

TEST(JstrBase64, RoundTripsEveryLength) {
    // A separate decoder, so the encoder isn't checked against itself. It collects 6 bits per
    // character, gives out a byte once 8 are there and stops at the padding. For Zg== the values
    // 25 and 32 make 1632; with 12 bits held, shifting right by 4 leaves 102, the letter f.
    auto decode = [](const std::string &s) {
        std::string out;
        uint32_t acc = 0;
        int bits = 0;
        for (char ch : s) {
            int v;
            if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
            else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
            else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
            else if (ch == '+') v = 62;
            else if (ch == '/') v = 63;
            else break;
            // Bits already used are pushed out at the top of acc; that is well defined for an
            // unsigned type, and at most 7 unused bits ever remain below.
            acc = (acc << 6) | uint32_t(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out += char((acc >> bits) & 0xff);
            }
        }
        return out;
    };
    std::string data;
    for (int n = 1; n <= 300; n++) {
        // 37 is odd, so any 256 rounds in a row produce every byte value once, zero included. That
        // is why the call below passes the size; it is at least 1 here, so it never means
        // "measure".
        data += char((n * 37) & 0xff);
        Writer w;
        jstr_cat_base64(&w.js, data.data(), int64_t(data.size()));
        std::string enc = w.text();
        // Full groups of four characters for each started group of three bytes: 4 bytes give (4 +
        // 2) / 3 * 4 = 8.
        ASSERT_EQ(enc.size(), (data.size() + 2) / 3 * 4) << n;
        EXPECT_EQ(decode(enc), data) << n;
        EXPECT_EQ(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
}

// ---- life cycle and growth ----

TEST(JstrLife, InitResetFree) {
    jstr js;
    // Fills the record with junk to show that jstr_init sets the fields without relying on what
    // they held. The other functions don't have this freedom: they need a zeroed or initialised
    // record.
    memset(&js, 0x5a, sizeof js);
    jstr_init(&js, 100);
    ASSERT_NE(js.buf, nullptr);
    EXPECT_EQ(js.len, 0u);
    EXPECT_EQ(js.size, 101u);
    EXPECT_STREQ(js.buf, "");

    jstr_ustr(&js, "hello", 0);
    // The quoted word takes 7 of the 101 bytes, so nothing grows and the pointer can be compared
    // after the reset, which drops the text but keeps the allocation.
    char *buf = js.buf;
    EXPECT_EQ(jstr_reset(&js), buf);
    EXPECT_EQ(js.len, 0u);
    EXPECT_EQ(js.size, 101u);
    EXPECT_STREQ(js.buf, "");

    jstr_free(&js);
    EXPECT_EQ(js.buf, nullptr);
    EXPECT_EQ(js.len, 0u);
    EXPECT_EQ(js.size, 0u);
    jstr_free(&js);  // a second free is harmless
    EXPECT_EQ(js.buf, nullptr);
}

TEST(JstrLife, ZeroedRecordReset) {
    jstr js{};
    // With no buffer to reuse, the reset allocates the single byte for the NUL, so the caller gets
    // a valid empty string and not a null pointer.
    char *buf = jstr_reset(&js);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf, js.buf);
    EXPECT_EQ(js.len, 0u);
    EXPECT_EQ(js.size, 1u);
    EXPECT_STREQ(js.buf, "");
    jstr_free(&js);
}

// Every writing function grows a zeroed record from nothing and leaves it NUL-terminated;
// a freed record is zeroed and can be written again.
TEST(JstrLife, ZeroedRecordAcceptsEveryWriter) {
    const std::vector<std::pair<const char *, Op>> ops = {
        {"cat", [](jstr *j) { jstr_cat(j, "x", 0); }},
        {"cat empty", [](jstr *j) { jstr_cat(j, "", 0); }},
        {"cat_int", [](jstr *j) { jstr_cat_int(j, INT64_MIN); }},
        {"cat_base64", [](jstr *j) { jstr_cat_base64(j, "x", 0); }},
        {"ustr", [](jstr *j) { jstr_ustr(j, "\x01", 0); }},
        {"ustr NULL", [](jstr *j) { jstr_ustr(j, nullptr, 0); }},
        {"astr", [](jstr *j) { jstr_astr(j, "x", 0); }},
        {"raw", [](jstr *j) { jstr_raw(j, "1", 0); }},
        {"int", [](jstr *j) { jstr_int(j, -5); }},
        {"uint", [](jstr *j) { jstr_uint(j, UINT64_MAX); }},
        {"dbl", [](jstr *j) { jstr_dbl(j, 0.1); }},
        {"dbl_rnd", [](jstr *j) { jstr_dbl_rnd(j, -1e300, 23); }},
        {"base64", [](jstr *j) { jstr_base64(j, "", 0); }},
        {"base64_ex", [](jstr *j) { jstr_base64_ex(j, "p", 0, "x", 0); }},
        {"ukey", [](jstr *j) { jstr_ukey(j, "k", 0); }},
        {"akey", [](jstr *j) { jstr_akey(j, "k", 0); }},
        {"akey_bool", [](jstr *j) { jstr_akey_bool(j, "k", 0, 1); }},
        {"akey_raw", [](jstr *j) { jstr_akey_raw(j, "k", 0, "1", 0); }},
        {"opn_obj", [](jstr *j) { jstr_opn_obj(j); }},
        {"cls_obj", [](jstr *j) { jstr_cls_obj(j); }},
        {"opn_arr", [](jstr *j) { jstr_opn_arr(j); }},
        {"cls_arr", [](jstr *j) { jstr_cls_arr(j); }},
    };
    for (const auto &[label, op] : ops) {
        SCOPED_TRACE(label);
        jstr js{};
        // The second round starts from the record that jstr_free has just cleared, which proves it
        // can be used again without jstr_init.
        for (int round = 0; round < 2; round++) {
            op(&js);
            expect_invariants(js);
            // Works because none of these calls puts a zero byte into the text, so strlen and len
            // must agree.
            EXPECT_EQ(strlen(js.buf), js.len);
            op(&js);  // a second call on a grown record
            expect_invariants(js);
            jstr_free(&js);
            EXPECT_EQ(js.buf, nullptr);
            EXPECT_EQ(js.len, 0u);
            EXPECT_EQ(js.size, 0u);
        }
    }
}

TEST(JstrLife, GrowthDoublesOrTakesNeedPlusOne) {
    jstr js{};
    // The steps build on each other, since need is the length so far plus the piece; changing or
    // moving a row alters the sizes after it. Growth starts when need equals the size, as the NUL
    // wants a byte of its own.
    const std::pair<size_t, uint64_t> steps[] = {
        {3, 4},    // from nothing: need 3 -> 4
        {1, 8},    // need 4 >= 4, below 8: doubles
        {3, 8},    // need 7 fits
        {7, 16},   // need 14: doubles
        {40, 55},  // need 54, not below 32: need + 1
        {1, 110},  // need 55 reaches the size: doubles
    };
    for (const auto &[add, size] : steps) {
        std::string piece(add, 'x');
        jstr_cat(&js, piece.data(), int64_t(add));
        EXPECT_EQ(js.size, size) << "after adding " << add;
        expect_invariants(js);
    }
    jstr_free(&js);
}

TEST(JstrLife, ReusedWriterKeepsItsAllocation) {
    Writer w;
    jstr_init(&w.js, 16);
    auto message = [&] {
        // Without the reset the next message would be appended after a comma, and the text and
        // size would keep growing.
        jstr_reset(&w.js);
        jstr_opn_obj(&w.js);
        jstr_akey_astr(&w.js, "jsonrpc", 0, "2.0", 0);
        jstr_akey_ustr(&w.js, "id", 0, "17", 0);
        jstr_akey(&w.js, "result", 0);
        jstr_opn_arr(&w.js);
        for (int i = 0; i < 50; i++) jstr_int(&w.js, i * 1000003);
        jstr_cls_arr(&w.js);
        jstr_cls_obj(&w.js);
    };
    message();
    std::string first = w.text();
    // Taken after the first message, which outgrows the 16 characters asked for and may move the
    // buffer. From then on the same text fits, so neither the pointer nor the size may change.
    char *buf = w.js.buf;
    uint64_t size = w.js.size;
    for (int i = 0; i < 10; i++) {
        message();
        EXPECT_EQ(w.text(), first);
    }
    EXPECT_EQ(w.js.buf, buf);
    EXPECT_EQ(w.js.size, size);
}
