// Linked into a test program, this restarts the program under umockdev's
// preload library (as umockdev-wrapper would) before main runs, so that
// ctest can start it directly.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

std::vector<std::string> ReadCmdline() {
  std::vector<std::string> args;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return args;
  std::string cur;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  std::fclose(f);
  return args;
}

__attribute__((constructor)) void RestartUnderPreload() {
  const char* pre = std::getenv("LD_PRELOAD");
  if (pre != nullptr && std::strstr(pre, "libumockdev-preload") != nullptr) return;
  if (std::getenv("FP_UMOCKDEV_REEXEC") != nullptr) {
    std::fprintf(stderr, "umockdev preload could not be activated\n");
    std::_Exit(2);
  }
  std::string value = kPreload;
  if (pre != nullptr && *pre != '\0') value += std::string(":") + pre;
  setenv("LD_PRELOAD", value.c_str(), 1);
  setenv("FP_UMOCKDEV_REEXEC", "1", 1);
  std::vector<std::string> args = ReadCmdline();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::perror("execv");
  std::_Exit(2);
}

}  // namespace
