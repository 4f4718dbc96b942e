// Where the capture logic's threads meet, in process: the serial event
// queue (order, one handler at a time, the logic mutex held, drops while
// stopped), a request completed once against a cancel, Stop waiting for a
// running handler, and the drift timer's generations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_alg.h"
#include "log_capture.h"
#include "logic/logic_events.h"
#include "logic/logic_fseries.h"
#include "logic/logic_request.h"
#include "logic/logic_timer.h"
#include "logic_test_chip.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until done, for 10 s at the most.
template <typename F>
bool WaitUntil(F done) {
    const Clock::time_point end = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class LogicConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        logictest::Reset();
        fakealg::Reset();
        ASSERT_NE(lc_.ctx, nullptr);
    }
    LogCapture log_{LOG_LEVEL_WARN};
    logictest::Context lc_;
};

// What the queue's test handler saw.
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_unlocked{0};
std::mutex g_seenMutex;
std::vector<std::vector<int>> g_seen;  // per poster, the sequence numbers in handling order

void Record(LogicContext* ctx, const void* record) {
    if (g_inside.fetch_add(1) != 0) ++g_overlaps;
    // The logic mutex is held: another thread cannot take it now.
    std::thread probe([ctx] {
        if (pthread_mutex_trylock(&ctx->mutex) == 0) {
            ++g_unlocked;
            pthread_mutex_unlock(&ctx->mutex);
        }
    });
    probe.join();
    const auto* n = static_cast<const McuNoticeRecord*>(record);
    {
        std::lock_guard<std::mutex> l(g_seenMutex);
        g_seen[n->value >> 12].push_back(n->value & 0xFFF);
    }
    g_inside.fetch_sub(1);
}

// Posters on several threads (as pool workers raise events): each one's
// events are handled in its order, one handler at a time, under the mutex.
TEST_F(LogicConcurrencyTest, QueueKeepsOrderAndRunsOneHandlerAtATime) {
    constexpr int kPosters = 4;
    constexpr int kEach = 150;
    g_seen.assign(kPosters, {});
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([this, p] {
            for (int i = 0; i < kEach; ++i) {
                McuNoticeRecord n{};
                n.value = static_cast<u16>((p << 12) | i);
                LogicQueuePost(lc_.ctx, LOGIC_EVENT_NOTICE, &n, Record);
            }
        });
    }
    for (std::thread& t : posters) t.join();
    LogicQueueWaitIdle(lc_.ctx);
    EXPECT_EQ(LogicQueueHandled(lc_.ctx), static_cast<u64>(kPosters * kEach));
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_EQ(g_unlocked.load(), 0);
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(g_seen[p].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(g_seen[p][i], i);
    }
    // Stopped: events are dropped, none runs.
    SetEvent(lc_.ctx->stopEvent);
    McuNoticeRecord n{};
    LogicQueuePost(lc_.ctx, LOGIC_EVENT_NOTICE, &n, Record);
    LogicQueueWaitIdle(lc_.ctx);
    EXPECT_EQ(LogicQueueHandled(lc_.ctx), static_cast<u64>(kPosters * kEach));
    EXPECT_EQ(LogicQueueDropped(lc_.ctx), 1u);
}

std::atomic<int> g_callbacks{0};
void CountCallback(void*) { ++g_callbacks; }

// A request ends once: by its completion (with the callback) or by a
// cancel, never both and never neither.
TEST_F(LogicConcurrencyTest, CompletionAndCancelEndARequestOnce) {
    constexpr int kRounds = 2000;
    int cancelled = 0;
    g_callbacks = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(LogicFileRequest(lc_.ctx, 2, CountCallback), 1u);
        std::atomic<u32> completed{0};
        std::thread completer([&] { completed = _LogicCompletePendingRequest(lc_.ctx); });
        const u32 c = LogicCancelRequest(lc_.ctx);
        completer.join();
        ASSERT_EQ(c + completed.load(), 1u) << "round " << i;
        cancelled += static_cast<int>(c);
    }
    EXPECT_EQ(g_callbacks.load() + cancelled, kRounds);
}

Clock::time_point g_handlerEnd;
std::atomic<bool> g_handlerStarted{false};
void SlowHandler(LogicContext*, const void*) {
    g_handlerStarted = true;
    std::this_thread::sleep_for(300ms);
    g_handlerEnd = Clock::now();
}

// Stop returns only once the handler that runs has ended; what comes after
// it is dropped.
TEST_F(LogicConcurrencyTest, StopWaitsForTheRunningHandler) {
    g_handlerStarted = false;
    std::thread poster([this] {
        McuNoticeRecord n{};
        LogicQueuePost(lc_.ctx, LOGIC_EVENT_NOTICE, &n, SlowHandler);
    });
    // Stop comes while the handler runs (the logic mutex may also be held
    // for a moment by others, so only the handler itself tells).
    ASSERT_TRUE(WaitUntil([] { return g_handlerStarted.load(); }));
    StopInfo info{0, 0x5111};
    EXPECT_EQ(SorvelFStop(lc_.ctx, &info), 1u);
    const Clock::time_point stopped = Clock::now();
    poster.join();
    EXPECT_GE(stopped, g_handlerEnd);
    McuNoticeRecord n{};
    LogicQueuePost(lc_.ctx, LOGIC_EVENT_NOTICE, &n, SlowHandler);
    EXPECT_EQ(LogicQueueHandled(lc_.ctx), 1u);
    EXPECT_EQ(LogicQueueDropped(lc_.ctx), 1u);
}

// The drift timer: an expiry that waited for the lock while the timer was
// disarmed does nothing; one thread, never two works at once.
struct TimerProbe {
    std::mutex lock;
    LogicTimer* timer = nullptr;
    std::atomic<int> started{0};
    std::atomic<int> acted{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> sleepMs{0};
};

void ProbeWork(void* argument, u64 generation) {
    auto* p = static_cast<TimerProbe*>(argument);
    ++p->started;
    if (p->inside.fetch_add(1) != 0) ++p->overlaps;
    {
        std::lock_guard<std::mutex> l(p->lock);
        if (LogicTimerStillArmed(p->timer, generation) != 0) ++p->acted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(p->sleepMs.load()));
    p->inside.fetch_sub(1);
}

TEST(LogicTimerTest, AnExpiryThatWaitedThroughADisarmDoesNothing) {
    TimerProbe p;
    p.timer = LogicTimerCreate(ProbeWork, &p);
    ASSERT_NE(p.timer, nullptr);
    {
        std::unique_lock<std::mutex> held(p.lock);
        LogicTimerArm(p.timer, 20, 1000);
        ASSERT_TRUE(WaitUntil([&] { return p.started.load() != 0; }));
        LogicTimerDisarm(p.timer);  // the expiry waits for the lock meanwhile
    }
    LogicTimerWaitIdle(p.timer);
    EXPECT_EQ(p.started.load(), 1);
    EXPECT_EQ(p.acted.load(), 0);
    EXPECT_EQ(LogicTimerIsArmed(p.timer), 0u);

    // Armed anew: it acts; a slow work with a short interval runs on one
    // thread, each expiry after the previous one ended.
    p.sleepMs = 30;
    LogicTimerArm(p.timer, 1, 1);
    ASSERT_TRUE(WaitUntil([&] { return p.acted.load() >= 5; }));
    LogicTimerDisarm(p.timer);
    LogicTimerWaitIdle(p.timer);
    EXPECT_EQ(p.overlaps.load(), 0);
    // Freeing waits for running work.
    p.sleepMs = 100;
    LogicTimerArm(p.timer, 1, 1000);
    const int before = p.started.load();
    ASSERT_TRUE(WaitUntil([&] { return p.started.load() != before; }));
    LogicTimerFree(p.timer);
    EXPECT_EQ(p.inside.load(), 0);
}

}  // namespace
