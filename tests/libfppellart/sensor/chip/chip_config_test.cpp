// Register lists: the checksum rule, the default list of every chip against
// its section table, and the patches.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/wq_mem.h"
#include "log_capture.h"
#include "sensor/chip_config.h"
#include "sensor/fp_series.h"

namespace {

using Bytes = std::vector<u8>;

u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// The rule, computed here on its own: 0xA5A5 plus every little-endian word.
bool SumRuleHolds(const u8* list, u32 size) {
    u32 sum = 0xA5A5;
    for (u32 i = 0; i < size; i += 2) sum += Le16(list + i);
    return (sum & 0xFFFF) == 0;
}

struct Section {
    u8 offset, length;
};

struct ListCase {
    const char* name;
    const ChipConfigDefault* config;
    u32 size;
    u8 head;
    Section sections[8];
    u16 areaCount;
    bool offsetInSection2;  // SorvelF keeps 0x0056 in section 0 only
};

const ListCase kLists[] = {
    {"SorvelF", &g_sorvelFConfig, 256, 0,
     {{17, 84}, {101, 36}, {137, 36}, {173, 28}, {201, 28}, {229, 4}, {233, 4}, {237, 19}}, 7, false},
    {"SorvelFn", &g_sorvelFnConfig, 256, 96,
     {{17, 96}, {113, 36}, {149, 44}, {193, 20}, {213, 16}, {229, 0}, {229, 20}, {249, 3}}, 7, true},
    {"SorvelH", &g_sorvelHConfig, 256, 88,
     {{17, 96}, {113, 44}, {157, 44}, {201, 28}, {229, 24}, {253, 0}, {253, 0}, {253, 3}}, 4, true},
    {"SorvelG", &g_sorvelGConfig, 224, 48,
     {{17, 100}, {117, 0}, {117, 44}, {161, 28}, {189, 24}, {213, 0}, {213, 0}, {213, 0}}, 6, true},
    {"SorvelL", &g_sorvelLConfig, 256, 24,
     {{17, 108}, {125, 36}, {161, 36}, {197, 16}, {213, 16}, {229, 0}, {229, 0}, {229, 0}}, 7, true},
    {"SorvelFnHv", &g_sorvelFnHvConfig, 256, 64,
     {{17, 108}, {125, 40}, {165, 40}, {205, 28}, {233, 16}, {249, 0}, {249, 0}, {249, 0}}, 7, true},
    {"SorvelHuHv", &g_sorvelHuHvConfig, 256, 112,
     {{17, 96}, {113, 44}, {157, 44}, {201, 28}, {229, 24}, {253, 0}, {253, 0}, {253, 3}}, 8, true},
    {"DunmereHS", &g_dunmereHSConfig, 256, 112,
     {{17, 96}, {113, 44}, {157, 44}, {201, 28}, {229, 24}, {253, 0}, {253, 0}, {253, 3}}, 4, true},
};

// The value of a register in section k (found by the list's own walk).
bool Get(const u8* list, u32 size, int k, u16 reg, u16* value) {
    u8 start = 0;
    u16 end = 0;
    return ChipConfigSection(list, size, static_cast<u32>(k), &start, &end) == 1 &&
           ChipConfigGetReg(list, size, start, end, reg, value) == 1;
}

// A working copy in a larger buffer whose tail must stay untouched.
struct Guarded {
    explicit Guarded(const ChipConfigDefault* c) : size(c->size), bytes(c->size + 64, 0xEE) {
        u8* copy = ChipConfigCopy(c->list, c->size);
        memcpy(bytes.data(), copy, c->size);
        gfree(copy);
    }
    u8* list() { return bytes.data(); }
    bool TailIntact() const {
        for (size_t i = size; i < bytes.size(); ++i) {
            if (bytes[i] != 0xEE) return false;
        }
        return true;
    }
    u32 size;
    Bytes bytes;
};

TEST(ChipConfigChecksum, RuleOverTheWords) {
    const Bytes zeros(254, 0);
    EXPECT_EQ(ChipConfigChecksum(zeros.data(), 127), 0x5A5B);
    EXPECT_EQ(ChipConfigChecksum(zeros.data(), 0), 0x5A5B);
    // Words that already sum to 0x5A5B need 0.
    Bytes words(254, 0);
    words[0] = 0x5B;
    words[1] = 0x5A;
    EXPECT_EQ(ChipConfigChecksum(words.data(), 127), 0);
    // The sum wraps at 16 bits and the words are read little-endian at any
    // offset.
    Bytes odd(7, 0);
    odd[1] = 0xFF;
    odd[2] = 0xFF;  // word at byte 1: 0xFFFF
    odd[3] = 0x02;  // word at byte 3: 0x0002
    EXPECT_EQ(ChipConfigChecksum(odd.data() + 1, 2), static_cast<u16>(0 - (0xA5A5 + 0xFFFF + 0x0002)));
}

TEST(ChipConfigLists, EveryDefaultListMeetsItsSectionTable) {
    for (const ListCase& c : kLists) {
        SCOPED_TRACE(c.name);
        const u8* l = c.config->list;
        ASSERT_EQ(c.config->size, c.size);
        EXPECT_EQ(l[0], c.head);
        u32 lastEnd = 0;
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(l[2 * k + 1], c.sections[k].offset) << "section " << k;
            EXPECT_EQ(l[2 * k + 2], c.sections[k].length) << "section " << k;
            lastEnd = c.sections[k].offset + c.sections[k].length;
        }
        // Zero behind the entries up to the checksum, and no checksum stored.
        const u32 entriesEnd = std::min<u32>(lastEnd, c.size - 2);
        const u32 wholeEnd = c.sections[7].offset + (entriesEnd - c.sections[7].offset) / 4 * 4;
        for (u32 i = wholeEnd; i < c.size; ++i) EXPECT_EQ(l[i], 0) << "byte " << i;
        EXPECT_FALSE(SumRuleHolds(l, c.size));

        // The registers the driver patches and reads.
        u16 v = 0;
        for (int k : {2, 3, 4}) EXPECT_TRUE(Get(l, c.size, k, 0x005C, &v)) << "tcode in section " << k;
        EXPECT_TRUE(Get(l, c.size, 2, 0x0082, &v));
        EXPECT_EQ(Get(l, c.size, 2, 0x0056, &v), c.offsetInSection2);
        EXPECT_EQ(Get(l, c.size, 0, 0x0056, &v), !c.offsetInSection2);
        ASSERT_TRUE(Get(l, c.size, 0, 0x00CA, &v));
        EXPECT_EQ(v, c.areaCount);
        u16 area = 0;
        EXPECT_EQ(_SorvelFSerGetFdtAreaNum(l, c.size, &area), 1u);
        EXPECT_EQ(area, c.areaCount);
        for (u16 scrambler : {0x0070, 0x0072, 0x0074}) EXPECT_TRUE(Get(l, c.size, 0, scrambler, &v));

        // The working copy carries a valid checksum.
        u8* copy = ChipConfigCopy(l, c.size);
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(SumRuleHolds(copy, c.size));
        EXPECT_EQ(ChipConfigChecksumValid(copy, c.size), 1u);
        EXPECT_EQ(memcmp(copy, l, c.size - 2), 0);
        gfree(copy);
    }
}

TEST(ChipConfigLists, NamedValuesOfTheLists) {
    u16 v = 0;
    const u8* f = g_sorvelFConfig.list;
    ASSERT_TRUE(Get(f, 256, 1, 0x005C, &v));
    EXPECT_EQ(v, 0x80);
    ASSERT_TRUE(Get(f, 256, 2, 0x005C, &v));
    EXPECT_EQ(v, 0x100);
    ASSERT_TRUE(Get(f, 256, 3, 0x005C, &v));
    EXPECT_EQ(v, 0x80);
    EXPECT_TRUE(Get(g_sorvelGConfig.list, 224, 0, 0x0220, &v));
    EXPECT_TRUE(Get(g_sorvelFnHvConfig.list, 256, 2, 0x0220, &v));
    EXPECT_TRUE(Get(g_sorvelFnHvConfig.list, 256, 3, 0x0220, &v));
    ASSERT_TRUE(Get(g_sorvelFnConfig.list, 256, 2, 0x0056, &v));
    EXPECT_EQ(v >> 8, 0x20);
}

// Every patch of every list keeps the checksum rule and stays inside the
// list (SorvelG's 224 bytes included).
TEST(ChipConfigPatches, EveryPatchKeepsTheChecksumInsideTheList) {
    using Patch = std::function<u32(u8*, u32)>;
    const struct {
        const char* name;
        Patch patch;
    } patches[] = {
        {"image tcode", [](u8* l, u32 s) { return _SorvelFSerModifyImageTcode(l, s, 0x90, nullptr); }},
        {"fdt tcode", [](u8* l, u32 s) { return _SorvelFSerModifyFdtTcode(l, s, 0x91, nullptr); }},
        {"fdt delta", [](u8* l, u32 s) { return _SorvelFSerModifyFdtDelta(l, s, 0x1580, nullptr); }},
        {"nav tcode", [](u8* l, u32 s) { return _SorvelFSerModifyNavTcode(l, s, 0x92, nullptr); }},
        {"fdt offset", [](u8* l, u32 s) { return _SorvelFSerModifyFdtOffset(l, s, 9, nullptr); }},
        {"fdt dac", [](u8* l, u32 s) { return _SorvelFSerModifyFdtDac(l, s, 0x978, nullptr); }},
        {"nav dac", [](u8* l, u32 s) { return _SorvelFSerModifyNavDac(l, s, 0x978, nullptr); }},
        {"hu offset", [](u8* l, u32 s) { return _SorvelHuHvModifyFdtOffset(l, s, 0x1407, nullptr); }},
    };
    LogCapture log;
    for (const ListCase& c : kLists) {
        for (const auto& p : patches) {
            SCOPED_TRACE(std::string(c.name) + " " + p.name);
            Guarded g(c.config);
            const Bytes before(g.bytes.begin(), g.bytes.begin() + c.size);
            const u32 ok = p.patch(g.list(), c.size);
            EXPECT_TRUE(SumRuleHolds(g.list(), c.size));
            EXPECT_TRUE(g.TailIntact());
            if (ok == 0) {
                EXPECT_EQ(Bytes(g.bytes.begin(), g.bytes.begin() + c.size), before);  // no change at all
            } else {
                // At most one entry's value and the checksum changed.
                int changed = 0;
                for (u32 i = 0; i < c.size - 2; ++i) changed += g.bytes[i] != before[i] ? 1 : 0;
                EXPECT_LE(changed, 2);
            }
        }
    }
    // A list of an unknown size is not patched.
    Bytes big(300, 0);
    EXPECT_EQ(_SorvelFSerModifyImageTcode(big.data(), 300, 0x90, nullptr), 0u);
    EXPECT_EQ(ChipConfigSetReg(big.data(), 300, 17, 100, 0x5C, 1, nullptr), 0u);
}

TEST(ChipConfigPatches, ImageTcodeOfSorvelFChangesOnlySectionFour) {
    Guarded g(&g_sorvelFConfig);
    const Bytes before(g.bytes.begin(), g.bytes.begin() + 256);
    u16 old = 0;
    ASSERT_EQ(_SorvelFSerModifyImageTcode(g.list(), 256, 0x90, &old), 1u);
    EXPECT_EQ(old, 0x80);
    u16 v = 0;
    ASSERT_TRUE(Get(g.list(), 256, 4, 0x005C, &v));
    EXPECT_EQ(v, 0x90);
    for (const auto& [k, expected] : {std::pair<int, u16>{1, 0x80}, {2, 0x100}, {3, 0x80}}) {
        ASSERT_TRUE(Get(g.list(), 256, k, 0x005C, &v));
        EXPECT_EQ(v, expected) << "section " << k;
    }
    std::vector<u32> changed;
    for (u32 i = 0; i < 256; ++i) {
        if (g.bytes[i] != before[i]) changed.push_back(i);
    }
    // The value bytes of the one entry, and the checksum word.
    ASSERT_GE(changed.size(), 2u);
    EXPECT_GE(changed.front(), 201u);
    EXPECT_LT(changed[changed.size() - 2], 229u);
    EXPECT_GE(changed.back(), 254u);
}

TEST(ChipConfigPatches, DeltaOffsetAndTheirFailures) {
    LogCapture log;
    Guarded fn(&g_sorvelFnConfig);
    ASSERT_EQ(_SorvelFSerModifyFdtDelta(fn.list(), 256, (0x15 << 8) + 0x80, nullptr), 1u);
    u16 v = 0;
    ASSERT_TRUE(Get(fn.list(), 256, 2, 0x0082, &v));
    EXPECT_EQ(v, 0x1580);
    // The offset replaces the low byte only: offset 1 goes in as 1 + 8.
    ASSERT_EQ(_SorvelFSerModifyFdtOffset(fn.list(), 256, 1 + 8, nullptr), 1u);
    ASSERT_TRUE(Get(fn.list(), 256, 2, 0x0056, &v));
    EXPECT_EQ(v, 0x2009);

    // SorvelF has no offset in section 2 and no DAC there: nothing changes.
    Guarded f(&g_sorvelFConfig);
    EXPECT_EQ(_SorvelFSerModifyFdtOffset(f.list(), 256, 9, nullptr), 0u);
    EXPECT_TRUE(log.Contains("get Fdt Offset failed"));
    EXPECT_EQ(_SorvelFSerModifyFdtDac(f.list(), 256, 1, nullptr), 0u);
    EXPECT_TRUE(log.Contains("set fdt dac failed"));
    EXPECT_EQ(_SorvelFSerModifyImageTcode(nullptr, 256, 1, nullptr), 0u);
    EXPECT_TRUE(log.Contains("invalid param"));
}

TEST(ChipConfigPatches, TheWalkStopsAtTheSectionEndAndBeforeTheChecksum) {
    Guarded g(&g_sorvelFConfig);
    // Section 4 (201, 28): its first entry is the tcode, ending at byte 205.
    u16 v = 0;
    ASSERT_EQ(ChipConfigGetReg(g.list(), 256, 201, 205, 0x005C, &v), 1u);
    EXPECT_EQ(ChipConfigGetReg(g.list(), 256, 201, 204, 0x005C, &v), 0u);
    EXPECT_EQ(ChipConfigSetReg(g.list(), 256, 201, 204, 0x005C, 1, nullptr), 0u);
    EXPECT_EQ(ChipConfigSetReg(g.list(), 256, 201, 205, 0, 1, nullptr), 0u);  // register 0

    // Section 7 runs to byte 256: bytes 253-256 are no entry, whatever
    // they hold, and the checksum word is never taken for a value.
    g.bytes[253] = 0x34;
    g.bytes[254] = 0x12;
    const Bytes tail(g.bytes.begin() + 253, g.bytes.begin() + 256);
    EXPECT_EQ(ChipConfigSetReg(g.list(), 256, 237, 256, 0x1234, 0x7777, nullptr), 0u);
    EXPECT_EQ(ChipConfigGetReg(g.list(), 256, 237, 256, 0x1234, &v), 0u);
    EXPECT_EQ(Bytes(g.bytes.begin() + 253, g.bytes.begin() + 256), tail);
}

TEST(ChipConfigPatches, SorvelGListsKeepTheirChecksumAtByte222) {
    Guarded g(&g_sorvelGConfig);
    ASSERT_EQ(_SorvelFSerModifyImageTcode(g.list(), 224, 0x88, nullptr), 1u);
    EXPECT_TRUE(SumRuleHolds(g.list(), 224));
    EXPECT_TRUE(g.TailIntact());
    u8 start = 0;
    u16 end = 0;
    ASSERT_EQ(ChipConfigSection(g.list(), 224, 0, &start, &end), 1u);
    ASSERT_EQ(_SorvelGModifyConfigReg(g.list(), 224, start, end, 0x0220, 0x0418), 1u);
    EXPECT_TRUE(SumRuleHolds(g.list(), 224));
    EXPECT_TRUE(g.TailIntact());
    // Its setter refuses a list of another size.
    Guarded f(&g_sorvelFConfig);
    EXPECT_EQ(_SorvelGModifyConfigReg(f.list(), 256, 17, 101, 0x00CA, 1), 0u);
}

}  // namespace
