// Pinned output of the pipeline for a fixed synthetic sequence per sensor
// model: a base frame, then eight frames (fingers of several contact shares,
// a faint one, one in mode 2, condition words 1 and 2). The pin is the
// CRC-32 of every frame's image (its tag included), condition record,
// status, quality and coverage, and of the learned gain at the end. A change
// of a pin is deliberate: update it in the same commit and say why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_test_util.h"
#include "preprocess/filters.h"

namespace {

using pipeline_test::Frame;
using pipeline_test::Rig;

u32 Crc(u32 crc, const void* bytes, size_t count) {
    return Crc32Update(crc, static_cast<const u8*>(bytes), static_cast<s32>(count));
}

u32 RunSequence(u32 model) {
    Rig rig(model);
    if (rig.Init() != ALG_API_OK) return 0;
    u32 crc = 0xFFFFFFFFu;
    for (int k = 0; k < 8; ++k) {
        synthfinger::TouchOptions o;
        o.contactShare = 0.4 + 0.08 * k;
        if (k == 4) o.contrast = 0.3;
        u32 word = k == 6 ? 2 : (k == 7 ? 1 : 0);
        const std::vector<u16> raw = rig.sensor->RawFrame(rig.Touch(k % 3, k, o));
        const Frame f = rig.Run(raw, k == 5 ? 1 : 0, &word);
        crc = Crc(crc, f.image.data(), f.image.size());
        crc = Crc(crc, f.record.data(), f.record.size());
        const u32 words[3] = {f.status, f.quality, f.coverage};
        crc = Crc(crc, words, sizeof words);
    }
    crc = Crc(crc, rig.state().gainPlane, rig.pixels * 2);
    crc = Crc(crc, &rig.state().calState, 4);
    return crc;
}

struct Pin {
    u32 model;
    u32 crc;
};

const Pin kPins[] = {
    {0, 0xcfd46f61}, {3, 0x0a20df1c}, {2, 0x0931d143}, {9, 0x31b4e0a0},
    {10, 0x1bd3b675}, {12, 0x62245498}, {4, 0xaf6661fc},
};

TEST(PipelineCharacterisation, PinnedOutputPerModel) {
    for (const Pin& pin : kPins) {
        const u32 crc = RunSequence(pin.model);
        EXPECT_EQ(crc, pin.crc) << "model " << pin.model << ": 0x" << std::hex << crc;
    }
}

}  // namespace
