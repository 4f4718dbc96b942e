// The input of the MCU link target and its seeds: a head byte, then
// operations until the input ends.
//   head   bit 0 the first driver (else the STM32 one); bit 1 the keyboard
//          (else a built-in sensor); bit 2 a real chip (DunmereHS) behind
//          the dispatcher (else the checking chip); bit 3 the hub retries
//          a request that timed out
//   op     low two bits the kind (Op), the others its flags:
//     Read     u16 length (bit 15 ignored), then that many bytes: one USB read
//     Request  (flags: bit 0 an acknowledgement phase, bit 1 a reply phase,
//              bit 2 short time-outs) command, expected reply command, u16
//              size of the caller's reply buffer (0: none); issued on a
//              thread of its own when no request is pending, once its
//              command was written
//     Wait     every message dispatched, then up to 20 ms for the request
//              pending to end (60 ms in all per input)
//     Drain    every message dispatched
// At the end every message is dispatched, the hub stopped and the request
// pending ended.
#pragma once

#include <cstdint>

#include "fuzz_support.h"

namespace mculinkfuzz {

constexpr uint8_t kOlbrinBit = 1;
constexpr uint8_t kKeyboardBit = 2;
constexpr uint8_t kRealChipBit = 4;
constexpr uint8_t kRetryBit = 8;

enum Op : uint8_t { kRead = 0, kRequest = 1, kWait = 2, kDrain = 3 };
constexpr uint8_t kAckPhase = 1;
constexpr uint8_t kReplyPhase = 2;
constexpr uint8_t kShortTimeouts = 4;

inline void PutRead(fpfuzz::Bytes& in, const fpfuzz::Bytes& read) {
    in.push_back(kRead);
    fpfuzz::PutLe16(in, read.size());
    in.insert(in.end(), read.begin(), read.end());
}

inline void PutRequest(fpfuzz::Bytes& in, uint8_t phases, uint8_t cmd, uint8_t expect, uint16_t bufferSize) {
    in.push_back(static_cast<uint8_t>(kRequest | phases << 2));
    in.push_back(cmd);
    in.push_back(expect);
    fpfuzz::PutLe16(in, bufferSize);
}

}  // namespace mculinkfuzz
