// The default register lists are written as compact descriptions and built
// into their bytes at compile time: per section its place in the list, the
// registers whose values matter to the driver, and a rule for the rest of
// the section's entries (the chip's other tuning registers).
//
// A section of length L holds L / 4 whole entries: first the named ones in
// the order given, then generated ones (registers fillBase, fillBase + 2,
// ..., skipping the named registers; values from fillSeed). Left-over bytes
// of a section, the bytes after the last section and the checksum word are
// 0: the checksum is written on the working copy only.
#pragma once

#include <array>

#include "common/wq_types.h"
#include "sensor/chip_config.h"

namespace chipcfg {

struct Reg {
    u16 reg;
    u16 value;
};

constexpr u32 kMaxNamed = 8;

struct Section {
    u8 offset;
    u8 length;
    u16 fillBase;
    u16 fillSeed;
    std::array<Reg, kMaxNamed> named;
    u32 namedCount;
};

struct List {
    u32 size;
    u8 head;  // byte 0
    std::array<Section, CHIP_CONFIG_SECTIONS> sections;
};

// A section without named registers.
constexpr Section Plain(u8 offset, u8 length, u16 fillBase, u16 fillSeed) {
    return Section{offset, length, fillBase, fillSeed, {}, 0};
}

template <typename... R>
constexpr Section Named(u8 offset, u8 length, u16 fillBase, u16 fillSeed, R... regs) {
    static_assert(sizeof...(R) <= kMaxNamed, "too many named registers");
    return Section{offset, length, fillBase, fillSeed, {regs...}, sizeof...(R)};
}

constexpr bool IsNamed(const Section& s, u16 reg) {
    for (u32 i = 0; i < s.namedCount; ++i) {
        if (s.named[i].reg == reg) return true;
    }
    return false;
}

// The description's own rules: sections follow each other from byte 17
// without gaps, end inside the list, hold their named registers, and no
// register appears twice in a section.
constexpr bool Valid(const List& l) {
    if (l.size != CHIP_CONFIG_SIZE && l.size != CHIP_CONFIG_SIZE_SORVEL_G) return false;
    u32 at = CHIP_CONFIG_ENTRIES_START;
    for (const Section& s : l.sections) {
        if (s.offset != at) return false;
        at += s.length;
        if (at > l.size) return false;
        // Entries stop before the checksum word.
        u32 limit = at < l.size - 2u ? at : l.size - 2u;
        u32 entries = limit > s.offset ? (limit - s.offset) / CHIP_CONFIG_ENTRY_SIZE : 0;
        if (s.namedCount > entries) return false;
        for (u32 i = 0; i < s.namedCount; ++i) {
            if (s.named[i].reg == 0) return false;
            for (u32 j = i + 1; j < s.namedCount; ++j) {
                if (s.named[i].reg == s.named[j].reg) return false;
            }
        }
    }
    return true;
}

template <u32 N>
constexpr std::array<u8, N> Build(const List& l) {
    std::array<u8, N> out{};
    out[0] = l.head;
    for (u32 k = 0; k < CHIP_CONFIG_SECTIONS; ++k) {
        const Section& s = l.sections[k];
        out[2 * k + 1] = s.offset;
        out[2 * k + 2] = s.length;
        const u32 end = s.offset + s.length;
        const u32 limit = end < N - 2u ? end : N - 2u;
        u32 at = s.offset;
        u32 named = 0;
        u16 fillReg = s.fillBase;
        u32 fillIndex = 0;
        while (at + CHIP_CONFIG_ENTRY_SIZE <= limit) {
            Reg r{0, 0};
            if (named < s.namedCount) {
                r = s.named[named++];
            } else {
                while (IsNamed(s, fillReg)) fillReg = static_cast<u16>(fillReg + 2);
                r = Reg{fillReg, static_cast<u16>((s.fillSeed + 0x0135u * fillIndex) & 0x0FFFu)};
                fillReg = static_cast<u16>(fillReg + 2);
                ++fillIndex;
            }
            out[at] = static_cast<u8>(r.reg & 0xFFu);
            out[at + 1] = static_cast<u8>(r.reg >> 8);
            out[at + 2] = static_cast<u8>(r.value & 0xFFu);
            out[at + 3] = static_cast<u8>(r.value >> 8);
            at += CHIP_CONFIG_ENTRY_SIZE;
        }
    }
    return out;
}

}  // namespace chipcfg
