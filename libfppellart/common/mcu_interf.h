// MCU driver tables: the module descriptor, its I/O operations, its message
// parsers with their records, the 32 MCU operations and the event table the
// MCU layer raises.
#pragma once

#include "common/dev_io.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct McuContext McuContext;  // defined by the MCU layer
typedef struct FingerPrint FingerPrint;
typedef struct FingerPrintContext FingerPrintContext;
typedef struct FpConfig FpConfig;
typedef struct McuModule McuModule;

// ---- events raised by the MCU layer -------------------------------------
// Each callback gets the user pointer installed with the table and the
// parsed record of the message (McuFdtRecord, McuNoticeRecord, ...).
typedef void (*IoEvtCallback)(void* user, void* record);

typedef struct IoEvtTable {
    IoEvtCallback EvtFdt;
    IoEvtCallback EvtNotice;
    IoEvtCallback EvtImage;
    IoEvtCallback EvtTlsConn;       // record: u32 reconnect request
    IoEvtCallback EvtMcuPowerLost;
    IoEvtCallback EvtIoFailed;      // carried, not raised by the MCU layer
    IoEvtCallback reserved;         // always NULL, never called
    void* user;
} IoEvtTable;

// ---- parsed message records ---------------------------------------------
typedef struct McuMsgView {
    u16 command;  // low byte of the message's command code
    const u8* data;
    u32 length;   // total length, including a command message's checksum byte
} McuMsgView;

typedef struct McuFdtRecord {
    u32 eventBits;
    u16 touchFlag;
    u8* fdtData;  // raw detector samples (fdtBaseSize bytes)
    u8* base;     // base computed from them (fdtBaseSize bytes)
    u32 baseSize;
} McuFdtRecord;

typedef struct McuAckRecord {
    u32 ack;
    u16 ackCmd;  // the acknowledged command, when hasCmd
    u32 powerLost;
    u32 hasCmd;  // 0: the acknowledgement carried its flags byte only
} McuAckRecord;

typedef struct McuRegRecord {
    u32 kind;  // 0 write done, 1 read data
    u8* data;
    u32 length;
} McuRegRecord;

typedef struct McuNoticeRecord {
    u8 flags;  // bit 0 interrupt report, bit 1 re-arm report
    u16 value;
    u32 unsolicited;
    u32 intStatus;
} McuNoticeRecord;

typedef struct McuTlsConnRecord {
    u32 connect;
} McuTlsConnRecord;

typedef struct McuImageRecord {
    u32 bootImage;
    u8* data;
    u32 size;
} McuImageRecord;

typedef struct McuDataRecord {
    u8* data;
    u32 length;
} McuDataRecord;

// ---- MCU I/O operations (called by the I/O hub) -------------------------
typedef u32 (*IoReadRawFn)(void* ioContext, void* ioTarget, u8* in, u32 inLen, u64 arg);
typedef u32 (*IoWriteRawFn)(void* ioContext, void* ioTarget, const u8* out, u32 outLen);
typedef u32 (*IoSendCmdFn)(void* ioContext, void* ioTarget, u16 cmd, const u8* out, u16 outLen, u32 withChecksum);
typedef u32 (*IoWriteTlsFn)(void* ioContext, void* ioTarget, const u8* out, u32 outLen);

typedef struct McuIo {
    IoReadRawFn ReadRaw;
    IoWriteRawFn WriteRaw;
    IoSendCmdFn SendCmd;
    IoWriteTlsFn WriteTls;
} McuIo;

// ---- MCU message parsers: 1 parsed, 0 refused ---------------------------
typedef struct McuParser {
    u32 (*ParseFdt)(McuContext* ctx, const McuMsgView* msg, McuFdtRecord* out);
    u32 (*ParseMsg)(McuContext* ctx, const McuMsgView* msg, McuAckRecord* out);
    u32 (*ParseRegRw)(McuContext* ctx, const McuMsgView* msg, McuRegRecord* out);
    u32 (*ParseChipCfg)(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
    u32 (*ParseUpdateFW)(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
    u32 (*ParseOther)(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
    u32 (*ParseNotice)(McuContext* ctx, const McuMsgView* msg, McuNoticeRecord* out);
    u32 (*ParseTlsConn)(McuContext* ctx, const McuMsgView* msg, McuTlsConnRecord* out);
    u32 (*ParseProduction)(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
    u32 (*ParseTlsPov)(McuContext* ctx, const McuMsgView* msg, McuDataRecord* out);
} McuParser;

// ---- the 32 MCU operations: 1 success, 0 failure ------------------------
typedef struct McuInterf {
    u32 (*RecvPackage)(McuContext* ctx, const u8* data, u32 length);      // 0
    u32 (*InterruptIsr)(McuContext* ctx);                                 // 1
    u32 (*SelfCheck)(McuContext* ctx);                                    // 2
    u32 (*GetCapacites)(McuContext* ctx, u64* out);                       // 3
    u32 (*SendNop)(McuContext* ctx);                                      // 4
    u32 (*ResetMcu)(McuContext* ctx, u32 kind);                           // 5
    u32 (*ResetFingerPrint)(McuContext* ctx);                             // 6
    u32 (*ResetFpAndMcu)(McuContext* ctx);                                // 7
    u32 (*GetChipId)(McuContext* ctx, u32* chipId);                       // 8
    u32 (*GetFirmwareVersion)(McuContext* ctx, char* buffer, u32 size);   // 9
    u32 (*GetPovImage)(McuContext* ctx, u8* buffer, u32* length);         // 10
    u32 (*RetrieveImage)(McuContext* ctx, u8* buffer, u32* length);       // 11
    u32 (*GetEcGpioStatus)(McuContext* ctx, u8* status);                  // 12
    u32 (*EraseApp)(McuContext* ctx, u8 argument);                        // 13
    u32 (*UpdateIap)(McuContext* ctx);                                    // 14
    u32 (*UpdateApp)(McuContext* ctx, u32* out);                          // 15
    u32 (*UpdateFirmware)(McuContext* ctx, u32* out);                     // 16
    u32 (*ProcessPsk)(McuContext* ctx);                                   // 17
    u32 (*StartTls)(McuContext* ctx);                                     // 18
    u32 (*StopTls)(McuContext* ctx);                                      // 19
    u32 (*GetTlsStatus)(McuContext* ctx);                                 // 20
    u32 (*SetDrvState)(McuContext* ctx, u8 state);                        // 21
    u32 (*SetPovCfg)(McuContext* ctx, const u8* data, u32 length);        // 22
    u32 (*SetEcCtrl)(McuContext* ctx, u8 a, u8 b);                        // 23
    u32 (*SwitchToSleepMode)(McuContext* ctx, McuFdtRecord* fdt);         // 24
    u32 (*WakeUp)(McuContext* ctx);                                       // 25
    u32 (*SetSso)(McuContext* ctx, const u8* data, u32 length);           // 26
    u32 (*PovImageCheck)(McuContext* ctx);                                // 27
    u32 (*HotplugEvent)(McuContext* ctx, u8 kind, void* reader);          // 28
    u32 (*SetLowPowerDisable)(McuContext* ctx, u8 value);                 // 29
    u32 (*GetProductionR)(McuContext* ctx, u8* out, u32 length);          // 30
    u32 (*SetMcuIoTarget)(McuContext* ctx, void* reader);                 // 31
} McuInterf;

// Record given to McuModule CreateContext.
typedef struct McuContextParam {
    u64 word0;
    void* ioTarget;  // the USB reader handle
    u64 word1;
    const McuModule* module;
    char dataDir[260];
    FpConfig* config;
} McuContextParam;

struct McuModule {
    McuContext* (*CreateContext)(McuContextParam* param);
    void (*FreeContext)(McuContext* ctx);
    void (*StopContext)(McuContext* ctx);
    u32 (*SetEventCallbacks)(McuContext* ctx, const IoEvtTable* table, void* user);
    u32 (*SetFp)(McuContext* ctx, const FingerPrint* fingerPrint, FingerPrintContext* fpContext);
    IoHub* (*GetIoHub)(McuContext* ctx);
    const McuIo* Io;
    const McuParser* Parser;
    const McuInterf* Interf;
};

#ifdef __cplusplus
}
#endif
