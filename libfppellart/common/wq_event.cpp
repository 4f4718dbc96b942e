// Event objects, multi-object waits and the thread object.
#include "common/wq_event.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "common/wq_log.h"
#include "common/wq_time.h"
#include "common/wq_mem.h"

namespace {



// Events keep their state twice: a flag with a condition variable, which WaitForSingleObject uses,
// and an eventfd counter, which lets WaitForMultipleObjects watch several events through epoll.
// SetEvent and ResetEvent change both under the event's mutex. The GlobalWait functions add an
// exit event behind the work events and reduce the outcome to 1 for work and 0 for the rest. The
// thread object starts a routine, waits until it reports itself running, and ends it by a stop
// request followed by a join.
struct timespec DeadlineAfter(u32 ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000u);
    ts.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
    // pthread_cond_timedwait rejects a tv_nsec of a full second or more. Both parts are below one
    // second, so one carry is enough: 700,000,000 ns plus 1500 ms gives 1,200,000,000 ns, which
    // becomes 2 s and 200,000,000 ns later in the fields.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Drains the eventfd counter; true when something was read.
bool DrainEventFd(int fd) {
    u64 value = 0;
    // One read takes the whole counter and sets it to zero. The descriptor is non-blocking, so
    // with a zero counter the read fails at once and the waiter learns that there was nothing to
    // take.
    return read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
}

// The first event of the array with the same eventfd as events[index].
s32 FirstWithFd(EventHandle** events, u32 index) {
    for (u32 i = 0; i < index; ++i) {
        if (events[i]->eventfd == events[index]->eventfd) return static_cast<s32>(i);
    }
    return static_cast<s32>(index);
}

bool ManualAndSignalled(EventHandle* e) {
    // An auto-reset event answers false even when it is signalled, since a multi-object wait may
    // claim it only by reading its counter.
    if (e->manualReset == 0) return false;
    pthread_mutex_lock(&e->mutex);
    bool set = e->signalled != 0;
    pthread_mutex_unlock(&e->mutex);
    return set;
}

// A ready event is the waiter's when it is still signalled (manual reset)
// or when this waiter reads its counter (auto reset).
bool Take(EventHandle* e) { return e->manualReset != 0 ? ManualAndSignalled(e) : DrainEventFd(e->eventfd); }

}  // namespace

extern "C" {

// Builds the mutex, the condition variable and the eventfd in that order, and each failure undoes
// the steps before it and returns NULL. The caller owns the result and releases it with
// CloseEvent.
EventHandle* CreateEvent(void* attributes, u8 manualReset, u8 initialState) {
    (void)attributes;
    EventHandle* e = static_cast<EventHandle*>(galloc0(sizeof(EventHandle)));
    if (e == nullptr) return nullptr;
    e->manualReset = manualReset;
    if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
        gfree(e);
        return nullptr;
    }
    pthread_condattr_t attr;
    bool condOk = pthread_condattr_init(&attr) == 0;
    if (condOk) {
        // The deadlines from DeadlineAfter are on the monotonic clock, so the condition variable
        // has to use the same one. On the default real-time clock they would mean another moment.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        condOk = pthread_cond_init(&e->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!condOk) {
        pthread_mutex_destroy(&e->mutex);
        gfree(e);
        return nullptr;
    }
    // Non-blocking mode is what lets DrainEventFd return when the counter is zero.
    e->eventfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e->eventfd < 0) {
        pthread_cond_destroy(&e->cond);
        pthread_mutex_destroy(&e->mutex);
        gfree(e);
        return nullptr;
    }
    if (initialState != 0) SetEvent(e);
    return e;
}

// Signals both kinds of waiter. Setting an event again before anyone waits leaves the flag at 1
// and only raises the counter, which one read empties, so repeated sets are not counted.
s32 SetEvent(EventHandle* event) {
    if (event == nullptr) return -1;
    if (pthread_mutex_lock(&event->mutex) != 0) return -1;
    event->signalled = 1;
    u64 value = 4;
    s32 result = 0;
    // A failed write is reported, but the threads waiting on the condition variable are still
    // woken.
    if (write(event->eventfd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) result = -1;
    // A manual-reset event stays set for all its waiters, so all are woken. An auto-reset signal
    // can be used by one thread, so waking one is enough.
    int rc = event->manualReset != 0 ? pthread_cond_broadcast(&event->cond) : pthread_cond_signal(&event->cond);
    if (rc != 0) result = -1;
    pthread_mutex_unlock(&event->mutex);
    return result;
}

s32 ResetEvent(EventHandle* event) {
    if (event == nullptr) return -1;
    if (pthread_mutex_lock(&event->mutex) != 0) return -1;
    event->signalled = 0;
    // The flag and the counter are cleared under one lock, so a SetEvent cannot fall between the
    // two. A counter that is already zero is no error.
    DrainEventFd(event->eventfd);
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

// No thread may still be waiting on the event or be about to use it: destroying a mutex or
// condition variable in use is undefined, and the memory is gone afterwards.
void CloseEvent(EventHandle* event) {
    if (event == nullptr) return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    close(event->eventfd);
    gfree(event);
}

// Looks at the flag before it sleeps, so an event already set returns at once, even with ms = 0.
// On an unset event, ms = 0 gives a deadline of now and therefore a quick WAIT_TIMEOUT.
s32 WaitForSingleObject(EventHandle* event, u32 ms) {
    if (event == nullptr) return WAIT_FAILED;
    // The deadline is absolute and taken once, so wake-ups without a signal do not lengthen the
    // wait. For WQ_INFINITE it is computed but not used.
    struct timespec deadline = DeadlineAfter(ms == WQ_INFINITE ? 0 : ms);
    if (pthread_mutex_lock(&event->mutex) != 0) return WAIT_FAILED;
    // A wake-up proves nothing by itself: it may be spurious, or another thread may have consumed
    // an auto-reset signal first. The flag decides.
    while (event->signalled == 0) {
        int rc;
        if (ms == WQ_INFINITE) {
            rc = pthread_cond_wait(&event->cond, &event->mutex);
        } else {
            rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
        }
        // A signal that arrives together with the time-out still counts as success: the flag is
        // set, so the loop ends.
        if (rc == ETIMEDOUT && event->signalled == 0) {
            pthread_mutex_unlock(&event->mutex);
            return WAIT_TIMEOUT;
        }
        if (rc != 0 && rc != ETIMEDOUT) {
            pthread_mutex_unlock(&event->mutex);
            return WAIT_FAILED;
        }
    }
    // Cleared before the mutex is released, so of the threads in this function only one gets an
    // auto-reset signal.
    if (event->manualReset == 0) event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    return WAIT_OBJECT_0;
}

// Returns the index of the event that ended the wait, WAIT_TIMEOUT or WAIT_FAILED. One event is
// enough to end it.
s32 WaitForMultipleObjects(u32 count, EventHandle** events, u32 waitAll, u32 ms) {
    (void)waitAll;
    if (count == 0 || events == nullptr) return WAIT_FAILED;
    for (u32 i = 0; i < count; ++i) {
        if (events[i] == nullptr) return WAIT_FAILED;
    }
    // A manual-reset event that is already set wins here without epoll, even over a ready
    // auto-reset event earlier in the array. In GlobalWait a set manual-reset exit event therefore
    // goes before an auto-reset work event.
    for (u32 i = 0; i < count; ++i) {
        if (ManualAndSignalled(events[i])) return static_cast<s32>(i);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    // ready stays NULL both when epoll could not be created and when the allocation failed, so one
    // test covers both.
    struct epoll_event* ready =
        ep >= 0 ? static_cast<struct epoll_event*>(galloc0(sizeof(struct epoll_event) * count)) : nullptr;
    if (ready == nullptr) {
        fprintf(stderr, "epoll_create fail: %s\n", strerror(errno));
        if (ep >= 0) close(ep);
        return WAIT_FAILED;
    }
    s32 result = WAIT_FAILED;
    for (u32 i = 0; i < count; ++i) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        // Adding a descriptor whose counter is already above zero makes the first epoll_wait
        // report it, so a signal set before this point is not lost.
        ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET;
        // The array index travels with the descriptor and leads back to the event.
        ev.data.u32 = i;
        // epoll refuses a descriptor it already holds, so the array must not contain the same
        // event twice.
        if (epoll_ctl(ep, EPOLL_CTL_ADD, events[i]->eventfd, &ev) != 0) {
            fprintf(stderr, "epoll ctl add failed: %s\n", strerror(errno));
            gfree(ready);
            close(ep);
            return WAIT_FAILED;
        }
    }
    // A fixed end time, because the loop may wait several times: after an interrupting signal, or
    // when another waiter took the event.
    const u64 deadline = ms == WQ_INFINITE ? 0 : wq::MonotonicMs() + ms;
    for (;;) {
        int timeout = -1;
        if (ms != WQ_INFINITE) {
            u64 now = wq::MonotonicMs();
            // The values are unsigned, so a deadline already passed has to be turned into 0
            // instead of wrapping to a huge wait.
            u64 left = deadline > now ? deadline - now : 0;
            // Capped because a value beyond INT_MAX could turn negative in the cast, and
            // epoll_wait takes a negative time-out as endless.
            timeout = left > static_cast<u64>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        }
        int n = epoll_wait(ep, ready, static_cast<int>(count), timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            result = WAIT_TIMEOUT;
            break;
        }
        if (n < 0) {
            fprintf(stderr, "epoll wait error\n");
            result = WAIT_FAILED;
            break;
        }
        // Every ready entry is looked at, in the caller's order, before the
        // wait goes on: the readiness of an edge-triggered entry is reported
        // once, so an entry passed over here (an exit behind a work event
        // that another waiter took) would be missed until the time-out.
        std::sort(ready, ready + n,
                  [](const epoll_event& a, const epoll_event& b) { return a.data.u32 < b.data.u32; });
        bool done = false;
        // Stops at the first event taken. Reading further counters would consume auto-reset
        // signals that the caller is never told about.
        for (int k = 0; k < n && !done; ++k) {
            const u32 index = ready[k].data.u32;
            if ((ready[k].events & EPOLLHUP) != 0) {
                printf("epoll eventfd has epoll hup.\n");
                result = WAIT_FAILED;
                done = true;
            } else if ((ready[k].events & EPOLLERR) != 0) {
                printf("epoll eventfd has epoll error.\n");
                result = WAIT_FAILED;
                done = true;
            } else if (Take(events[index])) {
                // A manual-reset event keeps its counter until ResetEvent, so
                // that every waiter sees it; an auto-reset signal is taken by
                // the one waiter whose read succeeds.
                result = FirstWithFd(events, index);
                done = true;
            }
        }
        // Nothing was taken, so another waiter was faster, and the wait goes on with the time that
        // is left.
        if (done) break;
    }
    gfree(ready);
    close(ep);
    return result;
}

u32 GlobalWaitMultiple(EventHandle* exitEvent, EventHandle** events, u32 count, u32 ms, u32* index) {
    // One slot of the array is kept for the exit event, so 1 to 63 events are accepted.
    if (count == 0 || count >= WQ_MAX_WAIT_OBJECTS) {
        WQ_LOGE("wait count (%d) >= %d", static_cast<int>(count), WQ_MAX_WAIT_OBJECTS);
        return 0;
    }
    if (events == nullptr || exitEvent == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    EventHandle* all[WQ_MAX_WAIT_OBJECTS];
    for (u32 i = 0; i < count; ++i) all[i] = events[i];
    // With the exit event last, a result below count is a work event and a result equal to count
    // is the exit. For three events, 0 to 2 mean work and 3 means exit.
    all[count] = exitEvent;
    s32 rc = WaitForMultipleObjects(count + 1, all, 0, ms);
    if (rc >= 0 && static_cast<u32>(rc) < count) {
        // Written on success only; otherwise the caller's value stays as it was.
        if (index != nullptr) *index = static_cast<u32>(rc);
        return 1;
    }
    if (rc >= 0 && static_cast<u32>(rc) == count) {
        WQ_LOGT("recved exit event");
    } else if (rc == WAIT_TIMEOUT) {
        WQ_LOGV("timeout (%d)", static_cast<int>(ms));
    } else {
        WQ_LOGE("WaitForMultipleObjects");
    }
    // Exit, time-out and failure all return 0, and only the log tells them apart.
    return 0;
}

u32 GlobalWait(EventHandle* exitEvent, EventHandle* event, u32 ms) {
    EventHandle* pair[2] = {event, exitEvent};
    if (event == nullptr || exitEvent == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // The work event comes first in the pair, so 0 means work and 1 means exit.
    s32 rc = WaitForMultipleObjects(2, pair, 0, ms);
    if (rc == 0) {
        WQ_LOGT("recved event");
        return 1;
    }
    if (rc == 1) {
        WQ_LOGT("recved exit event");
    } else if (rc == WAIT_TIMEOUT) {
        WQ_LOGV("timeout (%d)", static_cast<int>(ms));
    } else {
        WQ_LOGE("unknow error:%d, event:0x%x", rc, static_cast<u32>(reinterpret_cast<uintptr_t>(event)));
    }
    return 0;
}

u32 GlobalWait2(EventHandle* exitEvent, EventHandle* e1, EventHandle* e2, u32 ms, u32* index) {
    // A NULL entry is not checked here. WaitForMultipleObjects rejects it, and the caller gets 0.
    EventHandle* list[2] = {e1, e2};
    return GlobalWaitMultiple(exitEvent, list, 2, ms, index);
}

u32 GlobalWait3(EventHandle* exitEvent, EventHandle* e1, EventHandle* e2, EventHandle* e3, u32 ms, u32* index) {
    EventHandle* list[3] = {e1, e2, e3};
    return GlobalWaitMultiple(exitEvent, list, 3, ms, index);
}

// ---- thread object -------------------------------------------------------------

s32 WqThread_malloc(WqThread** out, WqThreadRoutine routine, void* argument) {
    if (out == nullptr || routine == nullptr) return -1;
    // The zeroed memory provides the initial state: not running, not started, no stop requested.
    // No thread exists until WqThread_start.
    WqThread* pThread = static_cast<WqThread*>(galloc0(sizeof(WqThread)));
    assert(pThread != NULL);
    // With NDEBUG the assert disappears, so this check still ends the process when memory runs
    // out.
    if (pThread == nullptr) abort();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&pThread->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    wq::InitMonotonicCond(&pThread->cond);
    pthread_attr_init(&pThread->attr);
    pThread->routine = routine;
    pThread->argument = argument;
    *out = pThread;
    return 0;
}

// Returns only after the new routine has called WqThread_setRunning(thread, 1). A routine that
// never does so keeps the caller here for good.
s32 WqThread_start(WqThread* thread) {
    if (thread == nullptr) return -1;
    pthread_mutex_lock(&thread->mutex);
    // Starting a running thread is a success and creates no second one.
    if (thread->running != 0) {
        pthread_mutex_unlock(&thread->mutex);
        return 0;
    }
    // Cleared so that a restart waits for the new routine's report and not for the one of an
    // earlier run.
    thread->started = 0;
    // The mutex is held from before the creation until pthread_cond_wait gives it up, so the new
    // thread cannot report before the caller is listening.
    if (pthread_create(&thread->tid, &thread->attr, thread->routine, thread->argument) != 0) {
        pthread_mutex_unlock(&thread->mutex);
        return -1;
    }
    while (thread->started == 0) pthread_cond_wait(&thread->cond, &thread->mutex);
    pthread_mutex_unlock(&thread->mutex);
    return 0;
}

s32 WqThread_stop(WqThread* thread) {
    if (thread == nullptr) return -1;
    if (WqThread_isRunning(thread) != 0) {
        WQ_ENTER();
        __atomic_store_n(&thread->stopRequest, 1u, __ATOMIC_SEQ_CST);
        WQ_LOGI("stop tid:%ld", static_cast<long>(thread->tid));
        // Blocks until the routine returns, so the routine has to poll WqThread_isStopping. It
        // must not be called from that thread itself, nor for a detached one.
        pthread_join(thread->tid, nullptr);
        WQ_EXIT();
    }
    return 0;
}

void WqThread_setRunning(WqThread* thread, s32 value) {
    if (thread == nullptr) return;
    pthread_mutex_lock(&thread->mutex);
    if (value == 1) {
        thread->running = 1;
        // started stays 1 when running goes back to 0. A routine that finishes before
        // WqThread_start wakes up therefore still completes the handshake.
        thread->started = 1;
        pthread_cond_broadcast(&thread->cond);
    } else {
        thread->running = 0;
    }
    pthread_mutex_unlock(&thread->mutex);
}

u32 WqThread_isRunning(WqThread* thread) {
    if (thread == nullptr) return 0;
    pthread_mutex_lock(&thread->mutex);
    u32 running = thread->running;
    pthread_mutex_unlock(&thread->mutex);
    return running;
}

void WqThread_setStopping(WqThread* thread, s32 value) {
    // Atomic and without the mutex, so a routine can poll the request cheaply. A value other than
    // 1 withdraws it.
    if (thread != nullptr) __atomic_store_n(&thread->stopRequest, value == 1 ? 1u : 0u, __ATOMIC_SEQ_CST);
}

u32 WqThread_isStopping(WqThread* thread) {
    return thread != nullptr ? __atomic_load_n(&thread->stopRequest, __ATOMIC_SEQ_CST) : 0;
}

// Does not stop the thread. The routine must be done with the object first, because the mutex and
// condition variable are destroyed here.
void WqThread_free(WqThread** thread) {
    if (thread == nullptr || *thread == nullptr) return;
    WQ_LOGI("enter");
    WqThread* t = *thread;
    pthread_mutex_destroy(&t->mutex);
    pthread_cond_destroy(&t->cond);
    pthread_attr_destroy(&t->attr);
    gfree(t);
    *thread = nullptr;
    WQ_LOGI("exit");
}

// Takes effect at the next WqThread_start; a thread already created keeps the routine and argument
// it was given.
void WqThread_setRoutine(WqThread* thread, WqThreadRoutine routine, void* argument) {
    if (thread == nullptr) return;
    pthread_mutex_lock(&thread->mutex);
    thread->routine = routine;
    thread->argument = argument;
    pthread_mutex_unlock(&thread->mutex);
}

s32 WqThread_detach(WqThread* thread) {
    if (thread == nullptr) return -1;
    // A detached thread cannot be joined, so WqThread_stop must not be used on it afterwards.
    return pthread_detach(thread->tid) == 0 ? 0 : -1;
}

pthread_t CreateDetachedThread(WqThreadRoutine routine, void* argument) {
    pthread_t tid{};
    if (routine == nullptr) return tid;
    // The thread releases its own resources when it ends, so the returned id is not for joining.
    if (pthread_create(&tid, nullptr, routine, argument) == 0) pthread_detach(tid);
    return tid;
}

// clock() counts the processor time used by the process, not elapsed time.
u64 GetClock(void) { return static_cast<u64>(clock()); }

}  // extern "C"
