// Samples for the stand-in of the algorithm core: the first byte of the
// 8-bit image names the finger.
#include <string.h>

#include "sample_source.h"

namespace adaptertest {

const u32 kSampleChipType = 0;  // 108 x 88

std::unique_ptr<AlgSampleRecord> MakeSample(u32 finger, u32 touch, u8 quality, u8 coverage) {
    constexpr u32 kCols = 108;
    constexpr u32 kRows = 88;
    auto s = SampleHead(kCols, kRows, quality, coverage);
    for (u32 i = 0; i < s->imageSize; ++i) s->image[i] = static_cast<u8>(finger + touch * 3 + i);
    s->image[0] = static_cast<u8>(finger);
    for (u32 i = 0; i < s->rawSize; ++i) s->rawAndBase[i] = static_cast<u8>(i * 5 + touch);
    for (u32 i = 0; i < ALG_SAMPLE_CONDITION_BYTES; ++i) s->condition[i] = static_cast<u8>(i % 3);
    return s;
}

}  // namespace adaptertest
