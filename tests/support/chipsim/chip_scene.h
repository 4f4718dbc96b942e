// Realistic frames for the simulated chip: a synthetic sensor of the chip's
// geometry (its base and gain planes, noise) with fingers of the synthetic
// finger generator on it, and the disturbances the touch decision must tell
// apart from a finger: a temperature drift (every pixel rises), a foreign
// object lying across (a band of rows darker), a few hot pixels.
//
// Frames are raw 12-bit: f = clamp(base - contact * gain * A * ridge + noise)
// (a finger darkens the frame; see synth_finger.h), then the disturbances.
//
// Use:
//   chipsim::Scene scene(chip.model());
//   chip.SetFrameSource(scene.Source());   // captures now come from the scene
//   scene.SetDrift(150);                    // the sensor warms up
//   chipsim::Frame empty = scene.Empty(3);  // what capture 3 of an empty sensor shows
//
// Thread-safe: the chip renders on the MCU's threads while the test changes
// the scene. Source() keeps the scene's state alive on its own.
#pragma once

#include <memory>
#include <vector>

#include "chip_model.h"

namespace chipsim {

class Scene {
 public:
  // A sensor of cols x rows pixels whose empty level is baseLevel.
  Scene(uint16_t cols, uint16_t rows, uint16_t baseLevel, uint64_t seed = 1);
  explicit Scene(const Model& model, uint64_t seed = 1);
  ~Scene();

  // The frame source to hand to ChipSim::SetFrameSource.
  FrameSource Source() const;

  // ---- disturbances of every frame from now on ----
  void SetNoise(double sigma);  // raw counts per pixel (default 8)
  void SetDrift(int counts);    // every pixel rises by counts (negative: falls)
  // Rows [firstRow, firstRow + rows) darker by depth: something lying
  // across the sensor.
  void SetBand(int firstRow, int rows, int depth);
  // Pixels (row-major indices) raised by counts: hot spots.
  void SetHotPixels(std::vector<int> indices, int counts);
  void Clear();  // no drift, band or hot pixels

  // ---- how touches land ----
  // Largest rotation (degrees) and shift (pixels) of a touch against the
  // finger's centre (the generator's defaults: 30 and 30).
  void SetTouchSpread(double maxRotationDeg, double maxShift);

  // ---- frames as the chip renders them ----
  Frame Empty(uint64_t index) const;
  Frame Touch(const Finger& finger, uint64_t index) const;
  Frame Render(const FrameRequest& request) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace chipsim
