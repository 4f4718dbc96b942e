// Frame classification: the pixel routines against reference loops and
// small fixtures whose answer is known, the bright-area marking's rules, and
// the extreme analysis of type 24 on synthetic frames with a bright and a
// dark blob.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "anomaly_test_util.h"

using namespace anomaly_test;

namespace {

constexpr int kDx[8] = {-1, 1, 0, 0, -1, -1, 1, 1};
constexpr int kDy[8] = {0, 0, -1, 1, -1, 1, -1, 1};

std::vector<i16> RandomImage(std::mt19937& rng, u32 n, int levels) {
    std::uniform_int_distribution<int> d(0, levels - 1);
    std::vector<i16> v(n);
    for (auto& x : v) x = static_cast<i16>(1000 + 37 * d(rng));  // few levels: many ties
    return v;
}

}  // namespace

TEST(DescentDirections, LargestStepToAMaskedNeighbourFirstInOrderOnTies) {
    std::mt19937 rng(1);
    const u32 rows = 13;
    const u32 cols = 19;
    const u32 n = rows * cols;
    for (int trial = 0; trial < 10; ++trial) {
        auto image = RandomImage(rng, n, 5);
        std::vector<u8> mask(n);
        for (auto& m : mask) m = rng() % 4 != 0;
        std::vector<u16> drop(n, 7);
        std::vector<i16> dir(n, 7);
        std::vector<u16> drop2(n);
        std::vector<u8> dropDir2(n);
        std::vector<i16> rise(n);
        std::vector<u8> riseDir(n);
        ASSERT_EQ(DescentDirections(image.data(), mask.data(), rows, cols, drop.data(), dir.data()), 0u);
        const u32 mean = ExtremeDifferences(image.data(), mask.data(), rows, cols, drop2.data(), dropDir2.data(),
                                            rise.data(), riseDir.data());
        long long sum = 0;
        long long count = 1;
        for (u32 y = 0; y < rows; ++y) {
            for (u32 x = 0; x < cols; ++x) {
                const u32 i = y * cols + x;
                int bestDrop = 0, bestDropDir = -1, bestRise = 0, bestRiseDir = -1;
                for (int d = 0; d < 8 && mask[i]; ++d) {
                    const int ny = static_cast<int>(y) + kDy[d];
                    const int nx = static_cast<int>(x) + kDx[d];
                    if (ny < 0 || nx < 0 || ny >= static_cast<int>(rows) || nx >= static_cast<int>(cols)) continue;
                    const u32 q = ny * cols + nx;
                    if (!mask[q]) continue;
                    if (image[i] - image[q] > bestDrop) bestDrop = image[i] - image[q], bestDropDir = d;
                    if (image[q] - image[i] > bestRise) bestRise = image[q] - image[i], bestRiseDir = d;
                }
                ASSERT_EQ(drop[i], bestDrop);
                ASSERT_EQ(dir[i], bestDropDir);
                ASSERT_EQ(drop2[i], bestDrop);
                ASSERT_EQ(dropDir2[i], bestDropDir < 0 ? 255 : bestDropDir);
                ASSERT_EQ(rise[i], bestRise);
                ASSERT_EQ(riseDir[i], bestRiseDir < 0 ? 255 : bestRiseDir);
                if (bestDrop > 0) sum += bestDrop, ++count;
                if (bestRise > 0) sum += bestRise, ++count;
            }
        }
        EXPECT_EQ(mean, static_cast<u32>((sum + count / 2) / count));
    }
    EXPECT_EQ(DescentDirections(nullptr, nullptr, 1, 1, nullptr, nullptr), ALG_ERR_NULL);
}

TEST(DropAndRiseAccumulate, SumStepsAlongTheDescentWithinTheirLevels) {
    // A ramp falling 60 per column: every pixel descends to its right.
    const u32 rows = 5;
    const u32 cols = 12;
    const u32 n = rows * cols;
    std::vector<i16> image(n);
    for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < cols; ++x) image[y * cols + x] = static_cast<i16>(1000 - 60 * x);
    std::vector<u8> mask(n, 1);
    std::vector<u16> drop(n);
    std::vector<i16> dir(n);
    DescentDirections(image.data(), mask.data(), rows, cols, drop.data(), dir.data());
    EXPECT_EQ(dir[2 * cols + 3], 1);  // right comes first among the equal descents
    std::vector<i16> out(n, -1);

    // Starts only above 700; four steps at most.
    DropAccumulate(image.data(), drop.data(), dir.data(), mask.data(), rows, cols, 0, 700, out.data(), 0);
    EXPECT_EQ(out[2 * cols + 0], 240);
    EXPECT_EQ(out[2 * cols + 4], 240);  // 760
    EXPECT_EQ(out[2 * cols + 5], 0);    // 700 is not above the start level
    // Stops before a step from a pixel below the stop level.
    DropAccumulate(image.data(), drop.data(), dir.data(), mask.data(), rows, cols, 900, 700, out.data(), 0);
    EXPECT_EQ(out[2 * cols + 0], 120);  // 1000 and 940 step, 880 stops
    // With the step-loss flag a step into a pixel below stop - 50 is not taken.
    DropAccumulate(image.data(), drop.data(), dir.data(), mask.data(), rows, cols, 995, 700, out.data(), 1);
    EXPECT_EQ(out[2 * cols + 0], 0);  // 940 lies below 945
    DropAccumulate(image.data(), drop.data(), dir.data(), mask.data(), rows, cols, 990, 700, out.data(), 1);
    EXPECT_EQ(out[2 * cols + 0], 60);  // 940 does not lie below 940
    DropAccumulate(image.data(), drop.data(), dir.data(), mask.data(), rows, cols, 995, 700, out.data(), 0);
    EXPECT_EQ(out[2 * cols + 0], 60);

    RiseAccumulate(image.data(), drop.data(), dir.data(), mask.data(), rows, cols, 500, out.data());
    EXPECT_EQ(out[2 * cols + 0], 0);              // 1000 is not below the limit
    EXPECT_EQ(out[2 * cols + 9], 120);            // 460: its drop, the next one, then the last column ends it
    EXPECT_EQ(out[2 * cols + cols - 1], 0);       // no direction
    RiseAccumulate(image.data(), drop.data(), dir.data(), mask.data(), rows, cols, 2000, out.data());
    EXPECT_EQ(out[2 * cols + 0], 240);            // four values
}

TEST(ThresholdAndGrow, GrowsOnlyFromMoreThanFiftyMarks) {
    // Group words: threshold 800, low factor 768, high factor 384, -, grow floor 350, cap 400.
    const i32 words[6] = {800, 768, 384, 0, 350, 400};
    const u32 rows = 40;
    const u32 cols = 60;
    for (u32 seeds : {50u, 51u}) {
        std::vector<i16> image(rows * cols, 100);
        u32 placed = 0;
        for (u32 y = 2; y + 2 < rows && placed < seeds; y += 3) {
            for (u32 x = 2; x + 3 < cols && placed < seeds; x += 4, ++placed) {
                image[y * cols + x] = 900;      // at least T (about 515)
                image[y * cols + x + 1] = 360;  // at least G (350), below T
            }
        }
        std::vector<u8> mark(rows * cols);
        u32 count = 0;
        ThresholdAndGrow(image.data(), words, rows, cols, mark.data(), &count);
        EXPECT_EQ(count, seeds == 50 ? 50u : 102u) << seeds;
    }
    // No value in [1, cap): nothing marked.
    std::vector<i16> high(rows * cols, 900);
    std::vector<u8> mark(rows * cols, 3);
    u32 count = 9;
    ThresholdAndGrow(high.data(), words, rows, cols, mark.data(), &count);
    EXPECT_EQ(count, 0u);
    for (u8 m : mark) ASSERT_EQ(m, 0);
}

TEST(ThresholdAboveMean, MarksAboveTheScaledMeanOfTheSmallValues) {
    std::vector<i16> image = {0, 100, 300, 500, 601, 700, 1200};
    std::vector<u8> mark(image.size());
    // Mean of values in [1, 600): 300; T = max(600, 300 x 512 >> 8 = 600).
    ThresholdAboveMean(image.data(), 600, 512, 1, static_cast<u32>(image.size()), mark.data());
    EXPECT_EQ(mark, (std::vector<u8>{0, 0, 0, 0, 255, 255, 255}));
    ThresholdAboveMean(image.data(), 600, 1024, 1, static_cast<u32>(image.size()), mark.data());  // T = 1200
    EXPECT_EQ(mark, (std::vector<u8>{0, 0, 0, 0, 0, 0, 0}));
}

TEST(MaskTrimLines, ClearsTheFirstSetPixelsFromEachEndOfEveryLine) {
    std::mt19937 rng(4);
    const u32 rows = 21;
    const u32 cols = 33;
    std::vector<u8> in(rows * cols);
    for (auto& m : in) m = rng() % 5 != 0 ? 255 : 0;
    for (u32 x = 0; x < cols; ++x) in[7 * cols + x] = (x == 3 || x == 20) ? 1 : 0;  // fewer than the depth
    for (u32 depth : {1u, 3u, 6u}) {
        std::vector<u8> out(rows * cols);
        MaskTrimLines(in.data(), out.data(), cols, rows, depth);
        std::vector<u8> expect = in;
        auto trim = [&](std::vector<u32> line) {
            u32 seen = 0;
            for (u32 i : line) {
                if (seen == depth) break;
                if (in[i]) expect[i] = 0, ++seen;
            }
        };
        for (u32 y = 0; y < rows; ++y) {
            std::vector<u32> line;
            for (u32 x = 0; x < cols; ++x) line.push_back(y * cols + x);
            trim(line);
            trim(std::vector<u32>(line.rbegin(), line.rend()));
        }
        for (u32 x = 0; x < cols; ++x) {
            std::vector<u32> line;
            for (u32 y = 0; y < rows; ++y) line.push_back(y * cols + x);
            trim(line);
            trim(std::vector<u32>(line.rbegin(), line.rend()));
        }
        EXPECT_EQ(out, expect) << depth;
        for (u32 x = 0; x < cols && depth >= 2; ++x) EXPECT_EQ(out[7 * cols + x], 0);
    }
}

TEST(ZeroCountBox, CountsZeroBytesInClippedWindows) {
    std::mt19937 rng(8);
    const u32 rows = 25;
    const u32 cols = 31;
    std::vector<u8> mask(rows * cols);
    u32 zeros = 0;
    for (auto& m : mask) zeros += (m = rng() % 3 == 0 ? 0 : 1) == 0;
    std::vector<u16> counts(rows * cols);
    u32 total = 0;
    ASSERT_EQ(ZeroCountBox(mask.data(), counts.data(), cols, rows, 5, &total), 0u);
    EXPECT_EQ(total, zeros);
    for (int y = 0; y < static_cast<int>(rows); ++y) {
        for (int x = 0; x < static_cast<int>(cols); ++x) {
            u32 n = 0;
            for (int j = std::max(0, y - 5); j <= std::min<int>(rows - 1, y + 5); ++j)
                for (int k = std::max(0, x - 5); k <= std::min<int>(cols - 1, x + 5); ++k) n += mask[j * cols + k] == 0;
            ASSERT_EQ(counts[y * cols + x], n);
        }
    }
}

TEST(RegionGrowth, FloodsFollowTheirRules) {
    const u32 rows = 30;
    const u32 cols = 30;
    const u32 n = rows * cols;
    // RegionGrow8: a plateau of 500 joined to the seed diagonally; a border seed does not flood.
    std::vector<i16> image(n, 0);
    for (u32 y = 5; y < 10; ++y)
        for (u32 x = 5; x < 10; ++x) image[y * cols + x] = 500;
    image[10 * cols + 10] = 500;
    for (u32 x = 0; x < cols; ++x) image[1 * cols + x] = 500;
    std::vector<u8> mark(n, 0);
    mark[10 * cols + 10] = 1;
    mark[0 * cols + 3] = 9;  // on the border, above the row of 500s
    RegionGrow8(image.data(), 400, mark.data(), cols, rows);
    EXPECT_EQ(mark[7 * cols + 7], 255);
    EXPECT_EQ(mark[10 * cols + 10], 255);
    EXPECT_EQ(mark[0 * cols + 3], 255);
    EXPECT_EQ(mark[1 * cols + 3], 0);
    EXPECT_EQ(CountNonZero(mark), 27u);

    // RegionGrow4: only pixels at least 10 from every border spread, four ways.
    std::vector<i16> flat(n, 700);
    std::fill(mark.begin(), mark.end(), 0);
    mark[15 * cols + 15] = 1;
    RegionGrow4(flat.data(), 600, mark.data(), cols, rows, 1);
    EXPECT_EQ(mark[15 * cols + 15], 255);
    EXPECT_EQ(mark[9 * cols + 15], 255);   // reached from row 10
    EXPECT_EQ(mark[8 * cols + 15], 0);     // row 9 does not spread
    EXPECT_EQ(mark[9 * cols + 9], 0);      // no diagonal steps from the border band
    EXPECT_EQ(CountNonZero(mark), 100u + 4 * 10u);
    std::fill(mark.begin(), mark.end(), 0);
    mark[15 * cols + 15] = 1;
    RegionGrow4(flat.data(), 600, mark.data(), cols, rows, 0);  // mode 0 wants values below
    EXPECT_EQ(CountNonZero(mark), 1u);

    // GrowOutsideUphill: from marks touching the outside, uphill into it only.
    std::vector<u8> region(n, 0);
    for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < 15; ++x) region[y * cols + x] = 1;
    std::vector<i16> hill(n);
    for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < cols; ++x) hill[y * cols + x] = static_cast<i16>(x < 20 ? 100 + 10 * x : 100);
    std::fill(mark.begin(), mark.end(), 0);
    mark[12 * cols + 14] = 1;  // at the region's edge
    mark[20 * cols + 5] = 1;   // deep inside: no seed
    GrowOutsideUphill(hill.data(), region.data(), mark.data(), cols, rows);
    EXPECT_EQ(mark[12 * cols + 19], 255);  // uphill outside
    EXPECT_EQ(mark[12 * cols + 20], 0);    // downhill
    EXPECT_EQ(mark[12 * cols + 13], 0);    // inside the region
    EXPECT_EQ(mark[20 * cols + 5], 255);
    EXPECT_EQ(mark[20 * cols + 6], 0);
}

TEST(BrightAreaMark, NoPositiveValueChangesNothing) {
    PreprocStateReset();
    const u32 rows = 20;
    const u32 cols = 30;
    std::vector<i16> image(rows * cols, 0);
    image[5] = -3;
    g_anomalyMap.brightFrames = 2;
    g_anomalyMap.lastCoverage = 42;
    g_anomalyMap.brightCount[7] = 3;
    MapCall call(24, rows * cols);
    call.classes[9] = 2;
    BrightAreaMark(image.data(), &call.result, rows, cols);
    EXPECT_EQ(g_anomalyMap.brightFrames, 2u);
    EXPECT_EQ(g_anomalyMap.lastCoverage, 42);
    EXPECT_EQ(g_anomalyMap.brightCount[7], 3);
    EXPECT_EQ(call.Count(0, rows * cols), rows * cols - 1);
}

TEST(BrightAreaMark, MarksPersistentLargeAreasAndNeverThePixelsAround) {
    PreprocStateReset();
    const u32 rows = 40;
    const u32 cols = 60;
    const u32 n = rows * cols;
    // Two bright squares: one of 100 pixels, one of 64 (too small to keep).
    std::vector<i16> image(n, 10);
    for (u32 y = 5; y < 15; ++y)
        for (u32 x = 5; x < 15; ++x) image[y * cols + x] = 500;
    for (u32 y = 25; y < 33; ++y)
        for (u32 x = 40; x < 48; ++x) image[y * cols + x] = 500;
    for (int frame = 0; frame < 4; ++frame) {
        MapCall call(24, n);
        call.classes[6 * cols + 6] = 2;  // already classified: kept
        BrightAreaMark(image.data(), &call.result, rows, cols);
        EXPECT_EQ(g_anomalyMap.brightFrames, static_cast<u32>(frame + 1));
        EXPECT_EQ(g_anomalyMap.lastCoverage, 100);
        const u32 big = call.Count(3, n);
        // With few frames seen the persistence level is low: the first frame already marks.
        EXPECT_EQ(big, 99u) << frame;
        EXPECT_EQ(call.classes[6 * cols + 6], 2);
        EXPECT_EQ(call.classes[28 * cols + 44], 0);  // 64 pixels: not above 75
        EXPECT_EQ(call.classes[20 * cols + 20], 0);  // background never picked
    }
    // Types other than 24 and 26 mark class 1; a coverage below 75 % learns nothing.
    MapCall call(7, n / 2);
    BrightAreaMark(image.data(), &call.result, rows, cols);
    EXPECT_EQ(call.Count(1, n), 100u);
    EXPECT_EQ(g_anomalyMap.brightFrames, 4u);
    EXPECT_EQ(g_anomalyMap.lastCoverage, 50);
}

TEST(BrightAreas, StateFromTheLargestBrightArea) {
    const u32 rows = 40;
    const u32 cols = 60;
    const u32 n = rows * cols;
    std::vector<u8> region(n, 1);
    auto run = [&](const std::vector<i16>& v) {
        MapCall call(24, n);
        BrightAreas(v.data(), region.data(), cols, rows, 1000, &call.result);
        return call.result.state;
    };
    std::vector<i16> v(n, 0);
    EXPECT_EQ(run(v), 0u);
    // One area holding every bright pixel: state 4.
    for (u32 y = 10; y < 20; ++y)
        for (u32 x = 10; x < 30; ++x) v[y * cols + x] = 2000;
    EXPECT_EQ(run(v), 4u);
    // Two like areas: the largest holds 6/10..8/10 of them: state 3.
    for (u32 y = 25; y < 30; ++y)
        for (u32 x = 10; x < 30; ++x) v[y * cols + x] = 2000;
    EXPECT_EQ(run(v), 3u);
    // Many scattered areas: no state.
    for (u32 k = 0; k < 6; ++k) {
        v[35 * cols + 5 + 8 * k] = 2000;
        v[35 * cols + 6 + 8 * k] = 2000;
    }
    EXPECT_EQ(run(v), 0u);
}

namespace {

// Blobs of radius 6 on a type-24 frame: a bright one (finger signal weakened)
// and a dark one (signal strengthened).
constexpr double kBrightX = 22, kDarkX = 58, kBlobY = 32, kBlobRadius = 6;

}  // namespace

TEST(ExtremeAnalysis, MarksABrightAndADarkBlobAndNothingInTheCleanArea) {
    synthfinger::TouchOptions to;
    to.amplitude = 400;  // the type's spans are 400: a finger of this contrast is clean
    to.contactShare = 1.0;
    MapBench bench(24, to, 0);
    const u32 cols = bench.cols();
    const u32 n = bench.pixels();
    for (int f = 0; f < 12; ++f) {
        auto t = bench.Touch(f);
        auto mask = MaskOfTouch(t);
        auto clean = bench.Raw(t);
        auto raw = clean;
        for (u32 i = 0; i < n; ++i) {
            const double y = i / cols, x = i % cols;
            if (std::hypot(x - kBrightX, y - kBlobY) <= kBlobRadius) raw[i] += 400;
            if (std::hypot(x - kDarkX, y - kBlobY) <= kBlobRadius) raw[i] -= 400;
        }
        for (int blobs = 0; blobs < 2; ++blobs) {
            bench.Restart(0);
            MapCall call = bench.Run(blobs ? raw : clean, *mask);
            u32 bright = 0, dark = 0, elsewhere = 0;
            for (u32 i = 0; i < n; ++i) {
                if (call.classes[i] == 0) continue;
                const double y = i / cols, x = i % cols;
                const double rb = std::hypot(x - kBrightX, y - kBlobY);
                const double rd = std::hypot(x - kDarkX, y - kBlobY);
                if (call.classes[i] == 3 && rb <= kBlobRadius) ++bright;
                if (call.classes[i] == 3 && rd <= kBlobRadius) ++dark;
                if (rb > kBlobRadius + 6 && rd > kBlobRadius + 6) ++elsewhere;
            }
            if (blobs) {
                EXPECT_GT(bright, 40u) << "frame " << f;
                EXPECT_GT(dark, 40u) << "frame " << f;
            } else {
                EXPECT_EQ(bright + dark, 0u) << "frame " << f;
            }
            EXPECT_EQ(elsewhere, 0u) << "frame " << f << " blobs " << blobs;
        }
    }
}

TEST(DropAnalysis, MarksASharpDropAndSplitsTwoPopulationsInTheConditionRecord) {
    synthfinger::TouchOptions to;
    to.amplitude = 400;
    to.contactShare = 1.0;
    MapBench bench(4, to, 0);
    const u32 rows = bench.rows();
    const u32 cols = bench.cols();
    const u32 n = bench.pixels();
    // A disc of radius 10 where the frame rises above its base: the
    // difference image falls sharply there.
    auto inDisc = [cols](u32 i, double radius) { return std::hypot(double(i % cols) - 88, double(i / cols) - 32) <= radius; };
    for (int f = 0; f < 8; ++f) {
        for (int lift : {800, 1500}) {
            bench.Restart(0);
            auto t = bench.Touch(f);
            auto raw = bench.Raw(t);
            for (u32 i = 0; i < n; ++i) {
                if (inDisc(i, 10)) raw[i] = static_cast<uint16_t>(std::min(4095, raw[i] + lift));
            }
            auto mask = MaskOfTouch(t);
            std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE, 9);
            MapCall call = bench.Run(raw, *mask, 0, record.data());
            u32 near = 0, far = 0, ones = 0, twos = 0, twosInDisc = 0, discInRegion = 0;
            std::vector<u8> region(n);
            MaskTrimLines(mask->mask, region.data(), cols, rows, 6);
            for (u32 i = 0; i < n; ++i) {
                ASSERT_LE(call.classes[i], 3);
                if (call.classes[i] == 3) (inDisc(i, 14) ? near : far)++;
                ASSERT_LE(record[i], 2);
                if (region[i] == 0) {
                    ASSERT_EQ(record[i], 0) << i;
                }
                ones += record[i] == 1;
                twos += record[i] == 2;
                discInRegion += region[i] != 0 && inDisc(i, 9);
                twosInDisc += record[i] == 2 && inDisc(i, 9);
            }
            for (u32 i = n; i < IMAGE_CONDITION_RECORD_SIZE; ++i) ASSERT_EQ(record[i], 9);  // beyond the pixels: untouched
            EXPECT_GE(near, 5u) << "frame " << f << " lift " << lift;
            EXPECT_LE(far, 8u) << "frame " << f << " lift " << lift;
            if (call.result.state == 2) {
                EXPECT_GT(ones, 0u);
                EXPECT_EQ(twosInDisc, discInRegion) << "the risen disc is the lower population";
            } else {
                EXPECT_EQ(ones + twos, 0u);
            }
        }
    }
}
