// Time per frame of the preprocessing pipeline (preprocessor after
// preprocInit) on synthetic finger frames: one benchmark per sensor model of
// the reached types and one selectable type, and one for a frame of the
// largest size (140 x 140) through PreprocessImage. A program to run by
// hand, not a test.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "pipeline_test_util.h"
#include "preprocess/filters.h"

namespace {

using pipeline_test::Rig;

constexpr int kFrames = 16;

// The frames are made before the timed loop, so the cost of synthesising fingers stays out of the
// result.
std::vector<std::vector<u16>> Frames(Rig& rig) {
    std::vector<std::vector<u16>> frames;
    for (int k = 0; k < kFrames; ++k) {
        synthfinger::TouchOptions o;
        // The contact share runs from 0.45 to 0.45 + 0.035 x 15 = 0.975, so the time is an average
        // over partial and nearly full touches.
        o.contactShare = 0.45 + 0.035 * k;
        frames.push_back(rig.sensor->RawFrame(rig.Touch(k % 4, k, o)));
    }
    return frames;
}

void BM_Preprocessor(benchmark::State& st) {
    const u32 model = static_cast<u32>(st.range(0));
    Rig rig(model);
    if (rig.Init() != ALG_API_OK) {
        // Finger frames need an accepted base. The return matters as well as the error mark: it
        // keeps the timed loop from starting.
        st.SkipWithError("no base");
        return;
    }
    const std::vector<std::vector<u16>> frames = Frames(rig);
    size_t k = 0;
    for (auto _ : st) {
        // One rig serves all iterations, so its learned state carries over from frame to frame as
        // in normal use. Building the returned Frame is part of the time.
        pipeline_test::Frame f = rig.Run(frames[k]);
        benchmark::DoNotOptimize(f.quality);
        k = (k + 1) % frames.size();
    }
    st.SetLabel("type " + std::to_string(rig.Type()) + ", " + std::to_string(rig.rows) + " x " +
                std::to_string(rig.cols));
}
// Models 0, 2, 3, 9, 10, 12: types 0, 7, 2, 0 (no flagC), 10, 24; model 4: type 1.
BENCHMARK(BM_Preprocessor)->Arg(0)->Arg(2)->Arg(3)->Arg(9)->Arg(10)->Arg(12)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_Largest(benchmark::State& st) {
    // This benchmark works on the global state without a Rig, so it clears what earlier benchmarks
    // left and resets it again at the end.
    PreprocStateReset();
    constexpr u32 kSide = 140;
    // A type-0 configuration word of the largest size (no model has it).
    SelectedModel m{1, 0, 4, 800, kSide, kSide, 0, 1, 0, 0};
    const SensorConfigWord config = ScwFromModel(&m, 1);
    synthfinger::SensorOptions so;
    so.size = {static_cast<int>(kSide), static_cast<int>(kSide)};
    synthfinger::Sensor sensor(so);
    synthfinger::Generator gen(3, so.size);
    PreprocState& state = g_preprocApi.state;
    u32 calibrated = 0;
    i32 quality = 0;
    u32 coverage = 0;
    ImageBuffer* out = nullptr;
    std::vector<u16> base = sensor.BaseFrame(0);
    // The base frame goes in first and untimed; state and calibrated carry its outcome into the
    // loop. The length is in bytes, two per pixel: 140 x 140 x 2 = 39200.
    PreprocessImage(&out, base.data(), kSide * kSide * 2, &state, config, &calibrated, 800, &quality, &coverage,
                    nullptr, nullptr, nullptr);
    std::vector<std::vector<u16>> frames;
    for (int k = 0; k < kFrames; ++k) {
        synthfinger::TouchOptions o;
        o.contactShare = 0.45 + 0.035 * k;
        frames.push_back(sensor.RawFrame(gen.MakeTouch(k % 4, k, o)));
    }
    std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE);
    u32 word = 0;
    size_t k = 0;
    for (auto _ : st) {
        // Set before each call so that every iteration starts in the same mode, whatever the call
        // before left there.
        state.modeWord = 0;
        PreprocessImage(&out, frames[k].data(), kSide * kSide * 2, &state, config, &calibrated, 800, &quality,
                        &coverage, &word, record.data(), nullptr);
        benchmark::DoNotOptimize(quality);
        k = (k + 1) % frames.size();
    }
    // The same buffer pointer is handed to every call, so it is released once, after the last.
    ImageBufferFree(&out);
    PreprocStateReset();
}
BENCHMARK(BM_Largest)->Unit(benchmark::kMicrosecond);

// The stages one by one, on the planes of a type-0 frame (88 x 108) that
// went through the pipeline: which of them dominates.
struct StageRig {
    Rig rig{0};
    FrameParams p{};
    FingerMaskRecord fingers{};
    LowContrastRecord lowContrast{};
    std::vector<u16> frame;
    std::vector<u8> image;
    std::vector<u8> mask;
    std::vector<u16> out1;
    // The order matters: the finger mask needs the base plane from Init, and the image and
    // calibrated planes belong to this frame only after Run. They are copied, so a stage given the
    // copy does not write to the pipeline's planes.
    StageRig() {
        rig.Init();
        synthfinger::TouchOptions o;
        o.contactShare = 0.7;
        frame = rig.sensor->RawFrame(rig.Touch(1, 1, o));
        rig.Run(frame);
        FrameParamsFromWord(PreprocConfigWord(), 0, 0, &p);
        fingers.rows = p.rows;
        fingers.cols = p.cols;
        FingerMaskDiff(frame.data(), rig.state().basePlane, &p, &fingers);
        image.assign(rig.state().imagePlane, rig.state().imagePlane + p.pixels);
        mask.assign(p.pixels, 0);
        out1.assign(rig.state().calibratedPlane, rig.state().calibratedPlane + p.pixels);
    }
    // The views own nothing: they point into the vectors here and hold only while this object
    // lives and the vectors are not resized.
    ImageBuffer ImageView() { return {p.cols, p.rows, static_cast<s32>(p.cols), p.pixels, 1, image.data()}; }
    ImageBuffer MaskView() { return {p.cols, p.rows, static_cast<s32>(p.cols), p.pixels, 1, mask.data()}; }
};

void BM_Stage(benchmark::State& st) {
    // Built once per run, outside the timed loop, so each stage starts from the same planes
    // whichever stages ran before.
    StageRig s;
    std::vector<u8> out(s.p.pixels);
    std::vector<u16> plane(s.p.pixels);
    ImageBuffer image = s.ImageView();
    ImageBuffer mask = s.MaskView();
    // Read after the rig is built, because its set-up decides the configuration.
    const SensorConfigWord config = PreprocConfigWord();
    auto view16 = [&](u16* plane16) {
        // Stride and size are in bytes, so both double for 16-bit pixels: 88 x 108 = 9504 pixels
        // make 19008 bytes.
        return ImageBuffer{s.p.cols, s.p.rows, static_cast<s32>(s.p.cols * 2), s.p.pixels * 2, 2,
                           reinterpret_cast<u8*>(plane16)};
    };
    ImageBuffer source16 = view16(s.out1.data());
    ImageBuffer dest16 = view16(plane.data());
    // The position of a name is its case number in the switch. A new stage needs a name, a case
    // and a larger range in the registration below, or the label will not match what was timed.
    const char* names[] = {"NormaliseImage", "NormalisePlain", "AlternativeImage", "PercentileStretch",
                           "TexturedAreaRatio", "ImageQualityCoverage", "BlockCoherenceQuality",
                           "LocalPatternRatio", "PreprocessRawFrame", "SlidingMinMax16 (both)", "BoxMean16 7x7",
                           "FilterSeparable k7"};
    const int which = static_cast<int>(st.range(0));
    for (auto _ : st) {
        switch (which) {
            case 0: NormaliseImage(s.out1.data(), out.data(), &s.p, &s.fingers, &s.lowContrast); break;
            case 1: NormalisePlain(s.out1.data(), &s.fingers, out.data(), 0); break;
            case 2: AlternativeImage(s.out1.data(), out.data(), &s.p, &s.fingers, 0); break;
            case 3: PercentileStretch(s.out1.data(), out.data(), &s.fingers, &s.p); break;
            case 4: benchmark::DoNotOptimize(TexturedAreaRatio(&image, &mask, 1, 100, 255)); break;
            case 5: {
                i32 q = 0;
                u32 c = 0;
                ImageQualityCoverage(&image, config, &q, &c);
                benchmark::DoNotOptimize(q);
                break;
            }
            case 6: {
                // The mask view points into this vector, so the fill reaches the stage. It is
                // repeated to give each iteration a full mask, and its time counts towards the
                // result.
                std::fill(s.mask.begin(), s.mask.end(), 255);
                benchmark::DoNotOptimize(BlockCoherenceQuality(&image, &mask, 0, 0, 0));
                break;
            }
            case 7: {
                std::fill(s.mask.begin(), s.mask.end(), 255);
                u32 r = 0;
                LocalPatternRatio(&image, &mask, &r);
                benchmark::DoNotOptimize(r);
                break;
            }
            case 8: {
                // The mode is changed in a copy, so s.p keeps its own. Mode 2 leaves the learned
                // state alone, so each iteration does the same work.
                FrameParams p = s.p;
                p.mode = 2;
                RawFrameWorkRecord work{};
                PreprocessRawFrame(s.frame.data(), s.rig.state().basePlane, &s.rig.state(), 0, &work, nullptr, &p,
                                   &s.fingers);
                break;
            }
            case 9: {
                // Allocating and clearing both planes is timed along with the two passes, which
                // write to the same pair of outputs.
                std::vector<u16> a(s.p.pixels), b(s.p.pixels);
                SlidingMinMax16(s.out1.data(), s.p.rows, s.p.cols, a.data(), b.data());
                SlidingMinMaxVertical16(s.out1.data(), s.p.rows, s.p.cols, a.data(), b.data());
                break;
            }
            // The 3 is a half width: 3 + 1 + 3 gives the 7 x 7 window of the label.
            case 10: BoxMean16(&source16, &dest16, 3, 3); break;
            case 11: FilterSeparable(&source16, &dest16, PackU32Pair(3, 3), 7, 0, 0); break;
        }
    }
    st.SetLabel(names[which]);
}
// DenseRange includes both ends, so this makes twelve runs, one for each name.
BENCHMARK(BM_Stage)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
