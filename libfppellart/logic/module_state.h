// The state of an optional module (POV images, power-button shield,
// broken-pixel check): one library-wide record behind one recursive lock.
// Init replaces the record (releasing the one before: the last context
// created decides), Uninit releases it, and every operation holds the lock
// while it uses the record, so a release never frees it under a caller.
#pragma once

#include <mutex>

#include "common/wq_log.h"

template <typename State>
class ModuleState {
public:
    using Lock = std::lock_guard<std::recursive_mutex>;
    using Release = void (*)(State* state);

    explicit ModuleState(Release release) : release_(release) {}

    std::recursive_mutex& mutex() { return mutex_; }
    // The record, or NULL; only with the lock held.
    State* get() const { return state_; }

    void Replace(State* state) {
        Lock lock(mutex_);
        if (state_ != nullptr) release_(state_);
        state_ = state;
    }
    // false (logged) when there is none.
    bool Clear() {
        Lock lock(mutex_);
        if (state_ == nullptr) {
            WQ_LOGE("module not inited");
            return false;
        }
        release_(state_);
        state_ = nullptr;
        return true;
    }

private:
    std::recursive_mutex mutex_;
    State* state_ = nullptr;
    Release release_;
};

// The table of functions an optional module runs with: its working table
// once selected, its no-op table before that and whenever NULL is
// selected. Read and replaced atomically, from any thread.
template <typename Ops>
class OpsInForce {
public:
    explicit constexpr OpsInForce(const Ops* fallback) : fallback_(fallback), current_(fallback) {}

    const Ops* get() const { return __atomic_load_n(&current_, __ATOMIC_ACQUIRE); }
    void Select(const Ops* ops) { __atomic_store_n(&current_, ops != nullptr ? ops : fallback_, __ATOMIC_RELEASE); }

private:
    const Ops* const fallback_;
    const Ops* current_;
};
