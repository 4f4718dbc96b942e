// The steps of a session's start and stop that both series' logics take in
// the same way, and the small tools of their handlers. Each step logs as
// the series logic's own step would; the series decide which steps they
// take and in what order.
#pragma once

#include <time.h>

#include "logic/logic_context.h"

#ifdef __cplusplus
extern "C" {
#endif

struct timespec LogicNow(void);

// The MCU's {supportTls, isTlsConnected}; zeros when it cannot tell
// (logged).
void LogicCapacities(LogicContext* ctx, u32* supportTls, u32* connected);

// Start: the sensor check while it has not succeeded on this context; after
// the first success firstStartup is set. A failure sets startEvent and
// gives 0 (reportFailure: also the "Init FP failed." event).
u32 LogicStartCheckSensor(LogicContext* ctx, StartInfo* info, u32 reportFailure);
// Start: a TLS session when the secure link is on and the MCU supports TLS
// but has none, with one retry. fetchPsk: before it, on a restart, the
// pre-shared key is fetched anew. reportFailure: a second failure is
// reported as the "TLS handshake failed." event.
void LogicStartTls(LogicContext* ctx, const StartInfo* info, u32 fetchPsk, u32 reportFailure);
// The MCU's StartTls (not null), once more after a failure, logged as
// "retry start tls..."; a second failure is reported as the "TLS handshake
// failed." event when reportFailure is set. Gives nonzero once it started.
u32 LogicStartTlsRetry(const McuInterf* mcu, McuContext* mcuContext, u32 reportFailure);
// Start: on a full start the register list, and the MCU told that the
// driver runs when it keeps POV images.
void LogicStartDownload(LogicContext* ctx, const StartInfo* info);
// Start's end: the chip asleep without a request, else armed for it;
// started and startEvent set. The logic mutex is held.
u32 LogicStartFinish(LogicContext* ctx);

// Stop's beginning: stopEvent set, started cleared, startEvent reset, and
// a running handler waited for (the logic mutex must not be held).
void LogicStopBegin(LogicContext* ctx);
// Stop: the TLS session ended when the secure link is on and the MCU
// supports TLS.
void LogicStopTls(LogicContext* ctx);

// The finger-detect handlers of a series; the dispatcher handles only the
// first of these that the event's flags name, in this order: finger down,
// finger up, the manual reading's report, reverse, the chip's reset.
typedef struct LogicFdtHandlers {
    void (*down)(LogicContext* ctx, const McuFdtRecord* event);
    void (*up)(LogicContext* ctx, const McuFdtRecord* event);
    void (*manual)(LogicContext* ctx, const McuFdtRecord* event);
    void (*reverse)(LogicContext* ctx, const McuFdtRecord* event);
} LogicFdtHandlers;
// With the logic mutex held; the chip's reset is handled alike by both
// series (reset once more, then armed for finger down).
void LogicDispatchFdt(LogicContext* ctx, const McuFdtRecord* event, const LogicFdtHandlers* handlers);

// At finger up, once armed for finger down: the finger-up callback when
// the engine asked for it.
void LogicNotifyFingerUp(LogicContext* ctx);

// The event's base into one of the context's bases; an event base of
// another size than the chip's is refused (logged), the base stays.
void LogicTakeEventBase(LogicContext* ctx, u8* to, const McuFdtRecord* event);

#ifdef __cplusplus
}

// A buffer of one event's or one step's work (zeroed), freed at the end of
// its scope; get() is NULL when it could not be had.
class LogicBuffer {
public:
    explicit LogicBuffer(u32 size);
    ~LogicBuffer();
    LogicBuffer(const LogicBuffer&) = delete;
    LogicBuffer& operator=(const LogicBuffer&) = delete;
    u8* get() const { return p_; }
    u16* words() const { return reinterpret_cast<u16*>(p_); }

private:
    u8* p_;
};
#endif
