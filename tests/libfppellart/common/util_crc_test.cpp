// CRC check values, sample CRC layout and the small helpers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/wq_crc.h"
#include "common/wq_util.h"
#include "log_capture.h"

namespace {

const u8* Bytes(const char* s) { return reinterpret_cast<const u8*>(s); }

TEST(Crc, CheckValuesAndEmptyInput) {
    const char* check = "123456789";
    EXPECT_EQ(Crc32Calc(Bytes(check), 9), 0x0376E6E7u);  // CRC-32/MPEG-2
    // This variant starts from zero and inverts the result, which is why both empty input and a
    // single zero byte give 0xFFFF.
    EXPECT_EQ(Crc16Calc(Bytes(check), 9), 0xCE3Cu);      // CRC-16/GSM
    // The 8-bit CRC is inverted at the end as well: 0x0B is the complement of 0xF4.
    EXPECT_EQ(Crc8Calc(Bytes(check), 9), 0x0Bu);
    // The 32-bit register starts as all ones and is not inverted at the end, so empty input
    // returns the start value.
    EXPECT_EQ(Crc32Calc(Bytes(""), 0), 0xFFFFFFFFu);
    EXPECT_EQ(Crc16Calc(Bytes(""), 0), 0xFFFFu);
    EXPECT_EQ(Crc8Calc(Bytes(""), 0), 0xFFu);
    EXPECT_EQ(Crc32CalcU16(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Crc, MoreVectors) {
    // A single zero byte: the register runs through the table once.
    const u8 zero = 0;
    EXPECT_EQ(Crc32Calc(&zero, 1), 0x4E08BFB4u);
    EXPECT_EQ(Crc16Calc(&zero, 1), 0xFFFFu);
    EXPECT_EQ(Crc8Calc(&zero, 1), 0xFFu);
    // 16-bit words are fed high byte first.
    const u16 words[4] = {0x3132, 0x3334, 0x3536, 0x3738};
    // The count is in words, not bytes: 0x3132 feeds '1' then '2', and four words match eight
    // characters.
    EXPECT_EQ(Crc32CalcU16(words, 4), Crc32Calc(Bytes("12345678"), 8));
    // A message followed by its own CRC (big-endian) leaves a zero register.
    u8 msg[13] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    u32 c = Crc32Calc(msg, 9);
    msg[9] = static_cast<u8>(c >> 24);
    msg[10] = static_cast<u8>(c >> 16);
    msg[11] = static_cast<u8>(c >> 8);
    msg[12] = static_cast<u8>(c);
    EXPECT_EQ(Crc32Calc(msg, 13), 0u);
}

TEST(Crc, SampleCrcLayout) {
    std::vector<u8> sample(40);
    for (size_t i = 0; i < 36; ++i) sample[i] = static_cast<u8>(i * 11);
    u32 crc = Crc32Calc(sample.data(), 36);
    // Two big-endian halves, low half first.
    sample[36] = static_cast<u8>(crc >> 8);
    // A CRC of 0xAABBCCDD is stored as CC DD AA BB.
    sample[37] = static_cast<u8>(crc);
    sample[38] = static_cast<u8>(crc >> 24);
    sample[39] = static_cast<u8>(crc >> 16);
    EXPECT_EQ(CheckSampleCrc(sample.data(), 40), 1u);
    sample[5] ^= 0x80;
    EXPECT_EQ(CheckSampleCrc(sample.data(), 40), 0u);
    // The same XOR restores the byte, so the next failure comes from the CRC bytes alone.
    sample[5] ^= 0x80;
    // Exchanges the first byte of each half: CC DD AA BB becomes AA DD CC BB.
    std::swap(sample[36], sample[38]);  // halves in the wrong order
    EXPECT_EQ(CheckSampleCrc(sample.data(), 40), 0u);
    // Three bytes cannot hold the four-byte CRC.
    EXPECT_EQ(CheckSampleCrc(sample.data(), 3), 0u);
    EXPECT_EQ(CheckSampleCrc(nullptr, 40), 0u);
    const u8 onlyCrc[4] = {0xFF, 0xFF, 0xFF, 0xFF};  // CRC of nothing
    EXPECT_EQ(CheckSampleCrc(onlyCrc, 4), 1u);
}

TEST(Helpers, CheckPointers) {
    LogCapture log;
    int a = 0, b = 0;
    EXPECT_EQ(CheckPointers(2, &a, &b), 1u);
    EXPECT_EQ(CheckPointers(0), 1u);
    EXPECT_EQ(log.Text(), "");
    // Positions count from 1, so the null second pointer is reported as pos 2.
    EXPECT_EQ(CheckPointers(3, &a, nullptr, &b), 0u);
    std::string text = log.Text();
    EXPECT_NE(text.find("[error]"), std::string::npos);
    EXPECT_NE(text.find("invalid param, pos: 2, param list: 0x"), std::string::npos) << text;
    log.Clear();
    EXPECT_EQ(CheckPointers(1, nullptr), 0u);
    // The comma matters: without it the text would also match positions 10 to 16.
    EXPECT_TRUE(log.Contains("pos: 1,"));
    log.Clear();
    // All 17 pointers are valid; the count alone causes the refusal.
    EXPECT_EQ(CheckPointers(17, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a), 0u);
    EXPECT_TRUE(log.Contains("count(17) > 16"));
    // Sixteen is still accepted, and the null in the last place shows that the final argument is
    // examined.
    EXPECT_EQ(CheckPointers(16, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, &a, nullptr), 0u);
    EXPECT_TRUE(log.Contains("pos: 16,"));
}

TEST(Helpers, SwapBytes) {
    u16 words[3] = {0x1234, 0xAB00, 0x00FF};
    SwapBytes16(words, 3);
    EXPECT_EQ(words[0], 0x3412);
    EXPECT_EQ(words[1], 0x00AB);
    EXPECT_EQ(words[2], 0xFF00);
    SwapBytes16(words, 0);
    // A second swap would have brought back 0x1234.
    EXPECT_EQ(words[0], 0x3412);
    SwapBytes16(nullptr, 4);
}

TEST(Helpers, TailComparison) {
    // Only the shorter length is compared, counted from the end: here the last four characters,
    // whichever argument is longer.
    EXPECT_EQ(StrCmpTail("file.txt", ".txt"), 0);
    EXPECT_EQ(StrCmpTail(".txt", "file.txt"), 0);
    EXPECT_NE(StrCmpTail("file.TXT", ".txt"), 0);
    EXPECT_EQ(StrCaseCmpTail("file.TXT", ".txt"), 0);
    EXPECT_LT(StrCmpTail("abc", "abd"), 0);
    // With an empty string no characters are compared, so it equals any tail.
    EXPECT_EQ(StrCmpTail("", "anything"), 0);
}

}  // namespace
