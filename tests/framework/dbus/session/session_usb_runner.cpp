// Runs a command under umockdev's preload (this program restarts itself
// under it first) with a testbed that holds one
// sensor bridge (none with --absent) and a display that is on.
//
//   session_usb_runner [--absent] -- command [args...]
//
// While the command runs, SIGUSR1 unplugs the bridge and SIGUSR2 plugs it
// in again (announced); SIGTERM, SIGINT and SIGHUP are passed on to the
// command. The exit status is the command's.
#include <signal.h>

#include <cstdio>
#include <string>

#include "child_command.h"
#include "session_usb.h"

int main(int argc, char** argv) {
  bool absent = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--absent") {
      absent = true;
    } else {
      std::fprintf(stderr, "session_usb_runner: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: session_usb_runner [--absent] -- command [args...]\n");
    return 2;
  }
  const sigset_t set = usbtb::BlockCommandSignals({SIGUSR1, SIGUSR2});

  usbtb::UsbTestbed testbed;
  sesstest::ScreenOn(testbed);
  usbtb::UsbDeviceInfo dev;
  bool plugged = !absent;
  if (plugged) dev = testbed.AddDevice();

  // This program runs under the preload already (its events are sent from
  // inside the testbed); the command inherits it.
  return usbtb::RunCommand("session_usb_runner", argv + i, set, [&](int sig) {
    if (sig == SIGUSR1 && plugged) {
      sesstest::Unplug(testbed, dev);
      plugged = false;
    } else if (sig == SIGUSR2 && !plugged) {
      dev = testbed.AddDevice(dev.devnum, true);
      plugged = true;
    }
  });
}
