// Separable filtering, box means, sliding extrema, the ridge map and
// labelling on the largest sensor image, 140 x 140; square roots and
// arctangents per call.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "preprocess/filters.h"
#include "preprocess/fixmath.h"

namespace {

constexpr u32 kSide = 140;

ImageBuffer* RandomImage16() {
    ImageBuffer* b = ImageBufferCreate(kSide, kSide, 2);
    std::mt19937 rng(1);
    auto* p = reinterpret_cast<u16*>(b->data);
    for (u32 i = 0; i < kSide * kSide; ++i) p[i] = static_cast<u16>(rng());
    return b;
}

void BM_FilterSeparable(benchmark::State& state) {
    ImageBuffer* src = RandomImage16();
    ImageBuffer* dst = ImageBufferCreate(kSide, kSide, 2);
    const s32 id = static_cast<s32>(state.range(0));
    const u64 window = id < 0 ? PackU32Pair(5, 5) : PackU32Pair(3, 3);
    for (auto _ : state) {
        FilterSeparable(src, dst, window, id, 65536, 65536);
        benchmark::DoNotOptimize(dst->data);
    }
    state.SetLabel(id < 0 ? "Gaussian 5x5"
                          : "kernel " + std::to_string(id) + " (" + std::to_string(KernelTableEntry(id)[0]) + " taps)");
    ImageBufferFree(&src);
    ImageBufferFree(&dst);
}
BENCHMARK(BM_FilterSeparable)->Arg(10)->Arg(7)->Arg(300)->Arg(5)->Arg(308)->Arg(-1)->Unit(benchmark::kMicrosecond);

// Square roots and arctangents as the descriptors and the gradients call
// them: 4096 values per iteration (descriptor values up to 2^20; gradients
// of up to 2^19 times 4096).
void BM_ISqrt32(benchmark::State& state) {
    std::vector<u32> values(4096);
    std::mt19937 rng(4);
    for (auto& v : values) v = rng() >> (12 + rng() % 12);
    for (auto _ : state) {
        u32 sum = 0;
        for (u32 v : values) sum += ISqrt32(v);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_ISqrt32)->Unit(benchmark::kMicrosecond);

void BM_Atan2Cordic(benchmark::State& state) {
    std::vector<s32> ys(4096), xs(4096);
    std::mt19937 rng(5);
    for (size_t i = 0; i < ys.size(); ++i) {
        ys[i] = (static_cast<s32>(rng() % (1u << 20)) - (1 << 19)) * 4096;
        xs[i] = (static_cast<s32>(rng() % (1u << 20)) - (1 << 19)) * 4096;
    }
    for (auto _ : state) {
        s32 sum = 0;
        for (size_t i = 0; i < ys.size(); ++i) {
            s32 y = ys[i] >> (i % 9);
            s32 x = xs[i] >> (i % 9);
            sum += Atan2Cordic(&y, &x) + x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ys.size()));
}
BENCHMARK(BM_Atan2Cordic)->Unit(benchmark::kMicrosecond);

// Box means of the largest image for a few window halves.
void BM_BoxMean16(benchmark::State& state) {
    ImageBuffer* src = RandomImage16();
    ImageBuffer* dst = ImageBufferCreate(kSide, kSide, 2);
    const u32 half = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        BoxMean16(src, dst, half, half);
        benchmark::DoNotOptimize(dst->data);
    }
    ImageBufferFree(&src);
    ImageBufferFree(&dst);
}
BENCHMARK(BM_BoxMean16)->Arg(1)->Arg(7)->Arg(15)->Unit(benchmark::kMicrosecond);

// Sliding minimum and maximum along rows (0) and columns (1).
void BM_SlidingMinMax(benchmark::State& state) {
    ImageBuffer* src = RandomImage16();
    std::vector<u16> mn(kSide * kSide), mx(kSide * kSide);
    const auto* plane = reinterpret_cast<const u16*>(src->data);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            SlidingMinMax16(plane, kSide, kSide, mn.data(), mx.data());
        } else {
            SlidingMinMaxVertical16(plane, kSide, kSide, mn.data(), mx.data());
        }
        benchmark::DoNotOptimize(mn.data());
    }
    ImageBufferFree(&src);
}
BENCHMARK(BM_SlidingMinMax)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The ridge-orientation map of a striped image with noise.
void BM_LocalRidgeMap(benchmark::State& state) {
    std::vector<u8> image(kSide * kSide), orientation(image.size());
    std::mt19937 rng(3);
    for (u32 y = 0; y < kSide; ++y) {
        for (u32 x = 0; x < kSide; ++x) image[y * kSide + x] = static_cast<u8>(((x + y / 2) % 9 < 4 ? 60 : 190) + rng() % 20);
    }
    for (auto _ : state) {
        LocalRidgeMap(image.data(), orientation.data(), kSide, kSide);
        benchmark::DoNotOptimize(orientation.data());
    }
}
BENCHMARK(BM_LocalRidgeMap)->Unit(benchmark::kMicrosecond);

// Labelling of a random mask (percent of pixels set) or, for 100, of one
// component covering the image; percent -1 gives blobs like a dark-area or
// finger mask (a random field smoothed over 9 x 9 and thresholded).
void BM_LabelComponents(benchmark::State& state) {
    const int percent = static_cast<int>(state.range(0));
    const s32 connectivity = static_cast<s32>(state.range(1));
    std::vector<u8> mask(kSide * kSide);
    std::mt19937 rng(2);
    for (auto& v : mask) v = static_cast<int>(rng() % 100) < percent ? 1 : 0;
    if (percent < 0) {
        std::vector<u32> field(mask.size());
        for (auto& v : field) v = rng() % 256;
        for (u32 y = 0; y < kSide; ++y) {
            for (u32 x = 0; x < kSide; ++x) {
                u32 sum = 0, n = 0;
                for (u32 yy = y < 4 ? 0 : y - 4; yy <= y + 4 && yy < kSide; ++yy) {
                    for (u32 xx = x < 4 ? 0 : x - 4; xx <= x + 4 && xx < kSide; ++xx, ++n) sum += field[yy * kSide + xx];
                }
                mask[y * kSide + x] = sum / n > 127 ? 1 : 0;
            }
        }
        state.SetLabel("blobs");
    }
    std::vector<u32> labels(mask.size());
    s32 count = 0;
    for (auto _ : state) {
        count = LabelComponents(mask.data(), kSide, kSide, labels.data(), connectivity);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["components"] = count;
}
BENCHMARK(BM_LabelComponents)
    ->Args({100, 4})
    ->Args({100, 8})
    ->Args({60, 4})
    ->Args({60, 8})
    ->Args({30, 8})
    ->Args({-1, 4})
    ->Args({-1, 8})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
