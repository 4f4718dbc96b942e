// The key check (McuPskCheck) with a cache file of the fuzzer's bytes: the
// first byte picks the product and the MCU's digest answer (key_cache_link.h),
// the rest is the file. The MCU never confirms the key, so no input may
// install one; a file of any size other than a record's is not a cache and
// stays as it was.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_keys.h"
#include "fuzz_log.h"
#include "fuzz_support.h"
#include "key_cache_link.h"
#include "test_mcu_context.h"
#include "tls/tls_link.h"

namespace {

using namespace keycachefuzz;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::InstallKeys();
    fpfuzz::FormatLibraryLog();
    TlsLinkKeyReset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fpfuzz::Input in(data, size);
    const uint8_t head = in.Byte();
    g_refuseDigest = (head & kRefuseDigestBit) != 0;
    mcufwsim::TestMcuContext mcu((head & kKeyboardBit) != 0 ? kKeyboard : kBuiltIn, fpfuzz::Scratch());
    const std::string cache = mcu.CacheFile();
    fpfuzz::WriteFile(cache, in.Rest(), in.RestSize(), 0400);

    McuPskOutcome outcome = MCU_PSK_VALID;
    const s32 r = McuPskCheck(mcu.ctx(), &kLink, &outcome);
    if (r == 0 || outcome == MCU_PSK_VALID) fpfuzz::Fail("a key was accepted that the MCU never confirmed");
    if (in.RestSize() != MCU_PSK_HOST_RECORD_SIZE) {
        const fpfuzz::Bytes after = fpfuzz::ReadFile(cache);
        if (after.size() != in.RestSize() || !std::equal(after.begin(), after.end(), in.Rest()))
            fpfuzz::Fail("a file that is no cache record was changed or removed");
    }
    return 0;
}
