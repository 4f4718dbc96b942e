// usbsim: runs a command against a simulated sensor bridge.
//
//   usbsim [--absent] [--model echo|silent] -- command [args...]
//
// Creates a umockdev testbed with one bridge 27c6:5111 served by the
// simulator, runs the command under umockdev's preload library with
// UMOCKDEV_DIR pointing at the testbed, and exits with the command's exit
// status. --absent starts without the device. While the command runs,
// SIGUSR1 unplugs the device and SIGUSR2 plugs it in again. SIGTERM, SIGINT
// and SIGHUP are passed on to the command; usbsim then waits for it and
// removes its testbed folder before it exits.
#include <signal.h>

#include <cstdio>
#include <string>

#include "child_command.h"
#include "usb_sim.h"

int main(int argc, char** argv) {
  bool absent = false;
  auto mode = usbsim::ScriptedModel::Mode::Echo;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--absent") {
      absent = true;
    } else if (a == "--model" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m == "echo") {
        mode = usbsim::ScriptedModel::Mode::Echo;
      } else if (m == "silent") {
        mode = usbsim::ScriptedModel::Mode::Silent;
      } else {
        std::fprintf(stderr, "usbsim: unknown model %s\n", m.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "usbsim: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: usbsim [--absent] [--model echo|silent] -- command [args...]\n");
    return 2;
  }

  // The signals that steer the device are taken by the command's wait only.
  const sigset_t set = usbtb::BlockCommandSignals({SIGUSR1, SIGUSR2});

  usbtb::UsbTestbed testbed;
  auto model = std::make_shared<usbsim::ScriptedModel>(mode);
  usbsim::UsbSim sim(testbed, model);
  if (absent) sim.Unplug();

  return usbtb::RunCommand("usbsim", argv + i, set, [&sim](int sig) {
    if (sig == SIGUSR1) {
      sim.Unplug();
    } else if (sig == SIGUSR2) {
      sim.Replug();
    }
  });
}
