// The MCU behind the key check of the cache target and its seeds: it takes
// every production write, refuses to send its host record (so the cache
// file is the only source of the host's key), and answers the digest read
// with a digest that matches nothing, or with a refusal.
#pragma once

#include <cstring>

#include "mcufw/mcu_fwupdate.h"
#include "mcupsk/mcu_psk.h"

namespace keycachefuzz {

constexpr uint16_t kKeyboard = 0x5111;
constexpr uint16_t kBuiltIn = 0x4301;

// The head byte of an input: bit 0 keyboard, bit 1 the digest read refused.
constexpr uint8_t kKeyboardBit = 1;
constexpr uint8_t kRefuseDigestBit = 2;

inline bool g_refuseDigest = false;

inline u32 Send(McuContext*, u16 cmd, const u8* payload, u32 length, u8* reply, u32* replySize, u32, u32) {
    if (cmd == MCU_CMD_PRODUCTION_WRITE) {
        if (*replySize < 1) return 0;
        reply[0] = 0;
        *replySize = 1;
        return 1;
    }
    if (cmd != MCU_CMD_PRODUCTION_READ || length < 4) return 0;
    const u32 type = payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<u32>(payload[3]) << 24;
    if (type != MCU_PSK_TYPE_MCU_HASH || *replySize < MCU_PSK_READ_HEADER + MCU_PSK_HASH_SIZE) return 0;
    memset(reply, 0, MCU_PSK_READ_HEADER + MCU_PSK_HASH_SIZE);
    if (g_refuseDigest) {
        reply[0] = 1;
        *replySize = MCU_PSK_READ_HEADER;
        return 1;
    }
    memcpy(reply + 1, payload, 4);
    reply[5] = MCU_PSK_HASH_SIZE;
    *replySize = MCU_PSK_READ_HEADER + MCU_PSK_HASH_SIZE;
    return 1;
}

inline u32 Reset(McuContext*) { return 1; }

inline const McuFwLink kLink = {Send, Reset};

}  // namespace keycachefuzz
