// SHA-256 and HMAC-SHA256.
#include "sha256.h"

#include "str.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

const uint32_t sha256_init_vector[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Entry i is used in round i, so the order is part of the algorithm.
const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const char sha256_hex_str[17] = "0123456789abcdef";

// Shared result buffer of sha256_hash: 64 hex characters and the NUL. Each call overwrites it, so
// callers must not overlap.
static char temp_buf[65];

// n must be 1 to 31, because 0 would shift left by 32.
static inline uint32_t sha256_rotr32(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

static inline void sha256_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Reads byte by byte, so the input needs no alignment and the host's byte order does not matter.
static inline uint32_t sha256_load32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Absorbs one 64-byte block into h. It does not touch the bit count; sha256_nextBlock and
// sha256_lastBlock keep that.
static void sha256_transform(uint32_t h[8], const uint8_t *block) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = sha256_load32(block + 4 * i);
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = sha256_rotr32(w[i - 15], 7) ^ sha256_rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = sha256_rotr32(w[i - 2], 17) ^ sha256_rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eighth working word is called k because h is the state parameter; the round constants
    // are sha256_k.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t S1 = sha256_rotr32(e, 6) ^ sha256_rotr32(e, 11) ^ sha256_rotr32(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = k + S1 + ch + sha256_k[i] + w[i];
        uint32_t S0 = sha256_rotr32(a, 2) ^ sha256_rotr32(a, 13) ^ sha256_rotr32(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + maj;
        // The words shift from the last to the first, so each is read before it is overwritten; e
        // needs the old d, and a is set last.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

static void to_hex(char *out, const uint8_t *d, int n) {
    for (int i = 0; i < n; i++) {
        out[2 * i] = sha256_hex_str[d[i] >> 4];
        out[2 * i + 1] = sha256_hex_str[d[i] & 15];
    }
    out[2 * n] = 0;
}

// The volatile stores keep the compiler from dropping the clearing of memory that is not read
// again.
static void wipe(void *p, size_t n) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--) *v++ = 0;
}

void sha256_init(sha256_ctx *ctx) {
    memcpy(ctx->state, sha256_init_vector, sizeof ctx->state);
    ctx->bits = 0;
}

// Reads exactly 64 bytes. Only whole blocks may come this way, as padding is added by
// sha256_lastBlock alone.
void sha256_nextBlock(sha256_ctx *ctx, const void *block) {
    sha256_transform(ctx->state, static_cast<const uint8_t *>(block));
    ctx->bits += 512;
}

// Takes any remaining length, absorbs its whole blocks, then pads and finishes. It may be called
// once per digest, because the padding becomes part of the state.
void sha256_lastBlock(sha256_ctx *ctx, const void *data, uint64_t bits) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!p) bits = 0;
    while (bits >= 512) {
        sha256_nextBlock(ctx, p);
        p += 64;
        bits -= 512;
    }
    // Two blocks, since the remaining bits, the end marker and the length may not fit in one.
    uint8_t buf[128];
    memset(buf, 0, sizeof buf);
    size_t whole = (size_t)(bits >> 3);
    unsigned rest = (unsigned)(bits & 7);
    if (whole) memcpy(buf, p, whole);
    // Keeps only the high bits of the partial byte: for rest = 3 the mask's low byte is 0xE0, and
    // the marker bit below is 0x10. With rest = 0 the marker is 0x80 in a byte of its own.
    if (rest) buf[whole] = (uint8_t)(p[whole] & (0xFF00u >> rest));
    buf[whole] |= (uint8_t)(0x80u >> rest);
    // Whole blocks were already counted by sha256_nextBlock, so only the remainder is added.
    uint64_t total = ctx->bits + bits;
    // One marker bit and 64 length bits must follow the data: 440 bits (55 bytes) need 505 and fit
    // in one block, 448 bits need 513 and take two.
    size_t blocks = bits + 1 + 64 > 512 ? 2 : 1;
    uint8_t *end = buf + 64 * blocks - 8;
    sha256_u32(end, (uint32_t)(total >> 32));
    sha256_u32(end + 4, (uint32_t)total);
    for (size_t i = 0; i < blocks; i++) sha256_transform(ctx->state, buf + 64 * i);
    ctx->bits = total;
    wipe(buf, sizeof buf);
}

// Only reads the state, so it gives the digest only after sha256_lastBlock has run.
void sha256_ctx2hash(void *out, const sha256_ctx *ctx) {
    uint8_t *o = static_cast<uint8_t *>(out);
    for (int i = 0; i < 8; i++) sha256_u32(o + 4 * i, ctx->state[i]);
}

void sha256(void *out, const void *data, int32_t len) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    // The length is widened before the multiplication, so the bit count cannot overflow 32 bits.
    sha256_lastBlock(&ctx, data, len > 0 ? (uint64_t)len * 8 : 0);
    sha256_ctx2hash(out, &ctx);
    wipe(&ctx, sizeof ctx);
}

void sha256_bits(void *out, const void *data, uint64_t bits) {
    if (!data) return;
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_lastBlock(&ctx, data, bits);
    sha256_ctx2hash(out, &ctx);
    wipe(&ctx, sizeof ctx);
}

void sha256_str(char *out, const char *text, int len) {
    if (!text || !out) return;
    size_t n = len > 0 ? (size_t)len : strlen(text);
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_lastBlock(&ctx, text, (uint64_t)n * 8);
    // The binary digest goes to a local array, as out receives only the hex form.
    uint8_t d[32];
    sha256_ctx2hash(d, &ctx);
    to_hex(out, d, 32);
}

const char *sha256_hash(const char *text, int len) {
    if (!text) temp_buf[0] = 0;
    else sha256_str(temp_buf, text, len);
    return temp_buf;
}

// Key block of HMAC: the key (or its digest when longer than one block) padded with zeros.
static void hmac_key_block(uint8_t block[64], const void *key, uint64_t keybits) {
    memset(block, 0, 64);
    if (!key || !keybits) return;
    // Exactly 512 bits still count as a fitting key and are copied as they are; 513 or more are
    // hashed to 32 bytes, with zeros after them.
    if (keybits > 512) {
        sha256_bits(block, key, keybits);
        return;
    }
    const uint8_t *k = static_cast<const uint8_t *>(key);
    size_t whole = (size_t)(keybits >> 3);
    unsigned rest = (unsigned)(keybits & 7);
    memcpy(block, k, whole);
    // A partial byte implies fewer than 512 bits, so whole is at most 63 and the index stays
    // inside the block.
    if (rest) block[whole] = (uint8_t)(k[whole] & (0xFF00u >> rest));
}

void sha256_hmac_init(sha256_ctx *ctx, const void *key, uint64_t keybits) {
    uint8_t block[64];
    hmac_key_block(block, key, keybits);
    for (int i = 0; i < 64; i++) block[i] ^= 0x36;
    sha256_init(ctx);
    sha256_nextBlock(ctx, block);
    wipe(block, sizeof block);
}

// Expects the message to have been closed with sha256_lastBlock. The inner digest is taken first,
// then hashed behind the outer key block, and the result replaces the caller's context.
void sha256_hmac_final(sha256_ctx *ctx, const void *key, uint64_t keybits) {
    uint8_t block[64], inner[32];
    sha256_ctx2hash(inner, ctx);
    hmac_key_block(block, key, keybits);
    for (int i = 0; i < 64; i++) block[i] ^= 0x5C;
    sha256_ctx outer;
    sha256_init(&outer);
    sha256_nextBlock(&outer, block);
    // 256 is the inner digest's length in bits; the 512 bits of the key block are already counted.
    sha256_lastBlock(&outer, inner, 256);
    *ctx = outer;
    wipe(block, sizeof block);
    wipe(&outer, sizeof outer);
}

void sha256_hmac(void *out, const void *key, int keylen, const void *data, int32_t len) {
    sha256_ctx ctx;
    // Init and final must get the same key length, so it is computed once; a negative keylen
    // becomes an empty key.
    uint64_t kb = keylen > 0 ? (uint64_t)keylen * 8 : 0;
    sha256_hmac_init(&ctx, key, kb);
    sha256_lastBlock(&ctx, data, len > 0 ? (uint64_t)len * 8 : 0);
    sha256_hmac_final(&ctx, key, kb);
    sha256_ctx2hash(out, &ctx);
    wipe(&ctx, sizeof ctx);
}

void sha256_hmac_str(char *out, const void *key, int keylen, const void *data, int len) {
    if (!out) return;
    // Null pointers get length 0 before the lengths are resolved, so strlen below never sees one.
    if (!key) keylen = 0;
    if (!data) len = 0;
    size_t kn = keylen < 0 ? strlen(static_cast<const char *>(key)) : (size_t)keylen;
    size_t dn = len < 0 ? strlen(static_cast<const char *>(data)) : (size_t)len;
    sha256_ctx ctx;
    sha256_hmac_init(&ctx, key, (uint64_t)kn * 8);
    sha256_lastBlock(&ctx, data, (uint64_t)dn * 8);
    sha256_hmac_final(&ctx, key, (uint64_t)kn * 8);
    uint8_t d[32];
    sha256_ctx2hash(d, &ctx);
    to_hex(out, d, 32);
    wipe(&ctx, sizeof ctx);
}

int sha256_random(char *out) {
    if (!out) return -1;
    uint8_t r[32], d[32];
    if (str_random_bytes(r, sizeof r) != 0) {
        out[0] = 0;
        return -1;
    }
    // The token is the digest of the 32 random bytes, so the raw generator output is not what the
    // caller receives.
    sha256(d, r, (int32_t)sizeof r);
    to_hex(out, d, 32);
    wipe(r, sizeof r);
    wipe(d, sizeof d);
    return 0;
}

int sha256_file(void *out, const char *path) {
    // Static to keep 64 KiB off the stack; all calls share it, so they must not run at the same
    // time.
    static uint8_t buf[65536];
    if (!out) return -1;
    // Cleared up front, so the error returns below leave zeros instead of a partial digest.
    memset(out, 0, 32);
    if (!path) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    sha256_ctx ctx;
    sha256_init(&ctx);
    for (;;) {
        // Fill the whole buffer (or reach the end) so that only the last piece is partial.
        size_t have = 0;
        bool eof = false;
        // read may return less than asked, so the loop continues; an interrupted call (EINTR) is
        // simply repeated.
        while (have < sizeof buf) {
            ssize_t r = read(fd, buf + have, sizeof buf - have);
            if (r > 0) {
                have += (size_t)r;
            } else if (r == 0) {
                eof = true;
                break;
            } else if (errno != EINTR) {
                close(fd);
                return -1;
            }
        }
        if (eof) {
            // have may be 0, as for an empty file or one of exactly 65536 bytes, where the end
            // shows only in the next round; the padding is still absorbed.
            sha256_lastBlock(&ctx, buf, (uint64_t)have * 8);
            break;
        }
        // The buffer is full here: 65536 bytes make 1024 whole blocks with nothing left over.
        for (size_t i = 0; i < have; i += 64) sha256_nextBlock(&ctx, buf + i);
    }
    close(fd);
    sha256_ctx2hash(out, &ctx);
    return 0;
}
