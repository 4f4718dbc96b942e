// Keypoints and their descriptors for one image of each reached sensor size
// (a synthetic touch, as extraction would hand it over): a program to run by
// hand, not a test.
#include <benchmark/benchmark.h>

#include "touch_keypoints.h"

namespace {

using namespace touch_keypoints;

void BM_KeypointDetect(benchmark::State& state) {
    const SensorCase& s = kReached[state.range(0)];
    sf::Size size;
    sf::SensorTypeSize(static_cast<int>(s.type), &size);
    sf::Generator generator(7, size);
    const sf::Touch touch = generator.MakeTouch(0, 0);
    const Working w = MakeWorking(sf::Render8(touch), size, s.type);
    const KeypointParams params = ParamsFor(s);
    std::vector<FeaturePoint> points(params.maxPoints);
    i32 count = 0;
    for (auto _ : state) {
        KeypointDetect(w.smoothed.get(), w.smoothed.get(), points.data(), &count, &params);
        benchmark::DoNotOptimize(points.data());
    }
    state.SetLabel(std::string(s.name) + " (working " + std::to_string(w.smoothed->height) + " x " +
                   std::to_string(w.smoothed->width) + ")");
    state.counters["points"] = count;
}
BENCHMARK(BM_KeypointDetect)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
