// SHA-1 and HMAC-SHA1.
#include "sha1.h"

#include <cstring>

// Indexed by a value from 0 to 15; the 17th element is the terminating NUL.
const char sha1_hex_str[17] = "0123456789abcdef";

// The buffer holds only an unfinished block. Its fill level is not stored but derived from the bit
// count, so the two must change together.
struct sha1_ctx {
    uint32_t state[5];
    uint32_t count[2];  // bit count, low word first
    uint8_t buffer[64];
};

// n must be 1 to 31, since a shift by 32 is undefined. The callers here use 1, 5 and 30.
static inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Message word i of a block, big-endian.
static inline uint32_t sha1_blk0(const uint8_t *p, int i) {
    p += 4 * i;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Expands the 16 message words to 80, runs 80 rounds on copies of the state, then adds the copies
// back in. Sums wrap modulo 2^32, as the algorithm requires.
static void sha1_transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = sha1_blk0(block, i);
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

static void sha1_init(sha1_ctx *ctx) {
    static const uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(ctx->state, iv, sizeof iv);
    ctx->count[0] = ctx->count[1] = 0;
}

static void sha1_update(sha1_ctx *ctx, const uint8_t *data, uint32_t len) {
    // Bytes waiting in the buffer: after 100 bytes the count is 800 bits, and 100 & 63 gives 36.
    uint32_t used = (ctx->count[0] >> 3) & 63;
    uint32_t lo = ctx->count[0] + (len << 3);
    // A sum smaller than the old value means the low word wrapped, so one is carried.
    if (lo < ctx->count[0]) ctx->count[1]++;
    ctx->count[0] = lo;
    // These are the three bits that len << 3 pushed out: a len of 0x20000000 adds 0 to the low
    // word and 1 here.
    ctx->count[1] += len >> 29;
    if (used) {
        uint32_t take = 64 - used;
        if (take > len) take = len;
        memcpy(ctx->buffer + used, data, take);
        data += take;
        len -= take;
        used += take;
        // The block is still incomplete, so nothing is hashed until more data arrives.
        if (used < 64) return;
        sha1_transform(ctx->state, ctx->buffer);
    }
    while (len >= 64) {
        sha1_transform(ctx->state, data);
        data += 64;
        len -= 64;
    }
    if (len) memcpy(ctx->buffer, data, len);
}

static void sha1_final(sha1_ctx *ctx, uint8_t out[20]) {
    uint8_t count[8];
    // The length is saved big-endian before padding, because the updates below also advance the
    // bit count.
    for (int i = 0; i < 4; i++) {
        count[i] = (uint8_t)(ctx->count[1] >> (24 - 8 * i));
        count[4 + i] = (uint8_t)(ctx->count[0] >> (24 - 8 * i));
    }
    static const uint8_t pad[64] = {0x80};
    uint32_t used = (ctx->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 55 bytes used, one pad
    // byte suffices; with 56, 64 are added and the length ends a second block.
    sha1_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    sha1_update(ctx, count, 8);
    // Byte i comes from word i / 4, high byte first: i = 5 takes bits 16 to 23 of state[1].
    for (int i = 0; i < 20; i++) out[i] = (uint8_t)(ctx->state[i >> 2] >> (24 - 8 * (i & 3)));
    // Wipe the whole context; volatile so the stores are not dropped.
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(ctx);
    for (size_t i = 0; i < sizeof *ctx; i++) p[i] = 0;
}

// Writes 2 * n + 1 characters including the NUL; the byte 0xA7 becomes "a7".
static void to_hex(char *out, const uint8_t *d, int n) {
    for (int i = 0; i < n; i++) {
        out[2 * i] = sha1_hex_str[d[i] >> 4];
        out[2 * i + 1] = sha1_hex_str[d[i] & 15];
    }
    out[2 * n] = 0;
}

void sha1(void *out, const void *data, uint32_t len) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    if (data && len) sha1_update(&ctx, static_cast<const uint8_t *>(data), len);
    sha1_final(&ctx, static_cast<uint8_t *>(out));
}

void sha1_str(char *out, const char *text, int len) {
    if (!text || !out) return;
    uint32_t n = len > 0 ? (uint32_t)len : (uint32_t)strlen(text);
    uint8_t d[20];
    sha1(d, text, n);
    to_hex(out, d, 20);
}

void sha1_batch(int n, const char *const *data, const uint32_t *lens, void *out) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    // Empty or null pieces are skipped and add nothing, so how the message is split does not
    // affect the digest.
    for (int i = 0; i < n; i++)
        if (data[i] && lens[i]) sha1_update(&ctx, reinterpret_cast<const uint8_t *>(data[i]), lens[i]);
    sha1_final(&ctx, static_cast<uint8_t *>(out));
}

void sha1_hmac(const void *key, uint32_t keylen, const void *data, uint32_t len, void *out) {
    uint8_t block[64] = {0};
    // The digest fills only the first 20 bytes; the other 44 stay zero from the initializer and
    // serve as key padding.
    if (keylen > 64) sha1(block, key, keylen);
    else if (keylen && key) memcpy(block, key, keylen);
    uint8_t pad[64], inner[20];
    sha1_ctx ctx;
    for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x36;
    sha1_init(&ctx);
    sha1_update(&ctx, pad, 64);
    if (data && len) sha1_update(&ctx, static_cast<const uint8_t *>(data), len);
    sha1_final(&ctx, inner);
    for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x5C;
    // sha1_final has wiped the context, so the outer hash has to start from a fresh init.
    sha1_init(&ctx);
    sha1_update(&ctx, pad, 64);
    sha1_update(&ctx, inner, 20);
    sha1_final(&ctx, static_cast<uint8_t *>(out));
    memset(block, 0, sizeof block);
    memset(pad, 0, sizeof pad);
}
