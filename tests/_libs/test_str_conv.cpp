// String conversions, tests, comparisons, copies, replacement, scanning, lists and trimming.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "str.h"

namespace {

// The pointer borrows from the optional's own string, so it may be used only while that optional
// lives unchanged. EXPECT_OPT calls it just in the failure message, where got_ does hold a text.
const char *opt(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

// A null want stands for "no value", so the tables can tell an empty text from an absent one. The
// expression is evaluated once, which matters for the pop functions, as each call changes the
// list. ASSERT_TRUE guards the dereference by returning from the enclosing function, so the macro
// fits only functions that return void. The do/while makes it one statement, usable as the body of
// an unbraced for.
#define EXPECT_OPT(expr, want)                                 \
    do {                                                       \
        std::optional<std::string> got_ = (expr);              \
        const char *want_ = (want);                            \
        if (want_) {                                           \
            ASSERT_TRUE(got_) << #expr;                        \
            EXPECT_EQ(*got_, want_) << #expr;                  \
        } else {                                               \
            EXPECT_FALSE(got_) << #expr << " = " << opt(got_); \
        }                                                      \
    } while (0)

// ---- texts to values -----------------------------------------------------------------------

TEST(StrConv, ToInt) {
    // Parsing takes the leading number and stops at the first character that does not belong to
    // it, so "12abc" gives 12. Text without a leading number, empty text and null all give 0. The
    // last two rows are the exact ends of the int64_t range.
    struct Case {
        const char *in;
        int64_t want;
    } cases[] = {{"12abc", 12},
                 {"", 0},
                 {nullptr, 0},
                 {"  -42", -42},
                 {"+7", 7},
                 {"abc", 0},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN}};
    for (const Case &c : cases) EXPECT_EQ(str_to_int(c.in), c.want) << (c.in ? c.in : "NULL");
    // This value is 2^64 - 1, about twice INT64_MAX, so the unsigned function cannot simply go
    // through the signed range.
    EXPECT_EQ(str_to_uint("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(str_to_uint(nullptr), 0u);
    EXPECT_FLOAT_EQ(str_to_flt("1.5x"), 1.5f);
    EXPECT_DOUBLE_EQ(str_to_dbl("-2.25"), -2.25);
    EXPECT_EQ(str_to_dbl(nullptr), 0.0);
    EXPECT_EQ(str_len(nullptr), 0u);
    EXPECT_EQ(str_len("abc"), 3u);
    EXPECT_STREQ(str_val(nullptr), "");
    const char *t = "x";
    // EXPECT_EQ on two char pointers compares addresses: a text that is not null comes back as the
    // same pointer, not as a copy.
    EXPECT_EQ(str_val(t), t);
}

TEST(StrConv, ToBool) {
    // True is a lower-case "t" or "true", or a leading number other than zero: "-1" and "1abc"
    // count, while "True" and "yes" do not.
    struct Case {
        const char *in;
        int want;
    } cases[] = {{nullptr, 0}, {"", 0},  {"false", 0}, {"f", 0},    {"true", 1}, {"t", 1},
                 {"2", 1},     {"0", 0}, {"-1", 1},    {"True", 0}, {"yes", 0},  {"1abc", 1}};
    for (const Case &c : cases) EXPECT_EQ(str_to_bool(c.in), c.want) << (c.in ? c.in : "NULL");
}

// ---- values to texts -----------------------------------------------------------------------

TEST(StrConv, OfValues) {
    EXPECT_EQ(str_of_null(), "null");
    EXPECT_EQ(str_of_true(), "true");
    EXPECT_EQ(str_of_false(), "false");
    char buf[32];
    // The _ex forms write into the caller's buffer. For the three words they return a text, while
    // the number forms below return the length without the terminator, such as 3 for "-12".
    EXPECT_STREQ(str_of_false_ex(buf), "false");
    EXPECT_STREQ(str_of_true_ex(buf), "true");
    EXPECT_STREQ(str_of_null_ex(buf), "null");
    // INT64_MIN has no positive counterpart in int64_t, so a conversion that negates first and
    // prints the digits afterwards would overflow here.
    EXPECT_EQ(str_of_int(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(str_of_int_ex(buf, -12), 3);
    EXPECT_STREQ(buf, "-12");
    EXPECT_EQ(str_of_uint(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(str_of_uint_ex(buf, 0), 1);
    EXPECT_STREQ(buf, "0");
    // Floats are printed with the digits a float needs. Widened to double first, 0.1f would show
    // as 0.10000000149011612.
    EXPECT_EQ(str_of_flt(0.1f), "0.1");
    EXPECT_EQ(str_of_flt(1.0f / 3.0f), "0.33333334");
    EXPECT_EQ(str_of_dbl(0.1), "0.1");
    // A double needs 16 digits here to read back as the same value, where the float third above
    // needs 8.
    EXPECT_EQ(str_of_dbl(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(str_of_dbl_ex(buf, -1e300), 7);
    EXPECT_STREQ(buf, "-1e+300");
}

TEST(StrConv, Round) {
    // Ties depend on the sign of digits. With 0 digits, 2.5 goes to the even "2"; with -2, -1250
    // becomes -12.5 hundreds and goes away from zero to -13, hence "-1300". Negative digits also
    // limit the text to six significant digits, so 1234567 is rounded to 1234570 and shown as
    // "1.23457e+06".
    struct Case {
        double v;
        int digits;
        const char *want;
    } cases[] = {{2.345, 1, "2.3"},    {2.5, 0, "2"},      {2.0, 2, "2.00"},
                 {1234.5, -1, "1230"}, {1235, -1, "1240"}, {-1250, -2, "-1300"},
                 {149, -2, "100"},     {150, -2, "200"},   {1234567, -1, "1.23457e+06"}};
    for (const Case &c : cases) {
        char buf[64];
        int n = str_round(buf, sizeof(buf), c.v, c.digits);
        EXPECT_STREQ(buf, c.want) << c.v << " " << c.digits;
        EXPECT_EQ(n, (int)strlen(c.want));
    }
    // A small buffer is never overrun.
    char small[5];
    // The full text "123456.00" has nine characters, but five bytes hold four and the terminator.
    // The result is the stored length, 4, unlike snprintf, which would report 9.
    EXPECT_EQ(str_round(small, sizeof(small), 123456.0, 2), 4);
    EXPECT_STREQ(small, "1234");
}

TEST(StrConv, Bytes) {
    // The number is cut, not rounded: 1536 bytes are 1.5 KB and give 1. The unit changes exactly
    // at a power of 1024, so one byte below 2^60 is still 1023 PB. UINT64_MAX is one byte short of
    // 16 EB and gives 15.
    struct Case {
        uint64_t bytes, num;
        const char *unit;
    } cases[] = {
        {0, 0, "B"},
        {1023, 1023, "B"},
        {1024, 1, "KB"},
        {1536, 1, "KB"},
        {1048575, 1023, "KB"},
        {UINT64_C(1) << 50, 1, "PB"},
        {(UINT64_C(1) << 60) - 1, 1023, "PB"},
        {UINT64_C(1) << 60, 1, "EB"},  // past the six units: no read outside the table
        {UINT64_MAX, 15, "EB"},
    };
    for (const Case &c : cases) {
        // Number and unit come from separate calls, so both must choose the same power of 1024 for
        // the pair to make sense.
        EXPECT_EQ(str_to_bytes_num(c.bytes), c.num) << c.bytes;
        EXPECT_STREQ(str_to_bytes_unit(c.bytes), c.unit) << c.bytes;
    }
    EXPECT_STREQ(STR_SIZES[0], "B");
    EXPECT_STREQ(STR_SIZES[5], "PB");
}

TEST(StrConv, Short) {
    // size counts the terminator, so a result has at most size - 1 characters. For size 8, four
    // characters and three dots make seven. Ten characters fit in size 11 but not in size 10,
    // which keeps six and adds the dots.
    struct Case {
        const char *in;
        int size;
        const char *want;
    } cases[] = {
        {"0123456789", 8, "0123..."},
        {"0123456789", 11, "0123456789"},
        {"0123456789", 10, "012345..."},  // at least size characters: shortened
        {"abcd", 4, "..."},
        {"abc", 3, ".."},  // small sizes: size - 1 characters, no reads before the text
        {"abc", 2, "."},
        {"abc", 1, ""},
        {"abc", 0, ""},
        {"", 1, ""},
        {nullptr, 8, nullptr},
    };
    for (const Case &c : cases) EXPECT_OPT(str_short(c.in, c.size), c.want);
}

TEST(StrConv, Next) {
    // Digits at the end are raised by one, if something other than a digit stands before them; "7"
    // is digits throughout and gets a "1" appended. The dash in "x-1" belongs to the name and is
    // not a sign. The number is 32 bits unsigned, so 4294967295 wraps to 0.
    struct Case {
        const char *in, *want;
    } cases[] = {{"name9", "name10"}, {"name", "name1"}, {"7", "71"},           {"", "1"},
                 {"a09", "a10"},      {"x-1", "x-2"},    {"v4294967295", "v0"}, {nullptr, nullptr}};
    for (const Case &c : cases) EXPECT_OPT(str_next(c.in), c.want);
}

TEST(StrConv, ColorizeAndCase) {
    // Color 9 is 8 + 1, the bold form of 31, and color 2 is the normal 32. Color 16 is out of
    // range and leaves the text without escape codes.
    EXPECT_OPT(str_colorize("hi", 9), "\033[1;31mhi\033[0m");
    EXPECT_OPT(str_colorize("hi", 2), "\033[0;32mhi\033[0m");
    EXPECT_OPT(str_colorize("hi", 16), "hi");
    EXPECT_OPT(str_colorize(nullptr, 1), nullptr);
    // The last byte is outside ASCII and has to survive both conversions unchanged, as it may be
    // part of a multibyte character.
    char t[] = "AbC-9\xc3";
    str_to_lower(t);
    EXPECT_STREQ(t, "abc-9\xc3");
    str_to_upper(t);
    EXPECT_STREQ(t, "ABC-9\xc3");
    str_to_lower((char *)nullptr);
    std::string s = "MiXeD";
    str_to_upper(s);
    EXPECT_EQ(s, "MIXED");
    str_to_lower(s);
    EXPECT_EQ(s, "mixed");
}

// ---- tests ---------------------------------------------------------------------------------

TEST(StrIs, Table) {
    // is_int takes digits alone, without a sign. is_float needs the whole text to be a number,
    // with sign, exponent or a bare leading dot allowed. is_num is a looser shape, an optional
    // minus, digits and at most one dot after them, so "-" passes but ".5" does not. is_mac wants
    // exactly 12 upper-case hex digits, so 11 or 13 fail.
    struct Case {
        const char *in;
        int is_int, is_float, is_hex, is_hex_uc, is_mac, is_num;
    } cases[] = {
        {nullptr, 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
        {"123", 1, 1, 1, 1, 0, 1},
        {"-123", 0, 1, 0, 0, 0, 1},
        {"+1", 0, 1, 0, 0, 0, 0},
        {"1.5", 0, 1, 0, 0, 0, 1},
        {"1.", 0, 1, 0, 0, 0, 1},
        {".5", 0, 1, 0, 0, 0, 0},
        {"-.5", 0, 1, 0, 0, 0, 0},
        {"1.2.3", 0, 0, 0, 0, 0, 0},
        {"-", 0, 0, 0, 0, 0, 1},
        {"1e3", 0, 1, 1, 0, 0, 0},
        {"1.5x", 0, 0, 0, 0, 0, 0},
        {"abcdef", 0, 0, 1, 0, 0, 0},
        {"00AABBCCDDEE", 0, 0, 1, 1, 1, 0},
        {"00aabbccddee", 0, 0, 1, 0, 0, 0},
        {"00AABBCCDDE", 0, 0, 1, 1, 0, 0},
        {"00AABBCCDDEEF", 0, 0, 1, 1, 0, 0},
    };
    for (const Case &c : cases) {
        const char *name = c.in ? c.in : "NULL";
        EXPECT_EQ(str_is_int(c.in), c.is_int) << name;
        EXPECT_EQ(str_is_float(c.in), c.is_float) << name;
        EXPECT_EQ(str_is_hex(c.in), c.is_hex) << name;
        EXPECT_EQ(str_is_hex_uc(c.in), c.is_hex_uc) << name;
        EXPECT_EQ(str_is_mac(c.in), c.is_mac) << name;
        EXPECT_EQ(str_is_num(c.in), c.is_num) << name;
    }
}

TEST(StrIs, Subpath) {
    // A match must end at a path boundary: "/a/bc" starts with "/a/b", but the next character is
    // "c" and not "/". A path counts as its own subpath, and an empty base contains nothing.
    struct Case {
        const char *base, *path;
        int want;
    } cases[] = {{"/a/b", "/a/b/c", 1}, {"/a/b", "/a/bc", 0}, {"/a/b", "/a/b", 1}, {"/a/b", "/a", 0},
                 {nullptr, "/a", 0},    {"/a", nullptr, 0},   {"", "/a", 0}};
    for (const Case &c : cases) EXPECT_EQ(str_is_subpath(c.base, c.path), c.want);
}

// ---- comparisons, searches, copies ---------------------------------------------------------

TEST(StrCmp, NullSafe) {
    EXPECT_EQ(str_equal(nullptr, nullptr), 1);
    EXPECT_EQ(str_equal("a", nullptr), 0);
    EXPECT_EQ(str_equal(nullptr, "a"), 0);
    EXPECT_EQ(str_equal("a", "a"), 1);
    EXPECT_EQ(str_equal("a", "b"), 0);
    EXPECT_EQ(str_diff(nullptr, nullptr), 0);
    // Null sorts before every text and equals another null.
    EXPECT_EQ(str_diff(nullptr, "a"), -1);
    EXPECT_EQ(str_diff("a", nullptr), 1);
    // Just the sign is checked, since a comparison in the style of strcmp promises no particular
    // size.
    EXPECT_LT(str_cmp("a", "b"), 0);
    EXPECT_GT(str_cmp("b", "a"), 0);
    EXPECT_EQ(str_cmp("x", "x"), 0);
}

TEST(StrSearch, StartEndRstrStr) {
    // The searches return pointers into t itself, and the checks compare addresses, so each one
    // proves the position as well as the match.
    const char *t = "abcabc";
    EXPECT_EQ(str_start(t, "abc"), t);
    EXPECT_EQ(str_start(t, ""), t);
    EXPECT_EQ(str_start(t, "b"), nullptr);
    EXPECT_EQ(str_start(nullptr, "a"), nullptr);
    EXPECT_EQ(str_start(t, nullptr), nullptr);
    EXPECT_EQ(str_end(t, "bc"), t + 4);
    // A suffix longer than the text has to be turned down before the start is computed, as 6 - 9
    // would point ahead of the text.
    EXPECT_EQ(str_end(t, "abcabcabc"), nullptr);
    EXPECT_EQ(str_end(t, "ab"), nullptr);
    EXPECT_EQ(str_end(nullptr, "a"), nullptr);
    EXPECT_EQ(str_rstr(t, "abc"), t + 3);
    EXPECT_EQ(str_rstr(t, "c"), t + 5);
    EXPECT_EQ(str_rstr(t, "x"), nullptr);
    // The last place where an empty text matches is the terminator, at t + 6.
    EXPECT_EQ(str_rstr(t, ""), t + 6);
    EXPECT_EQ(str_rstr("ab", "abc"), nullptr);
    EXPECT_EQ(str_rstr(nullptr, "a"), nullptr);
    EXPECT_EQ(str_str(t, "ca"), t + 2);
    EXPECT_EQ(str_str(t, "x"), nullptr);
    EXPECT_EQ(str_str(nullptr, "a"), nullptr);
    EXPECT_EQ(str_str(t, nullptr), nullptr);
}

TEST(StrCopy, PrefixDupNdup) {
    // str_prefix removes the prefix in place, so the text has to be a writable array and not a
    // literal.
    char t[] = "prefix-rest";
    EXPECT_EQ(str_prefix(t, "prefix-"), 1);
    EXPECT_STREQ(t, "rest");
    EXPECT_EQ(str_prefix(t, "x"), 0);
    EXPECT_STREQ(t, "rest");
    // "rest" agrees for four characters and then ends, so this is no match and the text stays as
    // it was.
    EXPECT_EQ(str_prefix(t, "rest-longer"), 0);
    std::string s = "ab:cd";
    EXPECT_EQ(str_prefix(s, "ab:"), 1);
    EXPECT_EQ(s, "cd");
    EXPECT_EQ(str_prefix(s, "cde"), 0);
    EXPECT_EQ(s, "cd");
    EXPECT_OPT(str_dup("x"), "x");
    EXPECT_OPT(str_dup(nullptr), nullptr);
    EXPECT_EQ(str_ndup("abcdef", 3), "abc");
    EXPECT_EQ(str_ndup(nullptr, 3), "");
    EXPECT_EQ(str_ndup("abc", 0), "");
    // The count is in bytes and a zero byte does not end the copy. The expected string needs its
    // length spelled out too, or its constructor would stop after "a".
    EXPECT_EQ(str_ndup("a\0b", 3), std::string("a\0b", 3));
}

TEST(StrCopy, Unescape) {
    // Unknown escapes such as \x41 and a lone backslash at the end are kept as they are. The row
    // with two backslashes before an n needs a single pass from left to right: the pair becomes
    // one backslash and the n stays a letter, where a second pass would make a newline.
    struct Case {
        const char *in, *want;
    } cases[] = {{"a\\nb", "a\nb"},  {"\\r\\t\\b\\f", "\r\t\b\f"}, {"q\\\"q", "q\"q"}, {"back\\\\slash", "back\\slash"},
                 {"\\x41", "\\x41"}, {"end\\", "end\\"},           {"\\\\n", "\\n"},   {nullptr, nullptr}};
    for (const Case &c : cases) EXPECT_OPT(str_unescape(c.in), c.want);
}

TEST(StrCopy, Cat) {
    std::string s;
    str_cat(&s, "ab");
    // Null text adds nothing, and a null target further down is ignored, so neither leaves a trace
    // in the result.
    str_cat(&s, nullptr);
    str_cat_int(&s, -17);
    str_cat(nullptr, "x");
    EXPECT_EQ(s, "ab-17");
}

TEST(StrCopy, KeyValueArrays) {
    // keys and values are parallel arrays. "%a%" appears twice to show that the first match wins,
    // for reading and for writing.
    std::string keys[3] = {"%a%", "%b%", "%a%"};
    std::string values[3] = {"1", "2", "3"};
    EXPECT_STREQ(str_value_of_key("%b%", keys, values, 3), "2");
    EXPECT_STREQ(str_value_of_key("%a%", keys, values, 3), "1");
    EXPECT_EQ(str_value_of_key("%c%", keys, values, 3), nullptr);
    EXPECT_EQ(str_value_of_key(nullptr, keys, values, 3), nullptr);
    EXPECT_EQ(str_value_of_key("%b%", keys, values, 1), nullptr);  // count bounds the search
    EXPECT_EQ(str_set_value_of_key("%a%", "9", keys, values, 3), 1);
    EXPECT_EQ(values[0], "9");
    // The later duplicate keeps its old value, as the write stops at the first matching key.
    EXPECT_EQ(values[2], "3");
    EXPECT_EQ(str_set_value_of_key("%z%", "9", keys, values, 3), 0);
    // The elements become empty strings; the array itself belongs to the test and stays usable.
    str_free_arr(values, 3);
    EXPECT_EQ(values[0], "");
    EXPECT_EQ(values[2], "");
}

// ---- replacement ---------------------------------------------------------------------------

TEST(StrReplace, Table) {
    // The search continues behind the inserted text, so replacing "a" by "aa" in "aaa" ends at six
    // characters instead of growing forever. Matches are taken from the left without overlap:
    // "aaa" with "aa" to "b" gives "ba". A null replacement deletes, while a null or empty search
    // text changes nothing.
    struct Case {
        const char *text, *from, *to, *want;
    } cases[] = {
        {"%Y-%f-%f", "%f", "123", "%Y-123-123"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "x", "y", "abc"},
        {"abc", "b", nullptr, "ac"},
        {"abc", nullptr, "y", "abc"},
        {"abc", "", "y", "abc"},
        {"", "a", "b", ""},
        {nullptr, "a", "b", nullptr},
    };
    for (const Case &c : cases) EXPECT_OPT(str_replace(c.text, c.from, c.to), c.want);
}

TEST(StrFormat, Placeholders) {
    const char *from[] = {"%mac%"};
    const char *mac_to[] = {"AABBCCDDEEFF"};
    EXPECT_OPT(str_format("https://h/%mac%/x?m=%mac%", from, mac_to, 1), "https://h/AABBCCDDEEFF/x?m=AABBCCDDEEFF");
    // Inserted text is not searched again for the same pair.
    const char *self_to[] = {"<%mac%>"};
    EXPECT_OPT(str_format("%mac%-%mac%", from, self_to, 1), "<%mac%>-<%mac%>");
    // But it is for the later pairs, in order.
    const char *f2[] = {"%a%", "%b%", nullptr, "%c%"};
    const char *t2[] = {"[%b%]", "B", "unused", nullptr};
    // The first pair gives "[%b%] %b% %c%", the second turns both "%b%" into "B", the pair with
    // the null name is skipped, and the null value removes "%c%". The blank before it remains,
    // hence the space at the end.
    EXPECT_OPT(str_format("%a% %b% %c%", f2, t2, 4), "[B] B ");
    EXPECT_OPT(str_format(nullptr, from, mac_to, 1), nullptr);
    EXPECT_OPT(str_format("x", from, mac_to, 0), "x");
    // Growth past the original length.
    const char *tl[] = {"0123456789012345678901234567890123456789"};
    // Ten characters of template become 80.
    EXPECT_OPT(str_format("%mac%%mac%", from, tl, 1),
               "01234567890123456789012345678901234567890123456789012345678901234567890123456789");
}

TEST(StrFormat, Builder) {
    str_buf *b = str_init(0);
    str_append(b, "id=%mac%");
    const char *from[] = {"%mac%"};
    const char *to[] = {"0011"};
    EXPECT_EQ(str_format_str(b, from, to, 1), 8u);
    EXPECT_STREQ(b->text, "id=0011");
    EXPECT_EQ(b->length, 7u);
    // Seven characters and the terminator fill all eight bytes, so the append that follows has to
    // enlarge the block. It shows that the builder is still consistent after the replacement.
    EXPECT_EQ(b->capacity, 8u);
    str_append(b, "!");
    EXPECT_STREQ(b->text, "id=0011!");
    str_free(b);
}

// ---- scanning ------------------------------------------------------------------------------

TEST(StrScan, Captures) {
    std::string names[4], values[4];
    // The result is the number of captures. A name is stored with its percent signs, and a value
    // runs up to the character that follows the placeholder in the pattern, here ";".
    EXPECT_EQ(str_scan("id=42;", "id=%v%;", names, values, 4), 1);
    EXPECT_EQ(names[0], "%v%");
    EXPECT_EQ(values[0], "42");

    EXPECT_EQ(str_scan("user: bob, age:  31", "user:%name%, age:%age%", names, values, 4), 2);
    EXPECT_EQ(names[0], "%name%");
    EXPECT_EQ(values[0], "bob");
    EXPECT_EQ(names[1], "%age%");
    EXPECT_EQ(values[1], "31");  // leading blanks skipped, runs to the text's end

    // A value still open when the text ends is dropped with its name.
    EXPECT_EQ(str_scan("a=1;b=2", "a=%a%;b=%b%;", names, values, 4), 1);
    EXPECT_EQ(values[0], "1");
    EXPECT_EQ(names[1], "");

    // "*" skips up to the character after it; "?" takes one character.
    EXPECT_EQ(str_scan("GET /x/1.1", "*/%path%/?.?", names, values, 4), 1);
    EXPECT_EQ(values[0], "x");

    // Blanks after the closing "%" of the pattern are skipped.
    EXPECT_EQ(str_scan("k=v;", "k=%k%   ;", names, values, 4), 1);
    EXPECT_EQ(values[0], "v");
}

TEST(StrScan, CountsBeyondN) {
    std::string names[1], values[1];
    // The result counts all captures, but just the first n are stored, so a result above n tells
    // the caller that its arrays were too small.
    EXPECT_EQ(str_scan("1,2,3", "%a%,%b%,%c%", names, values, 1), 3);
    EXPECT_EQ(names[0], "%a%");
    EXPECT_EQ(values[0], "1");
    // With n at 0 the arrays may be null, which makes the call a pure count.
    EXPECT_EQ(str_scan("1,2,3", "%a%,%b%,%c%", nullptr, nullptr, 0), 3);
}

TEST(StrScan, NoCaptures) {
    std::string names[2] = {"old", "old"}, values[2] = {"old", "old"};
    // 0 means the text matched a pattern without captures, and -1 means it did not match, so
    // callers must not treat the two alike.
    EXPECT_EQ(str_scan("plain", "plain", names, values, 2), 0);
    EXPECT_EQ(names[0], "");  // cleared first
    EXPECT_EQ(values[1], "");
    EXPECT_EQ(str_scan("plain", "pl*n", names, values, 2), -1);  // equal texts only
    EXPECT_EQ(str_scan("abc", "abd", names, values, 2), -1);
    EXPECT_EQ(str_scan(nullptr, "a", names, values, 2), -1);
    EXPECT_EQ(str_scan("a", nullptr, names, values, 2), -1);
}

// Inputs on which a retry from the last "*" cannot move on end the walk instead of looping.
TEST(StrScan, Terminates) {
    std::string names[2], values[2];
    EXPECT_EQ(str_scan("ab\xc3\xa9z", "*z%v%", names, values, 2), -1);
    EXPECT_EQ(str_scan("aaab", "*aab", names, values, 2), -1);
    EXPECT_EQ(str_scan("xxxx", "*%v%y", names, values, 2), -1);
    std::string long_text(10000, 'a');
    // The text holds no "b", so "ab" fails at each of the 10000 positions and the retries have to
    // stop at the end of the text.
    EXPECT_EQ(str_scan(long_text.c_str(), "*ab%v%", names, values, 2), -1);
}

TEST(StrScan, Value) {
    EXPECT_OPT(str_scan_value("temp=21.5C", "temp=%t%C"), "21.5");
    // The text ends before the closing "C", so there is no value, rather than an empty one.
    EXPECT_OPT(str_scan_value("temp=", "temp=%t%C"), nullptr);
    EXPECT_OPT(str_scan_value("x", "y"), nullptr);
    EXPECT_EQ(str_scan_value_int("n=-12;", "n=%n%;"), -12);
    // A failed match gives 0, which the integer form cannot tell apart from a captured zero. Use
    // str_scan_value where that matters.
    EXPECT_EQ(str_scan_value_int("n=", "x%n%"), 0);
}

TEST(StrFastJson, IntAndStr) {
    const char *j = "{\"id\":42,\"neg\" : -7,\"s\":\"a\\\"b\",\"e\":,\"big\":99999999999,\"t\":\"x\"}";
    // Blanks around the colon are accepted, as with "neg". A missing key and a value without
    // digits both give 0, and 99999999999 is clamped to INT32_MAX instead of being cut to its low
    // bits.
    struct IntCase {
        const char *key;
        int64_t want;
    } ints[] = {{"id", 42}, {"neg", -7}, {"e", 0}, {"missing", 0}, {"big", INT32_MAX}, {"", 0}};
    for (const IntCase &c : ints) EXPECT_EQ(str_fast_json_int(j, c.key), c.want) << c.key;
    EXPECT_EQ(str_fast_json_int(nullptr, "id"), 0);
    EXPECT_EQ(str_fast_json_int(j, nullptr), 0);
    EXPECT_EQ(str_fast_json_int(j, std::string(257, 'k').c_str()), 0);
    // The text ends right after the key, so the search for the colon must stop at the terminator.
    EXPECT_EQ(str_fast_json_int("{\"id\"", "id"), 0);

    // The escaped quote does not end the value. The result is the raw four characters, which
    // str_unescape would turn into a"b.
    EXPECT_OPT(str_fast_json_str(j, "s"), "a\\\"b");  // escapes kept
    EXPECT_OPT(str_fast_json_str(j, "t"), "x");
    EXPECT_OPT(str_fast_json_str(j, "missing"), nullptr);
    // A string without its closing quote gives no value, not the part read so far.
    EXPECT_OPT(str_fast_json_str("{\"k\":\"open", "k"), nullptr);
    EXPECT_OPT(str_fast_json_str("{\"k\":1}", "k"), nullptr);
    EXPECT_OPT(str_fast_json_str("{\"k\"", "k"), nullptr);
    EXPECT_OPT(str_fast_json_str("", "k"), nullptr);
}

// ---- lists ---------------------------------------------------------------------------------

TEST(StrList, Join) {
    // The items end at the first null pointer, so each call has to finish with one, cast to const
    // char * to match the type of the items.
    EXPECT_OPT(str_list(",", "a", "b", "c", (const char *)nullptr), "a,b,c");
    EXPECT_OPT(str_list(", ", "a", (const char *)nullptr), "a");
    EXPECT_OPT(str_list(nullptr, "a", "b", (const char *)nullptr), "ab");
    // With no items at all the result is no value, not an empty text.
    EXPECT_OPT(str_list(",", (const char *)nullptr, (const char *)nullptr), nullptr);
}

TEST(StrList, CountItemIndex) {
    EXPECT_EQ(str_list_count("a,b,c", ","), 3);
    // The count is the number of separators plus one, so "a,,c," holds "a", an empty item, "c" and
    // another empty item. By the same rule an empty text is one empty item, while null has none.
    EXPECT_EQ(str_list_count("a,,c,", ","), 4);
    EXPECT_EQ(str_list_count("", ","), 1);
    EXPECT_EQ(str_list_count(nullptr, ","), 0);
    EXPECT_EQ(str_list_count("a,b", nullptr), 1);
    EXPECT_EQ(str_list_count("a::b::c", "::"), 3);

    // An empty item is a real item and comes back as "", while an index outside the list gives no
    // value. A null separator yields no item here, although str_list_count counts such a list as
    // one.
    struct ItemCase {
        const char *list, *sep;
        int index;
        const char *want;
    } items[] = {{"a,,c", ",", 1, ""},       {"a,,c", ",", 2, "c"},      {"a,,c", ",", 3, nullptr},
                 {"a,,c", ",", 0, "a"},      {"a,,c", ",", -1, nullptr}, {"a::b", "::", 1, "b"},
                 {nullptr, ",", 0, nullptr}, {"a", nullptr, 0, nullptr}};
    for (const ItemCase &c : items) EXPECT_OPT(str_list_item(c.list, c.sep, c.index), c.want);

    EXPECT_EQ(str_list_index("a,b,c", "b", ","), 1);
    EXPECT_EQ(str_list_index("a", "a", ","), 0);
    EXPECT_EQ(str_list_index("ab,b", "b", ","), 1);  // whole items only
    EXPECT_EQ(str_list_index("a,bc", "b", ","), -1);
    EXPECT_EQ(str_list_index("", "a", ","), -1);
    // An empty item or separator is never found and gives -1.
    EXPECT_EQ(str_list_index("a", "", ","), -1);
    EXPECT_EQ(str_list_index("a", "a", ""), -1);
    EXPECT_EQ(str_list_index(nullptr, "a", ","), -1);

    EXPECT_EQ(str_inlist("x,y,z", "z", ","), 1);
    EXPECT_EQ(str_inlist("x,y,z", "w", ","), 0);
    EXPECT_EQ(str_inlist("x,yy", "y", ","), 0);
    EXPECT_EQ(str_inlist(nullptr, "a", ","), 0);
    EXPECT_EQ(str_inlist("a", nullptr, ","), 0);
}

TEST(StrList, LastInt) {
    EXPECT_EQ(str_list_last_int("1.2.30", "."), 30);
    EXPECT_EQ(str_list_last_int("17", "."), 17);
    EXPECT_EQ(str_list_last_int(nullptr, "."), 0);
    EXPECT_EQ(str_list_last_int("1.2", ""), 0);
    char l[] = "4/5/6";
    // The pop takes the separator along with the number. The list goes from "4/5/6" to "4/5", then
    // "4", and the last number, with no separator before it, leaves it empty.
    EXPECT_EQ(str_list_pop_last_int(l, "/"), 6);
    EXPECT_STREQ(l, "4/5");
    EXPECT_EQ(str_list_pop_last_int(l, "/"), 5);
    EXPECT_EQ(str_list_pop_last_int(l, "/"), 4);
    EXPECT_STREQ(l, "");
    std::string s = "8/9";
    EXPECT_EQ(str_list_pop_last_int(s, "/"), 9);
    EXPECT_EQ(s, "8");
}

TEST(StrList, Pop) {
    char l[] = "a,b,c";
    EXPECT_OPT(str_list_pop_first(l, ","), "a");
    EXPECT_STREQ(l, "b,c");
    EXPECT_OPT(str_list_pop_last(l, ","), "c");
    EXPECT_STREQ(l, "b");
    EXPECT_OPT(str_list_pop_last(l, ","), "b");  // no separator: the whole list
    EXPECT_STREQ(l, "");
    // An empty list gives no value, so a loop that pops until then comes to an end.
    EXPECT_OPT(str_list_pop_last(l, ","), nullptr);
    EXPECT_OPT(str_list_pop_first(l, ","), nullptr);

    char w[] = "single";
    EXPECT_OPT(str_list_pop_first(w, ","), "single");
    EXPECT_STREQ(w, "");
    // The whole separator is removed, both colons, so none is left at the edge of the remaining
    // list.
    char m[] = "x::y::z";
    EXPECT_OPT(str_list_pop_first(m, "::"), "x");
    EXPECT_STREQ(m, "y::z");
    EXPECT_OPT(str_list_pop_last(m, "::"), "z");
    EXPECT_STREQ(m, "y");
    // Separators at the edges enclose empty items. Each pop returns "" with a value present,
    // unlike the empty list above, and "a" is left.
    char e[] = ",a,";
    EXPECT_OPT(str_list_pop_first(e, ","), "");
    EXPECT_OPT(str_list_pop_last(e, ","), "");
    EXPECT_STREQ(e, "a");
    EXPECT_OPT(str_list_pop_first((char *)nullptr, ","), nullptr);
    EXPECT_OPT(str_list_pop_first(e, ""), nullptr);
    EXPECT_OPT(str_list_pop_last(e, nullptr), nullptr);

    // The std::string overloads follow the same rules and shorten the caller's string in place.
    std::string s = "a,b,c";
    EXPECT_OPT(str_list_pop_first(s, ","), "a");
    EXPECT_EQ(s, "b,c");
    EXPECT_OPT(str_list_pop_last(s, ","), "c");
    EXPECT_EQ(s, "b");
    EXPECT_OPT(str_list_pop_first(s, ","), "b");
    EXPECT_EQ(s, "");
    EXPECT_OPT(str_list_pop_last(s, ","), nullptr);
}

// ---- trimming ------------------------------------------------------------------------------

TEST(StrTrim, Table) {
    // Blanks are the six ASCII ones, removed at both ends and kept inside. The byte \xa0 is not
    // one of them and stays, whether char is signed or not.
    struct Case {
        const char *in, *want;
    } cases[] = {{"  a b \t\r\n", "a b"}, {"\v\fx\f\v", "x"}, {"   ", ""}, {"", ""},
                 {"abc", "abc"},          {"\xa0x", "\xa0x"}};
    for (const Case &c : cases) {
        // str_trim works in place and the table holds literals, so each row is copied first, with
        // one byte more for the terminator.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        str_trim(buf.data());
        EXPECT_STREQ(buf.data(), c.want);
        std::string s = c.in;
        str_trim(s);
        EXPECT_EQ(s, c.want);
    }
    str_trim((char *)nullptr);

    // Each end is trimmed on its own for as long as the character repeats: two quotes go in front
    // and one behind, with no need for pairs.
    char q[] = "\"\"quoted\"";
    str_trim_ex(q, '"');
    EXPECT_STREQ(q, "quoted");
    char k[] = "  keep  ";
    str_trim_ex(k, 'x');
    EXPECT_STREQ(k, "  keep  ");
    // A zero character trims nothing. Taken as a match, it would also fit the terminator.
    str_trim_ex(k, '\0');
    EXPECT_STREQ(k, "  keep  ");
    std::string s = "//path//";
    str_trim_ex(s, '/');
    EXPECT_EQ(s, "path");
}

}  // namespace
