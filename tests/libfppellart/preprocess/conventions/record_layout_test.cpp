// The shared records of preprocessing and matching: their static_asserted
// layouts compile (this unit includes every header), the configuration word
// encodes and decodes as the adapter and the models expect, the byte ranges
// that the template blob copies out of a keypoint hold the expected fields,
// and the process-wide state objects start and reset to their initial values.
#include <gtest/gtest.h>

#include <cstring>

#include "match/match_api.h"
#include "match/match_records.h"
#include "preprocess/alg_image.h"
#include "preprocess/preproc_records.h"
#include "preprocess/preprocess_api.h"

namespace {

// Taken during static initialisation of this unit, before any test runs:
// the state objects must already hold their initial values then (they are
// constant-initialised, so no other unit's start-up can see them unset).
const u32 kLoadTargetMean = g_rawCalibration.targetMean;
const u32 kLoadStateThreshold = g_rawCalibration.stateThreshold;
const u32 kLoadAcceptBand = g_rawCalibration.acceptBand;
const u32 kLoadCoverThreshold = g_anomalyMap.coverThreshold;
const u32 kLoadMeanCoverage = g_anomalyMap.meanCoverage;
const u32 kLoadModelSelected = g_preprocApi.model.modelSelected;

int g_releasedSets = 0;

}  // namespace

// The matching API's reset releases the kept probe through FeatureSetRelease;
// this unit links no template code, so it counts the release here.
extern "C" u32 FeatureSetRelease(FeatureSet** holder) {
    if (holder == nullptr || *holder == nullptr) return ALG_ERR_NULL;
    ++g_releasedSets;
    delete *holder;
    *holder = nullptr;
    return ALG_OK;
}

namespace {

SelectedModel Model(u32 flagA, u32 flagB, u32 flagC, u32 rows, u32 cols, u32 type, u32 extra) {
    SelectedModel m{};
    m.flagA = flagA;
    m.flagB = flagB;
    m.flagC = flagC;
    m.rows = rows;
    m.cols = cols;
    m.typeCode = type;
    m.extra = extra;
    return m;
}

TEST(SensorConfigWord, EncodesModelRows) {
    struct Case {
        const char* what;
        SelectedModel model;
        u32 withExtra;
        u32 expected;
    };
    const Case cases[] = {
        {"row 0 (88 x 108, type 0)", Model(1, 0, 4, 88, 108, 0, 0), 1, 0x36160005u},
        {"row 12 (64 x 80, type 24)", Model(1, 0, 4, 64, 80, 24, 1), 1, 0x281008C5u},
        {"row 12, broken-pixel form", Model(1, 0, 4, 64, 80, 24, 1), 0, 0x281000C5u},
        {"row 3 (112 x 132, type 2)", Model(1, 0, 4, 112, 132, 2, 0), 1, 0x421C0015u},
        {"row 4 (60 x 128, type 1, no flagC)", Model(1, 0, 0, 60, 128, 1, 0), 1, 0x400F0009u},
        {"type 63 (68 x 118)", Model(1, 0, 0, 68, 118, 63, 0), 1, 0x3B1101F9u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScwFromModel(&c.model, c.withExtra), c.expected) << c.what;
    }
}

TEST(SensorConfigWord, OfTheSelectedModelCarriesTheExtraField) {
    PreprocApiStateReset();
    g_preprocApi.model = Model(1, 0, 4, 64, 80, 24, 1);
    g_preprocApi.model.modelSelected = 1;
    EXPECT_EQ(PreprocConfigWord(), 0x281008C5u);
    PreprocApiStateReset();
}

TEST(SensorConfigWord, DecodesEveryField) {
    struct Case {
        u32 word;
        u32 flagA, flagB, flagC, type, extra, rows, cols;
    };
    const Case cases[] = {
        {0x36160005u, 1, 0, 1, 0, 0, 88, 108},
        {0x281008C5u, 1, 0, 1, 24, 1, 64, 80},
        {0x3B1101F9u, 1, 0, 0, 63, 0, 68, 118},
        {0xFFFFFFFFu, 1, 1, 1, 63, 7, 511, 511},
        {0x00000600u, 0, 0, 0, 0, 0, 0, 0},  // bits 9-10 carry nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ScwFlagA(c.word), c.flagA);
        EXPECT_EQ(ScwFlagB(c.word), c.flagB);
        EXPECT_EQ(ScwFlagC(c.word), c.flagC);
        EXPECT_EQ(ScwType(c.word), c.type);
        EXPECT_EQ(ScwExtra(c.word), c.extra);
        EXPECT_EQ(ScwRows(c.word), c.rows);
        EXPECT_EQ(ScwCols(c.word), c.cols);
    }
}

TEST(FrameParams, FollowTheConfigurationWord) {
    FrameParams p{};
    FrameParamsFromWord(0x281008C5u, 2, 1, &p);
    EXPECT_EQ(p.cols, 80u);
    EXPECT_EQ(p.rows, 64u);
    EXPECT_EQ(p.pixels, 5120u);
    EXPECT_EQ(p.flagA, 1u);
    EXPECT_EQ(p.flagB, 0u);
    EXPECT_EQ(p.flagC, 1u);
    EXPECT_EQ(p.type, 24u);
    EXPECT_EQ(p.extra, 1u);
    EXPECT_EQ(p.mode, 2u);
    EXPECT_EQ(p.word, 1u);
}

// The template blob stores a keypoint as a position word followed by bytes
// 16..35 and 40..47 (or 16..39) of the record, little-endian.
TEST(FeaturePoint, BlobByteRangesHoldTheDescriptorWords) {
    FeaturePoint p{};
    p.bits[0] = 0x13121110u;
    p.bits[1] = 0x17161514u;
    p.bits[2] = 0x1B1A1918u;
    p.bits[3] = 0x1F1E1D1Cu;
    p.profileBits = 0x23222120u;
    p.profileBitsReversed = 0x27262524u;
    p.innerBits = 0x2B2A2928u;
    p.innerProfileBits = 0x2F2E2D2Cu;
    for (u8 i = 0; i < 8; ++i) p.mirror[i] = static_cast<u8>(0x30 + i);
    u8 raw[sizeof(FeaturePoint)];
    std::memcpy(raw, &p, sizeof raw);
    for (unsigned off = 16; off < 56; ++off) {
        EXPECT_EQ(raw[off], off) << "byte " << off;
    }
}

TEST(TransformQ8, IdentityIsSixWordsInRowOrder) {
    i32 words[6];
    static_assert(sizeof words == sizeof(TransformQ8));
    std::memcpy(words, &kTransformIdentity, sizeof words);
    const i32 expected[6] = {256, 0, 0, 0, 256, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
}

TEST(MatchParams, PairParamsKeepTheirOrder) {
    MatchParams m{};
    m.pairParamA = 23;
    m.pairParamB = 47;
    m.ratioNumerator = 40;
    m.ratioDenominator = 38;
    m.pairParamC = -1;
    m.pairParamD = 16;
    PairParams p = PairParamsOf(&m);
    EXPECT_EQ(p.firstLimit, 23);
    EXPECT_EQ(p.twoStageLimit, 47);
    EXPECT_EQ(p.ratioNumerator, 40);
    EXPECT_EQ(p.ratioDenominator, 38);
    EXPECT_EQ(p.rankLimit, -1);
    EXPECT_EQ(p.innerLimit, 16);
}

TEST(CalidataBlob, FieldsFollowEachOtherWithoutGaps) {
    // Offsets from the field sizes alone, independent of the record.
    struct Field {
        u32 offset;
        u32 size;
    };
    const Field fields[] = {
        {CALIDATA_OFF_GAIN_CRC, 8},
        {CALIDATA_OFF_BASE_CRC, 8},
        {CALIDATA_OFF_GAIN, 2 * ALG_MAX_PIXELS},
        {CALIDATA_OFF_BASE, 2 * ALG_MAX_PIXELS},
        {CALIDATA_OFF_TABLE_A, PREPROC_CARRIED_TABLE_A_SIZE},
        {CALIDATA_OFF_TABLE_B, PREPROC_CARRIED_TABLE_B_SIZE},
        {CALIDATA_OFF_CAL_STATE, 8},
        {CALIDATA_OFF_ANOMALY, ANOMALY_RECORD_SIZE},
        {CALIDATA_OFF_TAIL, 4},
        {CALIDATA_OFF_VERSION, CALIDATA_VERSION_FIELD},
    };
    u32 next = 0;
    for (const Field& f : fields) {
        EXPECT_EQ(f.offset, next);
        next = f.offset + f.size;
    }
    EXPECT_EQ(next + 4, CALIDATA_SIZE);  // four bytes at the end are not written
}

TEST(StateObjects, HoldTheirInitialValuesAtLoad) {
    EXPECT_EQ(kLoadTargetMean, 2000u);
    EXPECT_EQ(kLoadStateThreshold, 30u);
    EXPECT_EQ(kLoadAcceptBand, 1600u);
    EXPECT_EQ(kLoadCoverThreshold, 60u);
    EXPECT_EQ(kLoadMeanCoverage, 60u);
    EXPECT_EQ(kLoadModelSelected, 0u);
}

template <typename T>
bool AllZero(const T& object) {
    const u8* p = reinterpret_cast<const u8*>(&object);
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

TEST(StateObjects, PreprocStateResetRestoresEveryObject) {
    g_preprocApi.model.modelSelected = 1;
    g_preprocApi.state.gainPlane[ALG_MAX_PIXELS - 1] = 8192;
    g_preprocApi.carriedTableB[7] = 1;
    g_preprocPipeline.carriedLevel = 9;
    g_baseRefresh.previousImage[3] = 200;
    g_rawCalibration.targetMean = 10800;
    g_rawCalibration.gainMap[0] = 8192;
    g_rawCalibration.targetLevel = 77;
    g_anomalyMap.coverThreshold = 85;
    g_anomalyMap.sensitivity[5] = -4;
    g_anomalyMap.loaded = 1;
    g_maskHistory.historyCount = 3;
    g_maskHistory.map[2][100] = 2;

    PreprocStateReset();

    EXPECT_TRUE(AllZero(g_preprocApi));
    EXPECT_TRUE(AllZero(g_preprocPipeline));
    EXPECT_TRUE(AllZero(g_baseRefresh));
    EXPECT_TRUE(AllZero(g_maskHistory));
    RawCalibrationState cal = g_rawCalibration;  // copy: compare the rest as zero
    EXPECT_EQ(cal.targetMean, 2000u);
    EXPECT_EQ(cal.stateThreshold, 30u);
    EXPECT_EQ(cal.acceptBand, 1600u);
    cal.targetMean = cal.stateThreshold = cal.acceptBand = 0;
    EXPECT_TRUE(AllZero(cal));
    AnomalyMapState map = g_anomalyMap;
    EXPECT_EQ(map.coverThreshold, 60u);
    EXPECT_EQ(map.meanCoverage, 60u);
    map.coverThreshold = map.meanCoverage = 0;
    EXPECT_TRUE(AllZero(map));
}

TEST(StateObjects, MatchStateResetReleasesTheProbeAndClearsTheHistory) {
    g_releasedSets = 0;
    g_matchApi.probe = new FeatureSet{};
    g_matchApi.lastMatched = reinterpret_cast<AlgTemplate*>(&g_matchApi);
    g_matchApi.lastResult.matchedSlot = 4;
    g_conditionStep.counterA = 3;
    g_keypointScratch.taken[19599] = 1;
    g_keypointScratch.fallbackCount = 12;
    g_matchDriver.conditionCounter = 11;
    g_maskHistory.historyCount = 2;

    MatchStateReset();

    EXPECT_EQ(g_releasedSets, 1);
    EXPECT_TRUE(AllZero(g_matchApi));
    EXPECT_TRUE(AllZero(g_conditionStep));
    EXPECT_TRUE(AllZero(g_keypointScratch));
    EXPECT_TRUE(AllZero(g_matchDriver));
    EXPECT_TRUE(AllZero(g_maskHistory));

    MatchStateReset();  // nothing kept: nothing released
    EXPECT_EQ(g_releasedSets, 1);
}

}  // namespace
