// String builder, JSON builder, formatting, random texts and glob matching.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "str.h"

namespace {

// Owns a str_buf for the length of a test.
struct Buf {
    // A Buf must not be copied: the implicit copy would share this pointer, and both destructors
    // would pass it to str_free.
    str_buf *b;
    explicit Buf(str_buf *p) : b(p) {}
    ~Buf() { str_free(b); }
    // Built from the stored length, so zero bytes inside the text survive. EXPECT_STREQ on b->text
    // would stop at the first one.
    std::string text() const { return std::string(b->text, b->length); }
};

// ---- builder -------------------------------------------------------------------------------

TEST(StrBuf, InitZeroGrowsToExactNeedOnFirstAppend) {
    // Even with capacity 0 the text must be a readable empty string, not null.
    Buf b(str_init(0));
    EXPECT_EQ(b.b->capacity, 0u);
    EXPECT_STREQ(b.b->text, "");
    EXPECT_EQ(str_append(b.b, "hello"), 5u);
    EXPECT_EQ(b.b->capacity, 6u);  // length + 1
    EXPECT_STREQ(b.b->text, "hello");
}

// The needed size counts characters without the terminator, so needed 10 at capacity 10 is already
// one byte short. When growth happens, the larger of twice the capacity and needed + 1 wins: from
// 10, needed 19 gives 20 either way, while needed 20 gives 21 because 20 has no room for the
// terminator.
TEST(StrBuf, GrowthRule) {
    struct Case {
        uint32_t cap, needed, want;
    } cases[] = {
        {10, 9, 10},   // below capacity: nothing
        {10, 10, 20},  // doubles
        {10, 19, 20},  // doubles
        {10, 20, 21},  // needed + 1
        {10, 100, 101},
    };
    for (const Case &c : cases) {
        Buf b(str_init(c.cap));
        str_realloc(b.b, c.needed);
        EXPECT_EQ(b.b->capacity, c.want) << c.cap << " " << c.needed;
    }
}

TEST(StrBuf, ManyAppendsKeepTextAndTerminator) {
    // Starting at capacity 1 forces the text through many reallocations, each of which has to
    // carry over what was written before.
    Buf b(str_init(1));
    std::string want;
    for (int i = 0; i < 2000; i++) {
        str_append_int(b.b, i);
        // The explicit length 1 takes just the comma. An append that measured the string itself
        // would also write the x.
        str_append_ex(b.b, ",x", 1);
        want += std::to_string(i) + ",";
        ASSERT_EQ(b.b->length, want.size());
        ASSERT_EQ(b.b->text[b.b->length], '\0');
        // Strictly greater, since the terminator needs a byte that the length does not count.
        ASSERT_GT(b.b->capacity, b.b->length);
    }
    EXPECT_EQ(b.text(), want);
}

TEST(StrBuf, AppendVariants) {
    Buf b(str_init(4));
    EXPECT_EQ(str_append(b.b, nullptr), 0u);
    EXPECT_EQ(str_append_ex(b.b, "abc", 0), 0u);    // zero length: nothing
    EXPECT_EQ(str_append_list(b.b, ",", "a"), 1u);  // no separator when empty
    str_append_list(b.b, ",", "b");
    // A null item adds neither text nor separator, so no trailing comma appears.
    str_append_list(b.b, ",", nullptr);
    EXPECT_EQ(b.text(), "a,b");
    str_append_ex(b.b, "xyz", 2);
    EXPECT_EQ(b.text(), "a,bxy");
    // This array has no terminator, so its size has to be passed. Its zero byte counts as an
    // ordinary character: the 5 of "a,bxy" plus 3 gives the length 8 checked next.
    char with_nul[] = {'p', 0, 'q'};
    str_append_ex(b.b, with_nul, 3);
    EXPECT_EQ(b.b->length, 8u);
    str_reset(b.b);
    EXPECT_EQ(b.b->length, 0u);
    EXPECT_STREQ(b.b->text, "");
    EXPECT_EQ(str_reset(nullptr), nullptr);
}

TEST(StrBuf, AppendInt) {
    // INT64_MIN is the hard case: its magnitude does not fit in int64_t, so a conversion that
    // simply negates the value would overflow.
    const int64_t cases[] = {0, 1, -1, 9, 10, 99, 100, 12345678, -987654321, INT64_MAX, INT64_MIN};
    for (int64_t v : cases) {
        Buf b(str_init(0));
        str_append_int(b.b, v);
        char want[32];
        snprintf(want, sizeof(want), "%jd", (intmax_t)v);
        EXPECT_EQ(b.text(), want);
    }
}

TEST(StrBuf, AppendDbl) {
    // Whole values within the int64_t range are spelled out digit by digit. The limits are not
    // symmetric: -2^63 fits and prints in full, while 2^63 is one past INT64_MAX and falls back to
    // exponent form. Values without a finite number become 0, and negative zero loses its sign.
    struct Case {
        double v;
        const char *want;
    } cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {1e18, "1000000000000000000"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9.223372036854776e+18"},
        {1e300, "1e+300"},
        {std::nan(""), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
        {-std::numeric_limits<double>::infinity(), "0"},
    };
    for (const Case &c : cases) {
        Buf b(str_init(0));
        str_append_dbl(b.b, c.v);
        EXPECT_EQ(b.text(), c.want) << c.v;
    }
}

TEST(StrBuf, InitByTextOwnsItAndToTextHandsItBack) {
    char *t = strdup("abc");
    str_buf *b = str_init_by_text(t);
    // Same pointer, not just same content: the builder adopts the heap block, so the test never
    // frees t itself. The capacity of 4 is the 3 characters plus the terminator.
    EXPECT_EQ(b->text, t);
    EXPECT_EQ(b->length, 3u);
    EXPECT_EQ(b->capacity, 4u);
    // Needs 6 characters at capacity 4, so the block is reallocated and t may no longer be valid
    // after this line.
    str_append(b, "def");
    // The builder is given up here; b is neither used nor freed afterwards.
    std::optional<std::string> s = str_to_text(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "abcdef");
    EXPECT_FALSE(str_to_text(nullptr));
    str_free(nullptr);
}

TEST(StrBuf, ZeroedRecordIsEmptyBuilder) {
    str_buf b = {nullptr, 0, 0};
    str_append(&b, "x");
    str_append_int(&b, -5);
    EXPECT_STREQ(b.text, "x-5");
    // The record lives on the stack, so just its text block is released, with plain free, instead
    // of handing the record to str_free.
    free(b.text);
    str_buf r = {nullptr, 0, 0};
    // Reset has to allocate when there is no text yet, so that text can be read as a string
    // afterwards.
    str_reset(&r);
    ASSERT_NE(r.text, nullptr);
    EXPECT_STREQ(r.text, "");
    free(r.text);
}

// ---- JSON builder --------------------------------------------------------------------------

TEST(StrJson, ObjectMembersInOrder) {
    Buf b(str_json_object());
    EXPECT_EQ(b.b->capacity, 256u);
    // The closing bracket is present from the start, so the text is complete after every addition.
    // Each new member goes in front of that bracket, with a comma if another member precedes it.
    EXPECT_EQ(b.text(), "{}");
    str_json_add_str(b.b, "a", "x\"y");
    str_json_add_int(b.b, "n", -5);
    EXPECT_EQ(b.text(), "{\"a\":\"x\\\"y\",\"n\":-5}");
}

TEST(StrJson, ArrayIgnoresNames) {
    Buf b(str_json_array());
    str_json_add_true(b.b, "ignored");
    str_json_add_true(b.b, "ignored");
    EXPECT_EQ(b.text(), "[true,true]");
}

TEST(StrJson, TypedAdditions) {
    Buf b(str_json_object());
    str_json_add_null(b.b, "z");
    str_json_add_false(b.b, "f");
    // Any nonzero value counts as true; 7 checks that the number itself is not printed.
    str_json_add_bool(b.b, "b", 7);
    str_json_add_uint(b.b, "u", UINT64_MAX);
    str_json_add_int(b.b, "i", INT64_MIN);
    // Must be formatted with float precision: 0.1f widened to double would print as
    // 0.10000000149011612.
    str_json_add_flt(b.b, "fl", 0.1f);
    str_json_add_dbl(b.b, "d", 0.1);
    str_json_add_dbl(b.b, "nan", std::nan(""));
    str_json_add_dbl(b.b, "inf", std::numeric_limits<double>::infinity());
    // Unlike str_append_dbl, which spells 1e18 out in full, the JSON form keeps the exponent:
    // 1e+18.
    str_json_add_dbl(b.b, "big", 1e18);
    str_json_add_flt(b.b, "fnan", std::nanf(""));
    str_json_add_obj(b.b, "o", "[1,2]");
    str_json_add_obj(b.b, "on", nullptr);
    str_json_add_str(b.b, "sn", nullptr);
    // The last argument chooses whether the value is wrapped in quotes. The content goes in as it
    // is, so a caller must pass text that is already escaped.
    str_json_add(b.b, "q", "raw\"", 1);  // generic: no escaping
    str_json_add(b.b, "r", "42", 0);
    EXPECT_EQ(b.text(),
              "{\"z\":null,\"f\":false,\"b\":true,\"u\":18446744073709551615,"
              "\"i\":-9223372036854775808,\"fl\":0.1,\"d\":0.1,\"nan\":0,\"inf\":0,\"big\":1e+18,"
              "\"fnan\":0,\"o\":[1,2],\"on\":null,\"sn\":null,\"q\":\"raw\"\",\"r\":42}");
}

TEST(StrJson, NamesEscapedOnlyForStrObjBase64) {
    Buf b(str_json_object());
    str_json_add_str(b.b, "a\"b", "v");
    str_json_add_obj(b.b, "c\\", "1");
    str_json_add_base64(b.b, "d\n", "x", 1);
    str_json_add_int(b.b, "e\"", 1);  // verbatim name
    EXPECT_EQ(b.text(), "{\"a\\\"b\":\"v\",\"c\\\\\":1,\"d\\n\":\"eA==\",\"e\"\":1}");
}

TEST(StrJson, DblRound) {
    // Positive digits give a fixed number of decimals, trailing zeros included. Negative digits
    // round to the left of the point: with -1, 1235 becomes 123.5 tens, rounds to 124 and prints
    // 1240, while -15 becomes -1.5 tens and prints -20. NaN prints a bare 0 whatever the digits.
    struct Case {
        double v;
        int digits;
        const char *want;
    } cases[] = {
        {2.5, 2, "2.50"},     {2.0, 0, "2"},
        {1234.5, -1, "1230"}, {1235.0, -1, "1240"},  // halves away from zero
        {-15.0, -1, "-20"},   {std::nan(""), 3, "0"},
    };
    for (const Case &c : cases) {
        Buf b(str_json_array());
        str_json_add_dbl_round(b.b, nullptr, c.v, c.digits);
        EXPECT_EQ(b.text(), std::string("[") + c.want + "]") << c.v << " " << c.digits;
    }
    Buf big(str_json_array());
    str_json_add_dbl_round(big.b, nullptr, 1e300, 2);
    // Two brackets, the 301 digits of 1e300, and ".00".
    EXPECT_EQ(big.b->length, 2 + 301 + 3u);  // every digit kept
}

TEST(StrJson, Base64) {
    Buf b(str_json_array());
    str_json_add_base64(b.b, nullptr, "foobar", 6);
    str_json_add_base64(b.b, nullptr, "", 0);
    // A null pointer gives null even with a nonzero length, whereas empty data above gives an
    // empty string.
    str_json_add_base64(b.b, nullptr, nullptr, 3);
    EXPECT_EQ(b.text(), "[\"Zm9vYmFy\",\"\",null]");
    // An empty builder is accepted and gets no bracket.
    Buf e(str_init(0));
    str_json_add_base64(e.b, "n", "f", 1);
    EXPECT_EQ(e.text(), "\"Zg==\"");
}

TEST(StrJson, ResetAndNull) {
    Buf b(str_json_object());
    str_json_add_int(b.b, "a", 1);
    // Resetting can also change the kind: the object becomes an array, and the next addition drops
    // its name accordingly.
    str_json_reset_array(b.b);
    EXPECT_EQ(b.text(), "[]");
    str_json_add_int(b.b, "a", 1);
    str_json_reset_object(b.b);
    EXPECT_EQ(b.text(), "{}");
    str_json_reset_object(nullptr);
    str_json_add_int(nullptr, "a", 1);
    str_json_add_str(nullptr, "a", "b");
}

TEST(StrJson, Escaping) {
    struct Case {
        std::string in;
        const char *want;
    } cases[] = {
        {"plain/\x7f\xc3\xa9", "\"plain/\x7f\xc3\xa9\""},
        {"\b\f\r\n\t", "\"\\b\\f\\r\\n\\t\""},
        {"\x01", "\"\\u0001\""},
        {"\x1b", "\"\\u001B\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"", "\"\""},
    };
    for (const Case &c : cases) EXPECT_EQ(str_of_str_ex(c.in.data(), (int64_t)c.in.size()), c.want);
    EXPECT_EQ(str_of_str("x\x01y"), "\"x\\u0001y\"");
    EXPECT_EQ(str_of_str(nullptr), "null");
    Buf b(str_init(0));
    str_json_append(b.b, "q\"");
    str_json_append_ex(b.b, nullptr, -1);
    str_json_append_ex(b.b, "abc", 2);
    EXPECT_EQ(b.text(), "\"q\\\"\"null\"ab\"");
}

TEST(StrJson, Fjo) {
    // 2^40 does not fit in 32 bits, so the value would be cut if j_ were handled as an int.
    int64_t big = INT64_C(1) << 40;
    // The letter before the underscore picks the value's type, and the prefix is dropped from the
    // output name. A null value for s_ or o_ leaves the member out. The last null stands where a
    // key would be and ends the list; the one before it is the value of o_skip.
    std::string s =
        str_fjo("b_on", 3, "i_i", -7, "u_u", 4000000000u, "j_j", big, "d_d", 0.5, "s_s", "t\"x", "s_skip",
                (const char *)nullptr, "o_o", "{\"k\":1}", "o_skip", (const char *)nullptr, (const char *)nullptr);
    EXPECT_EQ(s,
              "{\"on\":true,\"i\":-7,\"u\":4000000000,\"j\":1099511627776,\"d\":0.5,"
              "\"s\":\"t\\\"x\",\"o\":{\"k\":1}}");
}

// EXPECT_EXIT runs its block in a child process, so neither the redirected output nor the exit
// touches the test run itself.
TEST(StrJsonDeathTest, FjoWrongKeyEndsProcess) {
    // The message goes to standard output, which the child sends to its standard error.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            str_fjo("x_a", 1, (const char *)nullptr);
        },
        testing::ExitedWithCode(1), "str_fjo wrong param x_a\n params must start with prefix b_, i_");
    // The letter i is a known type, but without the underscore after it the key is still rejected.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            str_fjo("ia", 1, (const char *)nullptr);
        },
        testing::ExitedWithCode(1), "str_fjo wrong param ia");
}

// ---- formatting ----------------------------------------------------------------------------

TEST(StrFormat, StaticBufferCutAt1023) {
    std::string long_text(2000, 'x');
    // Checked before str is called again, because a later call can overwrite the same buffer.
    const char *r = str("%s", long_text.c_str());
    EXPECT_EQ(strlen(r), 1023u);
    EXPECT_STREQ(str("%d-%s", 5, "a"), "5-a");
    const char *null_format = nullptr;
    EXPECT_EQ(str(null_format), nullptr);
}

TEST(StrFormat, AllocatedExactLength) {
    std::string long_text(5000, 'y');
    std::optional<std::string> r = str_f("<%s>", long_text.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 5002u);
    EXPECT_EQ(*str_f("%u", 42u), "42");
    // An empty result is still a value; the missing one is kept for a null format.
    EXPECT_EQ(*str_f("%s", ""), "");
    const char *null_format = nullptr;
    EXPECT_FALSE(str_f(null_format));
}

// ---- random texts --------------------------------------------------------------------------

struct RandomCase {
    const char *name;
    std::optional<std::string> (*fn)(int);
    // Every character fn may return. Its length also gives the expected frequency in the
    // uniformity test, so a character listed twice or left out would break that check.
    const char *alphabet;
};

const RandomCase random_cases[] = {
    {"hex", str_random, "0123456789abcdef"},
    {"ex", str_random_ex, "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ"},
    {"password", str_random_password, "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz"},
};

TEST(StrRandom, LengthsAndAlphabets) {
    for (const RandomCase &c : random_cases) {
        EXPECT_FALSE(c.fn(0)) << c.name;
        EXPECT_FALSE(c.fn(-3)) << c.name;
        for (int n : {1, 7, 8, 9, 12, 64, 1000}) {
            std::optional<std::string> s = c.fn(n);
            ASSERT_TRUE(s) << c.name;
            ASSERT_EQ(s->size(), (size_t)n) << c.name;
            for (char ch : *s) ASSERT_NE(strchr(c.alphabet, ch), nullptr) << c.name << " " << ch;
        }
    }
}

TEST(StrRandom, PasswordAvoidsLookAlikes) {
    // Long enough to be telling: a wrongly admitted 53rd character would be expected about 75
    // times in 4000 draws.
    std::string s = *str_random_password(4000);
    EXPECT_EQ(s.find_first_of("01OIlogjGJ"), std::string::npos);
}

// Every character of the alphabet shows up with about the same frequency, and two draws differ.
// Reducing random bytes modulo the alphabet's size would leave some characters about 7% (34
// characters) or 19% (52) short of the mean; with a million draws the standard deviation is
// below 0.8%, so +-4% tells the two apart safely.
TEST(StrRandom, UniformAndFresh) {
    for (const RandomCase &c : random_cases) {
        const int n = 1000000;
        std::string s = *c.fn(n);
        size_t size = strlen(c.alphabet);
        std::vector<int> count(256, 0);
        // The cast keeps the index within 0 to 255 where char is signed.
        for (char ch : s) count[(unsigned char)ch]++;
        // For the 16 hex digits this is 62500, so each count must lie between 60000 and 65000.
        double mean = (double)n / (double)size;
        for (size_t i = 0; i < size; i++) {
            int k = count[(unsigned char)c.alphabet[i]];
            EXPECT_GT(k, mean * 0.96) << c.name << " " << c.alphabet[i];
            EXPECT_LT(k, mean * 1.04) << c.name << " " << c.alphabet[i];
        }
        // Even with the smallest alphabet there are 16^32 texts of this length, so an accidental
        // repeat is not a practical concern.
        EXPECT_NE(*c.fn(32), *c.fn(32)) << c.name;
    }
}

// ---- glob ----------------------------------------------------------------------------------

TEST(StrMatch, Table) {
    struct Case {
        // The pattern has to cover the whole text, and a star may have to give up its first fit.
        // For "abcbc" and "a*bc", an empty star lets "bc" match early but leaves "bc" over, so the
        // star must grow to take the first "bc".
        const char *text, *pattern;
        int want;
    } cases[] = {
        {"192.168.1.7", "192.168.*.*", 1},
        {"192.168.1.7", "10.*", 0},
        {"", "*", 1},
        {"", "", 1},
        {"a", "", 0},
        {"", "a", 0},
        {"", "?", 0},
        {"", "**", 0},  // a star that is not last does not match at the end of the text
        {"abc", "a?c", 1},
        {"ac", "a?c", 0},
        {"a*b", "a*", 0},  // a literal star in the text is taken by the star alone
        {"a*", "a*", 1},
        {"anything", "*", 1},
        {"ab*c", "*", 0},  // a lone star does not match a text with a star
        {"abc", "*c", 1},
        {"abc", "*b", 0},
        {"abcbc", "a*bc", 1},
        {"log_app", "log_*", 1},
        {"log_app", "LOG_*", 0},
        {"x", "?*", 1},
        {"xy", "?", 0},
        {"aXbXc", "a*b*c", 1},
        {"mississippi", "m*iss*ppi", 1},
        {"mississippi", "m*iss*ppx", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(str_match(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(str_match(nullptr, "*"), 0);
    EXPECT_EQ(str_match("a", nullptr), 0);
}

// A pattern of many stars against a long text that never matches stays fast (patterns come
// from requests).
TEST(StrMatch, ManyStarsAreNotExponential) {
    std::string text(4000, 'a');
    std::string pattern;
    for (int i = 0; i < 200; i++) pattern += "*a";
    // The text holds no b, so every attempt fails at the very end. Plain recursion would then try
    // each way of spreading 200 letters over 4000 positions.
    pattern += "b";
    EXPECT_EQ(str_match(text.c_str(), pattern.c_str()), 0);
    // With a final b the same pattern matches: its 200 a's take one letter each and the stars
    // absorb the other 3800, with the last a right before the b.
    EXPECT_EQ(str_match((text + "b").c_str(), pattern.c_str()), 1);
}

}  // namespace
