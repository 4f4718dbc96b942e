// The hot-plug watcher thread with real libusb hot-plug events from a
// umockdev testbed. The watcher never ends, so this program holds one test.
#include <gtest/gtest.h>
#include <pthread.h>

#include "daemon_dbus.h"
#include "daemon_session.h"
#include "session_fixture.h"

using sesstest::FakeDevice;
using sesstest::SessionHarness;
using Strings = std::vector<std::string>;

namespace {

TEST(HotPlugWatch, ArrivalAndDepartureOfTheSensor) {
  ASSERT_EQ(getenv("FP_ISOLATED") ? std::string(getenv("FP_ISOLATED")) : "", "1");
  sesstest::WriteTemplateRootMarker();
  SessionHarness h(0);
  EXPECT_EQ(IsDevicePlug(nullptr), nullptr);  // no connection: nothing to watch

  // Devices present when the watch starts produce no arrival.
  usbtb::UsbDeviceInfo dev = h.testbed().AddDevice();
  pthread_t watcher;
  ASSERT_EQ(pthread_create(&watcher, nullptr, IsDevicePlug, h.daemonConn()), 0);
  pthread_detach(watcher);
  h.client().Pump(1500);
  EXPECT_TRUE(h.client().Signals().empty());
  sesstest::Unplug(h.testbed(), dev);
  ASSERT_TRUE(h.client().WaitSignals(1, 8000));
  EXPECT_EQ(h.client().Signals(), Strings{"DeviceStatus(false)"});

  h.testbed().AddDevice(dev.devnum, true);
  ASSERT_TRUE(h.client().WaitSignals(2, 8000));
  EXPECT_EQ(h.client().Signals(), (Strings{"DeviceStatus(false)", "DeviceStatus(true)"}));
  EXPECT_EQ(FakeDevice::Get().Count("OpenDev"), 1);
  EXPECT_EQ(g_sessionStatus.load(), SESSION_OPEN);

  sesstest::Unplug(h.testbed(), dev);
  ASSERT_TRUE(h.client().WaitSignals(3, 8000));
  EXPECT_EQ(h.client().Signals().back(), "DeviceStatus(false)");
  EXPECT_EQ(FakeDevice::Get().Count("CloseDev"), 1);
  // The watcher keeps running; the process ends with it, leaving neither
  // the private bus nor the testbed behind.
  bool failed = ::testing::Test::HasFailure();
  h.Abandon();
  _exit(failed ? 1 : 0);
}

}  // namespace
