// The broken-pixel check over a scripted chip and a scripted count: the
// two calibration frames' DAC settings, the history and its average, the
// enrol and study decisions, counts that cannot be true, and the no-op
// table.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <vector>

#include "brokencheck/broken_check.h"
#include "log_capture.h"
#include "preprocess/alg_image.h"
#include "sensor/SorvelHvSeries/hv_support.h"
#include "sensor/fp_mcu.h"

// The algorithm's counter, scripted: the counts in turn.
namespace {
std::deque<u32> g_counts;
}  // namespace
extern "C" u32 getBrokenPixelNum(AlgImage*, AlgImage*, u32* count, u8*) {
    if (g_counts.empty()) return 129;
    *count = g_counts.front();
    g_counts.pop_front();
    return 0;
}

namespace {

struct DacCall {
    u32 purpose;
    u16 value;
    u16 step;
};
std::vector<DacCall> g_dacs;
int g_images = 0;
bool g_imageOk = true;

u32 SetDac(FingerPrintContext*, u32 index, DacRequest* r) {
    if (index != 0) return 0;
    g_dacs.push_back({r->purpose, r->values[0], r->step});
    return 1;
}
u32 GetImage(FingerPrintContext*, u8* buffer, u32 size) {
    ++g_images;
    memset(buffer, g_images, size);
    return g_imageOk ? 1u : 0u;
}

// HV captures: the DACs each was asked with; frame A reads 1000, frame B
// 2000 except at a few pixels that do not respond (2000 - 1000 is the
// reference difference, those differ by 0).
std::vector<std::vector<u16>> g_hvDacs;
std::vector<size_t> g_deadPixels;
u32 GetImageHv(FingerPrintContext*, HvCaptureRecord* r, u8* out, u32 size) {
    if (r->txOn != 0 || r->dynamicDacAdjust != 0 || r->dacs == nullptr) return 0;
    g_hvDacs.emplace_back(r->dacs, r->dacs + HV_MAX_DACS);
    u16* p = reinterpret_cast<u16*>(out);
    const bool second = g_hvDacs.size() % 2 == 0;
    for (u32 i = 0; i < size / 2; ++i) p[i] = second ? 2000 : 1000;
    if (second) {
        for (size_t i : g_deadPixels) p[i] = 1000;
    }
    return 1;
}

FpInterf MakeInterf() {
    FpInterf f{};
    f.FpSetRegDac = SetDac;
    f.FpGetImage = GetImage;
    f.FpGetImageHv = GetImageHv;
    return f;
}
const FpInterf kInterf = MakeInterf();

class BrokenCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_counts.clear();
        g_dacs.clear();
        g_images = 0;
        g_imageOk = true;
        chip_ = FingerPrintContext{};
        chip_.tcode = 160;  // a DAC offset of 2560 / 160 = 16
        chip_.dac[0] = 0x0800;
        Init(108, 88, 11);
    }
    void TearDown() override { ops_.Uninit(); }
    void Init(u8 cols, u8 rows, u32 chipType, u32 series = 1) {
        info_ = FingerPrintInfo{chipType, series, series, "TEST", 0x1234, cols, rows, 0, 0, 24, 32};
        BrokenCheckParam p{&info_, &kInterf, &chip_, static_cast<u32>(cols) * rows * 2u, 0};
        ops_.Init(&p);
    }
    // Boot with a count, then the finger ups with theirs.
    void Boot(u32 count) {
        g_counts.push_back(count);
        ASSERT_NE(ops_.GetBrokenImage(), 0u);
        ops_.CheckOnBoot();
        ASSERT_EQ(ops_.IsBootChecked(), 1u);
    }
    u32 Up(u32 count, u32 word = 0) {
        g_counts.push_back(count);
        return ops_.CheckOnFdtUp(word);
    }
    BrokenCheckSnapshot Snap() {
        BrokenCheckSnapshot s{};
        EXPECT_EQ(BrokenCheckGetSnapshot(&s), 1u);
        return s;
    }

    LogCapture log_;
    const BrokenCheckOps& ops_ = g_brokenCheckWorking;
    FingerPrintContext chip_{};
    FingerPrintInfo info_{};
};

// Frame A at the DAC, frame B at the DAC plus 16 offsets, then the
// calibration DAC back.
TEST_F(BrokenCheckTest, CalibrationFramesDacSettings) {
    ASSERT_NE(ops_.GetBrokenImage(), 0u);
    ASSERT_EQ(g_dacs.size(), 3u);
    EXPECT_EQ(g_dacs[0].purpose, DAC_PURPOSE_SET);
    EXPECT_EQ(g_dacs[0].value, 0x0800);
    EXPECT_EQ(g_dacs[1].purpose, DAC_PURPOSE_SET);
    EXPECT_EQ(g_dacs[1].value, 0x0800 + 16 * 16);
    EXPECT_EQ(g_dacs[1].step, 16);
    EXPECT_EQ(g_dacs[2].purpose, DAC_PURPOSE_RESTORE);
    EXPECT_EQ(g_images, 2);
    EXPECT_EQ(Snap().dacOffset, 16);

    // SorvelH raises instead of setting.
    ops_.Uninit();
    Init(80, 64, 10);
    g_dacs.clear();
    ASSERT_NE(ops_.GetBrokenImage(), 0u);
    EXPECT_EQ(g_dacs[1].purpose, DAC_PURPOSE_RAISE);

    // No tcode: no offset, both frames at the same DAC.
    chip_.tcode = 0;
    ops_.Uninit();
    Init(108, 88, 11);
    g_dacs.clear();
    ASSERT_NE(ops_.GetBrokenImage(), 0u);
    EXPECT_EQ(g_dacs[1].value, 0x0800);
    EXPECT_EQ(Snap().dacOffset, 0);
}

// A DAC that the offset would carry past 16 bits is not sent wrapped: no
// frames are taken.
TEST_F(BrokenCheckTest, NoWrappedDac) {
    chip_.tcode = 1;  // offset 2560: 16 x 2560 = 40960
    chip_.dac[0] = 0xFFF0;
    EXPECT_EQ(ops_.GetBrokenImage(), 0u);
    EXPECT_TRUE(g_dacs.empty());
    EXPECT_EQ(g_images, 0);
    chip_.dac[0] = 0xFFFF - 40960;  // just fits
    EXPECT_NE(ops_.GetBrokenImage(), 0u);
    ASSERT_EQ(g_dacs.size(), 3u);
    EXPECT_EQ(g_dacs[1].value, 0xFFFF);
}

// The history's average and the decisions at preprocessing word 0.
TEST_F(BrokenCheckTest, DecisionsAfterAFingerUp) {
    Boot(100);
    // Four equal counts: their value.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Up(100), 1u);
    BrokenCheckSnapshot s = Snap();
    EXPECT_EQ(s.average, 100);
    EXPECT_EQ(s.currentStudyEnabled, 1);
    // A count of 650: no next enrolment, no study; the average stays (the
    // first 8 vary, the cluster of 100s is not far below the average).
    EXPECT_EQ(Up(650), 0u);
    s = Snap();
    EXPECT_EQ(s.history[0], 650);
    EXPECT_EQ(s.history[1], 100);
    EXPECT_EQ(s.average, 100);
    EXPECT_EQ(s.nextEnrollEnabled, 0);
    EXPECT_EQ(s.currentStudyEnabled, 0);
    // Word 2: history and average only; nothing decided.
    EXPECT_EQ(Up(120, 2), 0u);
    s = Snap();
    EXPECT_EQ(s.history[0], 120);
    EXPECT_EQ(s.nextEnrollEnabled, 0);
    // Word 1: a high count still allows the next enrolment when the last
    // counts spread (rms above 10) and the average is low.
    EXPECT_EQ(Up(700, 1), 0u);  // one study check: no spread
    EXPECT_EQ(Up(650, 1), 1u);  // 650 and 700: rms 25
    EXPECT_EQ(Snap().studyChecks, 2);
    EXPECT_EQ(Snap().average, 100);
    // A failed count changes nothing.
    const BrokenCheckSnapshot before = Snap();
    g_imageOk = false;
    EXPECT_EQ(Up(100), 0u);
    g_counts.clear();
    const BrokenCheckSnapshot after = Snap();
    EXPECT_EQ(memcmp(before.history, after.history, sizeof(before.history)), 0);
    EXPECT_EQ(after.nextEnrollEnabled, before.nextEnrollEnabled);
}

// Counts above the plausibility limit are not counts: reported, kept out of
// the history, and nothing is allowed on them. A sensor whose limit is
// exactly 600 (4 x 167 inner pixels) is no special case.
TEST_F(BrokenCheckTest, ImplausibleCounts) {
    EXPECT_EQ(BrokenCheckLimit(88, 108), 8190u);
    EXPECT_EQ(BrokenCheckLimit(64, 80), 4344u);
    struct Case {
        u8 cols, rows;
        u32 count;
    };
    for (const Case& c : {Case{108, 88, 8191}, Case{169, 6, 601}, Case{169, 6, 60000}}) {
        SCOPED_TRACE(c.count);
        ops_.Uninit();
        Init(c.cols, c.rows, 11);
        Boot(10);
        const BrokenCheckSnapshot before = Snap();
        EXPECT_EQ(Up(c.count), 0u);
        const BrokenCheckSnapshot after = Snap();
        EXPECT_EQ(memcmp(before.history, after.history, sizeof(before.history)), 0);
        EXPECT_EQ(after.average, before.average);
        EXPECT_EQ(after.nextEnrollEnabled, 0);
        EXPECT_EQ(after.currentStudyEnabled, 0);
        EXPECT_TRUE(log_.Contains("implausible broken pixel count"));
        // The limit itself is a count.
        EXPECT_EQ(Up(BrokenCheckLimit(c.rows, c.cols)), 0u);
        EXPECT_EQ(Snap().history[0], BrokenCheckLimit(c.rows, c.cols));
    }
}

// HV series: Tx off, frame B with every DAC lowered by the offset (3203 /
// tcode for chip type 9), counted by the HV counter.
TEST_F(BrokenCheckTest, HvSeries) {
    ops_.Uninit();
    chip_.tcode = 100;  // offset 32
    const u16 dacs[4] = {0x100, 0x110, 0x120, 0x130};
    memcpy(chip_.dacHigh, dacs, sizeof(dacs));
    Init(80, 64, 9, 2);
    g_hvDacs.clear();
    g_deadPixels = {80 * 10 + 10, 80 * 20 + 30, 80 * 40 + 50};
    Boot(0);
    EXPECT_EQ(Snap().brokenCount, 3);
    EXPECT_EQ(Snap().dacOffset, 32);
    ASSERT_EQ(g_hvDacs.size(), 2u);
    EXPECT_EQ(g_hvDacs[0], std::vector<u16>(dacs, dacs + 4));
    EXPECT_EQ(g_hvDacs[1], (std::vector<u16>{0x100 - 32, 0x110 - 32, 0x120 - 32, 0x130 - 32}));
    // A DAC below the offset is not sent wrapped.
    chip_.dacHigh[2] = 31;
    g_hvDacs.clear();
    EXPECT_EQ(ops_.GetBrokenImage(), 0u);
    EXPECT_EQ(g_hvDacs.size(), 1u);
    g_deadPixels.clear();
}

TEST_F(BrokenCheckTest, FingerEventsAndTheNoopTable) {
    Boot(100);
    Up(100);
    ASSERT_EQ(ops_.IsCurrentStudyEnabled(), 1u);
    ops_.OnDownOccur();  // a finger down ends the study permission
    EXPECT_EQ(ops_.IsCurrentStudyEnabled(), 0u);
    ops_.OnUpOccur();
    ops_.WaitFingerUp();  // the finger is up: no wait
    EXPECT_FALSE(log_.Contains("finger not up, can't study."));
    EXPECT_EQ(Snap().studyChecks, 0);

    const BrokenCheckOps& noop = g_brokenCheckNoop;
    EXPECT_EQ(noop.IsBootChecked(), 0u);
    EXPECT_EQ(noop.IsCurrentStudyEnabled(), 1u);
    EXPECT_EQ(noop.IsNextEnrollEnabled(), 1u);
    EXPECT_EQ(noop.CheckOnFdtUp(0), 0u);
    EXPECT_EQ(noop.GetBrokenImage(), 0u);
}

}  // namespace
