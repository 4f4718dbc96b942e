// The asynchronous-to-blocking bridge against the scripted sensor library:
// enrol results, the identify result mapping with its events, wake-ups from
// other threads (also racing a real callback), scan cancel, cancellation of a
// blocked worker, and account names at their limits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sensor_test.h"
#include "fp_driver.h"
#include "fp_work_stop.h"
#include "hal_log.h"
#include "kep_event.h"

namespace {

using fakesensor::ElapsedMs;
using fakesensor::FakeSensor;
using fakesensor::ServiceLog;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kEventRecord = "/tmp/fw-bridge-events." + std::to_string(getpid());

// Environment first, before any thread of the fakes runs.
const bool kEnvironmentReady = [] {
    setenv("FAKE_YENVENT_RECORD", kEventRecord.c_str(), 1);
    FakeSensor::Instance();
    return true;
}();

// The event record goes with the program.
struct EventRecordRemover {
    ~EventRecordRemover() { unlink(kEventRecord.c_str()); }
} g_eventRecordRemover;

std::vector<std::string> SentEvents()
{
    std::vector<std::string> sent;
    for (const std::string &line : fakesensor::SplitLines(fakesensor::ReadFile(kEventRecord))) {
        if (line.rfind("send ", 0) == 0) {
            sent.push_back(line.substr(5));
        }
    }
    return sent;
}

class BridgeTest : public fakesensor::SensorTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kEnvironmentReady);
        FAKESENSOR_REQUIRE_ISOLATION();
        ServiceLog::WriteFullConfig();
        HalLogInit();
        ASSERT_EQ(KepSoInit(), 0);
        LoadSoFromFpID(FP_PELLART_VENDOR_ID, FP_PELLART_PRODUCT_ID);
        ASSERT_NE(g_fPLoadSoFunction.fpAsyncEnrollFingerFun, nullptr);
    }

    void SetUp() override
    {
        FAKESENSOR_REQUIRE_ISOLATION();
        ResetFake();
        fakesensor::WriteFile(kEventRecord, "");
        // As at every session open: nobody waits now.
        FpDevInitSemValue();
        log_.Mark();
    }

    void TearDown() override
    {
        // Leave no scripted callback behind for the next test, and no stop
        // request for the next worker.
        FpScanCancelAll();
        FpWorkBegin();
    }

    static void FpScanCancelAll() { FpLoadScanCancelSo(); }

    // Runs a blocking bridge call on its own thread; a call that is still
    // blocked after the limit fails the test and is woken.
    template <typename F>
    int RunBlocking(F call, std::chrono::milliseconds limit = 5000ms)
    {
        std::future<int> result = std::async(std::launch::async, call);
        if (result.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "bridge call still blocked";
            FpDevCallbackClose();
        }
        return result.get();
    }

    int IdentifyAll(std::string *account = nullptr)
    {
        char out[FP_ACCOUNT_INFO_SIZE];
        memset(out, '#', sizeof(out));
        int ret = RunBlocking([&out] { return FpDevIdentifyWithoutAccountInfo(out); });
        if (account != nullptr) {
            *account = std::string(out, strnlen(out, sizeof(out)));
        }
        return ret;
    }

    int IdentifyOne(const std::string &account)
    {
        return RunBlocking([&account] { return FpDevIdentifyWithoutTmpls(account.c_str()); });
    }

};

TEST_F(BridgeTest, EnrolStepsReturnTheRecordAndReportFinalEvents)
{
    struct Row {
        int result;
        unsigned progress;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {3, 40, {}},
        {1, 100, {"912000002"}},
        {2, 60, {"912000003"}},
        {101, 20, {}},
        {106, 100, {}},
        {107, 55, {}},
        {0, 30, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.result);
        fakesensor::WriteFile(kEventRecord, "");
        fake_.Add("enroll delay=10 result=" + std::to_string(row.result) + " progress=" + std::to_string(row.progress));
        log_.Mark();
        uint32_t progress = 999;
        EXPECT_EQ(RunBlocking([&progress] { return FpDevEnrollImg(&progress); }), row.result);
        EXPECT_EQ(progress, row.progress);
        EXPECT_EQ(SentEvents(), row.events);
        EXPECT_EQ(g_workingStatus, 0);
        EXPECT_TRUE(log_.Has("INFO1", "FP call: enroll out!\n"));
        EXPECT_EQ(log_.Has("INFO1", "enroll finger failed!\n"), row.result == 2);
        EXPECT_TRUE(log_.Has("INFO1", "requestEnrollResult = " + std::to_string(row.result) + " \n"));
    }
    EXPECT_EQ(FpDevEnrollImg(nullptr), -1);
}

TEST_F(BridgeTest, RefusedEnrolStartReturnsAtOnceAndLeavesNothingToWake)
{
    fake_.Add("enroll start=-10");
    uint32_t progress = 7;
    EXPECT_EQ(RunBlocking([&progress] { return FpDevEnrollImg(&progress); }), -10);
    EXPECT_EQ(progress, 7u);
    EXPECT_EQ(g_workingStatus, 0);
    EXPECT_EQ(g_CancelStatusIsReady, 1);
    FpDevCallbackClose();
    EXPECT_TRUE(log_.Has("ERROR", "callback close failed! g_workingStatus = 0\n"));

    // The next step waits for its own result.
    fake_.Add("enroll delay=60 result=3 progress=10");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(RunBlocking([&progress] { return FpDevEnrollImg(&progress); }), 3);
    EXPECT_GE(ElapsedMs(start), 50);
}

TEST_F(BridgeTest, IdentifyResultsAreMappedWithTheirEvents)
{
    struct Row {
        int result;
        int mapped;
        const char *event;  // nullptr: none
        const char *line;
    };
    const Row rows[] = {
        {2, 0, "912000000", "matched finger!\n"},
        {104, 0, "912000000", "matched finger!\n"},
        {100, 100, nullptr, "retry finger!\n"},
        {101, 100, nullptr, "retry finger!\n"},
        {0, 1, "912000001", "not-matched finger!\n"},
        {1, 1, "912000001", "not-matched finger!\n"},
        {105, 1, "912000001", "not-matched finger!\n"},
        {-3, 1, "912000001", "not-matched finger!\n"},
        {-10, 1, "912000001", "not-matched finger!\n"},
    };
    for (int type = 0; type <= 1; ++type) {
        for (const Row &row : rows) {
            SCOPED_TRACE("type " + std::to_string(type) + " result " + std::to_string(row.result));
            bool match = row.mapped == 0;
            fakesensor::WriteFile(kEventRecord, "");
            fake_.ClearCalls();
            fake_.Add("identify delay=5 result=" + std::to_string(row.result) + " index=2" +
                      (match ? " account=alice" : ""));
            log_.Mark();
            std::string account;
            int ret = type == 0 ? IdentifyAll(&account) : IdentifyOne("alice");
            EXPECT_EQ(ret, row.mapped);
            EXPECT_EQ(SentEvents(), row.event ? std::vector<std::string>{row.event} : std::vector<std::string>{});
            EXPECT_TRUE(log_.Has("INFO1", row.line));
            EXPECT_EQ(g_workingStatus, 0);
            EXPECT_EQ(FpDevGetFlagWhetherIdentify(), -1);
            if (type == 0) {
                EXPECT_EQ(account, match ? "alice" : "");
                EXPECT_TRUE(log_.Has("INFO1", "identify without accountinfo: result = " + std::to_string(row.mapped) + "\n"));
                EXPECT_TRUE(fake_.Called("FpAsyncIdentifyFingerWithoutAccountinfo"));
            } else {
                EXPECT_TRUE(log_.Has("INFO1", "identify without Tmpls: result = " + std::to_string(row.mapped) + "\n"));
                EXPECT_TRUE(fake_.Called("FpAsyncIdentifyFingerWithoutTmpls account=alice"));
            }
        }
    }
}

TEST_F(BridgeTest, RefusedIdentifyStartIsReturned)
{
    fake_.Add("identify start=-2");
    EXPECT_EQ(IdentifyOne("alice"), -2);
    EXPECT_TRUE(log_.Has("INFO1", "send identify callback:type = 1, result = -2\n"));
    EXPECT_EQ(FpDevGetFlagWhetherIdentify(), -1);
    EXPECT_EQ(g_workingStatus, 0);
}

TEST_F(BridgeTest, WakeUpEndsABlockedStepAsStopped)
{
    // Enrolment: -3 with progress 0.
    fake_.Add("enroll");
    uint32_t progress = 50;
    std::future<int> enrol = std::async(std::launch::async, [&progress] { return FpDevEnrollImg(&progress); });
    ASSERT_TRUE(fake_.WaitFor("FpAsyncEnrollFinger"));
    std::this_thread::sleep_for(20ms);
    FpDevCallbackClose();
    ASSERT_EQ(enrol.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(enrol.get(), -3);
    EXPECT_EQ(progress, 0u);
    EXPECT_TRUE(log_.Has("INFO1", "callclose work status: 1\n"));
    EXPECT_TRUE(SentEvents().empty());

    // Identification: not matched, with its event.
    fake_.Add("identify");
    std::future<int> identify = std::async(std::launch::async, [] { return FpDevIdentifyWithoutTmpls("alice"); });
    ASSERT_TRUE(fake_.WaitFor("FpAsyncIdentifyFingerWithoutTmpls"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(FpDevGetFlagWhetherIdentify(), 0);
    FpDevCallbackClose();
    ASSERT_EQ(identify.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(identify.get(), 1);
    EXPECT_EQ(SentEvents(), std::vector<std::string>{"912000001"});
    EXPECT_EQ(FpDevGetFlagWhetherIdentify(), -1);
}

TEST_F(BridgeTest, WakeUpWithNothingOutstandingPostsNothing)
{
    FpDevCallbackClose();
    EXPECT_TRUE(log_.Has("ERROR", "callback close failed! g_workingStatus = 0\n"));
    fake_.Add("identify delay=60 result=101");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(IdentifyAll(), 100);
    EXPECT_GE(ElapsedMs(start), 50);
}

// A wake-up that lands after the match was read but before it was mapped:
// the match is dropped (-1). The event library hook runs the wake-up on
// another thread exactly at that moment.
struct WakeDuringEvent {
    static uint32_t id;
    static void *Create(uint32_t eventId) { id = eventId; return &id; }
    static int SetString(void *, const char *, const char *) { return 0; }
    static int Send(void *)
    {
        if (id == KEP_EVENT_IDENTIFY_SUCCESS) {
            std::thread(FpDevCallbackClose).join();
        }
        return 1;
    }
    static void Destroy(void *) {}
};
uint32_t WakeDuringEvent::id = 0;

TEST_F(BridgeTest, WakeUpRacingAMatchDropsIt)
{
    KepSoFunctions hooked{};
    hooked.createEventObj = WakeDuringEvent::Create;
    hooked.setParamString = WakeDuringEvent::SetString;
    hooked.sendEvent = WakeDuringEvent::Send;
    hooked.destroyEventObj = WakeDuringEvent::Destroy;
    KepSoFunctions *saved = g_dev;
    g_dev = &hooked;

    fake_.Add("identify delay=5 result=2 index=1 account=alice");
    int ret = IdentifyAll();
    g_dev = saved;
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(log_.Has("INFO1", "matched finger!\n"));
    EXPECT_TRUE(log_.Has("INFO1", "requestIdentifyResult:WORKING_STOP_NOW!\n"));
    EXPECT_TRUE(log_.Has("INFO1", "callclose work status: 2\n"));

    // The wake-up's post is not left for the next identification.
    fake_.Add("identify delay=60 result=101");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(IdentifyAll(), 100);
    EXPECT_GE(ElapsedMs(start), 50);
}

// Wake-ups at random moments around real callbacks, followed by the scan
// cancel the daemon sends when it stops a worker: every identification ends
// with a result of its own class, and the next one is never answered by a
// leftover of the previous.
TEST_F(BridgeTest, WakeUpsAtRandomMomentsNeverLeakIntoTheNextIdentification)
{
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int callbackDelay = static_cast<int>(random() % 4);
        int wakeDelayUs = static_cast<int>(random() % 5000);
        fake_.Add("identify delay=" + std::to_string(callbackDelay) + " result=2 index=0 account=alice");
        std::future<int> identify = std::async(std::launch::async, [] {
            char out[FP_ACCOUNT_INFO_SIZE];
            return FpDevIdentifyWithoutAccountInfo(out);
        });
        std::thread waker([wakeDelayUs] {
            std::this_thread::sleep_for(std::chrono::microseconds(wakeDelayUs));
            FpDevCallbackClose();
        });
        waker.join();
        if (identify.wait_for(3s) != std::future_status::ready) {
            FpDevCallbackClose();  // the wake-up came before the start
        }
        int ret = identify.get();
        EXPECT_TRUE(ret == 0 || ret == -1 || ret == 1) << ret;
        EXPECT_EQ(FpDevStopScan(), 0);

        fake_.Add("identify delay=15 result=101");
        EXPECT_EQ(IdentifyAll(), 100);
    }
}

TEST_F(BridgeTest, AWokenIdentificationNamesNoEarlierMatch)
{
    std::string account;
    fake_.Add("identify delay=5 result=2 account=alice");
    ASSERT_EQ(IdentifyAll(&account), 0);
    ASSERT_EQ(account, "alice");

    // The next identification is woken before the library answers: its
    // result is "not matched" and it must not carry alice's name.
    fake_.Add("identify delay=5000 result=2 account=bob");
    std::thread waker([] {
        std::this_thread::sleep_for(200ms);
        FpDevCallbackClose();
    });
    EXPECT_EQ(IdentifyAll(&account), 1);
    waker.join();
    EXPECT_EQ(account, "");
    EXPECT_EQ(FpDevStopScan(), 0);
}

// A stop that comes while nothing is outstanding (the worker is between two
// steps) is kept: the next start is refused at once and the library is not
// asked; the next worker starts afresh.
TEST_F(BridgeTest, StopBetweenStepsIsKeptForTheNextStart)
{
    FpWorkBegin();
    FpWorkRequestStop();
    fake_.Add("enroll delay=10 result=3 progress=40");
    uint32_t progress = 9;
    EXPECT_EQ(RunBlocking([&progress] { return FpDevEnrollImg(&progress); }), FP_RESULT_WORKING_STOP);
    EXPECT_EQ(progress, 0u);
    EXPECT_EQ(IdentifyAll(), FP_IDENTIFY_NOT_MATCHED);
    EXPECT_EQ(IdentifyOne("alice"), FP_IDENTIFY_NOT_MATCHED);
    EXPECT_EQ(fake_.Count("FpAsync"), 0);
    EXPECT_EQ(g_workingStatus, 0);
    EXPECT_EQ(g_CancelStatusIsReady, 1);

    FpWorkBegin();
    EXPECT_EQ(RunBlocking([&progress] { return FpDevEnrollImg(&progress); }), 3);
    EXPECT_EQ(progress, 40u);
}

// The daemon's stop (the request, then the wake-up) at random moments
// around the start of a request that the library never answers: the step
// always ends, whether the stop came before, during or after the start.
TEST_F(BridgeTest, StopAroundAStartIsNeverLost)
{
    std::mt19937 random(777);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        FpWorkBegin();
        fake_.Add("enroll");
        int stopDelayUs = static_cast<int>(random() % 400);
        std::future<int> step = std::async(std::launch::async, [] {
            uint32_t progress = 0;
            return FpDevEnrollImg(&progress);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(stopDelayUs));
        FpWorkRequestStop();
        FpDevCallbackClose();
        if (step.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << "stop lost";
            FpDevCallbackClose();
        }
        EXPECT_EQ(step.get(), FP_RESULT_WORKING_STOP);
        EXPECT_EQ(FpDevStopScan(), 0);
        fake_.Script("");
    }
}

TEST_F(BridgeTest, StopScanWithoutAStartCancelsAtOnce)
{
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FpDevStopScan(), 0);
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_TRUE(log_.Has("INFO1", "stop fp scan Status! g_CancelStatusIsReady = 1\n"));
    EXPECT_TRUE(log_.Has("INFO1", "stop fp scan!\n"));
    EXPECT_EQ(fake_.Count("FpScanCancel"), 1);
    EXPECT_EQ(FpDevGetFlagWhetherIdentify(), -1);

    fake_.Script("ret FpScanCancel -15\n");
    log_.Mark();
    EXPECT_EQ(FpDevStopScan(), -15);
    EXPECT_TRUE(log_.Has("INFO1", "stop fp scan failed! result = -15\n"));
}

TEST_F(BridgeTest, StopScanWaitsForARunningStartCall)
{
    // The start call takes 1.5 s; its callback would come 3 s after the call.
    fake_.Add("identify hold=1500 delay=3000 result=2 account=alice");
    std::future<int> identify = std::async(std::launch::async, [this] { return IdentifyAll(); });
    ASSERT_TRUE(fake_.WaitFor("FpAsyncIdentifyFingerWithoutAccountinfo"));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FpDevStopScan(), 0);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 4000);
    EXPECT_TRUE(log_.Has("INFO1", "stop fp scan Status! g_CancelStatusIsReady = 0\n"));
    // The cancel came after the start call had filed its request.
    EXPECT_TRUE(fake_.Called("FpScanCancel suppressed=1"));
    FpDevCallbackClose();
    EXPECT_EQ(identify.get(), 1);
}

TEST_F(BridgeTest, StopScanGivesUpWaitingAfterTenSeconds)
{
    fake_.Add("identify hold=12000 delay=0 result=101");
    std::future<int> identify = std::async(std::launch::async, [] { return FpDevIdentifyWithoutTmpls("alice"); });
    ASSERT_TRUE(fake_.WaitFor("FpAsyncIdentifyFingerWithoutTmpls"));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FpDevStopScan(), 0);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 9500);
    EXPECT_LT(elapsed, 11800);
    EXPECT_TRUE(fake_.Called("FpScanCancel suppressed=0"));
    ASSERT_EQ(identify.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(identify.get(), 100);
}

TEST_F(BridgeTest, AccountNamesAtTheirLimits)
{
    // One account: 259 characters start, 260 do not.
    std::string name259(259, 'n');
    fake_.Add("identify delay=5 result=1");
    EXPECT_EQ(IdentifyOne(name259), 1);
    EXPECT_TRUE(fake_.Called("FpAsyncIdentifyFingerWithoutTmpls account=" + name259));

    fake_.ClearCalls();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(IdentifyOne(std::string(260, 'n')), -1);
    EXPECT_EQ(fake_.Count("FpAsync"), 0);
    // Nothing is outstanding: a scan cancel does not wait, a wake-up posts nothing.
    EXPECT_EQ(g_workingStatus, 0);
    EXPECT_EQ(g_CancelStatusIsReady, 1);
    EXPECT_EQ(FpDevStopScan(), 0);
    EXPECT_LT(ElapsedMs(start), 500);

    EXPECT_EQ(FpDevIdentifyWithoutTmpls(nullptr), -1);
    EXPECT_TRUE(log_.Has("ERROR", "accountInfo is NULL"));
    char *none = nullptr;
    EXPECT_EQ(FpDevIdentifyWithoutAccountInfo(none), -1);
    EXPECT_TRUE(log_.Has("ERROR", "accountInfo == NULL !\n"));

    // Among all templates: a matched name of 259 characters is handed on; one
    // that fills the record without a terminator ends the identification as
    // not matched.
    std::string account;
    fake_.Add("identify delay=5 result=2 account=@259");
    EXPECT_EQ(IdentifyAll(&account), 0);
    EXPECT_EQ(account, std::string(259, 'a'));

    fakesensor::WriteFile(kEventRecord, "");
    fake_.Add("identify delay=5 result=2 account=@260");
    EXPECT_EQ(IdentifyAll(&account), 1);
    EXPECT_EQ(account, "");
    EXPECT_EQ(SentEvents(), std::vector<std::string>{"912000001"});
}

TEST_F(BridgeTest, NullRecordsAreRefusedByTheCallbacks)
{
    FpDevEnrollImgCallback(nullptr);
    FpDevIdentifyImgCallback(nullptr);
    EXPECT_TRUE(log_.Has("ERROR", "[Enroll Img Callback] request is NULL!\n"));
    EXPECT_TRUE(log_.Has("ERROR", "[Identify Img Callback] request is NULL!\n"));
}

// The daemon's worker runs with cancellation disabled; the bridge's wait is
// where it can be cancelled.
void *BlockedIdentify(void *)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    FpDevIdentifyWithoutTmpls("alice");
    return nullptr;
}

TEST_F(BridgeTest, BlockedWorkerCanBeCancelledInItsWait)
{
    fake_.Add("identify");
    pthread_t worker;
    ASSERT_EQ(pthread_create(&worker, nullptr, BlockedIdentify, nullptr), 0);
    ASSERT_TRUE(fake_.WaitFor("FpAsyncIdentifyFingerWithoutTmpls"));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(pthread_cancel(worker), 0);
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 3;
    void *exit = nullptr;
    ASSERT_EQ(pthread_timedjoin_np(worker, &exit, &limit), 0);
    EXPECT_EQ(exit, PTHREAD_CANCELED);

    // What the daemon does after stopping a worker: cancel the scan and wake
    // whatever might still wait. The next identification is not answered by
    // that wake-up.
    EXPECT_EQ(FpDevStopScan(), 0);
    FpDevCallbackClose();
    fake_.Add("identify delay=60 result=2 account=bob");
    Clock::time_point start = Clock::now();
    std::string account;
    EXPECT_EQ(IdentifyAll(&account), 0);
    EXPECT_EQ(account, "bob");
    EXPECT_GE(ElapsedMs(start), 50);
}

}  // namespace
