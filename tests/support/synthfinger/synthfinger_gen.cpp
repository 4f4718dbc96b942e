// synthfinger_gen: writes a set of synthetic touches as PGM files with their
// ground truth as JSON, for looking at and for evaluation.
//
//   synthfinger_gen --out DIR [--fingers N] [--touches M] [--type T | --size RxC]
//                   [--raw] [--seed S] [--sensor-seed S] [--contact-share X]
//                   [--contrast X] [--max-shift PX] [--max-rotation DEG]
//                   [--flat] [--weak-patch] [--dead N]
//
// Files: fFFF_tTT.pgm per touch (8-bit, or with --raw 16-bit big-endian,
// maxval 4095), base.pgm with --raw (the sensor without a finger), and
// truth.json.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "synth_finger.h"

namespace sf = synthfinger;

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: synthfinger_gen --out DIR [--fingers N] [--touches M] [--type T | --size RxC]\n"
               "                       [--raw] [--seed S] [--sensor-seed S] [--contact-share X]\n"
               "                       [--contrast X] [--max-shift PX] [--max-rotation DEG]\n"
               "                       [--flat] [--weak-patch] [--dead N]\n");
}

// Accepts only a whole decimal number within lo..hi, both ends included. An empty string leaves
// end at s, trailing text such as "12a" leaves *end non-zero, and an overflow sets errno, which is
// cleared first because strtol never resets it. On failure *out keeps its old value.
bool ParseLong(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || end == s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Base 0 lets the prefix choose the radix, so "0x10" gives 16 and "010" gives 8.
bool ParseSeed(const char* s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 0);
  // strtoull accepts a minus sign and wraps the result, turning "-1" into the largest 64-bit
  // value, so a leading '-' is refused here.
  if (errno || end == s || *end || *s == '-') return false;
  *out = v;
  return true;
}

bool ParseDouble(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  // The range test is written as a negated "inside" check so that NaN, which strtod parses and
  // which compares false with everything, is rejected too.
  if (errno || end == s || *end || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// Writes the header and then bytes unchanged; the caller must supply rows * cols samples, with two
// bytes each when maxval exceeds 255. A failed open sets the stream's fail state, so the later
// writes do nothing and the result is false.
bool WritePgm(const std::filesystem::path& path, sf::Size size, int maxval, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "P5\n" << size.cols << ' ' << size.rows << '\n' << maxval << '\n';
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a write error that only shows up at that point
  // still counts.
  f.close();
  return static_cast<bool>(f);
}

// PGM stores samples above 255 with the high byte first, whatever the host's byte order: 4095
// (0x0FFF) becomes 0F FF.
std::vector<uint8_t> BigEndian(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> out;
  out.reserve(v.size() * 2);
  for (uint16_t w : v) {
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w & 0xFF));
  }
  return out;
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Pt(sf::Point p) { return "[" + Num(p.x) + ", " + Num(p.y) + "]"; }

// Prints the values row by row, with tx after m12 and ty after m22, which is the order that the
// "transform" text in truth.json promises.
std::string Q8(const sf::Q8Transform& t) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "[%d, %d, %d, %d, %d, %d]", t.m11, t.m12, t.tx, t.m21, t.m22, t.ty);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  long fingers = 30, touches = 20, type = 0, dead = 0;
  sf::Size size;
  // typeGiven starts out true because the default size is that of type 0, so truth.json reports
  // type 0 when neither --type nor --size is passed.
  bool typeGiven = true, raw = false, weakPatch = false;
  uint64_t seed = 1, sensorSeed = 0;
  bool sensorSeedGiven = false;
  std::string outDir;
  sf::TouchOptions options;
  sf::SensorTypeSize(0, &size);

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // v is null for the last argument. An option that needs a value then matches no branch and
    // ends up in the "unknown or incomplete" error.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    bool takesValue = true;
    if (a == "--out" && v) {
      outDir = v;
    } else if (a == "--fingers" && v) {
      ok = ParseLong(v, 1, 1000, &fingers);
    } else if (a == "--touches" && v) {
      ok = ParseLong(v, 1, 100, &touches);
    } else if (a == "--type" && v) {
      // --type and --size both set size and typeGiven, so the later one on the command line wins.
      ok = ParseLong(v, 0, 63, &type) && sf::SensorTypeSize(static_cast<int>(type), &size);
      typeGiven = true;
    } else if (a == "--size" && v) {
      int r = 0, c = 0;
      char x = 0, extra = 0;
      // The fourth conversion exists to catch trailing text: "64x80" yields exactly 3 conversions,
      // while "64x80q" yields 4 and is refused.
      ok = std::sscanf(v, "%d%c%d%c", &r, &x, &c, &extra) == 3 && (x == 'x' || x == 'X');
      size = {r, c};
      ok = ok && sf::ValidSize(size);
      typeGiven = false;
    } else if (a == "--seed" && v) {
      ok = ParseSeed(v, &seed);
    } else if (a == "--sensor-seed" && v) {
      ok = ParseSeed(v, &sensorSeed);
      sensorSeedGiven = true;
    } else if (a == "--contact-share" && v) {
      ok = ParseDouble(v, 0, 1, &options.contactShare);
    } else if (a == "--contrast" && v) {
      ok = ParseDouble(v, 0, 1, &options.contrast);
    } else if (a == "--max-shift" && v) {
      ok = ParseDouble(v, 0, 300, &options.maxShift);
    } else if (a == "--max-rotation" && v) {
      ok = ParseDouble(v, 0, 180, &options.maxRotationDeg);
    } else if (a == "--dead" && v) {
      ok = ParseLong(v, 0, sf::kMaxPixels, &dead);
    } else if (a == "--raw" || a == "--flat" || a == "--weak-patch") {
      // These flags take no value, so the argument after them must be read as an option of its
      // own. The nested conditional below yields a reference to the chosen bool and sets it.
      takesValue = false;
      (a == "--raw" ? raw : a == "--flat" ? options.flat : weakPatch) = true;
    } else {
      std::fprintf(stderr, "synthfinger_gen: unknown or incomplete option %s\n", a.c_str());
      Usage();
      return 2;
    }
    // ok can only be false in a branch that required v, so v is not null when printed here.
    if (!ok) {
      std::fprintf(stderr, "synthfinger_gen: bad value for %s: %s\n", a.c_str(), v);
      Usage();
      return 2;
    }
    if (takesValue) ++i;
  }
  if (outDir.empty()) {
    Usage();
    return 2;
  }
  // Done after the loop so that the sensor follows --seed wherever that option stands.
  if (!sensorSeedGiven) sensorSeed = seed;

  std::error_code ec;
  std::filesystem::path dir(outDir);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "synthfinger_gen: cannot create %s: %s\n", outDir.c_str(), ec.message().c_str());
    return 1;
  }

  sf::Generator gen(seed, size, options);
  sf::SensorOptions so;
  so.size = size;
  so.seed = sensorSeed;
  so.weakPatch = weakPatch;
  so.deadPixels = static_cast<int>(dead);
  sf::Sensor sensor(so);

  bool written = true;
  if (raw) written = WritePgm(dir / "base.pgm", size, 4095, BigEndian(sensor.BaseFrame()));

  std::string json = "{\n";
  json += "  \"seed\": " + std::to_string(seed) + ",\n";
  json += "  \"rows\": " + std::to_string(size.rows) + ",\n  \"cols\": " + std::to_string(size.cols) + ",\n";
  // A size given by --size has no type number, so the field becomes null.
  json += "  \"type\": " + (typeGiven ? std::to_string(type) : std::string("null")) + ",\n";
  json += std::string("  \"raw\": ") + (raw ? "true" : "false") + ",\n";
  json += "  \"coordinates\": \"x = column, y = row, pixel centres at integers; q8 values in 1/256 pixel\",\n";
  json +=
      "  \"transform\": \"q8 = [m11, m12, tx, m21, m22, ty] maps touch 'from' to touch 'to': "
      "x_to = (m11 x_from + m12 y_from) / 256 + tx, y_to = (m21 x_from + m22 y_from) / 256 + ty; "
      "to_master = [a, b, c, d, e, f] maps a touch's pixels to the finger's canvas: "
      "x = a x + b y + c, y = d x + e y + f\",\n";
  // The sensor only shapes raw frames; Render8 does not use it, so 8-bit sets get no "sensor"
  // entry.
  if (raw) {
    json += "  \"sensor\": {\"seed\": " + std::to_string(sensorSeed) +
            ", \"weak_patch\": " + (weakPatch ? Pt(sensor.weakPatchCentre()) : std::string("null")) +
            ", \"dead\": [";
    for (size_t i = 0; i < sensor.dead().size(); ++i)
      json += (i ? ", [" : "[") + std::to_string(sensor.dead()[i].index) + ", " +
              std::to_string(sensor.dead()[i].value) + "]";
    json += "]},\n";
  }
  std::string fingerJson, touchJson, pairJson;
  for (int f = 0; f < fingers; ++f) {
    const sf::Finger& finger = gen.finger(f);
    fingerJson += std::string(f ? ",\n" : "") + "    {\"finger\": " + std::to_string(f) + ", \"kind\": \"" +
                  sf::KindName(finger.kind()) + "\", \"mean_period\": " + Num(finger.meanPeriod()) +
                  ", \"cores\": [";
    for (size_t k = 0; k < finger.cores().size(); ++k) fingerJson += (k ? ", " : "") + Pt(finger.cores()[k]);
    fingerJson += "], \"deltas\": [";
    for (size_t k = 0; k < finger.deltas().size(); ++k) fingerJson += (k ? ", " : "") + Pt(finger.deltas()[k]);
    fingerJson += "]}";
    // Holds this finger's earlier touches; starting afresh for each finger means that pairs never
    // join different fingers.
    std::vector<sf::Touch> set;
    for (int t = 0; t < touches; ++t) {
      sf::Touch touch = gen.MakeTouch(f, t);
      char name[32];
      // The limits on --fingers and --touches keep the indices at 999 and 99 or below, so names
      // have a fixed width and fit the buffer.
      std::snprintf(name, sizeof name, "f%03d_t%02d.pgm", f, t);
      // Once a write has failed, the && skips rendering and writing of the remaining images, but
      // the JSON is still built.
      written = written && (raw ? WritePgm(dir / name, size, 4095, BigEndian(sensor.RawFrame(touch)))
                                : WritePgm(dir / name, size, 255, sf::Render8(touch)));
      const sf::Affine& m = touch.toMaster;
      touchJson += std::string(touchJson.empty() ? "" : ",\n") + "    {\"finger\": " + std::to_string(f) +
                   ", \"touch\": " + std::to_string(t) + ", \"file\": \"" + name + "\", \"rotation_deg\": " +
                   Num(touch.rotationDeg) + ", \"shift\": " + Pt(touch.shift) + ", \"to_master\": [" + Num(m.a) +
                   ", " + Num(m.b) + ", " + Num(m.c) + ", " + Num(m.d) + ", " + Num(m.e) + ", " + Num(m.f) +
                   "], \"pressure\": " + Num(touch.pressure) + ", \"amplitude\": " + Num(touch.amplitude) +
                   ", \"contact_share\": " + Num(touch.contactShare) +
                   ", \"contact_area\": " + std::to_string(touch.contactArea) + "}";
      // The current touch is not in set yet, so each pair appears once with from < to. M touches
      // give M * (M - 1) / 2 pairs per finger: 190 for the default 20.
      for (const sf::Touch& earlier : set)
        pairJson += std::string(pairJson.empty() ? "" : ",\n") + "    {\"finger\": " + std::to_string(f) +
                    ", \"from\": " + std::to_string(earlier.touch) + ", \"to\": " + std::to_string(t) +
                    ", \"q8\": " + Q8(sf::TransformBetween(earlier, touch)) + "}";
      // Must come last in the loop body, since m refers into touch and the JSON above reads its
      // fields.
      set.push_back(std::move(touch));
    }
  }
  json += "  \"fingers\": [\n" + fingerJson + "\n  ],\n";
  json += "  \"touches\": [\n" + touchJson + "\n  ],\n";
  json += "  \"pairs\": [\n" + pairJson + "\n  ]\n}\n";
  std::ofstream jf(dir / "truth.json", std::ios::trunc);
  jf << json;
  jf.close();
  // Image failures are reported only here, with exit code 1; bad usage returns 2.
  if (!written || !jf) {
    std::fprintf(stderr, "synthfinger_gen: writing into %s failed\n", outDir.c_str());
    return 1;
  }
  return 0;
}
