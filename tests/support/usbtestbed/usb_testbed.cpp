#include "usb_testbed.h"

#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// ThreadSanitizer cannot see the synchronisation inside these system
// libraries (GLib's futex-based mutexes, which umockdev's ioctl server
// runs on; libudev's shared random buffer), so races reported inside them
// are dropped in every program that uses the testbed. umockdev's preload
// closes descriptors behind ThreadSanitizer's back, so a descriptor number
// reused by another thread looks like a race on its creation
// (epoll_create1, eventfd), or on any descriptor the preload itself
// looks at (its fstat of a file a test thread reads). libusb (not
// instrumented) hands a finished synchronous transfer back through a flag
// it writes without a lock, so freeing the transfer looks like a race with
// its completion.
extern "C" const char* __tsan_default_suppressions() {
  return "race:epoll_create1\n"
         "race:libusb-1.0.so.0\n"
         "race:eventfd\n"
         "race:libudev.so.1\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libumockdev.so.0\n"
         "race:libumockdev-preload.so.0\n";
}

namespace usbtb {

std::vector<uint8_t> BridgeDescriptors(uint16_t vendorId, uint16_t productId) {
  std::vector<uint8_t> d = {
      // device: USB 2.0, vendor class, ep0 64 bytes, one configuration
      0x12, 0x01, 0x00, 0x02, 0xff, 0x00, 0x00, 0x40,
      static_cast<uint8_t>(vendorId & 0xff), static_cast<uint8_t>(vendorId >> 8),
      static_cast<uint8_t>(productId & 0xff), static_cast<uint8_t>(productId >> 8),
      0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
      // configuration 1: two interfaces, total 41 bytes, bus powered, 100 mA
      0x09, 0x02, 0x29, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,
      // interface 0: two bulk endpoints
      0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
      0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
      0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,
      // interface 1: no endpoints
      0x09, 0x04, 0x01, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00,
  };
  return d;
}

UsbTestbed::UsbTestbed() {
  testbed_ = umockdev_testbed_new();
  if (testbed_ == nullptr) throw std::runtime_error("umockdev_testbed_new failed");
}

UsbTestbed::~UsbTestbed() {
  if (testbed_ != nullptr) g_object_unref(testbed_);
}

std::string UsbTestbed::RootDir() const {
  gchar* dir = umockdev_testbed_get_root_dir(testbed_);
  std::string s(dir ? dir : "");
  g_free(dir);
  return s;
}

UsbDeviceInfo UsbTestbed::AddDevice(int devnum, bool announce, uint16_t vendorId, uint16_t productId) {
  if (devnum == 0) devnum = nextDevnum_;
  if (devnum >= nextDevnum_) nextDevnum_ = devnum + 1;
  UsbDeviceInfo info;
  info.busnum = 1;
  info.devnum = devnum;
  char port[16];
  std::snprintf(port, sizeof port, "1-%d", devnum - 1);
  info.sysPath = std::string("/sys/devices/pci0000:00/0000:00:14.0/usb1/") + port;
  char node[64];
  std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", info.busnum, devnum);
  info.devNode = std::string("/dev/") + node;

  std::string hex;
  for (uint8_t b : BridgeDescriptors(vendorId, productId)) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  char text[2048];
  std::snprintf(text, sizeof text,
                "P: /devices/pci0000:00/0000:00:14.0/usb1/%s\n"
                "N: %s\n"
                "E: DEVNAME=/dev/%s\n"
                "E: DEVTYPE=usb_device\n"
                "E: SUBSYSTEM=usb\n"
                "E: BUSNUM=%03d\n"
                "E: DEVNUM=%03d\n"
                "E: PRODUCT=%x/%x/100\n"
                "A: busnum=%d\\n\n"
                "A: devnum=%d\\n\n"
                "A: dev=189:%d\\n\n"
                "A: idVendor=%04x\\n\n"
                "A: idProduct=%04x\\n\n"
                "A: speed=12\\n\n"
                "A: bConfigurationValue=1\\n\n"
                "A: bNumConfigurations=1\\n\n"
                "A: bNumInterfaces= 2\\n\n"
                "H: descriptors=%s\n",
                port, node, node, info.busnum, devnum, vendorId, productId, info.busnum, devnum,
                (info.busnum - 1) * 128 + devnum - 1, vendorId, productId, hex.c_str());
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, text, &error)) {
    std::string msg = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev_testbed_add_from_string: " + msg);
  }
  if (announce) umockdev_testbed_uevent(testbed_, info.sysPath.c_str(), "add");
  return info;
}

void UsbTestbed::RemoveDevice(const UsbDeviceInfo& dev) {
  // First out of the bus listing, as on a real removal: umockdev leaves the
  // /sys/bus/usb/devices link in place, and a host that enumerates on the
  // removal event would still count the device.
  std::string link = RootDir() + "/sys/bus/usb/devices/" + dev.sysPath.substr(dev.sysPath.rfind('/') + 1);
  unlink(link.c_str());
  umockdev_testbed_uevent(testbed_, dev.sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, dev.sysPath.c_str());
}

bool InMockEnvironment() {
  const char* pre = std::getenv("LD_PRELOAD");
  return pre != nullptr && std::strstr(pre, "libumockdev-preload") != nullptr;
}

}  // namespace usbtb
