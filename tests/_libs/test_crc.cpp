// CRC-32 (slice-by-16 against a plain bit-wise reference) and CRC-16/MODBUS.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crc.h"

namespace {

// Bit-wise references, independent of the module's tables.
uint32_t ref_crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        // The mask 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int b = 0; b < 8; b++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Returns the CRC in plain order, 0x4B37 for "123456789"; a caller must swap the bytes before
// comparing it with crc16.
uint16_t ref_modbus(const uint8_t *p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

const char check[] = "123456789";

TEST(Crc32, CheckValues) {
    EXPECT_EQ(0xCBF43926u, crc32(check, 9));
    EXPECT_STREQ("CBF43926", crc32_hex(check, 9));
    // A null pointer gives the same 0 as empty input, even with a nonzero length.
    EXPECT_EQ(0u, crc32(nullptr, 10));
    EXPECT_EQ(0u, crc32(check, 0));
    EXPECT_STREQ("00000000", crc32_hex(check, 0));
    EXPECT_EQ(0x414FA339u, crc32("The quick brown fox jumps over the lazy dog", 43));
    // 64 bytes and more go through the sliced path.
    const std::string zeros(4096, '\0');
    EXPECT_EQ(ref_crc32(reinterpret_cast<const uint8_t *>(zeros.data()), 4096), crc32(zeros.data(), 4096));
}

TEST(Crc32, TablesFollowTheirRule) {
    EXPECT_EQ(0u, crc32_table[0][0]);
    EXPECT_EQ(0x77073096u, crc32_table[0][1]);
    // Index 128 is shifted down to 1 in seven steps, and the eighth leaves just the polynomial.
    EXPECT_EQ(0xEDB88320u, crc32_table[0][128]);
    // Each further table carries the previous table's entry through one more zero byte.
    for (int k = 1; k < 16; k++)
        for (int i = 0; i < 256; i++)
            ASSERT_EQ((crc32_table[k - 1][i] >> 8) ^ crc32_table[0][crc32_table[k - 1][i] & 0xFF], crc32_table[k][i]);
}

TEST(Crc32, SlicedEqualsBitwiseOverLengthsAndAlignments) {
    std::mt19937 rng(12345);
    // The 16 spare bytes keep the largest read, offset 15 plus length 4096, inside the buffer.
    std::vector<uint8_t> buf(4096 + 16);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 600; round++) {
        // The first 130 rounds take every length from 0 to 129, on both sides of the 64-byte
        // switch; later rounds draw up to 4096.
        size_t len = round < 130 ? static_cast<size_t>(round) : rng() % 4097;
        size_t shift = rng() % 16;
        const uint8_t *p = buf.data() + shift;
        ASSERT_EQ(ref_crc32(p, len), crc32(p, len)) << "length " << len << " offset " << shift;
    }
}

TEST(Crc32, ContinuesAcrossParts) {
    std::vector<uint8_t> buf(1000);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t whole = crc32(buf.data(), buf.size());
    EXPECT_EQ(whole, crc32_ex(0xFFFFFFFFu, buf.data(), buf.size()));
    for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{500}, size_t{999}, size_t{1000}}) {
        uint32_t first = crc32(buf.data(), cut);
        // crc32_ex takes the register before the final inversion but returns it inverted, so the
        // first result is inverted back. At cut 0, ~0 is the usual start value 0xFFFFFFFF.
        EXPECT_EQ(whole, crc32_ex(~first, buf.data() + cut, buf.size() - cut)) << cut;
    }
    EXPECT_EQ(0u, crc32_ex(0xFFFFFFFFu, nullptr, 5));
}

TEST(Crc16, ModbusValuesWithSwappedBytes) {
    // CRC-16/MODBUS of "123456789" is 0x4B37; the result holds its low byte first.
    EXPECT_EQ(0x374B, crc16(check, 9));
    // With no final inversion, empty or null input leaves the start value 0xFFFF.
    EXPECT_EQ(0xFFFF, crc16(check, 0));
    EXPECT_EQ(0xFFFF, crc16(nullptr, 3));
    // A Modbus request (read holding registers 0..1 of slave 1): 01 03 00 00 00 01, CRC 84 0A on
    // the wire, i.e. the result written most significant byte first.
    const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    const uint16_t r = crc16(req, sizeof req);
    EXPECT_EQ(0x84, r >> 8);
    EXPECT_EQ(0x0A, r & 0xFF);
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(700);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    for (size_t len = 0; len <= buf.size(); len += 37) {
        uint16_t c = ref_modbus(buf.data(), len);
        // The reference is swapped to match: 0x4B37 becomes 0x374B.
        ASSERT_EQ(static_cast<uint16_t>((c & 0xFF) << 8 | c >> 8), crc16(buf.data(), len)) << len;
    }
    EXPECT_EQ(0x00, auchCRCHi[0]);
    // Entry 1 of the combined table is 0xC0C1; auchCRCHi holds its low byte and auchCRCLo its high
    // byte.
    EXPECT_EQ(0xC1, auchCRCHi[1]);
    EXPECT_EQ(0xC0, auchCRCLo[1]);
    EXPECT_EQ(0x40, auchCRCLo[255]);
}

}  // namespace
