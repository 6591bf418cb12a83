// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104). Own implementation, no crypto library.
#pragma once

#include <cstdint>

// Hexadecimal digits of digests, lower case.
extern const char sha1_hex_str[17];

// Digest (20 bytes) of len bytes at data.
void sha1(void *out, const void *data, uint32_t len);

// Digest as 40 lower-case hex characters and a NUL (out: 41 bytes). len <= 0: text is
// NUL-terminated. A NULL text leaves out untouched.
void sha1_str(char *out, const char *text, int len);

// Digest (20 bytes) of n pieces concatenated in order, without joining them.
void sha1_batch(int n, const char *const *data, const uint32_t *lens, void *out);

// HMAC-SHA1 (20 bytes). Keys longer than 64 bytes are replaced by their digest.
void sha1_hmac(const void *key, uint32_t keylen, const void *data, uint32_t len, void *out);
