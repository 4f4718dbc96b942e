// Device session of the daemon and the worker control: opening, resuming
// and closing the session under g_sessionInitSem, the worker status that
// GetStatus and Close read, and how a running worker is stopped.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include "daemon_session.h"
#include "daemon_session_internal.h"
#include "fp_driver.h"
#include "fp_service.h"
#include "hal_log.h"
#include "securec.h"

namespace {

// The name buffer behind g_userName (the account of the last
// identification without account).
char g_userNameBuffer[SESSION_NAME_BUF_SIZE];

// Counts stop requests; a worker compares it with the value it saw at its
// start to learn that it was asked to stop.
std::atomic<unsigned> g_stopRequests{0};

// Call of a worker cancelled in its wait, still to be answered.
std::atomic<DBusMessage *> g_cancelledCall{nullptr};

// How long a woken worker gets to finish by itself before cancellation.
constexpr int kCooperativeWaitMs = 1500;
constexpr int kCooperativePollMs = 10;
constexpr int kCancelAttempts = 3;
constexpr int kCancelWaitMs = 80;

// Holds g_sessionInitSem for one session change.
class SessionLock {
public:
    SessionLock() { SessionSemTake(&g_sessionInitSem); }
    ~SessionLock() { sem_post(&g_sessionInitSem); }
    SessionLock(const SessionLock &) = delete;
    SessionLock &operator=(const SessionLock &) = delete;
};

// The two ways of opening and closing the session: the plain one and the
// one around sleep.
struct SessionVariant {
    const char *statusLine;
    int (*close)(void);
    const char *closedLine;
    int (*open)(void);
    const char *openedLine;
    const char *failedLine;
};

const SessionVariant kSessionPlain = {
    "Session Status: %d !\n", ServiceSessionClose, "stop session finish!\n",
    ServiceSessionOpen, "start session finish!\n", "[Session Init] Session open failed! result = %d\n",
};

const SessionVariant kSessionS3 = {
    "S3 Session Status: %d !\n", CommonDriverS3Uninit, "stop S3 session finish!\n",
    CommonDriverS3Init, "S3 start session finish!\n", "[S3 Session Init] Session open failed! result = %d\n",
};

// flag 0 closes an open session; any other flag opens a closed one or
// resumes USB on an open one. The whole change holds g_sessionInitSem.
int ChangeSession(const SessionVariant &variant, int flag)
{
    SessionLock lock;
    int status = g_sessionStatus.load();
    LOG_INFO1(variant.statusLine, status);
    if (flag == 0) {
        if (status != SESSION_CLOSED) {
            variant.close();
            LOG_INFO2("%s", variant.closedLine);
        }
        g_sessionStatus = SESSION_CLOSED;
        return 0;
    }
    if (status != SESSION_CLOSED) {
        CommonUsbResume();
        return 0;
    }
    int result = variant.open();
    if (result == 0) {
        g_sessionStatus = SESSION_OPEN;
        LOG_INFO2("%s", variant.openedLine);
    } else {
        LOG_ERROR(variant.failedLine, result);
    }
    return result;
}

// Waits up to totalMs for the worker to end; true when it has.
bool WaitWorkerEnded(int totalMs, int stepMs)
{
    for (int waited = 0;; waited += stepMs) {
        if (DaemonWorkerRunning() == 0) {
            return true;
        }
        if (waited >= totalMs) {
            return false;
        }
        SessionSleepMs(stepMs);
    }
}

}  // namespace

void SessionSleepMs(int ms)
{
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void SessionSemTake(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

void SessionKeepCancelledCall(DBusMessage *message)
{
    // Runs while the cancelled thread unwinds: only a reference is taken
    // here, the reply is built on a thread with an intact stack.
    DBusMessage *old = g_cancelledCall.exchange(message != nullptr ? dbus_message_ref(message) : nullptr);
    if (old != nullptr) {
        dbus_message_unref(old);
    }
}

void SessionAnswerCancelledCall(void)
{
    DBusMessage *message = g_cancelledCall.exchange(nullptr);
    if (message != nullptr) {
        MessageReturn(0, message);
        dbus_message_unref(message);
    }
}

void SessionWakeWorker(void)
{
    g_stopRequests.fetch_add(1);
    CommonCallbackClose();
}

unsigned SessionStopRequests(void)
{
    return g_stopRequests.load();
}

extern "C" {

std::atomic<int> g_sessionStatus{SESSION_CLOSED};
std::atomic<int> gThreadStatus{WORKER_IDLE};
std::atomic<int> g_progress{0};
std::atomic<int> g_enrollInitFlag{0};
std::atomic<int> g_fingerError{0};

void SessionMutexInit(void)
{
    LOG_INFO1("sessionInitSem init start!\n");
    int result = sem_init(&g_sessionInitSem, 0, 1);
    if (result != 0) {
        LOG_INFO1("sessionInitSem sem_init failed! result = %d\n", result);
    }
    result = sem_init(&g_flagPlugStatus, 0, 1);
    if (result != 0) {
        LOG_INFO1("flagPlugStatus sem_init failed! result = %d\n", result);
    }
    g_userName = g_userNameBuffer;
}

int SessionInit(int flag)
{
    return ChangeSession(kSessionPlain, flag);
}

int SessionS3Init(int flag)
{
    return ChangeSession(kSessionS3, flag);
}

int GetThreadStatus(int close, int sleepStatus, int *exitFlag)
{
    int status = gThreadStatus.load();
    DaemonStoreInt(&g_sleepFlag, sleepStatus);
    if (exitFlag == nullptr) {
        LOG_ERROR("daemonFlag is NULL!\n");
        return -1;
    }
    // The exit flag is only the loop's: reading the status never ends the loop.
    int sleepFlag = DaemonLoadInt(&g_sleepFlag);
    LOG_INFO1("get gThreadStatus =%d, g_sessionStatus = %d, g_sleepFlag = %d, g_fingerError= %d\n", status,
              g_sessionStatus.load(), sleepFlag, g_fingerError.load());
    if (close == 1 && (gThreadStatus.load() != WORKER_IDLE || sleepFlag == 1)) {
        int result = CommonDriverStopScan();
        if (result != 0) {
            LOG_ERROR("scan cencel failed! err: %d \n", result);
        }
        if (sleepFlag == 0) {
            CommonUsbSuspend();
        }
        g_enrollInitFlag = 0;
        if (gThreadStatus.load() == WORKER_ENROLL) {
            status = 2;
            EnrollSignalSend(g_progress.load(), 2);
        }
        gThreadStatus = WORKER_IDLE;
    }
    return status;
}

int StopWorkingThread(void)
{
    int running = DaemonWorkerRunning();
    LOG_INFO1("working thread status is %d!\n", running != 0 ? 0 : 3);
    if (running == 0) {
        LOG_INFO1("working thread is idle!\n");
        return 0;
    }
    // First ask the worker to finish by itself: its wait returns and it ends
    // with its last signal and its reply.
    SessionWakeWorker();
    if (WaitWorkerEnded(kCooperativeWaitMs, kCooperativePollMs)) {
        LOG_INFO1("working thread is kill or not! ret = %d\n", 3);
        LOG_INFO1("thread cancel success!\n");
        return 0;
    }
    for (int attempt = 0; attempt < kCancelAttempts; ++attempt) {
        int result = DaemonCancelWorker();
        if (result != 0 && result != ESRCH) {
            LOG_INFO1("pthread cancle signal is send failed! retry = %d, ret = %d\n", attempt, result);
        }
        SessionSleepMs(kCancelWaitMs);
        running = DaemonWorkerRunning();
        LOG_INFO1("working thread is kill or not! ret = %d\n", running != 0 ? 0 : 3);
        if (running == 0) {
            SessionAnswerCancelledCall();
            LOG_INFO1("thread cancel success!\n");
            LOG_ERROR("stop working thread new!\n");
            return 0;
        }
    }
    LOG_ERROR("stop working thread new!\n");
    SessionWakeWorker();
    SessionSleepMs(kCancelWaitMs);
    running = DaemonWorkerRunning();
    if (running == 0) {
        SessionAnswerCancelledCall();
        LOG_ERROR("close success! \n");
        return 0;
    }
    LOG_ERROR("phread cancel fail! thread running: ret = %d\n", 0);
    DaemonDetachWorker();
    DaemonStoreInt(&daemonFlag, 1);
    return -1;
}

}  // extern "C"
