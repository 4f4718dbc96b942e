// A rig for the pipeline tests: a selected model with a synthetic sensor of
// its size, the base frame through preprocInit, and finger frames through
// preprocessor with the measures the tests judge them by.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "calibration_test_util.h"
#include "preprocess/preprocess_api.h"
#include "synth_finger.h"

namespace pipeline_test {

// The configuration word and frame parameters of a sensor of any type and
// size (flagA set, flagC 0 or 1).
inline SensorConfigWord ConfigOf(u32 type, u32 rows, u32 cols, u32 flagC = 1, u32 extra = 0) {
    SelectedModel m{1, 0, flagC != 0 ? 4u : 0u, 800, rows, cols, type, 1, extra, 0};
    return ScwFromModel(&m, 1);
}

inline FrameParams ParamsOf(u32 type, u32 rows, u32 cols, u32 flagC = 1, u32 word = 0, u32 mode = 0) {
    FrameParams p{};
    FrameParamsFromWord(ConfigOf(type, rows, cols, flagC), mode, word, &p);
    return p;
}

// A finger record of the frame's size, every mask byte value (0: no finger).
inline std::unique_ptr<FingerMaskRecord> FingersOf(const FrameParams& p, u8 value = 0) {
    auto rec = std::make_unique<FingerMaskRecord>();
    rec->rows = p.rows;
    rec->cols = p.cols;
    for (u32 i = 0; i < p.pixels; ++i) rec->mask[i] = value;
    rec->fingerCount = value != 0 ? p.pixels : 0;
    rec->coveragePercent = value != 0 ? 100 : 0;
    return rec;
}

// One frame's results.
struct Frame {
    u32 status = 0;
    u32 quality = 0;
    u32 coverage = 0;
    std::vector<u8> image;
    std::vector<u8> record;  // the condition record (IMAGE_CONDITION_RECORD_SIZE)
};

// The calibration tests' rig (a selected model and a synthetic sensor of its
// size) with a generator of finger touches in place of its flat stimulus.
struct Rig : calibration_test::Rig {
    u32 model = 0;

    explicit Rig(u32 modelIndex, synthfinger::SensorOptions options = {}, uint64_t seed = 11)
        : calibration_test::Rig(modelIndex, options, seed), model(modelIndex) {
        generator = std::make_unique<synthfinger::Generator>(seed, sensor->size());
    }

    u32 Type() const { return g_preprocApi.model.typeCode; }

    u32 Init(uint64_t frame = 0) {
        std::vector<u16> base = sensor->BaseFrame(frame);
        CalibrationFrame cf{base.data(), rows, cols};
        return preprocInit(&cf);
    }

    synthfinger::Touch Touch(int finger, int touch, const synthfinger::TouchOptions& o) {
        return generator->MakeTouch(finger, touch, o);
    }

    Frame Run(std::vector<u16> raw, u8 flag = 0, u32* word = nullptr) {
        Frame f;
        f.image.assign(pixels, 0);
        f.record.assign(IMAGE_CONDITION_RECORD_SIZE, 0xA5);
        AlgImage in{};
        in.data = reinterpret_cast<u8*>(raw.data());
        in.width = static_cast<u16>(cols);
        in.height = static_cast<u16>(rows);
        in.format = ALG_FORMAT_RAW16;
        in.byteCount = pixels * 2;
        in.frameCount = 1;
        AlgImage out{};
        out.data = f.image.data();
        out.width = static_cast<u16>(cols);
        out.height = static_cast<u16>(rows);
        out.format = ALG_FORMAT_U8;
        out.byteCount = pixels;
        QualityCoverage qc{};
        f.status = preprocessor(&in, word, f.record.data(), &out, &qc, 0, flag);
        f.quality = qc.quality;
        f.coverage = qc.coverage;
        return f;
    }

    Frame Run(const synthfinger::Touch& t, u8 flag = 0) { return Run(sensor->RawFrame(t), flag); }
};

// Pearson correlation between the image's darkness (255 - I) and the
// generator's ridge signal over the pixels whose contact is at least 0.5.
inline double RidgeCorrelation(const std::vector<u8>& image, const synthfinger::Touch& t) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        if (t.contact[i] < 0.5f) continue;
        const double a = 255.0 - image[i];
        const double b = t.ridge[i];
        sa += a;
        sb += b;
        saa += a * a;
        sbb += b * b;
        sab += a * b;
        ++n;
    }
    if (n < 2) return 0;
    const double cov = sab / n - (sa / n) * (sb / n);
    const double va = saa / n - (sa / n) * (sa / n);
    const double vb = sbb / n - (sb / n) * (sb / n);
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
}

}  // namespace pipeline_test
