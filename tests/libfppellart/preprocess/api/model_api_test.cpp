// The preprocessing entry layer: the model table and the configuration word
// of each chip type, and the argument, size and state rules of the entry
// points (what they refuse, and what a refusal leaves as it was).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "preprocess/preprocess_api.h"
#include "synth_finger.h"

namespace {

// Drives the preprocessing entry points through the one global g_preprocApi and checks both the
// status they return and what they leave in it. The calls build on one another: selectModel fills
// the model and with it the configuration word, preprocInit turns a frame of that model's size
// into a base and sets the calibrated flag, and preprocessor answers ALG_API_NOT_READY until both
// are there. Refusals are tested by planting marker values and checking that they survive. Because
// the state is global, the fixture resets it before and after each test, so no test inherits a
// model or a base.
class PreprocApi : public ::testing::Test {
protected:
    void SetUp() override { PreprocStateReset(); }
    void TearDown() override { PreprocStateReset(); }
};

// The rows of kRows are brace-initialised by position, so the order of these fields is part of the
// table: moving one silently shifts the values of every row.
struct Row {
    u32 flagA, flagB, flagC, modelParam, rows, cols, type;
};

// The model table as the sensor models define it, by chip type.
const Row kRows[MODEL_ROW_COUNT] = {
    {1, 0, 4, 800, 88, 108, 0},  {1, 0, 4, 800, 64, 176, 6},  {1, 0, 4, 800, 54, 176, 7},
    {1, 0, 4, 400, 112, 132, 2}, {1, 0, 0, 600, 60, 128, 1},  {1, 0, 0, 600, 88, 108, 8},
    {1, 0, 0, 600, 64, 176, 4},  {1, 0, 0, 600, 68, 118, 63}, {1, 0, 0, 300, 96, 96, 62},
    {1, 0, 0, 800, 88, 108, 0},  {1, 0, 4, 800, 64, 80, 10},  {1, 0, 4, 800, 88, 108, 0},
    {1, 0, 4, 600, 64, 80, 24},
};

// The word from its field layout, written out here.
u32 ExpectedWord(const Row& r, u32 extra) {
    // The shifts bind tighter than the ors, so no brackets are needed. For index 12 (64 x 80, type
    // 24, extra 1) the parts are 80 << 23 = 0x28000000, 64 << 14 = 0x100000, 1 << 11 = 0x800, 24
    // << 3 = 0xC0 and the flags 5, together 0x281008C5. A flagC of 4 becomes the single bit 2, and
    // type 63 fills bits 3 to 8.
    return r.flagA | r.flagB << 1 | (r.flagC == 4 ? 4u : 0u) | r.type << 3 | extra << 11 | r.rows << 14 | r.cols << 23;
}

TEST_F(PreprocApi, EveryChipTypeSelectsItsModel) {
    for (u32 index = 0; index < MODEL_ROW_COUNT; ++index) {
        SCOPED_TRACE(index);
        // The extra field outlives a change of model, so each index has to start from a reset
        // state to show what its own selection sets.
        PreprocStateReset();
        ASSERT_EQ(selectModel(index), ALG_API_OK);
        const SelectedModel& m = g_preprocApi.model;
        const Row& r = kRows[index];
        EXPECT_EQ(m.flagA, r.flagA);
        EXPECT_EQ(m.flagB, r.flagB);
        EXPECT_EQ(m.flagC, r.flagC);
        EXPECT_EQ(m.modelParam, r.modelParam);
        EXPECT_EQ(m.rows, r.rows);
        EXPECT_EQ(m.cols, r.cols);
        EXPECT_EQ(m.typeCode, r.type);
        EXPECT_EQ(m.modelSelected, 1u);
        EXPECT_EQ(m.calibrated, 0u);
        // The extra field is no part of a table row; index 12 is the one selection that raises it
        // from a reset state.
        const u32 extra = index == 12 ? 1 : 0;
        EXPECT_EQ(m.extra, extra);
        EXPECT_EQ(PreprocConfigWord(), ExpectedWord(r, extra));
    }
}

TEST_F(PreprocApi, ConfigurationWordsOfNamedModels) {
    ASSERT_EQ(selectModel(0), ALG_API_OK);
    EXPECT_EQ(PreprocConfigWord(), 0x36160005u);  // cols 108, rows 88, type 0, flagC, flagA
    // Selected on top of model 0 without a reset: the word has to follow the new model entirely,
    // with no bits of 88 x 108 left in it.
    ASSERT_EQ(selectModel(12), ALG_API_OK);
    const u32 w = PreprocConfigWord();
    EXPECT_EQ(ScwType(w), 24u);
    EXPECT_EQ(ScwRows(w), 64u);
    EXPECT_EQ(ScwCols(w), 80u);
    // The accessor gives the bit, 1, and not the 4 that the model holds in flagC.
    EXPECT_EQ(ScwFlagC(w), 1u);
    EXPECT_EQ(ScwExtra(w), 1u);
    EXPECT_EQ(w & 0x600u, 0u);  // bits 9-10 stay clear
}

TEST_F(PreprocApi, AnIndexPastTheTableKeepsThePreviousModel) {
    ASSERT_EQ(selectModel(2), ALG_API_OK);
    // A copy by value, since a reference would follow any change and the comparison below could
    // not fail.
    const SelectedModel before = g_preprocApi.model;
    EXPECT_EQ(selectModel(13), ALG_API_BAD_ARGUMENT);
    // The largest index is -1 when read as signed, so a signed bounds test would let it through.
    EXPECT_EQ(selectModel(0xFFFFFFFFu), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(std::memcmp(&g_preprocApi.model, &before, sizeof before), 0);
}

TEST_F(PreprocApi, TheExtraFieldStaysOnceSet) {
    ASSERT_EQ(selectModel(12), ALG_API_OK);
    // Selected from a reset state, model 10 has an extra field of 0; the 1 expected below can
    // therefore only come from the earlier selection of model 12.
    ASSERT_EQ(selectModel(10), ALG_API_OK);
    EXPECT_EQ(ScwExtra(PreprocConfigWord()), 1u);
}

// A base frame of the selected model from a synthetic sensor.
std::vector<u16> BaseFrame(u32 rows, u32 cols, uint64_t seed = 3) {
    // The sensor lives only for this call; the frame is returned by value and stays valid. The
    // size goes in as rows, then columns.
    synthfinger::SensorOptions o;
    o.size = {static_cast<int>(rows), static_cast<int>(cols)};
    o.seed = seed;
    synthfinger::Sensor sensor(o);
    return sensor.BaseFrame();
}

TEST_F(PreprocApi, InitBuildsTheBaseFromTheFrame) {
    ASSERT_EQ(selectModel(0), ALG_API_OK);
    std::vector<u16> frame = BaseFrame(88, 108);
    CalibrationFrame cf{frame.data(), 88, 108};
    ASSERT_EQ(preprocInit(&cf), ALG_API_OK);
    EXPECT_EQ(g_preprocApi.model.calibrated, 1u);
    // The interior of the base is the frame (a sanitiser may repair edges).
    for (u32 y = 2; y + 2 < 88; ++y) {
        // The loops cover rows 2 to 85 and columns 2 to 105, leaving out a border two pixels wide.
        // Equality with the frame holds because type 0 adds no offset to its base.
        for (u32 x = 2; x + 2 < 108; ++x) {
            ASSERT_EQ(g_preprocApi.state.basePlane[y * 108 + x], frame[y * 108 + x]) << y << "," << x;
        }
    }
}

TEST_F(PreprocApi, InitSaysWhenTheFrameIsNoBase) {
    // Type 62: a frame with more than four uneven rows is refused as a base.
    ASSERT_EQ(selectModel(8), ALG_API_OK);
    std::vector<u16> frame = BaseFrame(96, 96);
    // Rows 10 to 14 are the five uneven ones: 1800 and 3400 in turn average 2600, and every pixel
    // of the row lies 800 from that mean.
    for (u32 y = 10; y < 15; ++y) {
        for (u32 x = 0; x < 96; ++x) frame[y * 96 + x] = static_cast<u16>(x % 2 == 0 ? 1800 : 3400);
    }
    CalibrationFrame cf{frame.data(), 96, 96};
    EXPECT_EQ(preprocInit(&cf), ALG_API_NOT_READY);
    EXPECT_EQ(g_preprocApi.model.calibrated, 0u);
    // One row fewer is still a base.
    frame = BaseFrame(96, 96);
    for (u32 y = 10; y < 14; ++y) {
        for (u32 x = 0; x < 96; ++x) frame[y * 96 + x] = static_cast<u16>(x % 2 == 0 ? 1800 : 3400);
    }
    // The assignment above gave the vector a new buffer, so the pointer taken earlier must be
    // renewed before the frame is used again. The model is still selected after the refusal and
    // need not be chosen anew.
    cf.pixels = frame.data();
    EXPECT_EQ(preprocInit(&cf), ALG_API_OK);
    EXPECT_EQ(g_preprocApi.model.calibrated, 1u);
}

TEST_F(PreprocApi, InitRefusals) {
    std::vector<u16> frame = BaseFrame(88, 108);
    CalibrationFrame good{frame.data(), 88, 108};
    // With neither a frame nor a model, the missing frame decides the answer: the argument is
    // checked ahead of the state.
    EXPECT_EQ(preprocInit(nullptr), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(preprocInit(&good), ALG_API_NOT_READY);  // no model

    ASSERT_EQ(selectModel(0), ALG_API_OK);
    ASSERT_EQ(preprocInit(&good), ALG_API_OK);
    // The whole plane is copied, not just the 88 x 108 pixels in use, so a stray write past the
    // model's size would show as well.
    const std::vector<u16> base(g_preprocApi.state.basePlane, g_preprocApi.state.basePlane + ALG_MAX_PIXELS);

    // A frame that cannot be used leaves the layer uncalibrated (its base is
    // kept but no longer trusted), and nothing else changes.
    struct Case {
        const char* what;
        CalibrationFrame frame;
        u32 result;
    };
    std::vector<u16> big(ALG_MAX_PIXELS, 2000);
    // Zero sizes and missing pixels have a status of their own, apart from wrong sizes. In the
    // last case 0x10000 x 0x10000 is 2^32, which is 0 in 32 bits; the expected
    // ALG_API_BAD_ARGUMENT shows that it must not be taken for an empty frame.
    const Case cases[] = {
        {"no pixels", {nullptr, 88, 108}, ALG_API_NO_PIXELS},
        {"zero height", {frame.data(), 0, 108}, ALG_API_NO_PIXELS},
        {"one row short", {frame.data(), 87, 108}, ALG_API_BAD_ARGUMENT},
        {"larger than the model", {big.data(), 140, 140}, ALG_API_BAD_ARGUMENT},
        {"size wraps 32 bits", {big.data(), 0x10000, 0x10000}, ALG_API_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refusal clears the flag, so it is raised again here; otherwise the check for 0
        // would pass on what the previous case left.
        g_preprocApi.model.calibrated = 1;
        CalibrationFrame f = c.frame;
        EXPECT_EQ(preprocInit(&f), c.result);
        EXPECT_EQ(g_preprocApi.model.calibrated, 0u);
        EXPECT_TRUE(std::equal(base.begin(), base.end(), g_preprocApi.state.basePlane));
    }
}

AlgImage RawImage(std::vector<u16>& pixels, u32 rows, u32 cols) {
    AlgImage a{};
    // The image borrows the vector's pixels and owns nothing: the vector must outlive it and must
    // not be resized. The byte count is two per pixel, so 88 x 108 gives 19008.
    a.data = reinterpret_cast<u8*>(pixels.data());
    a.width = static_cast<u16>(cols);
    a.height = static_cast<u16>(rows);
    a.format = ALG_FORMAT_RAW16;
    a.byteCount = static_cast<u32>(pixels.size() * 2);
    a.frameCount = 1;
    return a;
}

// A raw frame and an output image of the selected model.
struct Images {
    // The order of the members matters: out takes its size from raw, which must be built first.
    // The two image records point into these vectors, so a copy of an Images would still refer to
    // the pixels of the original.
    std::vector<u16> raw;
    std::vector<u8> out;
    AlgImage rawImage{};
    AlgImage outImage{};
    Images(u32 rows, u32 cols) : raw(static_cast<size_t>(rows) * cols, 2000), out(raw.size(), 0x5A) {
        rawImage = RawImage(raw, rows, cols);
        outImage.data = out.data();
        outImage.width = static_cast<u16>(cols);
        outImage.height = static_cast<u16>(rows);
        outImage.format = ALG_FORMAT_U8;
        outImage.byteCount = static_cast<u32>(out.size());
    }
};

TEST_F(PreprocApi, PreprocessorChecksItsArgumentsFirst) {
    Images im(88, 108);
    QualityCoverage qc{};
    EXPECT_EQ(preprocessor(&im.rawImage, nullptr, nullptr, &im.outImage, &qc, 0, 0), ALG_API_NOT_READY);  // no model
    ASSERT_EQ(selectModel(0), ALG_API_OK);
    EXPECT_EQ(preprocessor(&im.rawImage, nullptr, nullptr, &im.outImage, &qc, 0, 0), ALG_API_NOT_READY);  // no base
    // Raising the flag by hand is enough to get past the state checks. No base exists, which does
    // no harm because every call below has to be refused before it needs one.
    g_preprocApi.model.calibrated = 1;
    g_preprocApi.state.modeWord = 7;

    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer. It stays null where the
        // fault is a missing argument, which cannot be expressed by changing an Images.
        void (*spoil)(Images&);
        bool nullQc;
    };
    const Case cases[] = {
        {"no raw image", nullptr, false},
        {"no output image", nullptr, false},
        {"no quality record", nullptr, true},
        {"no raw pixels", [](Images& i) { i.rawImage.data = nullptr; }, false},
        {"raw one pixel short", [](Images& i) { i.rawImage.byteCount -= 2; }, false},
        {"raw one pixel long", [](Images& i) { i.rawImage.byteCount += 2; }, false},
        {"raw odd byte count", [](Images& i) { i.rawImage.byteCount -= 1; }, false},
        {"output larger than the frame", [](Images& i) { i.outImage.byteCount += 1; }, false},
        {"no output pixels", [](Images& i) { i.outImage.data = nullptr; }, false},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that neither a spoiled field nor a changed output pixel
        // carries over to the next one.
        Images i(88, 108);
        if (c.spoil != nullptr) c.spoil(i);
        // The first two cases are recognised by their position in the table, so new cases must be
        // added after them.
        AlgImage* raw = n == 0 ? nullptr : &i.rawImage;
        AlgImage* out = n == 1 ? nullptr : &i.outImage;
        EXPECT_EQ(preprocessor(raw, nullptr, nullptr, out, c.nullQc ? nullptr : &qc, 0, 1), ALG_API_BAD_ARGUMENT);
        EXPECT_EQ(g_preprocApi.state.modeWord, 7u);  // nothing was run
        EXPECT_EQ(i.out, std::vector<u8>(i.out.size(), 0x5A));
    }
}

TEST_F(PreprocApi, PreprocessorNeverHandsOutAnImageItDidNotMake) {
    ASSERT_EQ(selectModel(0), ALG_API_OK);
    std::vector<u16> base = BaseFrame(88, 108);
    CalibrationFrame cf{base.data(), 88, 108};
    ASSERT_EQ(preprocInit(&cf), ALG_API_OK);
    Images im(88, 108);
    // Nonzero scores to start with, so that the zeros expected after a failure must have been
    // written by the call.
    QualityCoverage qc{55, 66};
    // The raw frame is a flat 2000 and not a finger, so the test does not settle which status
    // comes back and instead checks what must hold for either.
    const u32 status = preprocessor(&im.rawImage, nullptr, nullptr, &im.outImage, &qc, 0, 1);
    // Whatever the pipeline answered, a success comes with an image (and its
    // scores), anything else leaves no stale pixels claimed as the frame.
    if (status == ALG_API_OK) {
        EXPECT_NE(im.out, std::vector<u8>(im.out.size(), 0x5A));
    } else {
        EXPECT_EQ(qc.quality, 0u);
        EXPECT_EQ(qc.coverage, 0u);
    }
    // Holds on both paths: the image record carries the same scores as the quality record, cut to
    // 8 bits.
    EXPECT_EQ(im.outImage.quality, static_cast<u8>(qc.quality));
    EXPECT_EQ(im.outImage.coverage, static_cast<u8>(qc.coverage));
}

TEST_F(PreprocApi, BrokenPixelCountRefusals) {
    std::vector<u16> pa(64 * 80, 1000);
    std::vector<u16> pb(64 * 80, 2000);
    std::vector<u8> mask(64 * 80, 0);
    // A marker value: every call in this test is refused, and the count must still be 77 after the
    // last of them.
    u32 count = 77;
    AlgImage a = RawImage(pa, 64, 80);
    AlgImage b = RawImage(pb, 64, 80);
    EXPECT_EQ(getBrokenPixelNum(&a, &b, &count, mask.data()), ALG_API_NOT_READY);  // no model
    ASSERT_EQ(selectModel(12), ALG_API_OK);

    struct Case {
        const char* what;
        void (*spoil)(AlgImage& a, AlgImage& b);
    };
    // Model 12 takes 64 x 80 pixels, or 10240 bytes. The last case claims 88 x 108 x 2 = 19008
    // bytes, a correct size for a different model.
    const Case cases[] = {
        {"frame A format", [](AlgImage& x, AlgImage&) { x.format = ALG_FORMAT_U8; }},
        {"frame B format", [](AlgImage&, AlgImage& y) { y.format = 0; }},
        {"frame A no frames", [](AlgImage& x, AlgImage&) { x.frameCount = 0; }},
        {"frame B no frames", [](AlgImage&, AlgImage& y) { y.frameCount = 0; }},
        {"frame A no pixels", [](AlgImage& x, AlgImage&) { x.data = nullptr; }},
        {"frame B no pixels", [](AlgImage&, AlgImage& y) { y.data = nullptr; }},
        {"frame A short", [](AlgImage& x, AlgImage&) { x.byteCount -= 2; }},
        {"frame B of another model", [](AlgImage&, AlgImage& y) { y.byteCount = 88 * 108 * 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies of the image records alone; the pixels stay shared with a and b. Each case thus
        // has one fault, and the originals remain valid for the calls after the loop.
        AlgImage x = a;
        AlgImage y = b;
        c.spoil(x, y);
        EXPECT_EQ(getBrokenPixelNum(&x, &y, &count, mask.data()), ALG_API_BAD_ARGUMENT);
    }
    EXPECT_EQ(getBrokenPixelNum(nullptr, &b, &count, mask.data()), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(getBrokenPixelNum(&a, nullptr, &count, mask.data()), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(getBrokenPixelNum(&a, &b, nullptr, mask.data()), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(mask, std::vector<u8>(mask.size(), 0));
}

TEST_F(PreprocApi, ExitClearsTheStateButKeepsModelAndTables) {
    ASSERT_EQ(selectModel(10), ALG_API_OK);
    std::vector<u8> tableA(PREPROC_CARRIED_TABLE_A_SIZE);
    std::vector<u8> tableB(PREPROC_CARRIED_TABLE_B_SIZE);
    // The two tables get different patterns, starting 1, 8, 15 and 2, 5, 8, so a swap of the two
    // shows as surely as a loss. Both the set and the get call take table B first.
    for (size_t i = 0; i < tableA.size(); ++i) tableA[i] = static_cast<u8>(i * 7 + 1);
    for (size_t i = 0; i < tableB.size(); ++i) tableB[i] = static_cast<u8>(i * 3 + 2);
    ASSERT_EQ(preprocSetTables(tableB.data(), tableA.data()), ALG_API_OK);
    ASSERT_EQ(preprocSetCalibrated(1), ALG_API_OK);
    // Nonzero values in separate parts of the state, so that the all-zero check after the exit has
    // something to find if a part is missed.
    g_preprocApi.state.calState = 12;
    g_preprocApi.state.gainPlane[5] = 8000;
    g_preprocApi.state.anomaly.version = ANOMALY_RECORD_VERSION;
    g_preprocApi.state.tailWord = 9;
    const SelectedModel model = g_preprocApi.model;

    EXPECT_EQ(preprocExit(), ALG_API_OK);
    EXPECT_EQ(g_preprocApi.model.calibrated, 0u);
    // The exit may change one field of the model, the calibrated flag; every other byte has to
    // match the copy taken before.
    SelectedModel expected = model;
    expected.calibrated = 0;
    EXPECT_EQ(std::memcmp(&g_preprocApi.model, &expected, sizeof expected), 0);
    const u8* s = reinterpret_cast<const u8*>(&g_preprocApi.state);
    EXPECT_TRUE(std::all_of(s, s + sizeof(PreprocState), [](u8 v) { return v == 0; }));
    std::vector<u8> outA(tableA.size());
    std::vector<u8> outB(tableB.size());
    ASSERT_EQ(preprocGetTables(outB.data(), outA.data()), ALG_API_OK);
    EXPECT_EQ(outA, tableA);
    EXPECT_EQ(outB, tableB);
}

TEST_F(PreprocApi, GetStateHandsOutTheOneState) {
    void* state = nullptr;
    u32 size = 0;
    // A missing output pointer is answered here with ALG_API_NOT_READY, unlike the other entry
    // points, which answer null arguments with ALG_API_BAD_ARGUMENT.
    EXPECT_EQ(preprocGetState(nullptr, &size), ALG_API_NOT_READY);
    EXPECT_EQ(preprocGetState(&state, nullptr), ALG_API_NOT_READY);
    ASSERT_EQ(preprocGetState(&state, &size), ALG_API_OK);
    // The caller gets the address of the live state and no copy, so writes through it change what
    // the later calls work on.
    EXPECT_EQ(state, &g_preprocApi.state);
    EXPECT_EQ(size, sizeof(PreprocState));
}

}  // namespace
