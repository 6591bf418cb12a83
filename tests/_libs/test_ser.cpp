// Binary serialization: exact bytes of the writers, round trips of every kind, containers that
// outgrow their short size fields, whole-key lookups with the cache, and readers fed truncated
// and corrupted buffers (each copied into a block of exactly its length, so the sanitizers see
// any read past it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one heap element from the library and releases it on scope exit, also when an ASSERT leaves
// the test early. Copying is deleted because two owners would free the same block.
struct Elem {
    uint8_t *p = nullptr;
    explicit Elem(uint8_t *e) : p(e) {}
    ~Elem() { ser_free(p); }
    Elem(const Elem &) = delete;
    Elem &operator=(const Elem &) = delete;
    // ser_size counts the tag, the size and count fields and the payload, so this is the whole
    // element. A null pointer gives an empty vector.
    Bytes bytes() const { return p ? Bytes(p, p + ser_size(p)) : Bytes(); }
};

// Upper-case digits with one space between bytes and none at the ends. The expected strings are
// compared literally, so they must keep this form.
std::string hex(const Bytes &b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

Bytes unhex(const std::string &s) {
    Bytes b;
    // The test on i + 1 guarantees two characters for substr, so a single digit left at the end is
    // dropped. An empty string gives no bytes.
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return b;
}

// A heap copy of exactly the bytes given (nothing readable behind it).
struct Exact {
    std::unique_ptr<uint8_t[]> buf;
    size_t n;
    // Empty input still allocates one byte, but n stays 0, and n is what the readers are told. The
    // copy is skipped then because data() of an empty vector may be null.
    explicit Exact(const Bytes &b) : buf(new uint8_t[b.empty() ? 1 : b.size()]), n(b.size()) {
        if (n) memcpy(buf.get(), b.data(), n);
    }
    const uint8_t *p() const { return buf.get(); }
};

TEST(Ser, WritersGiveTheseBytes) {
    // One writer call and the full element expected from it. make returns a new block that the
    // caller must free.
    struct Case {
        const char *what;
        std::function<uint8_t *()> make;
        const char *bytes;
    };
    const std::string s127(127, 'x');
    // The high digit of a number's tag gives its width (2, 4, 6, 8 for one, two, four, eight
    // bytes), and the low digit is 0 for unsigned, 1 for signed, 2 for floating point. ser_int
    // takes the narrowest form, using signed tags for negatives and for all eight-byte values. The
    // negative range of each width stops one short of the minimum: -127 is 21 81, but -128 already
    // takes two bytes, 41 FF 80.
    const Case cases[] = {
        {"int 0", [] { return ser_int(0); }, "20 00"},
        {"int 255", [] { return ser_int(255); }, "20 FF"},
        {"int 256", [] { return ser_int(256); }, "40 01 00"},
        {"int 65535", [] { return ser_int(65535); }, "40 FF FF"},
        {"int 65536", [] { return ser_int(65536); }, "60 00 01 00 00"},
        {"int 4294967295", [] { return ser_int(4294967295LL); }, "60 FF FF FF FF"},
        {"int 4294967296", [] { return ser_int(4294967296LL); }, "81 00 00 00 01 00 00 00 00"},
        {"int -1", [] { return ser_int(-1); }, "21 FF"},
        {"int -127", [] { return ser_int(-127); }, "21 81"},
        {"int -128", [] { return ser_int(-128); }, "41 FF 80"},
        {"int -32767", [] { return ser_int(-32767); }, "41 80 01"},
        {"int -32768", [] { return ser_int(-32768); }, "61 FF FF 80 00"},
        {"int -2147483647", [] { return ser_int(-2147483647LL); }, "61 80 00 00 01"},
        {"int -2147483648", [] { return ser_int(-2147483647LL - 1); }, "81 FF FF FF FF 80 00 00 00"},
        {"int min", [] { return ser_int(INT64_MIN); }, "81 80 00 00 00 00 00 00 00"},
        {"null", [] { return ser_null(); }, "00"},
        {"false", [] { return ser_bool(0); }, "00"},
        {"true", [] { return ser_bool(1); }, "01"},
        {"true from 2", [] { return ser_bool(2); }, "01"},
        {"true from -1", [] { return ser_bool(-1); }, "01"},
        {"uint8", [] { return ser_uint8(0xAB); }, "20 AB"},
        {"int8", [] { return ser_int8(-2); }, "21 FE"},
        {"uint16", [] { return ser_uint16(0x1234); }, "40 12 34"},
        {"int16", [] { return ser_int16(-2); }, "41 FF FE"},
        {"uint32", [] { return ser_uint32(0x01020304); }, "60 01 02 03 04"},
        {"int32", [] { return ser_int32(-2); }, "61 FF FF FF FE"},
        {"uint64", [] { return ser_uint64(0x0102030405060708ULL); }, "80 01 02 03 04 05 06 07 08"},
        {"int64", [] { return ser_int64(-2); }, "81 FF FF FF FF FF FF FF FE"},
        {"float 1.5", [] { return ser_flt(1.5f); }, "62 3F C0 00 00"},
        {"double 1.5", [] { return ser_dbl(1.5); }, "82 3F F8 00 00 00 00 00 00"},
        {"str abc", [] { return ser_str("abc"); }, "A0 04 61 62 63 00"},
        {"str NULL", [] { return ser_str(nullptr); }, "A0 00"},
        {"str empty", [] { return ser_str(""); }, "A0 01 00"},
        {"blob", [] { return ser_blob("\x01\x02", 2); }, "C0 02 01 02"},
        {"blob NULL", [] { return ser_blob(nullptr, 5); }, "C0 00"},
        {"object", [] { return ser_object(); }, "E2 00 00"},
        {"array", [] { return ser_array(); }, "E0 00 00"},
        {"object k:7",
         [] {
             // Appends take the address of the pointer, since growing the block can move it. The
             // key is stored as a string element with its NUL (A0 02 6B 00, four bytes) and the
             // value adds two, giving the size 6. The count byte that follows is not part of that
             // size.
             uint8_t *o = ser_object();
             ser_object_uint8(&o, "k", 7);
             return o;
         },
         "E2 06 01 A0 02 6B 00 20 07"},
        {"array of int and str",
         [] {
             // The elements take 2, 4 and 4 bytes, so the size is 0A and the count 3. The sized
             // string is stored without a NUL: "bc" has size 2, while "a" also has size 2 because
             // its NUL is counted.
             uint8_t *a = ser_array();
             ser_array_int(&a, -1);
             ser_array_str(&a, "a");
             ser_array_strsz(&a, "bc", 2);
             return a;
         },
         "E0 0A 03 21 FF A0 02 61 00 A0 02 62 63"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Elem e(c.make());
        // Must stop the test here, because the lines below read the tag through the pointer and
        // take the first byte of the vector.
        ASSERT_NE(e.p, nullptr);
        EXPECT_EQ(hex(e.bytes()), c.bytes);
        EXPECT_EQ(ser_type(e.p), e.bytes()[0]);
    }
    // A string of 127 characters has the size 128: a four-byte size field.
    Elem s(ser_str(s127.c_str()));
    // The one-byte size field holds at most 127, as its top bit marks the long form. Here the
    // field is 80 00 00 80: the flag in the top bit and 128 in the rest, stored big-endian.
    Bytes b = s.bytes();
    ASSERT_EQ(b.size(), 1u + 4u + 128u);
    EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 5)), "A0 80 00 00 80");
    EXPECT_EQ(des_str(s.p, b.size()), s127);
}

TEST(Ser, ReadersOfSingleElements) {
    // The input as hex text, and a predicate that gets the pointer and the exact length. One
    // predicate may call several readers to show that only the matching one accepts the element.
    struct Case {
        const char *bytes;
        std::function<bool(const uint8_t *, size_t)> check;
    };
    // A reader that refuses its input returns 0 or null, so a refused number looks the same as a
    // stored zero. Long size and count fields are accepted for small values too: A0 80 00 00 01 00
    // is a string of size 1. A field cut short, as in A0 80 00 00, is refused.
    const Case cases[] = {
        {"62 3F C0 00 00", [](const uint8_t *p, size_t n) { return des_flt(p, n) == 1.5f; }},
        {"82 3F F8 00 00 00 00 00 00", [](const uint8_t *p, size_t n) { return des_dbl(p, n) == 1.5; }},
        // The tag must match exactly.
        {"41 01 02", [](const uint8_t *p, size_t n) { return des_uint16(p, n) == 0 && des_int16(p, n) == 0x0102; }},
        {"40 FF FE", [](const uint8_t *p, size_t n) { return des_uint16(p, n) == 0xFFFE && des_int16(p, n) == 0; }},
        {"21 FE", [](const uint8_t *p, size_t n) { return des_int8(p, n) == -2 && des_uint8(p, n) == 0; }},
        {"60 FF FF FF FF", [](const uint8_t *p, size_t n) { return des_uint32(p, n) == 0xFFFFFFFFu; }},
        {"80 FF FF FF FF FF FF FF FE",
         [](const uint8_t *p, size_t n) { return des_uint64(p, n) == 0xFFFFFFFFFFFFFFFEull && des_int64(p, n) == 0; }},
        {"81 80 00 00 00 00 00 00 00", [](const uint8_t *p, size_t n) { return des_int64(p, n) == INT64_MIN; }},
        {"01", [](const uint8_t *p, size_t n) { return des_bool(p, n) == 1; }},
        {"00", [](const uint8_t *p, size_t n) { return des_bool(p, n) == 0; }},
        {"20 01", [](const uint8_t *p, size_t n) { return des_bool(p, n) == 0; }},
        {"A0 00", [](const uint8_t *p, size_t n) { return des_str(p, n) == nullptr; }},
        {"A0 04 61 62 63 00", [](const uint8_t *p, size_t n) { return std::string(des_str(p, n)) == "abc"; }},
        // No NUL inside the element: no text, but the sized reader gives the bytes.
        {"A0 03 61 62 63 00",
         [](const uint8_t *p, size_t n) {
             // The preset 9 shows that the reader really writes the size. The buffer has a 00
             // right after the three payload bytes, so a search for the terminator that ran past
             // the element would wrongly succeed.
             size_t sz = 9;
             const char *t = des_strsz(p, n, &sz);
             return des_str(p, n) == nullptr && t && sz == 3 && memcmp(t, "abc", 3) == 0;
         }},
        {"C0 03 01 02 03",
         [](const uint8_t *p, size_t n) {
             size_t sz = 0;
             const uint8_t *b = des_blob(p, n, &sz);
             return b && sz == 3 && b[2] == 3 && des_str(p, n) == nullptr;
         }},
        {"C0 00",
         [](const uint8_t *p, size_t n) {
             // An empty blob gives null, and the size must still be overwritten with 0.
             size_t sz = 9;
             return des_blob(p, n, &sz) == nullptr && sz == 0;
         }},
        // Short forms of the fixed kinds and of size fields.
        {"40 01", [](const uint8_t *p, size_t n) { return des_uint16(p, n) == 0; }},
        {"A0 80 00 00", [](const uint8_t *p, size_t n) { return des_strsz(p, n, nullptr) == nullptr; }},
        {"A0 80 00 00 01 00", [](const uint8_t *p, size_t n) { return des_str(p, n) && *des_str(p, n) == 0; }},
        {"E2 80 00 00 00", [](const uint8_t *p, size_t n) { return des_object(p, n) == nullptr; }},
        {"E2 80 00 00 00 00", [](const uint8_t *p, size_t n) { return des_object(p, n) == p; }},
        {"E0 00 80 00 00", [](const uint8_t *p, size_t n) { return des_array(p, n) == nullptr; }},
        {"E0 00 80 00 00 05", [](const uint8_t *p, size_t n) { return des_array(p, n) == p; }},
        // A size beyond the bytes available.
        {"E2 FF FF FF FF 00", [](const uint8_t *p, size_t n) { return des_object(p, n) == nullptr; }},
        {"A0 05 61 62", [](const uint8_t *p, size_t n) { return des_str(p, n) == nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        Exact e(unhex(c.bytes));
        EXPECT_TRUE(c.check(e.p(), e.n));
    }
    // A null pointer is refused even with a nonzero length. The last check is the reverse case:
    // the byte is a valid true, so the result 0 can only come from the length.
    EXPECT_EQ(des_uint8(nullptr, 5), 0);
    EXPECT_EQ(des_bool(nullptr, 1), 0);
    const uint8_t one = 0x01;
    EXPECT_EQ(des_bool(&one, 0), 0);
}

// One member or element of every kind, read back by key, by index and by iteration.
TEST(Ser, RoundTripOfEveryKind) {
    // With its NUL this is 301 bytes, so the member needs a four-byte size field and pushes the
    // object's own size past 127 as well.
    const std::string long_text(300, 'q');
    // These two are built on their own and then copied into the object, so they stay owned by the
    // test and are freed separately below.
    uint8_t *inner = ser_object();
    ser_object_str(&inner, "n", "nested");
    uint8_t *list = ser_array();
    ser_array_int(&list, 70000);
    ser_array_bool(&list, 5);

    uint8_t *o = ser_object();
    ASSERT_NE(ser_object_str(&o, "str", "text"), nullptr);
    ser_object_str(&o, "long", long_text.c_str());
    // The first byte is zero, so the stored length must come from the argument and not from a
    // search for a terminator.
    ser_object_blob(&o, "blob", "\x00\x01\x02", 3);
    ser_object_dbl(&o, "dbl", -2.25);
    ser_object_flt(&o, "flt", 0.5f);
    ser_object_int64(&o, "i64", INT64_MIN);
    ser_object_int32(&o, "i32", INT32_MIN);
    ser_object_int16(&o, "i16", INT16_MIN);
    ser_object_int8(&o, "i8", INT8_MIN);
    ser_object_uint64(&o, "u64", UINT64_MAX);
    ser_object_uint32(&o, "u32", UINT32_MAX);
    ser_object_uint16(&o, "u16", UINT16_MAX);
    ser_object_uint8(&o, "u8", UINT8_MAX);
    ser_object_null(&o, "null");
    ser_object_bool(&o, "bool", 7);
    // ser_object_int picks the width from the value: -300 needs two bytes and gets the signed
    // two-byte tag, so it is des_object_int16 that can read it below.
    ser_object_int(&o, "int", -300);
    // The returned pointer refers to the copy inside the object. It is compared at once because
    // the next append may move the block and leave it dangling.
    const uint8_t *copy = ser_object_object(&o, "obj", inner);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Bytes(copy, copy + ser_size(copy)), Bytes(inner, inner + ser_size(inner)));
    ser_object_array(&o, "arr", list);
    // Takes ownership only after the last append. The holder keeps the pointer by value, so a
    // later append that moved the block would leave it with a freed address.
    Elem holder(o);
    const size_t n = ser_size(o);
    ASSERT_EQ(des_object(o, n), o);
    EXPECT_EQ(ser_count(o), 18u);

    EXPECT_STREQ(des_object_str(o, n, "str"), "text");
    EXPECT_EQ(des_object_str(o, n, "long"), long_text);
    size_t bs = 0;
    const uint8_t *b = des_object_blob(o, n, "blob", &bs);
    ASSERT_EQ(bs, 3u);
    EXPECT_EQ(memcmp(b, "\x00\x01\x02", 3), 0);
    EXPECT_EQ(des_object_dbl(o, n, "dbl"), -2.25);
    EXPECT_EQ(des_object_flt(o, n, "flt"), 0.5f);
    EXPECT_EQ(des_object_int64(o, n, "i64"), INT64_MIN);
    EXPECT_EQ(des_object_int32(o, n, "i32"), INT32_MIN);
    EXPECT_EQ(des_object_int16(o, n, "i16"), INT16_MIN);
    EXPECT_EQ(des_object_int8(o, n, "i8"), INT8_MIN);
    EXPECT_EQ(des_object_uint64(o, n, "u64"), UINT64_MAX);
    EXPECT_EQ(des_object_uint32(o, n, "u32"), UINT32_MAX);
    EXPECT_EQ(des_object_uint16(o, n, "u16"), UINT16_MAX);
    EXPECT_EQ(des_object_uint8(o, n, "u8"), UINT8_MAX);
    // des_object_object returns the element whatever its kind, so a stored null is a real pointer
    // with the tag SER_NULL, while a missing key gives a null pointer.
    const uint8_t *nul = des_object_object(o, n, "null");
    ASSERT_NE(nul, nullptr);
    EXPECT_EQ(ser_type(nul), SER_NULL);
    EXPECT_EQ(des_object_bool(o, n, "bool"), 1);
    EXPECT_EQ(des_object_int16(o, n, "int"), -300);
    const uint8_t *obj = des_object_object(o, n, "obj");
    EXPECT_STREQ(des_object_str(obj, ser_size(obj), "n"), "nested");
    const uint8_t *arr = des_object_object(o, n, "arr");
    ASSERT_NE(arr, nullptr);
    // 70000 is above 65535, so ser_array_int stored it as an unsigned four-byte number. The second
    // element was written as 5 and reads back as 1.
    EXPECT_EQ(des_array_uint32(arr, ser_size(arr), 0), 70000u);
    EXPECT_EQ(des_array_bool(arr, ser_size(arr), 1), 1);
    EXPECT_EQ(des_array_object(arr, ser_size(arr), 2), nullptr);
    EXPECT_EQ(des_object_object(o, n, "missing"), nullptr);
    EXPECT_EQ(des_object_object(o, n, nullptr), nullptr);

    // Iteration gives the members in order with their keys.
    std::vector<std::string> keys;
    // The cursor must start at 0 and belongs to the iteration from then on. Each call returns the
    // next value and sets the key, and null ends the loop.
    size_t cursor = 0;
    const char *key = nullptr;
    while (des_object_iter(o, n, &cursor, &key)) keys.push_back(key ? key : "(null)");
    ASSERT_EQ(keys.size(), 18u);
    EXPECT_EQ(keys.front(), "str");
    EXPECT_EQ(keys.back(), "arr");
    // Static, so that a lambda without captures can change it. It is set to 0 separately because a
    // static is initialized only once, even if the test runs again in the same process.
    static int seen;
    seen = 0;
    EXPECT_EQ(
        des_enum_object(o, n, [](const char *k, const uint8_t *) { return strcmp(k, "u8") == 0 ? 42 : (seen++, 0); }),
        42);
    // Enumeration stops at the first nonzero result from the callback and returns it. Twelve
    // members come before "u8"; going on to the end would have counted 17.
    EXPECT_EQ(seen, 12);

    ser_free(inner);
    ser_free(list);

    uint8_t *a = ser_array();
    ser_array_str(&a, "s");
    ser_array_strsz(&a, "xyz", 3);
    ser_array_blob(&a, "\xff", 1);
    ser_array_dbl(&a, 1e300);
    ser_array_flt(&a, -3.5f);
    ser_array_int64(&a, -5);
    ser_array_int32(&a, -6);
    ser_array_int16(&a, -7);
    ser_array_int8(&a, -8);
    ser_array_uint64(&a, 9);
    ser_array_uint32(&a, 10);
    ser_array_uint16(&a, 11);
    ser_array_uint8(&a, 12);
    // 2 to the 40th does not fit four bytes, so it is stored as a signed eight-byte number and
    // read back with des_array_int64.
    ser_array_int(&a, 1LL << 40);
    ser_array_bool(&a, 0);
    ser_array_null(&a);
    uint8_t *sub = ser_array();
    ser_array_uint8(&sub, 1);
    ser_array_array(&a, sub);
    // Copies the whole object, which holder goes on owning. The copy is reached below as element
    // 17.
    ser_array_object(&a, holder.p);
    ser_free(sub);
    Elem ah(a);
    const size_t an = ser_size(a);
    ASSERT_EQ(des_array(a, an), a);
    EXPECT_EQ(ser_count(a), 18u);
    EXPECT_STREQ(des_array_str(a, an, 0), "s");
    size_t sz = 0;
    const char *t = des_array_strsz(a, an, 1, &sz);
    ASSERT_EQ(sz, 3u);
    EXPECT_EQ(std::string(t, 3), "xyz");
    // The same element that the sized reader returned: without a NUL inside it, the text reader
    // must refuse it.
    EXPECT_EQ(des_array_str(a, an, 1), nullptr);
    EXPECT_EQ(des_array_blob(a, an, 2, &sz)[0], 0xff);
    EXPECT_EQ(des_array_dbl(a, an, 3), 1e300);
    EXPECT_EQ(des_array_flt(a, an, 4), -3.5f);
    EXPECT_EQ(des_array_int64(a, an, 5), -5);
    EXPECT_EQ(des_array_int32(a, an, 6), -6);
    EXPECT_EQ(des_array_int16(a, an, 7), -7);
    EXPECT_EQ(des_array_int8(a, an, 8), -8);
    EXPECT_EQ(des_array_uint64(a, an, 9), 9u);
    EXPECT_EQ(des_array_uint32(a, an, 10), 10u);
    EXPECT_EQ(des_array_uint16(a, an, 11), 11u);
    EXPECT_EQ(des_array_uint8(a, an, 12), 12u);
    EXPECT_EQ(des_array_int64(a, an, 13), 1LL << 40);
    EXPECT_EQ(des_array_bool(a, an, 14), 0);
    EXPECT_EQ(ser_type(des_array_object(a, an, 15)), SER_NULL);
    const uint8_t *inner_arr = des_array_object(a, an, 16);
    EXPECT_EQ(des_array_uint8(inner_arr, ser_size(inner_arr), 0), 1u);
    const uint8_t *inner_obj = des_array_object(a, an, 17);
    EXPECT_STREQ(des_object_str(inner_obj, ser_size(inner_obj), "str"), "text");
    // Backwards and repeated indexes (the cache restarts from the front).
    EXPECT_EQ(des_array_uint8(a, an, 12), 12u);
    EXPECT_EQ(des_array_int8(a, an, 8), -8);
    EXPECT_STREQ(des_array_str(a, an, 0), "s");
    EXPECT_EQ(des_array_object(a, an, 18), nullptr);
    size_t cur = 0;
    int count = 0;
    while (des_array_iter(a, an, &cur)) count++;
    EXPECT_EQ(count, 18);
    EXPECT_EQ(
        des_enum_array(a, an, [](uint32_t i, const uint8_t *e) { return i == 16 && ser_type(e) == SER_ARRAY ? 7 : 0; }),
        7);
}

TEST(Ser, KeysMatchWhole) {
    // "idx" is stored before "id", so a comparison by prefix would find the wrong member first.
    // "i" and "idxx" test a key that is too short and one that is too long, and the empty string
    // is a key like the others.
    uint8_t *o = ser_object();
    ser_object_uint8(&o, "idx", 1);
    ser_object_uint8(&o, "id", 2);
    ser_object_uint8(&o, "", 3);
    Elem h(o);
    const size_t n = ser_size(o);
    des_object(o, n);
    EXPECT_EQ(des_object_uint8(o, n, "id"), 2);
    EXPECT_EQ(des_object_uint8(o, n, "idx"), 1);
    EXPECT_EQ(des_object_object(o, n, "i"), nullptr);
    EXPECT_EQ(des_object_object(o, n, "idxx"), nullptr);
    EXPECT_EQ(des_object_uint8(o, n, ""), 3);
    // "id" lies before the member just found, so the lookup has to go round to the front again.
    EXPECT_EQ(des_object_uint8(o, n, "id"), 2);
}

TEST(Ser, LongKeyAndContainersPastTheShortFields) {
    // With its NUL the key has the size 128 and needs a four-byte size field of its own. The
    // payload is 6 bytes for "a", 133 for this key and 4 for its value, 143 in all, so the
    // object's size field is long too.
    const std::string key(127, 'k');
    uint8_t *o = ser_object();
    ser_object_uint8(&o, "a", 1);
    ASSERT_NE(ser_object_str(&o, key.c_str(), "v"), nullptr);
    Elem h(o);
    const size_t n = ser_size(o);
    // Header: tag, four-byte size, one-byte count.
    EXPECT_EQ(ser_size_header(o), 6u);
    EXPECT_EQ(o[1] & 0x80, 0x80);
    EXPECT_STREQ(des_object_str(o, n, key.c_str()), "v");
    EXPECT_EQ(des_object_uint8(o, n, "a"), 1);
    size_t cursor = 0;
    const char *k = nullptr;
    // The first step returns "a" and is passed over. The second must step over a key with the long
    // size field and return its text.
    des_object_iter(o, n, &cursor, &k);
    des_object_iter(o, n, &cursor, &k);
    EXPECT_EQ(k, key);

    // An array whose payload passes 127 bytes: the elements move by 3 bytes and stay readable;
    // past 127 elements the count field grows too.
    uint8_t *a = ser_array();
    Bytes before;
    for (int i = 0; i < 200; i++) {
        ASSERT_NE(ser_array_int(&a, i), nullptr);
        // The next element raises the payload from 126 to 128 and turns the header from 3 bytes
        // into 6. The snapshot keeps the bytes from just before that move.
        if (i == 62) before.assign(a, a + ser_size(a));  // 63 two-byte elements: 126 bytes
    }
    Elem ah(a);
    EXPECT_EQ(before.size(), 3u + 126u);
    // One byte of tag, four of size and four of count. The numbers 0 to 199 each take two bytes,
    // so the payload is 400.
    EXPECT_EQ(ser_size_header(a), 9u);
    EXPECT_EQ(ser_count(a), 200u);
    EXPECT_EQ(ser_size_get(a), 200u * 2u);
    // Starts at 9 in the grown array and at 3 in the snapshot: the headers differ, but the
    // elements behind them must be the same bytes.
    EXPECT_EQ(Bytes(a + 9, a + 9 + 126), Bytes(before.begin() + 3, before.end()));
    for (uint32_t i = 0; i < 200; i++) ASSERT_EQ(des_array_uint8(a, ser_size(a), i), i);
    // The index is tested before it is decremented, so the unsigned loop visits 199 down to 0 and
    // ends. Each index lies before the one just read, which keeps the cache from simply moving on.
    for (uint32_t i = 200; i-- > 0;) ASSERT_EQ(des_array_uint8(a, ser_size(a), i), i);
}

// The cache of an object stays right when the object grows its header or moves.
TEST(Ser, LookupCacheAcrossAppends) {
    uint8_t *o = ser_object();
    ser_object_uint8(&o, "a", 1);
    ser_object_uint8(&o, "b", 2);
    // This lookup fills the cache, so the appends below happen while it refers to this object.
    EXPECT_EQ(des_object_uint8(o, ser_size(o), "a"), 1);
    EXPECT_EQ(ser_last_object_pointer, o);
    // Enough members to pass 127 bytes and several blocks: the header grows, the block moves.
    for (int i = 0; i < 100; i++) ser_object_int(&o, ("m" + std::to_string(i)).c_str(), i);
    // The size field is now long, but 102 members still fit the one-byte count: 1 + 4 + 1.
    EXPECT_EQ(ser_size_header(o), 6u);
    EXPECT_EQ(des_object_uint8(o, ser_size(o), "b"), 2);
    EXPECT_EQ(des_object_uint8(o, ser_size(o), "m99"), 99);
    EXPECT_EQ(des_object_uint8(o, ser_size(o), "a"), 1);  // behind the cache: found on the wrap
    EXPECT_EQ(des_object_uint8(o, ser_size(o), "m50"), 50);
    // Appended while the cache stands at "m50". The new member must be found, and then "m51",
    // which lies before it.
    ser_object_uint8(&o, "z", 26);
    EXPECT_EQ(des_object_uint8(o, ser_size(o), "z"), 26);
    EXPECT_EQ(des_object_uint8(o, ser_size(o), "m51"), 51);
    EXPECT_EQ(des_object_object(o, ser_size(o), "none"), nullptr);
    // A copy of the container into itself is taken before the block moves.
    const Bytes whole(o, o + ser_size(o));
    // Source and target are the same block, so the old size and contents must be fixed before the
    // append changes them. The snapshot shows that the copy does not contain itself.
    const uint8_t *self = ser_object_object(&o, "self", o);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(Bytes(self, self + ser_size(self)), whole);
    EXPECT_EQ(des_object_uint8(self, ser_size(self), "m3"), 3);
    // A string taken from the object itself.
    const char *b_text = nullptr;
    ser_object_str(&o, "s", "from inside");
    b_text = des_object_str(o, ser_size(o), "s");
    // b_text points into the block this append may move, so the text must be read before the old
    // block goes. b_text may dangle afterwards and is not used again.
    ASSERT_NE(ser_object_str(&o, "s2", b_text), nullptr);
    EXPECT_STREQ(des_object_str(o, ser_size(o), "s2"), "from inside");
    ser_free(o);
    // Freeing the cached object clears the cache. Otherwise a new object at the same address could
    // be searched with the old position.
    EXPECT_EQ(ser_last_object_pointer, nullptr);
}

TEST(Ser, AppendsThatAreRefused) {
    // A string is not a container, so both kinds of append return null, and the element keeps its
    // bytes.
    uint8_t *s = ser_str("x");
    EXPECT_EQ(ser_object_uint8(&s, "k", 1), nullptr);
    EXPECT_EQ(ser_array_uint8(&s, 1), nullptr);
    EXPECT_EQ(hex(Bytes(s, s + ser_size(s))), "A0 02 78 00");
    ser_free(s);
    uint8_t *o = ser_object();
    // Four more refusals: a null key, an array append to an object, a null container and a null
    // element to copy.
    EXPECT_EQ(ser_object_uint8(&o, nullptr, 1), nullptr);
    EXPECT_EQ(ser_array_uint8(&o, 1), nullptr);
    uint8_t *none = nullptr;
    EXPECT_EQ(ser_object_uint8(&none, "k", 1), nullptr);
    EXPECT_EQ(ser_object_object(&o, "k", nullptr), nullptr);
    // The general form takes only a whole valid element as a container copy.
    const uint8_t bad[] = {0xE2, 0x05, 0x00};
    EXPECT_EQ(ser_object_set(&o, "k", SER_OBJECT, bad, sizeof bad), nullptr);
    EXPECT_EQ(ser_new(SER_ARRAY, bad, sizeof bad), nullptr);
    // Still the empty object: a refused append leaves neither a key nor a changed size or count
    // behind.
    EXPECT_EQ(hex(Bytes(o, o + ser_size(o))), "E2 00 00");
    ser_free(o);
}

TEST(Ser, BufferHelpers) {
    uint8_t b[8];
    ser_buf_uint64(b, 0xFEDCBA9876543210ull);
    EXPECT_EQ(hex(Bytes(b, b + 8)), "FE DC BA 98 76 54 32 10");
    EXPECT_EQ(des_buf_uint64(b), 0xFEDCBA9876543210ull);
    EXPECT_EQ(des_buf_int64(b), (int64_t)0xFEDCBA9876543210ull);
    // Only the low 48 bits are written, so the leading FFFF is dropped.
    ser_buf_uint48(b, 0xFFFF123456789ABCull);
    EXPECT_EQ(hex(Bytes(b, b + 6)), "12 34 56 78 9A BC");
    EXPECT_EQ(des_buf_uint48(b), 0x123456789ABCull);
    // The six bytes are the same for both readers. The signed one must extend bit 47 to get -5,
    // and the unsigned one returns 0xFFFFFFFFFFFB.
    ser_buf_int48(b, -5);
    EXPECT_EQ(hex(Bytes(b, b + 6)), "FF FF FF FF FF FB");
    EXPECT_EQ(des_buf_int48(b), -5);
    EXPECT_EQ(des_buf_uint48(b), 0xFFFFFFFFFFFBull);
    ser_buf_int32(b, -2);
    EXPECT_EQ(des_buf_uint32(b), 0xFFFFFFFEu);
    EXPECT_EQ(des_buf_int32(b), -2);
    ser_buf_int16(b, -3);
    EXPECT_EQ(des_buf_int16(b), -3);
    ser_buf_int8(b, -4);
    EXPECT_EQ(des_buf_int8(b), -4);
    EXPECT_EQ(des_buf_uint8(b), 0xFC);
    ser_buf_flt(b, 1.5f);
    EXPECT_EQ(hex(Bytes(b, b + 4)), "3F C0 00 00");
    EXPECT_EQ(des_buf_flt(b), 1.5f);
    // Negative zero compares equal to zero, so the sign is checked in the bytes and with signbit.
    ser_buf_dbl(b, -0.0);
    EXPECT_EQ(hex(Bytes(b, b + 8)), "80 00 00 00 00 00 00 00");
    EXPECT_TRUE(std::signbit(des_buf_dbl(b)));
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dst[8] = {0};
    ser_copy_16(dst, src);
    EXPECT_EQ(hex(Bytes(dst, dst + 2)), "02 01");
    ser_copy_32(dst, src);
    EXPECT_EQ(hex(Bytes(dst, dst + 4)), "04 03 02 01");
    ser_copy_64(dst, src);
    EXPECT_EQ(hex(Bytes(dst, dst + 8)), "08 07 06 05 04 03 02 01");
    // Source and target are the same, so the eight bytes must be loaded before the first is
    // stored. Reversing 08 to 01 in place restores 01 to 08.
    ser_copy_64(dst, dst);
    EXPECT_EQ(hex(Bytes(dst, dst + 8)), "01 02 03 04 05 06 07 08");
}

// Every reader on a buffer of n bytes, whatever it holds; touches what comes back.
size_t read_everything(const uint8_t *p, size_t n) {
    size_t touched = 0;
    auto touch = [&](const uint8_t *e) {
        if (e) touched += ser_type(e);
    };
    des_object(p, n);
    des_array(p, n);
    // The member names of sample_object, then a key it does not have and the empty key.
    for (const char *k : {"str", "blob", "num", "obj", "arr", "f", "d", "n", "nope", ""}) {
        touch(des_object_object(p, n, k));
        // strlen relies on the text reader returning only strings whose NUL lies inside the
        // element.
        if (const char *s = des_object_str(p, n, k)) touched += strlen(s);
        size_t sz = 0;
        // The index relies on a result that is not null having at least one byte, since an empty
        // blob comes back as null.
        if (const uint8_t *b = des_object_blob(p, n, k, &sz)) touched += b[sz - 1];
        touched += (size_t)des_object_int64(p, n, k) + des_object_uint32(p, n, k) + (size_t)des_object_dbl(p, n, k);
        touched += (size_t)des_object_flt(p, n, k) + (size_t)des_object_bool(p, n, k);
    }
    for (uint32_t i = 0; i < 6; i++) {
        touch(des_array_object(p, n, i));
        if (const char *s = des_array_str(p, n, i)) touched += strlen(s);
        size_t sz = 0;
        if (const char *s = des_array_strsz(p, n, i, &sz)) touched += (size_t)s[sz - 1];
        touched += des_array_uint16(p, n, i);
    }
    size_t cursor = 0;
    const char *key = nullptr;
    while (const uint8_t *v = des_object_iter(p, n, &cursor, &key)) {
        touch(v);
        if (key) touched += strlen(key);
        // The length passed is what is left of the buffer from v on, not the size the element
        // claims. Elements of other kinds give null here.
        if (const uint8_t *inner = des_object(v, n - (size_t)(v - p))) {
            // A second cursor keeps the outer position intact. The key variable can be shared
            // because the outer loop has finished with it and sets it again on its next step.
            size_t c2 = 0;
            while (const uint8_t *w = des_object_iter(inner, n - (size_t)(v - p), &c2, &key)) touch(w);
        }
    }
    // The object iteration may have moved the cursor, and array iteration has to begin at 0.
    cursor = 0;
    while (const uint8_t *v = des_array_iter(p, n, &cursor)) touch(v);
    des_enum_object(p, n, [](const char *, const uint8_t *) { return 0; });
    des_enum_array(p, n, [](uint32_t, const uint8_t *) { return 0; });
    touched += des_uint8(p, n) + des_uint64(p, n) + (size_t)des_dbl(p, n) + (size_t)des_bool(p, n);
    if (const char *s = des_str(p, n)) touched += strlen(s);
    return touched;
}

// Holds the members that read_everything asks for and returns plain bytes, so that tests can cut
// or change them freely.
Bytes sample_object() {
    uint8_t *o = ser_object();
    ser_object_str(&o, "str", "hello");
    ser_object_blob(&o, "blob", "\x01\x02\x03", 3);
    ser_object_int(&o, "num", 1234567);
    ser_object_flt(&o, "f", 2.5f);
    ser_object_dbl(&o, "d", 3.25);
    ser_object_null(&o, "n");
    uint8_t *inner = ser_object();
    // With its NUL the text is 141 bytes, which gives long size fields at three levels: the
    // string, the inner object and the outer object.
    ser_object_str(&inner, "deep", std::string(140, 'd').c_str());
    ser_object_object(&o, "obj", inner);
    uint8_t *a = ser_array();
    ser_array_str(&a, "x");
    ser_array_uint16(&a, 513);
    ser_array_strsz(&a, "nul-less", 8);
    ser_object_array(&o, "arr", a);
    // The bytes are copied out before the element is freed, so the result does not depend on the
    // library's memory.
    Bytes b(o, o + ser_size(o));
    ser_free(inner);
    ser_free(a);
    ser_free(o);
    return b;
}

TEST(Ser, TruncatedBuffersGiveNothing) {
    const Bytes full = sample_object();
    {
        // The complete buffer has to be accepted first. Without this, the null results below could
        // come from a bad sample instead of the missing bytes.
        Exact e(full);
        ASSERT_EQ(des_object(e.p(), e.n), e.p());
        EXPECT_STREQ(des_object_str(e.p(), e.n, "str"), "hello");
        read_everything(e.p(), e.n);
    }
    for (size_t n = 0; n < full.size(); n++) {
        SCOPED_TRACE(n);
        Exact e(Bytes(full.begin(), full.begin() + (ptrdiff_t)n));
        EXPECT_EQ(des_object(e.p(), e.n), nullptr);
        // In longer prefixes "str" is present in full, but it must still not be found, because the
        // outer size reaches past the end of the buffer.
        EXPECT_EQ(des_object_object(e.p(), e.n, "str"), nullptr);
        EXPECT_EQ(des_object_object(e.p(), e.n, "arr"), nullptr);
        size_t cursor = 0;
        EXPECT_EQ(des_object_iter(e.p(), e.n, &cursor, nullptr), nullptr);
        read_everything(e.p(), e.n);
    }
}

TEST(Ser, CorruptedBuffersAreReadWithoutFault) {
    const Bytes full = sample_object();
    for (size_t i = 0; i < full.size(); i++) {
        // Includes the largest short size (7F), the bare long-form flag (80) and the string, array
        // and object tags. Each is put at every position in turn, so it lands in tags, sizes,
        // counts and payload alike.
        for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xA0, 0xE0, 0xE2, 0xFF}) {
            Bytes b = full;
            b[i] = v;
            Exact e(b);
            // No result is expected here, since a changed payload byte can still leave a valid
            // object.
            read_everything(e.p(), e.n);
        }
    }
    // Hostile size fields.
    for (const char *h : {"E2 FF FF FF FF FF FF FF FF", "E2 7F 01 A0 7F", "E0 04 7F A0 FF FF FF FF",
                          "E2 05 01 A0 01 00 A0 7F", "E2 04 01 A0 02 6B 00", "A0 FF FF FF FF 00"}) {
        SCOPED_TRACE(h);
        Exact e(unhex(h));
        read_everything(e.p(), e.n);
        // No member "k" may come back, even from E2 04 01 A0 02 6B 00: its four payload bytes are
        // used up by the key "k", and no value follows.
        EXPECT_EQ(des_object_object(e.p(), e.n, "k"), nullptr);
    }
}

}  // namespace
