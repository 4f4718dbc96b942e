// The capture logic of the HV series (series 2): finger-detect events turned
// into two-frame captures, the better frame of which completes the request,
// and the bases kept current with readings taken with the transmitter on
// and off (a finger shows only with it on, so two such readings that agree
// mean an empty sensor).
//
// Besides the bases of the F series it keeps two FDT bases of its own:
// lastDownBase, the halved samples of a reverse event, against which later
// up and reverse events tell a finger from a drifting base (downBaseFlag
// says it is to be taken anew at the next reverse event), and
// prevDownBase, the finger-down base before the last reverse event, which
// is also the reference of the manual readings.
//
// Handlers run from the context's serial event queue with the logic mutex
// held, as the F series' do; there is no drift timer.
#pragma once

#include "logic/logic_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Quality difference below which the coverage picks the frame.
#define HVLOGIC_QUALITY_CLOSE 20

typedef struct SorvelHvLogicContext {
    LogicContext common;
    u32 downBaseFlag;  // 1: take lastDownBase anew at the next reverse event
    u16 manualTouchFlag;
    u8* lastDownBase;
    u8* prevDownBase;
} SorvelHvLogicContext;

extern const LogicOps g_sorvelHvSeriesLogic;

LogicContext* SorvelHvCreateContext(LogicContextParam* param);
void SorvelHvFreeContext(LogicContext* ctx);
u32 SorvelHvStart(LogicContext* ctx, StartInfo* info);
u32 SorvelHvStop(LogicContext* ctx, StopInfo* info);
// One or two frames (ref->frameCount); each is preprocessed, the better one
// completes the request with its own preprocessing results.
u32 SorvelHvSubmitPendingRequest(LogicContext* ctx, ImageRef* ref);
void SorvelHvHandleFdt(LogicContext* ctx, const McuFdtRecord* event);
// 1 when the bases were read (valid or not); 0 when the logic stops or a
// chip call fails.
u32 SorvelHvUpdateAllBase(LogicContext* ctx);

// The frame of two that completes a request: by quality, or by coverage
// when the qualities differ by less than HVLOGIC_QUALITY_CLOSE. 0 or 1.
u32 SorvelHvSelectFrame(u8 quality0, u8 coverage0, u8 quality1, u8 coverage1);
// 1 when more than half of the count areas differ from the reference by
// more than delta (0 for no areas).
u32 FdtAreaCheck(const u16* reference, const u16* samples, u8 count, u16 delta);
// 1 when every area differs from the reference by less than delta / 3
// (1 for no areas).
u32 FdtArea3Check(const u16* reference, const u16* samples, u8 count, u16 delta);

#ifdef __cplusplus
}
#endif
