// USB discovery of the sensor bridge with the real libusb against a umockdev
// testbed, and the session open through discovery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sensor_test.h"
#include "fp_driver.h"
#include "hal_log.h"
#include "usb_testbed.h"

namespace {

using fakesensor::ElapsedMs;
using fakesensor::FakeSensor;
using fakesensor::ServiceLog;
using Clock = std::chrono::steady_clock;

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FAKESENSOR_REQUIRE_ISOLATION();
        ASSERT_TRUE(usbtb::InMockEnvironment());
        ServiceLog::WriteFullConfig();
        HalLogInit();
        FakeSensor::Instance().Script("");
        FakeSensor::Instance().ClearCalls();
        unlink("/var/uos/os-license");
        fakesensor::WriteFile("/etc/lsb-release", "DISTRIB_ID=Test\n");
        log_.Mark();
    }

    ServiceLog log_;
};

// Runs before any sensor was ever found in this process (tests run in
// order of definition): the table is not in force yet. The bus was read
// fine and holds no bridge: the five attempts do not wait for one (each
// pause used to add 200 ms, a second per discovery, which SearchDevice,
// ClearPovImage and sleep entry paid whenever no sensor was attached).
TEST_F(DiscoveryTest, NoSensorCostsFiveAttemptsWithoutWaitingAndLeavesNoTable)
{
    usbtb::UsbTestbed testbed;
    testbed.AddDevice(0, false, 0x1d6b, 0x0002);  // some other device
    Clock::time_point start = Clock::now();
    EXPECT_EQ(CommonIsSupportFingerprint(), -1);
    long elapsed = ElapsedMs(start);
    EXPECT_LT(elapsed, 600);
    EXPECT_EQ(g_pDeviceOps, nullptr);
    EXPECT_EQ(GetPellartDeviceNumber(), 0);
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(log_.Count("ERROR", "USB device not ready! wait... " + std::to_string(attempt) + ".\n"), 1);
    }
    EXPECT_EQ(log_.Count("ERROR", "Can not find fingerprint device!\n"), 5);
    EXPECT_EQ(log_.Count("INFO2", "all fp device number = 0\n"), 5);
    EXPECT_EQ(log_.Count("ERROR", "Fp driver init failed!\n"), 1);
    // The failure line comes after the last pause line.
    EXPECT_GT(log_.IndexOf("ERROR", "Fp driver init failed!\n"), log_.IndexOf("ERROR", "USB device not ready! wait... 4.\n"));

    // Opening without a sensor fails after the same attempts.
    log_.Mark();
    EXPECT_EQ(CommonDriverInit(), -1);
    EXPECT_EQ(log_.Count("ERROR", "Fp driver init failed!\n"), 2);
    log_.Mark();
    EXPECT_EQ(CommonDriverS3Init(), -1);
    EXPECT_EQ(log_.Count("ERROR", "s3 Fp driver init failed!\n"), 1);
    EXPECT_EQ(FakeSensor::Instance().Count("Fp"), 0);

    log_.Mark();
    EXPECT_EQ(CommonSearchFingerprint(), -1);
    EXPECT_EQ(log_.Count("ERROR", " Don't support fingerprint device \n"), 1);
}

TEST_F(DiscoveryTest, CountsBridgesAndSelectsTheDriverOnce)
{
    struct Case {
        int bridges;
        int others;
    };
    const Case cases[] = {{1, 0}, {2, 0}, {1, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bridges) + " bridges, " + std::to_string(c.others) + " others");
        usbtb::UsbTestbed testbed;
        for (int i = 0; i < c.others; ++i) {
            testbed.AddDevice(0, false, 0x046d, 0xc077);
        }
        for (int i = 0; i < c.bridges; ++i) {
            testbed.AddDevice();
        }
        FpDevSetFPDevPIDVID(0, 0);
        SetPellartDeviceNumber(-1);
        log_.Mark();
        EXPECT_EQ(CommonIsSupportFingerprint(), 0);
        EXPECT_EQ(g_pDeviceOps, &g_pellartDeviceOps);
        EXPECT_EQ(GetPellartDeviceNumber(), c.bridges);
        EXPECT_EQ(g_fPDevCurrVendorID, 0x27C6u);
        EXPECT_EQ(g_fPDevCurrProductID, 0x5111u);
        EXPECT_EQ(log_.Count("INFO2", "all fp device number = " + std::to_string(c.bridges) + "\n"), 1);
        EXPECT_EQ(log_.Count("INFO1", "fingerprint usb device load success!\n"), 1);
        // Found in the first attempt, without a pause.
        EXPECT_EQ(log_.Count("ERROR", "USB device not ready! wait... 0.\n"), 0);
    }
}

TEST_F(DiscoveryTest, UnpluggedSensorFailsAlthoughTheTableStaysInForce)
{
    {
        usbtb::UsbTestbed testbed;
        testbed.AddDevice();
        ASSERT_EQ(CommonIsSupportFingerprint(), 0);
    }
    usbtb::UsbTestbed empty;
    log_.Mark();
    EXPECT_EQ(CommonIsSupportFingerprint(), -1);
    EXPECT_EQ(g_pDeviceOps, &g_pellartDeviceOps);
    EXPECT_EQ(GetPellartDeviceNumber(), 0);
    EXPECT_EQ(log_.Count("ERROR", "Can not find fingerprint device!\n"), 5);
}

TEST_F(DiscoveryTest, OpenFindsTheSensorAndStartsTheLibrary)
{
    usbtb::UsbTestbed testbed;
    testbed.AddDevice();
    EXPECT_EQ(CommonDriverInit(), 0);
    FakeSensor &fake = FakeSensor::Instance();
    EXPECT_TRUE(fake.Called("FpInit root=/var/lib/biometric-auth/driver/jvrfp/"));
    EXPECT_EQ(fake.Count("FpStartSession"), 1);
    EXPECT_EQ(fake.Count("FpGetVersion"), 1);

    // A failing start is handed up with its own message.
    fake.Script("ret FpStartSession -10\n");
    log_.Mark();
    EXPECT_EQ(CommonDriverInit(), -10);
    EXPECT_EQ(log_.Count("ERROR", "Fp driver OpenDev failed! result = -10\n"), 1);

    fake.Script("ret FpS3StartSession -6\n");
    log_.Mark();
    EXPECT_EQ(CommonDriverS3Init(), -6);
    EXPECT_EQ(log_.Count("ERROR", "s3 Fp driver OpenS3Dev failed! result = -6\n"), 1);
    fake.Script("");
    EXPECT_EQ(CommonDriverS3Init(), 0);
}

}  // namespace
