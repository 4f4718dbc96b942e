// A small rig for the raw-frame calibration tests: a selected model, its
// state and frame parameters, a synthetic sensor of the model's size, and
// one call of the calibration per frame.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "preprocess/preprocess_api.h"
#include "synth_finger.h"

namespace calibration_test {

struct Rig {
    u32 rows = 0;
    u32 cols = 0;
    u32 pixels = 0;
    std::unique_ptr<synthfinger::Sensor> sensor;
    std::unique_ptr<synthfinger::Generator> generator;
    std::unique_ptr<FingerMaskRecord> fingers = std::make_unique<FingerMaskRecord>();
    RawFrameWorkRecord work{};

    // Selects the model of the chip type and makes a sensor of its size.
    explicit Rig(u32 model, synthfinger::SensorOptions options = {}, uint64_t seed = 7) {
        PreprocStateReset();
        selectModel(model);
        rows = g_preprocApi.model.rows;
        cols = g_preprocApi.model.cols;
        pixels = rows * cols;
        options.size = {static_cast<int>(rows), static_cast<int>(cols)};
        options.seed = seed;
        sensor = std::make_unique<synthfinger::Sensor>(options);
        synthfinger::TouchOptions touch;
        touch.flat = true;
        generator = std::make_unique<synthfinger::Generator>(seed, options.size, touch);
        // Offset types decide on the finger mask: a full finger.
        fingers->rows = rows;
        fingers->cols = cols;
        fingers->fingerCount = pixels;
    }
    ~Rig() { PreprocStateReset(); }

    PreprocState& state() const { return g_preprocApi.state; }

    FrameParams Params(u32 mode = 0, u32 word = 0) const {
        FrameParams p{};
        FrameParamsFromWord(PreprocConfigWord(), mode, word, &p);
        return p;
    }

    u32 BuildBase(const std::vector<u16>& frame) {
        const SelectedModel& m = g_preprocApi.model;
        return PreprocessBuildBase(frame.data(), &state(), m.flagA, m.flagB, &g_rawCalibration.targetLevel, rows, cols,
                                   m.typeCode);
    }
    u32 BuildBase() { return BuildBase(sensor->BaseFrame(0)); }

    // A raw frame of a flat, fully touching stimulus of amplitude a.
    std::vector<u16> FlatFrame(int touch, double amplitude) {
        synthfinger::TouchOptions t = generator->defaults();
        t.amplitude = amplitude;
        return sensor->RawFrame(generator->MakeTouch(0, touch, t));
    }

    u32 Calibrate(const std::vector<u16>& frame, u32 mode = 0, u16* out1 = nullptr, u16* out2 = nullptr) {
        const FrameParams p = Params(mode);
        u16* outputs[2] = {out1, out2};
        return PreprocessRawFrame(frame.data(), state().basePlane, &state(), g_rawCalibration.targetLevel, &work,
                                  outputs, &p, fingers.get());
    }

    // Coefficient of variation of the calibrated frame over the pixels at
    // least two from every edge.
    double CalibratedSpread() const {
        double sum = 0;
        double squares = 0;
        int n = 0;
        for (u32 y = 2; y + 2 < rows; ++y) {
            for (u32 x = 2; x + 2 < cols; ++x) {
                const double v = state().calibratedPlane[y * cols + x];
                sum += v;
                squares += v * v;
                ++n;
            }
        }
        const double mean = sum / n;
        return std::sqrt(squares / n - mean * mean) / mean;
    }
};

}  // namespace calibration_test
