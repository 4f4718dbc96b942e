// Capture-logic tables: the per-series module (LogicOps), its operations
// (LogicInterf) and the records the API and the loader hand to them.
#pragma once

#include "common/fp_interf.h"
#include "common/mcu_interf.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogicContext LogicContext;  // defined by the capture logic
typedef struct LogicOps LogicOps;

// Handed to Start.
typedef struct StartInfo {
    u32 firstStartup;  // full start: register list, TLS and all bases
    u32 reserved;
    u32 mode;          // 1: quick restart that keeps everything
} StartInfo;

// Handed to Stop.
typedef struct StopInfo {
    u32 kind;
    u16 productId;
} StopInfo;

// Frames handed to SubmitPendingRequest.
typedef struct ImageRef {
    u8* image;      // raw frames of image bytes, back to back
    u8 frameCount;
    u8 isPov;
} ImageRef;

typedef struct LogicInterf {
    u32 (*Start)(LogicContext* ctx, StartInfo* info);                    // 0
    u32 (*Stop)(LogicContext* ctx, StopInfo* info);                      // 1
    u32 (*LogicIsStarted)(LogicContext* ctx);                             // 2
    u32 (*LogicWaitForStartEvent)(LogicContext* ctx, u32 ms);             // 3
    u32 (*SubmitPendingRequest)(LogicContext* ctx, ImageRef* ref);        // 4
    u32 (*LogicEvtScreenOnOff)(LogicContext* ctx);                        // 5
    u32 (*LogicQueryData)(LogicContext* ctx, void* out[4]);               // 6
    u32 (*EnterIdleS0)(LogicContext* ctx, u32* state);                    // 7
    u32 (*UpdateFdtUpBase)(LogicContext* ctx, u16* fdtData, u16 touchFlag);  // 8
} LogicInterf;

// Given to LogicOps CreateContext by the device loader.
typedef struct LogicContextParam {
    u64 loaderWord0;
    u64 loaderWord1;
    const LogicOps* logicOps;
    const McuModule* mcuModule;
    McuContext* mcuContext;
    const FingerPrint* fingerPrint;
    FingerPrintContext* fpContext;
} LogicContextParam;

struct LogicOps {
    LogicContext* (*CreateContext)(LogicContextParam* param);
    void (*FreeContext)(LogicContext* ctx);
    void (*StopContext)(LogicContext* ctx);
    const LogicInterf* Ops;
    const IoEvtTable* Events;
};

#ifdef __cplusplus
}
#endif
