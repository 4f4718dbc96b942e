// Event objects and waits with real threads.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/wq_event.h"
#include "log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks the event calls, the GlobalWait family and the WqThread object. Most waits use a zero
// time-out, so the result shows an event's state at that moment; real threads come in where the
// waking itself is tested. Those tests sleep 20 ms so that the waiters can block before the
// signal, but a late waiter still finds the event set and gets the same result. Events closes its
// handles at the end of the scope, so threads that use them must be joined before that.
long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Makes one unset event for each flag, 0 for auto reset and 1 for manual reset. It must not be
// copied, since both copies would close the same handles.
struct Events {
    explicit Events(std::initializer_list<u8> manual) {
        for (u8 m : manual) list.push_back(CreateEvent(nullptr, m, 0));
    }
    ~Events() {
        for (EventHandle* e : list) CloseEvent(e);
    }
    EventHandle* operator[](size_t i) const { return list[i]; }
    std::vector<EventHandle*> list;
};

TEST(Event, SingleWaitAutoAndManualReset) {
    Events ev({0, 1});
    ASSERT_NE(ev[0], nullptr);
    ASSERT_NE(ev[1], nullptr);
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);
    // Success is 0 here, unlike the Win32 call of the same name, which returns nonzero.
    EXPECT_EQ(SetEvent(ev[0]), 0);
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);  // auto reset took it

    EXPECT_EQ(SetEvent(ev[1]), 0);
    EXPECT_EQ(WaitForSingleObject(ev[1], 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev[1], 10), WAIT_OBJECT_0);  // manual reset stays set
    EXPECT_EQ(ResetEvent(ev[1]), 0);
    EXPECT_EQ(WaitForSingleObject(ev[1], 0), WAIT_TIMEOUT);

    // The third argument is the initial state, so the first wait succeeds without a SetEvent.
    EventHandle* initiallySet = CreateEvent(nullptr, 0, 1);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseEvent(initiallySet);
}

TEST(Event, NullArguments) {
    EXPECT_EQ(SetEvent(nullptr), -1);
    EXPECT_EQ(ResetEvent(nullptr), -1);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    // An empty list is an error and not a time-out, even with a zero wait.
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, 0, 0), WAIT_FAILED);
    CloseEvent(nullptr);
}

TEST(Event, TimeoutsLastAsLongAsAsked) {
    Events ev({0});
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(ev[0], 60), WAIT_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 60);
    start = Clock::now();
    EventHandle* list[1] = {ev[0]};
    EXPECT_EQ(WaitForMultipleObjects(1, list, 0, 60), WAIT_TIMEOUT);
    // ElapsedMs cuts to whole milliseconds, so a multi-wait of 59.7 ms reads as 59 and still
    // passes; the single wait above gets no such margin.
    EXPECT_GE(ElapsedMs(start), 59);
}

TEST(Event, WakesAWaitingThread) {
    // Round 0 blocks in the single wait, round 1 in the multi-wait.
    for (int round = 0; round < 2; ++round) {
        Events ev({0});
        std::atomic<s32> result{-100};
        std::thread waiter([&] {
            if (round == 0) {
                result = WaitForSingleObject(ev[0], WQ_INFINITE);
            } else {
                EventHandle* list[1] = {ev[0]};
                result = WaitForMultipleObjects(1, list, 0, WQ_INFINITE);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(SetEvent(ev[0]), 0);
        // The waits have no time limit, so a lost signal would show as a hang in this join and not
        // as a failed check.
        waiter.join();
        EXPECT_EQ(result.load(), 0) << "round " << round;
    }
}

TEST(Event, MultiWaitPicksTheSignalledIndex) {
    Events ev({0, 0, 0});
    SetEvent(ev[2]);  // set before the wait begins
    EXPECT_EQ(WaitForMultipleObjects(3, ev.list.data(), 0, 0), 2);
    // The auto-reset signal was taken by that wait.
    EXPECT_EQ(WaitForMultipleObjects(3, ev.list.data(), 0, 0), WAIT_TIMEOUT);
    SetEvent(ev[1]);
    SetEvent(ev[2]);
    // With two events set, the lower index is reported and only that signal is taken, so the next
    // wait still finds index 2.
    EXPECT_EQ(WaitForMultipleObjects(3, ev.list.data(), 0, 0), 1);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.list.data(), 0, 0), 2);
}

TEST(Event, SetManualResetEventKeepsSatisfyingMultiWaits) {
    Events ev({0, 1, 1});
    SetEvent(ev[2]);
    SetEvent(ev[1]);
    SetEvent(ev[0]);
    // Event 0 is set as well, but a set manual-reset event goes before an auto-reset one with a
    // lower index. Between the two manual ones the lower index wins, although 2 was set first.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForMultipleObjects(3, ev.list.data(), 0, 0), 1);
    ResetEvent(ev[1]);
    // Event 0 is still passed over, now in favour of event 2.
    EXPECT_EQ(WaitForMultipleObjects(3, ev.list.data(), 0, 0), 2);
}

TEST(Event, ResetClearsBothWaits) {
    Events ev({0, 1});
    // Covers both reset kinds, and for each of them both the single wait and the multi-wait.
    for (EventHandle* e : ev.list) {
        SetEvent(e);
        ResetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EventHandle* list[1] = {e};
        EXPECT_EQ(WaitForMultipleObjects(1, list, 0, 0), WAIT_TIMEOUT);
    }
}

// Two threads wait on one event; the event is set once. Returns how many
// of them saw it.
int WakeTwoWaiters(u8 manualReset, u32 waitMs) {
    Events ev({manualReset});
    std::atomic<int> woken{0};
    auto wait = [&] {
        EventHandle* list[1] = {ev[0]};
        // A result of 0 is index 0, the only event in the list; a time-out does not count as
        // woken.
        if (WaitForMultipleObjects(1, list, 0, waitMs) == 0) woken++;
    };
    std::thread a(wait), b(wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(ev[0]);
    a.join();
    b.join();
    return woken.load();
}

TEST(Event, AutoResetSignalGoesToOneOfTwoMultiWaiters) {
    // The thread that misses the signal waits out its full 150 ms, so the 20 rounds take about 3
    // seconds.
    for (int round = 0; round < 20; ++round) EXPECT_EQ(WakeTwoWaiters(0, 150), 1) << "round " << round;
}

TEST(Event, ManualResetSignalWakesEveryMultiWaiter) {
    // Here 2000 ms is only a ceiling: both threads should return as soon as the event is set.
    for (int round = 0; round < 20; ++round) EXPECT_EQ(WakeTwoWaiters(1, 2000), 2) << "round " << round;
}

TEST(GlobalWaits, EventComesBeforeExit) {
    LogCapture log;
    Events ev({1, 1});  // event, exit
    // The exit event is the first argument and the work event the second. The result is 1 for the
    // event and 0 for both a time-out and an exit, so the log text is what tells those two apart.
    EXPECT_EQ(GlobalWait(ev[1], ev[0], 0), 0u);  // time-out
    EXPECT_TRUE(log.Contains("timeout (0)")) << log.Text();
    SetEvent(ev[0]);
    SetEvent(ev[1]);
    EXPECT_EQ(GlobalWait(ev[1], ev[0], 0), 1u);
    EXPECT_TRUE(log.Contains("recved event"));
    // The event is manual reset and would win again if it stayed set.
    ResetEvent(ev[0]);
    EXPECT_EQ(GlobalWait(ev[1], ev[0], WQ_INFINITE), 0u);
    EXPECT_TRUE(log.Contains("recved exit event"));
}

TEST(GlobalWaits, ExitEndsAWaitInProgress) {
    Events ev({0, 1});
    std::atomic<u32> result{99};
    Clock::time_point start = Clock::now();
    std::thread waiter([&] { result = GlobalWait(ev[1], ev[0], 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(ev[1]);
    waiter.join();
    EXPECT_EQ(result.load(), 0u);
    // A time-out would return 0 too, so only the short elapsed time proves that the exit event
    // ended the 5000 ms wait.
    EXPECT_LT(ElapsedMs(start), 2000);
}

// Workers wait on one auto-reset work event and one exit event, as the
// pool's workers do; the work and the exit come together. One worker takes
// the work; every other one ends on the exit at once, also one that found
// the work taken by a faster worker in the same wake-up.
TEST(GlobalWaits, ExitIsSeenWhenTheWorkWasTakenByAnother) {
    constexpr int kWaiters = 8;
    int late = 0;
    for (int round = 0; round < 40; ++round) {
        Events ev({0, 1});  // work, exit
        // Each thread writes only its own element and the test reads them after the joins, so no
        // lock is needed.
        std::vector<long> took(kWaiters, -1);
        std::vector<s32> result(kWaiters, 99);
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&, i] {
                EventHandle* list[2] = {ev[0], ev[1]};
                const Clock::time_point start = Clock::now();
                result[i] = WaitForMultipleObjects(2, list, 0, 3000);
                took[i] = ElapsedMs(start);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(ev[0]);
        SetEvent(ev[1]);
        for (auto& t : waiters) t.join();
        for (int i = 0; i < kWaiters; ++i) {
            // Either index passes; nothing here demands that some worker got the work.
            EXPECT_TRUE(result[i] == 0 || result[i] == 1) << result[i];
            // 1500 ms lies halfway to the 3000 ms time-out: a worker that missed the exit would
            // sit out the whole wait and be counted.
            if (took[i] > 1500) ++late;
        }
    }
    EXPECT_EQ(late, 0);
}

TEST(GlobalWaits, MultipleWithIndexAndLimit) {
    LogCapture log;
    std::vector<EventHandle*> list;
    for (int i = 0; i < 64; ++i) list.push_back(CreateEvent(nullptr, 0, 0));
    EventHandle* exitEvent = CreateEvent(nullptr, 1, 0);
    u32 index = 99;
    // The exit event takes a place as well, so 63 events plus the exit make 64, and a list of 64
    // is refused with the same 0 as a time-out.
    EXPECT_EQ(GlobalWaitMultiple(exitEvent, list.data(), 64, 0, &index), 0u);
    EXPECT_TRUE(log.Contains("wait count (64) >= 64"));
    SetEvent(list[62]);
    // 62 is the last index the limit allows, and it counts in the caller's list, not shifted by
    // the exit event.
    EXPECT_EQ(GlobalWaitMultiple(exitEvent, list.data(), 63, 0, &index), 1u);
    EXPECT_EQ(index, 62u);
    SetEvent(list[1]);
    EXPECT_EQ(GlobalWait2(exitEvent, list[0], list[1], 0, &index), 1u);
    EXPECT_EQ(index, 1u);
    SetEvent(list[2]);
    // The index pointer may be null when the caller doesn't need to know which event it was.
    EXPECT_EQ(GlobalWait3(exitEvent, list[0], list[1], list[2], 0, nullptr), 1u);
    SetEvent(exitEvent);
    EXPECT_EQ(GlobalWaitMultiple(exitEvent, list.data(), 3, WQ_INFINITE, &index), 0u);
    for (EventHandle* e : list) CloseEvent(e);
    CloseEvent(exitEvent);
}

// ---- thread object --------------------------------------------------------------

struct ThreadArg {
    // Filled in after WqThread_malloc and before WqThread_start, because the routine reads it as
    // soon as it runs.
    WqThread* self = nullptr;
    std::atomic<int> loops{0};
};

// The routine itself sets and clears the running flag, and it has to poll the stop flag; without
// that poll the stop call's join would not end.
void* Spin(void* p) {
    ThreadArg* arg = static_cast<ThreadArg*>(p);
    WqThread_setRunning(arg->self, 1);
    while (WqThread_isStopping(arg->self) == 0) {
        arg->loops++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WqThread_setRunning(arg->self, 0);
    return nullptr;
}

TEST(WqThread, StartReportsRunningAndStopJoins) {
    WqThread* t = nullptr;
    EXPECT_EQ(WqThread_malloc(nullptr, Spin, nullptr), -1);
    EXPECT_EQ(WqThread_malloc(&t, nullptr, nullptr), -1);
    ThreadArg arg;
    ASSERT_EQ(WqThread_malloc(&t, Spin, &arg), 0);
    arg.self = t;
    EXPECT_EQ(WqThread_isRunning(t), 0u);
    ASSERT_EQ(WqThread_start(t), 0);
    EXPECT_EQ(WqThread_isRunning(t), 1u);
    EXPECT_EQ(WqThread_start(t), 0);  // already running
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(WqThread_stop(t), 0);
    EXPECT_EQ(WqThread_isRunning(t), 0u);
    EXPECT_GT(arg.loops.load(), 0);
    WqThread_free(&t);
    EXPECT_EQ(t, nullptr);
    // The first free set the handle to null, so a second one must do nothing.
    WqThread_free(&t);
}

void* QuickExit(void* p) {
    // The argument is the address of the caller's handle, because the handle has no value yet when
    // the argument is passed to WqThread_malloc.
    WqThread* self = *static_cast<WqThread**>(p);
    WqThread_setRunning(self, 1);
    WqThread_setRunning(self, 0);
    return nullptr;
}

TEST(WqThread, StartReturnsWhenTheRoutineEndsAtOnce) {
    // Repeated to catch the case where the routine has set and cleared its running flag before the
    // starter looks; a start that waited to see the flag set would then hang.
    for (int i = 0; i < 50; ++i) {
        WqThread* t = nullptr;
        ASSERT_EQ(WqThread_malloc(&t, QuickExit, &t), 0);
        ASSERT_EQ(WqThread_start(t), 0);
        // Joined directly through tid, since this test doesn't call WqThread_stop.
        pthread_join(t->tid, nullptr);
        WqThread_free(&t);
    }
}

}  // namespace
