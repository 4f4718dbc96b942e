// Chip register lists: checksum, entry search, patches.
#include "sensor/chip_config.h"

#include <string.h>

#include "common/wq_bytes.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "sensor/fp_mcu.h"

namespace {

// With size held to 256 or 224, the size - 2 and size / 2 - 1 used below cannot wrap.
bool SizeOk(u32 size) { return size == CHIP_CONFIG_SIZE || size == CHIP_CONFIG_SIZE_SORVEL_G; }

// Offset of the first entry of the register within [start, end), the
// checksum word excluded; -1 when there is none.
int FindEntry(const u8* list, u32 size, u8 start, u16 end, u16 reg) {
    // The cap at size - 2 holds even if a descriptor runs past the list: with size 256 and end 300
    // the limit is 254, so the last entry looked at starts at 250 or before.
    const u32 limit = end < size - 2u ? end : size - 2u;
    for (u32 at = start; at + CHIP_CONFIG_ENTRY_SIZE <= limit; at += CHIP_CONFIG_ENTRY_SIZE) {
        if (WqLe16(list + at) == reg) return static_cast<int>(at);
    }
    return -1;
}

// One register of one section of the list.
u32 PatchSection(u8* list, u32 size, u32 section, u16 reg, u16 value, u16* oldValue, const char* failure) {
    // A register may stand in several sections with its own value in each (FP_REG_TCODE is patched
    // in three), so the search is held to one section's range.
    u8 start = 0;
    u16 end = 0;
    if (list == nullptr || ChipConfigSection(list, size, section, &start, &end) == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (ChipConfigSetReg(list, size, start, end, reg, value, oldValue) == 0) {
        WQ_LOGE("%s", failure);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

// Negating seed plus sum yields the word that brings the total to 0 modulo 65536: one word 0x0001
// makes the sum 0xA5A6 and the result 0x5A5A. A null pointer counts as no words.
u16 ChipConfigChecksum(const u8* words, u16 count) {
    u32 sum = CHIP_CONFIG_CHECKSUM_SEED;
    for (u32 i = 0; words != nullptr && i < count; ++i) sum += WqLe16(words + 2u * i);
    return static_cast<u16>(0u - sum);
}

u32 ChipConfigWriteChecksum(u8* list, u32 size) {
    if (list == nullptr || !SizeOk(size)) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Covers every word but the last: 127 words with the result at byte 254 for 256 bytes, 111
    // words and byte 222 for 224 bytes.
    WqPutLe16(list + size - 2u, ChipConfigChecksum(list, static_cast<u16>(size / 2u - 1u)));
    return 1;
}

u32 ChipConfigChecksumValid(const u8* list, u32 size) {
    if (list == nullptr || !SizeOk(size)) return 0;
    // Here the checksum word is summed as well, so a matching list comes out as 0.
    return ChipConfigChecksum(list, static_cast<u16>(size / 2u)) == 0 ? 1 : 0;
}

// Section 2 with 40 in byte 5 and 32 in byte 6 gives [40, 72). The end is a u16 because two bytes
// can add up to 510; it is not compared with the list size here, as FindEntry does the capping.
u32 ChipConfigSection(const u8* list, u32 size, u32 section, u8* start, u16* end) {
    if (list == nullptr || !SizeOk(size) || section >= CHIP_CONFIG_SECTIONS || start == nullptr || end == nullptr) {
        return 0;
    }
    *start = list[2u * section + 1u];
    *end = static_cast<u16>(*start + list[2u * section + 2u]);
    return 1;
}

u32 ChipConfigSetReg(u8* list, u32 size, u8 start, u16 end, u16 reg, u16 value, u16* oldValue) {
    if (list == nullptr || reg == 0 || !SizeOk(size)) return 0;
    const int at = FindEntry(list, size, start, end, reg);
    if (at < 0) return 0;
    // oldValue is written only once the entry is found, so it keeps its content when the search
    // fails. The new value is part of the sum, which is why the checksum is rewritten after it.
    if (oldValue != nullptr) *oldValue = WqLe16(list + at + 2);
    WqPutLe16(list + at + 2, value);
    return ChipConfigWriteChecksum(list, size);
}

u32 ChipConfigGetReg(const u8* list, u32 size, u8 start, u16 end, u16 reg, u16* value) {
    if (list == nullptr || value == nullptr || reg == 0 || !SizeOk(size)) return 0;
    const int at = FindEntry(list, size, start, end, reg);
    if (at < 0) return 0;
    *value = WqLe16(list + at + 2);
    return 1;
}

u32 _SorvelGModifyConfigReg(u8* list, u32 size, u8 start, u16 end, u16 reg, u16 value) {
    // Turns away a 256-byte list, which ChipConfigSetReg would accept.
    if (size != CHIP_CONFIG_SIZE_SORVEL_G) {
        WQ_INVALID_PARAM();
        return 0;
    }
    return ChipConfigSetReg(list, size, start, end, reg, value, nullptr);
}

u32 _SorvelFSerModifyImageTcode(u8* list, u32 size, u16 value, u16* oldValue) {
    return PatchSection(list, size, CHIP_CONFIG_SECTION_IMAGE, FP_REG_TCODE, value, oldValue, "set image tcode failed");
}

u32 _SorvelFSerModifyFdtTcode(u8* list, u32 size, u16 value, u16* oldValue) {
    return PatchSection(list, size, CHIP_CONFIG_SECTION_FDT, FP_REG_TCODE, value, oldValue, "set fdt tcode failed");
}

u32 _SorvelFSerModifyFdtDelta(u8* list, u32 size, u16 value, u16* oldValue) {
    return PatchSection(list, size, CHIP_CONFIG_SECTION_FDT, FP_REG_FDT_DELTA, value, oldValue, "set fdt Delta failed");
}

u32 _SorvelFSerModifyFdtDac(u8* list, u32 size, u16 value, u16* oldValue) {
    return PatchSection(list, size, CHIP_CONFIG_SECTION_FDT, FP_REG_DAC0, value, oldValue, "set fdt dac failed");
}

u32 _SorvelFSerModifyNavTcode(u8* list, u32 size, u16 value, u16* oldValue) {
    return PatchSection(list, size, CHIP_CONFIG_SECTION_NAV, FP_REG_TCODE, value, oldValue, "modify nav tcode failed");
}

u32 _SorvelFSerModifyNavDac(u8* list, u32 size, u16 value, u16* oldValue) {
    return PatchSection(list, size, CHIP_CONFIG_SECTION_NAV, FP_REG_DAC0, value, oldValue, "modify nav dac failed");
}

u32 _SorvelHuHvModifyFdtOffset(u8* list, u32 size, u16 value, u16* oldValue) {
    return PatchSection(list, size, CHIP_CONFIG_SECTION_FDT, FP_REG_FDT_OFFSET, value, oldValue,
                        "set Fdt Offset failed");
}

u32 _SorvelFSerModifyFdtOffset(u8* list, u32 size, u8 offset, u16* oldValue) {
    u8 start = 0;
    u16 end = 0;
    if (list == nullptr || ChipConfigSection(list, size, CHIP_CONFIG_SECTION_FDT, &start, &end) == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u16 current = 0;
    if (ChipConfigGetReg(list, size, start, end, FP_REG_FDT_OFFSET, &current) == 0) {
        WQ_LOGE("get Fdt Offset failed");
        return 0;
    }
    // Keeps the high byte: 0x1234 with offset 0x56 becomes 0x1256. oldValue receives the whole
    // former 16-bit value, so restoring it takes a setter for the full word.
    const u16 value = static_cast<u16>((current & 0xFF00u) | offset);
    if (ChipConfigSetReg(list, size, start, end, FP_REG_FDT_OFFSET, value, oldValue) == 0) {
        WQ_LOGE("set Fdt Offset failed");
        return 0;
    }
    return 1;
}

u32 _SorvelFSerGetFdtAreaNum(const u8* list, u32 size, u16* out) {
    u8 start = 0;
    u16 end = 0;
    if (list == nullptr || out == nullptr ||
        ChipConfigSection(list, size, CHIP_CONFIG_SECTION_COMMON, &start, &end) == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (ChipConfigGetReg(list, size, start, end, FP_REG_FDT_AREA_NUM, out) == 0) {
        WQ_LOGE("get fdt area num failed");
        return 0;
    }
    return 1;
}

u8* ChipConfigCopy(const u8* defaultList, u32 size) {
    if (defaultList == nullptr || !SizeOk(size)) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    u8* list = static_cast<u8*>(galloc(size));
    if (list == nullptr) return nullptr;
    memcpy(list, defaultList, size);
    // The copy gets its own checksum while the default list stays untouched. The result needs no
    // test, since list and size have already passed the same checks.
    ChipConfigWriteChecksum(list, size);
    return list;
}

}  // extern "C"
