// The simulated bridge against plain libusb calls: what the product's USB
// layer relies on (bulk writes reach the model, reads return what the model
// queued, time-outs, stalls, I/O errors and departure look as on hardware).
#include <gtest/gtest.h>
#include <libusb.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "usb_sim.h"

namespace {

using usbsim::Bytes;
using usbsim::ScriptedModel;

// Gives each test its own testbed, simulator and libusb context, with interface 0 already claimed.
// The model is shared with the simulator, so a test can queue data or errors while the simulator
// serves libusb.
class UsbSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<ScriptedModel>(ScriptedModel::Mode::Echo);
    sim_ = std::make_unique<usbsim::UsbSim>(testbed_, model_);
    ASSERT_EQ(libusb_init(&ctx_), 0);
    handle_ = libusb_open_device_with_vid_pid(ctx_, usbtb::kVendorId, usbtb::kProductId);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  }
  // gtest also runs this after a failed ASSERT in SetUp, hence the null checks. The handle closes
  // before its context, and the simulator goes last so that it still answers the release and
  // close.
  void TearDown() override {
    if (handle_ != nullptr) {
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    if (ctx_ != nullptr) libusb_exit(ctx_);
    sim_.reset();
  }
  int Write(const Bytes& b, int* moved) {
    return libusb_bulk_transfer(handle_, 0x01, const_cast<uint8_t*>(b.data()), static_cast<int>(b.size()), moved,
                                1000);
  }
  // Trims out to the bytes that arrived, so it is empty when a transfer fails before any data.
  // libusb takes a timeoutMs of 0 as no limit.
  int Read(Bytes* out, unsigned timeoutMs, size_t size = 32768) {
    out->assign(size, 0);
    int got = 0;
    int r = libusb_bulk_transfer(handle_, 0x81, out->data(), static_cast<int>(size), &got, timeoutMs);
    out->resize(static_cast<size_t>(got));
    return r;
  }

  // Declared before sim_, which is built on it: members are destroyed in reverse order, so the
  // testbed outlives the simulator.
  usbtb::UsbTestbed testbed_;
  std::shared_ptr<ScriptedModel> model_;
  std::unique_ptr<usbsim::UsbSim> sim_;
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

TEST_F(UsbSimTest, WriteReachesModelAndEchoComesBack) {
  Bytes packet(64);
  // The last byte is 63 * 3 = 189, so nothing wraps at 256 and all 64 values differ; a shifted or
  // reordered echo would show.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 3);
  int moved = 0;
  ASSERT_EQ(Write(packet, &moved), 0);
  EXPECT_EQ(moved, 64);
  ASSERT_EQ(model_->Written().size(), 1u);
  EXPECT_EQ(model_->Written()[0], packet);
  Bytes in;
  ASSERT_EQ(Read(&in, 1000), 0);
  EXPECT_EQ(in, packet);
  EXPECT_EQ(sim_->ClaimedInterfaces(), 1u);
}

TEST_F(UsbSimTest, ReadWaitsForDataPushedLater) {
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    model_->PushIn(Bytes{1, 2, 3});
  });
  Bytes in;
  EXPECT_EQ(Read(&in, 0), 0);  // no time-out
  EXPECT_EQ(in, (Bytes{1, 2, 3}));
  late.join();
  // The waiting host polls, but not in a tight loop.
  EXPECT_LT(sim_->Stats().emptyReaps.load(), 400u);
}

TEST_F(UsbSimTest, SilentDeviceTimesOutAndTheUrbIsDiscarded) {
  Bytes in;
  // At the time-out libusb cancels the transfer, which discards its URB; the two checks below see
  // that from the simulator's side.
  EXPECT_EQ(Read(&in, 30), LIBUSB_ERROR_TIMEOUT);
  EXPECT_FALSE(sim_->InUrbPending());
  EXPECT_GE(sim_->Stats().discarded.load(), 1u);
  // Data that comes later goes to the next read, not to the dropped one.
  model_->PushIn(Bytes{9});
  EXPECT_EQ(Read(&in, 1000), 0);
  EXPECT_EQ(in, Bytes{9});
}

TEST_F(UsbSimTest, TransferErrorsMapToLibusbCodes) {
  Bytes in;
  // The error is queued first and the next read meets it: -EPROTO becomes an I/O error, -EPIPE a
  // stall.
  model_->PushInError(-EPROTO);
  EXPECT_EQ(Read(&in, 1000), LIBUSB_ERROR_IO);
  model_->PushInError(-EPIPE);
  EXPECT_EQ(Read(&in, 1000), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(handle_, 0x81), 0);
  EXPECT_EQ(sim_->Stats().clearHalts.load(), 1u);
  model_->SetMode(ScriptedModel::Mode::StallOut);
  int moved = 0;
  // Parentheses matter here: eight bytes of value 1, where braces would give the two bytes 8 and
  // 1.
  EXPECT_EQ(Write(Bytes(8, 1), &moved), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_reset_device(handle_), 0);
  EXPECT_EQ(sim_->Stats().resets.load(), 1u);
}

TEST_F(UsbSimTest, ScriptedRepliesAndLargeReads) {
  model_->SetMode(ScriptedModel::Mode::Scripted);
  // 40 * 1024 = 40960 bytes, more than Read's 32768, so the last 8192 are left for a further read.
  Bytes big(40 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  model_->AddReply({Bytes{0xA0, 1}, big});
  int moved = 0;
  ASSERT_EQ(Write(Bytes{0x10}, &moved), 0);
  Bytes in;
  ASSERT_EQ(Read(&in, 1000), 0);
  // The two queued replies stay separate: this read ends after two bytes, although its buffer has
  // room for more.
  EXPECT_EQ(in, (Bytes{0xA0, 1}));
  // A read bigger than the host's buffer continues in the next read.
  ASSERT_EQ(Read(&in, 1000), 0);
  ASSERT_EQ(in.size(), 32768u);
  Bytes rest;
  ASSERT_EQ(Read(&rest, 1000), 0);
  in.insert(in.end(), rest.begin(), rest.end());
  EXPECT_EQ(in, big);
}

TEST_F(UsbSimTest, DepartureFailsPendingReadAndLaterWrites) {
  std::thread gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim_->Unplug();
  });
  Bytes in;
  EXPECT_EQ(Read(&in, 0), LIBUSB_ERROR_NO_DEVICE);
  gone.join();
  int moved = 0;
  EXPECT_EQ(Write(Bytes{1}, &moved), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(handle_);
  // Cleared at once so that TearDown cannot close the old handle again if the test stops before
  // the reopen.
  handle_ = nullptr;
  sim_->Replug();
  handle_ = libusb_open_device_with_vid_pid(ctx_, usbtb::kVendorId, usbtb::kProductId);
  ASSERT_NE(handle_, nullptr);
  // The claim went with the old handle, so the new one needs its own.
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  ASSERT_EQ(Write(Bytes{7, 7}, &moved), 0);
  ASSERT_EQ(Read(&in, 1000), 0);
  EXPECT_EQ(in, (Bytes{7, 7}));
}

TEST(UsbSimRaw, BlockingAndNonBlockingReapOnTheDeviceNode) {
  // usbdevfs used directly: a submitted IN URB is reaped when the model has
  // data (blocking reap), a non-blocking reap with nothing done says EAGAIN.
  usbtb::UsbTestbed testbed;
  auto model = std::make_shared<ScriptedModel>(ScriptedModel::Mode::Silent);
  usbsim::UsbSim sim(testbed, model);
  int fd = open(sim.Device().devNode.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned int iface = 0;
  ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &iface), 0);
  uint8_t buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  usbdevfs_urb urb{};
  urb.type = USBDEVFS_URB_TYPE_BULK;
  urb.endpoint = 0x81;
  urb.buffer = buffer;
  urb.buffer_length = sizeof buffer;
  ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
  void* reaped = nullptr;
  // Nothing has been pushed yet, so the URB is still pending; the late thread starts only after
  // this check.
  EXPECT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
  EXPECT_EQ(errno, EAGAIN);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    model->PushIn(Bytes{4, 5, 6});
  });
  ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURB, &reaped), 0);
  late.join();
  EXPECT_EQ(reaped, &urb);
  EXPECT_EQ(urb.status, 0);
  EXPECT_EQ(urb.actual_length, 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{4, 5, 6}));
  // A discarded URB is reaped with ENOENT.
  ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
  ASSERT_EQ(ioctl(fd, USBDEVFS_DISCARDURB, &urb), 0);
  // Discarding does not hand the URB back; it still has to be reaped before its memory can be
  // reused.
  ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURB, &reaped), 0);
  EXPECT_EQ(urb.status, -ENOENT);
  EXPECT_EQ(ioctl(fd, USBDEVFS_DISCARDURB, &urb), -1);  // no longer pending
  EXPECT_EQ(errno, EINVAL);
  close(fd);
}

}  // namespace
