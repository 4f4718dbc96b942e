// The fingerprint HAL over the device layer and the scripted sensor library:
// length and pointer checks at their limits, and the screen check around the
// identification against one account, with connector files that change
// while it runs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "drm_fixture.h"
#include "sensor_test.h"
#include "fp_driver.h"
#include "fp_hal.h"
#include "hal_log.h"

namespace {

using drmfixture::DrmConnectors;
using fakesensor::ElapsedMs;
using fakesensor::FakeSensor;
using fakesensor::ServiceLog;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs during static initialisation, before main, so the fake sensor exists before a test or the
// suite set-up needs it. SetUpTestSuite asserts the flag, which also keeps it in use.
const bool kEnvironmentReady = [] {
    FakeSensor::Instance();
    return true;
}();

constexpr const char *kHdmi = "card0-HDMI-A-1";
constexpr const char *kVga = "card0-VGA-1";
constexpr const char *kEdp = "card0-eDP-1";

// Runs the HAL with the device operations installed by hand and the sensor's answers scripted
// through fake_. Tests queue a record with Add, mark the log, call the HAL and then compare its
// result, the recorded library calls and the log lines. drm_ supplies the connector files the
// screen check reads.
class HalTest : public fakesensor::SensorTest {
protected:
    // Done once for the suite. The configuration is written before HalLogInit, and the library is
    // loaded before the tests call through the device operations.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kEnvironmentReady);
        FAKESENSOR_REQUIRE_ISOLATION();
        ServiceLog::WriteFullConfig();
        HalLogInit();
        LoadSoFromFpID(FP_PELLART_VENDOR_ID, FP_PELLART_PRODUCT_ID);
        // What a successful discovery does.
        g_pDeviceOps = &g_pellartDeviceOps;
    }

    // Undoes what the last test left in the fake, the semaphore values and the connector files.
    // The mark comes last, so log lines caused by these steps are not taken for the test's own.
    void SetUp() override
    {
        FAKESENSOR_REQUIRE_ISOLATION();
        ResetFake();
        FpDevInitSemValue();
        drm_.Clear();
        log_.Mark();
    }

    void TearDown() override { FpLoadScanCancelSo(); }

    // Waits until the log holds that line (after the mark).
    bool WaitForLog(const char *level, const std::string &text, int timeoutMs = 5000)
    {
        // Only the sleeps are counted: 5000 ms means 500 polls of 10 ms, and the time spent
        // reading the log comes on top. Text that appears during the last sleep is not seen.
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (log_.Has(level, text)) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::future<int> IdentifyOneAsync(const char *name = "alice")
    {
        // The thread keeps the pointer, not a copy of the name, so the name must outlive the call,
        // as a literal does. The future of std::async waits in its destructor, so a test that
        // fails early still blocks until the identification returns.
        return std::async(std::launch::async, [name] {
            return HalFpIdentifyWithoutTmpls(name, static_cast<int>(strlen(name)));
        });
    }

    DrmConnectors drm_;
};

TEST_F(HalTest, LengthsAreCheckedAtTheirLimits)
{
    // Declared outside the rows because the lambdas hold references to them. The refused rows pass
    // the same text with a length one greater, so the length argument alone decides the outcome.
    const std::string path256(256, 'p');
    const std::string account260(260, 'a');
    struct Row {
        const char *name;
        std::function<int()> call;
        bool forwarded;
    };
    const Row rows[] = {
        {"path 256", [&] { return HalFpStoreTemplate(path256.c_str(), 256, "bob", 3); }, true},
        {"path 257", [&] { return HalFpStoreTemplate(path256.c_str(), 257, "bob", 3); }, false},
        {"account 260", [&] { return HalFpStoreTemplate("/t/p", 4, account260.c_str(), 260); }, true},
        {"account 261", [&] { return HalFpStoreTemplate("/t/p", 4, account260.c_str(), 261); }, false},
        {"null path", [] { return HalFpStoreTemplate(nullptr, 0, "bob", 3); }, false},
        {"null account", [] { return HalFpStoreTemplate("/t/p", 4, nullptr, 0); }, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake_.ClearCalls();
        // Marked anew for each row, or the error line of an earlier refused row would satisfy a
        // later one.
        log_.Mark();
        int ret = row.call();
        if (row.forwarded) {
            EXPECT_EQ(ret, 0);
            // Both sides of the limit are proved by the call count as well as the result: exactly
            // one call at 256 or 260, none at 257 or 261.
            EXPECT_EQ(fake_.Count("FpStoreTemplate"), 1);
        } else {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(fake_.Count("FpStoreTemplate"), 0);
            EXPECT_TRUE(log_.Has("ERROR", "path or accountInfo is NULL\n"));
        }
    }

    // One account: 261 is refused here; 260 passes on to the driver, which
    // refuses a name that long.
    log_.Mark();
    EXPECT_EQ(HalFpIdentifyWithoutTmpls(account260.c_str(), 261), -1);
    EXPECT_TRUE(log_.Has("ERROR", "userKey is NULL; userKeyLen is too long: 261\n"));
    EXPECT_FALSE(log_.Has("INFO1", "Identify without templates start....\n"));
    log_.Mark();
    // The result is -1 on both sides of this limit, so the start line tells them apart: it is
    // logged for 260 and absent for 261.
    EXPECT_EQ(HalFpIdentifyWithoutTmpls(account260.c_str(), 260), -1);
    EXPECT_TRUE(log_.Has("INFO1", "Identify without templates start....\n"));
    EXPECT_EQ(HalFpIdentifyWithoutTmpls(nullptr, 0), -1);
    EXPECT_EQ(fake_.Count("FpAsync"), 0);
}

TEST_F(HalTest, PointersAreChecked)
{
    uint32_t progress = 0;
    EXPECT_EQ(HalFpEnrollImg(nullptr, &progress), -1);
    EXPECT_EQ(HalFpEnrollImg("test", nullptr), -1);
    // One line for each of the two calls above, so both pointers are tested separately.
    EXPECT_EQ(log_.Count("ERROR", "userKey or progress is NULL!\n"), 2);
    EXPECT_EQ(HalFpIdentifyWithoutAccountInfo(nullptr, 260), -1);
    EXPECT_TRUE(log_.Has("ERROR", "accountInfo is NULL"));
    char list[8];
    EXPECT_EQ(HalFpGetListForUser(nullptr, list, 1), -1);
    EXPECT_TRUE(log_.Has("ERROR", "[Fingerprint Get List For User] userKey or pFpTemp is NULL!\n"));
    // The count is accepted up to and including 10; 11 is refused.
    EXPECT_EQ(HalFpGetListForUser("key", list, 10), 0);
    EXPECT_EQ(HalFpGetListForUser("key", list, 11), -1);
    EXPECT_EQ(HalFpGetNum(), 0);
    EXPECT_EQ(fake_.Count("Fp"), 0);
}

TEST_F(HalTest, ForwardsEnrolAndTheSimpleOperations)
{
    // The record is queued before the call that consumes it. Its result and progress differ from
    // the initial 0, so a value that was not passed on would show.
    fake_.Add("enroll delay=5 result=3 progress=35");
    uint32_t progress = 0;
    EXPECT_EQ(HalFpEnrollImg("test", &progress), 3);
    EXPECT_EQ(progress, 35u);
    // Two different negative codes show that the library's own code comes back unchanged instead
    // of being folded into -1.
    fake_.Script("ret FpClearPovImage -2\nret FpEnterStopS3 -15\n");
    EXPECT_EQ(HalFpClearPovImg(), -2);
    EXPECT_EQ(HalFpEnterStopS3(0), -15);
    EXPECT_TRUE(fake_.Called("FpEnterStopS3 kind=0"));
    EXPECT_EQ(HalFpStopScan(), 0);
    EXPECT_EQ(fake_.Count("FpScanCancel"), 1);
}

TEST_F(HalTest, MatchedNameLongerThanTheCallerSaidIsAnError)
{
    struct Row {
        const char *record;
        int accountLen;
        int result;
        const char *line;  // INFO1 unless it is the length error
    };
    // The matched name has 8 characters. A stated length of 5 is too short and turns the match
    // into -1, while 8 just fits and gives 0. The last two rows find no match, and their results 1
    // and 100 come back unchanged.
    const Row rows[] = {
        {"identify delay=5 result=2 account=abcdefgh", 5, -1, nullptr},
        {"identify delay=5 result=2 account=abcdefgh", 8, 0, "identify successfully!\n"},
        {"identify delay=5 result=1", 260, 1, "identify fail: no user finger match! \n"},
        {"identify delay=5 result=100", 260, 100, "identify fail: no user finger match! \n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.record + std::string(" len ") + std::to_string(row.accountLen));
        fake_.Add(row.record);
        log_.Mark();
        // The buffer has the same size in each row; only the length passed with it varies.
        char account[FP_ACCOUNT_INFO_SIZE] = {};
        EXPECT_EQ(HalFpIdentifyWithoutAccountInfo(account, row.accountLen), row.result);
        if (row.line == nullptr) {
            EXPECT_TRUE(log_.Has("ERROR", "accountInfo is too long! accountInfoLen = 8\n"));
        } else {
            EXPECT_TRUE(log_.Has("INFO1", row.line));
        }
    }
}

// Screens found on at the first check: the identification's result comes
// back without any pause.
TEST_F(HalTest, ScreenOnReturnsTheResultAtOnce)
{
    struct Case {
        const char *name;
        std::function<void(DrmConnectors &)> setup;
    };
    // One screen that is both connected and enabled is enough, whichever card or connector it is
    // on. A missing folder or one without connectors also lets the result through, so a machine
    // without these files is not held up.
    const Case cases[] = {
        {"no DRM folder", [](DrmConnectors &) {}},
        {"no connectors", [](DrmConnectors &d) { d.MakeDir(); }},
        {"HDMI on", [](DrmConnectors &d) { d.Set(kHdmi, true, true); d.Set(kVga, false, false); }},
        {"VGA on", [](DrmConnectors &d) { d.Set(kHdmi, false, false); d.Set(kVga, true, true); }},
        {"both connected, VGA enabled", [](DrmConnectors &d) { d.Set(kHdmi, true, false); d.Set(kVga, true, true); }},
        {"built-in eDP panel on", [](DrmConnectors &d) {
             d.Set(kHdmi, false, false); d.Set(kVga, false, false); d.Set(kEdp, true, true); }},
        {"panel of a second card", [](DrmConnectors &d) {
             d.Set(kHdmi, false, false); d.Set("card1-eDP-1", true, true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Connector files of the previous case would otherwise remain and could make this one
        // pass.
        drm_.Clear();
        c.setup(drm_);
        fake_.Add("identify delay=5 result=2 index=0 account=alice");
        log_.Mark();
        // Called directly rather than on a thread, since no waiting is expected here.
        EXPECT_EQ(HalFpIdentifyWithoutTmpls("alice", 5), 0);
        EXPECT_TRUE(log_.Has("INFO1", "Start to judge whether the screen is off!\n"));
        EXPECT_TRUE(log_.Has("INFO1", "identify successfully!\n"));
        // No pause: the first check found a screen on.
        EXPECT_EQ(log_.IndexOf("INFO1", "Screen is close!i = 0\n"), -1);
    }
}

// Screens off at the first check: the line says which; the result comes
// back once a screen is on.
TEST_F(HalTest, ScreenOffIsReportedUntilAScreenComesOn)
{
    struct Case {
        const char *name;
        std::function<void(DrmConnectors &)> setup;
        const char *message;
    };
    // A screen counts as on only if it is connected and enabled: "nothing connected" has enabled
    // files but still reads as off. The message names one connector when just that one is
    // connected but disabled. In the other cases, including a disabled eDP panel and an empty
    // status file, the combined message appears.
    const Case cases[] = {
        {"HDMI disabled", [](DrmConnectors &d) { d.Set(kHdmi, true, false); d.Set(kVga, false, false); },
         "HDMI Screen is close!\n"},
        {"VGA disabled", [](DrmConnectors &d) { d.Set(kHdmi, false, false); d.Set(kVga, true, false); },
         "VGA Screen is close!\n"},
        {"both disabled", [](DrmConnectors &d) { d.Set(kHdmi, true, false); d.Set(kVga, true, false); },
         "HDMI and VGA Screen is close!\n"},
        {"nothing connected", [](DrmConnectors &d) { d.Set(kHdmi, false, true); d.Set(kVga, false, true); },
         "HDMI and VGA Screen is close!\n"},
        {"eDP disabled", [](DrmConnectors &d) { d.Set(kEdp, true, false); }, "HDMI and VGA Screen is close!\n"},
        {"empty status file", [](DrmConnectors &d) {
             d.Write(kHdmi, "status", ""); d.Write(kHdmi, "enabled", "enabled\n"); },
         "HDMI and VGA Screen is close!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drm_.Clear();
        c.setup(drm_);
        fake_.Add("identify delay=5 result=1");
        log_.Mark();
        // Needs its own thread: the call does not return while the screens are off, and this
        // thread has to switch one on.
        std::future<int> identify = IdentifyOneAsync();
        // Switching on before the first check has reported "off" would let that check pass, and
        // the pause would go untested.
        ASSERT_TRUE(WaitForLog("INFO1", "Screen is close!i = 0\n"));
        EXPECT_TRUE(log_.Has("ERROR", c.message));
        drm_.Set(kHdmi, true, true);
        // The bounded wait makes a missed switch-on fail here instead of blocking in get().
        ASSERT_EQ(identify.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(identify.get(), 1);
        // The screen came on before the ninth check, so the running identification was kept and no
        // scan was cancelled.
        EXPECT_EQ(fake_.Count("FpScanCancel"), 0);
    }
}

TEST_F(HalTest, ScreenOffForNineChecksIdentifiesAgain)
{
    drm_.Set(kHdmi, true, false);
    drm_.Set(kVga, false, false);
    // The two records have different outcomes, a match and then no match, so the final result
    // tells which identification it came from.
    fake_.Add("identify delay=5 result=2 account=alice");
    fake_.Add("identify delay=5 result=1");
    log_.Mark();
    Clock::time_point start = Clock::now();
    std::future<int> identify = IdentifyOneAsync();
    // The second start marks the end of the first round; the screen stays off until then.
    ASSERT_TRUE(fake_.WaitFor("FpAsyncIdentifyFingerWithoutTmpls", 2, 5000));
    long round = ElapsedMs(start);
    // Nine checks within 1700 to 3000 ms put each one, with its pause, at roughly 190 to 330 ms.
    EXPECT_GE(round, 1700);
    EXPECT_LT(round, 3000);
    // The first round, up to the scan cancel (the second round may have
    // begun already).
    int stop = log_.IndexOf("INFO1", "screen is closen!start StopScan, ret = 0\n");
    // Without the cancel line the index is -1, and the loop below would collect nothing.
    ASSERT_GE(stop, 0);
    std::vector<ServiceLog::Line> lines = log_.Lines();
    std::vector<std::string> firstRound;
    int offMessages = 0;
    for (int i = 0; i < stop; ++i) {
        // rfind from position 0 can match only at the start, so this is a prefix test.
        if (lines[i].message.rfind("Screen is close!i = ", 0) == 0) {
            firstRound.push_back(lines[i].message);
        }
        // The conditional binds more loosely than &&, so 1 is added only when both the level and
        // the text match.
        offMessages += lines[i].level == "ERROR" && lines[i].message == "HDMI Screen is close!" ? 1 : 0;
    }
    EXPECT_EQ(offMessages, 9);
    // Asserted, not expected, because the loop below indexes nine elements.
    ASSERT_EQ(firstRound.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(firstRound[i], "Screen is close!i = " + std::to_string(i));
    }
    // The scan was cancelled between the two identifications.
    std::vector<std::string> calls = fake_.Calls();
    std::vector<std::string> order;
    for (const std::string &call : calls) {
        // Other library calls are left out, so that only the order of identifications and cancels
        // is compared.
        if (call.rfind("FpAsync", 0) == 0 || call.rfind("FpScanCancel", 0) == 0) {
            // Cuts off the arguments: the name ends at the first space. A call without one is kept
            // whole, as find then returns npos.
            order.push_back(call.substr(0, call.find(' ')));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"FpAsyncIdentifyFingerWithoutTmpls", "FpScanCancel",
                                               "FpAsyncIdentifyFingerWithoutTmpls"}));
    // The first match was dropped; the second identification's result counts.
    drm_.Set(kHdmi, true, true);
    // The second round is waiting for a screen too, so the test must switch one on before the
    // result can come back.
    ASSERT_EQ(identify.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(identify.get(), 1);
}

TEST_F(HalTest, ScreenSwitchedOnShortlyAfterTheMatchReturnsIt)
{
    drm_.Set(kHdmi, false, false);
    drm_.Set(kVga, false, false);
    fake_.Add("identify delay=5 result=2 account=alice");
    log_.Mark();
    std::future<int> identify = IdentifyOneAsync();
    ASSERT_TRUE(WaitForLog("INFO1", "Start to judge whether the screen is off!\n"));
    // Taken after a poll noticed the line, so it can lag the real start by a poll interval or
    // more. This is why the lower bound below is looser than the time of the check that finds the
    // screen.
    Clock::time_point judged = Clock::now();
    // With checks about 200 ms apart, at 0, 200, 400 and 600, switching on at 500 is noticed by
    // the fourth. The off lines then run from i = 0 to i = 2.
    std::this_thread::sleep_for(500ms);
    drm_.Set(kHdmi, true, true);
    ASSERT_EQ(identify.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(identify.get(), 0);
    long elapsed = ElapsedMs(judged);
    EXPECT_GE(elapsed, 550);
    EXPECT_LT(elapsed, 1500);
    // Found at the fourth check at the earliest.
    EXPECT_TRUE(log_.Has("INFO1", "Screen is close!i = 2\n"));
}

TEST_F(HalTest, DeviceErrorsSkipTheScreenCheck)
{
    drm_.Set(kHdmi, false, false);
    // The identification fails at its start. The screen is off here, so had the check run, this
    // direct call would have been held up by it.
    fake_.Add("identify start=-10");
    EXPECT_EQ(HalFpIdentifyWithoutTmpls("alice", 5), -10);
    EXPECT_FALSE(log_.Has("INFO1", "Start to judge whether the screen is off!\n"));
}

// The worker can be stopped in the pauses between screen checks.
void *IdentifyWithScreenOff(void *)
{
    // Cancellation is off when the HAL is entered, so a request can take effect only where the
    // called code turns it on. The test below relies on that happening in the pauses.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    HalFpIdentifyWithoutTmpls("alice", 5);
    return nullptr;
}

TEST_F(HalTest, WorkerIsCancelledBetweenScreenChecks)
{
    drm_.Set(kHdmi, false, false);
    fake_.Add("identify delay=5 result=1");
    log_.Mark();
    pthread_t worker;
    ASSERT_EQ(pthread_create(&worker, nullptr, IdentifyWithScreenOff, nullptr), 0);
    // The second off report shows that the worker is inside the check loop before it is cancelled.
    ASSERT_TRUE(WaitForLog("INFO1", "Screen is close!i = 1\n"));
    ASSERT_EQ(pthread_cancel(worker), 0);
    timespec limit{};
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, not a duration, hence the
    // current time plus two seconds.
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 2;
    void *exit = nullptr;
    ASSERT_EQ(pthread_timedjoin_np(worker, &exit, &limit), 0);
    // A normal return would give nullptr, so this value proves that the worker was cancelled and
    // did not finish.
    EXPECT_EQ(exit, PTHREAD_CANCELED);
    // The request came after i = 1; reaching i = 4 would mean that it was ignored over several
    // pauses.
    EXPECT_FALSE(log_.Has("INFO1", "Screen is close!i = 4\n"));
}

TEST_F(HalTest, ConnectorFileTests)
{
    struct Row {
        const char *content;  // nullptr: no file
        int status;
        int enabled;
    };
    // Each text is given to both functions, which must accept only their own word, with or without
    // the newline. "disconnected" contains "connected" and must still give 0, so a search anywhere
    // in the text would be wrong.
    const Row rows[] = {
        {"connected\n", 1, 0},
        {"connected", 1, 0},
        {"disconnected\n", 0, 0},
        {"enabled\n", 0, 1},
        {"disabled\n", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    // The same path serves both functions: the content decides, not the file's name.
    const std::string path = std::string(drmfixture::kDrmDir) + "/card0-DP-1/status";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.content ? row.content : "(missing)");
        drm_.Clear();
        if (row.content != nullptr) {
            drm_.Write("card0-DP-1", "status", row.content);
        }
        log_.Mark();
        EXPECT_EQ(CheckStatus(path.c_str()), row.status);
        EXPECT_EQ(CheckEnabled(path.c_str()), row.enabled);
        // Without the file both calls log this same line, hence 2.
        EXPECT_EQ(log_.Count("ERROR", "CheckEnabled error!\n"), row.content ? 0 : 2);
        if (row.content != nullptr) {
            // The expected count is the expected status itself: one line on a match, none
            // otherwise.
            EXPECT_EQ(log_.Count("INFO1", "strncmp STATUS = 0\n"), row.status);
        }
    }
    // One character more than Linux's PATH_MAX of 4096. Such a path and a null one must both read
    // as not connected.
    std::string tooLong(4097, 'x');
    EXPECT_EQ(CheckStatus(tooLong.c_str()), 0);
    EXPECT_EQ(CheckStatus(nullptr), 0);
}

}  // namespace
