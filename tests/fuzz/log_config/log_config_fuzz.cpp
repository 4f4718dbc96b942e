// The service log's configuration reader (GetLogConfig) on a configuration
// file of the fuzzer's bytes at its fixed path. The reader takes no path, so
// the target runs in the isolation runner's private /var and writes the
// file where the product reads it. Whatever the file holds, each setting
// ends up inside its range: on/off, level 1 to 4, rotation size 1 to 20 MiB.
#include <cstdio>
#include <cstdlib>

#include "daemon_globals.h"
#include "fuzz_support.h"
#include "hal_log.h"

namespace {

constexpr const char* kConfig = "/var/log/pellart/wq_fp_config.ini";

void Check(bool ok, const char* what, int value) {
    if (ok) return;
    fprintf(stderr, "log setting out of range: %s = %d\n", what, value);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fpfuzz::Scratch();  // only inside the isolation runner
    fpfuzz::WriteFile(kConfig, data, size);
    // The defaults HalLogInit sets before it reads the file.
    g_logStatus = 1;
    g_logLevel = 2;
    g_logSize = 10;
    GetLogConfig();
    Check(g_logStatus == 0 || g_logStatus == 1, "LogStatus", g_logStatus);
    Check(g_logLevel >= LOG_LEVEL_ERROR && g_logLevel <= LOG_LEVEL_INFO2, "LogLevel", g_logLevel);
    Check(g_logSize >= 1 && g_logSize <= 20, "LogSize", g_logSize);
    return 0;
}
