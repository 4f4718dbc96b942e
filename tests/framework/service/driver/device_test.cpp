// The device driver over the scripted sensor library: session open with the
// template root chosen by the operating system's marker files, close, sleep
// and USB operations, and template management.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "sensor_test.h"
#include "fp_driver.h"
#include "hal_log.h"

namespace {

using fakesensor::FakeSensor;
using fakesensor::ServiceLog;

// Runs the FpDev* functions against a scripted fake of the sensor library and judges each run by
// up to three traces: the returned code, the library calls the fake recorded, and the log lines
// written since the last mark. The fixture starts a test with no scripted failure and only the LSB
// marker present. A test that runs a function twice scripts a failure in between, and moves the
// log mark or clears the call record so that the first run cannot satisfy the checks on the
// second.
constexpr const char *kUosMarker = "/var/uos/os-license";
constexpr const char *kLsbMarker = "/etc/lsb-release";

// Makes the marker present or absent whatever the earlier state was. The results of the system
// calls are ignored because an existing folder or an already missing file is an acceptable
// starting point.
void SetMarker(const char *path, bool present)
{
    if (present) {
        std::string dir(path);
        // Cuts the path at its last slash, so "/var/uos/os-license" gives "/var/uos". mkdir
        // creates only that last folder; its parent has to exist.
        mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
        fakesensor::WriteFile(path, "marker\n");
    } else {
        unlink(path);
    }
}

class DeviceTest : public fakesensor::SensorTest {
protected:
    // The isolation check has to come first, because the later steps write to absolute system
    // paths such as /etc/lsb-release.
    void SetUp() override
    {
        FAKESENSOR_REQUIRE_ISOLATION();
        ServiceLog::WriteFullConfig();
        HalLogInit();
        ResetFake();
        // With only the LSB marker present, a plain FpDevOpen takes the biometric-auth root, so
        // tests that do not care about the root still get a successful open.
        SetMarker(kUosMarker, false);
        SetMarker(kLsbMarker, true);
        FpDevSetFPDevPIDVID(FP_PELLART_VENDOR_ID, FP_PELLART_PRODUCT_ID);
        // Marked last, so that lines logged during set-up do not count for the test.
        log_.Mark();
    }

};

// Covers the four marker combinations. The UOS marker decides whenever it is present, the LSB
// marker counts only without it, and with neither the open stops before the library.
TEST_F(DeviceTest, TemplateRootFollowsTheMarkerFiles)
{
    struct Case {
        bool uos;
        bool lsb;
        const char *root;  // nullptr: the library is not started
    };
    const Case cases[] = {
        {true, true, "/var/lib/dde-daemon/fingerprint/corvane/"},
        {true, false, "/var/lib/dde-daemon/fingerprint/corvane/"},
        {false, true, "/var/lib/biometric-auth/driver/jvrfp/"},
        {false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("uos ") + (c.uos ? "yes" : "no") + ", lsb " + (c.lsb ? "yes" : "no"));
        SetMarker(kUosMarker, c.uos);
        SetMarker(kLsbMarker, c.lsb);
        // The call list is compared as a whole below, so calls left from the previous case would
        // break the comparison.
        fake_.ClearCalls();
        log_.Mark();
        int ret = FpDevOpen();
        if (c.root != nullptr) {
            EXPECT_EQ(ret, 0);
            // Comparing the full list checks the order as well: the root is handed over at init,
            // then the session starts, then the version is read.
            EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{std::string("FpInit root=") + c.root,
                                                                "FpStartSession", "FpGetVersion"}));
            EXPECT_TRUE(log_.Has("INFO1", std::string("Current template storage path:") + c.root + "\n"));
        } else {
            // Without a root the library is not started: the open fails.
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(fake_.Count("Fp"), 0);
            EXPECT_TRUE(log_.Has("ERROR", "Currently not UOS and KOS system!\n"));
            EXPECT_TRUE(log_.Has("ERROR", "FpDevInit failed! result -1 \n"));
        }
        EXPECT_TRUE(log_.Has("INFO1", "FP call: open!\n"));
        EXPECT_TRUE(log_.Has("INFO1", "start load  FP Dev so!\n"));
    }
}

TEST_F(DeviceTest, OpenReadsTheVersion)
{
    // Emptied first, so the version string found afterwards must have been written by this open.
    memset(g_fPDevVersion, 0, sizeof(g_fPDevVersion));
    EXPECT_EQ(FpDevOpen(), 0);
    EXPECT_STREQ(g_fPDevVersion, "1.1.161.42");
    EXPECT_TRUE(log_.Has("INFO1", "FPVersion: 1.1.161.42\n"));
    EXPECT_FALSE(log_.Has("INFO1", "FPVersion not found!\n"));

    // The version read is the last step of an open, so its failure leaves a running session and
    // the open still returns 0.
    fake_.Script("ret FpGetVersion -2\n");
    log_.Mark();
    EXPECT_EQ(FpDevOpen(), 0);  // a failed version read is only logged
    EXPECT_TRUE(log_.Has("INFO1", "FPVersion not found!\n"));
}

// Fails the open at its first and then at its second step. The library's own code is returned in
// both cases, and the steps after the failing one are not run.
TEST_F(DeviceTest, FailedInitOrStartIsReturned)
{
    fake_.Script("ret FpInit -11\n");
    EXPECT_EQ(FpDevOpen(), -11);
    EXPECT_TRUE(log_.Has("INFO1", "FpInit failed! result = -11!\n"));
    EXPECT_EQ(fake_.Count("FpStartSession"), 0);

    // This script takes the place of the previous one: FpInit has to succeed again for the open to
    // reach the session start.
    fake_.Script("ret FpStartSession -10\n");
    fake_.ClearCalls();
    log_.Mark();
    EXPECT_EQ(FpDevOpen(), -10);
    EXPECT_TRUE(log_.Has("INFO1", "lib FpLoadStartSessionSo failed ! result -10 \n"));
    EXPECT_TRUE(log_.Has("ERROR", "FpDevInit failed! result -10 \n"));
    // By now FpInit had succeeded, so the failed start is followed by FpExit to undo it. After a
    // failed FpInit there is no session start at all.
    EXPECT_EQ(fake_.Calls().back(), "FpExit");
    EXPECT_EQ(fake_.Count("FpGetVersion"), 0);
}

TEST_F(DeviceTest, CloseExitsTheLibraryOnlyAfterASuccessfulStop)
{
    EXPECT_EQ(FpDevClose(), 0);
    EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"FpStopSession", "FpExit"}));
    EXPECT_TRUE(log_.Has("INFO1", "FpLoadStopSessionSo finished!\n"));

    fake_.Script("ret FpStopSession -15\n");
    fake_.ClearCalls();
    log_.Mark();
    EXPECT_EQ(FpDevClose(), -15);
    // The one-element list shows that FpExit is not called while the session could not be stopped,
    // and -15 goes back to the caller.
    EXPECT_EQ(fake_.Calls(), std::vector<std::string>{"FpStopSession"});
    EXPECT_TRUE(log_.Has("ERROR", "FpLoadStopSessionSo failed result = -15!\n"));
}

// Thin operations: one entry point each, its code passed up with a message.
TEST_F(DeviceTest, ThinOperationsPassTheLibraryCodeUp)
{
    // One 32-byte index is passed to the delete call, which the library sees as a list with
    // count=1.
    const uint8_t uuid[32] = {1};
    // One operation with what it should leave behind. The row is run twice, first with the library
    // succeeding and then with the entry point scripted to return -7, which is why the failure
    // texts contain that number.
    struct Row {
        const char *name;
        std::function<int()> run;
        const char *entry;       // scenario name of the entry point
        const char *call;        // call log line
        const char *okLevel;     // message on success (nullptr: none)
        const char *okText;
        const char *failLevel;   // message on failure with -7
        const char *failText;
    };
    const Row rows[] = {
        {"S3Open", [] { return FpDevS3Open(); }, "FpS3StartSession", "FpS3StartSession", "INFO1", "FP call s3: open!\n",
         "ERROR", "FpLoadStartS3SessionSo failed! result -7 \n"},
        {"S3Close", [] { return FpDevS3Close(); }, "FpS3StopSession", "FpS3StopSession", "INFO1",
         "FpLoadStopS3SessionSo finished!\n", "ERROR", "FpLoadStopS3SessionSo failed result = -7!\n"},
        {"Store", [] { return FpDevStoreTemplate("/t/p", "alice"); }, "FpStoreTemplate",
         "FpStoreTemplate path=/t/p account=alice", nullptr, nullptr, "INFO1", "FpLoadStoreTemplateSo failed! result = -7\n"},
        {"Refresh", [] { return FpDevRefreshTemplet(); }, "FpRefreshTemplates", "FpRefreshTemplates", nullptr, nullptr,
         "INFO1", "FpLoadRefreshTemplatesSo failed! result = -7\n"},
        {"ClearPov", [] { return FpDevClearPovImg(); }, "FpClearPovImage", "FpClearPovImage", nullptr, nullptr, "INFO1",
         "FpLoadClearPovImageSo failed! result = -7\n"},
        {"EnterStopS3 sleep", [] { return FpDevEnterStopS3(1); }, "FpEnterStopS3", "FpEnterStopS3 kind=1", nullptr,
         nullptr, "INFO1", "FpLoadEnterStopS3So failed! result = -7\n"},
        {"EnterStopS3 shutdown", [] { return FpDevEnterStopS3(0); }, "FpEnterStopS3", "FpEnterStopS3 kind=0", nullptr,
         nullptr, "INFO1", "FpLoadEnterStopS3So failed! result = -7\n"},
        {"UsbSuspend", [] { return FpDevUsbSuspend(); }, "FpUsbSuspend", "FpUsbSuspend", "INFO1",
         "fp call: FpUsbSuspend :result = 0!\n", "ERROR", "FpUsbSuspend failed! result = -7\n"},
        {"UsbResume", [] { return FpDevUsbResume(); }, "FpUsbResume", "FpUsbResume", "INFO1",
         "fp call: FpUsbResume :result = 0!\n", "ERROR", "FpUsbResume failed! result = -7\n"},
        {"Delete", [uuid] { return FpDevDeleteFpTemplet(uuid); }, "FpDelTemplates", "FpDelTemplates count=1", "INFO1",
         "delete fp Templates cnt = 1\n", "INFO1", "delete fp failed! result = -7\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the -7 scripted for the previous row. The two EnterStopS3 rows share one entry
        // point, so without this the second would already fail in its success run.
        ResetFake();
        log_.Mark();
        EXPECT_EQ(row.run(), 0);
        EXPECT_EQ(fake_.Calls(), std::vector<std::string>{row.call});
        // Several operations log nothing of their own on success, so there is no text to look for.
        if (row.okText != nullptr) {
            EXPECT_TRUE(log_.Has(row.okLevel, row.okText));
        }
        EXPECT_FALSE(log_.Has(row.failLevel, row.failText));

        // For the UsbSuspend row this builds "ret FpUsbSuspend -7\n".
        fake_.Script(std::string("ret ") + row.entry + " -7\n");
        log_.Mark();
        EXPECT_EQ(row.run(), -7);
        EXPECT_TRUE(log_.Has(row.failLevel, row.failText));
    }
}

// Null arguments are refused with -1 and an error line before the library is reached.
TEST_F(DeviceTest, ArgumentErrorsCallNothing)
{
    EXPECT_EQ(FpDevStoreTemplate(nullptr, "a"), -1);
    EXPECT_EQ(FpDevStoreTemplate("/p", nullptr), -1);
    // A null path and a null account share one message, hence two lines for the two calls.
    EXPECT_EQ(log_.Count("ERROR", "[Pellart Store Template] Path or accountInfo is NULL!"), 2);
    EXPECT_EQ(FpDevDeleteFpTemplet(nullptr), -1);
    EXPECT_TRUE(log_.Has("ERROR", "[FP Device Delete Fingerprint] fpIndex is NULL!\n"));
    EXPECT_EQ(fake_.Count("Fp"), 0);
}

// Both functions answer without asking the library. The list call only checks its arguments: a
// count of 10 is accepted and 11 refused.
TEST_F(DeviceTest, TemplateListAndCountArePlaceholders)
{
    char list[16];
    const char *kListError = "[FP Device Get FpList] userKey or pFpTemp is NULL or template num is error!\n";
    EXPECT_EQ(FpDevGetFpList("key", list, 10), 0);
    EXPECT_TRUE(log_.Has("INFO1", "FP call: GetFpList!\n"));
    EXPECT_EQ(FpDevGetFpList("key", list, 11), -1);
    EXPECT_EQ(FpDevGetFpList(nullptr, list, 1), -1);
    EXPECT_EQ(FpDevGetFpList("key", nullptr, 1), -1);
    // One line for each refusal: the count of 11, the null key and the null buffer.
    EXPECT_EQ(log_.Count("ERROR", kListError), 3);

    EXPECT_EQ(FpDevGetFpNum(), 0);
    EXPECT_TRUE(log_.Has("INFO1", "FP success, fpNum = 0\n"));
    EXPECT_EQ(fake_.Count("Fp"), 0);
}

}  // namespace
