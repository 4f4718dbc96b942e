// The mass-production test: one factory check of the sensor module per call
// on a device the library has opened and started, with recovery of the
// device and up to three attempts when a check cannot reach a verdict.
//
// Return rule of every test: 0 when it reached no verdict (an argument
// check, an allocation or a device operation before the verdict failed),
// non-zero once the device side worked; the verdict is then result->status
// (1 pass, 2 fail).
#pragma once

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum MpTestId {
    MP_TEST_IAP_VERSION = 1,
    MP_TEST_APP_VERSION = 2,
    MP_TEST_OTP = 3,
    MP_TEST_SPI = 4,
    MP_TEST_RESET = 5,
    MP_TEST_OPEN_SHORT = 6,
    MP_TEST_PERFORMANCE = 7,
    MP_TEST_SNR = 8,
};

#define MP_STATUS_PASS 1u
#define MP_STATUS_FAIL 2u
#define MP_ATTEMPTS 3u
#define MP_VERSION_SIZE 128u
#define MP_OPEN_SHORT_THRESHOLD 25u
#define MP_OPEN_SHORT_WEAK_DIFF 320
#define MP_PERFORMANCE_CODE 0x410Fu

typedef struct MpTestParam {
    u32 testId;              // MpTestId
    u32 performanceTimeout;  // seconds test 7 waits for a finger
    u32 snrTimeout;          // seconds test 8 waits for a finger
} MpTestParam;

typedef struct MpTestResult {
    char iapVersion[MP_VERSION_SIZE];  // test 1
    char appVersion[MP_VERSION_SIZE];  // test 2
    u32 status;                        // 1 pass, 2 fail; 2 when a test starts
    union {
        struct {
            u32 expectChipid;
            u32 chipid;  // the id read back >> 8
        } spi;
        struct {
            u32 expectIrqStatus;
            u32 irqStatus;  // the reset's interrupt status >> 8
        } reset;
        struct {
            u16 expectThreshold;  // 25
            u16 threshold;        // weak pixels
            u32 agvDiff;          // mean difference of the inner pixels
        } openShort;
        struct {
            u64 elapsedMs;  // image read, preprocessing and enrolment
            u16 performanceCode;
            u8 quality;
            u8 coverage;
        } performance;
        struct {
            u16 signal;
            float noise;
            float snr;
        } snr;
    } u;
} MpTestResult;

// The entry: the test of param->testId; see the return rule above. 0 also
// when the library has no context or device, and after three attempts
// without a verdict.
u32 libwqfp_mptest(MpTestParam* param, MpTestResult* result);

u32 doPerformanceMptest(MpTestParam* param, MpTestResult* result);
u32 doSignalNoiseRatioMptest(MpTestParam* param, MpTestResult* result);

// Test 6's measure of two frames of cols x rows u16 pixels (a before, b
// after the DAC was raised) over the inner pixels: weak pixels are those
// with 0 <= a - b < 320; mean is the mean of a - b. Frames of two rows or
// columns or fewer have no inner pixels: 0 and 0.
void MpOpenShortMeasure(const u16* a, const u16* b, u32 cols, u32 rows, u32* weak, s64* mean);

// The signal-to-noise ratio of num noise planes and num finger planes of col x
// row bytes each (plane f at f x col x row): the signal (finger grey-level
// span of the cropped centre) over the noise (mean temporal deviation there).
// 0.0 for bad input: a missing pointer, a zero size, cropRatio outside
// 0 .. 0.5 (exclusive), more than 257 planes or more than 65535 pixels (the
// per-pixel sums and counts are 16-bit), a failed allocation, or a noise of
// (nearly) zero, which is no measurement. signal and noise are written once
// measured.
float testSNR2(const u8* noisePlanes, const u8* fingerPlanes, u16 col, u16 row, u16 num, u16* signal, float* noise,
               float cropRatio);

#ifdef __cplusplus
}
#endif
