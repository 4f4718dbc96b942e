// Built like the daemon (its own copy of the bus objects and globals, the
// same dynamic-symbol list, linked with the shared framework library): the
// framework's log code must work on this program's globals, not on its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "daemon_globals.h"
#include "hal_log.h"

namespace {

TEST(DaemonSymbolBinding, FrameworkUsesTheProgramsLogState)
{
    ASSERT_STREQ(std::getenv("FP_ISOLATED"), "1") << "writes /var/log/pellart; run inside isolate.sh";

    // The dynamic linker resolves the names to this program's definitions.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "g_logCache"), static_cast<void *>(g_logCache));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "g_logLevel"), static_cast<void *>(&g_logLevel));

    // The framework clears the line buffer it uses: it must be ours.
    std::memset(g_logCache, 'x', sizeof(g_logCache) - 1);
    g_logCache[sizeof(g_logCache) - 1] = '\0';
    HalLogClearCache();
    EXPECT_EQ(g_logCache[0], '\0');

    // A level set here governs the framework's log call, and the line it
    // builds lands in this program's buffer.
    g_logStatus = 1;
    g_logLevel = LOG_LEVEL_INFO2;
    HalLogPrint(LOG_LEVEL_INFO2, __FILE__, __LINE__, "binding marker %d\n", 42);
    EXPECT_NE(std::strstr(g_logCache, "binding marker 42"), nullptr) << g_logCache;

    g_logLevel = LOG_LEVEL_ERROR;
    HalLogClearCache();
    HalLogPrint(LOG_LEVEL_INFO2, __FILE__, __LINE__, "filtered marker\n");
    EXPECT_EQ(std::strstr(g_logCache, "filtered marker"), nullptr);
}

}  // namespace
