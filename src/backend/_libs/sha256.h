// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104). Own implementation, no crypto library.
#pragma once

#include <cstdint>

// Running state of an incremental digest: hash words and the number of message bits
// absorbed so far.
struct sha256_ctx {
    uint32_t state[8];
    uint64_t bits;
};

extern const uint32_t sha256_init_vector[8];
extern const uint32_t sha256_k[64];
// Hexadecimal digits of digests, lower case.
extern const char sha256_hex_str[17];

// Digest (32 bytes) of len bytes at data (len < 0 is taken as 0).
void sha256(void *out, const void *data, int32_t len);

// Digest (32 bytes) of a message of any number of bits; the last partial byte contributes
// its high-order bits. Nothing is done when data is NULL.
void sha256_bits(void *out, const void *data, uint64_t bits);

// Digest as 64 lower-case hex characters and a NUL (out: 65 bytes). len <= 0: text is
// NUL-terminated. A NULL text leaves out untouched.
void sha256_str(char *out, const char *text, int len);

// As sha256_str into a static buffer, returned (valid until the next call). A NULL text
// gives "".
const char *sha256_hash(const char *text, int len);

// HMAC-SHA256 (32 bytes). Keys longer than 64 bytes are replaced by their digest.
// Negative lengths are taken as 0.
void sha256_hmac(void *out, const void *key, int keylen, const void *data, int32_t len);

// HMAC-SHA256 as 64 lower-case hex characters and a NUL (out: 65 bytes). A negative
// length means the key or data is NUL-terminated; 0 is an empty key or message.
// A NULL key or data counts as empty.
void sha256_hmac_str(char *out, const void *key, int keylen, const void *data, int len);

// Incremental digest: init, any number of whole 64-byte blocks, one last part (possibly
// empty, any number of bits), then ctx2hash.
void sha256_init(sha256_ctx *ctx);
void sha256_nextBlock(sha256_ctx *ctx, const void *block);
void sha256_lastBlock(sha256_ctx *ctx, const void *data, uint64_t bits);
void sha256_ctx2hash(void *out, const sha256_ctx *ctx);

// Incremental HMAC: hmac_init absorbs the inner key block; feed the message with
// nextBlock/lastBlock; hmac_final (same key) leaves the HMAC in ctx for ctx2hash.
// Key lengths are in bits.
void sha256_hmac_init(sha256_ctx *ctx, const void *key, uint64_t keybits);
void sha256_hmac_final(sha256_ctx *ctx, const void *key, uint64_t keybits);

// Random token: 64 lower-case hex characters and a NUL (out: 65 bytes), from the
// system's cryptographic generator. Returns 0, or -1 (out = "") when no randomness
// could be had.
int sha256_random(char *out);

// Digest (32 bytes) of a file's content. Returns 0, or -1 when the file cannot be opened
// or read (out zeroed).
int sha256_file(void *out, const char *path);
