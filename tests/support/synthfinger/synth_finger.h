// Synthetic fingers for tests: deterministic fingerprint patterns, touches of
// them on a sensor window with their ground truth, and what the sensor shows
// of a touch (the calibrated 8-bit image and the raw 12-bit frame).
//
// A finger is a master ridge pattern on a 300 x 300 canvas: an orientation
// field with its cores and deltas (loop, whorl or arch) and ridges grown from
// noise by iterated orientation-selective filtering, with a ridge period of
// 7..11 pixels. A touch is a sensor-sized window cut from the master under a
// rotation and a shift, with a mild smooth elastic displacement, an elliptical
// contact area with a soft edge, a pressure and noise.
//
// Determinism: everything is a function of the seed, the finger and touch
// numbers and the options; nothing depends on the order of the calls or on
// earlier calls. The plain and the sanitizer builds give the same bytes (no
// reassociated sums, own random numbers); a different C library or CPU may
// round a sine or an exponential differently, which the pinned hashes of the
// tests would show.
//
// Coordinates: x is the column, y the row, a pixel's centre lies at its
// integer (x, y). Q8 coordinates are pixel coordinates times 256.
//
// Transform direction: TransformBetween(a, b) maps touch a's coordinates onto
// touch b's: the spot of the finger seen at (x_a, y_a) in touch a is seen at
//     x_b = (m11 * x_a + m12 * y_a) / 256 + tx
//     y_b = (m21 * x_a + m22 * y_a) / 256 + ty
// in touch b, with x, y, tx, ty in Q8 pixels and m11..m22 in Q8 (256 = 1.0):
// the matcher's transform (first set's coordinates into the second's) when
// touch a gave the first feature set and touch b the second. It is a rigid
// motion; each touch's elastic displacement is left out of it (at most
// TouchOptions::elastic pixels along each axis, with no rigid part of its
// own).
//
// The 8-bit image is the ideal calibrated image: ridges dark, valleys light,
// 255 where the finger does not touch. The raw frame is
//     f = clamp(b - c * g * A * r + n, 0, 4095)
// with the sensor's base b and gain g per pixel, the touch's amplitude A,
// ridge signal r (0..1), contact c (0..1) and noise n. Inside the contact the
// 8-bit darkness 255 - I is 255 * contrast * c * (r - valley) / (1 - valley).
//
// Not thread-safe: a Generator caches fingers; use one per thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace synthfinger {

struct Size {
  int rows = 0;
  int cols = 0;
  int pixels() const { return rows * cols; }
};

// Sensor images hold at most 140 x 140 pixels (a side may be longer, as
// the 176 columns of type 7); no side beyond 200.
constexpr int kMaxPixels = 140 * 140;
constexpr int kMaxSide = 200;
bool ValidSize(Size size);

// Image size of a sensor type (rows x columns): 0 and 8: 88 x 108, 1: 60 x 128,
// 2: 112 x 132, 4 and 6: 64 x 176, 7: 54 x 176, 10 and 24: 64 x 80,
// 62: 96 x 96, 63: 68 x 118. False for any other type.
bool SensorTypeSize(int type, Size* out);

struct Point {
  double x = 0;
  double y = 0;
};

// Affine map in pixel units: x' = a x + b y + c, y' = d x + e y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
  Point operator()(Point p) const { return {a * p.x + b * p.y + c, d * p.x + e * p.y + f}; }
};
// first applied after second.
Affine Compose(const Affine& first, const Affine& second);
Affine Invert(const Affine& t);

// The matcher's transform: the six words of its TransformQ8, same names and
// order (see the top of this file).
struct Q8Transform {
  int32_t m11 = 256, m12 = 0, tx = 0, m21 = 0, m22 = 256, ty = 0;
};
// Pixel-unit affine to Q8 (each field rounded to nearest).
Q8Transform ToQ8(const Affine& t);
// Maps a Q8 point exactly (no rounding): result in Q8.
Point ApplyQ8(const Q8Transform& t, Point q8);

enum class FingerKind { kLoop, kWhorl, kArch };
const char* KindName(FingerKind kind);

// One finger: its master pattern. Building one takes a few tens of
// milliseconds; a Generator keeps them.
class Finger {
 public:
  static constexpr int kCanvas = 300;

  // The kind is drawn from the seed (about half loops, a third whorls, the
  // rest arches) unless given.
  Finger(uint64_t seed, int index, std::optional<FingerKind> kind = std::nullopt);

  int index() const { return index_; }
  FingerKind kind() const { return kind_; }
  // Singular points in canvas pixels (none for an arch).
  const std::vector<Point>& cores() const { return cores_; }
  const std::vector<Point>& deltas() const { return deltas_; }
  // Mean ridge period, pixels (the period field varies smoothly about it).
  double meanPeriod() const { return meanPeriod_; }
  // Centre of the pattern on the canvas: touches are placed about it.
  Point centre() const { return centre_; }
  // kCanvas x kCanvas values, row-major, about -1..1, positive on ridges.
  const std::vector<float>& master() const { return master_; }
  // Bilinear sample of the master; 0 outside the canvas.
  float Sample(double x, double y) const {
    constexpr int n = kCanvas;
    if (!(x >= 0 && y >= 0 && x <= n - 1 && y <= n - 1)) return 0.0f;
    int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    x0 -= x0 == n - 1;
    y0 -= y0 == n - 1;
    float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
    const float* p = &master_[static_cast<size_t>(y0) * n + x0];
    float top = p[0] + fx * (p[1] - p[0]);
    float bottom = p[n] + fx * (p[n + 1] - p[n]);
    return top + fy * (bottom - top);
  }
  // Ridge direction (along the ridges), radians in [0, pi), image axes.
  double OrientationAt(double x, double y) const;
  double PeriodAt(double x, double y) const;

 private:
  // Twice the ridge direction before its smooth waves, radians.
  double DoubledAngle(double x, double y) const;

  int index_;
  FingerKind kind_;
  std::vector<Point> cores_, deltas_;
  double meanPeriod_ = 9;
  double tilt_ = 0;
  double periodWave_[3][4] = {};  // amplitude, wx, wy, phase
  double angleWave_[3][4] = {};
  double archHeight_ = 0, archWidth_ = 0, archDepth_ = 0;
  Point centre_;
  std::vector<float> master_;
};

struct TouchOptions {
  // Rotation drawn from +-maxRotationDeg unless rotationDeg is given.
  double maxRotationDeg = 30;
  std::optional<double> rotationDeg;
  // Offset of the window centre from the finger's centre, drawn uniformly
  // from a disc of this radius (pixels) unless shift is given; then moved as
  // little as needed to keep the rotated window on the canvas.
  double maxShift = 30;
  std::optional<Point> shift;
  // Largest elastic displacement along each axis, pixels (a smooth field
  // without rigid part).
  double elastic = 1.0;
  // Share of the window in contact, 0..1 (mean of the contact mask); drawn
  // from 0.7..1 when negative. A small value gives a tiny contact.
  double contactShare = -1;
  // 0 light .. 1 hard: harder widens the ridges and raises the valleys.
  // Drawn from 0.3..0.8 when negative.
  double pressure = -1;
  // Scale of the finger's signal in both renderings: about 0.3 for a faint
  // (dry) finger, 0.05..0.1 for a latent residue.
  double contrast = 1.0;
  // Raw finger amplitude A, counts; drawn from 600..1200 when negative.
  double amplitude = -1;
  // Noise sigmas: 8-bit grey levels and raw counts.
  double noise8 = 4;
  double rawNoise = 8;
  // Uniform stimulus (gain learning): r = 1 everywhere, no ridges; full
  // contact unless contactShare is given.
  bool flat = false;
};

// One touch and its ground truth.
struct Touch {
  int finger = 0;
  int touch = 0;
  FingerKind kind = FingerKind::kLoop;
  Size size;
  // Pose: the window's rotation against the master and its centre's offset
  // from Finger::centre() (canvas pixels), after keeping it on the canvas.
  double rotationDeg = 0;
  Point shift;
  // Touch pixel -> master canvas pixel (rigid; without the elastic part).
  Affine toMaster;
  double pressure = 0;
  double contrast = 1;
  // A: the raw amplitude drawn (600..1200) times contrast.
  double amplitude = 0;
  double noise8 = 0;
  double rawNoise = 0;
  // r of a valley (r runs from valley to 1; 0 for a flat stimulus).
  double valley = 0;
  double contactShare = 0;  // mean of the contact mask
  int contactArea = 0;      // pixels whose contact is at least 0.5
  std::vector<float> contact;  // c per pixel, 0..1
  std::vector<float> ridge;    // r per pixel, valley..1
  uint64_t noiseSeed = 0;
};

// The ground truth from touch a to touch b (see the top of this file). Both
// must come from one finger and one seed.
Affine AffineBetween(const Touch& a, const Touch& b);
Q8Transform TransformBetween(const Touch& a, const Touch& b);

// The calibrated 8-bit image of a touch, row-major.
std::vector<uint8_t> Render8(const Touch& t);

struct SensorOptions {
  Size size;
  uint64_t seed = 1;
  // Base: level plus row, column and per-pixel (fixed-pattern) offsets,
  // each normally distributed with these sigmas (counts).
  double baseLevel = 2600;
  double rowOffset = 20;
  double columnOffset = 20;
  double fixedPattern = 6;
  // Gain: smoothed, 1 +- gainSpread at the extremes.
  double gainSpread = 0.08;
  // A weak patch: the gain falls by up to weakPatchDepth in a soft disc of
  // about weakPatchRadius pixels at a seeded place.
  bool weakPatch = false;
  double weakPatchDepth = 0.35;
  double weakPatchRadius = 10;
  // Dead pixels at seeded places, stuck at 0 or at 4095.
  int deadPixels = 0;
};

// A sensor: its base and gain planes and dead pixels. Base frames and finger
// frames of one Sensor agree.
class Sensor {
 public:
  struct DeadPixel {
    int index;       // row * cols + col
    uint16_t value;  // 0 or 4095
  };

  // Throws std::invalid_argument for a size that is not ValidSize.
  explicit Sensor(const SensorOptions& options);

  const SensorOptions& options() const { return options_; }
  Size size() const { return options_.size; }
  const std::vector<float>& base() const { return base_; }
  const std::vector<float>& gain() const { return gain_; }
  const std::vector<DeadPixel>& dead() const { return dead_; }
  // Centre of the weak patch (when there is one).
  Point weakPatchCentre() const { return patch_; }

  // A frame without a finger; frame numbers give independent noise.
  std::vector<uint16_t> BaseFrame(uint64_t frame = 0, double noise = 8) const;
  // The raw frame of a touch of this sensor's size (throws
  // std::invalid_argument for another size).
  std::vector<uint16_t> RawFrame(const Touch& t) const;

 private:
  void StickDeadPixels(std::vector<uint16_t>& frame) const;

  SensorOptions options_;
  std::vector<float> base_, gain_;
  std::vector<DeadPixel> dead_;
  Point patch_;
};

// Touches of a set of fingers, fingers cached.
class Generator {
 public:
  // Throws std::invalid_argument for a size that is not ValidSize.
  Generator(uint64_t seed, Size size, TouchOptions defaults = {});

  uint64_t seed() const { return seed_; }
  Size size() const { return size_; }
  const TouchOptions& defaults() const { return defaults_; }

  // Built on first use.
  const Finger& finger(int index);
  Touch MakeTouch(int finger, int touch) { return MakeTouch(finger, touch, defaults_); }
  Touch MakeTouch(int finger, int touch, const TouchOptions& options);

 private:
  uint64_t seed_;
  Size size_;
  TouchOptions defaults_;
  std::map<int, std::unique_ptr<Finger>> fingers_;
};

}  // namespace synthfinger
