// The input of the TLS target and its seeds: a head byte (bit 0 the first
// driver, else the STM32 one; bit 1 the keyboard; bit 2 a real chip,
// DunmereHS, behind the dispatcher), then operations until the input ends.
// An operation byte has its kind in bits 0-2 (Op) and an argument above:
//   Write    u16 length, the plaintext: the client encrypts it (records of
//            at most 16 KB are queued)
//   Frame    the next (bits 3-4) + 1 queued records in one TLS frame, with a
//            9-byte plain prefix from the input when bit 5 is set
//   Split    u16 cut: the next record in two frames, cut there (mod its size)
//   Raw      u16 length, the bytes: one USB read as it is
//   Corrupt  u16 position, a byte: XORed into the next record (mod its size)
//   Drop     the next record is never sent
//   Drain    every message handed to the pool dispatched
#pragma once

#include <cstdint>

#include "fuzz_support.h"

namespace mcutlsfuzz {

constexpr uint8_t kOlbrinBit = 1;
constexpr uint8_t kKeyboardBit = 2;
constexpr uint8_t kRealChipBit = 4;

enum Op : uint8_t { kWrite = 0, kFrame = 1, kSplit = 2, kRaw = 3, kCorrupt = 4, kDrop = 5, kDrain = 6 };
constexpr int kCountShift = 3;
constexpr uint8_t kPrefixBit = 0x20;

inline void PutWrite(fpfuzz::Bytes& in, const fpfuzz::Bytes& plaintext) {
    in.push_back(kWrite);
    fpfuzz::PutLe16(in, plaintext.size());
    in.insert(in.end(), plaintext.begin(), plaintext.end());
}

inline void PutFrame(fpfuzz::Bytes& in, int records, const uint8_t* prefix = nullptr) {
    in.push_back(static_cast<uint8_t>(kFrame | (records - 1) << kCountShift | (prefix != nullptr ? kPrefixBit : 0)));
    if (prefix != nullptr) in.insert(in.end(), prefix, prefix + 9);
}

}  // namespace mcutlsfuzz
