// Checksums: the standard CRC-32 (CRC-32/ISO-HDLC, as in zlib and Ethernet), computed with
// slice-by-16 tables, and CRC-16/MODBUS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Slice-by-16 tables: table 0 is the byte table of the reflected polynomial 0xEDB88320; entry i
// of table k is entry i of table k-1 shifted right by 8 and combined with the table-0 entry
// indexed by its low byte.
extern const std::array<std::array<uint32_t, 256>, 16> crc32_table;
// The two 256-byte tables of CRC-16/MODBUS (high-order and low-order byte).
extern const std::array<uint8_t, 256> auchCRCHi;
extern const std::array<uint8_t, 256> auchCRCLo;

// Continues a CRC-32 from the register value as given (no inversion on entry) and returns the
// inverted register. NULL data gives 0.
uint32_t crc32_ex(uint32_t reg, const void *data, size_t len);
// CRC-32 of the bytes: crc32_ex(0xFFFFFFFF, ...). NULL data gives 0.
uint32_t crc32(const void *data, size_t len);
// CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001, no final xor) with its two bytes
// swapped: the result's high byte is the CRC's low byte, so storing the result most significant
// byte first gives the Modbus wire order. NULL data counts as no bytes.
uint16_t crc16(const void *data, size_t len);
// crc32 as eight upper-case hex digits in a static buffer, overwritten by the next call.
const char *crc32_hex(const void *data, size_t len);
