// The HV-series capture logic in process, over the scripted chip: which of
// two frames completes a request and what travels with it, the area checks,
// the base update with the transmitter on and off, the finger-down
// decisions, a reverse event of a foreign size, the finger-up area checks.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "algorithm/AlgModuleUnify.h"
#include "fake_alg.h"
#include "log_capture.h"
#include "logic/logic_hvseries.h"
#include "logic/logic_request.h"
#include "logic_test_chip.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/base_file.h"
#include "sensor/fp_impl.h"

// Preprocessing per frame: while frames are scripted, each call answers for
// the frame whose first byte it sees; else the scripted stand-in answers.
struct FrameAnswer {
    u8 firstByte;
    u32 result;
    u8 quality;
    u8 coverage;
    u32 word;
    u8 conditionFill;
    u8 imageFill;
};
namespace {
std::vector<FrameAnswer> g_answers;
}  // namespace
extern "C" u32 __real_PreProcessorUnify(const AlgImage* raw, u32* calibration, void* base, u8* condition, u8* out,
                                        u32 outLength, QualityCoverage* qc, u8 aux, u8 flag);
extern "C" u32 __wrap_PreProcessorUnify(const AlgImage* raw, u32* calibration, void* base, u8* condition, u8* out,
                                        u32 outLength, QualityCoverage* qc, u8 aux, u8 flag) {
    for (const FrameAnswer& a : g_answers) {
        if (raw->data[0] != a.firstByte) continue;
        *calibration = a.word;
        memset(condition, a.conditionFill, IMAGE_CONDITION_RECORD_SIZE);
        memset(out, a.imageFill, outLength);
        qc->quality = a.quality;
        qc->coverage = a.coverage;
        return a.result;
    }
    return __real_PreProcessorUnify(raw, calibration, base, condition, out, outLength, qc, aux, flag);
}

namespace {

using logictest::Bytes;
using logictest::kFdtBaseSize;
using logictest::kImageBytes;
using logictest::S;

// Little-endian u16 samples: raw readings (below 512) or bases (a level
// in both bytes).
Bytes Samples(std::initializer_list<u16> values) {
    Bytes b;
    for (u16 v : values) {
        b.push_back(static_cast<u8>(v & 0xFF));
        b.push_back(static_cast<u8>(v >> 8));
    }
    return b;
}
Bytes Flat(u16 v) { return Samples({v, v, v, v}); }
u16 Word(const u8* p, u32 i) { return static_cast<u16>(p[2 * i] | (p[2 * i + 1] << 8)); }

class HvLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        logictest::Reset();
        fakealg::Reset();
        g_answers.clear();
        char tmpl[] = "/tmp/fp-logic-hv.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(SetBaseFilePath((dir_ + "/pellart.dat").c_str()), 1u);
        lc_ = std::make_unique<logictest::Context>(&g_sorvelHvSeriesLogic);
        ASSERT_NE(lc_->ctx, nullptr);
        c_ = lc_->ctx;
        hv_ = reinterpret_cast<SorvelHvLogicContext*>(c_);
    }
    void TearDown() override {
        g_answers.clear();
        lc_.reset();
        (void)DeleteBaseFile();
        rmdir(dir_.c_str());
    }
    // Bases read from an empty sensor: valid bases and image base.
    void ValidBases() {
        S().manual = Flat(0x0080);
        ASSERT_EQ(SorvelHvUpdateAllBase(c_), 1u);
        ASSERT_EQ(c_->isBaseValid, 1u);
        ASSERT_EQ(c_->isImageBaseValid, 1u);
        Clear();
    }
    void Clear() {
        std::lock_guard<std::mutex> l(S().mutex);
        S().calls.clear();
        S().hvCaptures.clear();
        S().manualTx.clear();
    }
    void Event(u32 bits, const Bytes& samples, const Bytes& base, u16 touch = 0x0F) {
        Bytes s = samples;
        Bytes b = base;
        McuFdtRecord e{bits, touch, s.data(), b.data(), static_cast<u32>(b.size())};
        SorvelHvHandleFdt(c_, &e);
    }
    size_t FingerCaptures() {
        size_t n = 0;
        for (const auto& cap : S().hvCaptures) n += cap.adjust;
        return n;
    }
    int Count(const std::string& text) {
        const std::string log = log_.Text();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    static void Done(void*) { ++done_; }

    LogCapture log_;
    std::string dir_;
    std::unique_ptr<logictest::Context> lc_;
    LogicContext* c_ = nullptr;
    SorvelHvLogicContext* hv_ = nullptr;
    static inline int done_ = 0;
};

TEST(HvFrameSelection, QualityThenCoverage) {
    struct Case {
        u8 q0, c0, q1, c1;
        u32 select;
    } cases[] = {
        {50, 10, 75, 10, 1},  // 20 or more apart: the better quality
        {75, 10, 50, 90, 0},
        {70, 80, 75, 70, 0},  // close: the larger coverage
        {70, 70, 75, 80, 1},
        {70, 80, 50, 90, 0},  // 20 apart: quality, whatever the coverage
        {60, 50, 79, 50, 0},  // close and equal coverage: frame 0
        {60, 50, 80, 10, 1},
        {40, 50, 40, 50, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(SorvelHvSelectFrame(k.q0, k.c0, k.q1, k.c1), k.select)
            << int(k.q0) << "/" << int(k.c0) << " vs " << int(k.q1) << "/" << int(k.c1);
    }
}

TEST(HvAreaChecks, HalfTheAreasAndAThirdOfTheDelta) {
    const u16 ref[4] = {100, 100, 100, 100};
    struct Case {
        u16 s[4];
        u16 delta;
        u32 half, third;
    } cases[] = {
        {{100, 100, 100, 100}, 10, 0, 1},
        {{111, 111, 111, 100}, 10, 1, 0},  // three of four moved by more than 10
        {{111, 111, 100, 100}, 10, 0, 0},  // two of four: not more than half
        {{110, 89, 111, 112}, 10, 1, 0},   // 10 is not more than 10; the others are
        {{102, 98, 102, 100}, 10, 0, 1},   // all below 10 / 3 = 3
        {{103, 100, 100, 100}, 10, 0, 0},  // 3 is not below 3
        {{97, 100, 100, 100}, 10, 0, 0},
        {{100, 100, 100, 101}, 2, 0, 0},   // 2 / 3 = 0: nothing is below it
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.s[0] << " " << k.s[1] << " " << k.s[2] << " " << k.s[3] << " d" << k.delta);
        EXPECT_EQ(FdtAreaCheck(ref, k.s, 4, k.delta), k.half);
        EXPECT_EQ(FdtArea3Check(ref, k.s, 4, k.delta), k.third);
    }
    EXPECT_EQ(FdtAreaCheck(ref, ref, 0, 10), 0u);
    EXPECT_EQ(FdtArea3Check(ref, ref, 0, 10), 1u);
}

// The selected frame completes the request with its own preprocessing
// results: image, condition, word and success, never the other frame's.
TEST_F(HvLogicTest, TheSelectedFrameKeepsItsOwnResults) {
    struct Case {
        FrameAnswer a0, a1;
        u32 select;
    } cases[] = {
        // Close qualities, frame 0 covers more; frame 1 (preprocessed last)
        // failed.
        {{0xA0, 0, 70, 80, 1, 0xC0, 0x10}, {0xB1, 0x1234, 75, 70, 0, 0xC1, 0x11}, 0},
        // Frame 1 is better by 25; frame 0 failed.
        {{0xA0, 0x1234, 50, 90, 1, 0xC0, 0x10}, {0xB1, 0, 75, 10, 0, 0xC1, 0x11}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.select);
        g_answers = {k.a0, k.a1};
        Bytes frames(2 * kImageBytes, 0);
        memset(frames.data(), k.a0.firstByte, kImageBytes);
        memset(frames.data() + kImageBytes, k.a1.firstByte, kImageBytes);
        Bytes aux(LOGIC_AUX_SIZE);
        for (size_t i = 0; i < aux.size(); ++i) aux[i] = static_cast<u8>(0x60 + i);
        memcpy(c_->preprocessAux, aux.data(), aux.size());
        done_ = 0;
        ASSERT_EQ(LogicFileRequest(c_, 4, Done), 1u);
        ImageRef ref{frames.data(), 2, 0};
        ASSERT_EQ(SorvelHvSubmitPendingRequest(c_, &ref), 1u);
        EXPECT_EQ(done_, 1);
        const FrameAnswer& a = k.select == 0 ? k.a0 : k.a1;
        const AlgSampleRecord& r = c_->captureSample->record;
        EXPECT_EQ(r.rawAndBase[0], a.firstByte);
        EXPECT_EQ(r.rawAndBase[kImageBytes - 1], a.firstByte);
        EXPECT_EQ(r.quality, a.quality);
        EXPECT_EQ(r.coverage, a.coverage);
        EXPECT_EQ(r.condition[0], a.conditionFill);
        EXPECT_EQ(r.condition[LOGIC_CONDITION_BYTES - 1], a.conditionFill);
        // The whole condition record was written; the block behind it is intact.
        EXPECT_EQ(Bytes(r.aux, r.aux + LOGIC_AUX_SIZE), aux);
        EXPECT_EQ((r.flags & 0x40) != 0, a.result == 0);
        EXPECT_EQ(r.image[0], a.result == 0 ? a.imageFill : 0);
        EXPECT_EQ(c_->preprocessWord, a.word);
        EXPECT_EQ(c_->isPreprocessed, a.result == 0 ? 1u : 0u);
    }
}

TEST_F(HvLogicTest, FrameCountsOtherThanOneOrTwoAreRefused) {
    Bytes frames(3 * kImageBytes, 0x21);
    ASSERT_EQ(LogicFileRequest(c_, 2, Done), 1u);
    for (u8 count : {0, 3}) {
        ImageRef ref{frames.data(), count, 0};
        EXPECT_EQ(SorvelHvSubmitPendingRequest(c_, &ref), 0u);
    }
    EXPECT_EQ(c_->requestPending, 1u);
    ImageRef one{frames.data(), 1, 0};
    EXPECT_EQ(SorvelHvSubmitPendingRequest(c_, &one), 1u);
    EXPECT_EQ(c_->captureSample->record.rawAndBase[0], 0x21);
}

// The bases come from readings with the transmitter on, off and on again
// and images with it on and off: they agree on an empty sensor only.
TEST_F(HvLogicTest, BaseUpdateWithTheTransmitterOnAndOff) {
    S().manual = Flat(0x0088);
    ASSERT_EQ(SorvelHvUpdateAllBase(c_), 1u);
    EXPECT_EQ(c_->isBaseValid, 1u);
    EXPECT_EQ(c_->isImageBaseValid, 1u);
    EXPECT_EQ(S().manualTx, (std::vector<u32>{1, 0, 1}));
    ASSERT_EQ(S().hvCaptures.size(), 2u);
    EXPECT_EQ(S().hvCaptures[0].txOn, 1u);
    EXPECT_EQ(S().hvCaptures[1].txOn, 0u);
    for (const auto& cap : S().hvCaptures) {
        EXPECT_EQ(cap.adjust, 0u);
        EXPECT_EQ(cap.extra, 0u);
        EXPECT_EQ(cap.base, nullptr);
        EXPECT_EQ(cap.dacs, lc_->chip->dacHigh);
    }
    // Every FDT base is the first reading, expanded: 0x88 >> 1 in both bytes.
    for (const u8* base : {c_->fdtUpBase, c_->fdtDownBase, c_->savedFdtBase, hv_->lastDownBase, hv_->prevDownBase}) {
        EXPECT_EQ(Bytes(base, base + kFdtBaseSize), Flat(0x4444));
    }
    EXPECT_EQ(Bytes(c_->imageBase, c_->imageBase + kImageBytes), S().image);

    // A finger shows in the readings with the transmitter on only: the
    // bases are taken, but not valid, and the image base stays.
    Clear();
    c_->isBaseValid = 0;
    c_->isImageBaseValid = 0;
    S().manual = Flat(0x00C0);
    S().manualTxOff = Flat(0x0080);
    S().image = Bytes(kImageBytes, 0x77);
    ASSERT_EQ(SorvelHvUpdateAllBase(c_), 1u);
    EXPECT_EQ(c_->isBaseValid, 0u);
    EXPECT_EQ(c_->isImageBaseValid, 0u);
    EXPECT_EQ(S().manualTx, (std::vector<u32>{1, 0}));
    EXPECT_EQ(S().hvCaptures.size(), 1u);
    EXPECT_EQ(Bytes(c_->fdtDownBase, c_->fdtDownBase + kFdtBaseSize), Flat(0x6060));
    EXPECT_NE(c_->imageBase[0], 0x77);

    // Images with the transmitter on and off that differ: not valid.
    Clear();
    S().manualTxOff.clear();
    S().hvFrames = {Bytes(kImageBytes, 0xF0), Bytes(kImageBytes, 0x10)};
    ASSERT_EQ(SorvelHvUpdateAllBase(c_), 1u);
    EXPECT_EQ(c_->isBaseValid, 0u);
    EXPECT_EQ(S().manualTx, (std::vector<u32>{1, 0}));

    // A stopping logic reads nothing.
    Clear();
    SetEvent(c_->stopEvent);
    EXPECT_EQ(SorvelHvUpdateAllBase(c_), 0u);
    EXPECT_TRUE(S().manualTx.empty());
}

// A finger down: skipped, taken as a drifted base, or captured, and the
// chip armed after it.
TEST_F(HvLogicTest, FingerDownDecisions) {
    enum Kind { kNoRequest, kWaitingUp, kNoImageBase, kDrift, kFinger };
    struct Case {
        Kind kind;
        size_t fingerCaptures;
        bool completed;
        u32 waitingUp;
        const char* armed;
    } cases[] = {
        {kNoRequest, 0, false, 0, "down"},  // unlike the F series: armed for the next finger down
        {kWaitingUp, 0, false, 1, "up"},
        {kNoImageBase, 0, false, 1, "up"},
        {kDrift, 0, false, 0, "down"},
        {kFinger, 2, true, 1, "up"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        ValidBases();
        c_->waitingFingerUp = k.kind == kWaitingUp ? 1u : 0u;
        if (k.kind == kNoImageBase) c_->isImageBaseValid = 0;
        done_ = 0;
        if (k.kind != kNoRequest) {
            ASSERT_EQ(LogicFileRequest(c_, 4, Done), 1u);
        }
        Clear();
        const int rebuilds = Count("UpdateAllBase start");
        // The event's samples read as the manual reading (0x80) for a
        // drifted base, far above it for a finger.
        const Bytes samples = k.kind == kDrift ? Flat(0x0084) : Flat(0x0100);
        Event(FP_EVT_FINGER_DOWN, samples, Flat(0x5555));
        // The event's base arms finger up (a rebuild replaces it).
        EXPECT_EQ(Bytes(c_->fdtUpBase, c_->fdtUpBase + kFdtBaseSize), k.kind == kDrift ? Flat(0x4040) : Flat(0x5555));
        EXPECT_EQ(FingerCaptures(), k.fingerCaptures);
        EXPECT_EQ(done_, k.completed ? 1 : 0);
        EXPECT_EQ(c_->requestPending, (k.kind != kNoRequest && !k.completed) ? 1u : 0u);
        EXPECT_EQ(c_->waitingFingerUp, k.waitingUp);
        EXPECT_EQ(Count("UpdateAllBase start") - rebuilds, k.kind == kDrift ? 1 : 0);
        ASSERT_FALSE(S().Calls().empty());
        EXPECT_EQ(S().Calls().back(), k.armed);
        const bool read = k.kind == kDrift || k.kind == kFinger;
        EXPECT_EQ(S().manualTx.empty() ? -1 : static_cast<int>(S().manualTx.front()), read ? 0 : -1);
        if (k.kind == kFinger) {
            for (const auto& cap : S().hvCaptures) {
                EXPECT_EQ(cap.txOn, 1u);
                EXPECT_EQ(cap.extra, 1u);
                EXPECT_EQ(cap.base, c_->imageBase);
                EXPECT_EQ(cap.dacs, lc_->chip->otpDacH);
            }
            EXPECT_EQ(c_->captureSample->record.touchFlag, 0x0F);
        }
        if (k.kind != kNoRequest) {
            (void)LogicCancelRequest(c_);
        }
    }
}

// A reverse event whose base is not of the chip's size is handled with the
// chip's size, reading no more than the event holds.
TEST_F(HvLogicTest, ReverseEventOfAnotherSize) {
    ValidBases();
    const Bytes before(c_->fdtDownBase, c_->fdtDownBase + kFdtBaseSize);
    Event(FP_EVT_REVERSAL, Samples({0x0080, 0x0080}), Samples({0x1111, 0x1111}));
    EXPECT_TRUE(log_.Contains("invalid param, baseSize: 4"));
    EXPECT_EQ(Bytes(hv_->prevDownBase, hv_->prevDownBase + kFdtBaseSize), before);
    EXPECT_EQ(Word(c_->fdtDownBase, 0), 0x1111);
    EXPECT_EQ(Word(c_->fdtDownBase, 1), 0x1111);
    EXPECT_EQ(Word(c_->fdtDownBase, 2), Word(before.data(), 2));
    EXPECT_EQ(S().Calls().back(), "down");
}

// Reverse events keep lastDownBase; a finger up far from it (more than half
// the areas beyond the delta) rebuilds the bases, one within a third of the
// delta has it taken anew at the next reverse event.
TEST_F(HvLogicTest, AreaChecksAgainstTheLastDownBase) {
    ValidBases();
    ASSERT_EQ(hv_->downBaseFlag, 1u);
    // The first reverse event with valid bases keeps its halved samples.
    Event(FP_EVT_REVERSAL, Flat(0x0080), Flat(0x4040));
    EXPECT_EQ(hv_->downBaseFlag, 0u);
    EXPECT_EQ(Bytes(hv_->lastDownBase, hv_->lastDownBase + kFdtBaseSize), Flat(0x0040));

    // Up within delta / 3 (halved: 0x41 against 0x40): taken anew.
    int rebuilds = Count("UpdateAllBase start");
    Event(FP_EVT_FINGER_UP, Flat(0x0082), Flat(0x4141));
    EXPECT_EQ(hv_->downBaseFlag, 1u);
    EXPECT_EQ(Bytes(hv_->lastDownBase, hv_->lastDownBase + kFdtBaseSize), Bytes(kFdtBaseSize, 0));
    EXPECT_EQ(Count("UpdateAllBase start"), rebuilds);
    EXPECT_EQ(S().Calls().back(), "down");

    // Up far from it: the bases are rebuilt.
    Event(FP_EVT_REVERSAL, Flat(0x0080), Flat(0x4040));
    ASSERT_EQ(hv_->downBaseFlag, 0u);
    rebuilds = Count("UpdateAllBase start");
    Event(FP_EVT_FINGER_UP, Flat(0x0100), Flat(0x4040));
    EXPECT_EQ(Count("UpdateAllBase start"), rebuilds + 1);
    EXPECT_EQ(c_->isBaseValid, 1u);
    EXPECT_EQ(hv_->downBaseFlag, 1u);
    EXPECT_EQ(c_->waitingFingerUp, 0u);
}

}  // namespace
