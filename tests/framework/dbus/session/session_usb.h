// Testbed helpers shared by the in-process session tests and the device
// runner of the bus-level tests.
#pragma once

#include <string>

#include "usb_testbed.h"

namespace sesstest {

// Unplugs a testbed device the way the kernel does it: the device is gone
// from enumeration before the "remove" event goes out.
void Unplug(usbtb::UsbTestbed& testbed, const usbtb::UsbDeviceInfo& dev);

// Display connector "card0-HDMI-A-1" connected and enabled in the
// testbed's sysfs, so that an identification counts.
void ScreenOn(usbtb::UsbTestbed& testbed);
// The same connector connected but disabled: every screen is off.
void ScreenOff(usbtb::UsbTestbed& testbed);

}  // namespace sesstest
