// Thread pool: worker count, idle end, newest-first order, stop and free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wq_threadpool.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;

// A gate that requests block on until the test opens it.
struct Gate {
    // A single SetEvent has to let through all ten requests of the maximum test, five of which
    // start waiting only later, so the event must stay set once opened.
    Gate() : open(CreateEvent(nullptr, 1, 0)) {}
    ~Gate() { CloseEvent(open); }
    EventHandle* open;
    std::atomic<int> entered{0};
    std::atomic<int> done{0};
};

void Blocked(void* p) {
    Gate* g = static_cast<Gate*>(p);
    // Counted before the wait, so a test can tell that a worker is held here while the gate is
    // still shut.
    g->entered++;
    WaitForSingleObject(g->open, WQ_INFINITE);
    g->done++;
}

// Polls about every millisecond. The predicate is tried before the clock, so a condition that
// already holds passes even with a zero limit. A time-out returns false and leaves the choice of
// EXPECT or ASSERT to the caller.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ThreadPool, CreateRefusesZeroThreads) {
    LogCapture log;
    EXPECT_EQ(ThreadPoolCreate(0, 100), nullptr);
    EXPECT_TRUE(log.Contains("invalid param"));
}

TEST(ThreadPool, NoMoreWorkersThanTheMaximum) {
    ThreadPool* pool = ThreadPoolCreate(5, 5000);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(ThreadPoolThreadCount(pool), 0u);  // nothing started at creation
    Gate gate;
    for (int i = 0; i < 10; ++i) ThreadPoolSchedule(pool, Blocked, &gate);
    // EXPECT, not ASSERT: returning early would destroy the gate while workers still use it.
    EXPECT_TRUE(WaitFor([&] { return gate.entered.load() == 5; }));
    // WaitFor returns the moment the count is 5, so this pause gives a sixth worker time to show
    // up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.entered.load(), 5);  // the rest wait in the queue
    EXPECT_EQ(ThreadPoolThreadCount(pool), 5u);
    SetEvent(gate.open);
    ASSERT_TRUE(WaitFor([&] { return gate.done.load() == 10; }));
    EXPECT_EQ(ThreadPoolThreadCount(pool), 5u);
    ThreadPoolFree(pool);
}

void Count(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }

TEST(ThreadPool, IdleWorkersEndAndNewWorkStartsOne) {
    ThreadPool* pool = ThreadPoolCreate(3, 30);
    std::atomic<int> runs{0};
    ThreadPoolSchedule(pool, Count, &runs);
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
    // With the count back at zero, the second request can only run if scheduling starts a fresh
    // worker.
    ASSERT_TRUE(WaitFor([&] { return ThreadPoolThreadCount(pool) == 0; }));
    ThreadPoolSchedule(pool, Count, &runs);
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 2; }));
    ThreadPoolFree(pool);
}

// The mutex is needed because a pool worker appends while the test thread polls the size.
struct OrderRecord {
    std::mutex mutex;
    std::vector<int> order;
};
struct Tagged {
    OrderRecord* record;
    int tag;
};
void Record(void* p) {
    Tagged* t = static_cast<Tagged*>(p);
    std::lock_guard<std::mutex> lock(t->record->mutex);
    t->record->order.push_back(t->tag);
}

TEST(ThreadPool, QueuedWorkRunsNewestFirst) {
    // One worker makes the recorded order the order of execution.
    ThreadPool* pool = ThreadPoolCreate(1, 5000);
    Gate gate;
    ThreadPoolSchedule(pool, Blocked, &gate);
    // The worker must be held before the records are queued; otherwise it could take record 1 on
    // arrival and give 1, 3, 2.
    EXPECT_TRUE(WaitFor([&] { return gate.entered.load() == 1; }));
    OrderRecord record;
    Tagged r1{&record, 1}, r2{&record, 2}, r3{&record, 3};
    ThreadPoolSchedule(pool, Record, &r1);
    ThreadPoolSchedule(pool, Record, &r2);
    ThreadPoolSchedule(pool, Record, &r3);
    SetEvent(gate.open);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(record.mutex);
        return record.order.size() == 3;
    }));
    EXPECT_EQ(record.order, (std::vector<int>{3, 2, 1}));
    ThreadPoolFree(pool);
}

TEST(ThreadPool, WorkAfterStopIsDropped) {
    LogCapture log;
    ThreadPool* pool = ThreadPoolCreate(2, 5000);
    std::atomic<int> runs{0};
    ThreadPoolSchedule(pool, Count, &runs);
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
    ThreadPoolStop(pool, 500);
    // Stop leaves the pool object usable: the count, a further schedule and the free below still
    // take the pointer.
    EXPECT_EQ(ThreadPoolThreadCount(pool), 0u);
    ThreadPoolSchedule(pool, Count, &runs);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(log.Contains("receive exit"));
    ThreadPoolFree(pool);
}

void Sleep300(void* p) {
    std::this_thread::sleep_for(300ms);
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
}

TEST(ThreadPool, StopWaitsForARunningRequest) {
    ThreadPool* pool = ThreadPoolCreate(2, 5000);
    std::atomic<int> finished{0};
    ThreadPoolSchedule(pool, Sleep300, &finished);
    // Lets a worker pick the request up, so Stop meets it running rather than queued.
    std::this_thread::sleep_for(20ms);
    auto start = std::chrono::steady_clock::now();
    ThreadPoolStop(pool, 100);  // shorter than the request: the worker is joined
    EXPECT_EQ(finished.load(), 1);
    // The request sleeps 300 ms and about 20 ms pass before the clock starts, leaving some 280 ms;
    // 250 allows for jitter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    ThreadPoolFree(pool);
}

// Workers ending by themselves (idle time-out) while the pool stops must
// each be released exactly once; the sanitizer builds catch a second free.
TEST(ThreadPool, StopWhileWorkersEndByThemselves) {
    for (int round = 0; round < 200; ++round) {
        // The rounds vary the timing: round 8 has an idle limit of 2, three requests and a 600
        // microsecond pause, while odd rounds free the pool at once.
        ThreadPool* pool = ThreadPoolCreate(4, static_cast<u32>(round % 3));
        std::atomic<int> runs{0};
        for (int i = 0; i < 1 + round % 6; ++i) ThreadPoolSchedule(pool, Count, &runs);
        if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        ThreadPoolFree(pool);
    }
}

TEST(ThreadPool, SchedulersOnSeveralThreads) {
    ThreadPool* pool = ThreadPoolCreate(5, 20);
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) ThreadPoolSchedule(pool, Count, &runs);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1000; }, 10000ms));
    // An upper bound only, since with the short idle limit workers may already have ended.
    EXPECT_LE(ThreadPoolThreadCount(pool), 5u);
    ThreadPoolFree(pool);
}

}  // namespace
