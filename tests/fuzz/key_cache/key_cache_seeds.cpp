// Cache files written by the product: a new key made and stored by the key
// provisioning (McuPskWriteKey) for the keyboard and for a built-in sensor.
#include <string>

#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "key_cache_link.h"
#include "test_mcu_context.h"

int main(int argc, char** argv) {
    using namespace keycachefuzz;
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    fpfuzz::InstallKeys();
    int n = 0;
    for (uint8_t head : {uint8_t{0}, kKeyboardBit, uint8_t{kKeyboardBit | kRefuseDigestBit}}) {
        mcufwsim::TestMcuContext mcu((head & kKeyboardBit) != 0 ? kKeyboard : kBuiltIn, fpfuzz::Scratch());
        remove(mcu.CacheFile().c_str());
        if (McuPskWriteKey(mcu.ctx(), &kLink) != 0) fpfuzz::Die("the key provisioning failed", "");
        const fpfuzz::Bytes seed = fpfuzz::WithHead({head}, fpfuzz::ReadFile(mcu.CacheFile()));
        if (seed.size() != 1 + MCU_PSK_HOST_RECORD_SIZE) fpfuzz::Die("no cache file written", mcu.CacheFile());
        fpfuzz::WriteSeed(dir, "written-" + std::to_string(n++), seed);
    }
    return 0;
}
