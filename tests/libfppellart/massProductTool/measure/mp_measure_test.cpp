// The mass-production test's measures: testSNR2 on synthetic planes with a
// known noise and signal and against a double-precision reference written
// from the method (means, temporal deviation, centre crop, 10 % histogram
// tails); the refusals; the blank-frame check; the planes' bytes; the
// open/short count of weak pixels.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "log_capture.h"
#include "massProductTool/mp_snr.h"
#include "massProductTool/mp_test.h"

namespace {

using Bytes = std::vector<u8>;

struct Reference {
    int signal = 0;
    double noise = 0;
};

// The method in doubles: per-pixel means over the planes (truncated), the
// root-mean-square deviation of the noise planes, the centre crop of
// min(col, row) x ratio on each side, the mean deviation there, and the
// finger means' 10 % tails from each end.
Reference Reference2(const Bytes& noise, const Bytes& finger, int col, int row, int num, double ratio) {
    const int pixels = col * row;
    const int len = static_cast<int>(std::min(col, row) * static_cast<float>(ratio));
    std::vector<int> meanNoise(pixels), meanFinger(pixels);
    for (int i = 0; i < pixels; ++i) {
        int sn = 0, sf = 0;
        for (int f = 0; f < num; ++f) {
            sn += noise[f * pixels + i];
            sf += finger[f * pixels + i];
        }
        meanNoise[i] = sn / num;
        meanFinger[i] = sf / num;
    }
    double sum = 0;
    std::vector<int> histogram(256);
    int count = 0;
    for (int r = len; r < row - len; ++r) {
        for (int c = len; c < col - len; ++c) {
            const int i = r * col + c;
            double squares = 0;
            for (int f = 0; f < num; ++f) {
                const double d = noise[f * pixels + i] - meanNoise[i];
                squares += d * d;
            }
            sum += sqrt(squares / num);
            ++histogram[meanFinger[i]];
            ++count;
        }
    }
    const double threshold = count * 0.1;
    int low = 0, high = 0, running = 0;
    for (int b = 0; b < 256; ++b) {
        running += histogram[b];
        if (running > threshold) {
            low = b;
            break;
        }
    }
    running = 0;
    for (int b = 255; b >= 0; --b) {
        running += histogram[b];
        if (running > threshold) {
            high = b;
            break;
        }
    }
    return {std::abs(high - low), sum / count};
}

// Noise planes alternating 127 - a and 127 + a (so every pixel deviates by
// exactly a); finger planes of stripes: even columns dark, odd ones light.
TEST(TestSnr2, KnownNoiseAndSignal) {
    const int col = 40, row = 30, num = 30;
    Bytes noise(col * row * num), finger(col * row * num);
    for (int f = 0; f < num; ++f) {
        for (int i = 0; i < col * row; ++i) {
            noise[f * col * row + i] = static_cast<u8>(f % 2 == 0 ? 127 - 3 : 127 + 3);
            finger[f * col * row + i] = static_cast<u8>((i % col) % 2 == 0 ? 90 : 210);
        }
    }
    u16 signal = 0;
    float measured = 0;
    const float ratio = testSNR2(noise.data(), finger.data(), col, row, num, &signal, &measured, 0.2f);
    EXPECT_EQ(signal, 120);
    EXPECT_FLOAT_EQ(measured, 3.0f);
    EXPECT_FLOAT_EQ(ratio, 40.0f);
}

// Random planes of several shapes and crops against the reference.
TEST(TestSnr2, MatchesTheReference) {
    struct Case {
        int col, row, num;
        float ratio;
        int spread;
    };
    const Case cases[] = {{176, 54, 30, 0.2f, 6}, {80, 64, 30, 0.2f, 2}, {108, 88, 10, 0.0f, 20},
                          {7, 5, 3, 0.45f, 1},   {64, 80, 257, 0.1f, 60}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.col);
        const int pixels = c.col * c.row;
        Bytes noise(static_cast<size_t>(pixels) * c.num), finger(noise.size());
        std::uniform_int_distribution<int> jitter(-c.spread, c.spread);
        std::uniform_int_distribution<int> level(0, 255);
        std::vector<int> ridge(pixels);
        for (int& r : ridge) r = level(rng);
        for (int f = 0; f < c.num; ++f) {
            for (int i = 0; i < pixels; ++i) {
                noise[f * pixels + i] = static_cast<u8>(std::clamp(127 + jitter(rng), 0, 255));
                finger[f * pixels + i] = static_cast<u8>(std::clamp(ridge[i] + jitter(rng), 0, 255));
            }
        }
        const Reference ref = Reference2(noise, finger, c.col, c.row, c.num, c.ratio);
        u16 signal = 0;
        float measured = 0;
        const float ratio = testSNR2(noise.data(), finger.data(), static_cast<u16>(c.col), static_cast<u16>(c.row),
                                     static_cast<u16>(c.num), &signal, &measured, c.ratio);
        EXPECT_EQ(signal, ref.signal);
        EXPECT_NEAR(measured, ref.noise, ref.noise * 1e-3);
        EXPECT_NEAR(ratio, ref.signal / ref.noise, ref.signal / ref.noise * 1e-3);
    }
}

// A stuck source (every blank frame the same) has no noise to measure: no
// ratio, so the test cannot pass on it; the signal is still reported.
TEST(TestSnr2, StuckSourceIsNoMeasurement) {
    const int col = 20, row = 20, num = 30;
    Bytes noise(col * row * num, 127), finger(col * row * num);
    for (size_t i = 0; i < finger.size(); ++i) finger[i] = static_cast<u8>((i % col) < 10 ? 50 : 250);
    u16 signal = 0;
    float measured = -1;
    EXPECT_EQ(testSNR2(noise.data(), finger.data(), col, row, num, &signal, &measured, 0.2f), 0.0f);
    EXPECT_EQ(measured, 0.0f);
    EXPECT_EQ(signal, 200);
}

// More than 10 % of the crop at 255: high is 255.
TEST(TestSnr2, HighTailAt255) {
    const int col = 10, row = 10, num = 2;
    Bytes noise(col * row * num), finger(col * row * num, 100);
    for (int i = 0; i < col * row * num; ++i) noise[i] = static_cast<u8>(i < col * row ? 126 : 128);
    for (int f = 0; f < num; ++f) {
        for (int i = 0; i < 20; ++i) finger[f * col * row + 40 + i] = 255;  // rows 4 and 5: inside the crop
    }
    u16 signal = 0;
    float measured = 0;
    EXPECT_FLOAT_EQ(testSNR2(noise.data(), finger.data(), col, row, num, &signal, &measured, 0.2f), 155.0f);
    EXPECT_EQ(signal, 155);
}

// The crop of a 176 x 54 sensor at 0.2: 10 pixels on each side, 156 x 34.
TEST(TestSnr2, CropOfTheLargeSensor) {
    LogCapture log;
    const int col = 176, row = 54, num = 2;
    Bytes noise(col * row * num), finger(col * row * num, 10);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<u8>(i % 2 == 0 ? 120 : 130);
    u16 signal = 0;
    float measured = 0;
    (void)testSNR2(noise.data(), finger.data(), col, row, num, &signal, &measured, 0.2f);
    EXPECT_TRUE(log.Contains("croped_circle_len 10, ncol_croped 156, nrow_croped 34, frame_pixel_croped 5304, "
                             "frame_pixel_original 9504"))
        << log.Text();
    EXPECT_TRUE(log.Contains("number of croped pixels 5304"));
}

TEST(TestSnr2, RefusesBadInput) {
    Bytes planes(300 * 300 * 2, 127);
    u16 signal = 0;
    float noise = 0;
    struct Case {
        const char* what;
        const u8* a;
        const u8* b;
        u16 col, row, num;
        u16* signal;
        float* noise;
        float ratio;
    };
    const u8* p = planes.data();
    const Case cases[] = {
        {"no noise planes", nullptr, p, 10, 10, 2, &signal, &noise, 0.2f},
        {"no finger planes", p, nullptr, 10, 10, 2, &signal, &noise, 0.2f},
        {"no signal out", p, p, 10, 10, 2, nullptr, &noise, 0.2f},
        {"no noise out", p, p, 10, 10, 2, &signal, nullptr, 0.2f},
        {"no columns", p, p, 0, 10, 2, &signal, &noise, 0.2f},
        {"no rows", p, p, 10, 0, 2, &signal, &noise, 0.2f},
        {"no planes", p, p, 10, 10, 0, &signal, &noise, 0.2f},
        {"negative crop", p, p, 10, 10, 2, &signal, &noise, -0.1f},
        {"crop of half", p, p, 10, 10, 2, &signal, &noise, 0.5f},
        {"crop above half", p, p, 10, 10, 2, &signal, &noise, 0.9f},
        {"crop not a number", p, p, 10, 10, 2, &signal, &noise, NAN},
        {"258 planes overflow the sums", p, p, 10, 10, 258, &signal, &noise, 0.2f},
        {"pixels beyond 16 bits", p, p, 300, 300, 1, &signal, &noise, 0.2f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testSNR2(c.a, c.b, c.col, c.row, c.num, c.signal, c.noise, c.ratio), 0.0f) << c.what;
    }
}

// A blank frame with three pixels 200 counts off the reference passes, a
// fourth fails; differences of -128 and 127 are in range, -129 is not.
TEST(CheckNoiseAbnormal, AtMostThreePixels) {
    std::vector<u16> reference(50, 1000);
    std::vector<u16> frame = reference;
    for (int i = 0; i < 3; ++i) frame[i] = 1200;
    frame[10] = 1000 - 128;
    frame[11] = 1000 + 127;
    EXPECT_EQ(_checkNoiseAbnormal(reference.data(), frame.data(), 50), 1u);
    frame[20] = 1000 - 129;
    EXPECT_EQ(_checkNoiseAbnormal(reference.data(), frame.data(), 50), 0u);
}

TEST(SnrPlanes, Bytes) {
    const std::vector<u16> reference = {1000, 1000, 1000, 1000, 0, 4095};
    const std::vector<u16> frame = {1000, 1010, 990, 1200, 4095, 0};
    u8 noise[6];
    u8 finger[6];
    MpNoisePlane(reference.data(), frame.data(), 6, noise);
    MpFingerPlane(reference.data(), frame.data(), 6, finger);
    // (reference - frame + 127) mod 256.
    EXPECT_EQ(std::vector<u8>(noise, noise + 6), (std::vector<u8>{127, 117, 137, 183, 128, 126}));
    // 255 - |difference| / 16.
    EXPECT_EQ(std::vector<u8>(finger, finger + 6), (std::vector<u8>{255, 255, 255, 243, 0, 0}));
}

// Weak pixels of the inner area: 24 pass, 25 fail (the entry's comparison);
// a pixel that reads higher after the DAC step (negative difference) is not
// weak; the mean is signed; frames of two rows or columns have no inner
// pixels.
TEST(OpenShortMeasure, WeakPixels) {
    const u32 cols = 12, rows = 10;
    std::vector<u16> a(cols * rows, 2000), b(cols * rows, 1000);
    auto inner = [&](u32 k) { return (1 + k / (cols - 2)) * cols + 1 + k % (cols - 2); };
    for (u32 weak : {24u, 25u}) {
        std::vector<u16> bw = b;
        for (u32 k = 0; k < weak; ++k) bw[inner(k)] = static_cast<u16>(2000 - 319);
        bw[inner(60)] = 2100;  // reads higher: never weak
        bw[0] = 2000;          // the border is not measured
        u32 count = 0;
        s64 mean = 0;
        MpOpenShortMeasure(a.data(), bw.data(), cols, rows, &count, &mean);
        EXPECT_EQ(count, weak);
        const s64 sum = static_cast<s64>(weak) * 319 + (80 - weak - 1) * 1000 - 100;
        EXPECT_EQ(mean, sum / 80);
    }
    // Every inner pixel reads higher: a negative mean.
    u32 count = 0;
    s64 mean = 0;
    MpOpenShortMeasure(b.data(), a.data(), cols, rows, &count, &mean);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(mean, -1000);
    for (const std::pair<u32, u32>& shape : {std::pair<u32, u32>{12, 2}, {2, 10}, {1, 1}}) {
        count = 7;
        mean = 7;
        MpOpenShortMeasure(a.data(), b.data(), shape.first, shape.second, &count, &mean);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(mean, 0);
    }
}

}  // namespace
