// Checksums against their standard check values ("123456789") and against
// bitwise references written here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "preprocess/filters.h"

namespace {

// Compares the CRC and sum routines with known check values, and the MSB-first CRC with a bitwise
// loop as well. That CRC takes no start value and carries its running value between calls, so the
// fixture resets the shared state around each test.
const u8* Check() { return reinterpret_cast<const u8*>("123456789"); }

// CRC-32/MPEG-2, bit by bit.
u32 Mpeg2(u32 crc, const std::vector<u8>& bytes) {
    for (u8 b : bytes) {
        // The register shifts left, so a byte enters at the top; bit 31 is tested before the shift
        // drops it.
        crc ^= static_cast<u32>(b) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

class Checksums : public ::testing::Test {
protected:
    void SetUp() override { ChecksumStateReset(); }
    void TearDown() override { ChecksumStateReset(); }
};

TEST_F(Checksums, StandardCheckValues) {
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, Check(), 9), 0x340BC6D9u);   // CRC-32/JAMCRC
    // Crc32Update does no final inversion, so the complement of the same result gives this value.
    EXPECT_EQ(~Crc32Update(0xFFFFFFFFu, Check(), 9), 0xCBF43926u);  // CRC-32
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, reinterpret_cast<const u8*>("abc"), 3), 0xCADBBE3Du);
    Crc32MsbTableInit();
    EXPECT_EQ(Crc32MsbUpdate(Check(), 9), 0x0376E6E7u);      // CRC-32/MPEG-2
    EXPECT_EQ(Crc16ArcUpdate(0, Check(), 9), 0xBB3Du);       // CRC-16/ARC
    EXPECT_EQ(Crc16ArcUpdate(0xFFFF, Check(), 9), 0x4B37u);  // CRC-16/MODBUS
    EXPECT_EQ(Crc16GsmTable(Check(), 9), 0xCE3Cu);           // CRC-16/GSM
    // The bytes are 49 to 57, which add up to 9 * 53 = 477 = 0x01DD.
    EXPECT_EQ(Sum16(Check(), 9), 0x01DDu);
}

TEST_F(Checksums, EmptyInputKeepsTheStartValue) {
    EXPECT_EQ(Crc32Update(0x12345678u, Check(), 0), 0x12345678u);
    // A negative length and a null pointer count as empty input.
    EXPECT_EQ(Crc32Update(0x12345678u, Check(), -4), 0x12345678u);
    EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 9), 0x12345678u);
    EXPECT_EQ(Crc16ArcUpdate(0xBEEF, Check(), 0), 0xBEEFu);
    EXPECT_EQ(Crc16GsmTable(Check(), 0), 0xFFFFu);
    EXPECT_EQ(Sum16(Check(), 0), 0u);
    EXPECT_EQ(Crc32MsbUpdate(Check(), 0), 0xFFFFFFFFu);
}

TEST_F(Checksums, RunningMsbValueCarriesOverCalls) {
    std::mt19937 rng(41);
    std::vector<u8> data(3000);
    for (auto& b : data) b = static_cast<u8>(rng());
    // Fed in pieces, the running value is the CRC of everything so far.
    u32 got = 0;
    for (size_t at = 0; at < data.size();) {
        // Pieces are 1 to 500 bytes, cut to what is left, so the loop advances each time and the
        // length fits u16.
        u16 n = static_cast<u16>(std::min<size_t>(1 + rng() % 500, data.size() - at));
        got = Crc32MsbUpdate(data.data() + at, n);
        at += n;
    }
    EXPECT_EQ(got, Mpeg2(0xFFFFFFFFu, data));
    // The word form feeds each word high byte first, into the same value.
    std::vector<u16> words = {0x3132, 0x3334, 0xABCD};
    std::vector<u8> asBytes = {0x31, 0x32, 0x33, 0x34, 0xAB, 0xCD};
    EXPECT_EQ(Crc32MsbUpdate16(words.data(), 3), Mpeg2(got, asBytes));
    ChecksumStateReset();
    EXPECT_EQ(Crc32MsbUpdate16(words.data(), 3), Mpeg2(0xFFFFFFFFu, asBytes));
}

TEST_F(Checksums, SumWrapsAt16Bits) {
    std::vector<u8> ff(300, 0xFF);
    // 300 * 255 = 76500, which wraps to 76500 - 65536 = 10964.
    EXPECT_EQ(Sum16(ff.data(), 300), static_cast<u16>(300 * 255));
}

}  // namespace
