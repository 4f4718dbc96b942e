// Helpers of the anomaly tests: synthetic raw frames of a sensor with their
// base and finger mask, and the records the anomaly map takes.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "preprocess/preprocess_api.h"
#include "synth_finger.h"

namespace anomaly_test {

inline SensorConfigWord ConfigWord(u32 type, u32 rows, u32 cols) {
    return SCW_FLAG_A | SCW_FLAG_C | (type << SCW_TYPE_SHIFT) | (rows << SCW_ROWS_SHIFT) | (cols << SCW_COLS_SHIFT);
}

inline synthfinger::Size TypeSize(int type) {
    synthfinger::Size s;
    synthfinger::SensorTypeSize(type, &s);
    return s;
}

// Finger mask of a touch: 255 where the contact is at least one half.
inline std::unique_ptr<FingerMaskRecord> MaskOfTouch(const synthfinger::Touch& t) {
    auto rec = std::make_unique<FingerMaskRecord>();
    std::memset(rec.get(), 0, sizeof *rec);
    rec->rows = static_cast<u32>(t.size.rows);
    rec->cols = static_cast<u32>(t.size.cols);
    for (size_t i = 0; i < t.contact.size(); ++i) {
        rec->mask[i] = t.contact[i] >= 0.5f ? 255 : 0;
        rec->fingerCount += rec->mask[i] != 0;
    }
    rec->coveragePercent = static_cast<i16>(rec->fingerCount * 100 / t.contact.size());
    return rec;
}

// Scales the finger signal (base - frame) of the pixels that select picks by
// factor: 0.5 halves the gain there, 0.2 leaves a fifth of the signal.
template <typename Select>
void ScaleSignal(const synthfinger::Sensor& sensor, std::vector<uint16_t>* frame, double factor, Select select) {
    const int cols = sensor.size().cols;
    for (size_t i = 0; i < frame->size(); ++i) {
        if (!select(static_cast<int>(i) / cols, static_cast<int>(i) % cols)) continue;
        const double b = sensor.base()[i];
        const double v = b - (b - (*frame)[i]) * factor;
        (*frame)[i] = static_cast<uint16_t>(v < 0 ? 0 : (v > 4095 ? 4095 : v + 0.5));
    }
}

// Finger mask of an ellipse centred in the image.
inline std::unique_ptr<FingerMaskRecord> EllipseMask(u32 rows, u32 cols, double rx, double ry) {
    auto rec = std::make_unique<FingerMaskRecord>();
    std::memset(rec.get(), 0, sizeof *rec);
    rec->rows = rows;
    rec->cols = cols;
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            const double dy = (y - (rows - 1) / 2.0) / ry;
            const double dx = (x - (cols - 1) / 2.0) / rx;
            const bool in = dx * dx + dy * dy <= 1.0;
            rec->mask[y * cols + x] = in ? 255 : 0;
            rec->fingerCount += in;
        }
    }
    rec->coveragePercent = static_cast<i16>(rec->fingerCount * 100 / (rows * cols));
    return rec;
}

inline std::vector<i16> BaseOf(const synthfinger::Sensor& sensor) {
    std::vector<uint16_t> b = sensor.BaseFrame(0);
    return std::vector<i16>(b.begin(), b.end());
}

// The records of one call of the map.
struct MapCall {
    std::vector<u8> classes = std::vector<u8>(ALG_MAX_PIXELS, 0);
    AnomalyResult result{};

    explicit MapCall(u32 type, u32 fingerCount, u32 mode = 0) {
        result.mode = mode;
        result.sensorType = type;
        result.fingerCount = fingerCount;
        result.bandThreshold = 150;
        result.classes = classes.data();
    }
    u32 Count(u8 cls, u32 pixels) const {
        u32 n = 0;
        for (u32 i = 0; i < pixels; ++i) n += classes[i] == cls;
        return n;
    }
};

inline u32 CountNonZero(const std::vector<u8>& plane) {
    u32 n = 0;
    for (u8 v : plane) n += v != 0;
    return n;
}

inline std::unique_ptr<PreprocState> NewState(u32 calState = 0) {
    auto s = std::make_unique<PreprocState>();
    std::memset(s.get(), 0, sizeof *s);
    s->calState = calState;
    for (u16& g : s->gainPlane) g = 8192;
    return s;
}

// One synthetic sensor of a type with its base, touches and the map's state.
class MapBench {
public:
    explicit MapBench(int type, synthfinger::TouchOptions touch = {}, u32 calState = 2)
        : type_(type),
          size_(TypeSize(type)),
          sensor_([this] {
              synthfinger::SensorOptions so;
              so.size = size_;
              so.seed = 5;
              return so;
          }()),
          gen_(11, size_, touch),
          base_(BaseOf(sensor_)),
          state_(NewState(calState)) {}

    u32 rows() const { return static_cast<u32>(size_.rows); }
    u32 cols() const { return static_cast<u32>(size_.cols); }
    u32 pixels() const { return rows() * cols(); }
    SensorConfigWord word() const { return ConfigWord(static_cast<u32>(type_), rows(), cols()); }
    const synthfinger::Sensor& sensor() const { return sensor_; }
    PreprocState* state() { return state_.get(); }
    // A new process: every state object reset, a fresh PreprocState.
    void Restart(u32 calState) {
        PreprocStateReset();
        state_ = NewState(calState);
    }
    std::vector<i16>& base() { return base_; }

    synthfinger::Touch Touch(int f) { return gen_.MakeTouch(f % 5, f); }
    synthfinger::Touch Touch(int f, const synthfinger::TouchOptions& o) { return gen_.MakeTouch(f % 5, f, o); }
    std::vector<uint16_t> Raw(const synthfinger::Touch& t) const { return sensor_.RawFrame(t); }

    // One call of the gate.
    MapCall Run(const std::vector<uint16_t>& raw, const FingerMaskRecord& mask, u32 mode = 0, u8* record = nullptr) {
        MapCall call(static_cast<u32>(type_), mask.fingerCount, mode);
        AnomalyMapGate(raw.data(), base_.data(), state_.get(), &mask, word(), record, &call.result);
        return call;
    }
    MapCall Run(int f, u32 mode = 0) {
        auto t = Touch(f);
        auto mask = MaskOfTouch(t);
        return Run(Raw(t), *mask, mode);
    }

private:
    int type_;
    synthfinger::Size size_;
    synthfinger::Sensor sensor_;
    synthfinger::Generator gen_;
    std::vector<i16> base_;
    std::unique_ptr<PreprocState> state_;
};

}  // namespace anomaly_test
