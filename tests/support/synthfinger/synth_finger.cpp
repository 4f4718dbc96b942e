// Master patterns of synthetic fingers and the geometry shared by touches.
//
// Ridges grow from noise: each round filters the pattern with an even Gabor
// kernel tuned to the local ridge direction and period (the kernels come from
// a table of 24 directions x 9 periods, so a round is one fixed-size
// convolution per pixel) and saturates the result. The first rounds run at
// half resolution, where they are cheap, and turn the noise into ridges
// whose endings and bifurcations thin out round by round; the last rounds
// run at full resolution on the pattern scaled up.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "synth_finger.h"
#include "synth_random.h"

namespace synthfinger {
namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr int kAngles = 24;
constexpr int kPeriods = 9;  // 7.0, 7.5, ... 11.0 pixels
constexpr double kPeriodLow = 7.0;
constexpr double kPeriodStep = 0.5;
// Range of the period field, within the kernels' range.
constexpr double kPeriodMin = 7.6;
constexpr double kPeriodMax = 10.4;
// Gaussian envelope at full resolution: along the ridges it smooths, across
// them it sets the band width.
constexpr double kSigmaAlong = 2.8;
constexpr double kSigmaAcross = 2.7;
constexpr int kCoarseRounds = 12;
constexpr int kFineRounds = 3;

using Float4 = float __attribute__((vector_size(16)));

inline Float4 Load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The kernels of one resolution: radius 5 at full resolution, 3 at half.
template <int Radius>
struct Level {
  static constexpr int kSide = 2 * Radius + 1;
  static constexpr int kVectors = (kSide + 3) / 4;
  static constexpr int kStride = 4 * kVectors;  // row length in the table, zero-padded
  static constexpr int kSize = kSide * kStride;
  static constexpr double kScale = Radius == 5 ? 1.0 : 0.5;
  using Taps = std::array<std::array<double, kSide>, kSide>;

  // An even Gabor kernel for ridges along direction th: a cosine of the
  // given period across them under a Gaussian, its mean removed (so a flat
  // area gives nothing).
  static Taps Gabor(double th, double period) {
    const double sa = kSigmaAlong * kScale, sc = kSigmaAcross * kScale;
    double ct = std::cos(th), st = std::sin(th);
    Taps env{}, wave{};
    double envSum = 0, waveSum = 0;
    for (int dy = -Radius; dy <= Radius; ++dy) {
      for (int dx = -Radius; dx <= Radius; ++dx) {
        double u = dx * ct + dy * st;   // along the ridge
        double v = -dx * st + dy * ct;  // across
        double e = std::exp(-0.5 * (u * u / (sa * sa) + v * v / (sc * sc)));
        double w = std::cos(2 * kPi * v / period);
        env[dy + Radius][dx + Radius] = e;
        wave[dy + Radius][dx + Radius] = w;
        envSum += e;
        waveSum += e * w;
      }
    }
    double dc = waveSum / envSum;
    for (int i = 0; i < kSide; ++i)
      for (int j = 0; j < kSide; ++j) env[i][j] *= wave[i][j] - dc;
    return env;
  }

  // Response of a kernel to ridges along th with the given period.
  static double Response(const Taps& k, double th, double period) {
    double ct = std::cos(th), st = std::sin(th), sum = 0;
    for (int dy = -Radius; dy <= Radius; ++dy)
      for (int dx = -Radius; dx <= Radius; ++dx)
        sum += k[dy + Radius][dx + Radius] * std::cos(2 * kPi * (-dx * st + dy * ct) / period);
    return sum;
  }

  // The period a kernel answers most strongly (coarse, then fine search).
  static double PeakPeriod(const Taps& k) {
    double best = 0, bestResponse = -1e300;
    for (double step : {0.1 * kScale, 0.005 * kScale}) {
      double from = best == 0 ? 4.0 * kScale : best - 0.1 * kScale;
      double to = best == 0 ? 20.0 * kScale : best + 0.1 * kScale;
      for (double p = from; p <= to; p += step) {
        double r = Response(k, 0, p);
        if (r > bestResponse) {
          bestResponse = r;
          best = p;
        }
      }
    }
    return best;
  }

  // kAngles * kPeriods kernels of kSide rows x kStride floats. Removing the
  // mean and the short envelope move a kernel's peak to shorter periods than
  // its cosine's, and the iterated filtering settles on that peak: so each
  // kernel's cosine is lengthened until its peak lies on the period wanted.
  static std::vector<float> Build() {
    std::vector<float> table(static_cast<size_t>(kAngles) * kPeriods * kSize, 0.0f);
    for (int pi = 0; pi < kPeriods; ++pi) {
      double period = (kPeriodLow + kPeriodStep * pi) * kScale, cosine = period;
      for (int i = 0; i < 6; ++i) cosine *= period / PeakPeriod(Gabor(0, cosine));
      for (int ai = 0; ai < kAngles; ++ai) {
        double th = kPi * ai / kAngles;
        Taps k = Gabor(th, cosine);
        double response = Response(k, th, period);  // unit response to the period wanted
        float* out = &table[static_cast<size_t>(ai * kPeriods + pi) * kSize];
        for (int i = 0; i < kSide; ++i)
          for (int j = 0; j < kSide; ++j) out[i * kStride + j] = static_cast<float>(k[i][j] / response);
      }
    }
    return table;
  }

  static const std::vector<float>& Kernels() {
    static const std::vector<float> table = Build();
    return table;
  }
};

// An n x n pattern with a border ring of `radius` pixels (and a few spare
// columns on the right, so each kernel row reads whole vectors).
struct Padded {
  Padded(int n, int radius) : n(n), radius(radius), stride(n + 2 * radius + 4), v(static_cast<size_t>(stride) * (n + 2 * radius), 0.0f) {}
  float* Row(int y) { return &v[static_cast<size_t>(y + radius) * stride + radius]; }
  int n, radius, stride;
  std::vector<float> v;
};

// One filtering round: out (n x n) from the padded pattern. Two pixels at a
// time, each with its own accumulators, so the additions of one pixel do not
// wait for each other's results.
template <int Radius>
void FilterRound(const Padded& s, const uint16_t* bins, float* out) {
  using L = Level<Radius>;
  static_assert(L::kVectors == 2 || L::kVectors == 3);
  const float* table = L::Kernels().data();
  const int n = s.n;
  auto sum = [](Float4 a) { return (a[0] + a[1]) + (a[2] + a[3]); };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; x += 2) {
      const int x2 = std::min(x + 1, n - 1);  // n odd: the last pixel twice
      const float* k = table + static_cast<size_t>(bins[y * n + x]) * L::kSize;
      const float* k2 = table + static_cast<size_t>(bins[y * n + x2]) * L::kSize;
      const float* src = s.v.data() + static_cast<size_t>(y) * s.stride + x;
      const float* src2 = src + (x2 - x);
      Float4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, b0 = a0, b1 = a0, b2 = a0;
#pragma GCC unroll 11
      for (int r = 0; r < L::kSide; ++r) {
        const size_t o = static_cast<size_t>(r) * s.stride;
        const float* kr = k + r * L::kStride;
        const float* kr2 = k2 + r * L::kStride;
        a0 += Load4(kr) * Load4(src + o);
        b0 += Load4(kr2) * Load4(src2 + o);
        a1 += Load4(kr + 4) * Load4(src + o + 4);
        b1 += Load4(kr2 + 4) * Load4(src2 + o + 4);
        if constexpr (L::kVectors == 3) {
          a2 += Load4(kr + 8) * Load4(src + o + 8);
          b2 += Load4(kr2 + 8) * Load4(src2 + o + 8);
        }
      }
      out[y * n + x] = sum((a0 + a1) + a2);
      out[y * n + x2] = sum((b0 + b1) + b2);
    }
  }
}

// Rounds of filtering and saturation; returns the rms of the last round's
// (unsaturated) output in out.
template <int Radius>
double Grow(Padded& s, const uint16_t* bins, int rounds, std::vector<float>& out) {
  const int n = s.n;
  out.resize(static_cast<size_t>(n) * n);
  double rms = 1;
  for (int round = 0; round < rounds; ++round) {
    FilterRound<Radius>(s, bins, out.data());
    double sum = 0;
    for (float v : out) sum += static_cast<double>(v) * v;
    rms = std::sqrt(sum / static_cast<double>(out.size()));
    if (round + 1 == rounds) break;
    // Saturate: the pattern becomes nearly two-valued, which keeps each
    // round's ridges sharp and its amplitude even.
    float scale = static_cast<float>(1.6 / rms);
    for (int y = 0; y < n; ++y) {
      float* dst = s.Row(y);
      const float* src = &out[static_cast<size_t>(y) * n];
      for (int x = 0; x < n; ++x) dst[x] = std::clamp(src[x] * scale, -1.0f, 1.0f);
    }
  }
  return rms;
}

Point Rotate(Point p, double angle) {
  double c = std::cos(angle), s = std::sin(angle);
  return {c * p.x - s * p.y, s * p.x + c * p.y};
}

Point Add(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }

void DrawWaves(Rng& rng, double (*waves)[4], double ampLo, double ampHi, double lenLo,
               double lenHi) {
  for (int i = 0; i < 3; ++i) {
    double amp = rng.Uniform(ampLo, ampHi);
    double len = rng.Uniform(lenLo, lenHi);
    double dir = rng.Uniform(0, 2 * kPi);
    waves[i][0] = amp;
    waves[i][1] = 2 * kPi * std::cos(dir) / len;
    waves[i][2] = 2 * kPi * std::sin(dir) / len;
    waves[i][3] = rng.Uniform(0, 2 * kPi);
  }
}

double SumWaves(const double (*waves)[4], double x, double y) {
  double sum = 0;
  for (int i = 0; i < 3; ++i) sum += waves[i][0] * std::sin(waves[i][1] * x + waves[i][2] * y + waves[i][3]);
  return sum;
}

// SumWaves over the pixels of an n x n grid, from per-column and per-row
// tables: sin(a + b) = sin a cos b + cos a sin b.
class WaveGrid {
 public:
  WaveGrid(const double (*waves)[4], int n) : n_(n), cols_(6 * n), rows_(6 * n) {
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < n; ++k) {
        double a = waves[i][1] * k + waves[i][3], b = waves[i][2] * k;
        cols_[(i * 2) * n + k] = waves[i][0] * std::sin(a);
        cols_[(i * 2 + 1) * n + k] = waves[i][0] * std::cos(a);
        rows_[(i * 2) * n + k] = std::cos(b);
        rows_[(i * 2 + 1) * n + k] = std::sin(b);
      }
    }
  }
  double At(int x, int y) const {
    double sum = 0;
    for (int j = 0; j < 6; ++j) sum += cols_[j * n_ + x] * rows_[j * n_ + y];
    return sum;
  }

 private:
  int n_;
  std::vector<double> cols_, rows_;
};

}  // namespace

bool SensorTypeSize(int type, Size* out) {
  static constexpr struct {
    int type, rows, cols;
  } kSizes[] = {{0, 88, 108}, {1, 60, 128}, {2, 112, 132}, {4, 64, 176}, {6, 64, 176}, {7, 54, 176},
                {8, 88, 108}, {10, 64, 80}, {24, 64, 80},  {62, 96, 96}, {63, 68, 118}};
  for (const auto& s : kSizes) {
    if (s.type == type) {
      if (out) *out = {s.rows, s.cols};
      return true;
    }
  }
  return false;
}

Affine Compose(const Affine& p, const Affine& q) {
  return {p.a * q.a + p.b * q.d, p.a * q.b + p.b * q.e, p.a * q.c + p.b * q.f + p.c,
          p.d * q.a + p.e * q.d, p.d * q.b + p.e * q.e, p.d * q.c + p.e * q.f + p.f};
}

Affine Invert(const Affine& t) {
  double det = t.a * t.e - t.b * t.d;
  Affine r;
  r.a = t.e / det;
  r.b = -t.b / det;
  r.d = -t.d / det;
  r.e = t.a / det;
  r.c = -(r.a * t.c + r.b * t.f);
  r.f = -(r.d * t.c + r.e * t.f);
  return r;
}

Q8Transform ToQ8(const Affine& t) {
  auto q = [](double v) { return static_cast<int32_t>(std::lround(v * 256.0)); };
  return {q(t.a), q(t.b), q(t.c), q(t.d), q(t.e), q(t.f)};
}

Point ApplyQ8(const Q8Transform& t, Point p) {
  return {(t.m11 * p.x + t.m12 * p.y) / 256.0 + t.tx, (t.m21 * p.x + t.m22 * p.y) / 256.0 + t.ty};
}

const char* KindName(FingerKind kind) {
  switch (kind) {
    case FingerKind::kLoop:
      return "loop";
    case FingerKind::kWhorl:
      return "whorl";
    case FingerKind::kArch:
      return "arch";
  }
  return "?";
}

Finger::Finger(uint64_t seed, int index, std::optional<FingerKind> kind) : index_(index) {
  Rng rng(DeriveSeed(seed, {kStreamFinger, static_cast<uint64_t>(index)}));
  // Every draw is made whatever the kind, so a given kind does not change the rest.
  double u = rng.Uniform();
  kind_ = u < 0.5 ? FingerKind::kLoop : u < 0.83 ? FingerKind::kWhorl : FingerKind::kArch;
  if (kind) kind_ = *kind;
  const double mid = (kCanvas - 1) / 2.0;
  centre_ = {mid + rng.Uniform(-10, 10), mid + rng.Uniform(-10, 10)};
  tilt_ = rng.Uniform(-0.25, 0.25);
  meanPeriod_ = rng.Uniform(8.2, 9.8);
  DrawWaves(rng, periodWave_, 0.1, 0.2, 120, 300);
  DrawWaves(rng, angleWave_, 0.02, 0.06, 100, 250);
  double side = rng.Uniform() < 0.5 ? -1 : 1;
  double r[8];
  for (double& v : r) v = rng.Uniform();
  auto at = [&](double dx, double dy) { return Add(centre_, Rotate({dx, dy}, tilt_)); };
  switch (kind_) {
    case FingerKind::kLoop: {
      Point core = at(-15 + 30 * r[0], -35 + 20 * r[1]);
      cores_ = {core};
      deltas_ = {Add(core, Rotate({side * (45 + 30 * r[2]), 55 + 30 * r[3]}, tilt_))};
      break;
    }
    case FingerKind::kWhorl: {
      Point c1 = at(-6 + 12 * r[0], -30 + 12 * r[1]);
      cores_ = {c1, Add(c1, Rotate({-10 + 20 * r[2], 14 + 12 * r[3]}, tilt_))};
      deltas_ = {at(-(60 + 25 * r[4]), 45 + 30 * r[5]), at(60 + 25 * r[6], 45 + 30 * r[7])};
      break;
    }
    case FingerKind::kArch:
      archHeight_ = 40 + 30 * r[0];
      archWidth_ = 50 + 30 * r[1];
      archDepth_ = 60 + 40 * r[2];
      break;
  }

  // Direction and period bins of every pixel, at both resolutions (a half
  // resolution pixel (x, y) covers full resolution pixels 2x, 2x + 1).
  const int n = kCanvas, half = (kCanvas + 1) / 2;
  const WaveGrid angleWaves(angleWave_, n), periodWaves(periodWave_, n);
  auto bin = [&](int x, int y) {
    double th = 0.5 * DoubledAngle(x, y) + angleWaves.At(x, y);
    int ai = static_cast<int>(std::lround(th * kAngles / kPi)) % kAngles;
    ai += ai < 0 ? kAngles : 0;
    double period = std::clamp(meanPeriod_ + periodWaves.At(x, y), kPeriodMin, kPeriodMax);
    int pi = std::clamp(static_cast<int>(std::lround((period - kPeriodLow) / kPeriodStep)), 0, kPeriods - 1);
    return static_cast<uint16_t>(ai * kPeriods + pi);
  };
  std::vector<uint16_t> bins(static_cast<size_t>(n) * n), halfBins(static_cast<size_t>(half) * half);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) bins[static_cast<size_t>(y) * n + x] = bin(x, y);
  for (int y = 0; y < half; ++y)
    for (int x = 0; x < half; ++x)
      halfBins[static_cast<size_t>(y) * half + x] = bins[static_cast<size_t>(std::min(2 * y, n - 1)) * n + std::min(2 * x, n - 1)];

  // Noise at half resolution (the border ring keeps its noise), grown.
  Padded coarse(half, 3);
  for (int y = -coarse.radius; y < half + coarse.radius; ++y) {
    float* row = coarse.Row(y);
    for (int x = -coarse.radius; x < half + coarse.radius; ++x) row[x] = static_cast<float>(rng.Uniform(-1, 1));
  }
  std::vector<float> g;
  double rms = Grow<3>(coarse, halfBins.data(), kCoarseRounds, g);

  // Scaled up (bilinear, saturated as between rounds), border ring included.
  Padded fine(n, 5);
  const float scale = static_cast<float>(1.6 / rms);
  for (int y = -fine.radius; y < n + fine.radius; ++y) {
    float* row = fine.Row(y);
    double hy = std::clamp((y - 0.5) / 2, 0.0, half - 1.0);
    int y0 = std::min(static_cast<int>(hy), half - 2);
    float fy = static_cast<float>(hy - y0);
    for (int x = -fine.radius; x < n + fine.radius; ++x) {
      double hx = std::clamp((x - 0.5) / 2, 0.0, half - 1.0);
      int x0 = std::min(static_cast<int>(hx), half - 2);
      float fx = static_cast<float>(hx - x0);
      const float* p = &g[static_cast<size_t>(y0) * half + x0];
      float top = p[0] + fx * (p[1] - p[0]), bottom = p[half] + fx * (p[half + 1] - p[half]);
      row[x] = std::clamp((top + fy * (bottom - top)) * scale, -1.0f, 1.0f);
    }
  }
  rms = Grow<5>(fine, bins.data(), kFineRounds, g);

  // The last round unsaturated: about a sine across the ridges, amplitude 1.
  master_.resize(g.size());
  const float unit = static_cast<float>(1.0 / (rms * std::sqrt(2.0)));
  for (size_t i = 0; i < g.size(); ++i) master_[i] = std::clamp(g[i] * unit, -1.0f, 1.0f);
}

double Finger::DoubledAngle(double x, double y) const {
  if (kind_ == FingerKind::kArch) {
    // Ridges y = y0 - h(y0) * exp(-(u / width)^2): a bump that fades with depth.
    Point p = Rotate({x - centre_.x, y - centre_.y}, -tilt_);
    double bump = std::exp(-(p.x * p.x) / (archWidth_ * archWidth_));
    double fade = std::exp(-(p.y * p.y) / (archDepth_ * archDepth_));
    return 2 * (tilt_ + std::atan(archHeight_ * 2 * p.x / (archWidth_ * archWidth_) * bump * fade));
  }
  // Zero-pole model: the direction turns by +pi/2 around each core and by
  // -pi/2 around each delta: half the argument of prod(z - core) / prod(z - delta).
  double re = 1, im = 0;
  auto times = [&](double a, double b) {
    double r = re * a - im * b;
    im = re * b + im * a;
    re = r;
  };
  for (const Point& c : cores_) times(x - c.x, y - c.y);
  for (const Point& d : deltas_) times(x - d.x, -(y - d.y));
  return 2 * tilt_ + std::atan2(im, re);
}

double Finger::OrientationAt(double x, double y) const {
  double th = std::fmod(0.5 * DoubledAngle(x, y) + SumWaves(angleWave_, x, y), kPi);
  return th < 0 ? th + kPi : th;
}

double Finger::PeriodAt(double x, double y) const {
  return std::clamp(meanPeriod_ + SumWaves(periodWave_, x, y), kPeriodMin, kPeriodMax);
}

}  // namespace synthfinger
