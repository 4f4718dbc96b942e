// Default operations: each logs that it is not implemented (under its own
// name) and returns the neutral value its callers treat as failure.
#include "IoStub/io_stub.h"

#include "common/wq_log.h"

// Ends the calling function itself by returning 0, so a statement placed after it never runs and
// it does not fit a void function. The do/while wrapper turns the log and the return into one
// statement, which keeps the two together under an unbraced if.
#define NOT_IMPLEMENTED_0()         \
    do {                            \
        WQ_LOGE("not implemented"); \
        return 0;                   \
    } while (0)

// Some defaults use this spelling; the text is kept as the logs carry it.
#define NOT_IMPLEMENTD_WARN() WQ_LOGW("not implementd")

extern "C" {

// ---- MCU parsers -----------------------------------------------------------
u32 McuParseFdtStub(McuContext*, const McuMsgView*, McuFdtRecord*) { NOT_IMPLEMENTED_0(); }
// The parameters have no names because nothing reads them: the message is ignored and the record
// keeps whatever the caller had in it. A caller has to test the returned 0 before it looks at the
// record.
u32 McuParseMsgStub(McuContext*, const McuMsgView*, McuAckRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuParseRegRwStub(McuContext*, const McuMsgView*, McuRegRecord*) { NOT_IMPLEMENTED_0(); }
// This parser and the four others that take a McuDataRecord share one signature, so two of them
// swapped in g_defaultMcuParser would still compile. The order there has to be checked by eye.
u32 McuParseChipConfigStub(McuContext*, const McuMsgView*, McuDataRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuParseUpdateFwStub(McuContext*, const McuMsgView*, McuDataRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuParseOtherStub(McuContext*, const McuMsgView*, McuDataRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuParseNoticeStub(McuContext*, const McuMsgView*, McuNoticeRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuParseTlsConnStub(McuContext*, const McuMsgView*, McuTlsConnRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuParseProductionStub(McuContext*, const McuMsgView*, McuDataRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuParseTlsPovStub(McuContext*, const McuMsgView*, McuDataRecord*) { NOT_IMPLEMENTED_0(); }

// ---- I/O -------------------------------------------------------------------
u32 IoReadRawStub(void*, void*, u8*, u32, u64) { NOT_IMPLEMENTED_0(); }
// Stands in both g_defaultMcuIo and g_defaultFpIo, as IoReadRawStub does, so its log line alone
// does not tell which table a call came through.
u32 IoWriteRawStub(void*, void*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 IoSendCmdStub(void*, void*, u16, const u8*, u16, u32) { NOT_IMPLEMENTED_0(); }
u32 IoWriteTlsStub(void*, void*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
// Leaves the input buffer unwritten, so a caller that ignores the 0 goes on with stale bytes as if
// they were register contents.
u32 IoReadRegStub(void*, void*, u16, u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 IoWriteRegStub(void*, void*, u16, const u8*, u32) { NOT_IMPLEMENTED_0(); }

// ---- chip descriptor ---------------------------------------------------------
FingerPrintContext* FpCreateContextStub(FingerPrintCreateParam*) {
    // This macro only logs and does not return, unlike NOT_IMPLEMENTED_0, so the function needs a
    // return of its own.
    NOT_IMPLEMENTD_WARN();
    return nullptr;
}
// Does not touch the pointer it gets. A context made by another table's create function has to go
// back to that table's free function, or it stays allocated.
void FpFreeContextStub(FingerPrintContext*) { NOT_IMPLEMENTD_WARN(); }
// Keeps neither the table nor the user pointer, so registering here leads to no event being
// delivered.
u32 FpSetEventCallbacksStub(FingerPrintContext*, const IoEvtTable*, void*) {
    NOT_IMPLEMENTD_WARN();
    return 0;
}
IoHub* GetIoHubStub(FingerPrintContext*) {
    // Logs as an error, where the other descriptor stubs use the warning macro. The null hub has
    // to be tested before it is dereferenced.
    WQ_LOGE("not implementd");
    return nullptr;
}

// ---- chip interface ----------------------------------------------------------
u32 InterruptIsrStub(FingerPrintContext*) { NOT_IMPLEMENTED_0(); }
u32 FpExecCmdStub(FingerPrintContext*) { NOT_IMPLEMENTED_0(); }
u32 FpReadRegStub(FingerPrintContext*, u16, u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpWriteRegStub(FingerPrintContext*, u16, const u8*, u32) { NOT_IMPLEMENTED_0(); }
// The status output is not written, so it is meaningful only after a non-zero result from a real
// implementation.
u32 FpResetFingerPrintStub(FingerPrintContext*, u32*) { NOT_IMPLEMENTED_0(); }
u32 GetChipIdStub(FingerPrintContext*, u8*) { NOT_IMPLEMENTED_0(); }
// Both outputs stay as the caller left them: a list pointer that was uninitialised before the call
// is still uninitialised after it. Reading or freeing it therefore depends on testing the result
// first.
u32 FpGetChipConfigStub(FingerPrintContext*, const u8*, u32, u8**, u32*) { NOT_IMPLEMENTED_0(); }
u32 FpDownloadChipConfigStub(FingerPrintContext*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpGetOtpStub(FingerPrintContext*, u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpCheckOtpStub(FingerPrintContext*, u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpGetFdtInitParamStub(FingerPrintContext*, FdtInitParam*) { NOT_IMPLEMENTED_0(); }
u32 FpGetOtpDetailsStub(FingerPrintContext*, OtpDetails*) { NOT_IMPLEMENTED_0(); }
u32 FpGetImageStub(FingerPrintContext*, u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpGetImageHvStub(FingerPrintContext*, HvCaptureRecord*, u8*, u32) { NOT_IMPLEMENTED_0(); }
// A buffer size taken from this output without testing the result would be whatever the variable
// held before the call.
u32 FpGetImageSampleSizeStub(FingerPrintContext*, u32*) { NOT_IMPLEMENTED_0(); }
u32 FpConvertImageSampleStub(FingerPrintContext*, const u8*, u32, u16*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpGetFdtManualBaseStub(FingerPrintContext*, u16*, u32, u8*, u32, u16*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpGetNavBaseStub(FingerPrintContext*, u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpGetNavSampleSizeStub(FingerPrintContext*, u32*) { NOT_IMPLEMENTED_0(); }
u32 FpGetFdtDeltaStub(FingerPrintContext*, u16*) { NOT_IMPLEMENTED_0(); }
u32 FpCalcFdtUpBaseStub(FingerPrintContext*, u16, const u8*, u32, u8*) { NOT_IMPLEMENTED_0(); }
u32 FpCalcFdtDownBaseStub(FingerPrintContext*, const u8*, u32, u8*) { NOT_IMPLEMENTED_0(); }
u32 FpSwitchToFdtDownStub(FingerPrintContext*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpSwitchToFdtUpStub(FingerPrintContext*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 FpSwitchToFFModeStub(FingerPrintContext*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
// No mode change is attempted, so after the 0 the caller has to assume that the chip is still in
// its earlier mode.
u32 FpSwitchToIdleModeStub(FingerPrintContext*) { NOT_IMPLEMENTED_0(); }
u32 FpSwitchToSleepModeStub(FingerPrintContext*) { NOT_IMPLEMENTED_0(); }
u32 FpGetRegDacStub(FingerPrintContext*, u32, u16*) { NOT_IMPLEMENTED_0(); }
u32 FpSetRegDacStub(FingerPrintContext*, u32, DacRequest*) { NOT_IMPLEMENTED_0(); }
u32 FpGetDacByPurposeStub(FingerPrintContext*, u32, u16*) { NOT_IMPLEMENTED_0(); }
u32 FpGetImageForMP(FingerPrintContext*, s32, u8*, u8*, u32) { NOT_IMPLEMENTED_0(); }

// ---- chip parsers ------------------------------------------------------------
u32 FpParseImageStub(FingerPrintContext*, const u8*, u32, McuImageRecord*) { NOT_IMPLEMENTED_0(); }
u32 FpParseNavStub(FingerPrintContext*, const u8*, u32, McuDataRecord*) { NOT_IMPLEMENTED_0(); }
// The event bits are not cleared: a caller that starts from 0 sees no event, while one that reuses
// a variable sees the bits of the previous call.
u32 FpParseIntStub(FingerPrintContext*, u32, u32*) { NOT_IMPLEMENTED_0(); }

// ---- MCU events --------------------------------------------------------------
void IoEvtFdtStub(void*, void*) { NOT_IMPLEMENTD_WARN(); }
// The event stubs return nothing, so the warning is the only sign that an event arrived and was
// dropped with its record.
void IoEvtNoticeStub(void*, void*) { NOT_IMPLEMENTD_WARN(); }
void IoEvtImageStub(void*, void*) { NOT_IMPLEMENTD_WARN(); }
void IoEvtTlsConnStub(void*, void*) { NOT_IMPLEMENTD_WARN(); }
void IoEvtMcuPowerLostStub(void*, void*) { NOT_IMPLEMENTD_WARN(); }
void IoEvtIoFailedStub(void*, void*) { NOT_IMPLEMENTD_WARN(); }

// ---- MCU module and MCU interface --------------------------------------------
u32 McuSetEventCallbacksStub(McuContext*, const IoEvtTable*, void*) {
    NOT_IMPLEMENTD_WARN();
    return 0;
}
// Remembers neither the descriptor nor its context, so no link between the MCU module and the chip
// exists after the call.
u32 McuSetFpStub(McuContext*, const FingerPrint*, FingerPrintContext*) {
    NOT_IMPLEMENTD_WARN();
    return 0;
}
// The received bytes are dropped, not queued, so a package passed in here cannot be parsed later.
u32 McuRecvPackageStub(McuContext*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 SelfCheckStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuGetCapacitesStub(McuContext*, u64*) { NOT_IMPLEMENTED_0(); }
u32 McuSendNopStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuResetMcuStub(McuContext*, u32) { NOT_IMPLEMENTED_0(); }
u32 McuResetFpAndMcuStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuGetFirmwareVersionStub(McuContext*, char*, u32) { NOT_IMPLEMENTED_0(); }
u32 McuEraseAppStub(McuContext*, u8) { NOT_IMPLEMENTED_0(); }
u32 McuUpdateIapStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuUpdateAppStub(McuContext*, u32*) { NOT_IMPLEMENTED_0(); }
u32 McuUpdateFirmwareStub(McuContext*, u32*) { NOT_IMPLEMENTED_0(); }
u32 McuProcessPskStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuStartTlsStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuStopTlsStub(McuContext*) { NOT_IMPLEMENTED_0(); }
// The 0 cannot be told apart from a real status of 0 by value; only the log line shows the
// difference.
u32 McuGetTlsStatusStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuSetDrvStateStub(McuContext*, u8) { NOT_IMPLEMENTED_0(); }
u32 McuSetPovCfgStub(McuContext*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 McuSetEcCtrlStub(McuContext*, u8, u8) { NOT_IMPLEMENTED_0(); }
u32 McuSwitchToSleepModeStub(McuContext*, McuFdtRecord*) { NOT_IMPLEMENTED_0(); }
u32 McuWakeUpStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuSetSsoStub(McuContext*, const u8*, u32) { NOT_IMPLEMENTED_0(); }
u32 McuPovImageCheckStub(McuContext*) { NOT_IMPLEMENTED_0(); }
u32 McuHotplugEventStub(McuContext*, u8, void*) { NOT_IMPLEMENTED_0(); }

// ---- logic -------------------------------------------------------------------
u32 LogicQueryDataStub(LogicContext*, void**) {
    // None of the output pointers is set, so they may be used only after a non-zero result.
    WQ_LOGE("not implementd");
    return 0;
}
u32 UpdateFdtUpBaseStub(LogicContext*, u16*, u16) {
    WQ_LOGE("not implementd");
    return 0;
}
u32 LogicBrokenCheckGetDataStub(void) {
    NOT_IMPLEMENTD_WARN();
    return 0;
}
u32 LogicBrokenCheckGetPixelNumStub(void) {
    NOT_IMPLEMENTD_WARN();
    return 0;
}

// ---- default tables ----------------------------------------------------------
constinit const McuParser g_defaultMcuParser = {
    McuParseFdtStub,     McuParseMsgStub,    McuParseRegRwStub,      McuParseChipConfigStub,
    McuParseUpdateFwStub, McuParseOtherStub, McuParseNoticeStub,     McuParseTlsConnStub,
    McuParseProductionStub, McuParseTlsPovStub,
};

// Entries are matched to the members by position. The table can be const here and still be linked
// from other files because the header declares it extern first; constinit makes the compiler
// reject any initialiser that would need code to run at start-up.
constinit const McuIo g_defaultMcuIo = {IoReadRawStub, IoWriteRawStub, IoSendCmdStub, IoWriteTlsStub};

// The order has to follow FpInterf member by member. The last two slots are null, not stubs, so a
// caller going through this table must test them before the call, while the other slots can be
// called directly and log.
constinit const FpInterf g_defaultFpInterf = {
    InterruptIsrStub,
    FpExecCmdStub,
    FpReadRegStub,
    FpWriteRegStub,
    FpResetFingerPrintStub,
    GetChipIdStub,
    FpGetChipConfigStub,
    FpDownloadChipConfigStub,
    FpGetOtpStub,
    FpCheckOtpStub,
    FpGetFdtInitParamStub,
    FpGetOtpDetailsStub,
    FpGetImageStub,
    FpGetImageHvStub,
    FpGetImageSampleSizeStub,
    FpConvertImageSampleStub,
    FpGetFdtManualBaseStub,
    FpGetNavBaseStub,
    FpGetNavSampleSizeStub,
    FpGetFdtDeltaStub,
    FpCalcFdtUpBaseStub,
    FpCalcFdtDownBaseStub,
    FpSwitchToFdtDownStub,
    FpSwitchToFdtUpStub,
    FpSwitchToFFModeStub,
    FpSwitchToIdleModeStub,
    FpSwitchToSleepModeStub,
    FpGetRegDacStub,
    FpSetRegDacStub,
    nullptr,  // FpGetDacByPurpose: empty in the default table
    nullptr,  // FpGetImageForMP: empty in the default table
};

// The last two slots are null, so whoever dispatches events through this table has to test a slot
// before calling it. The six filled ones share one signature, so a wrong order would go unnoticed
// by the compiler.
constinit const IoEvtTable g_defaultIoEvtTable = {
    IoEvtFdtStub,          IoEvtNoticeStub,   IoEvtImageStub, IoEvtTlsConnStub,
    IoEvtMcuPowerLostStub, IoEvtIoFailedStub, nullptr,        nullptr,
};

// Pairs the raw transfers that g_defaultMcuIo also uses with the register transfers, which stand
// only in this table.
constinit const FpIo g_defaultFpIo = {IoReadRawStub, IoWriteRawStub, IoReadRegStub, IoWriteRegStub};

constinit const FpParser g_defaultFpParser = {FpParseImageStub, FpParseNavStub, FpParseIntStub};

// Value-initialised with no member spelled out, so a member added to FingerPrintInfo later needs
// no change here.
constinit const FingerPrintInfo g_defaultFingerPrintInfo = {};

// Joins the four descriptor functions with the addresses of the four chip tables above. Addresses
// of static objects are constants, so this one is complete before any start-up code runs too, and
// other static objects may point to it.
constinit const FingerPrint g_defaultFingerPrint = {
    FpCreateContextStub,       FpFreeContextStub, FpSetEventCallbacksStub, GetIoHubStub,
    &g_defaultFingerPrintInfo, &g_defaultFpInterf, &g_defaultFpParser,     &g_defaultFpIo,
};

}  // extern "C"
