// The places where the daemon's worker may be cancelled (the last resort of
// a stop, fp_work_stop.h): the wait for a capture result and the pauses of
// the screen check. Cancellation is enabled
// just around them and restored afterwards; no lock may be held there.
#ifndef CVN_FP_CANCEL_POINT_H
#define CVN_FP_CANCEL_POINT_H

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace fpcancel {

// Enables cancellation for its lifetime. When the thread is cancelled
// inside, the stack unwinds through this object: AddressSanitizer is told,
// so that the unwound frames' poisoning does not outlive them.
class CancelWindow {
public:
    CancelWindow() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldState_); }
    ~CancelWindow()
    {
#if defined(__SANITIZE_ADDRESS__)
        if (!completed_) {
            __asan_handle_no_return();
        }
#endif
        pthread_setcancelstate(oldState_, nullptr);
    }
    CancelWindow(const CancelWindow &) = delete;
    CancelWindow &operator=(const CancelWindow &) = delete;
    void Completed() { completed_ = true; }

private:
    int oldState_ = PTHREAD_CANCEL_ENABLE;
    bool completed_ = false;
};

// Waits for one post; a cancellation point before, during and after.
inline void SemWait(sem_t *sem)
{
    CancelWindow window;
    pthread_testcancel();
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
    pthread_testcancel();
    window.Completed();
}

// A cancellation point and nothing else.
inline void TestCancel()
{
    CancelWindow window;
    pthread_testcancel();
    window.Completed();
}

}  // namespace fpcancel

#endif
