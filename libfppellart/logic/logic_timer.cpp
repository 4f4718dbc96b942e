/*
 * Runs a work function again and again on a dedicated thread. Callers change the shared LogicTimer
 * fields under its lock and broadcast cond; the thread then starts its loop over and judges quit,
 * armed and the deadline afresh. The lock is released while the work runs, so the timer can be
 * armed or disarmed meanwhile, and the generation number tells afterwards whether that happened.
 */
#include "logic/logic_timer.h"

#include <pthread.h>
#include <time.h>

#include <new>

#include "common/wq_log.h"
#include "common/wq_time.h"
#include "logic/logic_context.h"

struct LogicTimer {
    pthread_mutex_t lock;
    pthread_cond_t cond;  // monotonic clock
    pthread_t thread{};
    LogicTimerWork work = nullptr;
    void* argument = nullptr;
    bool armed = false;
    // True from before the lock is dropped for the work until it is taken again;
    // LogicTimerWaitIdle waits on this.
    bool running = false;
    bool quit = false;
    // Raised by each Arm, Disarm and Free, so an older expiry can be told from the current arming.
    u64 generation = 0;
    u64 deadlineMs = 0;
    u32 intervalMs = 0;
    u64 runs = 0;
};

namespace {

// Called with the lock held; ms is an absolute monotonic time. 12345 becomes 12 s and 345000000
// ns. The wait's result is not needed, as the caller reads the clock again.
void WaitUntil(LogicTimer* t, u64 ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    pthread_cond_timedwait(&t->cond, &t->lock, &ts);
}

void* TimerThread(void* argument) {
    auto* t = static_cast<LogicTimer*>(argument);
    pthread_mutex_lock(&t->lock);
    while (!t->quit) {
        if (!t->armed) {
            // A wake-up proves nothing by itself, so the loop starts over and tests the state
            // again.
            pthread_cond_wait(&t->cond, &t->lock);
            continue;
        }
        if (wq::MonotonicMs() < t->deadlineMs) {
            WaitUntil(t, t->deadlineMs);
            continue;
        }
        // Remembered under the lock: if the work or another thread arms the timer meanwhile, the
        // numbers differ afterwards and the deadline set by that Arm is kept.
        const u64 generation = t->generation;
        t->running = true;
        pthread_mutex_unlock(&t->lock);
        t->work(t->argument, generation);
        pthread_mutex_lock(&t->lock);
        t->running = false;
        ++t->runs;
        pthread_cond_broadcast(&t->cond);
        // The next expiry counts from the end of this one.
        if (t->armed && t->generation == generation) t->deadlineMs = wq::MonotonicMs() + t->intervalMs;
    }
    pthread_mutex_unlock(&t->lock);
    return nullptr;
}

}  // namespace

extern "C" {

LogicTimer* LogicTimerCreate(LogicTimerWork work, void* argument) {
    if (work == nullptr) {
        WQ_INVALID_PARAM();
        return nullptr;
    }
    auto* t = new (std::nothrow) LogicTimer;
    if (t == nullptr) return nullptr;
    pthread_mutex_init(&t->lock, nullptr);
    wq::InitMonotonicCond(&t->cond);
    // Set before the thread exists, so it never sees them unset. It starts disarmed and sleeps
    // until the first Arm.
    t->work = work;
    t->argument = argument;
    if (pthread_create(&t->thread, nullptr, TimerThread, t) != 0) {
        WQ_LOGE("timer thread not started");
        pthread_cond_destroy(&t->cond);
        pthread_mutex_destroy(&t->lock);
        delete t;
        return nullptr;
    }
    return t;
}

// Must not be called from the work itself, as the timer's thread would then join itself.
void LogicTimerFree(LogicTimer* timer) {
    if (timer == nullptr) return;
    {
        MutexGuard lock(&timer->lock);
        timer->quit = true;
        timer->armed = false;
        ++timer->generation;
        pthread_cond_broadcast(&timer->cond);
    }
    // Joined after the guard's scope has ended: the thread needs the lock to see quit and leave.
    pthread_join(timer->thread, nullptr);
    pthread_cond_destroy(&timer->cond);
    pthread_mutex_destroy(&timer->lock);
    delete timer;
}

// Arm(100, 500) at time 0 with work that takes 200 ms runs at 100, ends at 300 and runs again at
// 800.
void LogicTimerArm(LogicTimer* timer, u32 firstMs, u32 intervalMs) {
    if (timer == nullptr) return;
    MutexGuard lock(&timer->lock);
    timer->armed = true;
    ++timer->generation;
    timer->deadlineMs = wq::MonotonicMs() + firstMs;
    timer->intervalMs = intervalMs;
    pthread_cond_broadcast(&timer->cond);
}

void LogicTimerDisarm(LogicTimer* timer) {
    if (timer == nullptr) return;
    MutexGuard lock(&timer->lock);
    timer->armed = false;
    ++timer->generation;
    pthread_cond_broadcast(&timer->cond);
}

u32 LogicTimerStillArmed(LogicTimer* timer, u64 generation) {
    if (timer == nullptr) return 0;
    MutexGuard lock(&timer->lock);
    return timer->armed && timer->generation == generation ? 1u : 0u;
}

// Does not disarm: to be sure that no further run follows, disarm first, then wait.
void LogicTimerWaitIdle(LogicTimer* timer) {
    if (timer == nullptr) return;
    MutexGuard lock(&timer->lock);
    // On the timer's own thread running is true because of the caller, so waiting would never end.
    if (pthread_equal(timer->thread, pthread_self()) != 0) return;
    while (timer->running) pthread_cond_wait(&timer->cond, &timer->lock);
}

u64 LogicTimerRuns(LogicTimer* timer) {
    if (timer == nullptr) return 0;
    MutexGuard lock(&timer->lock);
    return timer->runs;
}

u32 LogicTimerIsArmed(LogicTimer* timer) {
    if (timer == nullptr) return 0;
    MutexGuard lock(&timer->lock);
    return timer->armed ? 1u : 0u;
}

}  // extern "C"
