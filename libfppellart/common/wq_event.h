// Win32-style event objects on POSIX primitives, single and multi-object
// waits, the thread object and the locked list.
#pragma once

#include <pthread.h>

#include "common/wq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Wait results.
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 285
#define WAIT_FAILED (-1)
// Largest number of events (plus the exit event) one multi-object wait takes.
#define WQ_MAX_WAIT_OBJECTS 64

typedef struct EventHandle {
    u8 signalled;
    u8 manualReset;
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // monotonic clock
    int eventfd;
} EventHandle;

EventHandle* CreateEvent(void* attributes, u8 manualReset, u8 initialState);
s32 SetEvent(EventHandle* event);
s32 ResetEvent(EventHandle* event);
void CloseEvent(EventHandle* event);
s32 WaitForSingleObject(EventHandle* event, u32 ms);
s32 WaitForMultipleObjects(u32 count, EventHandle** events, u32 waitAll, u32 ms);

// 1: event signalled; 0: exit event, time-out or error.
u32 GlobalWait(EventHandle* exitEvent, EventHandle* event, u32 ms);
u32 GlobalWaitMultiple(EventHandle* exitEvent, EventHandle** events, u32 count, u32 ms, u32* index);
u32 GlobalWait2(EventHandle* exitEvent, EventHandle* e1, EventHandle* e2, u32 ms, u32* index);
u32 GlobalWait3(EventHandle* exitEvent, EventHandle* e1, EventHandle* e2, EventHandle* e3, u32 ms, u32* index);

// Thread object.
typedef void* (*WqThreadRoutine)(void* argument);

typedef struct WqThread {
    pthread_t tid;
    pthread_mutex_t mutex;  // recursive
    pthread_cond_t cond;    // start handshake
    pthread_attr_t attr;
    u32 running;
    volatile u32 stopRequest;
    WqThreadRoutine routine;
    void* argument;
    u32 started;  // set once the routine has reported running
} WqThread;

s32 WqThread_malloc(WqThread** out, WqThreadRoutine routine, void* argument);
s32 WqThread_start(WqThread* thread);
s32 WqThread_stop(WqThread* thread);
void WqThread_setRunning(WqThread* thread, s32 value);
u32 WqThread_isRunning(WqThread* thread);
void WqThread_setStopping(WqThread* thread, s32 value);
u32 WqThread_isStopping(WqThread* thread);
void WqThread_free(WqThread** thread);
void WqThread_setRoutine(WqThread* thread, WqThreadRoutine routine, void* argument);
s32 WqThread_detach(WqThread* thread);
pthread_t CreateDetachedThread(WqThreadRoutine routine, void* argument);
u64 GetClock(void);

// Locked doubly linked list; new nodes go to the front.
typedef struct ListNode {
    void* data;  // the node's own copy
    u32 length;
    struct ListNode* next;
    struct ListNode* prev;
} ListNode;

typedef struct LockedList {
    ListNode* head;
    u32 count;
    pthread_mutex_t* lock;  // recursive; NULL when it could not be made
    pthread_mutexattr_t* lockAttr;
} LockedList;

// Non-zero when the node data equals the key (length already checked).
typedef u32 (*ListComparator)(const void* nodeData, const void* key, u32 keyLength);

LockedList* ListCreate(void);
u32 ListPushFront(LockedList* list, const void* data, u32 length);
u32 ListPopFront(LockedList* list, void** data, u32* length);
u32 ListRemove(LockedList* list, const void* key, u32 keyLength, ListComparator comparator);
u32 ListIsEmpty(LockedList* list);
u32 ListCount(LockedList* list);
void ListClear(LockedList* list);
void ListFree(LockedList* list);
u32 MemEqual(const void* nodeData, const void* key, u32 keyLength);

#ifdef __cplusplus
}
#endif
