// The condition step: region cleanup, the condition map with its header,
// the level written into the tag word, the mask history and the hysteresis
// counters. Images are built from rectangles so that every expected cell can
// be named.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "match/match_api.h"
#include "toolkit_test_util.h"

namespace {

using toolkit_test::Buffer;

struct Rect {
    u32 x, y, w, h;
};

struct Plane {
    u32 cols, rows;
    std::vector<u8> v;
    Plane(u32 c, u32 r, u8 value) : cols(c), rows(r), v(c * r, value) {}
    void Fill(Rect r, u8 value) {
        for (u32 y = r.y; y < r.y + r.h; ++y)
            for (u32 x = r.x; x < r.x + r.w; ++x) v[y * cols + x] = value;
    }
    u8 At(u32 x, u32 y) const { return v[y * cols + x]; }
};

Buffer ToBuffer(const Plane& p) {
    Buffer b(ImageBufferCreate(p.cols, p.rows, 1));
    std::memcpy(b->data, p.v.data(), p.v.size());
    return b;
}

struct Header {
    u32 state = 0, count = 0, counter = 0, level = 0, percentage = 0, sixth = 0;
};

class ConditionStep : public ::testing::Test {
protected:
    void SetUp() override {
        MaskHistoryReset();
        ConditionStepStateReset();
    }
    void TearDown() override { ApiFree(set.conditionMap); }

    // One step on a ridge image and texture mask; returns the tag word.
    u32 Run(u32 type, const Plane& ridge, const Plane& mask, Header h, u32 levelB, u32 coverage, u32 halfRes = 0,
            const u8* record = nullptr, u32 imageWidth = 0, u32 levelA = 1) {
        Buffer r = ToBuffer(ridge), m = ToBuffer(mask);
        ConditionStepInput in{};
        in.ridge = r.get();
        in.mask = m.get();
        const u32 words[ICR_HEADER_WORDS] = {h.state, h.count, h.counter, h.level, h.percentage, h.sixth};
        std::memcpy(in.header, words, sizeof words);
        in.levelA = levelA;
        in.levelB = levelB;
        in.quality = 80;
        in.coverage = coverage;
        in.halfRes = halfRes;
        in.record = record;
        in.imageWidth = imageWidth;
        in.type = type;
        u32 tag = 0xDEAD;
        FeatureConditionStep(&in, &set, &tag);
        return tag;
    }

    // Three good frames with a dark rectangle in one place fill the history
    // (the texture mask is empty: no bright regions); then a frame with the
    // rectangle in place and the given header.
    u32 PersistentFrame(u32 type, Rect dark, Header h, u32 levelB) {
        Plane ridge(100, 60, 200), mask(100, 60, 0);
        ridge.Fill(dark, 20);
        for (int i = 0; i < 3; ++i) Run(type, ridge, mask, Header{}, 0, 80);
        EXPECT_EQ(g_maskHistory.historyCount, 3u);
        return Run(type, ridge, mask, h, levelB, 80);
    }

    std::vector<u8> HeaderBytes() const { return std::vector<u8>(set.conditionMap, set.conditionMap + 6); }

    FeatureSet set{};
};

u32 LevelB(u32 tag) { return tag >> 8; }

TEST(MaskRegionCleanup, KeepsTheLargestRegionsAboveTheFloor) {
    // 100 x 60 (over 5999 pixels): floor 500, three regions kept.
    Plane image(100, 60, 0);
    image.Fill({0, 0, 30, 30}, 255);    // 900
    image.Fill({40, 0, 25, 25}, 255);   // 625
    image.Fill({70, 0, 25, 20}, 255);   // 500: not above the floor
    image.Fill({0, 35, 24, 24}, 255);   // 576
    image.Fill({40, 40, 10, 10}, 255);  // 100
    Plane none(100, 60, 0);
    MaskRegionCleanup(image.v.data(), 60, 100, 1, none.v.data(), 0);
    EXPECT_EQ(image.At(10, 10), 255);
    EXPECT_EQ(image.At(50, 10), 255);
    EXPECT_EQ(image.At(10, 50), 255);
    EXPECT_EQ(image.At(80, 10), 0);
    EXPECT_EQ(image.At(45, 45), 0);
    EXPECT_EQ(image.At(35, 30), 0);  // background stays background
    for (u8 v : none.v) ASSERT_EQ(v, 0);  // no history: no class output

    // One region: the background (label 0) is never one of the picks.
    Plane single(100, 60, 0);
    single.Fill({10, 10, 30, 30}, 255);
    MaskRegionCleanup(single.v.data(), 60, 100, 1, none.v.data(), 0);
    u32 kept = 0;
    for (u8 v : single.v) kept += v == 255;
    EXPECT_EQ(kept, 900u);
}

TEST(MaskRegionCleanup, ShortImagesKeepFiveAboveTwoHundred) {
    Plane image(160, 40, 0);
    const u32 areas[] = {250, 210, 200, 300, 260, 240, 220};
    for (u32 i = 0; i < 7; ++i) image.Fill({i * 22, 0, 10, areas[i] / 10}, 255);
    Plane none(160, 40, 0);
    MaskRegionCleanup(image.v.data(), 40, 160, 2, none.v.data(), 0);
    const bool want[] = {true, false, false, true, true, true, true};
    for (u32 i = 0; i < 7; ++i) EXPECT_EQ(image.At(i * 22 + 5, 0) == 255, want[i]) << areas[i];
}

TEST_F(ConditionStep, RegionsThatPersistOverTheHistoryAreMarked) {
    // Three remembered frames with class 1 at a rectangle; the current dark
    // region overlaps it: the overlap (600 of its pixels) becomes class 1
    // where the class output is still free.
    MaskHistory& h = g_maskHistory;
    const Rect old = {10, 10, 40, 20};
    for (u32 m = 0; m < 3; ++m) {
        Plane map(100, 60, 0);
        map.Fill(old, 1);
        std::memcpy(h.map[m], map.v.data(), map.v.size());
    }
    h.historyCount = 3;
    Plane image(100, 60, 0);
    image.Fill({30, 10, 40, 20}, 255);  // overlaps columns 30..49
    Plane out(100, 60, 0);
    out.Fill({30, 10, 2, 2}, 2);  // already taken by the other class
    MaskRegionCleanup(image.v.data(), 60, 100, 1, out.v.data(), 3);
    EXPECT_EQ(out.At(40, 20), 1);
    EXPECT_EQ(out.At(30, 10), 2);
    EXPECT_EQ(out.At(55, 20), 0);  // current only
    EXPECT_EQ(out.At(20, 20), 0);  // history only
}

TEST_F(ConditionStep, CleanRecordGivesNoLevelAndAnEmptyMap) {
    EXPECT_EQ(set.conditionMap, nullptr);
    Plane ridge(104, 88, 200), mask(104, 88, 1);
    const u32 tag = Run(0, ridge, mask, Header{}, 0, 90);
    u32 weightA = 9, weightB = 9;
    TagDecodeLevels(tag, &weightA, &weightB);
    EXPECT_EQ(LevelB(tag), 0u);
    EXPECT_EQ(tag & 3, 1u);  // level A kept
    EXPECT_EQ(weightB, 0u);
    ASSERT_NE(set.conditionMap, nullptr);
    EXPECT_EQ(HeaderBytes(), (std::vector<u8>{0, 0, 0, 0, 0, 0}));
    for (u32 i = 6; i < ALG_MAX_PIXELS; ++i) ASSERT_EQ(set.conditionMap[i], 0) << i;
}

TEST_F(ConditionStep, StateFiveCopiesTheRecordMarksAtBitmapResolution) {
    // Type 0: the record belongs to the 108-column image, the ridge image is
    // the 104-column working image, the map is at half resolution.
    std::vector<u8> record(IMAGE_CONDITION_RECORD_SIZE, 0);
    for (u32 y = 20; y < 40; ++y)
        for (u32 x = 30; x < 60; ++x) record[y * 108 + x] = static_cast<u8>(1 + (x + y) % 2);
    Plane ridge(104, 88, 200), mask(104, 88, 1);
    Header h;
    h.state = 3;
    h.count = 1;
    h.counter = 1;
    const u32 tag = Run(0, ridge, mask, h, 2, 90, 1, record.data(), 108);
    EXPECT_EQ(LevelB(tag), 5u);  // max(level B, state 5)
    EXPECT_EQ(HeaderBytes(), (std::vector<u8>{5, 1, 1, 0, 0, 0}));
    for (u32 r = 0; r < 44; ++r)
        for (u32 c = 0; c < 52; ++c) {
            if (r * 52 + c < 6) continue;
            ASSERT_EQ(set.conditionMap[r * 52 + c], record[2 * r * 108 + 2 * c]) << r << "," << c;
        }
    EXPECT_EQ(set.conditionMap[(30 / 2) * 52 + 40 / 2], 1);  // a marked cell
}

TEST_F(ConditionStep, VariantBMarksPersistentDarkRegions) {
    Header h;
    h.state = 1;
    const u32 tag = PersistentFrame(2, {20, 15, 30, 30}, h, 0);  // 900 pixels
    // 900 persistent dark pixels with state 1: state 4, its map is O with
    // the dark region as 2 and everything else 1.
    EXPECT_EQ(LevelB(tag), 4u);
    EXPECT_EQ(HeaderBytes(), (std::vector<u8>{4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(set.conditionMap[30 * 100 + 35], 2);
    EXPECT_EQ(set.conditionMap[30 * 100 + 80], 1);
    EXPECT_EQ(set.conditionMap[5 * 100 + 5], 1);
}

TEST_F(ConditionStep, VariantAMarksPersistentDarkRegionsForType7) {
    Header h;
    h.percentage = 80;
    h.counter = 1;
    const u32 tag = PersistentFrame(7, {40, 15, 30, 30}, h, 1);
    EXPECT_EQ(LevelB(tag), 4u);  // max(level B, 4) for a persistent area
    // The header carries level B as it came (+ 4) and the flag. The bright
    // map's gap filling eats the compact dark rectangle, so no dark pixel is
    // left and the state is 6.
    EXPECT_EQ(HeaderBytes(), (std::vector<u8>{6, 0, 1, 5, 0, 1}));
    // The marks, grown by two pixels by the 5 x 5 vote.
    EXPECT_EQ(set.conditionMap[30 * 100 + 55], 1);
    EXPECT_EQ(set.conditionMap[30 * 100 + 38], 1);  // two left of the edge
    EXPECT_EQ(set.conditionMap[30 * 100 + 37], 0);  // three left
    EXPECT_EQ(set.conditionMap[30 * 100 + 90], 0);
}

TEST_F(ConditionStep, GapFillingFloodsAlongABrightLine) {
    // Variant A on a 20 x 20 image, all dark (below 30) but one bright row
    // segment: gap filling spreads the bright map over the whole interior,
    // leaving the 76 border pixels dark, 76 x 100 <= 80 x 256, so the state
    // rises to 2. Without the line every pixel stays dark and the state 0.
    Plane mask(20, 20, 0);
    Plane line(20, 20, 10);
    line.Fill({8, 10, 4, 1}, 200);
    Header h;
    h.percentage = 80;
    Run(10, line, mask, h, 0, 50);
    EXPECT_EQ(HeaderBytes()[0], 2);
    Plane dark(20, 20, 10);
    Run(10, dark, mask, h, 0, 50);
    EXPECT_EQ(HeaderBytes()[0], 0);
}

TEST_F(ConditionStep, HistoryTakesGoodFramesAndShifts) {
    Plane mask(100, 60, 0);
    auto frame = [&](u32 x) {
        Plane ridge(100, 60, 200);
        ridge.Fill({x, 10, 30, 30}, 20);
        return ridge;
    };
    Header h;
    Run(0, frame(0), mask, h, 0, 74);
    EXPECT_EQ(g_maskHistory.historyCount, 0u);  // coverage 74: not remembered
    Run(0, frame(10), mask, h, 0, 75);
    EXPECT_EQ(g_maskHistory.historyCount, 1u);
    EXPECT_EQ(g_maskHistory.map[0][20 * 100 + 15], 1);
    // A frame of count 2 enters only when the last other frame was below 75.
    h.count = 2;
    Run(0, frame(20), mask, h, 0, 90);
    EXPECT_EQ(g_maskHistory.historyCount, 1u);
    h.count = 0;
    Run(0, frame(30), mask, h, 0, 60);  // lastCoverage 60, not remembered
    h.count = 2;
    Run(0, frame(40), mask, h, 0, 90);
    EXPECT_EQ(g_maskHistory.historyCount, 2u);
    EXPECT_EQ(g_maskHistory.map[1][20 * 100 + 45], 1);
    h.count = 0;
    Run(0, frame(50), mask, h, 0, 80);
    Run(0, frame(60), mask, h, 0, 80);  // the fourth: map 0 drops out
    EXPECT_EQ(g_maskHistory.historyCount, 3u);
    EXPECT_EQ(g_maskHistory.map[0][20 * 100 + 45], 1);
    EXPECT_EQ(g_maskHistory.map[1][20 * 100 + 55], 1);
    EXPECT_EQ(g_maskHistory.map[2][20 * 100 + 65], 1);
    EXPECT_EQ(g_maskHistory.map[2][20 * 100 + 15], 0);
}

TEST_F(ConditionStep, HysteresisHoldsTheLevelWhileTheCounterIsUp) {
    // Every pixel dark, no mask, percentage 0: state 0, no region persists.
    // Four frames whose record counter is 2 raise the counter; while it
    // stays above 2 the level holds at 2 (variant A) or 1 (variant B).
    Plane ridge(100, 60, 10), mask(100, 60, 0);
    struct Case {
        u32 type;
        u32 want[6];
    };
    for (const Case c : {Case{7, {0, 0, 2, 2, 2, 0}}, Case{0, {1, 1, 1, 1, 1, 0}}}) {
        ConditionStepStateReset();
        MaskHistoryReset();
        for (int i = 0; i < 6; ++i) {
            Header h;
            h.counter = i < 4 ? 2 : 0;
            EXPECT_EQ(LevelB(Run(c.type, ridge, mask, h, 0, 50)), c.want[i]) << "type " << c.type << " frame " << i;
        }
    }
    // A frame of count 2 keeps the last level written (levelMax).
    ConditionStepStateReset();
    Header h;
    Run(2, ridge, mask, h, 3, 50);  // level 3 written
    h.count = 2;
    EXPECT_EQ(LevelB(Run(2, ridge, mask, h, 0, 50)), 3u);
}

}  // namespace
