// Service layer over the HAL: session open and close, identification
// wrappers that log their outcome, the sleep entry, and an identification
// bounded by a time-out that runs the blocking HAL call on a thread of its own.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "fp_driver.h"
#include "fp_hal.h"
#include "fp_service.h"
#include "hal_log.h"

extern "C" {
sem_t g_sem;
int g_fingerprintIdentifyResult = -1;
}

namespace {

constexpr useconds_t kSessionOpenPauseUs = 50 * 1000;

std::atomic_ref<int> IdentifyResult()
{
    return std::atomic_ref<int>(g_fingerprintIdentifyResult);
}

// The identify thread of the timed identification. It can only be cancelled
// where the HAL allows it (the wait for the capture result and the pauses of
// the screen check), never while it holds a lock such as the log's.
void *IdentifyThread(void *param)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    const char *name = static_cast<const char *>(param);
    if (name == nullptr) {
        LOG_ERROR("ptrParam is NULL!\n");
        return nullptr;
    }
    IdentifyResult().store(HalFpIdentifyWithoutTmpls(name, static_cast<int>(strlen(name))));
    if (sem_post(&g_sem) != 0) {
        LOG_ERROR("sem_post failed!\n");
    }
    return nullptr;
}

}  // namespace

extern "C" {

int ServiceSessionOpen(void)
{
    (void)HalLogInit();
    usleep(kSessionOpenPauseUs);
    return HalFpInit();
}

int ServiceSessionClose(void)
{
    (void)HalFpUninit();
    (void)HalLogUninit();
    return 0;
}

int ServiceIdentifyFpSyncWithoutAccountInfo(char *accountOut, int accountLen)
{
    int ret = HalFpIdentifyWithoutAccountInfo(accountOut, accountLen);
    if (ret != 0) {
        LOG_INFO1("service fp identify not match! result = %d\n", ret);
    } else {
        LOG_INFO1("service fp indentify success!\n");
    }
    return ret;
}

int ServiceIdentifyFpSyncWithoutTmpls(const char *userName, int userNameLen)
{
    if (userName == nullptr) {
        LOG_ERROR("userName = NULL\n");
        return 3;
    }
    int ret = HalFpIdentifyWithoutTmpls(userName, userNameLen);
    if (ret != 0) {
        LOG_ERROR("service fp identify not match! result = %d\n", ret);
    } else {
        LOG_INFO1("service fp indentify success!\n");
    }
    return ret;
}

int ServiceEnterStopS3(int sleepKind)
{
    int ret = HalFpEnterStopS3(sleepKind);
    if (ret != 0) {
        LOG_ERROR("libwqfp enter stop S3 fail! result = %d.", ret);
    }
    return ret;
}

int ServiceIdentifyFpWithTimeout(const char *userName, int userNameLen)
{
    IdentifyResult().store(-1);
    if (userName == nullptr || userNameLen > HAL_ACCOUNT_LEN_MAX) {
        LOG_ERROR("userName is NULL or username is too long! userNameLen = %d\n", userNameLen);
        return -1;
    }
    if (sem_init(&g_sem, 0, 0) != 0) {
        LOG_ERROR("sem_init failed!\n");
        return 3;
    }
    // The deadline is taken on the monotonic clock so that a clock change
    // during the wait neither shortens nor stretches it.
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        LOG_ERROR("clock_gettime failed!\n");
        sem_destroy(&g_sem);
        return 3;
    }
    deadline.tv_sec += SERVICE_IDENTIFY_TIMEOUT_S;

    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, IdentifyThread, const_cast<char *>(userName)) == 0;

    int waited;
    do {
        waited = sem_clockwait(&g_sem, CLOCK_MONOTONIC, &deadline);
    } while (waited != 0 && errno == EINTR);
    int timeoutResult = waited == 0 ? 0 : -1;

    if (started) {
        if (timeoutResult != 0) {
            pthread_cancel(thread);
        }
        // The thread is gone before the scan is cancelled and g_sem released,
        // so neither a late post nor a fresh capture request can follow.
        pthread_join(thread, nullptr);
    }
    (void)CommonDriverStopScan();
    sem_destroy(&g_sem);

    int result = IdentifyResult().load();
    LOG_INFO1("ServiceIdentifyFpWithTimeout  g_fingerprintIdentifyResult = %d  timeoutResult = %d \n", result,
              timeoutResult);
    return result;
}

}  // extern "C"

