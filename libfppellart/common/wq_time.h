// Monotonic-clock helpers shared by the runtime's waits.
#pragma once

#include <pthread.h>
#include <time.h>

#include "common/wq_types.h"

namespace wq {

// A condition variable whose timed waits run on the monotonic clock.
inline void InitMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

inline u64 MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

}  // namespace wq
