// Sleep entry and resume, device start-up and USB hot plug, run in this
// process against a scripted device driver and a umockdev testbed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "daemon_dbus.h"
#include "daemon_session.h"
#include "fp_driver.h"
#include "session_fixture.h"

using sesstest::EnrollStep;
using sesstest::FakeDevice;
using sesstest::kBlock;
using sesstest::SessionHarness;
using Strings = std::vector<std::string>;

namespace {

const std::string kPath = std::string(sesstest::kTemplateRoot) + "/alice/f.dat";

class SleepAndPlug : public sesstest::IsolatedSessionTest {
 protected:
  // Gives calls.size() for a missing call. In a chain of less-than checks a missing call then
  // fails as the left side, since the size is not below any index.
  static size_t IndexOf(const Strings& calls, const std::string& call) {
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
  }
  // SleepStatusHandle takes no arguments, so the kind and direction must be stored before it runs.
  // It is called directly on the test's thread.
  void Announce(int kind, bool goingDown) {
    DaemonStoreInt(&g_sleepKind, kind);
    DaemonStoreBool(&g_sleepStatus, goingDown ? TRUE : FALSE);
    SleepStatusHandle();
  }
};

// A delay lock stand-in: the daemon holds the write end of a pipe.
struct FakeLock {
  int fds[2] = {-1, -1};
  FakeLock() {
    if (pipe2(fds, O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    // The write end now belongs to the daemon side, which releases the lock by closing it. The
    // destructor therefore closes only the read end.
    DaemonStoreInt(&g_fd, fds[1]);
  }
  ~FakeLock() { close(fds[0]); }
  // Nothing is written to the pipe, so read gives 0 only at end of file, once the write end is
  // closed. While it is open the non-blocking read fails with -1.
  bool Released() {
    char c;
    return read(fds[0], &c, 1) == 0;
  }
};

TEST_F(SleepAndPlug, SleepDuringEnrolmentStopsEverythingBeforeReleasingTheLock) {
  for (int kind : {1, 0}) {  // PrepareForSleep, PrepareForShutdown
    SCOPED_TRACE(kind);
    SessionHarness h;
    FakeLock lock;
    // Has to follow the harness, whose constructor resets probeFd to -1.
    fake().probeFd = lock.fds[0];
    // The first step reports result 3 at progress 30 and the second blocks, which leaves the
    // enrolment hanging in a scan when sleep is announced. The scripted identification result
    // keeps an identification among all from blocking in its place.
    fake().enrollSteps = {{3, 30}, {kBlock, 0}};
    fake().identifyAll = {1};
    uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kPath, "alice"});
    // Without this wait the sleep could be announced before the worker reaches the scan, and the
    // stop path would not be exercised.
    ASSERT_TRUE(fake().WaitBlocked());
    ASSERT_TRUE(h.client().WaitSignals(2));

    Announce(kind, true);
    EXPECT_EQ(h.client().WaitReply(serial), 0);
    // Gives late or surplus signals time to arrive, since the comparison below is exact.
    h.client().Pump(50);
    // The last signal keeps progress 30 although the woken fake step wrote 0 to its progress
    // output.
    EXPECT_EQ(h.client().Signals(), (Strings{"EnrollStatus(3,3)", "EnrollStatus(30,3)", "EnrollStatus(30,2)"}));
    Strings calls = fake().Calls();
    const std::string stop = "EnterStopS3(" + std::to_string(kind) + ")";
    EXPECT_LT(IndexOf(calls, stop), IndexOf(calls, "StopScan"));
    EXPECT_LT(IndexOf(calls, "StopScan"), IndexOf(calls, "CallbackClose"));
    EXPECT_LT(IndexOf(calls, "CallbackClose"), IndexOf(calls, "CloseS3Dev"));
    // The value 1 was taken inside CloseS3Dev, so the write end was still open then. Together with
    // the end of file seen next, this proves the order: sensor first, lock second.
    EXPECT_EQ(fake().lockFdAtS3Close, 1) << "the lock went before the sensor was stopped";
    EXPECT_TRUE(lock.Released());
    EXPECT_EQ(DaemonLoadInt(&g_fd), -1);
    EXPECT_EQ(g_sessionStatus.load(), SESSION_CLOSED);
    EXPECT_EQ(DaemonLoadInt(&g_sleepFlag), 1);
    EXPECT_EQ(DaemonLoadInt(&g_s3Status), 0);

    // While asleep an identification is refused at once.
    uint32_t id = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {"alice"});
    // The refusal is delivered as a normal reply of -1, not as a D-Bus error, which WaitReply
    // would show as INT32_MIN.
    EXPECT_EQ(h.client().WaitReply(id), -1);
    ASSERT_TRUE(h.WaitWorkerIdle());

    // Back: the S3 session restarts and clients hear of the resume once.
    h.client().ClearSignals();
    Announce(kind, false);
    Announce(kind, false);
    h.client().Pump(50);
    // The second resume announcement must add neither a signal here nor another OpenS3Dev below.
    EXPECT_EQ(h.client().Signals(), Strings{"IdentifyStatus(110)"});
    EXPECT_EQ(fake().Count("OpenS3Dev"), 1);
    EXPECT_EQ(g_sessionStatus.load(), SESSION_OPEN);
    EXPECT_EQ(DaemonLoadInt(&g_sleepFlag), 0);
    EXPECT_EQ(DaemonLoadInt(&g_s3Status), 1);
  }
}

TEST_F(SleepAndPlug, SleepWithoutSessionOpensItToStopTheSensor) {
  SessionHarness h;
  FakeLock lock;
  Announce(1, true);
  Strings calls = fake().Calls();
  // An assertion rather than an expectation, because the lines below index into the list.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "OpenDev");
  EXPECT_EQ(calls[1], "EnterStopS3(1)");
  EXPECT_EQ(fake().Count("CloseS3Dev"), 1);
  EXPECT_EQ(fake().Count("CallbackClose"), 0);  // no worker to stop
  EXPECT_TRUE(lock.Released());
  // Resumes before leaving, because the harness resets g_sleepFlag but not g_s3Status, which the
  // sleep has changed for later tests in this process.
  Announce(1, false);
}

TEST_F(SleepAndPlug, ResumeAnnouncedAsNoAccountAfterIdentifyAmongAll) {
  SessionHarness h;
  // A scripted 0 counts as a match, so the fake hands out matchName and the first signal carries
  // carol.
  fake().identifyAll = {0};
  fake().matchName = "carol";
  uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutAccountInfo, "IdentifyWithMultipleUser");
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  ASSERT_TRUE(h.WaitWorkerIdle());
  // No sleep was entered here, so the suspended state is set by hand to make the handler treat the
  // call as a resume.
  DaemonStoreInt(&g_s3Status, 0);
  DaemonStoreBool(&g_sleepStatus, FALSE);
  SleepStatusHandle();  // resume while the session status is 2
  h.client().Pump(50);
  // The resume signal repeats the account of the finished identification, in place of the
  // IdentifyStatus(110) seen after an enrolment.
  EXPECT_EQ(h.client().Signals(), (Strings{"IdentifyNoAccount(0,\"carol\")", "IdentifyNoAccount(110,\"carol\")"}));
}

// ---------------------------------------------------------------------------
// Start-up and hot plug.

TEST_F(SleepAndPlug, StartupAnnouncesPresence) {
  // In both cases the opposite state is announced first, so clients see a change whichever state
  // they held: false then true with a sensor, true then false without.
  for (int devices : {1, 0}) {
    SCOPED_TRACE(devices);
    SessionHarness h(devices);
    InitFPDevice(nullptr);
    h.client().Pump(50);
    if (devices == 1) {
      EXPECT_EQ(h.client().Signals(), (Strings{"DeviceStatus(false)", "DeviceStatus(true)"}));
      EXPECT_EQ(fake().Calls(), (Strings{"OpenDev", "UsbSuspend"}));
      EXPECT_EQ(g_sessionStatus.load(), SESSION_OPEN);
    } else {
      EXPECT_EQ(h.client().Signals(), (Strings{"DeviceStatus(true)", "DeviceStatus(false)"}));
      EXPECT_EQ(g_sessionStatus.load(), SESSION_CLOSED);
    }
  }
}

// The device as libusb sees it, for an arrival event.
struct UsbDevice {
  libusb_context* ctx = nullptr;
  libusb_device** list = nullptr;
  libusb_device* dev = nullptr;
  UsbDevice() {
    if (libusb_init(&ctx) != 0) return;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      // With several matching bridges the last one in the list wins.
      if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == FP_USB_VENDOR_ID) dev = list[i];
    }
  }
  ~UsbDevice() {
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (ctx != nullptr) libusb_exit(ctx);
  }
};

TEST_F(SleepAndPlug, UnplugDuringEnrolmentEndsItAndClosesTheSession) {
  // Starts with no device so that AddDevice can return the description needed to unplug it later.
  SessionHarness h(0);
  usbtb::UsbDeviceInfo dev = h.testbed().AddDevice();
  fake().enrollSteps = {{3, 30}, {kBlock, 0}};
  fake().identifyAll = {1};
  uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kPath, "alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  ASSERT_TRUE(h.client().WaitSignals(2));

  // The device must be gone from the testbed before the callback runs, since the event itself
  // passes no device.
  sesstest::Unplug(h.testbed(), dev);
  HotPlugCb(nullptr, nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, nullptr);
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  ASSERT_TRUE(h.WaitWorkerIdle());
  h.client().Pump(50);
  // The departure is announced before the enrolment reports its end.
  EXPECT_EQ(h.client().Signals(), (Strings{"EnrollStatus(3,3)", "EnrollStatus(30,3)", "DeviceStatus(false)",
                                           "EnrollStatus(30,2)"}));
  EXPECT_EQ(fake().Count("CloseDev"), 1);
  EXPECT_EQ(g_sessionStatus.load(), SESSION_CLOSED);
  EXPECT_EQ(gThreadStatus.load(), WORKER_IDLE);

  // Plugged in again: a new session and the announcement.
  h.client().ClearSignals();
  h.testbed().AddDevice(dev.devnum);
  // Built after the device is added back, because the list is taken once in the constructor.
  UsbDevice usb;
  ASSERT_NE(usb.dev, nullptr);
  HotPlugCb(nullptr, usb.dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, nullptr);
  h.client().Pump(50);
  EXPECT_EQ(h.client().Signals(), Strings{"DeviceStatus(true)"});
  // One open came from the enrolment's session and the second from the arrival.
  EXPECT_EQ(fake().Count("OpenDev"), 2);
  EXPECT_EQ(g_sessionStatus.load(), SESSION_OPEN);
}

TEST_F(SleepAndPlug, ArrivalDuringIdentificationWakesUsbAtOnce) {
  SessionHarness h;
  UsbDevice usb;
  ASSERT_NE(usb.dev, nullptr);
  std::atomic_ref<int>(g_FlagWhetherInenticy).store(0);  // an identification is running
  HotPlugCb(nullptr, usb.dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, nullptr);
  // Put back by hand, since the harness does not reset this global and later tests would otherwise
  // see an identification in progress.
  std::atomic_ref<int>(g_FlagWhetherInenticy).store(-1);
  // A start-up with a sensor gives only OpenDev and UsbSuspend; the running identification adds
  // UsbResume.
  EXPECT_EQ(fake().Calls(), (Strings{"OpenDev", "UsbSuspend", "UsbResume"}));
  h.client().Pump(50);
  EXPECT_EQ(h.client().Signals(), Strings{"DeviceStatus(true)"});
}

TEST_F(SleepAndPlug, SecondBridgeComingAndGoingChangesNothing) {
  SessionHarness h(1);
  usbtb::UsbDeviceInfo second = h.testbed().AddDevice();
  UsbDevice usb;
  ASSERT_NE(usb.dev, nullptr);
  HotPlugCb(nullptr, usb.dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, nullptr);
  // One bridge is still present when the departure event is delivered, so no DeviceStatus(false)
  // may follow.
  h.testbed().RemoveDevice(second);
  HotPlugCb(nullptr, nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, nullptr);
  h.client().Pump(50);
  EXPECT_TRUE(h.client().Signals().empty());
  // The harness starts with the session closed, so this also shows that the second arrival opened
  // none.
  EXPECT_TRUE(fake().Calls().empty());
}

}  // namespace
