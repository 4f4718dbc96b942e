// The mass-production test's entry, its recovery and tests 1 to 7 (test 8,
// the signal-to-noise test, is in mp_snr.cpp).
#include "massProductTool/mp_test.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "algorithm/alg_calls.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "fp_lib_context.h"
#include "logic/logic_context.h"
#include "massProductTool/mp_finger.h"
#include "massProductTool/tool_owned.h"
#include "mcu/mcu_context.h"
#include "preprocess/preproc_records.h"
#include "sensor/fp_mcu.h"

namespace {

// Both values are compared with fpInfo->chipId: the reset test takes its expected status from the
// match, the open/short test its DAC selector.
constexpr u32 kChipG = 0x2208;
constexpr u32 kChipDunmere = 0x2504;
// These are compared with the reset's status word after its low byte is shifted out, so a raw word
// of 0x40000 to 0x400FF matches kIrqChipG.
constexpr u32 kIrqChipG = 0x400;
constexpr u32 kIrqChipDunmere = 0x800;

// Covers the pointers that the tests share. The MCU context and the OTP record are not part of it;
// a test that reads through one of them checks it itself.
bool Ready(const LogicContext* logic, const MpTestResult* result) {
    return logic != nullptr && result != nullptr && logic->fpInterf != nullptr && logic->fpInfo != nullptr &&
           logic->mcuInterf != nullptr;
}

// A test's start: the device's logic context with the result marked failed,
// or NULL ("invalid param") when there is no device or no result.
LogicContext* Begin(MpTestResult* result) {
    LogicContext* logic = TestToolLogic();
    // TestToolLogic may return null, so its result goes through Ready before anything reads it. On
    // this path the caller's result stays untouched.
    if (!Ready(logic, result)) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    // Failed is set before any device work, so every early return of a test leaves status 2 and
    // only a reached pass has to write it.
    result->status = MP_STATUS_FAIL;
    return logic;
}

// A test's end once the device answered with r: 1 for a pass, else r with
// the status left failed.
u32 Verdict(MpTestResult* result, bool pass, u32 r) {
    // The caller has already ruled out r == 0. Returning it non-zero with status 2 tells
    // libwqfp_mptest that a verdict was reached, so a module that fails the comparison is not
    // tried again.
    if (!pass) return r;
    result->status = MP_STATUS_PASS;
    return 1;
}

// Test 1: the forced update takes the MCU into its boot loader, whose
// version text it keeps. The flag is restored afterwards: left set, every
// later device load would write the MCU's application again.
u32 doGetIapVersionMptest(MpTestParam*, MpTestResult* result) {
    WQ_ENTER();
    LogicContext* logic = Begin(result);
    if (logic == nullptr) return 0;
    McuContext* mcu = logic->mcuContext;
    if (mcu == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 saved = mcu->forceFirmwareUpdate;
    mcu->forceFirmwareUpdate = 1;
    u32 out = 0;
    const u32 r = logic->mcuInterf->UpdateFirmware(mcu, &out);
    // Restored before r is looked at, so that the failure path puts the flag back as well.
    mcu->forceFirmwareUpdate = saved;
    if (r == 0) {
        WQ_FAILED();
        return 0;
    }
    memcpy(result->iapVersion, mcu->iapVersion, MP_VERSION_SIZE);
    // The copy takes the whole 128-byte field, whatever the text's length; the last byte is forced
    // to zero so that a caller can print it, which limits the text to 127 characters.
    result->iapVersion[MP_VERSION_SIZE - 1] = '\0';
    result->status = MP_STATUS_PASS;
    WQ_EXIT();
    return 1;
}

u32 doGetAppVersionMptest(MpTestParam*, MpTestResult* result) {
    WQ_ENTER();
    LogicContext* logic = Begin(result);
    if (logic == nullptr) return 0;
    // The MCU writes its version straight into the result. A failure here returns 0 and thereby
    // asks the entry for recovery and another attempt.
    if (logic->mcuInterf->GetFirmwareVersion(logic->mcuContext, result->appVersion, MP_VERSION_SIZE) == 0) {
        WQ_FAILED();
        return 0;
    }
    result->appVersion[MP_VERSION_SIZE - 1] = '\0';
    result->status = MP_STATUS_PASS;
    WQ_EXIT();
    return 1;
}

u32 doOtpMptest(MpTestParam*, MpTestResult* result) {
    WQ_ENTER();
    LogicContext* logic = Begin(result);
    if (logic == nullptr || logic->otp == nullptr) {
        // Begin has already logged the case of a null logic; only the missing OTP record still
        // needs its message.
        if (logic != nullptr) WQ_INVALID_PARAM();
        return 0;
    }
    // This test has no failed verdict of its own: a check that returns 0 counts as no verdict, so
    // the entry recovers the device and repeats it, with status left at 2.
    if (logic->fpInterf->FpCheckOtp(logic->fpContext, logic->otp, logic->fpInfo->otpSize) == 0) {
        WQ_FAILED();
        return 0;
    }
    result->status = MP_STATUS_PASS;
    WQ_EXIT();
    return 1;
}

// Shared precondition of the SPI and reset tests. The configuration only has to be present; its
// content is not read here.
bool McuConfigured(const LogicContext* logic) {
    if (logic->mcuContext == nullptr || logic->mcuContext->config == nullptr) {
        WQ_LOGE("invalid parameter.");
        return false;
    }
    return true;
}

u32 doSpiMptest(MpTestParam*, MpTestResult* result) {
    WQ_ENTER();
    LogicContext* logic = Begin(result);
    if (logic == nullptr) return 0;
    if (!McuConfigured(logic)) return 0;
    // Stored before the device is touched, so the caller sees the expected id even when the read
    // fails.
    result->u.spi.expectChipid = logic->fpInfo->chipId;
    // The sensor has to reach idle mode before its id is requested through the MCU; if the switch
    // fails, no id is read.
    if (logic->fpInterf->FpSwitchToIdleMode(logic->fpContext) == 0) {
        WQ_FAILED();
        return 0;
    }
    u32 id = 0;
    const u32 r = logic->mcuInterf->GetChipId(logic->mcuContext, &id);
    if (r == 0) {
        WQ_FAILED();
        return 0;
    }
    // The id sits above the low byte of the word: 0x220812 would give 0x2208, which is the form
    // chipId has.
    result->u.spi.chipid = id >> 8;
    WQ_LOGT("expectChipid=0x%x, chipid=0x%x", result->u.spi.expectChipid, result->u.spi.chipid);
    return Verdict(result, result->u.spi.chipid == result->u.spi.expectChipid, r);
}

u32 doResetMptest(MpTestParam*, MpTestResult* result) {
    WQ_ENTER();
    LogicContext* logic = Begin(result);
    if (logic == nullptr) return 0;
    if (!McuConfigured(logic)) return 0;
    // Other chips are compared with what the caller left in the field.
    if (logic->fpInfo->chipId == kChipG) result->u.reset.expectIrqStatus = kIrqChipG;
    // Only these two chips overwrite the expected value. It lives in the result's union, so it
    // shares memory with the fields of the other tests.
    if (logic->fpInfo->chipId == kChipDunmere) result->u.reset.expectIrqStatus = kIrqChipDunmere;
    u32 irq = 0;
    const u32 r = logic->fpInterf->FpResetFingerPrint(logic->fpContext, &irq);
    if (r == 0) {
        WQ_FAILED();
        return 0;
    }
    // The same layout as the chip id word: the low byte is dropped before the comparison with the
    // expected status.
    result->u.reset.irqStatus = irq >> 8;
    WQ_LOGT("expectIrqStatus=0x%x, irqStatus=0x%x", result->u.reset.expectIrqStatus, result->u.reset.irqStatus);
    return Verdict(result, result->u.reset.irqStatus == result->u.reset.expectIrqStatus, r);
}

}  // namespace

extern "C" {

// The weak-pixel count and mean difference of two frames over their inner
// pixels: d = a - b per pixel, weak when 0 <= d < 320. Frames of two rows or
// columns or fewer have no inner pixels (0, 0).
void MpOpenShortMeasure(const u16* a, const u16* b, u32 cols, u32 rows, u32* weak, s64* mean) {
    *weak = 0;
    *mean = 0;
    // This guard also protects the arithmetic: with 0 rows, rows - 1 would wrap to a huge loop
    // bound, and with 2 rows or columns the divisor of the mean would be zero.
    if (rows <= 2 || cols <= 2) return;
    s64 sum = 0;
    u32 count = 0;
    for (u32 r = 1; r < rows - 1; ++r) {
        for (u32 c = 1; c < cols - 1; ++c) {
            const s32 d = static_cast<s32>(a[r * cols + c]) - static_cast<s32>(b[r * cols + c]);
            // A negative difference is not weak but still lowers the mean. With a = 5000, b = 4700
            // gives 300 and is weak, b = 4680 gives 320 and is not, and b = 5010 gives -10, which
            // only enters the sum.
            if (d >= 0 && d < MP_OPEN_SHORT_WEAK_DIFF) ++count;
            sum += d;
        }
    }
    *weak = count;
    *mean = sum / (static_cast<s64>(rows - 2) * static_cast<s64>(cols - 2));
}

}  // extern "C"

namespace {

// Captures one image at the DAC values in force and one with the DAC raised, then counts the inner
// pixels that hardly darkened. Up to 24 weak pixels pass; 25 fail.
u32 doOpenShortMptest(MpTestParam*, MpTestResult* result) {
    WQ_ENTER();
    LogicContext* logic = Begin(result);
    if (logic == nullptr) return 0;
    result->u.openShort.expectThreshold = MP_OPEN_SHORT_THRESHOLD;
    const FingerPrintInfo* info = logic->fpInfo;
    const FpInterf* f = logic->fpInterf;
    FingerPrintContext* chip = logic->fpContext;
    const u32 cols = info->imageCols;
    const u32 rows = info->imageRows;
    // Two bytes per pixel. The same size serves both buffers and both image reads.
    const u32 size = cols * rows * 2u;
    ToolOwned<> a = ToolAlloc(size);
    ToolOwned<> b = ToolAlloc(size);
    if (a == nullptr || b == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u32 selector = 0;
    if (info->chipId == kChipG) {
        selector = 0;
    } else if (info->chipId == kChipDunmere) {
        selector = DAC_INDEX_ALL;
    } else {
        // There is no selector for other chips, so the test ends without a verdict before it
        // changes any DAC.
        WQ_FAILED();
        return 0;
    }
    DacRequest request{};
    // The values read here stay in the request that FpSetRegDac receives for the raise, so this
    // read has to come first.
    if (f->FpGetRegDac(chip, selector, request.values) == 0 || f->FpGetImage(chip, a.get(), size) == 0) {
        WQ_FAILED();
        return 0;
    }
    request.purpose = DAC_PURPOSE_RAISE;
    const u32 raised = f->FpSetRegDac(chip, selector, &request);
    // The second image is read only after a successful raise; otherwise captured is 0 and the
    // shared check below reports the failure.
    const u32 captured = raised != 0 ? f->FpGetImage(chip, b.get(), size) : 0u;
    // Back to the default DAC on every path once the raise was tried: a
    // chip left raised captures every later image too dark.
    DacRequest restore{};
    restore.purpose = DAC_PURPOSE_RESTORE;
    const u32 restored = f->FpSetRegDac(chip, selector, &restore);
    // All three results are judged only now, after the restore has run. A failed restore also
    // discards the measurement.
    if (raised == 0 || captured == 0 || restored == 0) {
        WQ_FAILED();
        return 0;
    }
    u32 weak = 0;
    s64 mean = 0;
    MpOpenShortMeasure(reinterpret_cast<const u16*>(a.get()), reinterpret_cast<const u16*>(b.get()), cols, rows,
                       &weak, &mean);
    // The field has 16 bits, so the count is capped: 65536 weak pixels would otherwise be stored
    // as 0. The verdict below uses the uncapped count.
    result->u.openShort.threshold = static_cast<u16>(weak > 0xFFFFu ? 0xFFFFu : weak);
    // The mean is signed and the field is not: a mean of -5 is stored as 0xFFFFFFFB.
    result->u.openShort.agvDiff = static_cast<u32>(mean);
    WQ_LOGT("expectThreshold=%d, threshold=%d, agvDiff=%d", MP_OPEN_SHORT_THRESHOLD, static_cast<int>(weak),
            static_cast<int>(mean));
    return Verdict(result, weak < MP_OPEN_SHORT_THRESHOLD, restored);
}

u64 NowNs() {
    // The monotonic clock is not moved by changes to the wall clock, so the difference of two
    // readings is a true duration.
    struct timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<u64>(t.tv_sec) * 1000000000u + static_cast<u64>(t.tv_nsec);
}

}  // namespace

extern "C" {

u32 doPerformanceMptest(MpTestParam* param, MpTestResult* result) {
    WQ_ENTER();
    // This function is exported and can be called without the entry, so it checks param itself
    // before using the timeout.
    if (param == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicContext* logic = Begin(result);
    if (logic == nullptr) return 0;
    result->u.performance.performanceCode = MP_PERFORMANCE_CODE;
    TestFingerSlot slot{};
    // The slot is armed before the sensor is switched to finger detection. From here on each
    // return has to release it.
    if (TestFingerArm(logic, 0, &slot) == 0) {
        WQ_INVALID_PARAM();
        return 0;
    }
    u32 ret = LogicSwitchToFdtDown(logic);
    if (ret == 0) {
        WQ_FAILED();
        TestFingerRelease(&slot);
        return 0;
    }
    printf("Please touch sensor for Performance......\n");
    // When stdout is a pipe or file the newline alone does not flush it, and the operator would
    // not see the prompt before the wait starts.
    fflush(stdout);
    if (TestFingerWait(&slot, param->performanceTimeout) == 0) {
        TestFingerRelease(&slot);
        // ret is still the non-zero value of the successful switch: a timeout is a verdict with
        // status failed, so the entry does not prompt again.
        return ret;
    }
    // The clock starts once the finger is reported, so the operator's delay is not measured.
    const u64 start = NowNs();
    AlgImage raw{};
    AlgImage image{};
    ToolOwned<> condition = ToolAlloc(IMAGE_CONDITION_RECORD_SIZE);
    if (initImageDescs(&raw, &image, logic->fpInfo, logic->otp) == 0 || condition == nullptr) {
        WQ_INVALID_PARAM();
        TestFingerRelease(&slot);
        return ret;
    }
    EnrolContext* enrol = nullptr;
    {
        // The algorithm keeps process-wide state; the capture logic calls it
        // with this lock held.
        LogicLock lock(logic);
        // From here ret is the result of the image read alone: 0 makes the entry retry, while
        // later algorithm errors leave it non-zero and show only in the log and the status.
        ret = logic->fpInterf->FpGetImage(logic->fpContext, raw.data, raw.byteCount);
        if (ret == 0) {
            WQ_FAILED();
        } else {
            u32 word = 1;
            QualityCoverage qc{};
            const u32 pre = AlgCallPreprocess(&raw, &word, condition.get(), nullptr, &image, &qc, 0, 0);
            if (pre != 0) WQ_LOGE("preprocessor failed, error: 0x%x", pre);
            // Copied into the image descriptor before the enrolment and identification calls,
            // which receive that descriptor.
            image.quality = static_cast<u8>(qc.quality);
            image.coverage = static_cast<u8>(qc.coverage);
            result->u.performance.quality = image.quality;
            result->u.performance.coverage = image.coverage;
            // The enrolment takes a single image: one is added below and the template is requested
            // straight after.
            u32 samples = 1;
            enrol = AlgCallEnrolStart(&samples);
            if (enrol == nullptr) {
                WQ_INVALID_PARAM();
            } else {
                const u32 added = AlgCallEnrolAddImage(enrol, &image, condition.get(), nullptr, raw.data, 0, &qc);
                if (added != 0) WQ_LOGE("enrolAddImage failed, error: 0x%x", added);
                TemplateHandle handle = nullptr;
                const u32 got = enrolGetTemplate(enrol, &handle);
                if (got != 0) WQ_LOGE("enrolGetTemplate failed, error: 0x%x", got);
                // Taken before identification, so the time of the match is not part of elapsedMs.
                result->u.performance.elapsedMs = (NowNs() - start) / 1000000u;
                // These start values cannot pass, so the status stays failed when there is no
                // template to match.
                s32 index = -1;
                s32 score = 0;
                if (got == 0 && handle != nullptr) {
                    const u32 identified =
                        AlgCallIdentifyImage(&image, condition.get(), &handle, 1, &index, &score, &qc, 0, 0);
                    if (identified != 0) WQ_LOGE("identifyImage failed, error: 0x%x", identified);
                }
                WQ_LOGT("result=%d, score=%d, quality=%d, coverage=%d", index, score, image.quality, image.coverage);
                // The template was built from this same image, so the test expects the image to
                // match itself: a valid index and a score of at least 1.
                if (index >= 0 && score >= 1) result->status = MP_STATUS_PASS;
            }
        }
    }
    if (enrol != nullptr) (void)enrolDestroy(enrol);
    TestFingerRelease(&slot);
    FreeImageDescs(&raw, &image);
    WQ_EXIT();
    return ret;
}

}  // extern "C"

namespace {

using MpTest = u32 (*)(MpTestParam*, MpTestResult*);

// An unknown id gives null, which the entry treats as an attempt without a verdict.
MpTest TestOf(u32 id) {
    switch (id) {
        case MP_TEST_IAP_VERSION:
            return doGetIapVersionMptest;
        case MP_TEST_APP_VERSION:
            return doGetAppVersionMptest;
        case MP_TEST_OTP:
            return doOtpMptest;
        case MP_TEST_SPI:
            return doSpiMptest;
        case MP_TEST_RESET:
            return doResetMptest;
        case MP_TEST_OPEN_SHORT:
            return doOpenShortMptest;
        case MP_TEST_PERFORMANCE:
            return doPerformanceMptest;
        case MP_TEST_SNR:
            return doSignalNoiseRatioMptest;
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" {

u32 libwqfp_mptest(MpTestParam* param, MpTestResult* result) {
    WQ_ENTER();
    if (g_fpContextTools == nullptr || param == nullptr || result == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    LogicContext* logic = TestToolLogic();
    if (logic == nullptr || logic->mcuInterf == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    const u32 id = param->testId;
    const MpTest test = TestOf(id);
    for (u32 attempt = 1; attempt <= MP_ATTEMPTS; ++attempt) {
        const u32 r = test != nullptr ? test(param, result) : 0u;
        // Non-zero means that a verdict exists, pass or fail. Only the caller's look at
        // result->status tells the two apart.
        if (r != 0) {
            WQ_EXIT();
            return r;
        }
        // Puts the device back as the library's start leaves it; a failing
        // step is logged and the others still run.
        WQ_LOGW("test %u attempt %u reached no verdict, recovering the device", id, attempt);
        // This also runs after the last attempt, so the device is not left in the state in which
        // the test gave up. The MCU is reset first; the sensor check, driver state, TLS session
        // and chip configuration are then set up again in this order.
        const McuInterf* mcu = logic->mcuInterf;
        if (mcu->ResetMcu(logic->mcuContext, 0) == 0) WQ_FAILED();
        if (LogicCheckSensor(logic) == 0) WQ_FAILED();
        if (mcu->SetDrvState(logic->mcuContext, 1) == 0) WQ_FAILED();
        if (mcu->StartTls(logic->mcuContext) == 0) WQ_FAILED();
        if (LogicDownloadChipConfig(logic) == 0) WQ_FAILED();
    }
    WQ_EXIT();
    return 0;
}

}  // extern "C"
