// Samples for the real algorithm core: touches of synthetic fingers on a
// type-0 sensor (88 x 108), rendered as the calibrated 8-bit image the
// preprocessing hands on, with a clean condition record. Touches of one
// finger overlap (small rotations and shifts), so that an enrolment merges
// them and a later touch matches the template.
#include <string.h>

#include "sample_source.h"
#include "synth_finger.h"

namespace adaptertest {

const u32 kSampleChipType = 0;

namespace {

constexpr uint64_t kSeed = 0x5eed29;

synthfinger::Generator& Touches() {
    static synthfinger::Generator generator = [] {
        synthfinger::Size size;
        synthfinger::SensorTypeSize(0, &size);
        synthfinger::TouchOptions options;
        options.maxRotationDeg = 15;
        options.maxShift = 10;
        return synthfinger::Generator(kSeed, size, options);
    }();
    return generator;
}

}  // namespace

std::unique_ptr<AlgSampleRecord> MakeSample(u32 finger, u32 touch, u8 quality, u8 coverage) {
    const synthfinger::Touch t = Touches().MakeTouch(static_cast<int>(finger), static_cast<int>(touch));
    const std::vector<uint8_t> pixels = synthfinger::Render8(t);
    auto s = SampleHead(static_cast<u16>(t.size.cols), static_cast<u16>(t.size.rows), quality, coverage);
    memcpy(s->image, pixels.data(), pixels.size());
    return s;
}

}  // namespace adaptertest
