// The anomaly map through its entry, on synthetic raw frames: the gate, the
// record that carries the persistent state through the calibration data, the
// sensitivity estimate and its weak spots, dead pixels, enclosed saturation,
// the dark-area family and the band test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "anomaly_test_util.h"

using namespace anomaly_test;

namespace {

// Copies of both global state objects, padding bytes included, so that whole objects can be
// compared with memcmp. make_unique clears the struct first, which leaves no undefined bytes
// between the two members.
struct Snapshot {
    AnomalyMapState map;
    MaskHistory history;
};

std::unique_ptr<Snapshot> Take() {
    auto s = std::make_unique<Snapshot>();
    std::memcpy(&s->map, &g_anomalyMap, sizeof g_anomalyMap);
    std::memcpy(&s->history, &g_maskHistory, sizeof g_maskHistory);
    return s;
}

// Each pixel owns one 16-bit word, low byte first: bits 0..5 hold three 2-bit history classes,
// bits 6..9 brightCount and bits 10..15 coverCount. brightCount therefore straddles the two bytes.
u16 PackedWord(const AnomalyRecord& r, u32 i) { return static_cast<u16>(r.data[2 * i] | r.data[2 * i + 1] << 8); }

// The map and the mask history live in globals, so each test starts from a reset and leaves none
// of its counts to the next one.
class AnomalyMap : public ::testing::Test {
protected:
    void SetUp() override { PreprocStateReset(); }
    void TearDown() override { PreprocStateReset(); }
};

}  // namespace

// Gives each type a record that would load and a frame that would be marked, then checks that the
// result, the classes, the record and the globals keep their bytes.
TEST_F(AnomalyMap, TypesOutsideTheGateChangeNothing) {
    struct Case {
        u32 type, rows, cols;
    };
    for (const Case c : {Case{0, 88, 108}, Case{1, 60, 128}, Case{2, 112, 132}, Case{6, 64, 176}, Case{8, 88, 108},
                         Case{10, 64, 80}, Case{62, 96, 96}, Case{63, 68, 118}, Case{5, 64, 80}, Case{20, 64, 80}}) {
        PreprocStateReset();
        const u32 n = c.rows * c.cols;
        auto state = NewState(30);
        std::mt19937 rng(c.type);
        // Random counts and history in a record with a valid marker and version: if the gate let
        // the type through, restoring it would change the globals and show in the snapshots.
        for (u8& b : state->anomaly.data) b = static_cast<u8>(rng());
        std::memcpy(state->anomaly.marker, kAnomalyRecordMarker, 8);
        state->anomaly.version = ANOMALY_RECORD_VERSION;
        state->anomaly.touchFrames = 30;
        const AnomalyRecord before = state->anomaly;
        auto mapBefore = Take();
        std::vector<uint16_t> frame(n, 10);  // "dead" everywhere: a gated type would mark it
        std::vector<i16> base(n, 2600);
        FingerMaskRecord mask{};
        mask.rows = c.rows;
        mask.cols = c.cols;
        MapCall call(c.type, n);
        // A filler no class uses (the tests expect 0 to 3), so that even writing zeros to the
        // class plane would be noticed.
        std::fill(call.classes.begin(), call.classes.end(), 7);
        const AnomalyResult resultBefore = call.result;
        AnomalyMapGate(frame.data(), base.data(), state.get(), &mask, ConfigWord(c.type, c.rows, c.cols), nullptr,
                       &call.result);
        EXPECT_EQ(std::memcmp(&call.result, &resultBefore, sizeof resultBefore), 0) << c.type;
        for (u32 i = 0; i < n; ++i) ASSERT_EQ(call.classes[i], 7) << c.type;
        EXPECT_EQ(std::memcmp(&state->anomaly, &before, sizeof before), 0) << c.type;
        auto mapAfter = Take();
        EXPECT_EQ(std::memcmp(mapBefore.get(), mapAfter.get(), sizeof(Snapshot)), 0) << c.type;
    }
    // The gated types of the models read and write their record.
    for (int type : {4, 7, 24}) {
        // Without the reset, loaded would still be 1 from the previous type and the check below
        // would prove nothing for the next.
        PreprocStateReset();
        MapBench bench(type);
        bench.Run(0);
        EXPECT_EQ(std::memcmp(bench.state()->anomaly.marker, kAnomalyRecordMarker, 8), 0);
        EXPECT_EQ(bench.state()->anomaly.version, ANOMALY_RECORD_VERSION);
        EXPECT_EQ(g_anomalyMap.loaded, 1u);
    }
}

// Saves a well-filled state, clears the globals, restores the record through a new PreprocState
// and compares field by field with a snapshot taken right after the save.
TEST_F(AnomalyMap, RecordRoundTripRestoresCountsAndHistoryExactly) {
    MapBench bench(7);
    const u32 n = bench.pixels();
    const u32 rows = bench.rows();
    const u32 cols = bench.cols();
    for (int f = 0; f < 12; ++f) bench.Run(f);
    // Counters the type-7 frames do not drive, set as another path would.
    std::mt19937 rng(2);
    // Classes stay within 0..2 because a stored 3 is turned into 0 on restore and would not
    // survive the round trip.
    for (u32 m = 0; m < MASK_HISTORY_MAPS; ++m)
        for (u32 i = 0; i < n; ++i) g_maskHistory.map[m][i] = static_cast<u8>(rng() % 3);
    // In range for a restore: a stored count of 4 falls back to 0.
    g_maskHistory.historyCount = 3;
    for (u32 i = 0; i < n; ++i) g_anomalyMap.brightCount[i] = static_cast<u8>(rng() % 6);
    g_anomalyMap.brightFrames = 4;
    bench.Run(12, 2);  // mode 2 freezes the estimate; the save carries everything
    const AnomalyRecord saved = bench.state()->anomaly;
    // Taken after the saving call, so it holds the very state that went into the record.
    auto original = Take();
    EXPECT_EQ(saved.touchFrames, original->map.touchFrames);
    EXPECT_GT(saved.touchFrames, 5u);
    EXPECT_EQ(saved.historyCount, 3u);
    EXPECT_EQ(saved.brightFrames, 4u);

    // A new process: the first call restores the record.
    AnomalyMapStateReset();
    // The history is a separate object from the map. Left as it was, it would make the history
    // comparison pass without any restore.
    MaskHistoryReset();
    auto fresh = NewState(2);
    fresh->anomaly = saved;
    auto t = bench.Touch(13);
    auto mask = MaskOfTouch(t);
    // Mode 2 again: the call that restores must not learn from its own frame, or the counts would
    // move on before they are compared.
    MapCall call(7, mask->fingerCount, 2);
    AnomalyMapGate(bench.Raw(t).data(), bench.base().data(), fresh.get(), mask.get(), bench.word(), nullptr,
                   &call.result);
    EXPECT_EQ(g_anomalyMap.touchFrames, original->map.touchFrames);
    EXPECT_EQ(g_anomalyMap.brightFrames, 4u);
    EXPECT_EQ(g_maskHistory.historyCount, 3u);
    for (u32 i = 0; i < n; ++i) {
        ASSERT_EQ(g_anomalyMap.coverCount[i], original->map.coverCount[i]) << i;
        ASSERT_EQ(g_anomalyMap.brightCount[i], original->map.brightCount[i]) << i;
        for (u32 m = 0; m < MASK_HISTORY_MAPS; ++m) ASSERT_EQ(g_maskHistory.map[m][i], original->history.map[m][i]);
    }
    // The estimate comes back from its half-size image: exactly at the grid
    // points inside it, and close everywhere.
    const i16* s0 = original->map.sensitivity;
    for (u32 y = 0; y < rows; ++y) {
        for (u32 x = 0; x < cols; ++x) {
            const i16 restored = g_anomalyMap.sensitivity[y * cols + x];
            // The half-size image keeps the truncated mean of each 2 x 2 block, and the restore
            // puts it back at the block's even corner. The last row and column of blocks are left
            // out: with 54 rows, y is checked at the even rows up to 50.
            if (y % 2 == 0 && x % 2 == 0 && y / 2 + 1 < rows / 2 && x / 2 + 1 < cols / 2) {
                const u32 i = y * cols + x;
                ASSERT_EQ(restored, (s0[i] + s0[i + 1] + s0[i + cols] + s0[i + cols + 1]) / 4) << y << " " << x;
            }
            // Between the grid points the value is rebuilt from the reduced image, so a tolerance
            // takes the place of equality.
            ASSERT_NEAR(restored, s0[y * cols + x], 1500) << y << " " << x;
        }
    }
    // And the next save writes the same header and packed words.
    const AnomalyRecord& again = fresh->anomaly;
    // The reduced estimate is not compared. It is made anew from the restored plane, which differs
    // from the first one away from the grid points.
    EXPECT_EQ(std::memcmp(&again, &saved, ANOMALY_RECORD_HEADER), 0);
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(PackedWord(again, i), PackedWord(saved, i)) << i;
}

// Variant 0 has a wrong version and variant 1 a single flipped marker bit. Either one must discard
// the whole record, counters and pixel data alike.
TEST_F(AnomalyMap, ForeignRecordsAreIgnoredAndOverwrittenWithTheCurrentVersion) {
    for (int variant = 0; variant < 2; ++variant) {
        PreprocStateReset();
        MapBench bench(7);
        AnomalyRecord& r = bench.state()->anomaly;
        std::memcpy(r.marker, kAnomalyRecordMarker, 8);
        r.version = ANOMALY_RECORD_VERSION;
        if (variant == 0) r.version = 10000;
        if (variant == 1) r.marker[3] ^= 0x40;
        r.touchFrames = 33;
        r.brightFrames = 3;
        r.historyCount = 2;
        // Non-zero words at all pixels, so that both a partial load and a save that skips the
        // pixel data would be seen at pixel 100.
        std::memset(r.data, 0xFF, sizeof r.data);
        auto t = bench.Touch(0);
        auto mask = MaskOfTouch(t);
        // Mode 2 keeps the zeros visible: with calState 2, a learning call would start the
        // estimate and set touchFrames to 2.
        bench.Run(bench.Raw(t), *mask, 2);
        EXPECT_EQ(g_anomalyMap.touchFrames, 0u);
        EXPECT_EQ(g_anomalyMap.brightFrames, 0u);
        EXPECT_EQ(g_maskHistory.historyCount, 0u);
        EXPECT_EQ(g_anomalyMap.coverCount[100], 0);
        EXPECT_EQ(std::memcmp(r.marker, kAnomalyRecordMarker, 8), 0);
        EXPECT_EQ(r.version, ANOMALY_RECORD_VERSION);
        EXPECT_EQ(r.touchFrames, 0u);
        EXPECT_EQ(PackedWord(r, 100), 0);
    }
}

// A record with the right marker and version is still checked value by value. The first half
// breaks the frame counters, the second keeps a valid touchFrames and breaks single pixels.
TEST_F(AnomalyMap, RestoredCountersOutOfRangeFallBackToZero) {
    MapBench bench(7, {}, 5);
    const u32 n = bench.pixels();
    AnomalyRecord& r = bench.state()->anomaly;
    std::memcpy(r.marker, kAnomalyRecordMarker, 8);
    r.version = ANOMALY_RECORD_VERSION;
    r.touchFrames = 0xFFFFFFFFu;  // touchFrames + 1 would be 0
    r.brightFrames = 6;
    r.historyCount = 4;
    for (u32 i = 0; i < n; ++i) {
        r.data[2 * i] = 0xFF;  // all history bits, brightCount 15 (low two bits here, two above)
        r.data[2 * i + 1] = 0xFF;  // coverCount 63
    }
    bench.Run(0);  // calState 5: with touchFrames 0 the estimate starts from the gain
    EXPECT_EQ(g_anomalyMap.touchFrames, 5u);
    EXPECT_EQ(g_anomalyMap.brightFrames, 0u);
    EXPECT_EQ(g_maskHistory.historyCount, 0u);
    // One more touch must count up from 5, which shows that the restored 0xFFFFFFFF has left no
    // trace.
    bench.Run(1);
    EXPECT_EQ(g_anomalyMap.touchFrames, 6u);

    PreprocStateReset();
    MapBench other(24, {}, 5);
    AnomalyRecord& q = other.state()->anomaly;
    std::memcpy(q.marker, kAnomalyRecordMarker, 8);
    q.version = ANOMALY_RECORD_VERSION;
    q.touchFrames = 50;
    // These words decode to coverCount 63 and three classes of 3. A pixel cannot have been covered
    // in more touches than the 50 that were counted, so 63 is dropped.
    for (u32 i = 0; i < other.pixels(); ++i) {
        q.data[2 * i] = 0xFF;
        q.data[2 * i + 1] = 0xFF;
    }
    // The low byte is 2 + 4 + 32 + 64 = 102. Its top two bits give 1 and the low two bits of the
    // next byte give another 1, so brightCount is 1 + 1 x 4 = 5.
    q.data[2 * 300] = static_cast<u8>(2 | 1 << 2 | 2 << 4 | 1 << 6);  // history 2, 1, 2; brightCount 5
    q.data[2 * 300 + 1] = static_cast<u8>(50 << 2 | 1);                 // coverCount 50
    other.Run(0, 2);
    EXPECT_EQ(g_anomalyMap.touchFrames, 50u);
    EXPECT_EQ(g_anomalyMap.coverCount[200], 0);  // 63
    EXPECT_EQ(g_maskHistory.map[0][200], 0);     // class 3
    // Equal to touchFrames, which is the largest count a restore accepts.
    EXPECT_EQ(g_anomalyMap.coverCount[300], 50);
    EXPECT_EQ(g_maskHistory.map[0][300], 2);
    EXPECT_EQ(g_maskHistory.map[1][300], 1);
    EXPECT_EQ(g_maskHistory.map[2][300], 2);
}

// The estimate is held in 16 signed bits. It can exceed them in two ways, through a large gain at
// the start and through one pixel far above the mean later, and both must stop at 32767.
TEST_F(AnomalyMap, SensitivitySaturatesInsteadOfWrapping) {
    const u32 rows = 54;
    const u32 cols = 176;
    const u32 n = rows * cols;
    auto state = NewState(2);
    // 40000 stored in 16 signed bits without a clamp would come out as -25536.
    for (u32 i = 0; i < n; ++i) state->gainPlane[i] = i == 5 * cols + 5 ? 40000 : 8192;
    std::vector<i16> base(n, 500);
    std::vector<uint16_t> frame(n, 3600);  // D = 3995: no response anywhere ...
    frame[20 * cols + 20] = 100;           // ... but at one pixel
    FingerMaskRecord mask{};
    mask.rows = rows;
    mask.cols = cols;
    // Full coverage lies above the learning threshold, so the second call is sure to add a touch
    // frame.
    std::memset(mask.mask, 255, n);
    mask.fingerCount = n;
    mask.coveragePercent = 100;
    auto call = [&] {
        MapCall c(7, n);
        AnomalyMapGate(frame.data(), base.data(), state.get(), &mask, ConfigWord(7, rows, cols), nullptr, &c.result);
    };
    call();  // starts from the gain plane
    EXPECT_EQ(g_anomalyMap.touchFrames, 2u);
    EXPECT_EQ(g_anomalyMap.sensitivity[5 * cols + 5], 32767);
    call();  // one pixel far above a mean of about 1
    EXPECT_EQ(g_anomalyMap.touchFrames, 3u);
    EXPECT_EQ(g_anomalyMap.sensitivity[20 * cols + 20], 32767);
    // A running mean over touch frames: the old value weighs two of three frames and the new one
    // adds nothing here, so 8192 x 2 / 3 = 5461.
    EXPECT_EQ(g_anomalyMap.sensitivity[30 * cols + 30], 8192 * 2 / 3);
}

// The rule needs more than 20 touch frames. The test walks the count up to 23 and so sees both
// sides of that limit.
TEST_F(AnomalyMap, HalfGainPatchIsClassThreeFromTheTwentyFirstTouchFrame) {
    synthfinger::TouchOptions flat;
    flat.flat = true;
    flat.amplitude = 900;
    MapBench bench(7, flat, 2);
    const double cx = 90;
    const double cy = 27;
    const double radius = 6;
    auto inPatch = [&](int y, int x) { return std::hypot(x - cx, y - cy) <= radius; };
    int frame = 0;
    // calState 2: the first frame starts the estimate at two frames from the
    // (flat) gain plane; every touch after it adds one.
    for (; frame < 40; ++frame) {
        // The loop allows 40 frames because a touch with too little coverage adds none. If all of
        // them count, 23 is reached on the 22nd frame.
        auto t = bench.Touch(frame);
        auto raw = bench.Raw(t);
        ScaleSignal(bench.sensor(), &raw, 0.5, inPatch);
        auto mask = MaskOfTouch(t);
        MapCall call = bench.Run(raw, *mask);
        const u32 frames = g_anomalyMap.touchFrames;
        u32 c3 = 0;
        u32 away = 0;
        for (u32 i = 0; i < bench.pixels(); ++i) {
            if (call.classes[i] != 3) continue;
            ++c3;
            const double r = std::hypot(double(i % bench.cols()) - cx, double(i / bench.cols()) - cy);
            // Marks are expected in a ring 5 to 11 pixels from the centre. The middle of the patch
            // counts as away just like the far field, since the rule answers to the fall in the
            // estimate and not to its low level.
            away += r < radius - 1 || r > radius + 5;  // the slope down into the patch
        }
        if (frames <= 20) {
            ASSERT_EQ(c3, 0u) << "touch frames " << frames;
        } else {
            EXPECT_GE(c3, 30u) << "touch frames " << frames;
            EXPECT_EQ(away, 0u) << "touch frames " << frames;
        }
        if (frames == 23) break;
    }
    // Fails if the loop ran out of frames first, in which case the checks past 20 might never have
    // run.
    EXPECT_EQ(g_anomalyMap.touchFrames, 23u);
}

TEST_F(AnomalyMap, DeadPixelsInsideTheInnerAreaAreClassThree) {
    // Type 7: the stage leaves no classes, so only the dead-pixel rule marks.
    MapBench bench(7, {}, 0);
    const u32 cols = bench.cols();
    const u32 rows = bench.rows();
    auto t = bench.Touch(3);
    auto raw = bench.Raw(t);
    // A raw value below 50 is dead, so 49 is marked and 50 on the same row is not.
    raw[10 * cols + 10] = 49;
    raw[10 * cols + 20] = 50;
    raw[20 * cols + 3] = 0;           // at distance 3 from the left border
    raw[20 * cols + 2] = 0;           // within 3 of it
    // Row rows - 3 is two rows from the last one, the counterpart of row 2 at the top.
    raw[(rows - 3) * cols + 30] = 0;  // within 3 of the bottom
    raw[2 * cols + 40] = 0;           // within 3 of the top
    auto mask = MaskOfTouch(t);
    MapCall call = bench.Run(raw, *mask);
    std::vector<u32> expected = {10 * cols + 10, 20 * cols + 3};
    for (u32 i = 0; i < bench.pixels(); ++i) {
        const bool dead = i == expected[0] || i == expected[1];
        ASSERT_EQ(call.classes[i], dead ? 3 : 0) << i / cols << " " << i % cols;
    }
}

// Level 2 needs more than 512 pixels: a side of 22 gives 484 and 23 gives 529. For level 1, twice
// the square is 512 at side 16 and 578 at side 17, the two sides of the same limit.
TEST_F(AnomalyMap, EnclosedSaturationLevels) {
    struct Case {
        u32 side;      // saturated square inside the region
        u32 hole;      // square hole of the finger mask
        u32 expected;  // saturation
    };
    // 5120 finger pixels (full contact): level 2 when the enclosed saturated
    // pixels exceed a tenth of them, 1 when those of the row or column test
    // and the holes do.
    for (const Case c : {Case{0, 0, 0}, Case{16, 0, 0}, Case{17, 0, 1}, Case{22, 0, 1}, Case{23, 0, 2},
                         Case{0, 20, 0}, Case{0, 23, 1}}) {
        PreprocStateReset();
        synthfinger::TouchOptions o;
        o.amplitude = 400;
        o.contactShare = 1.0;
        MapBench bench(24, o, 0);
        const u32 cols = bench.cols();
        auto t = bench.Touch(2);
        auto raw = bench.Raw(t);
        FingerMaskRecord mask{};
        mask.rows = bench.rows();
        mask.cols = cols;
        std::memset(mask.mask, 255, bench.pixels());
        // The largest square, side 23, ends at row 42 and column 50. It stays clear of the 64 x 80
        // border and is thus enclosed on all four sides.
        for (u32 y = 0; y < c.side; ++y)
            for (u32 x = 0; x < c.side; ++x) raw[(20 + y) * cols + 28 + x] = 4000;
        for (u32 y = 0; y < c.hole; ++y)
            for (u32 x = 0; x < c.hole; ++x) mask.mask[(20 + y) * cols + 28 + x] = 0;
        // A hole also lowers the limit, because it takes pixels from the finger count: side 20
        // leaves 4720, and 400 is below 472; side 23 leaves 4591, and 529 is above 459.
        for (u32 i = 0; i < bench.pixels(); ++i) mask.fingerCount += mask.mask[i] != 0;
        MapCall call = bench.Run(raw, mask);
        EXPECT_EQ(call.result.saturation, c.expected) << c.side << " " << c.hole;
    }
}

// The first half freezes an estimate that has begun, the second one that has not.
TEST_F(AnomalyMap, ModeTwoFreezesTheEstimateAndItsCoverage) {
    MapBench bench(24, {}, 2);
    for (int f = 0; f < 5; ++f) bench.Run(f);
    auto before = Take();
    bench.Run(5, 2);
    auto& s = g_anomalyMap;
    EXPECT_EQ(std::memcmp(s.sensitivity, before->map.sensitivity, sizeof s.sensitivity), 0);
    EXPECT_EQ(std::memcmp(s.coverCount, before->map.coverCount, sizeof s.coverCount), 0);
    EXPECT_EQ(s.touchFrames, before->map.touchFrames);
    EXPECT_EQ(s.coverThreshold, before->map.coverThreshold);
    EXPECT_EQ(s.meanCoverage, before->map.meanCoverage);
    EXPECT_EQ(s.lastCoverage, before->map.lastCoverage);

    // With nothing learned yet, mode 2 never starts the estimate.
    PreprocStateReset();
    // calState 30 would let the estimate start at once, so the zero below is due to the mode
    // alone. The mode 0 call after it confirms that.
    MapBench fresh(7, {}, 30);
    MapCall call = fresh.Run(0, 2);
    EXPECT_EQ(g_anomalyMap.touchFrames, 0u);
    EXPECT_EQ(call.result.bumpLevel, 0u);
    fresh.Run(1, 0);
    EXPECT_EQ(g_anomalyMap.touchFrames, 21u);  // calState 30, capped at 21
}

TEST_F(AnomalyMap, CoverageMustExceedTheThresholdToLearn) {
    MapBench bench(24, {}, 2);
    bench.Run(0);  // starts the estimate: two frames
    ASSERT_EQ(g_anomalyMap.touchFrames, 2u);
    ASSERT_EQ(g_anomalyMap.coverThreshold, 60u);
    auto t = bench.Touch(1);
    auto mask = MaskOfTouch(t);
    // 3072 of 5120 pixels. Only the count changes, not the mask bytes or coveragePercent, so the
    // outcome rests on fingerCount.
    mask->fingerCount = bench.pixels() * 60 / 100;  // exactly 60 %
    bench.Run(bench.Raw(t), *mask);
    EXPECT_EQ(g_anomalyMap.touchFrames, 2u);
    // 3073 of 5120 is 60.02 %, which whole-number division would cut back to 60. The comparison
    // must therefore keep the fraction.
    mask->fingerCount += 1;
    bench.Run(bench.Raw(t), *mask);
    EXPECT_EQ(g_anomalyMap.touchFrames, 3u);
    // The threshold rises with the touch frames, so a coverage that was enough for the third frame
    // may be too small for the next.
    EXPECT_EQ(g_anomalyMap.coverThreshold, 65u);
}

TEST_F(AnomalyMap, RecordIsReadOnlyOnTheFirstCall) {
    MapBench bench(7, {}, 0);
    bench.Run(0);
    AnomalyRecord& r = bench.state()->anomaly;
    // Values that would pass the restore checks, so ignoring them can come only from the record
    // not being read again.
    r.touchFrames = 40;
    r.historyCount = 3;
    bench.Run(1);
    EXPECT_EQ(g_anomalyMap.touchFrames, 1u);  // calState 0: one frame learned, the record not read
    EXPECT_EQ(g_maskHistory.historyCount, 0u);
    // The save still runs on each call and replaces the altered 40 with the live count.
    EXPECT_EQ(r.touchFrames, 1u);
}

// Zero rows with a non-zero column count. The call must return before it touches the class plane
// or loads the record, so loaded stays 0.
TEST_F(AnomalyMap, EmptyFrameChangesNothing) {
    auto state = NewState(2);
    std::vector<uint16_t> frame(16, 0);
    std::vector<i16> base(16, 0);
    FingerMaskRecord mask{};
    MapCall call(7, 0);
    std::fill(call.classes.begin(), call.classes.end(), 2);
    AnomalyMapGate(frame.data(), base.data(), state.get(), &mask, ConfigWord(7, 0, 176), nullptr, &call.result);
    EXPECT_EQ(call.result.state + call.result.stageLevel + call.result.saturation + call.result.bimodal, 0u);
    EXPECT_EQ(call.classes[0], 2);
    EXPECT_EQ(g_anomalyMap.loaded, 0u);
}

// Frames with and without a dark disc alternate, so a level or flag that lingered from the
// previous frame would fail on the next one.
TEST_F(AnomalyMap, TypeSevenTakesItsLevelFromTheDarkAreaStage) {
    MapBench bench(7, {}, 0);
    for (int f = 0; f < 4; ++f) {
        auto t = bench.Touch(f);
        auto raw = bench.Raw(t);
        const bool blob = f % 2 == 0;
        for (u32 i = 0; i < raw.size() && blob; ++i) {
            // A disc of radius 14 about row 27, column 88. The subtraction is done in int and
            // stops at 0, where an unsigned result would wrap to a bright value.
            if (std::hypot(double(i % bench.cols()) - 88, double(i / bench.cols()) - 27) <= 14)
                raw[i] = static_cast<uint16_t>(std::max(0, raw[i] - 1200));
        }
        auto mask = MaskOfTouch(t);
        MapCall call = bench.Run(raw, *mask);
        EXPECT_EQ(call.result.stageLevel, blob ? 6u : 0u) << f;
        EXPECT_EQ(g_anomalyMap.stageFlag, blob ? 1u : 0u) << f;
        EXPECT_EQ(call.Count(3, bench.pixels()), 0u) << f;  // the stage's marks are no classes
    }
}

namespace {

// Dark bands: rows 6..8 of every 12 keep a fifth of the finger signal.
bool InBand(int y, int) { return y % 12 >= 6 && y % 12 < 9; }

}  // namespace

// The same bands are present from the first frame, but the level may appear only after the
// estimate has passed 20 touch frames.
TEST_F(AnomalyMap, DarkBandsEveryTwelveRowsGiveLevelNineOnceTheEstimateHoldsThem) {
    MapBench bench(7, {}, 2);
    int nines = 0;
    for (int f = 0; f < 30; ++f) {
        auto t = bench.Touch(f);
        auto raw = bench.Raw(t);
        ScaleSignal(bench.sensor(), &raw, 0.2, InBand);
        auto mask = MaskOfTouch(t);
        MapCall call = bench.Run(raw, *mask);
        if (g_anomalyMap.touchFrames <= 20) {
            EXPECT_NE(call.result.stageLevel, 9u) << f;
        } else {
            EXPECT_EQ(call.result.stageLevel, 9u) << f;
            EXPECT_EQ(call.result.state, 6u) << f;
            ++nines;
        }
    }
    // Guards against a pass in which the estimate never got that far. Starting at 2, it reaches 21
    // at frame 19 at the earliest, which leaves at most 11 frames.
    EXPECT_GE(nines, 5);
}

TEST_F(AnomalyMap, CleanFramesNeverGiveLevelNine) {
    MapBench bench(7, {}, 2);
    for (int f = 0; f < 22; ++f) bench.Run(f);
    // The counterpart of the band test needs the band step to be active, or the absence of level 9
    // would mean nothing. Of the 22 frames, at most two may have been refused for low coverage.
    ASSERT_GT(g_anomalyMap.touchFrames, 20u);
    // Touches of every size, and narrow regions whose top and bottom rows hold
    // few pixels: those rows take no part in the band test.
    for (int f = 22; f < 80; ++f) {
        synthfinger::TouchOptions o;
        // Runs from 0.15 to 0.70 in steps of 0.05 and repeats every 12 frames.
        o.contactShare = 0.15 + 0.05 * (f % 12);
        o.maxShift = 60;
        auto t = bench.Touch(f, o);
        auto mask = MaskOfTouch(t);
        MapCall call = bench.Run(bench.Raw(t), *mask);
        EXPECT_NE(call.result.stageLevel, 9u) << f;
        // Half-axes of 28 to 34 columns and 19 to 24 rows. The mask is centred whatever the touch,
        // so the same raw frame is also judged over a region that does not follow its contact.
        auto narrow = EllipseMask(bench.rows(), bench.cols(), 28 + 2 * (f % 4), 19 + (f % 6));
        MapCall other = bench.Run(bench.Raw(t), *narrow);
        EXPECT_NE(other.result.stageLevel, 9u) << f;
    }
}
