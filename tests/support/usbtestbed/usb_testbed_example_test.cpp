// The testbed shows 0, 1 or 2 bridges to libusb, and hot-plug listeners see
// a device arrive and leave.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <thread>

#include "usb_testbed.h"

namespace {

// Opens a fresh context on each call, so it counts what the testbed shows at that moment. Returns
// -1 when libusb cannot start, which no caller can mistake for zero bridges.
int CountBridges() {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return -1;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  int found = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == usbtb::kVendorId &&
        desc.idProduct == usbtb::kProductId)
      ++found;
  }
  // The 1 also drops the reference held on each listed device.
  if (n >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return found;
}

TEST(UsbTestbed, RunsUnderPreload) { EXPECT_TRUE(usbtb::InMockEnvironment()); }

TEST(UsbTestbed, ListsZeroOneOrTwoBridges) {
  for (int want = 0; want <= 2; ++want) {
    // A new testbed per round keeps bridges from adding up: the third round has exactly two, at
    // device numbers 2 and 3.
    usbtb::UsbTestbed tb;
    for (int i = 0; i < want; ++i) tb.AddDevice();
    EXPECT_EQ(CountBridges(), want) << want << " devices";
  }
}

TEST(UsbTestbed, BridgeDescriptorsAreReadable) {
  usbtb::UsbTestbed tb;
  tb.AddDevice();
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  // One entry in all means that the host's real devices are hidden, so list[0] is the bridge.
  ASSERT_EQ(n, 1);
  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &cfg), 0);
  ASSERT_EQ(cfg->bNumInterfaces, 2);
  const auto& alt = cfg->interface[0].altsetting[0];
  ASSERT_EQ(alt.bNumEndpoints, 2);
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x01);
  // Two little-endian bytes in the descriptor, 0x40 0x00, give 64.
  EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, 64);
  EXPECT_EQ(libusb_get_bus_number(list[0]), 1);
  EXPECT_EQ(libusb_get_device_address(list[0]), 2);
  libusb_free_config_descriptor(cfg);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}

// Plain ints are enough, because libusb calls OnHotplug from the event handling that pump runs on
// the test's own thread.
struct HotplugSeen {
  int arrived = 0;
  int left = 0;
};

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event event, void* data) {
  auto* seen = static_cast<HotplugSeen*>(data);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) ++seen->arrived;
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) ++seen->left;
  // Returning 0 keeps the callback registered; 1 would remove it after the first event.
  return 0;
}

TEST(UsbTestbed, RuntimeArrivalAndDepartureReachHotplug) {
  usbtb::UsbTestbed tb;
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  ASSERT_NE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
  HotplugSeen seen;
  libusb_hotplug_callback_handle h;
  ASSERT_EQ(libusb_hotplug_register_callback(
                ctx,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_NO_FLAGS, usbtb::kVendorId, usbtb::kProductId, LIBUSB_HOTPLUG_MATCH_ANY,
                OnHotplug, &seen, &h),
            0);
  // Handles events in slices of up to 50 ms until done holds or 5 seconds pass. It reports nothing
  // itself, so the EXPECT after each call tells a time-out.
  auto pump = [&](auto done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) {
      timeval tv{0, 50000};
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
  };
  auto dev = tb.AddDevice();
  pump([&] { return seen.arrived == 1; });
  EXPECT_EQ(seen.arrived, 1);
  tb.RemoveDevice(dev);
  pump([&] { return seen.left == 1; });
  EXPECT_EQ(seen.left, 1);
  // Reuses device number 2, so the bridge returns at the same path and must count as a new
  // arrival.
  tb.AddDevice(dev.devnum);
  pump([&] { return seen.arrived == 2; });
  EXPECT_EQ(seen.arrived, 2);
  libusb_hotplug_deregister_callback(ctx, h);
  libusb_exit(ctx);
}

}  // namespace
