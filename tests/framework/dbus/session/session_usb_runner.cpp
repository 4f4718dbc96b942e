// Runs a command under umockdev's preload (this program restarts itself
// under it first) with a testbed that holds one
// sensor bridge (none with --absent) and a display that is on.
//
//   session_usb_runner [--absent] -- command [args...]
//
// While the command runs, SIGUSR1 unplugs the bridge and SIGUSR2 plugs it
// in again (announced). The exit status is the command's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  usbtb::UsbTestbed testbed;
  sesstest::ScreenOn(testbed);
  usbtb::UsbDeviceInfo dev;
  bool plugged = !absent;
  if (plugged) dev = testbed.AddDevice();

  pid_t child = fork();
  if (child < 0) {
    std::perror("session_usb_runner: fork");
    return 2;
  }
  if (child == 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // This program runs under the preload already (its events are sent
    // from inside the testbed); the command inherits it.
    execvp(argv[i], argv + i);
    std::perror("session_usb_runner: exec");
    _exit(127);
  }
  int status = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1 && plugged) {
      sesstest::Unplug(testbed, dev);
      plugged = false;
    } else if (sig == SIGUSR2 && !plugged) {
      dev = testbed.AddDevice(dev.devnum, true);
      plugged = true;
    } else if (sig == SIGCHLD && waitpid(child, &status, WNOHANG) == child) {
      break;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
