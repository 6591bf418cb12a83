// Text encodings: Base64, URL percent-coding, hex, UTF-8 check and UTF-16 conversions.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "str.h"

namespace {

// Pins the exact results of the text codecs in str.h. Most tests walk a table of inputs and
// expected outputs, and where a codec has both a buffer-writing and an allocating form, the same
// row often drives both. Expected byte strings are built from integers by bytes(), whose
// std::string result can hold NUL bytes that a C string could not. The UTF-8 automaton is tested
// by table, by splitting each text at every position, and by comparison with iconv on random
// input. The UTF-16 tests then pass the escape decoder's output through the UTF-8 check.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    // The list holds ints because a braced list of char would reject constants such as 0xFF as
    // narrowing where char is signed.
    for (int b : v) s.push_back((char)b);
    return s;
}

// ---- base64 --------------------------------------------------------------------------------

// RFC 4648 section 10 test vectors.
const struct {
    // The lengths 0 to 6 cover each remainder modulo 3: one byte left over ends in "==", two in
    // "=", none without padding.
    const char *plain, *encoded;
} rfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"foobar", "Zm9vYmFy"},
    {"fooba", "Zm9vYmE="},
};

TEST(StrBase64, EncodeRfc4648) {
    for (const auto &v : rfc4648) {
        std::optional<std::string> e = str_base64_encode(v.plain, -1);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, v.encoded);
        size_t n = strlen(v.plain);
        // The size includes the terminator: for "foobar" it is 6 * 4 / 3 + 5 = 13, while 8
        // characters and a NUL are written.
        std::vector<char> buf(str_base64_encode_size(n));
        // The returned length leaves out the NUL, which the string comparison after it relies on.
        EXPECT_EQ(str_base64_encode_buf(buf.data(), v.plain, n), strlen(v.encoded));
        EXPECT_STREQ(buf.data(), v.encoded);
    }
    EXPECT_FALSE(str_base64_encode(nullptr, 3));
}

TEST(StrBase64, DecodeRfc4648) {
    for (const auto &v : rfc4648) {
        // The empty row works in one direction only: encoding "" gives an empty string, but
        // decoding "" gives no result.
        if (!*v.plain) continue;
        // Starts at a value no row produces, so a count that was never written shows up.
        size_t count = 99;
        std::optional<std::string> d = str_base64_decode(v.encoded, -1, &count);
        ASSERT_TRUE(d) << v.encoded;
        EXPECT_EQ(*d, v.plain);
        EXPECT_EQ(count, strlen(v.plain));
    }
}

// The size formula is an upper bound in integer arithmetic, compared here with the exact need of
// four characters per started group plus the NUL. It is tightest when one byte is left over: n = 4
// gives 16 / 3 + 5 = 10 against 2 * 4 + 1 = 9.
TEST(StrBase64, EncodeSizeAlwaysFits) {
    for (size_t n = 0; n < 64; n++) {
        EXPECT_EQ(str_base64_encode_size(n), n * 4 / 3 + 5);
        EXPECT_GE(str_base64_encode_size(n), (n + 2) / 3 * 4 + 1);
    }
    // No overflow in the intermediate product on 32-bit sizes.
    size_t big = SIZE_MAX / 2;
    // If n * 4 were computed first it would wrap to SIZE_MAX - 3, and the result would be about a
    // third of the range, which is less than big.
    EXPECT_GT(str_base64_encode_size(big), big);
}

TEST(StrBase64, BinaryRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back((char)i);
    // 1, 2 and 3 give each padding form; 255 is a multiple of three and 256 leaves one byte over
    // with all byte values present.
    for (size_t n : {1u, 2u, 3u, 255u, 256u}) {
        std::string in = all.substr(0, n);
        // The length must be passed because the first byte of each input is 0, so measuring the
        // text would find it empty.
        std::optional<std::string> e = str_base64_encode(in.data(), (int64_t)in.size());
        ASSERT_TRUE(e);
        size_t count = 0;
        std::optional<std::string> d = str_base64_decode(e->c_str(), (int64_t)e->size(), &count);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, in);
        EXPECT_EQ(count, n);
    }
}

// The allocating decoder drops characters outside the alphabet, stops at the padding, and gives no
// result for an incomplete group or when nothing was decoded. "Zg==Zm9v" therefore yields only
// "f", and "Zm9vY" yields nothing although its first four characters are a full group.
TEST(StrBase64, DecodeLenient) {
    struct Case {
        const char *in, *want;  // want NULL: no result
    } cases[] = {
        {"Zm9v\nYmFy", "foobar"},         // line break ignored
        {" Zm 9v\r\nYm Fy\t", "foobar"},  // blanks ignored
        {"Zm9vY", nullptr},               // five alphabet characters
        {"Zg==Zm9v", "f"},                // anything after the padding ignored
        {"Zg=", nullptr},
        {"Z===", nullptr},  // three padding characters
        {"====", nullptr},
        {"", nullptr},
        {"!!!!", nullptr},  // no alphabet characters
        {"Zm8=", "fo"},
    };
    for (const Case &c : cases) {
        size_t count = 99;
        std::optional<std::string> d = str_base64_decode(c.in, -1, &count);
        if (c.want) {
            ASSERT_TRUE(d) << c.in;
            EXPECT_EQ(*d, c.want) << c.in;
            EXPECT_EQ(count, strlen(c.want));
        } else {
            EXPECT_FALSE(d) << c.in;
            // Failure must also reset the count to 0, not leave the caller's old value in place.
            EXPECT_EQ(count, 0u);
        }
    }
    EXPECT_FALSE(str_base64_decode(nullptr, -1, nullptr));
    // Explicit length: only that much is read.
    std::optional<std::string> d = str_base64_decode("Zm9vYmFy", 4, nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, "foo");
}

// The buffer form has no separate failure result: it returns the number of bytes decoded. The
// output is compared with memcmp because it is binary data of that length, not a C string.
TEST(StrBase64, DecodeBuf) {
    unsigned char out[16];
    EXPECT_EQ(str_base64_decode_buf(out, "Zm9vYg==", -1), 4u);
    EXPECT_EQ(memcmp(out, "foob", 4), 0);
    // Here the two forms differ: the allocating decoder refuses this text, while the buffer form
    // keeps the three bytes of the complete group.
    EXPECT_EQ(str_base64_decode_buf(out, "Zm9vY", -1), 3u);  // incomplete group left out
    // Three padding characters void the whole text, so even the complete group "Zm9v" before them
    // does not count.
    EXPECT_EQ(str_base64_decode_buf(out, "Zm9vZ===", -1), 0u);
}

TEST(StrBase64, Tables) {
    EXPECT_STREQ(str_base64_encode_table, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (int i = 0; i < 256; i++) {
        // strchr finds the terminator when asked for 0, which would give index 64, so byte 0 is
        // kept out of the search.
        const char *p = i ? strchr(str_base64_encode_table, i) : nullptr;
        // Alphabet characters map to their index, for example 'a' to 26. '=' maps to 0 just as 'A'
        // does, so the table alone cannot tell padding from data. 0x80 marks all other bytes and
        // cannot clash with an index, which stays below 64.
        unsigned char want = p ? (unsigned char)(p - str_base64_encode_table) : i == '=' ? 0 : 0x80;
        EXPECT_EQ(str_base64_decode_table[i], want) << i;
    }
}

// ---- URL -----------------------------------------------------------------------------------

TEST(StrUrl, EncodeRfc3986) {
    struct Case {
        // A std::string, because one row contains a NUL byte that has to be encoded as "%00".
        std::string in;
        const char *want;
    } cases[] = {
        {" ", "%20"},
        {"\xe9", "%e9"},
        {"~", "~"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a+b&c=d/e?f#g", "a%2bb%26c%3dd%2fe%3ff%23g"},
        {"*!'()", "%2a%21%27%28%29"},
        {std::string("\0\xff", 2), "%00%ff"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // In the worst case each byte becomes a three-character escape: the five bytes of "*!'()"
        // give 15 characters, plus the NUL.
        std::vector<char> out(3 * c.in.size() + 1);
        EXPECT_EQ(str_urlencode(out.data(), c.in.data(), (int64_t)c.in.size()), strlen(c.want));
        EXPECT_STREQ(out.data(), c.want);
        std::optional<std::string> a = str_urlencode_a(c.in.data(), (int64_t)c.in.size());
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, c.want);
    }
    EXPECT_FALSE(str_urlencode_a(nullptr, -1));
    std::optional<std::string> a = str_urlencode_a("a b", -1);
    EXPECT_EQ(*a, "a%20b");
}

TEST(StrUrl, Decode) {
    // Decoding handles percent escapes only, with hex digits in either case; '+' stays '+', and an
    // incomplete or non-hex escape is copied unchanged. A len of -1 reads up to the terminator.
    struct Case {
        const char *in;
        int64_t len;
        const char *want;
    } cases[] = {
        {"%41", -1, "A"},     {"%4", -1, "%4"},     {"a+b", -1, "a+b"},  {"%e9%C3%a9", -1, "\xe9\xc3\xa9"},
        {"%zz%", -1, "%zz%"}, {"100%", -1, "100%"}, {"%41%42", 4, "A%"},  // stops after len input bytes; an escape cut by it is copied
        {"%41", 2, "%4"},     {"", -1, ""},
    };
    for (const Case &c : cases) {
        // Decoding never lengthens the text, since an escape turns three characters into one and
        // the rest is copied, so the input's size is enough.
        std::vector<char> out(strlen(c.in) + 1);
        // With "%41%42" and len 4 the decoder sees "%41" and a lone '%', which gives "A%".
        size_t n = str_urldecode(out.data(), c.in, c.len);
        EXPECT_STREQ(out.data(), c.want) << c.in;
        EXPECT_EQ(n, strlen(c.want));
    }
    char out[4] = "xyz";
    str_urldecode(out, nullptr, -1);
    EXPECT_STREQ(out, "xyz");  // NULL text does nothing
}

TEST(StrUrl, TablesRebuiltIdentically) {
    str_url_encoder_rfc_tables_init();
    // Copied with an explicit length because the tables contain zero entries, which would end a C
    // string early. The copies also keep the first contents for comparison after the second call.
    std::string rfc(str_rfc3986, 256), html(str_html5, 256);
    str_url_encoder_rfc_tables_init();
    EXPECT_EQ(std::string(str_rfc3986, 256), rfc);
    EXPECT_EQ(std::string(str_html5, 256), html);
    EXPECT_EQ(str_rfc3986[(unsigned char)'~'], '~');
    // An entry of 0 means the byte has no literal form in that table; otherwise the entry is the
    // character to write. The two tables differ on space, '*' and '~'.
    EXPECT_EQ(str_rfc3986[(unsigned char)' '], 0);
    EXPECT_EQ(str_rfc3986[(unsigned char)'*'], 0);
    EXPECT_EQ(str_html5[(unsigned char)' '], '+');
    EXPECT_EQ(str_html5[(unsigned char)'*'], '*');
    EXPECT_EQ(str_html5[(unsigned char)'~'], 0);
    EXPECT_EQ(str_html5[(unsigned char)'z'], 'z');
}

// ---- hex -----------------------------------------------------------------------------------

TEST(StrHex, EncodeDecode) {
    std::string in = bytes({0x0A, 0xFF});
    std::optional<std::string> h = str_hexa(in.data(), 2);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, "0AFF");
    size_t count = 0;
    std::optional<std::string> b = str_hextobin("0AFF", &count);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, in);
    // The count is in bytes, not digits.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(*str_hextobin("0aff", nullptr), in);  // either case
    EXPECT_EQ(*str_hexa("AB", -1), "4142");
    // A length of zero is a valid request with an empty result; only a null pointer gives no
    // result.
    EXPECT_EQ(*str_hexa("", 0), "");
    EXPECT_FALSE(str_hexa(nullptr, 2));
    EXPECT_FALSE(str_hextobin(nullptr, &count));

    char out[8] = "unset";
    // Unlike str_hexa, this form does not take -1 as "measure the text".
    EXPECT_EQ(str_hex(out, "\x01\x02", -1), 0u);  // negative count writes nothing
    EXPECT_STREQ(out, "unset");
    EXPECT_EQ(str_hex(out, "\x01\xab", 2), 4u);
    EXPECT_STREQ(out, "01AB");
}

TEST(StrHex, ToBinBounds) {
    unsigned char out[4];
    // The filler makes bytes the call did not write visible, which is how the zeroing of the
    // unused tail is proven.
    memset(out, 0xEE, sizeof(out));
    // The text holds five pairs, but the buffer size of 4 stops the conversion after 04.
    EXPECT_EQ(str_hextobin_ex(out, 4, "0102030405", -1), 4u);  // size bounds the count
    EXPECT_EQ(bytes({1, 2, 3, 4}), std::string((char *)out, 4));
    memset(out, 0xEE, sizeof(out));
    // A length of 0 behaves like -1 here: the whole text is read, giving AB from the first pair.
    EXPECT_EQ(str_hextobin_ex(out, 4, "ABC", 0), 1u);  // odd digit ignored, rest zeroed
    EXPECT_EQ(bytes({0xAB, 0, 0, 0}), std::string((char *)out, 4));
    // Pairs are kept even when a digit is bad: "zz" becomes 00 and "1g" becomes 10, so the count
    // is still 2.
    EXPECT_EQ(str_hextobin_ex(out, 4, "zz1g", -1), 2u);  // non-digits count as 0
    EXPECT_EQ(bytes({0x00, 0x10, 0, 0}), std::string((char *)out, 4));
    // The length counts hex digits, so 2 of the 4 digits make one byte.
    EXPECT_EQ(str_hextobin_ex(out, 4, "FFFF", 2), 1u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0);
    size_t count = 7;
    std::optional<std::string> odd = str_hextobin("ABC", &count);
    EXPECT_EQ(*odd, bytes({0xAB}));
    EXPECT_EQ(count, 1u);
}

TEST(StrHex, Print) {
    // Capturing has to start before the call, as the function prints to stdout and returns nothing
    // to compare.
    testing::internal::CaptureStdout();
    str_printhex("\x0a\xff", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n0AFF\n");
}

// ---- UTF-8 check ---------------------------------------------------------------------------

TEST(StrUtf8, Check) {
    struct Case {
        std::string in;
        int bad;  // offset of the first invalid byte, -1 when valid
    } cases[] = {
        {"plain ascii", -1},
        {"", -1},
        {bytes({0xC0, 0xAF}), 0},
        {bytes({0xC1, 0x81}), 0},
        {"ok" + bytes({0xC3, 0xA9}), -1},
        {"ab" + bytes({0xC3}), 2},              // cut off by the end
        {bytes({0xC3, 0x41}), 0},               // missing continuation
        {bytes({0x80}), 0},                     // stray continuation
        {bytes({0xE0, 0xA0, 0x80}), -1},        // U+0800
        {bytes({0xE0, 0x9F, 0xBF}), 0},         // overlong
        {bytes({0xED, 0x9F, 0xBF}), -1},        // U+D7FF
        {bytes({0xED, 0xA0, 0x80}), 0},         // surrogate
        {bytes({0xEF, 0xBF, 0xBD}), -1},        // U+FFFD
        {bytes({0xEF, 0xBF, 0xBE}), 0},         // U+FFFE
        {bytes({0xEF, 0xBF, 0xBF}), 0},         // U+FFFF
        {bytes({0xF0, 0x90, 0x80, 0x80}), -1},  // U+10000
        {bytes({0xF0, 0x8F, 0xBF, 0xBF}), 0},   // overlong
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), -1},  // U+10FFFF
        {bytes({0xF4, 0x90, 0x80, 0x80}), 0},   // above U+10FFFF
        {bytes({0xF5, 0x80, 0x80, 0x80}), 0},
        {bytes({0xFF}), 0},
        {"x" + bytes({0xF0, 0x9F, 0x98}), 1},  // cut-off 4-byte sequence
    };
    for (const Case &c : cases) {
        const char *r = str_utf8_check(c.in.c_str());
        if (c.bad < 0) EXPECT_EQ(r, nullptr) << testing::PrintToString(c.in);
        else EXPECT_EQ(r, c.in.c_str() + c.bad) << testing::PrintToString(c.in);
    }
    // Null input gives the same answer as valid text, so callers cannot tell the two apart by the
    // result.
    EXPECT_EQ(str_utf8_check(nullptr), nullptr);
}

// The automaton: a text fed whole, and fed in any two pieces, ends in the same state; it
// rejects at the first byte after which no continuation can make the bytes valid.
TEST(StrUtf8, Automaton) {
    // The automaton is less strict than str_utf8_check: it accepts U+FFFE and U+FFFF, which the
    // check reports as invalid.
    const uint32_t ok = STR_UTF8_ACCEPT, no = STR_UTF8_REJECT;
    // Only a marker for the table. Rows carrying it are judged by the state being neither accept
    // nor reject, never by equality with this number.
    const uint32_t open = 2;  // any other state: inside a character
    struct Case {
        std::string in;
        uint32_t want;
        // E0 9F BF has 2 here because E0 alone could still begin a character, while C0 AF has 1
        // because C0 never can.
        size_t reject_at;  // with no: the length of the shortest prefix that is rejected
    } cases[] = {
        {"", ok, 0},
        {"plain ascii, longer than eight bytes", ok, 0},
        {bytes({0x00, 0x7F}), ok, 0},
        {"caf" + bytes({0xC3, 0xA9}), ok, 0},
        {bytes({0xE2, 0x82, 0xAC}), ok, 0},                                               // U+20AC
        {bytes({0xEF, 0xBF, 0xBE, 0xEF, 0xBF, 0xBF}), ok, 0},                             // U+FFFE, U+FFFF
        {bytes({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}), ok, 0},                 // U+10000, U+10FFFF
        {bytes({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}), ok, 0},                             // around the surrogates
        {"abcdefgh" + bytes({0xD0, 0x9F, 0xD1, 0x80, 0xD0, 0xB8}) + "ijklmnopq", ok, 0},  // Cyrillic
        {bytes({0xC3}), open, 0},
        {"x" + bytes({0xF0, 0x9F, 0x98}), open, 0},
        {bytes({0xE0, 0xA0}), open, 0},
        {bytes({0x80}), no, 1},
        {"abcdefghij" + bytes({0xBF}), no, 11},
        {bytes({0xC0, 0xAF}), no, 1},  // overlong, C0 and C1 never begin anything
        {bytes({0xC1, 0xBF}), no, 1},
        {bytes({0xE0, 0x9F, 0xBF}), no, 2},  // overlong
        {bytes({0xF0, 0x8F, 0xBF, 0xBF}), no, 2},
        {bytes({0xED, 0xA0, 0x80}), no, 2},  // surrogate
        {bytes({0xED, 0xBF, 0xBF}), no, 2},
        {bytes({0xF4, 0x90, 0x80, 0x80}), no, 2},  // above U+10FFFF
        {bytes({0xF5}), no, 1},
        {bytes({0xFF}), no, 1},
        {bytes({0xC3, 0x41}), no, 2},  // missing continuation
        {bytes({0xE2, 0x82, 0x41}), no, 3},
        {bytes({0xE2, 0x82, 0xAC, 0xAC}), no, 4},
        {bytes({0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5, 0xED, 0xA0, 0x80}) + "edited", no,
         13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        uint32_t whole = str_utf8_feed(ok, c.in.data(), c.in.size());
        if (c.want == open) {
            EXPECT_NE(whole, ok);
            EXPECT_NE(whole, no);
        } else {
            EXPECT_EQ(whole, c.want);
        }
        // Both ends are included, so an empty first piece and an empty second piece are tried too.
        for (size_t cut = 0; cut <= c.in.size(); cut++) {
            uint32_t first = str_utf8_feed(ok, c.in.data(), cut);
            EXPECT_EQ(str_utf8_feed(first, c.in.data() + cut, c.in.size() - cut), whole) << cut;
            if (c.want == no) {
                // Checks both directions: no rejection before reject_at, and no way out of the
                // reject state once it is reached.
                EXPECT_EQ(first == no, cut >= c.reject_at) << cut;
            }
            uint32_t st = ok;
            // Stepping byte by byte must match the bulk feed. The cast keeps bytes from 0x80 up
            // from turning negative where char is signed.
            for (size_t i = 0; i < cut; i++) st = str_utf8_step(st, (uint8_t)c.in[i]);
            EXPECT_EQ(st, first) << cut;
        }
    }
    // A null text leaves the state as it was, even with a nonzero length.
    EXPECT_EQ(str_utf8_feed(ok, nullptr, 5), ok);
}

// Random byte strings, drawn mostly from the bytes UTF-8 is made of, judged by the C library's
// converter to UTF-32 (iconv, independent of the library's code; its UTF-8 to UTF-8 copy lets
// longer forms through): valid when it converts them whole, inside a character when one to three
// more continuation bytes make them valid (the bytes tried cover the edges of every range a
// second byte may have), else not UTF-8.
TEST(StrUtf8, AgreesWithIconv) {
    // The target encoding comes first in iconv_open. Naming the byte order keeps a byte order mark
    // out of the output.
    iconv_t cd = iconv_open("UTF-32BE", "UTF-8");
    ASSERT_NE(cd, (iconv_t)-1);
    // 0 converted whole, else the error: EILSEQ for an invalid sequence, EINVAL for a cut one.
    auto convert = [&](std::string in) {
        // UTF-32 needs at most four bytes per input byte, reached with ASCII, so the conversion
        // cannot fail for lack of room.
        std::string out(in.size() * 4 + 4, '\0');
        char *ip = in.data(), *op = out.data();
        size_t il = in.size(), ol = out.size();
        // The descriptor is shared by all conversions, so it is put back to its initial state
        // before each one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 ? 0 : errno;
    };
    // The second byte may be A0 to BF after E0, 80 to 9F after ED, 90 to BF after F0 and 80 to 8F
    // after F4; each of these ranges contains at least one of the values.
    const unsigned char tails[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
    // A std::function, because a lambda declared with auto cannot name itself to recurse.
    std::function<bool(const std::string &, int)> completes = [&](const std::string &in, int more) {
        if (more == 0) return false;
        for (unsigned char t : tails) {
            std::string next = in + (char)t;
            int e = convert(next);
            // A tail helps if it finishes the text or leaves it merely cut short; then the search
            // goes one byte deeper. F0, for example, is completed as F0 90 80 80. With three
            // levels and six tails at most 6 + 36 + 216 = 258 conversions are tried.
            if (e == 0 || (e == EINVAL && completes(next, more - 1))) return true;
        }
        return false;
    };
    // A fixed seed gives the same strings on each run. It must not be 0, since the shifts and XORs
    // would then yield 0 forever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto rnd = [&](uint32_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return (uint32_t)(seed % n);
    };
    int valid = 0, open = 0, bad = 0;
    for (int round = 0; round < 30000; round++) {
        std::string in;
        size_t n = 1 + rnd(6);
        for (size_t i = 0; i < n; i++) {
            // Weighted towards ASCII, continuation bytes and lead bytes, because uniform bytes
            // would seldom line up into multibyte characters.
            switch (rnd(4)) {
            case 0: in += (char)rnd(0x80); break;
            case 1: in += (char)(0x80 + rnd(0x40)); break;
            case 2: in += (char)(0xC0 + rnd(0x40)); break;
            default: in += (char)rnd(256); break;
            }
        }
        SCOPED_TRACE(testing::PrintToString(in));
        uint32_t st = str_utf8_feed(STR_UTF8_ACCEPT, in.data(), in.size());
        int e = convert(in);
        if (e == 0) {
            valid++;
            ASSERT_EQ(st, STR_UTF8_ACCEPT);
        } else if (e == EINVAL && completes(in, 3)) {
            open++;
            ASSERT_NE(st, STR_UTF8_ACCEPT);
            ASSERT_NE(st, STR_UTF8_REJECT);
        } else {
            bad++;
            ASSERT_EQ(st, STR_UTF8_REJECT);
        }
    }
    iconv_close(cd);
    // The comparison is worth something only if each outcome occurs often; these floors fail if
    // the generator or the converter pushes nearly all strings into one class.
    EXPECT_GT(valid, 300);
    EXPECT_GT(open, 300);
    EXPECT_GT(bad, 300);
}

// ---- UTF-16 --------------------------------------------------------------------------------

TEST(StrUtf16, Utf8ToUnits) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"A", bytes({0x00, 0x41})},
        {bytes({0xC3, 0xA9}), bytes({0x00, 0xE9})},
        {bytes({0xE2, 0x82, 0xAC}), bytes({0x20, 0xAC})},
        {"a" + bytes({0xF0, 0x9F, 0x98, 0x80}) + "b", bytes({0, 'a', 0, 'b'})},  // 4-byte skipped
        {bytes({0x80}) + "z", bytes({0, 'z'})},                                  // stray byte
        {"q" + bytes({0xE2, 0x82}), bytes({0, 'q'})},                            // cut off
        {"", ""},
    };
    for (const Case &c : cases) {
        size_t size = 99;
        std::optional<std::string> u = str_utf8tou16(c.in.c_str(), &size);
        ASSERT_TRUE(u);
        // Units come out high byte first and without a byte order mark: E2 82 AC becomes 20 AC.
        // Characters beyond 16 bits are dropped, not written as surrogate pairs.
        EXPECT_EQ(*u, c.want) << testing::PrintToString(c.in);
        // The size is in bytes, so "A" counts as 2.
        EXPECT_EQ(size, c.want.size());
    }
    EXPECT_FALSE(str_utf8tou16(nullptr, nullptr));
}

// The values sit on both sides of each length change: 0x7F and 0x80, then 0x7FF and 0x800.
TEST(StrUtf16, UnitToUtf8) {
    struct Case {
        uint16_t unit;
        std::string want;
    } cases[] = {{0x41, "A"},
                 {0x7F, bytes({0x7F})},
                 {0x80, bytes({0xC2, 0x80})},
                 {0xE9, bytes({0xC3, 0xA9})},
                 {0x7FF, bytes({0xDF, 0xBF})},
                 {0x800, bytes({0xE0, 0xA0, 0x80})},
                 {0x20AC, bytes({0xE2, 0x82, 0xAC})},
                 {0xFFFD, bytes({0xEF, 0xBF, 0xBD})}};
    for (const Case &c : cases) {
        // Three bytes hold the longest form and leave no room for a NUL, so the result is read by
        // the returned length.
        char out[3];
        int n = str_u16tou8(out, c.unit);
        EXPECT_EQ(std::string(out, (size_t)n), c.want) << c.unit;
    }
}

// Surrogates are joined only as a high one directly followed by a low one: D83D DE00 gives 0x10000
// + 0x3D * 0x400 + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD, and malformed
// escapes are copied as text.
TEST(StrUtf16, DecodeEscapes) {
    const std::string fffd = bytes({0xEF, 0xBF, 0xBD});
    struct Case {
        const char *in;
        std::string want;
    } cases[] = {
        {"\\u00e9", bytes({0xC3, 0xA9})},
        {"caf\\u00E9!", "caf" + bytes({0xC3, 0xA9}) + "!"},
        {"\\U0041", "A"},
        {"\\u20ac", bytes({0xE2, 0x82, 0xAC})},
        {"\\ud83d\\ude00", bytes({0xF0, 0x9F, 0x98, 0x80})},  // pair joined: U+1F600
        {"\\uDBFF\\uDFFF", bytes({0xF4, 0x8F, 0xBF, 0xBF})},  // U+10FFFF
        {"\\ud83dx", fffd + "x"},                             // lone high surrogate
        {"\\ude00", fffd},                                    // lone low surrogate
        {"\\ude00\\ud83d", fffd + fffd},                      // reversed pair
        {"\\ud83d\\u0041", fffd + "A"},
        {"\\ud83d\\ud83d\\ude00", fffd + bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"\\uffff", fffd},
        {"\\u12", "\\u12"},      // too short
        {"\\u12g4", "\\u12g4"},  // not hex
        {"\\x41", "\\x41"},
        {"\\\\u0041", "\\A"},  // the second backslash is examined again
        {"end\\", "end\\"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // The input's size is enough: a six-character escape yields at most three bytes and a
        // twelve-character pair yields four.
        std::vector<char> out(strlen(c.in) + 1);
        size_t n = str_u16_decode(out.data(), c.in, -1);
        EXPECT_EQ(std::string(out.data(), n), c.want) << c.in;
        EXPECT_LE(n, strlen(c.in));
        std::optional<std::string> a = str_u16_decode_a(c.in, -1);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, c.want) << c.in;
        // str_utf8_check stops at a NUL, so it could only vouch for a whole result that contains
        // none.
        if (a->find('\0') == std::string::npos) {
            EXPECT_EQ(str_utf8_check(a->c_str()), nullptr) << c.in;
        }
    }
    EXPECT_FALSE(str_u16_decode_a(nullptr, -1));
    // The length bounds what is read: an escape cut by it is copied as it is.
    std::optional<std::string> cut = str_u16_decode_a("\\u0041\\u0042", 9);
    EXPECT_EQ(*cut, "A\\u0");
    std::optional<std::string> pair_cut = str_u16_decode_a("\\ud83d\\ude00", 11);
    // Eleven characters leave the low half one digit short, so the high half counts as unpaired
    // and becomes U+FFFD.
    EXPECT_EQ(*pair_cut, fffd + "\\ude0");
}

// Every escape of a 16-bit value, and every pair of them, decodes to valid UTF-8 (U+0000 aside,
// which stays a NUL byte).
TEST(StrUtf16, DecodeNeverProducesInvalidUtf8) {
    char in[16], out[16];
    // The counter is wider than 16 bits; a uint16_t would wrap at 0xFFFF and the loop would never
    // end.
    for (unsigned u = 1; u <= 0xFFFF; u++) {
        snprintf(in, sizeof(in), "\\u%04x", u);
        size_t n = str_u16_decode(out, in, -1);
        ASSERT_LE(n, 6u);
        ASSERT_EQ(str_utf8_check(out), nullptr) << std::hex << u;
    }
    // The values on either side of the limits of the high (D800 to DBFF) and low (DC00 to DFFF)
    // surrogates, plus two ordinary characters. Their 64 ordered pairs include joined, reversed
    // and unpaired halves.
    const unsigned probes[] = {0x41, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD};
    for (unsigned a : probes)
        for (unsigned b : probes) {
            snprintf(in, sizeof(in), "\\u%04x\\u%04x", a, b);
            str_u16_decode(out, in, -1);
            ASSERT_EQ(str_utf8_check(out), nullptr) << std::hex << a << " " << b;
        }
}

}  // namespace
