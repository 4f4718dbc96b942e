/*
 * Copies events raised by the MCU driver into a per-context deque and runs their handlers one
 * after another on whichever posting thread found the queue idle. A post holds the queue lock
 * while it copies the record and appends it; if no thread is draining, the poster becomes the
 * drainer and works until the deque is empty or closed. The queue lock is dropped around each
 * handler, and the logic mutex is taken only in that gap, so the drain does not hold both. Closing
 * comes before freeing: it discards what is queued and waits for the drainer.
 */
#include "logic/logic_events.h"

#include <pthread.h>
#include <string.h>

#include <deque>
#include <new>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "common/wq_time.h"

namespace {

// One event with its own copy of the record.
struct QueuedEvent {
    LogicEventKind kind;
    LogicEventHandler handler;
    union {
        McuFdtRecord fdt;  // fdtData and base are the queue's copies
        McuNoticeRecord notice;
        McuTlsConnRecord tls;
        McuAckRecord ack;
    } record;
};

// Null means an empty source as well as a failed allocation; CopyRecord looks at the source
// pointer to tell the two apart.
u8* CopyBytes(const u8* data, u32 size) {
    if (data == nullptr || size == 0) return nullptr;
    u8* copy = static_cast<u8*>(galloc(size));
    if (copy != nullptr) memcpy(copy, data, size);
    return copy;
}

void Release(QueuedEvent* e) {
    // Only the FDT record owns heap buffers. For another kind these union members would be that
    // record's bytes read as pointers.
    if (e->kind == LOGIC_EVENT_FDT) {
        gfree(e->record.fdt.fdtData);
        gfree(e->record.fdt.base);
    }
}

// The FDT record's buffers: the raw samples and the base, each baseSize
// bytes (the parser allocates both with the chip's base size).
bool CopyRecord(LogicEventKind kind, const void* record, QueuedEvent* e) {
    memset(&e->record, 0, sizeof(e->record));
    switch (kind) {
        case LOGIC_EVENT_FDT: {
            const auto* r = static_cast<const McuFdtRecord*>(record);
            // The struct copy brings the driver's own pointers along. They are cleared at once, so
            // a Release after a failed copy cannot free buffers the driver still owns.
            e->record.fdt = *r;
            e->record.fdt.fdtData = nullptr;
            e->record.fdt.base = nullptr;
            if (r->baseSize != 0) {
                e->record.fdt.fdtData = CopyBytes(r->fdtData, r->baseSize);
                e->record.fdt.base = CopyBytes(r->base, r->baseSize);
                // Half a copy counts as a failure: Release frees the buffer that was made and the
                // event is dropped. A buffer that was null in the source stays null and reaches
                // the handler that way.
                if ((r->fdtData != nullptr && e->record.fdt.fdtData == nullptr) ||
                    (r->base != nullptr && e->record.fdt.base == nullptr)) {
                    Release(e);
                    return false;
                }
            }
            return true;
        }
        case LOGIC_EVENT_NOTICE:
            e->record.notice = *static_cast<const McuNoticeRecord*>(record);
            return true;
        case LOGIC_EVENT_TLS_CONN:
            e->record.tls = *static_cast<const McuTlsConnRecord*>(record);
            return true;
        case LOGIC_EVENT_POWER_LOST:
            e->record.ack = *static_cast<const McuAckRecord*>(record);
            return true;
    }
    return false;
}

}  // namespace

// lock guards all the other members. drainer means something only while draining is set. A queued
// item owns its FDT buffers until Drain pops it.
struct LogicEventQueue {
    pthread_mutex_t lock;
    pthread_cond_t idle;
    std::deque<QueuedEvent> items;
    bool draining = false;
    pthread_t drainer{};
    bool closed = false;
    u64 handled = 0;
    u64 dropped = 0;
};

namespace {

// Handles what is queued until the queue is empty. Called by the poster
// that found the queue idle; the queue lock is held on entry and on return.
void Drain(LogicContext* ctx, LogicEventQueue* q) {
    while (!q->items.empty() && !q->closed) {
        // Taken out before the unlock, because posts and LogicQueueClose may change the deque
        // while the handler runs. From here this thread alone owns the event and frees it after
        // the handler, so a handler must not keep the record pointer.
        QueuedEvent e = q->items.front();
        q->items.pop_front();
        // The lock is not recursive, and a handler that stops the logic comes back into
        // LogicQueueWaitIdle, which takes it.
        pthread_mutex_unlock(&q->lock);
        bool run = false;
        {
            LogicLock lock(ctx);
            // Checked with the mutex held: a Stop that set the event while
            // this one waited for the mutex keeps it from running.
            run = LogicStopping(ctx) == 0;
            if (run) e.handler(ctx, &e.record);
        }
        Release(&e);
        pthread_mutex_lock(&q->lock);
        if (run) {
            ++q->handled;
        } else {
            ++q->dropped;
            WQ_LOGT("logic stopped, event %d dropped", static_cast<int>(e.kind));
        }
    }
    // Cleared under the same lock a poster holds to test it. A post either lands before the loop's
    // last look and is handled here, or finds the queue idle and drains it itself; none is left
    // behind.
    q->draining = false;
    pthread_cond_broadcast(&q->idle);
}

}  // namespace

extern "C" {

LogicEventQueue* LogicQueueCreate(void) {
    auto* q = new (std::nothrow) LogicEventQueue;
    if (q == nullptr) return nullptr;
    pthread_mutex_init(&q->lock, nullptr);
    wq::InitMonotonicCond(&q->idle);
    return q;
}

void LogicQueueFree(LogicEventQueue* queue) {
    if (queue == nullptr) return;
    for (QueuedEvent& e : queue->items) Release(&e);
    queue->items.clear();
    pthread_cond_destroy(&queue->idle);
    pthread_mutex_destroy(&queue->lock);
    delete queue;
}

void LogicQueuePost(LogicContext* ctx, LogicEventKind kind, const void* record, LogicEventHandler handler) {
    if (ctx == nullptr || ctx->events == nullptr || record == nullptr || handler == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    LogicEventQueue* q = ctx->events;
    MutexGuard lock(&q->lock);
    if (q->closed || LogicStopping(ctx) != 0) {
        ++q->dropped;
        WQ_LOGT("logic stopped, event %d dropped", static_cast<int>(kind));
        return;
    }
    QueuedEvent e;
    e.kind = kind;
    e.handler = handler;
    if (!CopyRecord(kind, record, &e)) {
        ++q->dropped;
        WQ_LOGE("no memory for event %d, dropped", static_cast<int>(kind));
        return;
    }
    q->items.push_back(e);
    // If B and C are posted while A's handler runs, their threads return here and A's thread
    // handles all three in order.
    if (q->draining) return;
    q->draining = true;
    q->drainer = pthread_self();
    Drain(ctx, q);
}

// Waits for the whole drain to end, not just for the current handler. The drainer needs the logic
// mutex for each event, so a caller holding it would block both threads.
void LogicQueueWaitIdle(LogicContext* ctx) {
    if (ctx == nullptr || ctx->events == nullptr) return;
    LogicEventQueue* q = ctx->events;
    MutexGuard lock(&q->lock);
    // A handler that stops the logic itself does not wait for itself.
    if (q->draining && pthread_equal(q->drainer, pthread_self()) != 0) return;
    while (q->draining) pthread_cond_wait(&q->idle, &q->lock);
}

void LogicQueueClose(LogicContext* ctx) {
    if (ctx == nullptr || ctx->events == nullptr) return;
    LogicEventQueue* q = ctx->events;
    {
        MutexGuard lock(&q->lock);
        // Ends Drain's loop after the handler now running. That handler's event was popped
        // already, so the releases below do not touch it.
        q->closed = true;
        for (QueuedEvent& e : q->items) Release(&e);
        q->dropped += q->items.size();
        q->items.clear();
    }
    // Called outside the scope above because it takes the same lock.
    LogicQueueWaitIdle(ctx);
}

u64 LogicQueueHandled(LogicContext* ctx) {
    if (ctx == nullptr || ctx->events == nullptr) return 0;
    MutexGuard lock(&ctx->events->lock);
    return ctx->events->handled;
}

u64 LogicQueueDropped(LogicContext* ctx) {
    if (ctx == nullptr || ctx->events == nullptr) return 0;
    MutexGuard lock(&ctx->events->lock);
    return ctx->events->dropped;
}

void LogicEvtNoticeQueued(void* user, void* record) {
    LogicQueuePost(static_cast<LogicContext*>(user), LOGIC_EVENT_NOTICE, record, [](LogicContext* c, const void* r) {
        LogicEvtNotice(c, static_cast<const McuNoticeRecord*>(r));
    });
}

// Only a size check: no need to wait for the queue.
void LogicEvtImageDirect(void* user, void* record) {
    LogicEvtImage(static_cast<LogicContext*>(user), static_cast<const McuImageRecord*>(record));
}

void LogicEvtTlsConnQueued(void* user, void* record) {
    LogicQueuePost(static_cast<LogicContext*>(user), LOGIC_EVENT_TLS_CONN, record,
                   [](LogicContext* c, const void* r) {
                       const u32 reconnect = static_cast<const McuTlsConnRecord*>(r)->connect;
                       LogicEvtTlsConn(c, &reconnect);
                   });
}

void LogicEvtMcuPowerLostQueued(void* user, void* record) {
    LogicQueuePost(static_cast<LogicContext*>(user), LOGIC_EVENT_POWER_LOST, record,
                   [](LogicContext* c, const void* r) {
                       LogicEvtMcuPowerLost(c, static_cast<const McuAckRecord*>(r));
                   });
}

// Runs at once on the raising thread, with no copy of the record, no ordering against queued
// events and no logic mutex taken here.
void LogicEvtIoFailedDirect(void* user, void* record) { LogicEvtIoFailed(static_cast<LogicContext*>(user), record); }

}  // extern "C"
