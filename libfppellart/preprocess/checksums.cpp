// Checksums of the toolkit. The MSB-first CRCs are the runtime's (one table,
// built at compile time); the reflected ones are bitwise.
#include "common/wq_crc.h"
#include "preprocess/filters.h"

extern "C" {

// The running value goes in and comes out without a final inversion, so a result can be passed
// back as initial to continue over the next block. A null pointer or a count of zero or less
// returns initial unchanged.
u32 Crc32Update(u32 initial, const u8* bytes, s32 count) {
    u32 crc = initial;
    if (bytes == nullptr) return crc;
    for (s32 i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

void Crc32MsbTableInit(void) {}

// The running CRC lives in g_toolkitChecksums, so successive calls continue one checksum and
// callers share it.
u32 Crc32MsbUpdate(const u8* bytes, u16 count) {
    g_toolkitChecksums.msbCrc = Crc32Continue(g_toolkitChecksums.msbCrc, bytes, count);
    return g_toolkitChecksums.msbCrc;
}

u32 Crc32MsbUpdate16(const u16* words, u16 count) {
    if (words == nullptr) return g_toolkitChecksums.msbCrc;
    for (u32 i = 0; i < count; ++i) {
        // The high byte goes first whatever the byte order of the machine: 0x1234 is fed as 0x12,
        // 0x34.
        const u8 pair[2] = {static_cast<u8>(words[i] >> 8), static_cast<u8>(words[i])};
        g_toolkitChecksums.msbCrc = Crc32Continue(g_toolkitChecksums.msbCrc, pair, 2);
    }
    return g_toolkitChecksums.msbCrc;
}

u16 Crc16ArcUpdate(u16 initial, const u8* bytes, s32 count) {
    u16 crc = initial;
    if (bytes == nullptr) return crc;
    for (s32 i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? static_cast<u16>((crc >> 1) ^ 0xA001u) : static_cast<u16>(crc >> 1);
        }
    }
    return crc;
}

u16 Crc16GsmTable(const u8* bytes, u16 count) { return Crc16Calc(bytes, count); }

// The sum wraps modulo 65536: 65535 plus a byte of 2 gives 1.
u16 Sum16(const u8* bytes, u32 count) {
    u16 sum = 0;
    if (bytes == nullptr) return sum;
    for (u32 i = 0; i < count; ++i) sum = static_cast<u16>(sum + bytes[i]);
    return sum;
}

}  // extern "C"
