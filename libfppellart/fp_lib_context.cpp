// The library's one context, its lock and its busy flag.
#include "fp_lib_context.h"


FpContext* g_fpContext = nullptr;
FpContext* g_fpContextTools = nullptr;
pthread_mutex_t g_fpLibMutex = PTHREAD_MUTEX_INITIALIZER;
const DevLoader* g_fpDevLoader = nullptr;

namespace {
u8 g_busy = 0;
}  // namespace

void FpSetBusy(u8 value) { __atomic_store_n(&g_busy, value, __ATOMIC_RELEASE); }

u8 FpIsBusy(void) { return __atomic_load_n(&g_busy, __ATOMIC_ACQUIRE); }

const char* FpVersionText(const FpConfig* config) {
    return config != nullptr && config->usbProductId == 0x5111 ? "1.1.161.42" : "1.1.16.184";
}
