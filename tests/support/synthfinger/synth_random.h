// Seeded random numbers of the synthetic fingers: own generators, so a seed
// gives the same numbers with every standard library.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace synthfinger {

inline uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A seed derived from a seed and a few numbers (a stream tag, finger, touch).
inline uint64_t DeriveSeed(uint64_t seed, std::initializer_list<uint64_t> parts) {
  uint64_t state = seed;
  uint64_t h = SplitMix64(state);
  for (uint64_t p : parts) {
    state = h ^ (p * 0xD6E8FEB86659FD93ULL);
    h = SplitMix64(state);
  }
  return h;
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() { return SplitMix64(state_); }
  // [0, 1)
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  // Approximately standard normal: the sum of four uniform 16-bit parts of
  // one draw, centred and scaled (cheap, and no library function in it).
  double Gauss() {
    uint64_t v = Next();
    double sum = static_cast<double>((v & 0xFFFF) + ((v >> 16) & 0xFFFF) + ((v >> 32) & 0xFFFF) + (v >> 48));
    // Each part: mean 32767.5, variance (65536^2 - 1) / 12; the sum: sigma 65536 / sqrt(3).
    return (sum - 4 * 32767.5) * (1.7320508075688772 / 65536.0);
  }

 private:
  uint64_t state_;
};

// Stream tags: each kind of draw has its own stream.
enum : uint64_t {
  kStreamFinger = 0x46494E47,  // "FING"
  kStreamNoise = 0x4E4F4953,   // "NOIS"
  kStreamTouch = 0x544F5543,   // "TOUC"
  kStreamSensor = 0x53454E53,  // "SENS"
  kStreamBase = 0x42415345,    // "BASE"
  kStreamRaw = 0x52415746,     // "RAWF"
  kStreamImage = 0x494D4738,   // "IMG8"
};

}  // namespace synthfinger
