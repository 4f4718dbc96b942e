// Generation speed of synthetic fingers: one master pattern, one touch and
// its renderings, and a whole set of 30 fingers x 20 touches at 88 x 108.
#include <benchmark/benchmark.h>

#include "synth_finger.h"

namespace sf = synthfinger;

namespace {

// Times the stages of generation separately, then together. The single-stage benchmarks prepare
// their inputs before the timed loop, so a master, a touch or a rendering is measured alone, while
// the set benchmark pays for masters, touches and renderings in every pass.
const sf::Size kType0{88, 108};

void BM_Master(benchmark::State& state) {
  int index = 0;
  for (auto _ : state) {
    // Constructed directly, since a Generator would cache it; the rising index averages over
    // different fingers.
    sf::Finger f(1, index++);
    benchmark::DoNotOptimize(f.master().data());
  }
}
BENCHMARK(BM_Master)->Unit(benchmark::kMillisecond);

void BM_Touch(benchmark::State& state) {
  sf::Generator g(1, kType0);
  // Fills the cache first; otherwise the first timed touch would include building the master.
  g.finger(0);
  int t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g.MakeTouch(0, t++).contactArea);
}
BENCHMARK(BM_Touch)->Unit(benchmark::kMicrosecond);

void BM_Render8(benchmark::State& state) {
  sf::Generator g(1, kType0);
  sf::Touch t = g.MakeTouch(0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(sf::Render8(t).data());
}
BENCHMARK(BM_Render8)->Unit(benchmark::kMicrosecond);

void BM_RawFrame(benchmark::State& state) {
  sf::Generator g(1, kType0);
  sf::Touch t = g.MakeTouch(0, 0);
  sf::SensorOptions so;
  so.size = kType0;
  sf::Sensor sensor(so);
  for (auto _ : state) benchmark::DoNotOptimize(sensor.RawFrame(t).data());
}
BENCHMARK(BM_RawFrame)->Unit(benchmark::kMicrosecond);

// 30 fingers x 20 touches, 8-bit (0) or raw (1), from a fresh generator.
void BM_Set30x20(benchmark::State& state) {
  sf::SensorOptions so;
  so.size = kType0;
  // Outside the loop, so building the base and gain planes is not timed.
  sf::Sensor sensor(so);
  for (auto _ : state) {
    // An empty cache each pass: 30 masters are built, each serving 20 touches, 600 renderings in
    // all.
    sf::Generator g(1, kType0);
    for (int f = 0; f < 30; ++f)
      for (int t = 0; t < 20; ++t) {
        sf::Touch touch = g.MakeTouch(f, t);
        if (state.range(0))
          benchmark::DoNotOptimize(sensor.RawFrame(touch).data());
        else
          benchmark::DoNotOptimize(sf::Render8(touch).data());
      }
  }
}
BENCHMARK(BM_Set30x20)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
