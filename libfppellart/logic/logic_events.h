// The logic's serial event queue: how the MCU's events reach the capture
// logic.
//
// The MCU driver raises an event on a pool thread and frees its record when
// the callback returns. The callback (LogicQueuePost) copies the record into
// the context's queue and returns; the events are handled in the order they
// were posted, one at a time, each with the logic mutex held. Whichever
// pool thread posts into an idle queue drains it (handles until it is
// empty); posts meanwhile only append. So one pool worker at most runs
// logic work, and it never waits on the MCU for long without the others
// being free for the replies.
//
// While the logic is stopped (its stopEvent set) posted events are dropped,
// and an event taken from the queue then is dropped too. LogicQueueWaitIdle
// waits until no handler runs (called by Stop and by the context's release,
// never with the logic mutex held; from inside a handler it returns at
// once). After LogicQueueClose nothing is taken any more.
#pragma once

#include "logic/logic_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum LogicEventKind {
    LOGIC_EVENT_FDT = 0,    // McuFdtRecord
    LOGIC_EVENT_NOTICE,     // McuNoticeRecord
    LOGIC_EVENT_TLS_CONN,   // McuTlsConnRecord
    LOGIC_EVENT_POWER_LOST, // McuAckRecord
} LogicEventKind;

// A handler of one kind: the context and the queue's copy of the record.
typedef void (*LogicEventHandler)(LogicContext* ctx, const void* record);

LogicEventQueue* LogicQueueCreate(void);
// Frees the queue and the events still in it (it must be idle and closed).
void LogicQueueFree(LogicEventQueue* queue);

// Copies the record and queues it with its handler; drains the queue when
// no one does. A record that cannot be copied is dropped (logged).
void LogicQueuePost(LogicContext* ctx, LogicEventKind kind, const void* record, LogicEventHandler handler);
void LogicQueueWaitIdle(LogicContext* ctx);
// Drops what is queued and refuses further posts; waits for a running handler.
void LogicQueueClose(LogicContext* ctx);

// Events handled and dropped so far (tests).
u64 LogicQueueHandled(LogicContext* ctx);
u64 LogicQueueDropped(LogicContext* ctx);

// The shared IoEvtTable slots that go through the queue (user is the
// LogicContext).
void LogicEvtNoticeQueued(void* user, void* record);
void LogicEvtImageDirect(void* user, void* record);
void LogicEvtTlsConnQueued(void* user, void* record);
void LogicEvtMcuPowerLostQueued(void* user, void* record);
void LogicEvtIoFailedDirect(void* user, void* record);

#ifdef __cplusplus
}
#endif
