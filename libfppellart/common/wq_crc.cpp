// CRC routines. The tables are built at compile time, so no thread ever
// builds or races on them.
#include "common/wq_crc.h"

#include <array>

namespace {

// Table-driven checksums that take one byte at a time, most significant bit first. Each table
// entry is the effect of eight shift-and-XOR steps on one byte value, so the loops below replace
// eight steps with one lookup. The CRC-32 functions share Crc32Byte and apply no final XOR, while
// the 16-bit and 8-bit ones start at 0 and invert the result.
constexpr std::array<u32, 256> MakeCrc32Table() {
    std::array<u32, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        // The byte starts in the top bits, where the test looks. For i = 1 seven shifts give
        // 0x80000000 and the eighth yields 0x04C11DB7, which becomes entry 1.
        u32 crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<u16, 256> MakeCrc16Table() {
    std::array<u16, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        u16 crc = static_cast<u16>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) != 0 ? static_cast<u16>((crc << 1) ^ 0x1021u) : static_cast<u16>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<u8, 256> MakeCrc8Table() {
    std::array<u8, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        u8 crc = static_cast<u8>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80u) != 0 ? static_cast<u8>((crc << 1) ^ 0x07u) : static_cast<u8>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<u32, 256> kCrc32Table = MakeCrc32Table();
constexpr std::array<u16, 256> kCrc16Table = MakeCrc16Table();
constexpr std::array<u8, 256> kCrc8Table = MakeCrc8Table();

inline u32 Crc32Byte(u32 crc, u8 byte) { return kCrc32Table[((crc >> 24) ^ byte) & 0xFFu] ^ (crc << 8); }

}  // namespace

extern "C" {

u32 Crc32Calc(const u8* data, u32 length) { return Crc32Continue(0xFFFFFFFFu, data, length); }

// Without a final XOR a result can be fed back in: the CRC of block A passed as crc with block B
// gives the CRC of A followed by B. NULL data returns crc unchanged.
u32 Crc32Continue(u32 crc, const u8* data, u32 length) {
    if (data == nullptr) return crc;
    for (u32 i = 0; i < length; ++i) crc = Crc32Byte(crc, data[i]);
    return crc;
}

u32 Crc32CalcU16(const u16* words, u32 count) {
    u32 crc = 0xFFFFFFFFu;
    if (words == nullptr) return crc;
    for (u32 i = 0; i < count; ++i) {
        // High byte first on any host: 0x1234 is fed as 0x12, then 0x34.
        crc = Crc32Byte(crc, static_cast<u8>(words[i] >> 8));
        crc = Crc32Byte(crc, static_cast<u8>(words[i]));
    }
    return crc;
}

u16 Crc16Calc(const u8* data, u16 length) {
    u16 crc = 0;
    if (data != nullptr) {
        for (u32 i = 0; i < length; ++i) {
            crc = static_cast<u16>(kCrc16Table[((crc >> 8) ^ data[i]) & 0xFFu] ^ static_cast<u16>(crc << 8));
        }
    }
    // Empty or NULL input gives 0xFFFF.
    return static_cast<u16>(crc ^ 0xFFFFu);
}

u8 Crc8Calc(const u8* data, u8 length) {
    u8 crc = 0;
    if (data != nullptr) {
        for (u32 i = 0; i < length; ++i) crc = kCrc8Table[crc ^ data[i]];
    }
    return static_cast<u8>(crc ^ 0xFFu);
}

u32 CheckSampleCrc(const u8* sample, u16 length) {
    // A sample of exactly 4 bytes has an empty body, whose CRC is 0xFFFFFFFF.
    if (sample == nullptr || length < 4) return 0;
    u32 n = static_cast<u32>(length) - 4u;
    // A CRC of 0x11223344 is stored as the bytes 33 44 11 22.
    u32 stored = (static_cast<u32>(sample[n]) << 8) | sample[n + 1] | (static_cast<u32>(sample[n + 2]) << 24) |
                 (static_cast<u32>(sample[n + 3]) << 16);
    return Crc32Calc(sample, n) == stored ? 1 : 0;
}

}  // extern "C"
