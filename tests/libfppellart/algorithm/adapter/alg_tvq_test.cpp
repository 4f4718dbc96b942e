// The tvq adapters towards the algorithm: the preprocessing of one frame
// (its copies, its warnings and errors, its bounds), the calibration
// wrappers, and the engine's call-throughs to the algorithm adapter's tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algorithm/AlgModuleUnify.h"
#include "algorithm/EngineTvq.h"
#include "common/wq_mem.h"
#include "fake_alg.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<u8>;

// ---- PreProcessorUnify -------------------------------------------------------------------

class Preprocess : public ::testing::Test {
protected:
    // A raw frame has two bytes per pixel, 80 * 64 * 2 = 10240 in all. The step of 13 is odd, so
    // the pattern runs through all 256 byte values before it repeats, and a shifted or shortened
    // copy would show.
    void SetUp() override {
        fakealg::Reset();
        pixels_.resize(kCols * kRows * 2);
        for (size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<u8>(i * 13);
        raw_.data = pixels_.data();
        raw_.width = kCols;
        raw_.height = kRows;
        raw_.format = ALG_FORMAT_RAW16;
        raw_.byteCount = static_cast<u32>(pixels_.size());
        raw_.frameCount = 1;
        raw_.sensorId = 0xABCDEF;
    }

    // The output is filled with 0xEE first, so a test can tell bytes the adapter copied from bytes
    // it left alone. The raw image, the word, the record and the quality result come from the
    // fixture and can be changed before the call.
    u32 Run(u32 outLength, Bytes* out, u8 aux = 7, u8 flag = 1) {
        out->assign(outLength, 0xEE);
        return PreProcessorUnify(&raw_, &word_, nullptr, record_.bytes, out->data(), outLength, &qc_, aux, flag);
    }

    static constexpr u16 kCols = 80;
    static constexpr u16 kRows = 64;
    Bytes pixels_;
    AlgImage raw_{};
    u32 word_ = 0;
    ImageConditionRecord record_{};
    QualityCoverage qc_{};
};

// The adapter turns a 10240-byte raw frame into a core output of 5120 bytes, one per pixel, and
// that output then reaches the caller's buffer.
TEST_F(Preprocess, HandsTheCoreACopyAndAnImageOfHalfItsSize) {
    Bytes out;
    ASSERT_EQ(Run(kCols * kRows, &out, 7, 1), ALG_RC_OK);
    const fakealg::Seen& s = fakealg::seen();
    EXPECT_NE(s.preprocessRaw.data, pixels_.data()) << "a copy of the frame";
    // The recorded image structures only hold pointers, which may no longer be valid after the
    // call. The content is therefore compared through the bytes the fake saved while it ran.
    EXPECT_EQ(s.preprocessRawBytes, pixels_);
    EXPECT_EQ(s.preprocessRaw.format, ALG_FORMAT_RAW16);
    EXPECT_EQ(s.preprocessRaw.sensorId, 0xABCDEFu);
    EXPECT_EQ(s.preprocessOut.format, ALG_FORMAT_U8);
    EXPECT_EQ(s.preprocessOut.width, kCols);
    EXPECT_EQ(s.preprocessOut.height, kRows);
    EXPECT_EQ(s.preprocessOut.byteCount, kCols * kRows);
    EXPECT_EQ(s.preprocessOut.frameCount, 1);
    EXPECT_EQ(s.preprocessOut.sensorId, 0xABCDEFu);
    EXPECT_EQ(s.preprocessWord, &word_);
    EXPECT_EQ(s.preprocessRecord, record_.bytes);
    EXPECT_EQ(s.preprocessAux, 7);
    EXPECT_EQ(s.preprocessFlag, 1);
    EXPECT_EQ(out, Bytes(kCols * kRows, fakealg::kPreprocessedPixel));
    // These are the script's default quality and coverage, which the fake writes and which must
    // reach the caller unchanged.
    EXPECT_EQ(qc_.quality, 70u);
    EXPECT_EQ(qc_.coverage, 80u);
}

TEST_F(Preprocess, WarningsGiveTheImageErrorsDoNot) {
    struct Case {
        u32 core;
        u32 result;
        const char* log;
    };
    // Warnings are told from errors by single codes, not by ranges: 30001 still gives the image
    // while 30002 does not, and 10666 passes while 10683 fails. The log shows the core's code in
    // hexadecimal, so 50001 appears as 0xc351, while the caller only gets the adapter's own
    // result.
    const Case cases[] = {
        {0, ALG_RC_OK, nullptr},
        {50001, ALG_RC_OK, "preprocessor warning, ret = 0xc351"},
        {10666, ALG_RC_OK, "preprocessor warning, ret = 0x29aa"},
        {30001, ALG_RC_OK, "preprocessor warning, ret = 0x7531"},
        {10683, ALG_RC_ALGORITHM_ERROR, "preprocessor error, ret = 0x29bb"},
        {30002, ALG_RC_ALGORITHM_ERROR, "preprocessor error, ret = 0x7532"},
        {128, ALG_RC_ALGORITHM_ERROR, "preprocessor error, ret = 0x80"},
        {129, ALG_RC_ALGORITHM_ERROR, "preprocessor error, ret = 0x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.core);
        // Each case has its own capture, because the quality line is the same in every case and an
        // earlier one could otherwise satisfy a later check.
        LogCapture log;
        fakealg::script().preprocessResult = c.core;
        Bytes out;
        // The length of 100 is far below the 5120 bytes of the image: the caller's length decides
        // how much is copied.
        EXPECT_EQ(Run(100, &out), c.result);
        if (c.result == ALG_RC_OK) {
            EXPECT_EQ(out, Bytes(100, fakealg::kPreprocessedPixel));
        } else {
            EXPECT_EQ(out, Bytes(100, 0xEE)) << "nothing copied";
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
        // The quality line is expected after errors too; the fake fills in quality and coverage
        // before it returns its code.
        EXPECT_TRUE(log.Contains("quality = 70, coverage = 80"));
    }
}

TEST_F(Preprocess, RefusesWhatItCannotCopy) {
    // The buffer really has the extra byte, so the first refusal can only come from the length of
    // 5121 exceeding the 5120-byte image.
    Bytes out(kCols * kRows + 1);
    EXPECT_EQ(PreProcessorUnify(&raw_, &word_, nullptr, record_.bytes, out.data(), kCols * kRows + 1, &qc_, 0, 0),
              ALG_RC_NOT_READY)
        << "more than the 8-bit image";
    EXPECT_EQ(PreProcessorUnify(nullptr, &word_, nullptr, record_.bytes, out.data(), 10, &qc_, 0, 0),
              ALG_RC_NOT_READY);
    EXPECT_EQ(PreProcessorUnify(&raw_, &word_, nullptr, record_.bytes, nullptr, 10, &qc_, 0, 0), ALG_RC_NOT_READY);
    EXPECT_EQ(PreProcessorUnify(&raw_, &word_, nullptr, record_.bytes, out.data(), 10, nullptr, 0, 0),
              ALG_RC_NOT_READY);
    // This comes last because it spoils the fixture's image for any later call.
    raw_.data = nullptr;
    EXPECT_EQ(PreProcessorUnify(&raw_, &word_, nullptr, record_.bytes, out.data(), 10, &qc_, 0, 0),
              ALG_RC_NOT_READY);
    // SetUp cleared the record, and the fake would have stored the raw bytes on any call, so one
    // check covers every refusal above.
    EXPECT_TRUE(fakealg::seen().preprocessRawBytes.empty()) << "the core was never called";
}

// ---- calibration wrappers -------------------------------------------------------------------

TEST(Calibration, BaseIsBuiltFromACopyOfTheFrame) {
    fakealg::Reset();
    std::vector<u16> pixels(80 * 64);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u16>(i * 3);
    // The values 64 and 80 must arrive as height and width in that order. Comparing the pixels
    // alone would not reveal a swap, since both orders give 5120 pixels.
    CalibrationFrame frame{pixels.data(), 64, 80};
    fakealg::script().initResult = 0;
    EXPECT_EQ(PreprocessorInit(&frame), 0u);
    EXPECT_NE(fakealg::seen().initFrame.pixels, pixels.data());
    EXPECT_EQ(fakealg::seen().initFrame.width, 80u);
    EXPECT_EQ(fakealg::seen().initFrame.height, 64u);
    EXPECT_EQ(fakealg::seen().initPixels, pixels);
    // The core's failure code comes back as it is, unlike in the frame preprocessing, where errors
    // are mapped to one result.
    fakealg::script().initResult = 128;
    EXPECT_EQ(PreprocessorInit(&frame), 128u);
    EXPECT_EQ(PreprocessorInit(nullptr), ALG_RC_NOT_READY);
    CalibrationFrame empty{nullptr, 64, 80};
    EXPECT_EQ(PreprocessorInit(&empty), ALG_RC_NOT_READY);
}

TEST(Calibration, DataWrappers) {
    fakealg::Reset();
    u32 length = 0;
    EXPECT_EQ(PreprocessGetCalidataLen(&length), 0u);
    // The core returns the length as its function result; the wrapper stores it through the
    // pointer and returns a status instead.
    EXPECT_EQ(length, CALIDATA_SIZE);
    EXPECT_EQ(PreprocessGetCalidataLen(nullptr), ALG_RC_NOT_READY);

    Bytes blob(CALIDATA_SIZE);
    EXPECT_EQ(PreprocessSaveCalidata(blob.data(), CALIDATA_SIZE), 0u);
    // 0xCA is the fake's fill byte, which shows that the data went into the caller's own buffer.
    EXPECT_EQ(blob[0], 0xCA);
    // A short buffer is a failure, never calibration data to store.
    EXPECT_EQ(PreprocessSaveCalidata(blob.data(), CALIDATA_SIZE - 1), ALG_API_BAD_ARGUMENT);

    fakealg::script().loadResult = 128;
    EXPECT_EQ(PreprocessLoadCalidata(blob.data(), CALIDATA_SIZE), 128u);
    EXPECT_EQ(PreprocessInitCalidata(), 0u);
    EXPECT_EQ(fakealg::seen().initCalidataCalls, 1u);
    EXPECT_EQ(PreprocessorExit(), 0u);
    EXPECT_EQ(fakealg::seen().preprocExitCalls, 1u);
}

TEST(Calibration, ParameterSetUpSelectsTheModel) {
    fakealg::Reset();
    LogCapture log;
    EXPECT_EQ(PppParamInit(12), 0u);
    EXPECT_EQ(fakealg::seen().lastModel, 12u);
    // The argument is a model index and not the type code: the fake's table maps index 12 to code
    // 24, and the configuration word must carry the 24. The log line below still prints the index.
    EXPECT_EQ(ScwType(PreprocConfigWord()), 24u);
    EXPECT_TRUE(log.Contains("algorithm version:Sorvel_v_3.02.00.15")) << log.Text();
    EXPECT_TRUE(log.Contains("sensor type = 12"));
    // The table ends at index 12, so 13 is the first refused value, and the core's code is passed
    // on.
    EXPECT_EQ(PppParamInit(13), ALG_API_BAD_ARGUMENT);
}

// ---- the engine's call-throughs -------------------------------------------------------------

// A table that records each call and answers with a code of its own.
struct Calls {
    std::vector<std::string> names;
    // Only the latest call's pointer and value are kept, so a test has to check them before it
    // makes the next call.
    const void* pointer = nullptr;
    u64 value = 0;
};
// This is a global because the table holds plain function pointers; a lambda converted to one
// cannot capture anything.
Calls g_calls;

// The returned code is 0x1000 plus the number of calls so far: the first call gives 0x1001, the
// fifteenth 0x100F. A wrapper that returns the expected code has therefore made exactly one call
// and passed its result on.
u32 Note(const char* name, const void* pointer = nullptr, u64 value = 0) {
    g_calls.names.push_back(name);
    g_calls.pointer = pointer;
    g_calls.value = value;
    return 0x1000 + static_cast<u32>(g_calls.names.size());
}

const u8 kNode[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The entries are matched to the slots by position, so their order must follow the fields of
// AlgInterf. Slots with two numbers worth checking pack them into one value, the first in the
// upper 32 bits and the second in the lower.
const AlgInterf kRecording = {
    [] { return Note("Enrollstart"); },
    [] { return Note("EnrollFinish"); },
    [] { return Note("DiscardEnroll"); },
    [](u8* p, u8*, u32*) { return Note("MergeFeature", p); },
    [](const AlgSampleRecord* s) { return Note("FormatImage", s); },
    [] { return Note("updateEnrollstatus"); },
    [](const u8* n, u32 l) { return Note("CheckForDuplicate", n, l); },
    [](u8* o, u32 s, u8 k, const u8*, u64, u32*) { return Note("CommitTemplate", o, (u64{k} << 32) | s); },
    [](const u8* n, u32, u32*, u32 i, u32 c, u32*, u32*) { return Note("IdentifyFeatureSet", n, (u64{i} << 32) | c); },
    [] { return Note("ClearContext"); },
    [](u8 k, u8* n) { return Note("GetTemplateSize", n, k); },
    [](u8* p, u8*) { return Note("QueryProgress", p); },
    [](const u8* p, u32 s, const u8*, u32, u8** node, u32* size) {
        *node = static_cast<u8*>(galloc(sizeof(kNode)));
        memcpy(*node, kNode, sizeof(kNode));
        *size = sizeof(kNode);
        // The code from Note is dropped here, because the convert wrapper needs a successful slot
        // before it looks at the node and its size.
        Note("Convert2TemplateNode", p, s);
        return ALG_RC_OK;
    },
    [](const AlgSampleRecord* s) { return Note("SelfInspection", s); },
};
const AlgOps kRecordingOps = {
    [](const AlgConfig* c, u32 s, u64 o) { return Note("CreateContext", c, (u64{s} << 32) | o); },
    [] { return Note("FreeContext"); },
    &kRecording,
};

// The fixture swaps the global algorithm table for the recording one and puts the old one back
// afterwards. Without the restore, later tests in the same program would still reach the recording
// table.
class CallThrough : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_algorithm;
        g_algorithm = &kRecordingOps;
        // Clearing the record restarts the numbering, so each test's first call answers 0x1001.
        g_calls = Calls{};
    }
    void TearDown() override { g_algorithm = saved_; }
    const AlgOps* saved_ = nullptr;
};

// The expected codes rise by one per call, so the order of the lines matters: a call added in the
// middle shifts every code after it.
TEST_F(CallThrough, EachWrapperCallsItsSlotWithItsArguments) {
    LogCapture log;
    AlgConfig config{};
    u8 byte = 0;
    u32 word = 0;
    u8 out[8] = {};
    // The cast is only there to get a recognisable address. The recording slots compare the
    // pointer and never read a sample through it.
    const AlgSampleRecord* sample = reinterpret_cast<const AlgSampleRecord*>(kNode);
    EXPECT_EQ(AlgCreateContextInterface(&config, 168, 9), 0x1001u);
    EXPECT_EQ(g_calls.pointer, &config);
    // The size 168 lands in the upper half and 9 in the lower, which would show the two arguments
    // being exchanged.
    EXPECT_EQ(g_calls.value, (u64{168} << 32) | 9);
    EXPECT_EQ(AlgEnrollstartInterface(), 0x1002u);
    EXPECT_EQ(AlgEnrollFinishInterface(), 0x1003u);
    EXPECT_EQ(AlgDiscardEnrollInterface(), 0x1004u);
    EXPECT_EQ(AlgMergeFeatureInterface(&byte, &byte, &word), 0x1005u);
    EXPECT_EQ(g_calls.pointer, &byte);
    EXPECT_EQ(AlgFormatImageInterface(sample), 0x1006u);
    EXPECT_EQ(g_calls.pointer, sample);
    EXPECT_EQ(AlgUpdateEnrollstatusInterface(), 0x1007u);
    EXPECT_EQ(AlgCheckForDuplicateInterface(kNode, 8), 0x1008u);
    EXPECT_EQ(g_calls.value, 8u);
    EXPECT_EQ(AlgCommitTemplateInterface(out, 8, ALG_KIND_STUDY, nullptr, 0, nullptr), 0x1009u);
    EXPECT_EQ(g_calls.value, (u64{ALG_KIND_STUDY} << 32) | 8);
    EXPECT_EQ(AlgIdentifyFeatureSetInterface(kNode, 8, &word, 2, 3, &word, nullptr), 0x100Au);
    EXPECT_EQ(g_calls.value, (u64{2} << 32) | 3);
    EXPECT_EQ(AlgClearContextInterface(), 0x100Bu);
    EXPECT_EQ(AlgGetTemplateSizeInterface(ALG_KIND_ENROL, &byte), 0x100Cu);
    EXPECT_EQ(g_calls.value, ALG_KIND_ENROL);
    EXPECT_EQ(AlgQueryProgressInterface(&byte, &byte), 0x100Du);
    EXPECT_EQ(AlgSelfInspectionInterface(sample), 0x100Eu);
    EXPECT_EQ(AlgFreeContextInterface(), 0x100Fu);
    // The tables have 16 slots together; the remaining one, the template conversion, has a
    // different result convention and its own test below.
    EXPECT_EQ(g_calls.names.size(), 15u);
    EXPECT_TRUE(log.Contains("AlgMergeFeatureInterface")) << "the wrapper's own enter and exit";
}

// The node goes into the caller's buffer only when that is the node's size.
TEST_F(CallThrough, ConvertCopiesANodeOfTheCallersSize) {
    // The ninth byte is a guard behind the 8-byte node.
    u8 out[9];
    memset(out, 0xEE, sizeof(out));
    // Nine bytes would hold the node, yet the call gives 0 and writes nothing, because the sizes
    // must be equal. Here 1 means the node was copied and 0 that it was not.
    EXPECT_EQ(AlgConvert2TemplateNodeInterface(kNode, 4, nullptr, 0, out, 9), 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(AlgConvert2TemplateNodeInterface(kNode, 4, nullptr, 0, out, 8), 1u);
    EXPECT_EQ(memcmp(out, kNode, 8), 0);
    EXPECT_EQ(out[8], 0xEE);
    EXPECT_EQ(AlgConvert2TemplateNodeInterface(kNode, 4, nullptr, 0, nullptr, 8), 0u);
}

// Two levels can be absent: the whole table, or a table whose slots and inner interface are null.
// The wrappers must answer with the not-ready code in both cases, while the conversion keeps to
// its 0.
TEST_F(CallThrough, WithoutATableNothingIsCalled) {
    g_algorithm = nullptr;
    u8 out[8];
    EXPECT_EQ(AlgEnrollstartInterface(), ALG_RC_NOT_READY);
    EXPECT_EQ(AlgFreeContextInterface(), ALG_RC_NOT_READY);
    EXPECT_EQ(AlgConvert2TemplateNodeInterface(kNode, 4, nullptr, 0, out, 8), 0u);
    const AlgOps noInterf = {nullptr, nullptr, nullptr};
    g_algorithm = &noInterf;
    EXPECT_EQ(AlgCreateContextInterface(nullptr, 0, 0), ALG_RC_NOT_READY);
    EXPECT_EQ(AlgQueryProgressInterface(nullptr, nullptr), ALG_RC_NOT_READY);
    EXPECT_TRUE(g_calls.names.empty());
}

}  // namespace
