// Touches of synthetic fingers, their renderings, and the simulated sensor's
// base and gain.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "synth_finger.h"
#include "synth_random.h"

namespace synthfinger {
namespace {

// Turns a seed, a finger index and a touch index into a touch, and touches into 8-bit images or
// 12-bit sensor frames. MakeTouch computes pose, contact map and ridge map once; Render8 and
// Sensor::RawFrame then only read them, adding noise from streams derived from the touch's
// noiseSeed. The Sensor constructor fixes base, gain and dead pixels, which its frames share.
// Within a stream a number depends on its position, so adding, dropping or reordering a draw
// changes what follows it.
constexpr double kPi = 3.14159265358979323846;
constexpr double kEdge = 3.0;       // half width of the contact's soft edge, pixels
constexpr double kRidgeEdge = 0.6;  // half width of a ridge's flank in master units

// The contact ellipse in touch pixels.
class Ellipse {
 public:
  // a is the half axis along angle and b the one across it, in pixels. Both must exceed kEdge so
  // that inner_ stays positive; with a shorter half axis of 100 the band runs from 0.97 to 1.03.
  Ellipse(Point centre, double angle, double a, double b)
      : centre_(centre),
        c_(std::cos(angle)),
        s_(std::sin(angle)),
        ia_(1 / a),
        ib_(1 / b),
        inner_(1 - kEdge / std::min(a, b)),
        outer_(1 + kEdge / std::min(a, b)) {}
  void MoveTo(Point centre) { centre_ = centre; }

  // Contact at (x, y): 1 inside, 0 outside, a smooth step across the edge.
  double At(double x, double y) const {
    double dx = x - centre_.x, dy = y - centre_.y;
    // Rotates the offset into the ellipse's own axes and scales by the half axes, so rho2 is 1
    // exactly on the boundary.
    double u = (c_ * dx + s_ * dy) * ia_, v = (-s_ * dx + c_ * dy) * ib_;
    double rho2 = u * u + v * v;
    // The boundary lies at least min(a, b) from the centre along any ray,
    // so these are wholly inside or outside the edge band.
    if (rho2 <= inner_ * inner_) return 1.0;
    if (rho2 >= outer_ * outer_) return 0.0;
    double rho = std::sqrt(rho2);
    // Distance from the boundary along the ray from the centre, outside positive.
    double dist = std::sqrt(dx * dx + dy * dy) * (1.0 - 1.0 / rho);
    // A distance of -3 gives t = 1, 0 gives 0.5 and +3 gives 0; at 1.5 pixels outside, t is 0.25
    // and the contact 0.156.
    double t = std::clamp(0.5 - dist * (0.5 / kEdge), 0.0, 1.0);
    return t * t * (3 - 2 * t);
  }

  // Mean contact over every step-th pixel of every step-th row.
  double Share(Size size, int step) const {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < size.rows; y += step)
      for (int x = 0; x < size.cols; x += step, ++count) sum += At(x, y);
    return sum / count;
  }

 private:
  Point centre_;
  double c_, s_, ia_, ib_, inner_, outer_;
};

}  // namespace

bool ValidSize(Size s) {
  return s.rows >= 1 && s.cols >= 1 && s.rows <= kMaxSide && s.cols <= kMaxSide && s.rows * s.cols <= kMaxPixels;
}

// Goes from a's pixels to the master and back into b's pixels, so it has meaning only for two
// touches of the same finger. The elastic displacement is not part of it.
Affine AffineBetween(const Touch& a, const Touch& b) { return Compose(Invert(b.toMaster), a.toMaster); }

Q8Transform TransformBetween(const Touch& a, const Touch& b) { return ToQ8(AffineBetween(a, b)); }

Generator::Generator(uint64_t seed, Size size, TouchOptions defaults)
    : seed_(seed), size_(size), defaults_(defaults) {
  if (!ValidSize(size))
    throw std::invalid_argument("synthetic finger size " + std::to_string(size.rows) + " x " +
                                std::to_string(size.cols) + " is not a sensor size");
}

// Builds the finger on first use and keeps it, so later touches reuse the same master. If the
// constructor throws, the slot stays empty and the next call tries again.
const Finger& Generator::finger(int index) {
  auto& slot = fingers_[index];
  if (!slot) slot = std::make_unique<Finger>(seed_, index);
  return *slot;
}

Touch Generator::MakeTouch(int fingerIndex, int touchIndex, const TouchOptions& o) {
  const Finger& f = finger(fingerIndex);
  Rng rng(DeriveSeed(seed_, {kStreamTouch, static_cast<uint64_t>(fingerIndex),
                             static_cast<uint64_t>(touchIndex)}));
  // Every draw is made whatever the options, so one option does not change the rest.
  double rotation = rng.Uniform(-1, 1) * o.maxRotationDeg;
  // The square root spreads shifts evenly over the disc: a draw of 0.25 gives half the radius,
  // which encloses a quarter of the area.
  double shiftRadius = o.maxShift * std::sqrt(rng.Uniform());
  double shiftAngle = rng.Uniform(0, 2 * kPi);
  double pressure = rng.Uniform(0.3, 0.8);
  double amplitude = rng.Uniform(600, 1200);
  double share = rng.Uniform(0.7, 1.0);
  double warp[6];
  // The first three weights displace x, the last three y.
  for (double& w : warp) w = rng.Uniform(-1, 1);
  double axisAcross = rng.Uniform(100, 130), axisAlong = rng.Uniform(135, 175);
  double axisJitter = rng.Uniform(-0.3, 0.3);
  double offsetAngle = rng.Uniform(0, 2 * kPi);
  uint64_t noiseSeed = rng.Next();

  Touch t;
  t.finger = fingerIndex;
  t.touch = touchIndex;
  t.kind = f.kind();
  t.size = size_;
  t.rotationDeg = o.rotationDeg ? *o.rotationDeg : rotation;
  t.shift = o.shift ? *o.shift : Point{shiftRadius * std::cos(shiftAngle), shiftRadius * std::sin(shiftAngle)};
  // A negative option means not set and keeps the drawn value.
  t.pressure = o.pressure >= 0 ? std::min(o.pressure, 1.0) : pressure;
  t.contrast = o.contrast;
  t.amplitude = (o.amplitude >= 0 ? o.amplitude : amplitude) * o.contrast;
  t.noise8 = o.noise8;
  t.rawNoise = o.rawNoise;
  t.noiseSeed = noiseSeed;
  const int rows = size_.rows, cols = size_.cols;
  const Point mid{(cols - 1) / 2.0, (rows - 1) / 2.0};

  // Pose: keep the rotated window (and its elastic margin) on the canvas.
  double th = t.rotationDeg * kPi / 180;
  double c = std::cos(th), s = std::sin(th);
  const double elastic = std::max(0.0, o.elastic);
  // Half extents of the rotated window's bounding box; at 90 degrees the width and height swap
  // roles.
  double hx = mid.x * std::abs(c) + mid.y * std::abs(s) + elastic + 2;
  double hy = mid.x * std::abs(s) + mid.y * std::abs(c) + elastic + 2;
  const double last = Finger::kCanvas - 1;
  auto keep = [last](double v, double half) {
    // std::clamp needs its lower bound not above the upper one, so a window too large for the
    // canvas is centred instead: with last = 99 and half = 60, the result is 49.5.
    return half * 2 > last ? last / 2 : std::clamp(v, half, last - half);
  };
  Point at{keep(f.centre().x + t.shift.x, hx), keep(f.centre().y + t.shift.y, hy)};
  // Stores the shift left after clamping, so it agrees with toMaster even where the requested one
  // did not fit.
  t.shift = {at.x - f.centre().x, at.y - f.centre().y};
  // The translation is chosen so that the window's middle lands exactly on at, making it the
  // centre of rotation.
  t.toMaster = {c, -s, at.x - (c * mid.x - s * mid.y), s, c, at.y - (s * mid.x + c * mid.y)};

  // Elastic displacement: quadratic terms with zero mean and no linear part
  // over the window, so it holds no rigid motion; at most `elastic` pixels
  // along each axis.
  std::vector<double> us(cols), vs(rows);
  double mu2 = 0, mv2 = 0;
  // Coordinates run from -1 to 1, and mu2 becomes their mean square: five columns give -1, -0.5,
  // 0, 0.5, 1 and 0.5. A single column gets 0, which avoids dividing by zero.
  for (int x = 0; x < cols; ++x) mu2 += (us[x] = mid.x > 0 ? (x - mid.x) / mid.x : 0) * us[x];
  for (int y = 0; y < rows; ++y) mv2 += (vs[y] = mid.y > 0 ? (y - mid.y) / mid.y : 0) * vs[y];
  mu2 /= cols;
  mv2 /= rows;
  auto bound = [&](const double* w) {
    // u * u - mu2 lies between -mu2 and 1 - mu2, and u * v within 1, so b is the largest sum the
    // weights can reach. With both means 0.5, weights 0.4, -0.2, 0.6 give 0.7, and elastic 2.1 a
    // factor of 3.
    double b = std::abs(w[0]) * std::max(mu2, 1 - mu2) + std::abs(w[1]) + std::abs(w[2]) * std::max(mv2, 1 - mv2);
    return b > 0 ? elastic / b : 0.0;
  };
  const double kx = bound(warp), ky = bound(warp + 3);

  // Contact ellipse, long axis along the finger, moved off the window's
  // centre until it covers the wanted share.
  double target = o.contactShare >= 0 ? std::min(o.contactShare, 1.0) : share;
  // The finger's long axis (the master's y) lies at pi/2 - th in the touch,
  // so its short axis at -th.
  Ellipse e(mid, -th + axisJitter, axisAcross, axisAlong);
  // Share cannot exceed 1, so this target leaves the ellipse centred.
  if (o.flat && o.contactShare < 0) target = 1.0;
  const int step = std::max(1, std::min(rows, cols) / 16);
  // Only too much contact is corrected; an ellipse that covers less than the target when centred
  // stays where it is.
  if (e.Share(size_, step) > target) {
    Point dir{std::cos(offsetAngle), std::sin(offsetAngle)};
    // Bisection: lo covers more than the target, hi does not. The first hi puts the ellipse wholly
    // off the window.
    double lo = 0, hi = axisAlong + kEdge + std::hypot(rows, cols);
    for (int i = 0; i < 24; ++i) {
      double m = (lo + hi) / 2;
      e.MoveTo({mid.x + m * dir.x, mid.y + m * dir.y});
      (e.Share(size_, step) > target ? lo : hi) = m;
    }
    // The last probe may have been on the lo side, so the ellipse is moved to hi explicitly.
    e.MoveTo({mid.x + hi * dir.x, mid.y + hi * dir.y});
  }

  // Ridge signal: harder pressure widens the ridges and raises the valleys.
  t.valley = o.flat ? 0.0 : 0.2 + 0.25 * t.pressure;
  const double bias = (t.pressure - 0.5) * 0.8;
  const size_t n = static_cast<size_t>(rows) * cols;
  t.contact.resize(n);
  t.ridge.resize(n);
  double contactSum = 0;
  for (int y = 0; y < rows; ++y) {
    double v = vs[y], v2 = v * v - mv2;
    for (int x = 0; x < cols; ++x) {
      size_t i = static_cast<size_t>(y) * cols + x;
      double cv = e.At(x, y);
      t.contact[i] = static_cast<float>(cv);
      contactSum += cv;
      // Counts pixels with at least half contact, whereas contactShare averages the soft values
      // over every pixel, not just the sampled ones.
      t.contactArea += cv >= 0.5;
      if (o.flat) {
        t.ridge[i] = 1.0f;
        continue;
      }
      double u = us[x], u2 = u * u - mu2;
      Point p{x + kx * (warp[0] * u2 + warp[1] * u * v + warp[2] * v2),
              y + ky * (warp[3] * u2 + warp[4] * u * v + warp[5] * v2)};
      Point m = t.toMaster(p);
      // Signal plus bias crosses from valley to ridge around zero and saturates at -0.6 and 0.6.
      // At pressure 0.8 the bias is 0.24 and the valley 0.4; a sample of 0.06 then gives z = 0.75,
      // profile 0.844 and ridge 0.906.
      double z = std::clamp((f.Sample(m.x, m.y) + bias) * (0.5 / kRidgeEdge) + 0.5, 0.0, 1.0);
      double profile = z * z * (3 - 2 * z);
      t.ridge[i] = static_cast<float>(t.valley + (1 - t.valley) * profile);
    }
  }
  t.contactShare = contactSum / static_cast<double>(n);
  return t;
}

std::vector<uint8_t> Render8(const Touch& t) {
  Rng rng(DeriveSeed(t.noiseSeed, {kStreamImage}));
  std::vector<uint8_t> out(t.contact.size());
  const double span = 1.0 - t.valley;
  for (size_t i = 0; i < out.size(); ++i) {
    double c = t.contact[i];
    // Subtracting the valley level and dividing by span makes valleys white and full ridges 255 *
    // (1 - contrast) before noise. Noise scales with contact, so pixels without contact are
    // exactly 255, yet they still use up a draw.
    double v = 255.0 - 255.0 * t.contrast * c * (t.ridge[i] - t.valley) / span + c * t.noise8 * rng.Gauss();
    out[i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  }
  return out;
}

Sensor::Sensor(const SensorOptions& o) : options_(o) {
  if (!ValidSize(o.size))
    throw std::invalid_argument("sensor size " + std::to_string(o.size.rows) + " x " +
                                std::to_string(o.size.cols) + " is not a sensor size");
  const int rows = o.size.rows, cols = o.size.cols;
  const size_t n = static_cast<size_t>(rows) * cols;
  Rng rng(DeriveSeed(o.seed, {kStreamSensor}));

  std::vector<double> rowOff(rows), colOff(cols);
  for (double& v : rowOff) v = o.rowOffset * rng.Gauss();
  for (double& v : colOff) v = o.columnOffset * rng.Gauss();
  base_.resize(n);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      base_[static_cast<size_t>(y) * cols + x] =
          static_cast<float>(o.baseLevel + rowOff[y] + colOff[x] + o.fixedPattern * rng.Gauss());

  // Gain: white noise smoothed by two passes of a 7 x 7 box, scaled so its
  // extremes reach 1 +- gainSpread.
  std::vector<double> z(n), tmp(n);
  for (double& v : z) v = rng.Gauss();
  // Averages up to seven neighbours along one direction; at the border the window shrinks, to four
  // values at k = 0. src and dst must be different buffers, since later sums still read the old
  // values.
  auto box = [&](std::vector<double>& src, std::vector<double>& dst, bool alongRows) {
    const int len = alongRows ? cols : rows, lines = alongRows ? rows : cols;
    for (int l = 0; l < lines; ++l) {
      for (int k = 0; k < len; ++k) {
        double sum = 0;
        int count = 0;
        for (int d = std::max(0, k - 3); d <= std::min(len - 1, k + 3); ++d, ++count)
          sum += src[alongRows ? static_cast<size_t>(l) * cols + d : static_cast<size_t>(d) * cols + l];
        dst[alongRows ? static_cast<size_t>(l) * cols + k : static_cast<size_t>(k) * cols + l] = sum / count;
      }
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    box(z, tmp, true);
    box(tmp, z, false);
  }
  double mean = 0;
  for (double v : z) mean += v;
  mean /= static_cast<double>(n);
  double peak = 0;
  // Also removes the mean from z in place, which the gain below relies on. Deviations of -0.2 and
  // 0.1 with gainSpread 0.1 give gains of 0.9 and 1.05.
  for (double& v : z) peak = std::max(peak, std::abs(v -= mean));
  gain_.resize(n);
  for (size_t i = 0; i < n; ++i) gain_[i] = static_cast<float>(1.0 + (peak > 0 ? o.gainSpread * z[i] / peak : 0.0));

  // Drawn even when weakPatch is off, so that switch does not change which pixels are dead.
  patch_ = {rng.Uniform(0.2, 0.8) * (cols - 1), rng.Uniform(0.2, 0.8) * (rows - 1)};
  if (o.weakPatch) {
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        double d2 = (x - patch_.x) * (x - patch_.x) + (y - patch_.y) * (y - patch_.y);
        double r2 = o.weakPatchRadius * o.weakPatchRadius;
        // A Gaussian dip: with depth 0.5 the gain is halved at the centre and multiplied by about
        // 0.70 one radius away.
        gain_[static_cast<size_t>(y) * cols + x] *= static_cast<float>(1.0 - o.weakPatchDepth * std::exp(-d2 / (2 * r2)));
      }
    }
  }

  std::vector<bool> taken(n, false);
  int want = std::clamp(o.deadPixels, 0, static_cast<int>(n));
  // Positions already taken are drawn again, so indices are distinct; want is at most n, so a free
  // one is left on each round.
  while (static_cast<int>(dead_.size()) < want) {
    size_t i = static_cast<size_t>(rng.Next() % n);
    uint16_t value = rng.Uniform() < 0.5 ? 0 : 4095;
    if (taken[i]) continue;
    taken[i] = true;
    dead_.push_back({static_cast<int>(i), value});
  }
}

namespace {

// Clamps before narrowing, so out-of-range values saturate instead of wrapping: -3 becomes 0 and
// 5000 becomes 4095.
uint16_t To12Bits(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 4095L)); }

}  // namespace

// Must run last on a frame, so that neither touch nor noise shows at a dead pixel.
void Sensor::StickDeadPixels(std::vector<uint16_t>& frame) const {
  for (const DeadPixel& d : dead_) frame[d.index] = d.value;
}

// The same frame number repeats the same noise pattern, scaled by noise.
std::vector<uint16_t> Sensor::BaseFrame(uint64_t frame, double noise) const {
  Rng rng(DeriveSeed(options_.seed, {kStreamBase, frame}));
  std::vector<uint16_t> f(base_.size());
  for (size_t i = 0; i < f.size(); ++i) f[i] = To12Bits(base_[i] + noise * rng.Gauss());
  StickDeadPixels(f);
  return f;
}

// Contact lowers the reading: base 2000, full contact, gain 1, amplitude 800 and ridge 0.5 give
// 1600 before noise. The stream mixes both seeds, so one touch repeats exactly on one sensor but
// gets other noise on a sensor with another seed.
std::vector<uint16_t> Sensor::RawFrame(const Touch& t) const {
  if (t.size.rows != options_.size.rows || t.size.cols != options_.size.cols || t.contact.size() != base_.size())
    throw std::invalid_argument("touch size differs from the sensor's");
  Rng rng(DeriveSeed(t.noiseSeed, {kStreamRaw, options_.seed}));
  std::vector<uint16_t> f(base_.size());
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = To12Bits(base_[i] - t.contact[i] * gain_[i] * t.amplitude * t.ridge[i] + t.rawNoise * rng.Gauss());
  StickDeadPixels(f);
  return f;
}

}  // namespace synthfinger
