// Thread pool. Workers start on demand and end after an idle time-out; the
// queue is taken from the end at which work is added (newest first).
//
// Ownership of a worker's thread object: whoever removes the worker's entry
// from the list of live workers (under the pool lock) owns the object. A
// worker that ends by itself moves its entry to the finished list, where the
// pool joins and frees it (at the next scheduling or at stop); when the
// stopping thread has already taken the entry, it joins and frees the worker
// itself. So every object is freed exactly once, and no worker thread is
// still running when the pool is gone.
#include "common/wq_threadpool.h"

#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "common/wq_log.h"
#include "common/wq_time.h"
#include "common/wq_mem.h"

struct ThreadPool {
    EventHandle* exit;
    LockedList* threads;
    WqThread** starting;
    u32 maxThreads;
    u32 idleTimeoutMs;
    pthread_mutex_t* lock;
    pthread_mutexattr_t* lockAttr;
    LockedList* requests;
    EventHandle* work;
    std::atomic<u64> activeRequests;
    WqThread* startingSlot;
    LockedList* finished;  // workers that ended by themselves, to be joined
};

namespace {

struct WorkerEntry {
    WqThread* thread;
    u64 tid;
};

struct PoolRequest {
    ThreadPoolRoutine routine;
    void* argument;
};


bool IsSet(EventHandle* e) {
    pthread_mutex_lock(&e->mutex);
    bool set = e->signalled != 0;
    pthread_mutex_unlock(&e->mutex);
    return set;
}

u32 SameTid(const void* nodeData, const void* key, u32) {
    return static_cast<const WorkerEntry*>(nodeData)->tid == static_cast<const WorkerEntry*>(key)->tid ? 1 : 0;
}

// Removes the worker's own entry; true when it was still listed (the worker
// then owns its thread object). Called with the pool lock held.
bool RemoveSelf(ThreadPool* pool, WqThread* self) {
    WorkerEntry key{self, static_cast<u64>(pthread_self())};
    return ListRemove(pool->threads, &key, sizeof(key), SameTid) != 0;
}

void* WorkerThread(void* argument) {
    ThreadPool* pool = static_cast<ThreadPool*>(argument);
    WqThread* self = *pool->starting;
    WQ_ENTER();
    WqThread_setRunning(self, 1);
    bool ownsSelf = false;
    for (;;) {
        if (IsSet(pool->exit)) {
            WQ_LOGD("module exit");
            pthread_mutex_lock(pool->lock);
            ownsSelf = RemoveSelf(pool, self);
            break;
        }
        bool exiting = false;
        void* data = nullptr;
        while (ListPopFront(pool->requests, &data, nullptr) != 0) {
            PoolRequest request;
            memcpy(&request, data, sizeof(request));
            gfree(data);
            pool->activeRequests.fetch_add(1);
            request.routine(request.argument);
            pool->activeRequests.fetch_sub(1);
            if (IsSet(pool->exit)) {
                exiting = true;
                break;
            }
        }
        if (exiting) continue;
        if (GlobalWait(pool->exit, pool->work, pool->idleTimeoutMs) != 0) continue;
        pthread_mutex_lock(pool->lock);
        if (ListIsEmpty(pool->requests)) {
            ownsSelf = RemoveSelf(pool, self);
            break;
        }
        pthread_mutex_unlock(pool->lock);
    }
    // The pool lock is held here; nothing is touched after it is released.
    WQ_LOGD("thread exit, numThreads: %d, activeRequests: %d", static_cast<int>(ListCount(pool->threads)),
            static_cast<int>(pool->activeRequests.load()));
    WqThread_setStopping(self, 0);
    WqThread_setRunning(self, 0);
    if (ownsSelf) {
        WorkerEntry entry{self, static_cast<u64>(pthread_self())};
        ListPushFront(pool->finished, &entry, sizeof(entry));
    }
    WQ_EXIT();
    pthread_mutex_unlock(pool->lock);
    return nullptr;
}

// Joins and frees the workers that ended by themselves.
void ReapFinished(ThreadPool* pool) {
    void* data = nullptr;
    while (ListPopFront(pool->finished, &data, nullptr) != 0) {
        WorkerEntry entry;
        memcpy(&entry, data, sizeof(entry));
        gfree(data);
        pthread_join(entry.thread->tid, nullptr);
        WqThread_free(&entry.thread);
    }
}

void DestroyLock(ThreadPool* pool) {
    if (pool->lock != nullptr) {
        pthread_mutex_destroy(pool->lock);
        pthread_mutexattr_destroy(pool->lockAttr);
    }
    gfree(pool->lock);
    gfree(pool->lockAttr);
}

}  // namespace

extern "C" {

ThreadPool* ThreadPoolCreate(u32 maxThreads, u32 idleTimeoutMs) {
    if (maxThreads == 0) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    ThreadPool* pool = static_cast<ThreadPool*>(galloc0(sizeof(ThreadPool)));
    if (pool == nullptr) return nullptr;
    new (&pool->activeRequests) std::atomic<u64>(0);
    pool->maxThreads = maxThreads;
    pool->idleTimeoutMs = idleTimeoutMs;
    pool->starting = &pool->startingSlot;
    pool->exit = CreateEvent(nullptr, 1, 0);
    pool->work = CreateEvent(nullptr, 0, 0);
    pool->threads = ListCreate();
    pool->requests = ListCreate();
    pool->finished = ListCreate();
    pool->lockAttr = static_cast<pthread_mutexattr_t*>(galloc0(sizeof(pthread_mutexattr_t)));
    pool->lock = static_cast<pthread_mutex_t*>(galloc0(sizeof(pthread_mutex_t)));
    if (pool->exit == nullptr || pool->work == nullptr || pool->threads == nullptr || pool->requests == nullptr ||
        pool->finished == nullptr || pool->lockAttr == nullptr || pool->lock == nullptr) {
        CloseEvent(pool->exit);
        CloseEvent(pool->work);
        ListFree(pool->threads);
        ListFree(pool->requests);
        ListFree(pool->finished);
        gfree(pool->lock);
        gfree(pool->lockAttr);
        gfree(pool);
        return nullptr;
    }
    pthread_mutexattr_init(pool->lockAttr);
    pthread_mutexattr_settype(pool->lockAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(pool->lock, pool->lockAttr);
    return pool;
}

void ThreadPoolSchedule(ThreadPool* pool, ThreadPoolRoutine routine, void* argument) {
    if (pool == nullptr || routine == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    pthread_mutex_lock(pool->lock);
    if (IsSet(pool->exit)) {
        WQ_LOGT("receive exit");
        pthread_mutex_unlock(pool->lock);
        return;
    }
    ReapFinished(pool);
    // A new worker is started while no idle worker is left for the queued
    // work and this request (counting only busy workers would leave queued
    // work waiting behind a blocked worker while the pool has room).
    u32 workers = ListCount(pool->threads);
    u64 busyOrQueued = pool->activeRequests.load() + ListCount(pool->requests);
    if (workers <= busyOrQueued && workers < pool->maxThreads) {
        WqThread* thread = nullptr;
        if (WqThread_malloc(&thread, WorkerThread, pool) == 0) {
            *pool->starting = thread;
            if (WqThread_start(thread) == 0) {
                WQ_LOGI("create new thread, tid:%ld", static_cast<long>(thread->tid));
                WorkerEntry entry{thread, static_cast<u64>(thread->tid)};
                ListPushFront(pool->threads, &entry, sizeof(entry));
            } else {
                WQ_LOGE("start thread failed");
                WqThread_free(&thread);
            }
            *pool->starting = nullptr;
        }
    }
    PoolRequest request{routine, argument};
    ListPushFront(pool->requests, &request, sizeof(request));
    SetEvent(pool->work);
    WQ_LOGD("numThreads: %d, pendingRequests: %d, activeRequests: %d", static_cast<int>(ListCount(pool->threads)),
            static_cast<int>(ListCount(pool->requests)), static_cast<int>(pool->activeRequests.load()));
    pthread_mutex_unlock(pool->lock);
}

void ThreadPoolStop(ThreadPool* pool, u32 ms) {
    if (pool == nullptr) return;
    WQ_ENTER();
    u64 start = wq::MonotonicMs();
    SetEvent(pool->exit);
    while (ListIsEmpty(pool->threads) == 0 && wq::MonotonicMs() - start < ms) {
        SetEvent(pool->work);
        SetEvent(pool->exit);
        usleep(1000);
    }
    WQ_LOGI("thread left: %d", static_cast<int>(ListCount(pool->threads)));
    for (;;) {
        pthread_mutex_lock(pool->lock);
        void* data = nullptr;
        u32 got = ListPopFront(pool->threads, &data, nullptr);
        pthread_mutex_unlock(pool->lock);
        if (got == 0) break;
        WorkerEntry entry;
        memcpy(&entry, data, sizeof(entry));
        gfree(data);
        WQ_LOGI("stop thread left");
        // The worker ends after its current request; it leaves its thread
        // object to this thread, which joins and frees it.
        WqThread_setStopping(entry.thread, 1);
        pthread_join(entry.thread->tid, nullptr);
        WqThread_free(&entry.thread);
        WQ_LOGI("thread-left: %d", static_cast<int>(ListCount(pool->threads)));
    }
    pthread_mutex_lock(pool->lock);
    ReapFinished(pool);
    pthread_mutex_unlock(pool->lock);
    WQ_EXIT();
}

void ThreadPoolFree(ThreadPool* pool) {
    if (pool == nullptr) return;
    ThreadPoolStop(pool, 500);
    ListFree(pool->threads);
    ListFree(pool->requests);
    ListFree(pool->finished);
    DestroyLock(pool);
    CloseEvent(pool->exit);
    CloseEvent(pool->work);
    pool->activeRequests.~atomic();
    gfree(pool);
}

u32 ThreadPoolThreadCount(ThreadPool* pool) { return pool != nullptr ? ListCount(pool->threads) : 0; }

// ---- single thread record ----------------------------------------------------

ThreadRecord* ThreadCreate(WqThreadRoutine routine, void* argument) {
    ThreadRecord* record = static_cast<ThreadRecord*>(galloc0(sizeof(ThreadRecord)));
    if (record == nullptr) return nullptr;
    record->event = CreateEvent(nullptr, 1, 0);
    if (record->event == nullptr) {
        WQ_LOGE("CreateEvent");
        gfree(record);
        return nullptr;
    }
    if (WqThread_malloc(&record->thread, routine, argument) != 0) {
        WQ_LOGE("CreateThread");
        CloseEvent(record->event);
        gfree(record);
        return nullptr;
    }
    if (WqThread_start(record->thread) != 0) {
        WQ_LOGE("start thread failed");
        WqThread_free(&record->thread);
        CloseEvent(record->event);
        gfree(record);
        return nullptr;
    }
    return record;
}

void ThreadFree(ThreadRecord* record) {
    if (record == nullptr) return;
    SetEvent(record->event);
    if (WqThread_isRunning(record->thread) != 0) WqThread_stop(record->thread);
    CloseEvent(record->event);
    WqThread_free(&record->thread);
    gfree(record);
}

u32 ThreadJoin(ThreadRecord* record) {
    if (record == nullptr || WqThread_stop(record->thread) != 0) {
        WQ_FAILED();
        return 0;
    }
    return 1;
}

u32 ThreadIsRunning(ThreadRecord* record, u32* running) {
    if (record == nullptr || running == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    *running = WqThread_isRunning(record->thread);
    return 1;
}

}  // extern "C"

