/*
 * Converts integers and floating-point values between host order and big-endian, either as whole
 * values or as bytes in a buffer. The value functions go through be32 and be64, whose bodies are
 * chosen at compile time. The buffer functions use shifts instead, so they need no byte-order
 * test. Neither group keeps state, and the buffer functions check neither pointer nor length.
 */
#include "hton.h"

#include <cstring>

// The memcpy calls below use literal sizes 4 and 8, so other widths must stop the build.
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double expected");

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static inline uint32_t be32(uint32_t v) { return v; }
static inline uint64_t be64(uint64_t v) { return v; }
#else
// On a little-endian host 0x11223344 becomes 0x44332211; a second swap restores it, so one helper
// serves both directions.
static inline uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t be64(uint64_t v) { return __builtin_bswap64(v); }
#endif

uint64_t htonll(uint64_t v) { return be64(v); }
uint64_t ntohll(uint64_t v) { return be64(v); }

// Bit moves between floating-point and integer objects go through memory (memcpy), never through
// a floating-point load of a foreign pattern.
uint32_t htonf(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return be32(bits);
}

float ntohf(uint32_t v) {
    uint32_t bits = be32(v);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

uint64_t htond(double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    return be64(bits);
}

double ntohd(uint64_t v) {
    uint64_t bits = be64(v);
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

void htonsb(void *buf, uint16_t v) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void htonlb(void *buf, uint32_t v) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    // Fills from the last byte back, as the low byte of v belongs at the highest offset:
    // 0x0A0B0C0D is stored as 0A 0B 0C 0D.
    for (int i = 3; i >= 0; i--) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

void htonllb(void *buf, uint64_t v) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

void htonfb(void *buf, double v) {
    // Narrowing can lose precision: 0.1 does not read back as the same double.
    float f = static_cast<float>(v);
    uint32_t bits;
    memcpy(&bits, &f, 4);
    htonlb(buf, bits);
}

void htondb(void *buf, double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    htonllb(buf, bits);
}

uint16_t ntohsb(const void *buf) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ntohlb(const void *buf) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    uint32_t v = 0;
    // The first byte ends up highest after three further shifts.
    for (int i = 0; i < 4; i++) v = (v << 8) | p[i];
    return v;
}

uint64_t ntohllb(const void *buf) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

float ntohfb(const void *buf) {
    uint32_t bits = ntohlb(buf);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

double ntohdb(const void *buf) {
    // ntohllb already returns host order, so another be64 here would reverse the bytes on
    // little-endian hosts.
    uint64_t bits = ntohllb(buf);
    double d;
    memcpy(&d, &bits, 8);
    return d;
}
