// Identification speed: a probe of a finger that is not enrolled matched
// against N templates of 50 slots each (88 x 108, type 0), with the level
// word and study level the product passes (1 and 0); and one genuine match.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver_fixture.h"

namespace {

using driver_test::Fingers;
using driver_test::Set;
using driver_test::Template;

struct Bank {
    Fingers fingers{0, 2027};
    std::vector<Template> templates;
    Set impostor;
    Set genuine;
    Bank() {
        for (int f = 0; f < 20; ++f) templates.push_back(fingers.Enrolled(f, 0, 50, 50));
        impostor = fingers.Probe(templates[0].get(), 40, 0);
        genuine = fingers.Probe(templates[0].get(), 0, 60);
    }
};

Bank& TheBank() {
    static Bank bank;
    return bank;
}

void BM_IdentifyNonMatching(benchmark::State& state) {
    Bank& bank = TheBank();
    const size_t n = static_cast<size_t>(state.range(0));
    MatchResult result;
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) {
            // The matcher may compact the probe: each template gets a copy.
            FeatureSet copy = *bank.impostor;
            std::vector<FeaturePoint> points(bank.impostor->points, bank.impostor->points + bank.impostor->pointCount);
            copy.points = points.data();
            i32 io = 0;
            MatchTemplate(&io, &copy, bank.templates[k].get(), 1, 0, &result, nullptr);
            benchmark::DoNotOptimize(io);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_IdentifyNonMatching)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_IdentifyGenuine(benchmark::State& state) {
    Bank& bank = TheBank();
    MatchResult result;
    for (auto _ : state) {
        FeatureSet copy = *bank.genuine;
        std::vector<FeaturePoint> points(bank.genuine->points, bank.genuine->points + bank.genuine->pointCount);
        copy.points = points.data();
        i32 io = 0;
        MatchTemplate(&io, &copy, bank.templates[0].get(), 1, 0, &result, nullptr);
        benchmark::DoNotOptimize(io);
    }
}
BENCHMARK(BM_IdentifyGenuine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
