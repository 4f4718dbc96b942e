// The service layer over the whole framework stack: session open through USB
// discovery (umockdev testbed) with the scripted sensor library, the logging
// identification wrappers, the sleep entry and the identification bounded by
// a time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sensor_test.h"
#include "fp_driver.h"
#include "fp_hal.h"
#include "fp_service.h"
#include "hal_log.h"
#include "usb_testbed.h"

namespace {

using fakesensor::ElapsedMs;
using fakesensor::FakeSensor;
using fakesensor::ServiceLog;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the service calls against a scripted sensor library and a mock USB bus. A test queues the
// library's answers with Add or Script, makes a service call, and then checks the return value,
// the recorded library calls and the log lines. Tests that need a running session begin with
// OpenSession, which also discards the calls made by the open itself. The timed tests measure
// elapsed time as well, to tell a result that arrived from a wait that ran out.
const bool kEnvironmentReady = [] {
    // Runs while globals are initialised, before main, so the instance exists before the fixture
    // is first used.
    FakeSensor::Instance();
    return true;
}();

class ServiceTest : public fakesensor::SensorTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kEnvironmentReady);
        // Has to precede the writes below, which go to fixed system paths such as
        // "/etc/lsb-release".
        FAKESENSOR_REQUIRE_ISOLATION();
        ASSERT_TRUE(usbtb::InMockEnvironment());
        ServiceLog::WriteFullConfig();
        fakesensor::WriteFile("/etc/lsb-release", "DISTRIB_ID=Test\n");
    }

    void SetUp() override
    {
        FAKESENSOR_REQUIRE_ISOLATION();
        ResetFake();
        log_.Mark();
    }

    void TearDown() override { FpLoadScanCancelSo(); }

    // A sensor bridge on the bus and an open session.
    void OpenSession()
    {
        // Held by the fixture because the mock bus has to outlive this helper; a local one would
        // vanish on return, under the open session.
        testbed_ = std::make_unique<usbtb::UsbTestbed>();
        testbed_->AddDevice();
        ASSERT_EQ(ServiceSessionOpen(), 0);
        fake_.ClearCalls();
        log_.Mark();
    }

    std::unique_ptr<usbtb::UsbTestbed> testbed_;
};

TEST_F(ServiceTest, SessionOpenWithoutSensorFails)
{
    usbtb::UsbTestbed empty;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ServiceSessionOpen(), -1);
    // The 50 ms pause of the open; discovery does not wait for a sensor that
    // the bus does not hold.
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 50);
    EXPECT_LT(elapsed, 600);
    // Without a device the open stops before it reaches the library.
    EXPECT_EQ(fake_.Count("FpInit"), 0);
}

TEST_F(ServiceTest, SessionOpenStartsTheLibraryAndCloseEndsIt)
{
    usbtb::UsbTestbed testbed;
    testbed.AddDevice();
    EXPECT_EQ(ServiceSessionOpen(), 0);
    EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"FpInit root=/var/lib/biometric-auth/driver/jvrfp/",
                                                        "FpStartSession", "FpGetVersion"}));
    // The open re-read the log configuration: INFO lines are written.
    EXPECT_TRUE(log_.Has("INFO1", "FP call: open!\n"));

    fake_.ClearCalls();
    EXPECT_EQ(ServiceSessionClose(), 0);
    EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"FpStopSession", "FpExit"}));

    // A failing start is handed up; a failing stop is not.
    fake_.Script("ret FpStartSession -10\n");
    EXPECT_EQ(ServiceSessionOpen(), -10);
    fake_.Script("ret FpStopSession -15\n");
    fake_.ClearCalls();
    // The close reports 0 although the stop returned -15. FpExit is then not called, unlike in the
    // clean close above, and the call list shows that difference.
    EXPECT_EQ(ServiceSessionClose(), 0);
    EXPECT_EQ(fake_.Calls(), std::vector<std::string>{"FpStopSession"});
}

TEST_F(ServiceTest, SynchronousIdentificationsLogTheirOutcome)
{
    OpenSession();
    char account[FP_ACCOUNT_INFO_SIZE] = {};
    // The library's codes are translated: 104 comes back as 0 with the account name filled in, and
    // the 0 queued next comes back as 1, no match.
    fake_.Add("identify delay=5 result=104 index=1 account=carol");
    EXPECT_EQ(ServiceIdentifyFpSyncWithoutAccountInfo(account, FP_ACCOUNT_INFO_SIZE), 0);
    EXPECT_STREQ(account, "carol");
    EXPECT_TRUE(log_.Has("INFO1", "service fp indentify success!\n"));

    fake_.Add("identify delay=5 result=0");
    EXPECT_EQ(ServiceIdentifyFpSyncWithoutAccountInfo(account, FP_ACCOUNT_INFO_SIZE), 1);
    EXPECT_TRUE(log_.Has("INFO1", "service fp identify not match! result = 1\n"));

    // The success text checked above is looked for again below; the mark separates the two.
    log_.Mark();
    // This variant is given the name and uses other library codes: 1 is no match and 2 a match,
    // returned as 1 and 0. It logs a mismatch as ERROR, where the one above uses INFO1.
    fake_.Add("identify delay=5 result=1");
    EXPECT_EQ(ServiceIdentifyFpSyncWithoutTmpls("carol", 5), 1);
    EXPECT_TRUE(log_.Has("ERROR", "service fp identify not match! result = 1\n"));
    fake_.Add("identify delay=5 result=2 account=carol");
    EXPECT_EQ(ServiceIdentifyFpSyncWithoutTmpls("carol", 5), 0);
    EXPECT_TRUE(log_.Has("INFO1", "service fp indentify success!\n"));

    EXPECT_EQ(ServiceIdentifyFpSyncWithoutTmpls(nullptr, 0), 3);
    EXPECT_TRUE(log_.Has("ERROR", "userName = NULL\n"));
}

TEST_F(ServiceTest, SleepEntryPassesTheKind)
{
    OpenSession();
    EXPECT_EQ(ServiceEnterStopS3(1), 0);
    EXPECT_TRUE(fake_.Called("FpEnterStopS3 kind=1"));
    fake_.Script("ret FpEnterStopS3 -15\n");
    // The library's error is handed up unchanged, unlike a failing stop in ServiceSessionClose.
    EXPECT_EQ(ServiceEnterStopS3(0), -15);
    EXPECT_TRUE(fake_.Called("FpEnterStopS3 kind=0"));
    EXPECT_TRUE(log_.Has("ERROR", "libwqfp enter stop S3 fail! result = -15."));
}

TEST_F(ServiceTest, TimedIdentificationRefusesBadNames)
{
    OpenSession();
    std::string name(261, 'n');
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ServiceIdentifyFpWithTimeout(name.c_str(), 261), -1);
    EXPECT_EQ(ServiceIdentifyFpWithTimeout(nullptr, 0), -1);
    // Both refusals together take less than 200 ms, so neither enters the ten-second wait.
    EXPECT_LT(ElapsedMs(start), 200);
    EXPECT_TRUE(log_.Has("ERROR", "userName is NULL or username is too long! userNameLen = 261\n"));
    EXPECT_EQ(g_fingerprintIdentifyResult, -1);
    EXPECT_EQ(fake_.Count("FpAsync"), 0);
}

TEST_F(ServiceTest, TimedIdentificationReturnsAMatchInTime)
{
    OpenSession();
    fake_.Add("identify delay=300 result=2 index=0 account=dave");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ServiceIdentifyFpWithTimeout("dave", 4), 0);
    long elapsed = ElapsedMs(start);
    // The answer is due after 300 ms, and 280 leaves some room for timer tolerance. The upper
    // bound shows that the call returns on the result and does not sit out the ten seconds.
    EXPECT_GE(elapsed, 280);
    EXPECT_LT(elapsed, 2000);
    EXPECT_TRUE(log_.Has("INFO1",
                         "ServiceIdentifyFpWithTimeout  g_fingerprintIdentifyResult = 0  timeoutResult = 0 \n"));
    EXPECT_TRUE(fake_.Called("FpAsyncIdentifyFingerWithoutTmpls account=dave"));
    // The cancel is also issued once after a match, not only after a time-out.
    EXPECT_EQ(fake_.Count("FpScanCancel"), 1);
}

TEST_F(ServiceTest, TimedIdentificationGivesUpAfterTenSeconds)
{
    OpenSession();
    // The finger would come after 15 s.
    fake_.Add("identify delay=15000 result=2 index=0 account=erin");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ServiceIdentifyFpWithTimeout("erin", 4), -1);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 9900);
    EXPECT_LT(elapsed, 11500);
    EXPECT_TRUE(log_.Has("INFO1",
                         "ServiceIdentifyFpWithTimeout  g_fingerprintIdentifyResult = -1  timeoutResult = -1 \n"));
    // The pending capture was cancelled after the identify thread had gone.
    EXPECT_TRUE(fake_.Called("FpScanCancel suppressed=1"));

    // A later identification waits for its own result.
    fake_.Add("identify delay=50 result=101");
    start = Clock::now();
    // The queued 101 has to come back as 100, and not before its 50 ms delay is nearly over. A
    // result left from the abandoned capture would show up as an early return or a different
    // value.
    EXPECT_EQ(HalFpIdentifyWithoutTmpls("erin", 4), 100);
    EXPECT_GE(ElapsedMs(start), 40);
}

}  // namespace
