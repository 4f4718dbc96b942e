// The key settings loader (SecKeySettingsParse) on a settings file of the
// fuzzer's bytes, owned by root with mode 0600 so that the content is what
// decides. A file that is refused leaves the caller's record untouched.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_log.h"
#include "fuzz_support.h"
#include "security/sec_errors.h"
#include "security/sec_key_settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fpfuzz::FormatLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fpfuzz::Scratch() + "/fp_keys.conf";
    fpfuzz::WriteFile(path, data, size, 0600);
    SecKeySettings out;
    memset(&out, 0xA5, sizeof(out));
    const int32_t r = SecKeySettingsParse(path.c_str(), &out);
    if (r != SEC_OK) {
        if (r != SEC_ERR_KEY_SETTINGS) {
            fprintf(stderr, "unexpected result %d\n", r);
            abort();
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&out);
        for (size_t i = 0; i < sizeof(out); ++i) {
            if (p[i] != 0xA5) {
                fprintf(stderr, "a refused file changed byte %zu of the settings\n", i);
                abort();
            }
        }
    }
    return 0;
}
