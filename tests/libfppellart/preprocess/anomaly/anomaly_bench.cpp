// The anomaly map per frame for types 7 and 24 (the chip-reached gated
// types), on synthetic frames, once the sensitivity estimate is past 20
// touch frames so that every step runs.
#include <benchmark/benchmark.h>

#include <vector>

#include "anomaly_test_util.h"

namespace {

using namespace anomaly_test;

void BM_AnomalyMap(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    synthfinger::TouchOptions to;
    to.amplitude = 400;
    MapBench bench(type, to, 30);  // the estimate starts at 21 touch frames
    bench.Restart(30);
    std::vector<std::vector<uint16_t>> frames;
    std::vector<std::unique_ptr<FingerMaskRecord>> masks;
    for (int f = 0; f < 16; ++f) {
        auto t = bench.Touch(f);
        frames.push_back(bench.Raw(t));
        masks.push_back(MaskOfTouch(t));
    }
    std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE);
    size_t f = 0;
    for (auto _ : state) {
        MapCall call = bench.Run(frames[f], *masks[f], 0, record.data());
        benchmark::DoNotOptimize(call.classes.data());
        f = (f + 1) % frames.size();
    }
    state.SetLabel("type " + std::to_string(type));
    PreprocStateReset();
}
BENCHMARK(BM_AnomalyMap)->Arg(7)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
