// usbsim: runs a command against a simulated sensor bridge.
//
//   usbsim [--absent] [--model echo|silent] -- command [args...]
//
// Creates a umockdev testbed with one bridge 27c6:5111 served by the
// simulator, runs the command under umockdev's preload library with
// UMOCKDEV_DIR pointing at the testbed, and exits with the command's exit
// status. --absent starts without the device. While the command runs,
// SIGUSR1 unplugs the device and SIGUSR2 plugs it in again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

  // The signals that steer the device are taken by a thread of ours only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  usbtb::UsbTestbed testbed;
  auto model = std::make_shared<usbsim::ScriptedModel>(mode);
  usbsim::UsbSim sim(testbed, model);
  if (absent) sim.Unplug();

  pid_t child = fork();
  if (child < 0) {
    std::perror("usbsim: fork");
    return 2;
  }
  if (child == 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    const char* pre = std::getenv("LD_PRELOAD");
    std::string value = "libumockdev-preload.so.0";
    if (pre != nullptr && *pre != '\0') value += std::string(":") + pre;
    setenv("LD_PRELOAD", value.c_str(), 1);
    execvp(argv[i], argv + i);
    std::perror("usbsim: exec");
    _exit(127);
  }
  int status = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      sim.Unplug();
    } else if (sig == SIGUSR2) {
      sim.Replug();
    } else if (sig == SIGCHLD) {
      pid_t r = waitpid(child, &status, WNOHANG);
      if (r == child) break;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
