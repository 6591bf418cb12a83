// SHA-1, SHA-256 and HMAC against the FIPS 180-4, RFC 2202 and RFC 4231 vectors, and against
// OpenSSL as an independent reference for many lengths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha1.h"
#include "sha256.h"
#include "testfs.h"

namespace {

// Writes n bytes as 2n lower-case digits, high half of each byte first, so 0xA0 becomes "a0". The
// tests compare digests as text in this form, which keeps failures readable and lets computed
// values be checked directly against the lower-case literals below.
std::string hex(const void *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// The length is narrowed to 32 bits for the library, so a message must stay below 4 GiB; the
// longest one here is 1,000,000 bytes.
std::string sha1_hex(const std::string &m) {
    unsigned char d[20];
    sha1(d, m.data(), (uint32_t)m.size());
    return hex(d, 20);
}

// The library takes this length as a signed 32-bit number, so the limit is half that of the SHA-1
// helper: above 2,147,483,647 bytes the cast no longer holds the size.
std::string sha256_hex(const std::string &m) {
    unsigned char d[32];
    sha256(d, m.data(), (int32_t)m.size());
    return hex(d, 32);
}

// OpenSSL reports the digest's length in n, so one helper serves both algorithms: 20 bytes give 40
// digits for SHA-1, 32 bytes give 64 for SHA-256. The buffer has the largest size any digest can
// need.
std::string ref_digest(const EVP_MD *md, const std::string &m) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), d, &n, md, nullptr);
    return hex(d, n);
}

std::string ref_hmac(const EVP_MD *md, const std::string &key, const std::string &m) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(m.data()), m.size(), d, &n);
    return hex(d, n);
}

// The generator is passed by reference, so successive calls give different bytes. The tests seed
// it with constants, and the standard fixes the sequence of mt19937, so a failing length fails
// again with the same input.
std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (auto &c : s) c = (char)(rng() & 0xFF);
    return s;
}

// 56 bytes, or 448 bits. The marker byte and the 8-byte length field bring it to 65, one more than
// a 64-byte block holds, so the padding spills into a second block.
const std::string kMsg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: one whole block and 48 bytes of a second, where the 9 bytes of padding
// still fit.
const std::string kMsg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";

struct DigestCase {
    std::string msg;
    const char *sha1;
    const char *sha256;
};

// The entries copy kMsg448 and kMsg896, so those must stay defined above: objects in one source
// file are initialized in the order they are written. The last message fills exactly 15,625 blocks
// (1,000,000 / 64), so its padding takes a block of its own.
const DigestCase kFips[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kMsg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {kMsg896, "a49b2446a02c645bf419f995b67091253a04a259",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(ShaDigest, FipsVectors) {
    for (const auto &c : kFips) {
        SCOPED_TRACE(c.msg.size());
        EXPECT_EQ(sha1_hex(c.msg), c.sha1);
        EXPECT_EQ(sha256_hex(c.msg), c.sha256);
        unsigned char d[32];
        // The bit entry point must agree with the byte one for whole bytes. The size is widened
        // before it is multiplied, so the count is formed in 64 bits: 1,000,000 bytes become
        // 8,000,000 bits.
        sha256_bits(d, c.msg.data(), (uint64_t)c.msg.size() * 8);
        EXPECT_EQ(hex(d, 32), c.sha256);
    }
}

// In the string forms a length of zero or less means "measure the text", and a positive one takes
// just that many bytes, so "abcdef" with 3 hashes as "abc". The buffer holds 64 digits and the
// terminator, which also covers the 40 digits of SHA-1.
TEST(ShaDigest, HexFormsAndLengthRule) {
    char out[65];
    sha1_str(out, "abc", 0);
    EXPECT_STREQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha1_str(out, "abcdef", 3);
    EXPECT_STREQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha1_str(out, "abc", -5);
    EXPECT_STREQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha256_str(out, "abc", 0);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha256_str(out, "abcdef", 3);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A NULL text leaves the output as it was.
    strcpy(out, "untouched");
    sha1_str(out, nullptr, 3);
    EXPECT_STREQ(out, "untouched");
    // Zero is the length that asks for measuring, so this covers a NULL that has to be noticed
    // before the text is measured.
    sha256_str(out, nullptr, 0);
    EXPECT_STREQ(out, "untouched");

    const char *h = sha256_hash("abc", 0);
    EXPECT_STREQ(h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This compares the two pointers, not the texts. The second call overwrites the first result,
    // so h is checked before this line, and a caller that keeps a digest must copy it.
    EXPECT_EQ(sha256_hash("", -1), sha256_hash("x", 1));  // one static buffer
    // Here NULL gives an empty string, unlike sha256_str, which leaves its output alone.
    EXPECT_STREQ(sha256_hash(nullptr, 0), "");
}

// Lengths around the padding boundaries (55/56, 63/64, 119/120 bytes) and beyond, against
// OpenSSL.
TEST(ShaDigest, MatchesReferenceAtEveryLength) {
    std::mt19937 rng(1);
    // Up to 300 bytes the padded message grows from one block to five, so each remainder modulo 64
    // is met at least four times, with different numbers of blocks before it.
    for (size_t n = 0; n <= 300; n++) {
        std::string m = random_bytes(rng, n);
        SCOPED_TRACE(n);
        ASSERT_EQ(sha1_hex(m), ref_digest(EVP_sha1(), m));
        ASSERT_EQ(sha256_hex(m), ref_digest(EVP_sha256(), m));
    }
}

// 27 bits are three whole bytes and the top three bits of the fourth. 0xA0 is 10100000 and 0xBF is
// 10111111: both begin with 101, so the five bits after them must be masked off before padding or
// the digests would differ.
TEST(ShaDigest, BitMessagesUseOnlyTheHighBitsOfTheLastByte) {
    const unsigned char a[] = {0x61, 0x62, 0x63, 0xA0};
    const unsigned char b[] = {0x61, 0x62, 0x63, 0xBF};  // same top three bits, other low bits
    unsigned char da[32], db[32], dc[32];
    sha256_bits(da, a, 27);
    sha256_bits(db, b, 27);
    EXPECT_EQ(hex(da, 32), hex(db, 32));
    // One bit fewer is another message although the bytes are the same, since the marker bit moves
    // and the length field changes. At 24 bits, further down, the fourth byte drops out and the
    // digest is that of "abc".
    sha256_bits(dc, a, 26);
    EXPECT_NE(hex(da, 32), hex(dc, 32));
    sha256_bits(dc, a, 24);
    EXPECT_EQ(hex(dc, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // NULL data: nothing is written.
    memset(dc, 0x5A, sizeof dc);
    sha256_bits(dc, nullptr, 8);
    EXPECT_EQ(dc[0], 0x5A);
    EXPECT_EQ(dc[31], 0x5A);
}

// The padding of messages that end inside a byte, built here by hand and run through the
// block function alone (sha256_nextBlock, checked by the byte vectors above).
TEST(ShaDigest, BitMessagesMatchHandPadding) {
    std::mt19937 rng(6);
    std::string m = random_bytes(rng, 140);
    // Each bit count up to 1040 is tried, then steps of 13 up to 1118. As 13 is odd, the larger
    // steps keep changing the position inside the last byte: 1053 leaves 5 bits over, 1066 leaves
    // 2.
    for (uint64_t bits = 0; bits <= 140 * 8; bits += (bits < 1040 ? 1 : 13)) {
        std::vector<unsigned char> p(m.begin(), m.begin() + (long)((bits + 7) / 8));
        // Keeps the bits that belong to the message. With 3 left over, 0xFF00 >> 3 is 0x1FE0,
        // whose low byte 0xE0 turns 0xBF into 0xA0.
        if (bits % 8) p.back() &= (unsigned char)(0xFF00u >> (bits % 8));
        // Sets the marker bit right behind the message, 0x10 for 3 leftover bits, so 0xA0 becomes
        // 0xB0. It has to follow the masking, which would clear it again. A message of whole bytes
        // gets a new byte 0x80 instead.
        if (bits % 8) p.back() |= (unsigned char)(0x80u >> (bits % 8));
        else p.push_back(0x80);
        while (p.size() % 64 != 56) p.push_back(0);
        // The length goes last, in bits and with the highest byte first. It fills the 8 bytes left
        // after position 56, so the buffer ends on a block boundary as the next loop requires.
        for (int i = 7; i >= 0; i--) p.push_back((unsigned char)(bits >> (8 * i)));
        sha256_ctx ctx;
        sha256_init(&ctx);
        // sha256_lastBlock must not be called here: the padding is already in the data and would
        // be added twice.
        for (size_t b = 0; b < p.size(); b += 64) sha256_nextBlock(&ctx, p.data() + b);
        unsigned char want[32], got[32];
        sha256_ctx2hash(want, &ctx);
        sha256_bits(got, m.data(), bits);
        ASSERT_EQ(hex(got, 32), hex(want, 32)) << bits << " bits";
    }
}

TEST(ShaDigest, Sha1BatchEqualsOneShotAtEverySplit) {
    const std::string m = kMsg896 + "0123456789";
    const std::string want = sha1_hex(m);
    // The 122-byte message is cut at i and j into three parts. With i = 60 and j = 67 the lengths
    // are 60, 7 and 55, so the middle part crosses the block boundary at 64. The first part is
    // empty at i = 0 and the middle one whenever j equals i.
    for (size_t i = 0; i <= m.size(); i++) {
        for (size_t j = i; j <= m.size(); j += 7) {
            const char *parts[3] = {m.data(), m.data() + i, m.data() + j};
            const uint32_t lens[3] = {(uint32_t)i, (uint32_t)(j - i), (uint32_t)(m.size() - j)};
            unsigned char d[20];
            sha1_batch(3, parts, lens, d);
            ASSERT_EQ(hex(d, 20), want) << i << "," << j;
        }
    }
    unsigned char d[20];
    // No parts at all is the empty message, and the two arrays may then be NULL.
    sha1_batch(0, nullptr, nullptr, d);
    EXPECT_EQ(hex(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// nextBlock for the first k whole blocks, lastBlock for the rest, at every block split.
TEST(ShaDigest, Sha256IncrementalEqualsOneShot) {
    std::mt19937 rng(2);
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u, 1000u}) {
        std::string m = random_bytes(rng, n);
        // k = 0 hands the whole message to sha256_lastBlock, which therefore has to take more than
        // one block, up to 8000 bits here. When n is a multiple of 64, the largest k leaves it
        // zero bits and only the padding remains.
        for (size_t k = 0; k * 64 <= n; k++) {
            sha256_ctx ctx;
            sha256_init(&ctx);
            for (size_t b = 0; b < k; b++) sha256_nextBlock(&ctx, m.data() + 64 * b);
            // The context counts the bits hashed so far, 512 for each block. The final count must
            // cover the whole message, because that total is what the padding records.
            EXPECT_EQ(ctx.bits, (uint64_t)k * 512);
            sha256_lastBlock(&ctx, m.data() + 64 * k, (uint64_t)(n - 64 * k) * 8);
            EXPECT_EQ(ctx.bits, (uint64_t)n * 8);
            unsigned char d[32];
            sha256_ctx2hash(d, &ctx);
            ASSERT_EQ(hex(d, 32), sha256_hex(m)) << n << " split " << k;
        }
    }
}

// A NULL digest makes RfcVectors skip that algorithm for the case, so one table can hold vectors
// that only one of the RFCs has.
struct HmacCase {
    std::string key, data;
    const char *sha1;    // RFC 2202 (NULL where the RFC's case differs)
    const char *sha256;  // RFC 4231, full or truncated to the RFC's length
};

// Keys and data written as plain literals must not contain a zero byte, because the string
// constructor stops there; the 25-byte key therefore runs from 0x01 to 0x19.
const HmacCase kHmac[] = {
    {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
     std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04",
     "a3b6167473100ee06e0c796c2955552b"},
    // Keys longer than the block: RFC 2202 uses 80 bytes, RFC 4231 131 bytes.
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112", nullptr},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", nullptr},
    {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", nullptr,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
     "to be hashed before being used by the HMAC algorithm.",
     nullptr, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(ShaHmac, RfcVectors) {
    for (const auto &c : kHmac) {
        SCOPED_TRACE(c.data);
        if (c.sha1) {
            unsigned char d[20];
            sha1_hmac(c.key.data(), (uint32_t)c.key.size(), c.data.data(), (uint32_t)c.data.size(), d);
            EXPECT_EQ(hex(d, 20), c.sha1);
        }
        if (c.sha256) {
            unsigned char d[32];
            sha256_hmac(d, c.key.data(), (int)c.key.size(), c.data.data(), (int32_t)c.data.size());
            std::string h = hex(d, 32);
            // Only as many digits as the table has are compared: 32 for the truncated vector, 64
            // for the others. The string form below is held against all 64, so its tail is checked
            // in each case.
            EXPECT_EQ(h.substr(0, strlen(c.sha256)), c.sha256);
            char out[65];
            sha256_hmac_str(out, c.key.data(), (int)c.key.size(), c.data.data(), (int)c.data.size());
            EXPECT_EQ(std::string(out), h);
        }
    }
}

TEST(ShaHmac, MatchesReferenceForKeyAndMessageLengths) {
    std::mt19937 rng(3);
    // HMAC uses a key of up to 64 bytes as it is and hashes a longer one first, so 63, 64 and 65
    // surround that switch. The message lengths do the same for the padding.
    for (size_t kl : {0u, 1u, 32u, 63u, 64u, 65u, 100u, 200u, 9000u}) {
        for (size_t ml : {0u, 1u, 55u, 56u, 64u, 65u, 130u, 1000u}) {
            std::string k = random_bytes(rng, kl), m = random_bytes(rng, ml);
            SCOPED_TRACE(std::to_string(kl) + "/" + std::to_string(ml));
            unsigned char d1[20], d2[32];
            sha1_hmac(k.data(), (uint32_t)kl, m.data(), (uint32_t)ml, d1);
            ASSERT_EQ(hex(d1, 20), ref_hmac(EVP_sha1(), k, m));
            sha256_hmac(d2, k.data(), (int)kl, m.data(), (int32_t)ml);
            ASSERT_EQ(hex(d2, 32), ref_hmac(EVP_sha256(), k, m));
        }
    }
}

TEST(ShaHmac, StrLengthRules) {
    char a[65], b[65];
    const std::string empty_key = ref_hmac(EVP_sha256(), "", "msg");
    sha256_hmac_str(a, "ignored", 0, "msg", -1);  // 0 is an empty key, not a measured one
    EXPECT_EQ(std::string(a), empty_key);
    sha256_hmac_str(a, "Jefe", -1, "what do ya want for nothing?", -1);
    EXPECT_STREQ(a, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Positive lengths cut both texts: 4 bytes leave "Jefe" and 28 leave the question without its
    // extra dots, so the result equals the measured call above.
    sha256_hmac_str(b, "Jefe!!", 4, "what do ya want for nothing?...", 28);
    EXPECT_STREQ(a, b);
    // Zero means empty for the message as well, unlike in sha256_str, where it asks for measuring;
    // only a negative length measures here.
    sha256_hmac_str(a, "key", -1, "ignored", 0);  // empty message
    EXPECT_EQ(std::string(a), ref_hmac(EVP_sha256(), "key", ""));
    // NULL counts as empty whatever length comes with it, for the key and for the message.
    sha256_hmac_str(b, nullptr, 5, nullptr, 5);
    EXPECT_EQ(std::string(b), ref_hmac(EVP_sha256(), "", ""));
}

// Incremental HMAC (init, blocks, last part, final) at every block split, short and long keys.
TEST(ShaHmac, IncrementalEqualsOneShot) {
    std::mt19937 rng(4);
    for (size_t kl : {0u, 20u, 64u, 131u}) {
        std::string k = random_bytes(rng, kl);
        for (size_t n : {0u, 10u, 64u, 100u, 192u, 250u}) {
            std::string m = random_bytes(rng, n);
            unsigned char want[32];
            sha256_hmac(want, k.data(), (int)kl, m.data(), (int32_t)n);
            for (size_t blocks = 0; blocks * 64 <= n; blocks++) {
                sha256_ctx ctx;
                // The incremental calls take the key's length in bits, so 20 bytes are passed as
                // 160, while the one-shot call above takes bytes.
                sha256_hmac_init(&ctx, k.data(), (uint64_t)kl * 8);
                for (size_t b = 0; b < blocks; b++) sha256_nextBlock(&ctx, m.data() + 64 * b);
                sha256_lastBlock(&ctx, m.data() + 64 * blocks, (uint64_t)(n - 64 * blocks) * 8);
                // The outer pass of HMAC hashes the key again together with the finished inner
                // digest, so this follows sha256_lastBlock and needs the same key as the init
                // call.
                sha256_hmac_final(&ctx, k.data(), (uint64_t)kl * 8);
                unsigned char got[32];
                sha256_ctx2hash(got, &ctx);
                ASSERT_EQ(hex(got, 32), hex(want, 32)) << kl << "/" << n << "/" << blocks;
            }
        }
    }
}

TEST(ShaRandom, TokensAreLowerHexAndDiffer) {
    char a[65], b[65];
    ASSERT_EQ(sha256_random(a), 0);
    ASSERT_EQ(sha256_random(b), 0);
    EXPECT_EQ(strlen(a), 64u);
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 64u);
    EXPECT_STRNE(a, b);
}

class ShaFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
    }
    // A failed open is reported with EXPECT because the fatal ASSERT form cannot be used in a
    // function that returns a value. The path is returned even then.
    std::string make(const char *name, const std::string &content) {
        std::string p = dir_ + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return p;
    }
    TempDir tmp_;
    std::string dir_;
};

TEST_F(ShaFile, DigestOfContent) {
    unsigned char d[32];
    // A filler other than zero shows that the zeros checked below were written by the failing
    // call.
    memset(d, 0x77, sizeof d);
    EXPECT_EQ(sha256_file(d, (dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(hex(d, 32), std::string(64, '0'));

    EXPECT_EQ(sha256_file(d, make("empty", "").c_str()), 0);
    EXPECT_EQ(hex(d, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Several 64 KiB pieces and a partial last one.
    std::mt19937 rng(5);
    std::string big = random_bytes(rng, 65536 * 3 + 77);
    EXPECT_EQ(sha256_file(d, make("big", big).c_str()), 0);
    EXPECT_EQ(hex(d, 32), ref_digest(EVP_sha256(), big));
    // Exactly two pieces: there is no partial piece at the end to trigger the padding, which must
    // be added all the same.
    std::string exact = random_bytes(rng, 65536 * 2);
    EXPECT_EQ(sha256_file(d, make("exact", exact).c_str()), 0);
    EXPECT_EQ(hex(d, 32), ref_digest(EVP_sha256(), exact));

    EXPECT_EQ(sha256_file(d, dir_.c_str()), -1);  // a directory cannot be read
    EXPECT_EQ(hex(d, 32), std::string(64, '0'));
}

}  // namespace
