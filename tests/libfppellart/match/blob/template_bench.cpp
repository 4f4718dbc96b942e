// Enrolment of one sample into a template that holds 20 slots, and packing
// and unpacking a full template, per reached sensor size: a program to run by
// hand, not a test. The template footprint is printed with the figures.
#include <benchmark/benchmark.h>

#include "enrol_support.h"

namespace {

using namespace enrol_support;

// The benchmark argument is an index into this table, not a sensor type, so each DenseRange(0, 4)
// below has to cover exactly these five entries.
constexpr u32 kTypes[] = {0, 2, 7, 10, 24};

// A template of `slots` slots enrolled from touches of one finger.
Template Filled(u32 type, u32 slots, Touches& touches) {
    Template t = Create(type);
    // Touches that give no set, or leave setCount unchanged, still use up a try. The cap of 4 *
    // slots ends the loop, so 20 slots get at most 80 touches and the template may come back with
    // fewer sets than asked for.
    for (u32 k = 0; t->setCount < slots && k < 4 * slots; ++k) {
        Set s = touches.Extract(touches.Touch(0, static_cast<int>(k)), t.get(), 0);
        u32 word = 0;
        if (s != nullptr) EnrolAddFeatureSet(&word, s.get(), t.get(), nullptr);
    }
    return t;
}

std::string Label(const AlgTemplate* t) {
    return "t" + std::to_string(t->sensorType) + " " + std::to_string(t->rows) + " x " + std::to_string(t->cols) +
           ", " + std::to_string(t->setCount) + " slots";
}

void BM_EnrolSampleInto20(benchmark::State& state) {
    const u32 type = kTypes[state.range(0)];
    sf::TouchOptions o;
    o.maxRotationDeg = 15;
    o.maxShift = 10;
    Touches touches(type, 11, o);
    Template t = Filled(type, 20, touches);
    // Filled draws touch numbers 0 to 79 at most for 20 slots, so number 200 is a touch the
    // template has not been enrolled from.
    Set sample = touches.Extract(touches.Touch(0, 200), t.get(), 0);
    for (auto _ : state) {
        u32 word = 0;
        EnrolAddFeatureSet(&word, sample.get(), t.get(), nullptr);
        state.PauseTiming();
        // Takes the sample out again off the clock; otherwise the template would grow from one
        // iteration to the next.
        AlgTemplateRemoveLast(t.get());
        state.ResumeTiming();
    }
    state.SetLabel(Label(t.get()));
}
BENCHMARK(BM_EnrolSampleInto20)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_PackFull(benchmark::State& state) {
    const u32 type = kTypes[state.range(0)];
    Touches touches(type, 12);
    // Needed only for its capacity, which depends on the type; Filled creates the template that is
    // packed.
    Template t = Create(type);
    Template full = Filled(type, t->capacity, touches);
    std::vector<u8> blob(TemplateBlobSize(full.get()));
    for (auto _ : state) {
        TemplateBlobWrite(nullptr, blob.data(), nullptr, full.get());
        benchmark::DoNotOptimize(blob.data());
    }
    u32 footprint = 0;
    AlgTemplateMemorySize(full.get(), &footprint);
    state.SetLabel(Label(full.get()));
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
    state.counters["footprint_bytes"] = footprint;
}
BENCHMARK(BM_PackFull)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_UnpackFull(benchmark::State& state) {
    const u32 type = kTypes[state.range(0)];
    Touches touches(type, 12);
    Template t = Create(type);
    Template full = Filled(type, t->capacity, touches);
    std::vector<u8> blob(TemplateBlobSize(full.get()));
    TemplateBlobWrite(nullptr, blob.data(), nullptr, full.get());
    for (auto _ : state) {
        TemplateHandle h = nullptr;
        templateUnpack(blob.data(), static_cast<i32>(blob.size()), nullptr, &h);
        // Freeing is inside the timed loop, so the figure covers unpack plus free.
        templateFree(h);
    }
    state.SetLabel(Label(full.get()));
}
BENCHMARK(BM_UnpackFull)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
