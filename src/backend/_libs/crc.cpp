/*
 * Computes CRC-32 and CRC-16 by table lookup; the tables are built by constexpr functions from the
 * two polynomials instead of being written out. crc32 and crc32_hex both end in crc32_ex, which
 * takes 64-byte chunks through sixteen tables and the remaining bytes through table 0 alone. crc16
 * keeps its register as two separate bytes, one table for each.
 */
#include "crc.h"

#include <cstdio>

namespace {

using crc32_tables = std::array<std::array<uint32_t, 256>, 16>;
using crc16_table = std::array<uint8_t, 256>;

constexpr crc32_tables crc32_make_tables() {
    crc32_tables r{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        r[0][i] = c;
    }
    // Entry i of table k is the register after byte i followed by k zero bytes, so a byte's share
    // can be looked up ahead of the bytes behind it.
    for (size_t k = 1; k < 16; k++)
        for (size_t i = 0; i < 256; i++) r[k][i] = (r[k - 1][i] >> 8) ^ r[0][r[k - 1][i] & 0xFF];
    return r;
}

// The classic Modbus tables are the low (hi table) and high (lo table) bytes of the CRC-16
// register table of the reflected polynomial 0xA001.
constexpr crc16_table crc16_make_table(bool high_byte) {
    crc16_table r{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
        r[i] = static_cast<uint8_t>(high_byte ? c >> 8 : c & 0xFF);
    }
    return r;
}

inline uint32_t crc_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
        static_cast<uint32_t>(p[3]) << 24;
}

char temp_buf[9];

}  // namespace

extern const crc32_tables crc32_table = crc32_make_tables();
extern const crc16_table auchCRCHi = crc16_make_table(false);
extern const crc16_table auchCRCLo = crc16_make_table(true);

uint32_t crc32_ex(uint32_t reg, const void *data, size_t len) {
    if (!data) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const auto &t = crc32_table;
    while (len >= 64) {
        for (int block = 0; block < 4; block++, p += 16) {
            // The register covers just the first four bytes. p[0] has 15 bytes behind it in the
            // block and so uses table 15; p[15] has none and uses table 0.
            uint32_t w = crc_le32(p) ^ reg;
            reg = t[15][w & 0xFF] ^ t[14][(w >> 8) & 0xFF] ^ t[13][(w >> 16) & 0xFF] ^ t[12][w >> 24] ^ t[11][p[4]] ^
                t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
                t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        }
        len -= 64;
    }
    while (len--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    // To go on with a further piece, pass the inverse of this result as reg.
    return ~reg;
}

uint32_t crc32(const void *data, size_t len) { return crc32_ex(0xFFFFFFFFu, data, len); }

uint16_t crc16(const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t hi = 0xFF, lo = 0xFF;
    if (p)
        while (len--) {
            // hi holds the register's low byte. For the single byte 0x00 the index is 0xFF and
            // both tables give 0x40, so hi becomes 0xBF, lo 0x40 and the result 0xBF40.
            uint8_t index = hi ^ *p++;
            hi = lo ^ auchCRCHi[index];
            lo = auchCRCLo[index];
        }
    return static_cast<uint16_t>(hi << 8 | lo);
}

const char *crc32_hex(const void *data, size_t len) {
    snprintf(temp_buf, sizeof temp_buf, "%08X", crc32(data, len));
    return temp_buf;
}
