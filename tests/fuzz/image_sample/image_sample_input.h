// The input of the image-sample target and its seeds:
//   byte 0      bits 0-2 the chip; bit 3: the sample's CRC made right (the
//               last four bytes, stored as the chip stores it), so that the
//               fuzzer reaches what lies behind the check; bit 4: the sample
//               at the input's own length (else cut or zero-filled to the
//               chip's sample size); bits 5-6 the entry (Entry)
//   bytes 1-12  sizes and the NAV window (Params, little-endian)
//   then        the sample
#pragma once

#include <cstdint>

#include "fuzz_support.h"

namespace imagefuzz {

constexpr uint8_t kFixCrcBit = 8;
constexpr uint8_t kOwnLengthBit = 16;
constexpr int kEntryShift = 5;

enum class Entry : uint8_t {
    Parser = 0,   // the chip's FpParseImage and FpParseNav
    Convert = 1,  // FpConvertImageSample into an image of outBytes
    Tvq = 2,      // TvqFpParseImage into outBytes, then TvqFpParseNav with the window
    Restruct = 3, // ImageRestructInterface on the packed bytes (without the CRC)
};

struct Params {
    uint16_t outBytes;
    uint16_t width;
    uint8_t rows;
    uint8_t cols;
    uint16_t rowStart;
    uint8_t colStart;
    uint8_t rowStep;
    uint16_t navBytes;
};
constexpr size_t kParamsSize = 12;

inline Params ReadParams(fpfuzz::Input& in) {
    Params p;
    p.outBytes = in.Le16();
    p.width = in.Le16();
    p.rows = in.Byte();
    p.cols = in.Byte();
    p.rowStart = in.Le16();
    p.colStart = in.Byte();
    p.rowStep = in.Byte();
    p.navBytes = in.Le16();
    return p;
}

inline void PutParams(fpfuzz::Bytes& out, const Params& p) {
    fpfuzz::PutLe16(out, p.outBytes);
    fpfuzz::PutLe16(out, p.width);
    out.push_back(p.rows);
    out.push_back(p.cols);
    fpfuzz::PutLe16(out, p.rowStart);
    out.push_back(p.colStart);
    out.push_back(p.rowStep);
    fpfuzz::PutLe16(out, p.navBytes);
}

}  // namespace imagefuzz
