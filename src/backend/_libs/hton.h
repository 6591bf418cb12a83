// Byte order: big-endian (network order) to and from the host's order, as values and in buffers.
//
// Buffers need no alignment. Floating-point values cross the conversions as integer bit patterns:
// a byte-reversed float or double can be a signalling NaN, which a floating-point register (the x87
// unit of 32-bit x86) would alter, so the network-order forms are held in uint32_t / uint64_t.
#pragma once

#include <cstdint>

// 64-bit value in the other byte order.
uint64_t htonll(uint64_t v);
uint64_t ntohll(uint64_t v);

// The bit pattern of a float / double in network order, and back.
uint32_t htonf(float v);
float ntohf(uint32_t v);
uint64_t htond(double v);
double ntohd(uint64_t v);

// Stores the value big-endian at buf (2, 4 or 8 bytes).
void htonsb(void *buf, uint16_t v);
void htonlb(void *buf, uint32_t v);
void htonllb(void *buf, uint64_t v);
// Converts the value to single precision and stores its 4 bytes big-endian.
void htonfb(void *buf, double v);
// Stores the 8 bytes of the double big-endian.
void htondb(void *buf, double v);

// The value read big-endian from buf.
uint16_t ntohsb(const void *buf);
uint32_t ntohlb(const void *buf);
uint64_t ntohllb(const void *buf);
float ntohfb(const void *buf);   // 4 bytes
double ntohdb(const void *buf);  // 8 bytes
