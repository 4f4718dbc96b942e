// The sticky stop request of the daemon's worker (the mechanism is described
// in fp_work_stop.h). One instance in the process: only the framework library
// carries this file.
#include "fp_work_stop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_lock;                    // the mark, and a request marked outstanding
std::condition_variable g_stopped;    // wakes FpWorkPause
uint64_t g_generation = 1;            // the running (or last) worker
uint64_t g_stoppedGeneration = 0;       // the last generation asked to stop

bool StoppedLocked()
{
    return g_stoppedGeneration == g_generation;
}

}  // namespace

extern "C" {

uint64_t FpWorkBegin(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return ++g_generation;
}

void FpWorkRequestStop(void)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_stoppedGeneration = g_generation;
    }
    g_stopped.notify_all();
}

int FpWorkStopRequested(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return StoppedLocked() ? 1 : 0;
}

int FpWorkMarkOutstanding(int *status, int value)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (StoppedLocked()) {
        return 0;
    }
    std::atomic_ref<int>(*status).store(value);
    return 1;
}

int FpWorkPause(long ms)
{
    std::unique_lock<std::mutex> lock(g_lock);
    return g_stopped.wait_for(lock, std::chrono::milliseconds(ms), [] { return StoppedLocked(); }) ? 1 : 0;
}

}  // extern "C"
