// The synthetic fingers' own promises: determinism per seed, ground-truth
// transforms that really carry one touch onto another, ridge periods, and
// raw frames that agree with the 8-bit images and the sensor's base and gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>
#include <vector>

#include "synth_finger.h"

namespace sf = synthfinger;

namespace {

constexpr double kPi = 3.14159265358979323846;
const sf::Size kType0{88, 108};

// The matcher's reading of a Q8 transform, written out here rather than taken
// from the generator: x' = (m11 x + m12 y) / 256 + tx on Q8 coordinates.
void MapQ8(const sf::Q8Transform& t, int64_t x, int64_t y, int64_t* ox, int64_t* oy) {
  *ox = (t.m11 * x + t.m12 * y) / 256 + t.tx;
  *oy = (t.m21 * x + t.m22 * y) / 256 + t.ty;
}

double Bilinear(const std::vector<uint8_t>& img, sf::Size s, double x, double y) {
  int x0 = std::min(static_cast<int>(x), s.cols - 2), y0 = std::min(static_cast<int>(y), s.rows - 2);
  double fx = x - x0, fy = y - y0;
  auto at = [&](int xx, int yy) { return static_cast<double>(img[static_cast<size_t>(yy) * s.cols + xx]); };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) + fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

struct Overlap {
  double correlation = 0;
  int pixels = 0;
};

// Pearson correlation of image a and image b over the pixels of a that t
// carries into b, where both touches are in firm contact.
Overlap Correlate(const sf::Touch& a, const std::vector<uint8_t>& ia, const sf::Touch& b,
                  const std::vector<uint8_t>& ib, const sf::Q8Transform& t) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  for (int y = 0; y < a.size.rows; ++y) {
    for (int x = 0; x < a.size.cols; ++x) {
      if (a.contact[static_cast<size_t>(y) * a.size.cols + x] < 0.9f) continue;
      int64_t qx, qy;
      MapQ8(t, int64_t{x} * 256, int64_t{y} * 256, &qx, &qy);
      double bx = qx / 256.0, by = qy / 256.0;
      if (bx < 0 || by < 0 || bx > b.size.cols - 1 || by > b.size.rows - 1) continue;
      size_t bi = static_cast<size_t>(std::lround(by)) * b.size.cols + static_cast<size_t>(std::lround(bx));
      if (b.contact[bi] < 0.9f) continue;
      double va = ia[static_cast<size_t>(y) * a.size.cols + x], vb = Bilinear(ib, b.size, bx, by);
      sa += va;
      sb += vb;
      saa += va * va;
      sbb += vb * vb;
      sab += va * vb;
      ++n;
    }
  }
  Overlap o;
  o.pixels = n;
  if (n < 2) return o;
  double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  o.correlation = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
  return o;
}

double Pearson(const std::vector<double>& x, const std::vector<double>& y) {
  double n = static_cast<double>(x.size()), mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// Power of the plane wave of the given period and direction in w (side x side).
double WavePower(const std::vector<double>& w, int side, double period, double deg) {
  double kx = 2 * kPi * std::cos(deg * kPi / 180) / period, ky = 2 * kPi * std::sin(deg * kPi / 180) / period;
  std::vector<double> cx(side), sx(side), cy(side), sy(side);
  for (int i = 0; i < side; ++i) {
    cx[i] = std::cos(kx * i);
    sx[i] = std::sin(kx * i);
    cy[i] = std::cos(ky * i);
    sy[i] = std::sin(ky * i);
  }
  double re = 0, im = 0;
  for (int y = 0; y < side; ++y) {
    double rr = 0, ri = 0;
    for (int x = 0; x < side; ++x) {
      double v = w[static_cast<size_t>(y) * side + x];
      rr += v * cx[x];
      ri += v * sx[x];
    }
    // e^{i(kx x + ky y)} = (cx + i sx)(cy + i sy)
    re += rr * cy[y] - ri * sy[y];
    im += rr * sy[y] + ri * cy[y];
  }
  return re * re + im * im;
}

// Period (pixels) of the strongest plane wave in a square block, searched
// over periods 5..16 and all directions, coarse then fine (Hann window,
// mean removed).
double DominantPeriod(const std::vector<double>& block, int side) {
  std::vector<double> w(block.size());
  double mean = std::accumulate(block.begin(), block.end(), 0.0) / static_cast<double>(block.size());
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      double hx = 0.5 - 0.5 * std::cos(2 * kPi * (x + 0.5) / side), hy = 0.5 - 0.5 * std::cos(2 * kPi * (y + 0.5) / side);
      w[static_cast<size_t>(y) * side + x] = (block[static_cast<size_t>(y) * side + x] - mean) * hx * hy;
    }
  double bestPower = -1, bestPeriod = 0, bestDeg = 0;
  auto search = [&](double p0, double p1, double pStep, double d0, double d1, double dStep) {
    double foundPeriod = bestPeriod, foundDeg = bestDeg;
    for (double p = p0; p <= p1 + 1e-9; p += pStep)
      for (double d = d0; d <= d1 + 1e-9; d += dStep) {
        double power = WavePower(w, side, p, d);
        if (power > bestPower) {
          bestPower = power;
          foundPeriod = p;
          foundDeg = d;
        }
      }
    bestPeriod = foundPeriod;
    bestDeg = foundDeg;
  };
  search(5, 16, 0.5, 0, 174, 6);
  search(bestPeriod - 0.5, bestPeriod + 0.5, 0.0625, bestDeg - 6, bestDeg + 6, 1.5);
  return bestPeriod;
}

uint64_t Fnv(const void* data, size_t n, uint64_t h = 0xCBF29CE484222325ULL) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  return h;
}

// Pairs of touches of one finger that share at least this many firm-contact pixels.
constexpr int kMinCommon = 1500;

}  // namespace

TEST(SynthFinger, SameSeedSameTouchesWhateverTheOrder) {
  sf::Generator g1(7, kType0), g2(7, kType0), other(8, kType0);
  sf::Touch late = g2.MakeTouch(3, 4);  // g2 builds finger 3 first, g1 builds 0..3 in order
  for (int f = 0; f < 3; ++f) g1.MakeTouch(f, 0);
  sf::Touch early = g1.MakeTouch(3, 4);
  EXPECT_EQ(sf::Render8(early), sf::Render8(late));
  EXPECT_EQ(early.ridge, late.ridge);
  EXPECT_EQ(early.contact, late.contact);
  EXPECT_EQ(early.rotationDeg, late.rotationDeg);
  EXPECT_EQ(early.toMaster.c, late.toMaster.c);
  EXPECT_EQ(g1.finger(3).master(), g2.finger(3).master());

  sf::SensorOptions so;
  so.size = kType0;
  so.seed = 5;
  so.deadPixels = 3;
  sf::Sensor s1(so), s2(so);
  EXPECT_EQ(s1.RawFrame(early), s2.RawFrame(late));
  EXPECT_EQ(s1.BaseFrame(2), s2.BaseFrame(2));
  EXPECT_NE(s1.BaseFrame(2), s1.BaseFrame(3)) << "frame numbers give their own noise";

  EXPECT_NE(sf::Render8(other.MakeTouch(3, 4)), sf::Render8(early)) << "another seed, another finger";
  EXPECT_NE(g1.finger(3).master(), g1.finger(4).master());
  so.seed = 6;
  EXPECT_NE(sf::Sensor(so).base(), s1.base());
}

// Every test and tool that pins results on synthetic frames depends on these
// bytes: a change here must be deliberate (update the values and say why).
TEST(SynthFinger, OutputIsPinned) {
  sf::Generator g(1, kType0);
  sf::SensorOptions so;
  so.size = kType0;
  so.weakPatch = true;
  so.deadPixels = 4;
  sf::Sensor sensor(so);
  uint64_t h8 = 0xCBF29CE484222325ULL, hr = h8;
  for (int f = 0; f < 2; ++f) {
    for (int t = 0; t < 2; ++t) {
      sf::Touch touch = g.MakeTouch(f, t);
      std::vector<uint8_t> img = sf::Render8(touch);
      std::vector<uint16_t> raw = sensor.RawFrame(touch);
      h8 = Fnv(img.data(), img.size(), h8);
      hr = Fnv(raw.data(), raw.size() * 2, hr);
    }
  }
  std::vector<uint16_t> base = sensor.BaseFrame();
  hr = Fnv(base.data(), base.size() * 2, hr);
  std::printf("8-bit hash 0x%016llX, raw hash 0x%016llX\n", static_cast<unsigned long long>(h8),
              static_cast<unsigned long long>(hr));
  EXPECT_EQ(h8, 0xBBF53ADA29D83481ULL);
  EXPECT_EQ(hr, 0x39664FC49FCB1048ULL);
}

TEST(SynthFinger, ReportedTransformCarriesOneTouchOntoAnother) {
  sf::Generator g(11, kType0);
  const int fingers = 6, touches = 6;
  std::vector<std::vector<sf::Touch>> set(fingers);
  std::vector<std::vector<std::vector<uint8_t>>> img(fingers);
  for (int f = 0; f < fingers; ++f)
    for (int t = 0; t < touches; ++t) {
      set[f].push_back(g.MakeTouch(f, t));
      img[f].push_back(sf::Render8(set[f].back()));
    }

  std::vector<double> right, shifted, rotated, reversed, otherFinger;
  for (int f = 0; f < fingers; ++f) {
    for (int a = 0; a < touches; ++a) {
      for (int b = a + 1; b < touches; ++b) {
        const sf::Touch &ta = set[f][a], &tb = set[f][b];
        sf::Q8Transform t = sf::TransformBetween(ta, tb);
        Overlap o = Correlate(ta, img[f][a], tb, img[f][b], t);
        if (o.pixels < kMinCommon) continue;
        right.push_back(o.correlation);

        // Wrong transforms: half a ridge period off, 12 degrees off, the other direction.
        sf::Q8Transform off = t;
        off.tx += static_cast<int32_t>(std::lround(256 * 4.5 * std::cos(0.7)));
        off.ty += static_cast<int32_t>(std::lround(256 * 4.5 * std::sin(0.7)));
        shifted.push_back(Correlate(ta, img[f][a], tb, img[f][b], off).correlation);
        sf::Affine turn{std::cos(0.21), -std::sin(0.21), 0, std::sin(0.21), std::cos(0.21), 0};
        sf::Point c{(kType0.cols - 1) / 2.0, (kType0.rows - 1) / 2.0};
        turn.c = c.x - (turn.a * c.x + turn.b * c.y);
        turn.f = c.y - (turn.d * c.x + turn.e * c.y);
        Overlap r = Correlate(ta, img[f][a], tb, img[f][b], sf::ToQ8(sf::Compose(turn, sf::AffineBetween(ta, tb))));
        if (r.pixels >= kMinCommon) rotated.push_back(r.correlation);
        // Only meaningful where the two directions really differ.
        if (std::abs(ta.rotationDeg - tb.rotationDeg) > 8) {
          Overlap v = Correlate(ta, img[f][a], tb, img[f][b], sf::TransformBetween(tb, ta));
          if (v.pixels >= kMinCommon) reversed.push_back(v.correlation);
        }
        // The same geometry applied to another finger's touch.
        int g2 = (f + 1) % fingers;
        Overlap d = Correlate(ta, img[f][a], set[g2][b], img[g2][b], t);
        if (d.pixels >= kMinCommon) otherFinger.push_back(d.correlation);
      }
    }
  }
  auto summary = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::vector<double> mags(v.size());
    std::transform(v.begin(), v.end(), mags.begin(), [](double c) { return std::abs(c); });
    std::sort(mags.begin(), mags.end());
    std::printf("%-12s pairs %3zu: min %6.3f median %6.3f max %6.3f; |c| median %.3f max %.3f\n", what, v.size(),
                v.front(), v[v.size() / 2], v.back(), mags[mags.size() / 2], mags.back());
    return std::make_pair(v, mags);
  };
  ASSERT_GE(right.size(), 30u) << "too few overlapping pairs to judge";
  ASSERT_GE(reversed.size(), 10u);
  auto [r, rm] = summary("reported", right);
  EXPECT_GT(r.front(), 0.75);
  EXPECT_GT(r[r.size() / 2], 0.9);
  // Half a period off puts ridges onto valleys where the ridges run across the shift.
  auto [s, sm] = summary("half period", shifted);
  EXPECT_LT(s[s.size() / 2], -0.2);
  for (auto* wrong : {&rotated, &reversed, &otherFinger}) {
    const char* what = wrong == &rotated ? "12 degrees" : wrong == &reversed ? "reversed" : "other finger";
    auto [w, wm] = summary(what, *wrong);
    EXPECT_LT(wm[wm.size() / 2], 0.15) << what;
    EXPECT_LT(wm.back(), 0.5) << what;
  }
}

// Ridge period along a line across the ridges: twice the distance between
// the first and the last sign change of value(distance) along it over the
// number of changes between them (changes placed by linear interpolation).
template <typename Value>
double CrossingPeriod(Value value, double length) {
  std::vector<double> at;
  double last = value(-length / 2);
  for (double d = -length / 2 + 0.25; d <= length / 2; d += 0.25) {
    double v = value(d);
    if ((v > 0) != (last > 0)) at.push_back(d - 0.25 * v / (v - last));
    last = v;
  }
  return at.size() < 3 ? 1e9 : 2 * (at.back() - at.front()) / static_cast<double>(at.size() - 1);
}

void Summarise(const char* what, std::vector<double>& p) {
  std::sort(p.begin(), p.end());
  size_t inside = std::count_if(p.begin(), p.end(), [](double v) { return v >= 7 && v <= 11; });
  std::printf("%s: n=%zu min %.2f p5 %.2f median %.2f p95 %.2f max %.2f; %.1f %% within 7..11\n", what, p.size(), p.front(),
              p[p.size() / 20], p[p.size() / 2], p[p.size() * 19 / 20], p.back(), 100.0 * inside / p.size());
  EXPECT_GE(p[p.size() / 2], 8.0) << what;
  EXPECT_LE(p[p.size() / 2], 10.0) << what;
  EXPECT_GE(inside * 20, p.size() * 19) << what << ": at least 95 % within 7..11";
}

TEST(SynthFinger, RidgePeriodLiesBetweenSevenAndElevenPixels) {
  // Lines of 45 pixels across the ridges (the finger's own orientation
  // field), in masters of every kind over the part touches reach, and in
  // touches as the sensor shows them; then the strongest plane wave of
  // 48 x 48 blocks of one master of each kind, which needs no orientation.
  std::vector<double> masterLines, touchLines, blocks;
  const int side = 48;
  std::vector<double> block(side * side);
  sf::Generator g(3, kType0);
  for (sf::FingerKind kind : {sf::FingerKind::kLoop, sf::FingerKind::kWhorl, sf::FingerKind::kArch}) {
    for (int index = 0; index < 2; ++index) {
      sf::Finger f(3, index, kind);
      for (int y = 60; y <= 240; y += 12) {
        for (int x = 60; x <= 240; x += 12) {
          double th = f.OrientationAt(x, y), nx = -std::sin(th), ny = std::cos(th);
          masterLines.push_back(CrossingPeriod([&](double d) { return f.Sample(x + d * nx, y + d * ny); }, 45));
        }
      }
      for (int by = 54; index == 0 && by + side <= 246; by += side)
        for (int bx = 54; bx + side <= 246; bx += side) {
          for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
              block[static_cast<size_t>(y) * side + x] = f.master()[static_cast<size_t>(by + y) * sf::Finger::kCanvas + bx + x];
          blocks.push_back(DominantPeriod(block, side));
        }
    }
  }
  for (int fi = 0; fi < 6; ++fi) {
    sf::TouchOptions o;
    o.contactShare = 1;
    sf::Touch t = g.MakeTouch(fi, 0, o);
    const sf::Finger& f = g.finger(fi);
    std::vector<uint8_t> img = sf::Render8(t);
    for (int y = 24; y < kType0.rows - 24; y += 8) {
      for (int x = 24; x < kType0.cols - 24; x += 8) {
        sf::Point m = t.toMaster({static_cast<double>(x), static_cast<double>(y)});
        double th = f.OrientationAt(m.x, m.y) - t.rotationDeg * kPi / 180, nx = -std::sin(th), ny = std::cos(th);
        touchLines.push_back(CrossingPeriod(
            [&](double d) { return Bilinear(img, kType0, x + d * nx, y + d * ny) - 127.5; }, 45));
      }
    }
  }
  Summarise("master lines", masterLines);
  Summarise("touch lines", touchLines);
  std::sort(blocks.begin(), blocks.end());
  std::printf("master blocks: n=%zu min %.2f median %.2f max %.2f\n", blocks.size(), blocks.front(),
              blocks[blocks.size() / 2], blocks.back());
  EXPECT_GE(blocks[blocks.size() / 2], 8.0);
  EXPECT_LE(blocks[blocks.size() / 2], 10.0);
}

TEST(SynthFinger, RawFrameIsBaseMinusGainTimesPattern) {
  sf::Generator g(21, kType0);
  sf::SensorOptions so;
  so.size = kType0;
  so.seed = 4;
  sf::Sensor sensor(so);
  for (int t = 0; t < 4; ++t) {
    sf::Touch touch = g.MakeTouch(t, t);
    std::vector<uint8_t> img = sf::Render8(touch);
    std::vector<uint16_t> raw = sensor.RawFrame(touch);
    ASSERT_EQ(raw.size(), static_cast<size_t>(kType0.pixels()));
    std::vector<double> dark, signal, ratio, outside;
    for (size_t i = 0; i < raw.size(); ++i) {
      double s = (sensor.base()[i] - raw[i]) / sensor.gain()[i];
      if (touch.contact[i] >= 0.99f) {
        dark.push_back(255.0 - img[i]);
        signal.push_back(s);
        ratio.push_back(s / (touch.amplitude * touch.ridge[i]));
      } else if (touch.contact[i] == 0.0f) {
        outside.push_back(raw[i] - sensor.base()[i]);
      }
    }
    ASSERT_GT(signal.size(), 1000u);
    // The 8-bit darkness and the raw signal are one pattern.
    double corr = Pearson(dark, signal);
    std::sort(ratio.begin(), ratio.end());
    std::printf("touch %d: corr(255 - image, (base - raw) / gain) %.4f, median signal / (A r) %.4f\n", t, corr,
                ratio[ratio.size() / 2]);
    EXPECT_GT(corr, 0.97);
    EXPECT_NEAR(ratio[ratio.size() / 2], 1.0, 0.01);
    EXPECT_GE(touch.amplitude, 600);
    EXPECT_LE(touch.amplitude, 1200);
    // Without contact the frame is the base plus noise.
    if (!outside.empty()) {
      double mean = std::accumulate(outside.begin(), outside.end(), 0.0) / static_cast<double>(outside.size());
      EXPECT_NEAR(mean, 0.0, 2.0);
    }
  }
  // The base frame: the same base, noise of the given sigma.
  std::vector<uint16_t> base = sensor.BaseFrame(1, 8);
  double sum = 0, sum2 = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    double d = base[i] - sensor.base()[i];
    sum += d;
    sum2 += d * d;
  }
  double n = static_cast<double>(base.size()), sd = std::sqrt(sum2 / n - (sum / n) * (sum / n));
  EXPECT_NEAR(sum / n, 0.0, 0.5);
  EXPECT_NEAR(sd, 8.0, 0.5);
}

TEST(SynthFinger, TransformMapsTheFirstTouchIntoTheSecond) {
  sf::Generator g(5, kType0);
  sf::Touch a = g.MakeTouch(0, 0), b = g.MakeTouch(0, 1);
  sf::Q8Transform t = sf::TransformBetween(a, b);
  // A spot of the finger, seen in both touches.
  for (sf::Point spot : {sf::Point{150, 150}, sf::Point{130, 170}, sf::Point{170, 135}}) {
    sf::Point pa = sf::Invert(a.toMaster)(spot), pb = sf::Invert(b.toMaster)(spot);
    int64_t x, y;
    MapQ8(t, std::llround(pa.x * 256), std::llround(pa.y * 256), &x, &y);
    EXPECT_NEAR(x / 256.0, pb.x, 0.5);
    EXPECT_NEAR(y / 256.0, pb.y, 0.5);
  }
  // Rigid, Q8: m11 = m22 = 256 cos, m21 = -m12 = 256 sin of the turn from a to b.
  double turn = (b.rotationDeg - a.rotationDeg) * kPi / 180;
  EXPECT_EQ(t.m11, std::lround(256 * std::cos(-turn)));
  EXPECT_EQ(t.m21, std::lround(256 * std::sin(-turn)));
  EXPECT_EQ(t.m12, -t.m21);
  EXPECT_EQ(t.m22, t.m11);
  sf::Q8Transform self = sf::TransformBetween(a, a);
  EXPECT_EQ(self.m11, 256);
  EXPECT_EQ(self.m12, 0);
  EXPECT_EQ(self.tx, 0);
  EXPECT_EQ(self.m21, 0);
  EXPECT_EQ(self.m22, 256);
  EXPECT_EQ(self.ty, 0);
}

TEST(SynthFinger, PoseIsDrawnWithinItsLimitsOrTakenAsGiven) {
  sf::Generator g(9, kType0);
  for (int t = 0; t < 40; ++t) {
    sf::Touch touch = g.MakeTouch(t % 4, t);
    EXPECT_LE(std::abs(touch.rotationDeg), 30.0);
    EXPECT_LE(std::hypot(touch.shift.x, touch.shift.y), 30.0 + 1e-9);
    EXPECT_GE(touch.pressure, 0.3);
    EXPECT_LE(touch.pressure, 0.8);
    EXPECT_GE(touch.contactShare, 0.68);
  }
  sf::TouchOptions o;
  o.rotationDeg = 17;
  o.shift = sf::Point{12, -8};
  sf::Touch fixed = g.MakeTouch(1, 2, o);
  EXPECT_EQ(fixed.rotationDeg, 17);
  sf::Point centre = fixed.toMaster({(kType0.cols - 1) / 2.0, (kType0.rows - 1) / 2.0});
  EXPECT_NEAR(centre.x, g.finger(1).centre().x + 12, 1e-9);
  EXPECT_NEAR(centre.y, g.finger(1).centre().y - 8, 1e-9);

  // A shift beyond the canvas is cut back until the window fits, and the
  // reported shift and transform say so.
  const int last = sf::Finger::kCanvas - 1;
  for (sf::Size size : {kType0, sf::Size{140, 140}, sf::Size{54, 176}}) {
    sf::Generator big(9, size);
    for (sf::Point shift : {sf::Point{400, 0}, sf::Point{-400, 400}, sf::Point{0, -90}}) {
      o.rotationDeg = 30;
      o.shift = shift;
      sf::Touch t = big.MakeTouch(0, 0, o);
      for (sf::Point corner : {sf::Point{0, 0}, sf::Point{size.cols - 1.0, 0}, sf::Point{0, size.rows - 1.0},
                               sf::Point{size.cols - 1.0, size.rows - 1.0}}) {
        sf::Point m = t.toMaster(corner);
        EXPECT_GE(m.x, 0);
        EXPECT_GE(m.y, 0);
        EXPECT_LE(m.x, last);
        EXPECT_LE(m.y, last);
      }
      sf::Point c = t.toMaster({(size.cols - 1) / 2.0, (size.rows - 1) / 2.0});
      EXPECT_NEAR(c.x, big.finger(0).centre().x + t.shift.x, 1e-9);
      EXPECT_NEAR(c.y, big.finger(0).centre().y + t.shift.y, 1e-9);
    }
  }

  // Without the elastic part the ridges are the master's, wherever the contact falls.
  o.shift = sf::Point{5, 5};
  o.pressure = 0.5;
  o.elastic = 0;
  sf::Touch r1 = g.MakeTouch(2, 0, o), r2 = g.MakeTouch(2, 1, o);
  EXPECT_EQ(r1.ridge, r2.ridge);
  EXPECT_NE(r1.contact, r2.contact);
  o.elastic = 1.5;
  EXPECT_NE(g.MakeTouch(2, 0, o).ridge, r1.ridge);
}

TEST(SynthFinger, SizesOfTheSensorTypes) {
  const struct {
    int type, rows, cols;
  } kCases[] = {{0, 88, 108}, {2, 112, 132}, {7, 54, 176}, {10, 64, 80}, {24, 64, 80}};
  for (const auto& c : kCases) {
    sf::Size size;
    ASSERT_TRUE(sf::SensorTypeSize(c.type, &size)) << c.type;
    EXPECT_EQ(size.rows, c.rows);
    EXPECT_EQ(size.cols, c.cols);
  }
  EXPECT_FALSE(sf::SensorTypeSize(3, nullptr));
  EXPECT_FALSE(sf::SensorTypeSize(-1, nullptr));

  // Up to 140 x 140 pixels, a side up to 200 (type 7 has 176 columns).
  for (sf::Size size : {sf::Size{54, 176}, sf::Size{140, 140}, sf::Size{98, 200}, sf::Size{1, 140}, sf::Size{140, 1},
                        sf::Size{1, 1}}) {
    sf::Generator g(2, size);
    sf::Touch t = g.MakeTouch(0, 0);
    EXPECT_EQ(t.contact.size(), static_cast<size_t>(size.pixels()));
    EXPECT_EQ(t.ridge.size(), static_cast<size_t>(size.pixels()));
    EXPECT_EQ(sf::Render8(t).size(), static_cast<size_t>(size.pixels()));
    sf::SensorOptions so;
    so.size = size;
    EXPECT_EQ(sf::Sensor(so).RawFrame(t).size(), static_cast<size_t>(size.pixels()));
  }
  for (sf::Size bad : {sf::Size{0, 10}, sf::Size{10, 0}, sf::Size{141, 141}, sf::Size{10, 201}, sf::Size{-3, 5}}) {
    EXPECT_THROW(sf::Generator(1, bad), std::invalid_argument);
    sf::SensorOptions so;
    so.size = bad;
    EXPECT_THROW(sf::Sensor{so}, std::invalid_argument);
  }
  sf::SensorOptions so;
  so.size = {64, 80};
  EXPECT_THROW(sf::Sensor(so).RawFrame(sf::Generator(1, kType0).MakeTouch(0, 0)), std::invalid_argument);
}

TEST(SynthFinger, ContactShareFromFullToTiny) {
  sf::Generator g(13, kType0);
  sf::SensorOptions so;
  so.size = kType0;
  sf::Sensor sensor(so);
  for (double share : {1.0, 0.7, 0.4, 0.15, 0.05}) {
    for (int t = 0; t < 4; ++t) {
      sf::TouchOptions o;
      o.contactShare = share;
      sf::Touch touch = g.MakeTouch(t, t, o);
      EXPECT_NEAR(touch.contactShare, share, 0.03) << "share " << share << " touch " << t;
      int firm = 0;
      for (float c : touch.contact) firm += c >= 0.5f;
      EXPECT_EQ(touch.contactArea, firm);
      // No contact: white in the image, the base in the raw frame.
      std::vector<uint8_t> img = sf::Render8(touch);
      std::vector<uint16_t> raw = sensor.RawFrame(touch);
      for (size_t i = 0; i < img.size(); ++i) {
        if (touch.contact[i] != 0.0f) continue;
        ASSERT_EQ(img[i], 255);
        ASSERT_NEAR(raw[i], sensor.base()[i], 6 * touch.rawNoise);
      }
    }
  }
}

TEST(SynthFinger, FaintFingerScalesTheSignalOnly) {
  sf::Generator g(17, kType0);
  sf::TouchOptions faint;
  faint.contrast = 0.3;
  for (int t = 0; t < 3; ++t) {
    sf::Touch full = g.MakeTouch(t, t), weak = g.MakeTouch(t, t, faint);
    EXPECT_EQ(weak.ridge, full.ridge);
    EXPECT_EQ(weak.contact, full.contact);
    EXPECT_NEAR(weak.amplitude, 0.3 * full.amplitude, 1e-9);
    std::vector<uint8_t> a = sf::Render8(full), b = sf::Render8(weak);
    double darkFull = 0, darkWeak = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      darkFull += 255 - a[i];
      darkWeak += 255 - b[i];
    }
    EXPECT_NEAR(darkWeak / darkFull, 0.3, 0.02);
  }
}

TEST(SynthFinger, SensorBaseGainWeakPatchAndDeadPixels) {
  sf::SensorOptions so;
  so.size = kType0;
  so.seed = 8;
  sf::Sensor plain(so);
  const std::vector<float>& g = plain.gain();
  const int rows = kType0.rows, cols = kType0.cols;

  // Base about 2600 with row and column offsets.
  double mean = std::accumulate(plain.base().begin(), plain.base().end(), 0.0) / g.size();
  EXPECT_NEAR(mean, 2600, 20);
  std::vector<double> rowMeans(rows, 0.0);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) rowMeans[y] += plain.base()[static_cast<size_t>(y) * cols + x] / cols;
  double rm = std::accumulate(rowMeans.begin(), rowMeans.end(), 0.0) / rows, rv = 0;
  for (double v : rowMeans) rv += (v - rm) * (v - rm) / rows;
  EXPECT_GT(std::sqrt(rv), 10) << "row offsets";

  // Gain 1 +- 8 %, reaching both ends, and smooth: neighbours differ by far
  // less than the spread.
  auto [lo, hi] = std::minmax_element(g.begin(), g.end());
  EXPECT_GE(*lo, 0.92f - 1e-6f);
  EXPECT_LE(*hi, 1.08f + 1e-6f);
  EXPECT_GT(std::max(1 - *lo, *hi - 1), 0.079f);
  double gm = std::accumulate(g.begin(), g.end(), 0.0) / g.size(), gv = 0, step = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      size_t i = static_cast<size_t>(y) * cols + x;
      gv += (g[i] - gm) * (g[i] - gm) / g.size();
      if (x + 1 < cols) step += std::abs(g[i + 1] - g[i]) / g.size();
    }
  EXPECT_LT(step, 0.3 * std::sqrt(gv));

  // A flat stimulus shows the gain: base minus frame is A times the gain.
  sf::Generator gen(3, kType0);
  sf::TouchOptions flat;
  flat.flat = true;
  sf::Touch touch = gen.MakeTouch(0, 0, flat);
  EXPECT_GT(touch.contactShare, 0.99);
  std::vector<uint16_t> raw = plain.RawFrame(touch);
  std::vector<double> signal, gain;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (touch.contact[i] < 1.0f) continue;
    signal.push_back((plain.base()[i] - raw[i]) / touch.amplitude);
    gain.push_back(g[i]);
  }
  double corr = Pearson(signal, gain);
  std::printf("flat stimulus: corr((base - raw) / A, gain) %.4f over %zu pixels\n", corr, signal.size());
  EXPECT_GT(corr, 0.9);
  std::vector<uint8_t> img = sf::Render8(touch);
  for (size_t i = 0; i < img.size(); ++i) {
    if (touch.contact[i] == 1.0f) {
      ASSERT_LE(img[i], 20) << "a flat finger is uniformly dark";
    }
  }

  // The weak patch lowers the gain around its centre and nowhere else; the
  // dead pixels stick in every frame; neither changes the rest.
  so.weakPatch = true;
  so.deadPixels = 6;
  sf::Sensor flawed(so);
  sf::Point c = flawed.weakPatchCentre();
  size_t centre = static_cast<size_t>(std::lround(c.y)) * cols + static_cast<size_t>(std::lround(c.x));
  EXPECT_LT(flawed.gain()[centre], 0.72 * g[centre]);
  EXPECT_EQ(flawed.base(), plain.base());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      if (std::hypot(x - c.x, y - c.y) > 5 * so.weakPatchRadius) {
        size_t i = static_cast<size_t>(y) * cols + x;
        ASSERT_NEAR(flawed.gain()[i], g[i], 1e-4);
      }
  ASSERT_EQ(flawed.dead().size(), 6u);
  std::set<int> where;
  std::vector<uint16_t> base = flawed.BaseFrame(), finger = flawed.RawFrame(touch);
  for (const sf::Sensor::DeadPixel& d : flawed.dead()) {
    where.insert(d.index);
    EXPECT_TRUE(d.value == 0 || d.value == 4095);
    EXPECT_EQ(base[d.index], d.value);
    EXPECT_EQ(finger[d.index], d.value);
  }
  EXPECT_EQ(where.size(), 6u) << "distinct places";
}
