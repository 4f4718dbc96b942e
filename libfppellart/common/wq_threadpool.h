// Thread pool: workers started on demand, ended after an idle time-out,
// stopped with a time limit. Queued work runs newest first.
#pragma once

#include "common/wq_event.h"
#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ThreadPool ThreadPool;
typedef void (*ThreadPoolRoutine)(void* argument);

ThreadPool* ThreadPoolCreate(u32 maxThreads, u32 idleTimeoutMs);
void ThreadPoolSchedule(ThreadPool* pool, ThreadPoolRoutine routine, void* argument);
void ThreadPoolStop(ThreadPool* pool, u32 ms);
void ThreadPoolFree(ThreadPool* pool);
u32 ThreadPoolThreadCount(ThreadPool* pool);

// A single thread with a manual-reset event (no caller in the library).
typedef struct ThreadRecord {
    EventHandle* event;
    WqThread* thread;
} ThreadRecord;

ThreadRecord* ThreadCreate(WqThreadRoutine routine, void* argument);
void ThreadFree(ThreadRecord* record);
u32 ThreadJoin(ThreadRecord* record);
u32 ThreadIsRunning(ThreadRecord* record, u32* running);

#ifdef __cplusplus
}
#endif
