/*
 * Renders synthetic empty and finger frames with adjustable disturbances, for use as a chip's
 * frame source. The settings, the sensor and the finger generator live in one State, guarded by
 * its mutex and shared with every function that Source returns. A setter therefore affects the
 * next frame of a source already handed out, and a source keeps working after its Scene is gone.
 * Each frame is rendered first, then drift, band and hot pixels are applied to it.
 */
#include "chip_scene.h"

#include <algorithm>
#include <mutex>

#include "synth_finger.h"

namespace chipsim {

struct Scene::State {
  State(uint16_t cols, uint16_t rows, uint16_t baseLevel, uint64_t seed)
      : cols(cols), rows(rows), sensor(Options(cols, rows, baseLevel, seed)), fingers(seed, {rows, cols}) {}

  // Static because it runs in the initializer list, before the members exist. Sizes go to the
  // generator library as rows, then columns.
  static synthfinger::SensorOptions Options(uint16_t cols, uint16_t rows, uint16_t baseLevel, uint64_t seed) {
    synthfinger::SensorOptions o;
    o.size = {rows, cols};
    o.seed = seed;
    o.baseLevel = baseLevel;
    return o;
  }

  // Under the lock.
  void Disturb(Frame* f) const {
    // Each step clamps by itself, so the order shows at the limits: 4000 with drift 200 stops at
    // 4095, and a band of depth 100 then leaves 3995, not 4095.
    auto add = [](uint16_t v, int by) { return static_cast<uint16_t>(std::clamp(static_cast<int>(v) + by, 0, 4095)); };
    for (uint16_t& v : *f) v = add(v, drift);
    // Clips the band to the sensor: first row -3 with 5 rows touches rows 0 and 1. The default of
    // 0 rows means no band.
    for (int r = std::max(bandFirst, 0); r < std::min(bandFirst + bandRows, static_cast<int>(rows)); ++r) {
      for (int c = 0; c < cols; ++c) {
        uint16_t& v = (*f)[static_cast<size_t>(r * cols + c)];
        v = add(v, -bandDepth);
      }
    }
    for (int i : hot) {
      // Indices outside the frame are skipped; one listed twice is raised twice.
      if (i >= 0 && static_cast<size_t>(i) < f->size()) (*f)[static_cast<size_t>(i)] = add((*f)[static_cast<size_t>(i)], hotCounts);
    }
  }
  Frame EmptyLocked(uint64_t index) const {
    const std::vector<uint16_t> raw = sensor.BaseFrame(index, noise);
    Frame f(raw.begin(), raw.end());
    Disturb(&f);
    return f;
  }
  Frame TouchLocked(const Finger& finger, uint64_t index) {
    synthfinger::TouchOptions o;
    // Even contact 0 renders a small touch of 0.05, whereas AreaTouchMask then reports no touched
    // area.
    o.contactShare = std::clamp(finger.contact, 0.05, 1.0);
    o.rawNoise = noise;
    o.maxRotationDeg = maxRotationDeg;
    o.maxShift = maxShift;
    synthfinger::Touch t = fingers.MakeTouch(finger.finger, finger.touch, o);
    // The same finger, touch and index give the same frame again, and a new index changes only the
    // noise.
    t.noiseSeed += index;  // each capture its own noise
    const std::vector<uint16_t> raw = sensor.RawFrame(t);
    Frame f(raw.begin(), raw.end());
    Disturb(&f);
    return f;
  }

  const uint16_t cols;
  const uint16_t rows;
  mutable std::mutex mutex;
  synthfinger::Sensor sensor;
  synthfinger::Generator fingers;
  double noise = 8;
  // Starts from the generator's own defaults until SetTouchSpread replaces them.
  double maxRotationDeg = synthfinger::TouchOptions{}.maxRotationDeg;
  double maxShift = synthfinger::TouchOptions{}.maxShift;
  int drift = 0;
  int bandFirst = 0;
  int bandRows = 0;
  int bandDepth = 0;
  std::vector<int> hot;
  int hotCounts = 0;
};

Scene::Scene(uint16_t cols, uint16_t rows, uint16_t baseLevel, uint64_t seed)
    : state_(std::make_shared<State>(cols, rows, baseLevel, seed)) {}

Scene::Scene(const Model& model, uint64_t seed) : Scene(model.cols, model.rows, model.base, seed) {}

Scene::~Scene() = default;

FrameSource Scene::Source() const {
  // The function holds its own reference to the state and does not capture this, so it may outlive
  // the Scene.
  std::shared_ptr<State> s = state_;
  return [s](const FrameRequest& request) {
    std::lock_guard<std::mutex> l(s->mutex);
    return request.fingerPresent ? s->TouchLocked(request.finger, request.index) : s->EmptyLocked(request.index);
  };
}

void Scene::SetNoise(double sigma) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->noise = sigma;
}

void Scene::SetDrift(int counts) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->drift = counts;
}

void Scene::SetBand(int firstRow, int rows, int depth) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->bandFirst = firstRow;
  state_->bandRows = rows;
  state_->bandDepth = depth;
}

void Scene::SetHotPixels(std::vector<int> indices, int counts) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->hot = std::move(indices);
  state_->hotCounts = counts;
}

void Scene::SetTouchSpread(double maxRotationDeg, double maxShift) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->maxRotationDeg = maxRotationDeg;
  state_->maxShift = maxShift;
}

// Removes drift, band and hot pixels only; noise and touch spread keep their settings. Zero rows
// are enough to switch the band off, whatever its depth.
void Scene::Clear() {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->drift = 0;
  state_->bandRows = 0;
  state_->hot.clear();
}

Frame Scene::Empty(uint64_t index) const {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->EmptyLocked(index);
}

Frame Scene::Touch(const Finger& finger, uint64_t index) const {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->TouchLocked(finger, index);
}

// Takes no lock here: the source function locks the mutex, which is not recursive, so locking it
// first would deadlock.
Frame Scene::Render(const FrameRequest& request) const { return Source()(request); }

}  // namespace chipsim
