// Feature extraction of one synthetic touch per reached sensor size, in
// enrolment and identification mode, next to keypoint detection alone on
// the same image (the largest step of extraction) and the ridge image; and
// one overlap verification per size: a program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include "extract_support.h"
#include "preprocess/filters.h"

namespace {

using namespace extract_support;

constexpr u32 kTypes[] = {0, 2, 7, 10, 24};

std::string Label(u32 type, const ImageBuffer* image) {
    return "t" + std::to_string(type) + " " + std::to_string(image->height) + " x " + std::to_string(image->width);
}

void BM_ExtractFeatures(benchmark::State& state) {
    const u32 type = kTypes[state.range(0)];
    const u32 mode = static_cast<u32>(state.range(1));
    TouchSets touches(type, 7);
    Buffer image = touches.Image(touches.generator.MakeTouch(0, 0));
    FeatureSet* cell = nullptr;
    i32 points = 0;
    for (auto _ : state) {
        // A new set each time, as enrolment makes it.
        ExtractFeaturesEntry(&cell, image.get(), 90, 90, mode, touches.tpl.get(), nullptr, nullptr);
        points = cell->pointCount;
        FeatureSetRelease(&cell);
    }
    state.SetLabel(Label(type, image.get()) + (mode == 0 ? " enrol" : " identify"));
    state.counters["points"] = points;
}
BENCHMARK(BM_ExtractFeatures)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Detection with descriptors on the smoothed working image (as ridge and
// smoothed image both).
void BM_KeypointDetectShare(benchmark::State& state) {
    const u32 type = kTypes[state.range(0)];
    TouchSets touches(type, 7);
    Buffer image = touches.Image(touches.generator.MakeTouch(0, 0));
    Buffer work(type == 0 ? PadWidthTo8(image.get(), 0) : ImageBufferCreate(image->width, image->height, 1));
    if (type != 0) std::memcpy(work->data, image->data, image->width * image->height);
    Buffer wide(ImageBufferCreate(work->width, work->height, 2)), smooth16(ImageBufferCreate(work->width, work->height, 2));
    Buffer smooth(ImageBufferCreate(work->width, work->height, 1));
    ImageU8ToU16(work.get(), wide.get());
    FilterSeparable(wide.get(), smooth16.get(), ~0ull, 6, 0, 0);
    ImageU16ToU8(smooth16.get(), smooth.get());
    KeypointParams params;
    KeypointParamsInit(&params, type, touches.tpl->maxProbePoints, 90, 90);
    std::vector<FeaturePoint> points(params.maxPoints);
    i32 count = 0;
    for (auto _ : state) {
        KeypointDetect(smooth.get(), smooth.get(), points.data(), &count, &params);
        benchmark::DoNotOptimize(points.data());
    }
    state.SetLabel(Label(type, work.get()));
    state.counters["points"] = count;
}
BENCHMARK(BM_KeypointDetectShare)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// The ridge image alone (orientation map and smoothing along the ridges).
void BM_RidgeEnhance(benchmark::State& state) {
    const u32 type = kTypes[state.range(0)];
    TouchSets touches(type, 7);
    Buffer image = touches.Image(touches.generator.MakeTouch(0, 0));
    for (auto _ : state) {
        ImageBuffer* ridge = RidgeEnhance(image.get());
        benchmark::DoNotOptimize(ridge);
        ImageBufferFree(&ridge);
    }
    state.SetLabel(Label(type, image.get()));
}
BENCHMARK(BM_RidgeEnhance)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// One overlap verification of two touches of a finger under their ground
// truth (the match driver runs one or more per examined slot).
void BM_OverlapVerify(benchmark::State& state) {
    const u32 type = kTypes[state.range(0)];
    TouchSets touches(type, 7);
    const sf::Touch a = touches.generator.MakeTouch(0, 0), b = touches.generator.MakeTouch(0, 1);
    SetPtr sa = touches.Set(a, 1), sb = touches.Set(b, 0);
    const sf::Q8Transform g = sf::TransformBetween(a, b);
    const TransformQ8 t{g.m11, g.m12, g.tx, g.m21, g.m22, g.ty};
    const OverlapVerifyParams params{touches.tpl->halfRes, 0, 1};
    i32 score = 0;
    for (auto _ : state) {
        i32 s2 = 0, zero = 0, overlap = 0;
        score = OverlapVerify(sa.get(), sb.get(), &t, &params, nullptr, &s2, &zero, &overlap, 10, nullptr, nullptr);
        benchmark::DoNotOptimize(score);
    }
    state.SetLabel(Label(type, touches.Image(a).get()));
    state.counters["score"] = score;
}
BENCHMARK(BM_OverlapVerify)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
