// A umockdev testbed with simulated sensor bridges (USB 27c6:5111).
//
// Programs that use it run under umockdev's preload library: link the
// object library fp_umockdev_preload and the program restarts itself under
// the preload when it is not there yet, so the test can be run directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usbtb {

constexpr uint16_t kVendorId = 0x27c6;
constexpr uint16_t kProductId = 0x5111;

// Raw device + configuration descriptor of the simulated bridge: interface 0
// with bulk IN 0x81 and bulk OUT 0x01 (64-byte packets), interface 1 without
// endpoints.
std::vector<uint8_t> BridgeDescriptors(uint16_t vendorId = kVendorId, uint16_t productId = kProductId);

struct UsbDeviceInfo {
  std::string sysPath;  // "/sys/devices/.../usb1/1-2"
  std::string devNode;  // "/dev/bus/usb/001/002"
  int busnum = 1;
  int devnum = 2;
};

class UsbTestbed {
 public:
  UsbTestbed();  // creates the testbed; UMOCKDEV_DIR points at it
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // Adds a bridge on bus 1. devnum 0 takes the next free number (from 2).
  // umockdev sends the "add" uevent itself, so hot-plug listeners always see
  // the arrival; announce sends a second one (libusb ignores a repeated add
  // of a device it knows) and is kept for existing callers.
  UsbDeviceInfo AddDevice(int devnum = 0, bool announce = false, uint16_t vendorId = kVendorId,
                          uint16_t productId = kProductId);
  // Sends the "remove" uevent and removes the device from the testbed.
  void RemoveDevice(const UsbDeviceInfo& dev);

  UMockdevTestbed* raw() const { return testbed_; }
  std::string RootDir() const;

 private:
  UMockdevTestbed* testbed_ = nullptr;
  int nextDevnum_ = 2;
};

// True when umockdev's preload library is active in this process.
bool InMockEnvironment();

}  // namespace usbtb
