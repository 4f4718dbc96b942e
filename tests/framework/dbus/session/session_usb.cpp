/*
 * Stages a USB removal and a display's power state by editing a umockdev testbed's sysfs tree.
 */
#include "session_usb.h"

#include <umockdev.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sesstest {

void Unplug(usbtb::UsbTestbed& testbed, const usbtb::UsbDeviceInfo& dev) {
  // A sysPath ending in "/1-2" gives the link name "1-2".
  std::string link = testbed.RootDir() + "/sys/bus/usb/devices/" + dev.sysPath.substr(dev.sysPath.rfind('/') + 1);
  unlink(link.c_str());
  // Sent while the device's directory still exists, because umockdev reads the event's properties
  // from there.
  umockdev_testbed_uevent(testbed.raw(), dev.sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed.raw(), dev.sysPath.c_str());
}

namespace {

void Screen(usbtb::UsbTestbed& testbed, const char* enabled) {
  std::string dir = testbed.RootDir() + "/sys/class/drm/card0-HDMI-A-1";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/status") << "connected\n";
  // Each write truncates the file and closes it at once, so a later call replaces the earlier
  // state.
  std::ofstream(dir + "/enabled") << enabled << "\n";
}

}  // namespace

void ScreenOn(usbtb::UsbTestbed& testbed) { Screen(testbed, "enabled"); }

void ScreenOff(usbtb::UsbTestbed& testbed) { Screen(testbed, "disabled"); }

}  // namespace sesstest
