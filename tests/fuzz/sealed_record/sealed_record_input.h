// The input of the sealed-record target: a 9-byte head, then the record.
//
//   0     which opener (SealedOp)
//   1     key selection of the two sealed-record openers: bit 7 set, a
//         diversifier of 1 + (bits 0..2 mod 6) bytes taken from bytes 2..7;
//         else variant 1 + bit 0. For the CBC envelope, bit 6 set: the
//         target puts the right MAC on the record first, so that what lies
//         behind the MAC check (lengths, padding) is reached too
//   2..7  diversifier bytes
//   8     output capacity: bit 7 set, bits 0..6 bytes; else the record's length
//   9..   the record
#pragma once

#include <cstdint>

#include "fuzz_support.h"

namespace sealedfuzz {

enum SealedOp : uint8_t {
    kJvrDec = 0,        // JvrDec under the module's key selection
    kJvrDecHandle,      // JvrDecWithHandle
    kWhite,             // SecWhiteDecrypt
    kCbcEnvelope,       // SecAes256CbcPKCS7padDecrypt under kEnvelopeKey
    kCbcPadding,        // JvrAes128CbcPkcs7Decrypt under kPaddingKey / kPaddingIv
    kCbcPaddingCapped,  // SecAes256CbcPKCS7pad (decrypt) under kPaddingKey256 / kPaddingIv
    kOpCount
};

constexpr size_t kHeadSize = 9;
constexpr uint8_t kFixMacBit = 0x40;

// Fixed keys of the openers that take their key from the caller.
inline const uint8_t kEnvelopeKey[64] = {
    0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f,
    0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0,
    0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x19,
    0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};
inline const uint8_t* const kPaddingKey256 = kEnvelopeKey;
inline const uint8_t* const kPaddingKey = kEnvelopeKey + 32;
inline const uint8_t kPaddingIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                       0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// The head of a seed.
inline fpfuzz::Bytes Head(SealedOp op, uint8_t keySelection = 0, const uint8_t* diversifier = nullptr) {
    fpfuzz::Bytes head(kHeadSize, 0);
    head[0] = op;
    head[1] = keySelection;
    for (int i = 0; diversifier != nullptr && i < 6; ++i) head[2 + i] = diversifier[i];
    return head;
}

}  // namespace sealedfuzz
