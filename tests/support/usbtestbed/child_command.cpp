/*
 * Runs a child process and takes signals in a plain loop: they stay blocked and sigwait fetches
 * them one at a time, so the callback runs as ordinary code, not inside a signal handler. The set
 * BlockCommandSignals returns is the one RunCommand needs. The loop ends once waitpid has
 * collected the child.
 */
#include "child_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace usbtb {

sigset_t BlockCommandSignals(std::initializer_list<int> steering) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : steering) sigaddset(&set, sig);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int RunCommand(const char* name, char** argv, const sigset_t& set, const std::function<void(int)>& onSignal) {
  const pid_t child = fork();
  if (child < 0) {
    std::perror((std::string(name) + ": fork").c_str());
    return 2;
  }
  if (child == 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    execvp(argv[0], argv);
    std::perror((std::string(name) + ": exec").c_str());
    _exit(127);
  }
  int status = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGCHLD) {
      // SIGCHLD also comes when the child merely stops; WNOHANG keeps the loop serving signals
      // then.
      if (waitpid(child, &status, WNOHANG) == child) break;
    } else if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      kill(child, sig);  // the command ends; its SIGCHLD ends the loop
    } else if (onSignal) {
      onSignal(sig);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGTERM (15) gives 143.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace usbtb
