// The command a testbed program (usbsim, road_runner, session_usb_runner)
// runs under umockdev's preload, and the signals it serves meanwhile.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>

namespace usbtb {

// Blocks in the calling thread the given steering signals together with
// SIGCHLD and the ending signals SIGTERM, SIGINT and SIGHUP, and returns
// that set. Call it before any other thread starts, so that every thread
// inherits the mask and only RunCommand's wait takes them.
sigset_t BlockCommandSignals(std::initializer_list<int> steering);

// Starts argv[0] with the arguments after it as a child (the signals of
// `set` unblocked there; it inherits the preload and the testbed), then
// takes the signals of `set` until the child has ended: an ending signal is
// passed on to the child, a steering signal goes to onSignal. Returns the
// child's exit status as a shell gives it (128 + the signal when killed),
// 127 when it cannot be started, 2 when fork fails. `name` prefixes the
// error lines.
int RunCommand(const char* name, char** argv, const sigset_t& set, const std::function<void(int)>& onSignal);

}  // namespace usbtb
