// Samples as the capture logic hands them to the algorithm adapter, for the
// adapter's tests. The flow tests take their samples only from here, so that
// they run against the stand-in of the algorithm core (fake_samples.cpp: the
// image names its finger) or against the real one (samples rendered from
// synthetic fingers) by linking the matching source.
#pragma once

#include <string.h>

#include <memory>

#include "algorithm/alg_sample.h"

namespace adaptertest {

// The chip whose sensor the samples are for: its type selects the model.
extern const u32 kSampleChipType;

// A preprocessed sample of touch `touch` of finger `finger` (fingers from
// 1), with the given quality and coverage and the flags the capture logic
// sets (images present, study, preprocessed).
std::unique_ptr<AlgSampleRecord> MakeSample(u32 finger, u32 touch, u8 quality = 80, u8 coverage = 90);

// A sample's head as the capture logic fills it for a preprocessed frame
// of cols x rows pixels (8-bit image, 16-bit raw frame), every other byte
// zero: the sources fill in the images.
inline std::unique_ptr<AlgSampleRecord> SampleHead(u16 cols, u16 rows, u8 quality, u8 coverage) {
    auto s = std::make_unique<AlgSampleRecord>();
    memset(s.get(), 0, sizeof(AlgSampleRecord));
    s->flags = ALG_SAMPLE_IMAGES | ALG_SAMPLE_STUDY | ALG_SAMPLE_PREPROCESSED;
    s->width = cols;
    s->height = rows;
    s->format = 0x108;
    s->imageSize = static_cast<u32>(cols) * rows;
    s->rawSize = s->imageSize * 2;
    s->frameCount = 1;
    s->sensorId = 0x123456;
    s->quality = quality;
    s->coverage = coverage;
    memcpy(s->tag, ALG_SAMPLE_TAG, 4);
    return s;
}

}  // namespace adaptertest
