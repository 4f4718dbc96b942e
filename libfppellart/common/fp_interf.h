// Chip descriptor tables: the descriptor (FingerPrint), its fixed record
// (FingerPrintInfo), the 31-operation chip interface (FpInterf), the parser
// table (FpParser), the register I/O table (FpIo) and the chip context.
#pragma once

#include "common/dev_io.h"
#include "common/mcu_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Records of the chip operations, defined by the chip drivers.
typedef struct FdtInitParam FdtInitParam;
typedef struct OtpDetails OtpDetails;
typedef struct DacRequest DacRequest;
typedef struct HvCaptureRecord HvCaptureRecord;

typedef struct FingerPrintInfo {
    u32 chipType;     // sensor type code
    u32 series;       // 1 F series, 2 HV series
    u32 logicSeries;  // selects the capture logic
    char name[48];
    u32 chipId;       // chip ID as read, shifted right by 8
    u8 imageCols;
    u8 imageRows;
    u8 navCols;
    u8 navRows;
    u32 fdtBaseSize;
    u32 otpSize;
} FingerPrintInfo;

#ifdef __cplusplus
// The fields above, naturally aligned: 76 bytes.
static_assert(sizeof(FingerPrintInfo) == 76, "FingerPrintInfo layout");
#endif

// The 31 chip operations: 1 success, 0 failure.
typedef struct FpInterf {
    u32 (*InterruptIsr)(FingerPrintContext* ctx);                                                   // 0
    u32 (*FpExecCmd)(FingerPrintContext* ctx);                                                      // 1
    u32 (*FpReadReg)(FingerPrintContext* ctx, u16 address, u8* buffer, u32 length);                 // 2
    u32 (*FpWriteReg)(FingerPrintContext* ctx, u16 address, const u8* data, u32 length);            // 3
    u32 (*FpResetFingerPrint)(FingerPrintContext* ctx, u32* irqStatus);                             // 4
    u32 (*GetChipId)(FingerPrintContext* ctx, u8 chipId[4]);                                        // 5
    u32 (*FpGetChipConfig)(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8** list, u32* listSize);  // 6
    u32 (*FpDownloadChipConfig)(FingerPrintContext* ctx, const u8* list, u32 listSize);             // 7
    u32 (*FpGetOtp)(FingerPrintContext* ctx, u8* buffer, u32 size);                                 // 8
    u32 (*FpCheckOtp)(FingerPrintContext* ctx, u8* otp, u32 otpSize);  // 9 (may rewrite bytes of an old layout)
    u32 (*FpGetFdtInitParam)(FingerPrintContext* ctx, FdtInitParam* out);                           // 10
    u32 (*FpGetOtpDetails)(FingerPrintContext* ctx, OtpDetails* out);                               // 11
    u32 (*FpGetImage)(FingerPrintContext* ctx, u8* buffer, u32 size);                               // 12
    u32 (*FpGetImageHv)(FingerPrintContext* ctx, HvCaptureRecord* record, u8* out, u32 outSize);    // 13
    u32 (*FpGetImageSampleSize)(FingerPrintContext* ctx, u32* size);                                // 14
    u32 (*FpConvertImageSample)(FingerPrintContext* ctx, const u8* sample, u32 sampleSize, u16* image,
                                u32 imageSize);                                                     // 15
    u32 (*FpGetFdtManualBase)(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                              u16* converted, u32 convertedSize);                                   // 16
    u32 (*FpGetNavBase)(FingerPrintContext* ctx, u8* buffer, u32 size);                             // 17
    u32 (*FpGetNavSampleSize)(FingerPrintContext* ctx, u32* size);                                  // 18
    u32 (*FpGetFdtDelta)(FingerPrintContext* ctx, u16* delta);                                      // 19
    u32 (*FpCalcFdtUpBase)(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out);  // 20
    u32 (*FpCalcFdtDownBase)(FingerPrintContext* ctx, const u8* base, u32 size, u8* out);           // 21
    u32 (*FpSwitchToFdtDown)(FingerPrintContext* ctx, const u8* base, u32 baseSize);                // 22
    u32 (*FpSwitchToFdtUp)(FingerPrintContext* ctx, const u8* base, u32 baseSize);                  // 23
    u32 (*FpSwitchToFFMode)(FingerPrintContext* ctx, const u8* data, u32 size);                     // 24
    u32 (*FpSwitchToIdleMode)(FingerPrintContext* ctx);                                             // 25
    u32 (*FpSwitchToSleepMode)(FingerPrintContext* ctx);                                            // 26
    u32 (*FpGetRegDac)(FingerPrintContext* ctx, u32 index, u16* values);                            // 27
    u32 (*FpSetRegDac)(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request);                 // 28
    u32 (*FpGetDacByPurpose)(FingerPrintContext* ctx, u32 purpose, u16* out);                       // 29
    u32 (*FpGetImageForMP)(FingerPrintContext* ctx, s32 frameKind, u8* param, u8* buffer, u32 size);  // 30
} FpInterf;

typedef struct FpParser {
    u32 (*FpParseImage)(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuImageRecord* record);
    u32 (*FpParseNav)(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuDataRecord* record);
    u32 (*FpParseInt)(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits);
} FpParser;

// Register I/O table (same call shapes as the I/O hub's four slots).
typedef u32 (*IoReadRegFn)(void* ioContext, void* ioTarget, u16 regAddr, u8* in, u32 inLen);
typedef u32 (*IoWriteRegFn)(void* ioContext, void* ioTarget, u16 regAddr, const u8* out, u32 outLen);

typedef struct FpIo {
    IoReadRawFn IoReadRaw;
    IoWriteRawFn IoWriteRaw;
    IoReadRegFn IoReadReg;
    IoWriteRegFn IoWriteReg;
} FpIo;

// Argument of the descriptor's CreateContext.
typedef struct FingerPrintCreateParam {
    const FingerPrint* fingerPrint;
    IoHub* hub;       // an existing hub to share (normally the MCU context's)
    void* ioTarget;   // used only when hub is NULL
} FingerPrintCreateParam;

struct FingerPrint {
    FingerPrintContext* (*CreateContext)(FingerPrintCreateParam* param);
    void (*FreeContext)(FingerPrintContext* ctx);
    u32 (*SetEventCallbacks)(FingerPrintContext* ctx, const IoEvtTable* table, void* userData);
    IoHub* (*GetIoHub)(FingerPrintContext* ctx);
    const FingerPrintInfo* Info;
    const FpInterf* Interf;
    const FpParser* Parser;
    const FpIo* Io;
};

// One open chip. 168 bytes; the modules create it with that size (the
// SorvelHuHv module with 176, its own fields behind these).
struct FingerPrintContext {
    DevIoParam io;  // tag, hub, acknowledgement and data-in time-outs
    u32 ownsHub;    // 1: the context created its hub and frees it
    const FingerPrint* fingerPrint;
    IoEvtTable events;  // the seven callbacks; user is eventUserData
    void* eventUserData;
    u16 fdtDiff;  // finger-detect difference from the OTP (0 until decoded)
    u16 tcode;    // image exposure code from the OTP (0 until decoded)
    u16 fdtTcode;      // HV: finger-detect tcode from the OTP
    u16 dac[4];        // DAC values last read from or written to the chip
    u16 defaultDac[4]; // DAC values from calibration, kept for the restore
    u16 fdtDeltaDown;  // HV: the four deltas of the OTP
    u16 fdtDeltaUp;
    u16 imageDelta;
    u16 navDelta;
    u16 dacHigh[4];  // values of the last DAC write shifted right by 4 (HV: the OTP's DAC-low values)
    u16 otpDacH[4];  // HV: the OTP's DAC-high values
    u16 touchDiff;   // HV
    u32 captureRegFlag;  // HV (SorvelHuHv)
    u8 reserved[4];
};

#define FP_CHIP_CONTEXT_SIZE 168u

#ifdef __cplusplus
static_assert(sizeof(FingerPrintContext) == FP_CHIP_CONTEXT_SIZE, "chip context layout");
}
#endif
