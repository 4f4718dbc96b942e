// Device session of the daemon and the worker control: opening, resuming
// and closing the session under g_sessionInitSem, the worker status that
// GetStatus and Close read, and how a running worker is stopped (the stop
// request, its checks and the last resort are described in fp_work_stop.h).
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <mutex>

#include "daemon_session.h"
#include "daemon_session_internal.h"
#include "fp_driver.h"
#include "fp_service.h"
#include "fp_work_stop.h"
#include "kep_event.h"
#include "hal_log.h"
#include "securec.h"

namespace {

// The name buffer behind g_userName (the account of the last
// identification without account).
char g_userNameBuffer[SESSION_NAME_BUF_SIZE];

// The session state is made ready on first use, once per copy of this code
// (see daemon_globals.h): the daemon does it at start-up, and a process that
// only links the framework library (the MCU reset closes the session) does
// it at its first session change.
std::once_flag g_sessionStateOnce;

void InitSessionState()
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

void EnsureSessionState()
{
    std::call_once(g_sessionStateOnce, InitSessionState);
}

// Guards the name behind g_userName: a worker writes it while a resume
// announcement on another thread reads it.
std::mutex g_userNameLock;

// How long a woken worker gets to finish by itself before cancellation.
constexpr int kCooperativeWaitMs = 1500;
constexpr int kCooperativePollMs = 10;
constexpr int kCancelAttempts = 3;
constexpr int kCancelWaitMs = 80;

// Holds g_sessionInitSem for one session change.
class SessionLock {
public:
    SessionLock()
    {
        EnsureSessionState();
        SessionSemTake(&g_sessionInitSem);
    }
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

// After a worker was cancelled in its wait: what it could not tidy up
// itself, a scan cancel for the request it may have left outstanding, and
// the answer to its call.
void AfterCancelledWorker()
{
    g_enrollInitFlag = 0;
    __atomic_store_n(&g_enrollMsg, static_cast<DBusMessage *>(nullptr), __ATOMIC_SEQ_CST);
    gThreadStatus = WORKER_IDLE;
    (void)CommonDriverStopScan();
    DaemonAnswerCancelledCall();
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

void SessionSetUserName(const char *name)
{
    EnsureSessionState();
    std::lock_guard<std::mutex> lock(g_userNameLock);
    if (g_userName != nullptr && strcpy_s(g_userName, SESSION_NAME_BUF_SIZE, name != nullptr ? name : "") != EOK) {
        g_userName[0] = '\0';
    }
}

void SessionCopyUserName(char *out, size_t size)
{
    std::lock_guard<std::mutex> lock(g_userNameLock);
    if (strcpy_s(out, size, g_userName != nullptr ? g_userName : "") != EOK && size > 0) {
        out[0] = '\0';
    }
}

void SessionWakeWorker(void)
{
    FpWorkRequestStop();
    CommonCallbackClose();
}

extern "C" {

std::atomic<int> g_sessionStatus{SESSION_CLOSED};
std::atomic<int> gThreadStatus{WORKER_IDLE};
std::atomic<int> g_progress{0};
std::atomic<int> g_enrollInitFlag{0};
std::atomic<int> g_fingerError{0};

void SessionMutexInit(void)
{
    EnsureSessionState();
}

int SessionMarkWork(int status)
{
    SessionLock lock;
    int current = g_sessionStatus.load();
    if (current == SESSION_CLOSED) {
        return current;  // closed meanwhile (removal, sleep): stays closed
    }
    g_sessionStatus = status;
    return status;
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
        // Sticky: the worker starts nothing more, also if it is between two
        // steps now.
        FpWorkRequestStop();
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
    // First ask the worker to finish by itself: its wait returns, nothing
    // new starts, and it ends with its last signal and its reply.
    SessionWakeWorker();
    if (WaitWorkerEnded(kCooperativeWaitMs, kCooperativePollMs)) {
        LOG_INFO1("working thread is kill or not! ret = %d\n", 3);
        LOG_INFO1("thread cancel success!\n");
        return 0;
    }
    // The last resort: cancellation in its wait for a capture result.
    for (int attempt = 0; attempt < kCancelAttempts; ++attempt) {
        int result = DaemonCancelWorker();
        if (result != 0 && result != ESRCH) {
            LOG_INFO1("pthread cancle signal is send failed! retry = %d, ret = %d\n", attempt, result);
        }
        SessionSleepMs(kCancelWaitMs);
        running = DaemonWorkerRunning();
        LOG_INFO1("working thread is kill or not! ret = %d\n", running != 0 ? 0 : 3);
        if (running == 0) {
            AfterCancelledWorker();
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
        AfterCancelledWorker();
        LOG_ERROR("close success! \n");
        return 0;
    }
    LOG_ERROR("phread cancel fail! thread running: ret = %d\n", 0);
    DaemonDetachWorker();
    DaemonStoreInt(&daemonFlag, 1);
    return -1;
}

void DaemonExitCleanup(void)
{
    // Only a worker that still runs is asked to cancel; a thread that ended
    // or never started is left alone.
    int running = DaemonWorkerRunning();
    if (running != 0) {
        DaemonCancelWorker();
        running = DaemonWorkerRunning();
    }
    LOG_INFO1("g_workingThread kill or not! ret = %d\n", running != 0 ? 0 : ESRCH);
    if (running != 0) {
        CommonCallbackClose();
        DaemonDetachWorker();
        LOG_INFO1("close work success! \n");
    }
    // The short-method thread is always joined before the loop goes on.
    LOG_INFO1("g_statusTheard kill or not! ret = %d\n", ESRCH);
    // The event library is released only when no worker is left that could
    // still report through it (a worker given up keeps running until the
    // process ends).
    if (running == 0) {
        KepSoUninit();
    }
}

}  // extern "C"
