// Characterisation of keypoint detection and descriptors: the points (with
// every descriptor field) found on synthetic touches of each reached sensor
// size, and the outputs of the building blocks on fixed random inputs, are
// pinned as CRC-32s. The behaviour tests next to the detector say what it
// should find; these pins say that it still finds exactly what it found, so
// that the hot loops can be made faster without changing a single bit.
// A changed pin is a changed result: update it only with a reason.
//
// The touches come from the finger generator, which uses floating point; the
// rendered inputs are pinned too, so that a platform whose library rounds a
// sine differently shows up as a changed input, not as a detector change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "toolkit_test_util.h"
#include "touch_keypoints.h"

namespace {

using namespace touch_keypoints;

struct Digest : toolkit_test::Digest {
    // A point's fields, without the record's tail padding.
    void Points(const FeaturePoint* points, i32 count) {
        Value(count);
        for (i32 i = 0; i < count; ++i) Bytes(&points[i], offsetof(FeaturePoint, neighbourWeight) + 1);
    }
};

void ExpectPin(const std::string& name, u32 actual, u32 expected) {
    EXPECT_EQ(actual, expected) << name << ": 0x" << std::hex << actual;
}

struct Random {
    std::mt19937 rng;
    explicit Random(u32 seed) : rng(seed) {}
    u32 Next() { return static_cast<u32>(rng()); }
};

// Runs the detector and adds its output to the digest.
void DetectInto(Digest& d, const ImageBuffer* ridge, const ImageBuffer* smoothed, const KeypointParams& p) {
    std::vector<FeaturePoint> points(p.maxPoints + 1);
    std::memset(points.data(), 0xA5, points.size() * sizeof(FeaturePoint));
    i32 count = -1;
    KeypointDetect(ridge, smoothed, points.data(), &count, &p);
    d.Points(points.data(), count);
}

struct TouchPin {
    u32 type;
    u32 inputs;  // the rendered working images
    u32 points;  // every detector output
};

// Per reached size: three fingers, three touches each (upright, turned by
// 12 and by 27 degrees, shifted), detected
//  - as extraction does (smoothed image as both inputs, quality 90);
//  - with quality 50 (no fallback for the small sensors);
//  - with a separate ridge image (the inverted smoothed one);
//  - with few points (the sorted selection) and few candidates (the scan
//    stopped by the capacity);
//  - with the retry pass switched over, and forced after a scan stopped
//    below 61 candidates;
//  - with the base family's parameters (type 0) on the size.
const TouchPin kTouchPins[] = {
    {0, 0xBEC828FBu, 0x0E3080DEu},  {2, 0x26A40E57u, 0xD8B4607Bu},  {7, 0x7D3430FBu, 0xA76D9854u},
    {10, 0x5A0842AEu, 0x89B01F53u}, {24, 0x5A0842AEu, 0x1F40D4BCu},
};

void PrintTo(const TouchPin& pin, std::ostream* os) { *os << "type " << pin.type; }

class TouchPins : public ::testing::TestWithParam<TouchPin> {};

TEST_P(TouchPins, DetectorOutputIsUnchanged) {
    const TouchPin& pin = GetParam();
    SensorCase sensor{"", pin.type, pin.type == 10 || pin.type == 24 ? 120u : 150u};
    sf::Size size;
    ASSERT_TRUE(sf::SensorTypeSize(static_cast<int>(pin.type), &size));
    sf::TouchOptions options;
    options.maxShift = 10;
    sf::Generator generator(29, size, options);
    Digest inputs, outputs;
    KeypointScratchReset();
    for (int finger = 0; finger < 3; ++finger) {
        for (int touch = 0; touch < 3; ++touch) {
            sf::TouchOptions o = options;
            o.rotationDeg = touch == 0 ? 0.0 : (touch == 1 ? 12.0 : -27.0);
            const sf::Touch t = generator.MakeTouch(finger, touch, o);
            const Working w = MakeWorking(sf::Render8(t), size, pin.type);
            const ImageBuffer* smoothed = w.smoothed.get();
            inputs.Bytes(smoothed->data, static_cast<size_t>(smoothed->width) * smoothed->height);

            DetectInto(outputs, smoothed, smoothed, ParamsFor(sensor));
            DetectInto(outputs, smoothed, smoothed, ParamsFor(sensor, 50, 95));
            Buffer inverted(ImageBufferCreate(smoothed->width, smoothed->height, 1));
            for (u32 i = 0; i < smoothed->width * smoothed->height; ++i) inverted->data[i] = 255 - smoothed->data[i];
            DetectInto(outputs, inverted.get(), smoothed, ParamsFor(sensor));
            KeypointParams few = ParamsFor(sensor);
            few.maxPoints = 25;
            DetectInto(outputs, smoothed, smoothed, few);
            few.maxCandidates = 40;
            DetectInto(outputs, smoothed, smoothed, few);
            KeypointParams retry = ParamsFor(sensor);
            retry.retry = retry.retry == 0 ? 1 : 0;
            DetectInto(outputs, smoothed, smoothed, retry);
            retry.retry = 1;
            retry.maxCandidates = 50;
            DetectInto(outputs, smoothed, smoothed, retry);
            // The base family on this size (wide images use its fallback).
            DetectInto(outputs, smoothed, smoothed, ParamsFor(SensorCase{"", 0, 150}));
        }
    }
    const std::string name = "type " + std::to_string(pin.type);
    ExpectPin(name + " inputs", inputs.crc, pin.inputs);
    if (inputs.crc == pin.inputs) ExpectPin(name + " points", outputs.crc, pin.points);
}

INSTANTIATE_TEST_SUITE_P(ReachedSizes, TouchPins, ::testing::ValuesIn(kTouchPins),
                         [](const auto& info) { return "t" + std::to_string(info.param.type); });

// Constructed images of the sensor sizes that drive the detector into its
// rare paths: white noise and hard-edged blobs (differences too steep for
// the refinement, flat Hessians), and sparse dots on a flat ground.
TEST(DetectorPins, ConstructedImages) {
    Random r(303);
    Digest d;
    KeypointScratchReset();
    for (u32 type : {0u, 2u, 6u, 7u, 10u, 24u}) {
        sf::Size size;
        ASSERT_TRUE(sf::SensorTypeSize(static_cast<int>(type == 6 ? 0 : type), &size));
        const u32 w = static_cast<u32>(size.cols), h = static_cast<u32>(size.rows);
        for (int kind = 0; kind < 3; ++kind) {
            Buffer image(ImageBufferCreate(w, h, 1));
            for (u32 i = 0; i < w * h; ++i) {
                const u32 v = r.Next();
                const u32 dot = v % 97 == 0 ? 255 : (v % 89 == 0 ? 0 : 120);
                image->data[i] = static_cast<u8>(kind == 0 ? v : (kind == 1 ? ((v & 3) == 0 ? 255 : 0) : dot));
            }
            if (kind == 1) {
                // Blobs: the sparse pixels grown by a 5 x 5 maximum.
                std::vector<u8> grown(w * h);
                for (u32 y = 0; y < h; ++y) {
                    for (u32 x = 0; x < w; ++x) {
                        u8 m = 0;
                        for (u32 yy = y > 2 ? y - 2 : 0; yy <= y + 2 && yy < h; ++yy) {
                            for (u32 xx = x > 2 ? x - 2 : 0; xx <= x + 2 && xx < w; ++xx) {
                                const bool seed = image->data[yy * w + xx] != 0 && (yy * 7 + xx * 3) % 11 == 0;
                                m = std::max(m, seed ? u8{255} : m);
                            }
                        }
                        grown[y * w + x] = m;
                    }
                }
                std::memcpy(image->data, grown.data(), grown.size());
            }
            KeypointParams p;
            KeypointParamsInit(&p, type, type == 10 || type == 24 ? 120 : 150, 90, 90);
            DetectInto(d, image.get(), image.get(), p);
        }
    }
    ExpectPin("constructed images", d.crc, 0xCB580CF4u);
}

// Random angle and magnitude images as the detector makes them: angles in
// -pi..pi, magnitudes up to 0x3FFFF (most small, some at the cap).
struct GradientField {
    Buffer angle, magnitude;
    GradientField(Random& r, u32 width, u32 height)
        : angle(ImageBufferCreate(width, height, 2)), magnitude(ImageBufferCreate(width, height, 4)) {
        auto* a = reinterpret_cast<i16*>(angle->data);
        auto* m = reinterpret_cast<u32*>(magnitude->data);
        for (u32 i = 0; i < width * height; ++i) {
            a[i] = static_cast<i16>(static_cast<i32>(r.Next() % 25737) - 12868);
            const u32 k = r.Next() % 16;
            m[i] = k == 0 ? 0x3FFFF : (k < 3 ? 0 : r.Next() % (1u << (6 + k)));
        }
    }
    const i16* angles() const { return reinterpret_cast<const i16*>(angle->data); }
    const u32* magnitudes() const { return reinterpret_cast<const u32*>(magnitude->data); }
};

TEST(BuildingBlockPins, WeightsHistogramsAndOrientation) {
    Random r(301);
    Digest d;
    for (u32 n = 1; n <= 33; ++n) {
        for (u32 k : {1u, 57u, 322u, 1500u, 10113u, 40000u, 454262u, 3000000u}) {
            std::vector<u32> table(n * n);
            GaussWeightTable(table.data(), n, k);
            d.Bytes(table.data(), table.size() * 4);
        }
    }
    const GradientField field(r, 104, 88);
    std::vector<u8> smooth(104 * 88);
    for (auto& v : smooth) v = static_cast<u8>(r.Next());
    KeypointScratchReset();
    u32 count = 0;
    for (int i = 0; i < 3000; ++i) {
        const i32 column = static_cast<i32>(r.Next() % 104), row = static_cast<i32>(r.Next() % 88);
        // Sigmas of both families (about 1 to 8) and a few beyond the window cap.
        const u32 sigma = 40000 + r.Next() % (i % 50 == 0 ? 2000000 : 560000);
        u32 bins[36];
        u32 peak = 99;
        d.Value(OrientationHistogram(column, row, sigma, field.angles(), 104, 88, field.magnitudes(), bins, &peak,
                                     static_cast<u32>(i & 1)));
        d.Bytes(bins, sizeof bins);
        d.Value(peak);
        if (column >= 1 && column <= 102 && row >= 1 && row <= 86) {
            KeypointSample s{};
            s.column = column;
            s.row = row;
            s.level = static_cast<i32>(r.Next() % 30000);
            s.response = static_cast<i32>(r.Next() % 20000) - 10000;
            s.x = static_cast<u16>(column * 256 + r.Next() % 256);
            s.y = static_cast<u16>(row * 256 + r.Next() % 256);
            s.sigma = sigma;
            if (count >= KEYPOINT_MAX_CANDIDATES) count = 0;
            const u32 at = count;
            KeypointOrientation(smooth.data() + row * 104 + column, &s, &count, field.magnitude.get(),
                                field.angle.get(), KEYPOINT_MAX_CANDIDATES, 0);
            const KeypointScratch& k = g_keypointScratch;
            d.Bytes(&k.candidates[at], offsetof(FeaturePoint, neighbourWeight) + 1);
            d.Value(k.geometry[at].column);
            d.Value(k.geometry[at].row);
            d.Value(k.geometry[at].sigma);
            d.Value(k.geometry[at].histogramMax);
            d.Value(k.geometry[at].chosenBinValue);
            d.Value(k.geometry[at].secondary);
            d.Value(k.order[at].score);
            d.Value(k.order[at].index);
        }
    }
    for (int i = 0; i < 300; ++i) {
        std::vector<ScoreIndex> pairs(r.Next() % 200);
        for (u32 j = 0; j < pairs.size(); ++j) pairs[j] = {-static_cast<i32>(r.Next() % 50), static_cast<i32>(j)};
        SortPairsByKey(pairs.data(), static_cast<u32>(pairs.size()));
        for (const ScoreIndex& p : pairs) {
            d.Value(p.score);
            d.Value(p.index);
        }
    }
    ExpectPin("weights, histograms, orientation", d.crc, 0x47F30DAAu);
}

TEST(BuildingBlockPins, Descriptors) {
    Random r(302);
    Digest d;
    KeypointScratchReset();
    // The Hadamard table as the detector builds it, through a detection.
    {
        Buffer image(ImageBufferCreate(40, 40, 1));
        std::memset(image->data, 128, 1600);
        KeypointParams p;
        KeypointParamsInit(&p, 0, 150, 90, 90);
        std::vector<FeaturePoint> points(151);
        i32 count = 0;
        KeypointDetect(image.get(), image.get(), points.data(), &count, &p);
    }
    const i16* hadamard = g_keypointScratch.hadamard;
    d.Bytes(hadamard, sizeof g_keypointScratch.hadamard);

    for (u32 type : {0u, 2u, 7u, 10u, 24u}) {
        KeypointParams params;
        KeypointParamsInit(&params, type, 150, 90, 90);
        for (const auto& [width, height] : {std::pair<u32, u32>{104, 88}, {80, 64}, {176, 54}, {13, 9}}) {
            const GradientField field(r, width, height);
            for (int i = 0; i < 400; ++i) {
                FeaturePoint p{};
                p.x = static_cast<u16>(r.Next() % (width * 256));
                p.y = static_cast<u16>(r.Next() % (height * 256));
                p.angle = static_cast<i16>(static_cast<i32>(r.Next() % 25737) - 12868);
                const i32 column = p.x / 256, row = p.y / 256;
                const u32 sigma = i % 4 == 0 ? 20000 + r.Next() % 400000 : params.descriptorScale;
                KeypointDescriptors(&p, column, row, sigma, field.angle.get(), field.magnitude.get(), hadamard,
                                    &params);
                d.Bytes(&p, offsetof(FeaturePoint, neighbourWeight) + 1);
            }
        }
        // Vectors of every scale: the norm, the clip and the 16-bit
        // projections (large values wrap).
        for (int i = 0; i < 2000; ++i) {
            u32 vector[128];
            const u32 bits = 1 + r.Next() % 31;
            for (u32& v : vector) v = (r.Next() & 3) == 0 ? 0 : r.Next() >> (32 - bits);
            for (u32 mode : {0u, 1u}) {
                FeaturePoint p{};
                const DescriptorParams dp = {mode, type, 32u, mode == 0 ? 4u : 1u, 0};
                PointDescriptor(&p, hadamard, vector, mode == 0 ? 128 : 32, &dp);
                d.Bytes(&p, offsetof(FeaturePoint, neighbourWeight) + 1);
            }
            d.Value(DescriptorTextureCheck(vector, 128, static_cast<u32>(i & 1), type));
        }
    }
    ExpectPin("descriptors", d.crc, 0x615817B9u);
}

// The median comparisons on their own, over every length and both extremes
// of the 16-bit range (duplicates, wrapped roots above 32767).
TEST(BuildingBlockPins, ProfileBits) {
    Random r(304);
    Digest d;
    for (u32 n = 1; n <= 128; ++n) {
        for (int round = 0; round < 40; ++round) {
            i16 s[128];
            const u32 kind = r.Next() % 4;
            for (u32 i = 0; i < n; ++i) {
                const u32 v = r.Next();
                const i32 extreme = (v & 1) != 0 ? -32768 : 32767;
                s[i] = static_cast<i16>(kind == 0 ? v : (kind == 1 ? v % 7 : (kind == 2 ? extreme : v % 3000)));
            }
            const u32 stride = 1 + r.Next() % 4;
            const u32 count = 1 + r.Next() % 64;
            u32 words[2] = {r.Next(), 0};
            DescriptorProfileBits(words, s, n, count, stride);
            d.Bytes(words, sizeof words);
        }
    }
    ExpectPin("profile bits", d.crc, 0x64E21EAEu);
}

}  // namespace
