// Default "not implemented" operations for every interface table, and the
// complete default tables that stand in until the real objects are known.
#pragma once

#include "common/fp_interfaces.h"

#ifdef __cplusplus
extern "C" {
#endif

// Default tables.
extern const McuParser g_defaultMcuParser;
// Four entries: raw read, raw write, command and TLS write. Register access is not among them and
// stands in g_defaultFpIo.
extern const McuIo g_defaultMcuIo;
// The entries for the purpose DAC and the MP image are null although stubs with matching names are
// declared below, so test those two before calling.
extern const FpInterf g_defaultFpInterf;
// Six event stubs followed by two null slots; a dispatcher has to skip the null ones.
extern const IoEvtTable g_defaultIoEvtTable;
extern const FpIo g_defaultFpIo;
extern const FpParser g_defaultFpParser;
extern const FingerPrintInfo g_defaultFingerPrintInfo;
// Points to the default info, interface, parser and I/O tables, so a holder of this one object
// reaches those four without naming them. The MCU tables and the event table are not reachable
// from it.
extern const FingerPrint g_defaultFingerPrint;

// MCU parser stubs.
u32 McuParseFdtStub(McuContext* ctx, const McuMsgView* msg, McuFdtRecord* out);
// With C linkage these functions cannot be overloaded, so a definition whose parameters drift from
// the declaration here is a compile error and not a second function.
u32 McuParseMsgStub(McuContext* ctx, const McuMsgView* msg, McuAckRecord* out);
u32 McuParseRegRwStub(McuContext* ctx, const McuMsgView* msg, McuRegRecord* out);
u32 McuParseChipConfigStub(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
u32 McuParseUpdateFwStub(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
u32 McuParseOtherStub(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
u32 McuParseNoticeStub(McuContext* ctx, const McuMsgView* msg, McuNoticeRecord* out);
u32 McuParseTlsConnStub(McuContext* ctx, const McuMsgView* msg, McuTlsConnRecord* out);
u32 McuParseProductionStub(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
u32 McuParseTlsPovStub(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);

// I/O stubs (MCU I/O and chip register I/O).
u32 IoReadRawStub(void* ioContext, void* ioTarget, u8* in, u32 inLen, u64 arg);
u32 IoWriteRawStub(void* ioContext, void* ioTarget, const u8* out, u32 outLen);
// The length is 16 bits wide here but 32 bits in the raw, TLS and register calls. A payload of
// 65536 bytes would arrive as length 0, so longer data has to be split before the call.
u32 IoSendCmdStub(void* ioContext, void* ioTarget, u16 cmd, const u8* out, u16 outLen, u32 withChecksum);
u32 IoWriteTlsStub(void* ioContext, void* ioTarget, const u8* out, u32 outLen);
u32 IoReadRegStub(void* ioContext, void* ioTarget, u16 regAddr, u8* in, u32 inLen);
u32 IoWriteRegStub(void* ioContext, void* ioTarget, u16 regAddr, const u8* out, u32 outLen);

// Chip descriptor stubs.
FingerPrintContext* FpCreateContextStub(FingerPrintCreateParam* param);
// Takes the context type that the create stub returns; since that stub returns null, no context
// made by the default table ever needs freeing.
void FpFreeContextStub(FingerPrintContext* ctx);
u32 FpSetEventCallbacksStub(FingerPrintContext* ctx, const IoEvtTable* table, void* userData);
IoHub* GetIoHubStub(FingerPrintContext* ctx);

// Chip interface stubs.
u32 InterruptIsrStub(FingerPrintContext* ctx);
u32 FpExecCmdStub(FingerPrintContext* ctx);
u32 FpReadRegStub(FingerPrintContext* ctx, u16 address, u8* buffer, u32 length);
u32 FpWriteRegStub(FingerPrintContext* ctx, u16 address, const u8* data, u32 length);
u32 FpResetFingerPrintStub(FingerPrintContext* ctx, u32* irqStatus);
// The [4] documents the expected room only. The parameter is a plain pointer, as the definition
// spells it, so the compiler does not check the caller's array size.
u32 GetChipIdStub(FingerPrintContext* ctx, u8 chipId[4]);
u32 FpGetChipConfigStub(FingerPrintContext* ctx, const u8* otp, u32 otpSize, u8** list, u32* listSize);
u32 FpDownloadChipConfigStub(FingerPrintContext* ctx, const u8* list, u32 listSize);
u32 FpGetOtpStub(FingerPrintContext* ctx, u8* buffer, u32 size);
u32 FpCheckOtpStub(FingerPrintContext* ctx, u8* otp, u32 otpSize);
u32 FpGetFdtInitParamStub(FingerPrintContext* ctx, FdtInitParam* out);
u32 FpGetOtpDetailsStub(FingerPrintContext* ctx, OtpDetails* out);
u32 FpGetImageStub(FingerPrintContext* ctx, u8* buffer, u32 size);
u32 FpGetImageHvStub(FingerPrintContext* ctx, HvCaptureRecord* record, u8* out, u32 outSize);
u32 FpGetImageSampleSizeStub(FingerPrintContext* ctx, u32* size);
// Input and output have different element widths, u8 samples and u16 pixels, and each buffer comes
// with its own size.
u32 FpConvertImageSampleStub(FingerPrintContext* ctx, const u8* sample, u32 sampleSize, u16* image,
                             u32 imageSize);
u32 FpGetFdtManualBaseStub(FingerPrintContext* ctx, u16* base, u32 baseSize, u8* raw, u32 rawSize,
                           u16* converted, u32 convertedSize);
u32 FpGetNavBaseStub(FingerPrintContext* ctx, u8* buffer, u32 size);
u32 FpGetNavSampleSizeStub(FingerPrintContext* ctx, u32* size);
u32 FpGetFdtDeltaStub(FingerPrintContext* ctx, u16* delta);
// Base input and result are separate pointers, and only the result is writable, so the caller's
// base survives the call.
u32 FpCalcFdtUpBaseStub(FingerPrintContext* ctx, u16 touchMask, const u8* base, u32 size, u8* out);
u32 FpCalcFdtDownBaseStub(FingerPrintContext* ctx, const u8* base, u32 size, u8* out);
u32 FpSwitchToFdtDownStub(FingerPrintContext* ctx, const u8* base, u32 baseSize);
u32 FpSwitchToFdtUpStub(FingerPrintContext* ctx, const u8* base, u32 baseSize);
u32 FpSwitchToFFModeStub(FingerPrintContext* ctx, const u8* data, u32 size);
u32 FpSwitchToIdleModeStub(FingerPrintContext* ctx);
u32 FpSwitchToSleepModeStub(FingerPrintContext* ctx);
u32 FpGetRegDacStub(FingerPrintContext* ctx, u32 index, u16* values);
u32 FpSetRegDacStub(FingerPrintContext* ctx, u32 dacIndex, DacRequest* request);
u32 FpGetDacByPurposeStub(FingerPrintContext* ctx, u32 purpose, u16* out);
// Has no Stub suffix, unlike its neighbours. With C linkage the bare name is global to the
// program, so a second function of that name would clash at link time.
u32 FpGetImageForMP(FingerPrintContext* ctx, s32 frameKind, u8* param, u8* buffer, u32 size);

// Chip parser stubs.
u32 FpParseImageStub(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuImageRecord* record);
u32 FpParseNavStub(FingerPrintContext* ctx, const u8* raw, u32 rawSize, McuDataRecord* record);
u32 FpParseIntStub(FingerPrintContext* ctx, u32 interruptCode, u32* eventBits);

// MCU event stubs.
void IoEvtFdtStub(void* user, void* record);
// The record comes as an untyped pointer so that all events fit one signature; a real handler has
// to cast it to the type that belongs to its event.
void IoEvtNoticeStub(void* user, void* record);
void IoEvtImageStub(void* user, void* record);
void IoEvtTlsConnStub(void* user, void* record);
void IoEvtMcuPowerLostStub(void* user, void* record);
void IoEvtIoFailedStub(void* user, void* record);

// MCU module and MCU interface stubs.
u32 McuSetEventCallbacksStub(McuContext* ctx, const IoEvtTable* table, void* user);
u32 McuSetFpStub(McuContext* ctx, const FingerPrint* fingerPrint, FingerPrintContext* fpContext);
u32 McuRecvPackageStub(McuContext* ctx, const u8* data, u32 length);
u32 SelfCheckStub(McuContext* ctx);
// The result is 64 bits wide, so passing the address of a 32-bit variable through a cast would let
// an implementation write past it.
u32 McuGetCapacitesStub(McuContext* ctx, u64* out);
u32 McuSendNopStub(McuContext* ctx);
u32 McuResetMcuStub(McuContext* ctx, u32 kind);
u32 McuResetFpAndMcuStub(McuContext* ctx);
u32 McuGetFirmwareVersionStub(McuContext* ctx, char* buffer, u32 size);
u32 McuEraseAppStub(McuContext* ctx, u8 argument);
u32 McuUpdateIapStub(McuContext* ctx);
u32 McuUpdateAppStub(McuContext* ctx, u32* out);
u32 McuUpdateFirmwareStub(McuContext* ctx, u32* out);
u32 McuProcessPskStub(McuContext* ctx);
u32 McuStartTlsStub(McuContext* ctx);
u32 McuStopTlsStub(McuContext* ctx);
u32 McuGetTlsStatusStub(McuContext* ctx);
u32 McuSetDrvStateStub(McuContext* ctx, u8 state);
u32 McuSetPovCfgStub(McuContext* ctx, const u8* data, u32 length);
u32 McuSetEcCtrlStub(McuContext* ctx, u8 a, u8 b);
u32 McuSwitchToSleepModeStub(McuContext* ctx, McuFdtRecord* fdt);
u32 McuWakeUpStub(McuContext* ctx);
u32 McuSetSsoStub(McuContext* ctx, const u8* data, u32 length);
u32 McuPovImageCheckStub(McuContext* ctx);
u32 McuHotplugEventStub(McuContext* ctx, u8 kind, void* reader);

// Logic stubs.
u32 LogicQueryDataStub(LogicContext* ctx, void* out[4]);
u32 UpdateFdtUpBaseStub(LogicContext* ctx, u16* fdtData, u16 touchFlag);
// The explicit void matters for C callers: before C23, empty parentheses would declare a function
// with unchecked arguments.
u32 LogicBrokenCheckGetDataStub(void);
u32 LogicBrokenCheckGetPixelNumStub(void);

#ifdef __cplusplus
}
#endif
